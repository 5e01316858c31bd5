"""A PEP 517 build backend for the quillfern package, from the standard library alone.

It packs the pure-Python package quillfern/ into a py3-none-any wheel (and
the source tree into an sdist); nothing is compiled.
"""

import ast
import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME = "quillfern"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, NAME)
# Fixed times keep the archives the same from build to build.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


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


_WHEEL = "Wheel-Version: 1.0\nGenerator: quillfern_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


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


def _write_wheel(wheel_directory, files):
    dist_info = _dist_info()
    files = files + [
        (dist_info + "/METADATA", _metadata().encode()),
        (dist_info + "/WHEEL", _WHEEL.encode()),
    ]
    record_name = dist_info + "/RECORD"
    record = "".join(_record_line(n, d) for n, d in files) + record_name + ",,\n"
    files.append((record_name, record.encode()))
    wheel_name = "%s-%s-py3-none-any.whl" % (NAME, _version())
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.external_attr = 0o644 << 16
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
        f.write(_WHEEL)
    return _dist_info()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files())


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
