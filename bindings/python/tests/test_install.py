"""pip installs the package into a virtual environment of each interpreter
at hand, offline, and the installed package reports like the source tree's."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT, SUCCESS, Host


def interpreters():
    """Debian's python3 and the python3 first on PATH (a pyenv one, say)."""
    found = {}
    for candidate in ["/usr/bin/python3", shutil.which("python3")]:
        if not candidate or not os.path.exists(candidate):
            continue
        done = subprocess.run(
            [candidate, "-c", "import sys; print(sys.executable)"],
            capture_output=True, text=True,
        )
        if done.returncode == 0 and done.stdout.strip():
            found.setdefault(os.path.realpath(done.stdout.strip()), done.stdout.strip())
    return sorted(found.values())


@pytest.mark.parametrize("python", interpreters())
def test_pip_installs_offline_without_build_isolation(python, tmp_path, app, service):
    # Built from a copy, so that nothing is written into the source tree.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
    venv = tmp_path / "venv"
    made = subprocess.run([python, "-m", "venv", str(venv)], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    venv_python = str(venv / "bin" / "python")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    installed = subprocess.run(
        [venv_python, "-m", "pip", "install", "--no-index", "--no-build-isolation", str(source)],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr

    # The installed copy, not the source tree, is what the host imports.
    host = Host(tmp_path, python=venv_python, import_path=None)
    done, lines = host.run("where", "set", app, "log", service=service, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    where = [line for line in lines if line["step"] == "where"][0]["file"]
    assert where.startswith(str(venv)), where
    assert [line.get("result") for line in lines if line["step"] == "log"] == [SUCCESS]

    # Its RECORD lets pip remove every file again.
    removed = subprocess.run(
        [venv_python, "-m", "pip", "uninstall", "-y", "quillfern"],
        capture_output=True, text=True, env=env,
    )
    assert removed.returncode == 0, removed.stderr
    site = subprocess.run(
        [venv_python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        capture_output=True, text=True,
    ).stdout.strip()
    assert not [name for name in os.listdir(site) if name.startswith("quillfern")]


def test_the_wheel_and_the_sdist_hold_the_package(tmp_path):
    sys.path.insert(0, os.path.join(PACKAGE_ROOT, "_backend"))
    try:
        import quillfern_build
    finally:
        sys.path.pop(0)
    import tarfile
    import zipfile

    wheel = quillfern_build.build_wheel(str(tmp_path))
    with zipfile.ZipFile(tmp_path / wheel) as z:
        names = set(z.namelist())
        record = z.read("quillfern-1.1.0.dist-info/RECORD").decode()
    assert {"quillfern/__init__.py", "quillfern/py.typed",
            "quillfern-1.1.0.dist-info/METADATA"} <= names
    assert not [n for n in names if "__pycache__" in n or n.startswith("tests/")]
    assert sorted(line.split(",")[0] for line in record.splitlines()) == sorted(names)
    # The same bytes from a second build.
    again = tmp_path / "again"
    again.mkdir()
    quillfern_build.build_wheel(str(again))
    assert (again / wheel).read_bytes() == (tmp_path / wheel).read_bytes()

    sdist = quillfern_build.build_sdist(str(tmp_path))
    with tarfile.open(tmp_path / sdist) as tar:
        members = set(tar.getnames())
    assert {"quillfern-1.1.0/pyproject.toml", "quillfern-1.1.0/PKG-INFO",
            "quillfern-1.1.0/_backend/quillfern_build.py",
            "quillfern-1.1.0/quillfern/__init__.py"} <= members


def _loader_finds_the_library():
    done = subprocess.run([sys.executable, "-c", "import ctypes; ctypes.CDLL('libQuillfern.so.1')"],
                          capture_output=True, env={k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"})
    return done.returncode == 0


def _source_tree_copy(tmp_path):
    """The project's tree with a copy of this package in it, the rest linked."""
    project = os.path.dirname(os.path.dirname(PACKAGE_ROOT))
    tree = tmp_path / "tree"
    (tree / "bindings").mkdir(parents=True)
    for name in os.listdir(project):
        if name not in ("bindings", ".git") and not name.startswith("build"):
            os.symlink(os.path.join(project, name), tree / name)
    shutil.copytree(PACKAGE_ROOT, tree / "bindings" / "python",
                    ignore=shutil.ignore_patterns("tests", "__pycache__"))
    return tree / "bindings" / "python"


@pytest.mark.skipif(_loader_finds_the_library(), reason="the dynamic loader finds an installed libQuillfern.so.1")
@pytest.mark.parametrize("host_set", [True, False], ids=["builds_the_library", "says_what_to_do"])
def test_pip_builds_the_library_when_none_is_installed(host_set, tmp_path, app, service):
    package = _source_tree_copy(tmp_path)
    venv = tmp_path / "venv"
    assert subprocess.run([sys.executable, "-m", "venv", str(venv)]).returncode == 0
    venv_python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k not in ("QUILLFERN_LIBRARY", "PYTHONPATH")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    if host_set:
        env["QUILLFERN_TRACKING_HOST"] = "localhost:%s" % os.environ["QUILLFERN_TEST_PORT"]
    else:
        env.pop("QUILLFERN_TRACKING_HOST", None)
    installed = subprocess.run(
        [venv_python, "-m", "pip", "install", "--no-index", "--no-build-isolation", str(package)],
        capture_output=True, text=True, env=env, timeout=900,
    )
    if not host_set:
        assert installed.returncode != 0
        lines = [line.strip() for line in installed.stderr.splitlines() if line.strip().startswith("quillfern:")]
        assert lines == [
            "quillfern: no libQuillfern.so.1 to load: install it (the Debian package libquillfern1, "
            "or cmake --install of the project), name it with QUILLFERN_LIBRARY, or set "
            "QUILLFERN_TRACKING_HOST=HOST[:PORT] to build it here"
        ], installed.stderr
        return
    assert installed.returncode == 0, installed.stdout + installed.stderr

    # The installed package loads the library it carries and reports with it.
    host = Host(tmp_path, python=venv_python, import_path=None)
    done, lines = host.run("where", "set", app, "log", service=service, cwd=str(tmp_path),
                           env={"QUILLFERN_LIBRARY": None})
    assert done.returncode == 0, done.stderr
    where = [line for line in lines if line["step"] == "where"][0]["file"]
    assert os.path.exists(os.path.join(os.path.dirname(where), "_lib", "libQuillfern.so.1")), where
    assert [line.get("result") for line in lines if line["step"] == "log"] == [SUCCESS]
