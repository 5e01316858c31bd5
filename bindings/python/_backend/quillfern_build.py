"""A PEP 517 build backend for the quillfern package, from the standard library alone.

It packs the Python package quillfern/ into a wheel (and the source tree into
an sdist). When no libQuillfern.so.1 can be loaded (QUILLFERN_LIBRARY, or the
dynamic loader's rules) and the package sits in the project's source tree, it
first builds the library there with CMake, reporting to the host that
QUILLFERN_TRACKING_HOST names, and puts it in the wheel, whose tag then names
this platform. Otherwise the wheel is py3-none-any, as pure Python.
"""

import ast
import base64
import hashlib
import io
import ctypes
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

NAME = "quillfern"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, NAME)
# The project's source tree, when the package is installed from it.
SOURCE_TREE = os.path.dirname(os.path.dirname(ROOT))
# Where a wheel that carries the library holds it; the package loads it from there.
BUNDLED_LIBRARY = NAME + "/_lib/libQuillfern.so.1"
# Fixed times keep the archives the same from build to build.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


class LibraryMissing(Exception):
    """No library to load and none that can be built; the message says what to do."""


def _library_loads():
    configured = os.environ.get("QUILLFERN_LIBRARY")
    try:
        ctypes.CDLL(os.path.abspath(configured) if configured else "libQuillfern.so.1")
        return True
    except OSError:
        return False


def _in_source_tree():
    try:
        with open(os.path.join(SOURCE_TREE, "CMakeLists.txt"), encoding="utf-8") as f:
            return "project(Quillfern" in f.read()
    except OSError:
        return False


def _build_library():
    """Builds libQuillfern.so.1 from the source tree; returns its bytes."""
    host = os.environ.get("QUILLFERN_TRACKING_HOST", "").strip()
    if not host:
        raise LibraryMissing(
            "quillfern: no libQuillfern.so.1 to load: install it (the Debian package "
            "libquillfern1, or cmake --install of the project), name it with "
            "QUILLFERN_LIBRARY, or set QUILLFERN_TRACKING_HOST=HOST[:PORT] to build it here")
    if shutil.which("cmake") is None:
        raise LibraryMissing("quillfern: no libQuillfern.so.1 to load, and cmake, which would build it, is missing")
    build = tempfile.mkdtemp(prefix="quillfern-build-")
    try:
        configure = ["cmake", "-S", SOURCE_TREE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DQUILLFERN_TRACKING_HOST=" + host]
        for option in ("TESTS", "EXAMPLES", "SERVICE", "OBJC", "DOCS", "INSTALL"):
            configure.append("-DQUILLFERN_%s=OFF" % option)
        for command in (configure, ["cmake", "--build", build, "--target", "Quillfern",
                                    "-j%d" % (os.cpu_count() or 1)]):
            # The build's own output goes to standard error, where pip shows it with -v.
            done = subprocess.run(command, stdout=sys.stderr, stderr=sys.stderr)
            if done.returncode != 0:
                raise LibraryMissing("quillfern: building libQuillfern.so.1 with CMake failed (%s)" % command[1])
        with open(os.path.join(build, "src", "libQuillfern.so.1"), "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(build, ignore_errors=True)


def _platform_tag():
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


def _version():
    tree = ast.parse(open(os.path.join(PACKAGE, "__init__.py"), encoding="utf-8").read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(
            isinstance(t, ast.Name) and t.id == "__version__" for t in node.targets
        ):
            return ast.literal_eval(node.value)
    raise RuntimeError("quillfern/__init__.py sets no __version__")


def _metadata():
    return (
        "Metadata-Version: 2.1\n"
        "Name: %s\n"
        "Version: %s\n"
        "Summary: Reports the app's installation to a download-tracking service once "
        "(ctypes layer over libQuillfern.so.1)\n"
        "Requires-Python: >=3.8\n" % (NAME, _version())
    )


def _wheel_text(tag):
    purelib = "true" if tag == "py3-none-any" else "false"
    return "Wheel-Version: 1.0\nGenerator: quillfern_build\nRoot-Is-Purelib: %s\nTag: %s\n" % (purelib, tag)


def _dist_info():
    return "%s-%s.dist-info" % (NAME, _version())


def _package_files():
    """(archive name, bytes) of every file of the package, in a fixed order."""
    files = []
    for folder, subfolders, names in os.walk(PACKAGE):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(folder, name)
            archive_name = os.path.relpath(path, ROOT).replace(os.sep, "/")
            with open(path, "rb") as f:
                files.append((archive_name, f.read()))
    return files


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def _write_wheel(wheel_directory, files, tag="py3-none-any"):
    dist_info = _dist_info()
    files = files + [
        (dist_info + "/METADATA", _metadata().encode()),
        (dist_info + "/WHEEL", _wheel_text(tag).encode()),
    ]
    record_name = dist_info + "/RECORD"
    record = "".join(_record_line(n, d) for n, d in files) + record_name + ",,\n"
    files.append((record_name, record.encode()))
    wheel_name = "%s-%s-%s.whl" % (NAME, _version(), tag)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.external_attr = (0o755 if name == BUNDLED_LIBRARY else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    target = os.path.join(metadata_directory, _dist_info())
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(target, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    with open(os.path.join(target, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_text("py3-none-any"))
    return _dist_info()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = _package_files()
    if _library_loads() or not _in_source_tree():
        return _write_wheel(wheel_directory, files)
    try:
        library = _build_library()
    except LibraryMissing as missing:
        # One line that says what to do, without a traceback from pip.
        print(missing, file=sys.stderr)
        raise SystemExit(1) from None
    return _write_wheel(wheel_directory, files + [(BUNDLED_LIBRARY, library)], "py3-none-" + _platform_tag())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path entry that points at this source tree.
    return _write_wheel(wheel_directory, [("%s.pth" % NAME, (ROOT + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, _version())
    members = [("pyproject.toml", os.path.join(ROOT, "pyproject.toml")),
               ("_backend/quillfern_build.py", os.path.abspath(__file__))]
    members += [(name, os.path.join(ROOT, name)) for name, _ in _package_files()]
    sdist_name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, sdist_name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add(name, data):
            info = tarfile.TarInfo("%s/%s" % (base, name))
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
        add("PKG-INFO", _metadata().encode())
        for name, path in members:
            with open(path, "rb") as f:
                add(name, f.read())
    return sdist_name
