"""Fixtures: the local tracking service, an app folder and a host process of
its own for every run, all against the real library.

The build passes QUILLFERN_LIBRARY (the library), QUILLFERN_TEST_SERVICE (the
tracking-service program) and QUILLFERN_TEST_PORT (the loopback port the
library was built to report to).
"""

import json
import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
# The tests' own process imports the package from this source tree.
sys.path.insert(0, PACKAGE_ROOT)
HOST = os.path.join(HERE, "host.py")
SUCCESS = "Quillfern: SUCCESS- App Download Tracked"
FAILURE = "Quillfern: Error- App download coule not be tracked"


def required(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail("%s is not set (the build's test runner sets it)" % name)
    return value


def info_plist(identifier, name="Script", short="3.2", build="41"):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
        "<key>CFBundleIdentifier</key><string>%s</string>\n"
        "<key>CFBundleName</key><string>%s</string>\n"
        "<key>CFBundleShortVersionString</key><string>%s</string>\n"
        "<key>CFBundleVersion</key><string>%s</string>\n"
        "</dict>\n</plist>\n" % (identifier, name, short, build)
    )


class Service:
    """The tracking-service program on the library's port."""

    def __init__(self, folder, answer=None):
        self.folder = folder
        self.ca = os.path.join(folder, "ca.pem")
        self.log = os.path.join(folder, "requests.jsonl")
        args = [required("QUILLFERN_TEST_SERVICE"), "--port", required("QUILLFERN_TEST_PORT"),
                "--ca-out", self.ca, "--log", self.log]
        if answer:
            args += ["--answer", answer]
        self.out = open(os.path.join(folder, "service.out"), "w+")
        self.process = subprocess.Popen(args, stdout=self.out, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.out.seek(0)
            if self.out.read().startswith("PORT "):
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        pytest.fail("the tracking service did not start: %s" % self.process.stderr.read())

    def reports(self):
        """The bodies of the reports received, as objects."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(json.loads(line)["body"]) for line in f if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        self.out.close()


@pytest.fixture
def service(tmp_path):
    running = Service(str(tmp_path))
    yield running
    running.stop()


@pytest.fixture
def failing_service(tmp_path):
    running = Service(str(tmp_path), answer="500:busy")
    yield running
    running.stop()


class Host:
    """Runs host.py in a process of its own, with the test's own config folder."""

    def __init__(self, tmp_path, python=sys.executable, import_path=PACKAGE_ROOT):
        self.config = tmp_path / "config"
        self.home = tmp_path / "home"
        self.python = python
        self.import_path = import_path
        self.home.mkdir(exist_ok=True)

    def environment(self, service, extra):
        env = dict(os.environ)
        for proxy in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(proxy, None)
        env["XDG_CONFIG_HOME"] = str(self.config)
        env["HOME"] = str(self.home)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        if self.import_path:
            env["PYTHONPATH"] = self.import_path
        else:
            env.pop("PYTHONPATH", None)
        if service is not None:
            env["SSL_CERT_FILE"] = service.ca
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def run(self, *steps, service=None, env=None, cwd=None):
        """The completed process and the step lines it printed."""
        done = subprocess.run(
            [self.python, HOST, *map(str, steps)],
            env=self.environment(service, env or {}),
            cwd=cwd,
            capture_output=True,
            text=True,
            timeout=180,
        )
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        return done, lines


@pytest.fixture
def host(tmp_path):
    return Host(tmp_path)


@pytest.fixture
def app(tmp_path, request):
    """An app folder with an Info.plist whose identifier is the test's own."""
    folder = tmp_path / "opt" / "app"
    folder.mkdir(parents=True)
    test = "".join(c if c.isalnum() else "-" for c in request.node.name)
    identifier = "org.example.py." + test
    (folder / "Info.plist").write_text(info_plist(identifier), encoding="utf-8")
    (folder / "main.py").write_text("import quillfern\n", encoding="utf-8")
    return AppFolder(folder, identifier)


class AppFolder:
    def __init__(self, folder, identifier):
        self.folder = folder
        self.identifier = identifier

    def __str__(self):
        return str(self.folder)
