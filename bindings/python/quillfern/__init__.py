"""Quillfern for Python: report the app's installation to the tracking service once.

A thin layer over the C interface of libQuillfern.so.1 (ctypes; nothing to
compile). The library is the file the environment variable QUILLFERN_LIBRARY
names, else the one the package was built with (when pip built it from the
source tree), else the one the dynamic loader finds by its usual rules.

    import quillfern
    quillfern.set_main_bundle_path("/opt/myapp")          # the folder with the Info.plist
    text = quillfern.log_download().result(timeout=70)    # or: await quillfern.log_download_async()

No Python code runs on the library's own thread: the library writes the
outcome of each call to a pipe (quillfern_fd_completion), and a Python thread
of this module reads it.
"""

import asyncio
import concurrent.futures
import ctypes
import json
import os
import threading

__all__ = [
    "Error",
    "AlreadyTracked",
    "TrackingTurnedOff",
    "set_main_bundle_path",
    "log_download",
    "log_download_async",
]

__version__ = "1.1.0"

#: The code of the library's already-tracked error (its domain is "").
ALREADY_TRACKED_CODE = 477
#: The domain and code of the library's error when DO_NOT_TRACK turns tracking off.
TRACKING_TURNED_OFF_DOMAIN = "QuillfernErrorDomain"
TRACKING_TURNED_OFF_CODE = 1

_SONAME = "libQuillfern.so.1"
_BUNDLE_NO_INFO_PLIST = 1
_BUNDLE_ALREADY_READ = 2


class Error(Exception):
    """A call that did not track the download.

    domain, code, description: the library's error (description may be None).
    result: the library's text for the outcome, or None.
    When the library ended the call without an outcome (the report could not
    be made or sent at all), domain and code are None.
    """

    def __init__(self, domain, code, description, result=None):
        super().__init__(domain, code, description)
        self.domain = domain
        self.code = code
        self.description = description
        self.result = result

    def __str__(self):
        text = self.description or "the download was not tracked"
        if self.code is None:
            return text
        return "%s (domain %r, code %d)" % (text, self.domain, self.code)


class AlreadyTracked(Error):
    """The download was tracked before: the launch flag is set (code 477)."""


class TrackingTurnedOff(Error):
    """DO_NOT_TRACK is set (to anything but "" or "0"): nothing was sent and the
    launch flag was left as it was (domain "QuillfernErrorDomain", code 1)."""


_lock = threading.Lock()
_loaded = None


class _Library:
    def __init__(self, path):
        self.cdll = ctypes.CDLL(path)
        self.set_main_bundle_path = self.cdll.quillfern_set_main_bundle_path
        self.set_main_bundle_path.argtypes = [ctypes.c_char_p]
        self.set_main_bundle_path.restype = ctypes.c_int
        self.log_download = self.cdll.quillfern_log_download
        self.log_download.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.log_download.restype = None
        # The library's own functions, passed as plain C function pointers.
        self.fd_completion = ctypes.cast(self.cdll.quillfern_fd_completion, ctypes.c_void_p)
        self.fd_close = ctypes.cast(self.cdll.quillfern_fd_close, ctypes.c_void_p)


def _library():
    global _loaded
    with _lock:
        if _loaded is None:
            configured = os.environ.get("QUILLFERN_LIBRARY")
            bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_lib", _SONAME)
            if configured:
                path = os.path.abspath(configured)
            elif os.path.exists(bundled):
                path = bundled
            else:
                path = _SONAME
            try:
                _loaded = _Library(path)
            except (OSError, AttributeError) as error:
                where = "QUILLFERN_LIBRARY=%s" % configured if configured else path
                raise OSError(
                    "cannot load the Quillfern library (%s): %s; install libquillfern1 or the project "
                    "with cmake, name the file with QUILLFERN_LIBRARY, or reinstall this package with "
                    "QUILLFERN_TRACKING_HOST set to build it" % (where, error)
                ) from error
        return _loaded


def set_main_bundle_path(path):
    """Names the app's bundle: the folder that holds its Info.plist, or App.app
    with Contents/Info.plist.

    Call it before the first log_download: from then on the bundle identifier,
    the report's facts, the user-defaults file and the launch key come from
    that Info.plist. Raises ValueError when the folder holds no readable
    Info.plist and RuntimeError when the main bundle was read (or named)
    before in this process; both change nothing.
    """
    encoded = os.fsencode(os.fspath(path))
    if not encoded or b"\0" in encoded:
        raise ValueError("not a folder path: %r" % (path,))
    status = _library().set_main_bundle_path(encoded)
    if status == _BUNDLE_ALREADY_READ:
        raise RuntimeError(
            "the main bundle was already read in this process: "
            "call set_main_bundle_path before the first log_download"
        )
    if status != 0:
        raise ValueError(
            "%r holds no readable Info.plist (nor Contents/Info.plist)" % (os.fspath(path),)
        )


def _outcome(record):
    """The result text, or the exception, that one record of the library stands for."""
    if not record:
        return Error(None, None, "the library ended the call without an outcome")
    try:
        fields = json.loads(record.decode("utf-8"))
        result = fields["result"]
        error = fields["error"]
        if error is None:
            return result
        domain, code, description = error["domain"], error["code"], error["description"]
    except (ValueError, KeyError, TypeError) as problem:
        return Error(None, None, "unreadable outcome from the library: %s" % problem)
    if domain == "" and code == ALREADY_TRACKED_CODE:
        kind = AlreadyTracked
    elif domain == TRACKING_TURNED_OFF_DOMAIN and code == TRACKING_TURNED_OFF_CODE:
        kind = TrackingTurnedOff
    else:
        kind = Error
    return kind(domain, code, description, result)


def _read_outcome(read_end, future):
    chunks = []
    try:
        while True:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError as error:
        future.set_exception(Error(None, None, "cannot read the outcome: %s" % error))
        return
    finally:
        os.close(read_end)
    # One record, then the end of the stream once the library closed its end.
    outcome = _outcome(b"".join(chunks).split(b"\n", 1)[0])
    if isinstance(outcome, BaseException):
        future.set_exception(outcome)
    else:
        future.set_result(outcome)


def log_download():
    """Reports the app's download once; returns a concurrent.futures.Future.

    Its result is the library's success text. A call that did not track the
    download raises Error from result(); the already-tracked outcome raises
    its subclass AlreadyTracked, and a call made while DO_NOT_TRACK turns
    tracking off raises TrackingTurnedOff (the environment variable is read by
    the library, at each call, from the process environment). The Future cannot be cancelled: the report,
    once started, goes on.
    """
    library = _library()
    future = concurrent.futures.Future()
    future.set_running_or_notify_cancel()
    read_end, write_end = os.pipe()
    reader = threading.Thread(
        target=_read_outcome, args=(read_end, future), name="quillfern-outcome", daemon=True
    )
    try:
        reader.start()
    except BaseException:
        os.close(read_end)
        os.close(write_end)
        raise
    # The library owns the write end from here on and closes it when done.
    library.log_download(library.fd_completion, write_end, library.fd_close)
    return future


async def log_download_async():
    """The asyncio form of log_download: the success text, or Error raised."""
    return await asyncio.wrap_future(log_download())
