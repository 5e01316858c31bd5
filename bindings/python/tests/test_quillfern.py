"""The quillfern package against the real library and the local tracking
service; every library call runs in a host process of its own."""

import os

import pytest

import quillfern
from conftest import FAILURE, SUCCESS


def single(lines, step):
    matching = [line for line in lines if line["step"] == step]
    assert len(matching) == 1, lines
    return matching[0]


def defaults_file(host, identifier):
    return host.config / (identifier + ".plist")


@pytest.mark.parametrize("step", ["log", "log-async"])
def test_a_named_bundle_reports_once_then_is_already_tracked(host, app, service, step):
    done, lines = host.run("set", app, step, service=service)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert "exception" not in single(lines, "set")
    assert single(lines, step) == {"step": step, "result": SUCCESS}
    reports = service.reports()
    assert len(reports) == 1
    assert {k: reports[0][k] for k in ("BundleId", "AppName", "BuildVersion")} == {
        "BundleId": app.identifier,
        "AppName": "Script",
        "BuildVersion": "Version: 3.2.41",
    }
    # The flag is the app's own, not the interpreter's.
    flag_file = defaults_file(host, app.identifier)
    assert "<key>%sAppLaunched</key>" % app.identifier in flag_file.read_text()
    assert not any(p.name.startswith("python") for p in host.config.iterdir())

    done, lines = host.run("set", app, step, service=service)
    raised = single(lines, step)["exception"]
    assert raised["type"] == "AlreadyTracked"
    assert raised["is_error"]
    assert (raised["domain"], raised["code"]) == ("", 477)
    assert raised["description"] == "Download already tracked for this app"
    assert raised["result"] is None
    assert len(service.reports()) == 1


def test_do_not_track_raises_tracking_turned_off_then_a_run_without_it_reports(host, app, service):
    done, lines = host.run("set", app, "log", service=service, env={"DO_NOT_TRACK": "1"})
    assert done.returncode == 0, done.stderr
    raised = single(lines, "log")["exception"]
    assert raised["type"] == "TrackingTurnedOff"
    assert raised["is_error"]
    assert (raised["domain"], raised["code"]) == ("QuillfernErrorDomain", 1)
    assert raised["description"] == "Download tracking is turned off (DO_NOT_TRACK is set)"
    assert raised["result"] is None
    assert service.reports() == []
    assert not defaults_file(host, app.identifier).exists()

    done, lines = host.run("set", app, "log", service=service)
    assert single(lines, "log") == {"step": "log", "result": SUCCESS}
    assert len(service.reports()) == 1


def test_a_refused_answer_raises_error_and_leaves_the_flag_clear(host, app, failing_service):
    for _ in range(2):
        done, lines = host.run("set", app, "log", service=failing_service)
        assert done.returncode == 0, done.stderr
        raised = single(lines, "log")["exception"]
        assert raised["type"] == "Error"
        assert (raised["domain"], raised["code"]) == ("NSURLErrorDomain", -1011)
        assert raised["result"] == FAILURE
        assert "500" in raised["description"]
    # Not tracked, so the second run reported again.
    assert len(failing_service.reports()) == 2
    assert not defaults_file(host, app.identifier).exists()


def test_a_folder_without_info_plist_is_refused_and_changes_nothing(host, app, service, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    done, lines = host.run("set", empty, "set", app, "log", "set", app, service=service)
    assert done.returncode == 0, done.stderr
    sets = [line for line in lines if line["step"] == "set"]
    assert sets[0]["exception"]["type"] == "ValueError"
    assert "exception" not in sets[1]
    # Once the main bundle was read, naming another is refused.
    assert sets[2]["exception"]["type"] == "RuntimeError"
    assert single(lines, "log")["result"] == SUCCESS
    assert [r["BundleId"] for r in service.reports()] == [app.identifier]


def test_an_application_bundle_is_named_by_its_app_folder(host, service, tmp_path):
    contents = tmp_path / "Tool.app" / "Contents"
    contents.mkdir(parents=True)
    from conftest import info_plist

    (contents / "Info.plist").write_text(info_plist("org.example.py.Tool", name="Tool"))
    done, lines = host.run("set", tmp_path / "Tool.app", "log", service=service)
    assert single(lines, "log")["result"] == SUCCESS, done.stderr
    assert service.reports()[0]["BundleId"] == "org.example.py.Tool"
    assert service.reports()[0]["AppName"] == "Tool"


def test_the_interpreter_may_end_while_a_report_is_in_flight(host, app, service):
    # No Python code runs on the library's thread, so ending the interpreter
    # while it works neither crashes nor hangs the process.
    for _ in range(5):
        done, lines = host.run("set", app, "start", service=service)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        assert "exception" not in single(lines, "start")


@pytest.mark.parametrize(
    "how",
    ["environment", "loader"],
)
def test_the_library_is_found_by_its_path_or_by_the_loader(host, app, service, how):
    library = os.environ["QUILLFERN_LIBRARY"]
    if how == "environment":
        env = {"QUILLFERN_LIBRARY": library}
    else:
        # The loader's rules: here, LD_LIBRARY_PATH and the SONAME.
        env = {"QUILLFERN_LIBRARY": None, "LD_LIBRARY_PATH": os.path.dirname(library)}
        assert os.path.exists(os.path.join(os.path.dirname(library), "libQuillfern.so.1"))
    done, lines = host.run("set", app, "log", service=service, env=env)
    assert single(lines, "log")["result"] == SUCCESS, done.stderr


@pytest.mark.parametrize("value", ["/nonexistent/libQuillfern.so.1", "relative/libQuillfern.so.1"])
def test_a_quillfern_library_that_cannot_be_loaded_is_named_in_the_error(host, app, value):
    done, lines = host.run("set", app, env={"QUILLFERN_LIBRARY": value, "LD_LIBRARY_PATH": None})
    raised = single(lines, "set")["exception"]
    assert raised["type"] == "OSError"
    assert "QUILLFERN_LIBRARY=" + value in raised["text"]


# ---------------------------------------------------------------------------
# Without the library: what a record stands for, and the exception types.

@pytest.mark.parametrize(
    "record, expected",
    [
        (b'{"result":"done","error":null}', "done"),
        (b'{"result":null,"error":null}', None),
        (
            b'{"result":null,"error":{"domain":"","code":477,"description":"again"}}',
            quillfern.AlreadyTracked("", 477, "again", None),
        ),
        (
            b'{"result":null,"error":{"domain":"QuillfernErrorDomain","code":1,"description":"off"}}',
            quillfern.TrackingTurnedOff("QuillfernErrorDomain", 1, "off", None),
        ),
        (
            b'{"result":"no","error":{"domain":"NSURLErrorDomain","code":1,"description":null}}',
            quillfern.Error("NSURLErrorDomain", 1, None, "no"),
        ),
        # Only the library's own domain makes 477 the already-tracked error.
        (
            b'{"result":"no","error":{"domain":"NSURLErrorDomain","code":477,"description":null}}',
            quillfern.Error("NSURLErrorDomain", 477, None, "no"),
        ),
        (
            b'{"result":"no","error":{"domain":"","code":-1,"description":"x"}}',
            quillfern.Error("", -1, "x", "no"),
        ),
        (b"", quillfern.Error(None, None, "the library ended the call without an outcome")),
    ],
)
def test_a_record_gives_the_result_or_the_exception(record, expected):
    outcome = quillfern._outcome(record)
    if isinstance(expected, quillfern.Error):
        assert type(outcome) is type(expected)
        assert (outcome.domain, outcome.code, outcome.result) == (
            expected.domain,
            expected.code,
            expected.result,
        )
        assert outcome.description == expected.description
    else:
        assert outcome == expected


@pytest.mark.parametrize("record", [b"{", b'{"result":1}', b"[]", b"\xff\xfe", b'{"error":{}}'])
def test_an_unreadable_record_is_an_error_without_domain(record):
    outcome = quillfern._outcome(record)
    assert type(outcome) is quillfern.Error
    assert (outcome.domain, outcome.code) == (None, None)


def test_errors_name_their_fields():
    assert issubclass(quillfern.AlreadyTracked, quillfern.Error)
    assert issubclass(quillfern.TrackingTurnedOff, quillfern.Error)
    error = quillfern.Error("NSURLErrorDomain", -1004, "Could not connect", "failed")
    assert "Could not connect" in str(error) and "-1004" in str(error)
    assert str(quillfern.Error(None, None, "no outcome")) == "no outcome"


@pytest.mark.parametrize("path", ["", "a\0b", b"x\0"])
def test_a_path_that_is_no_folder_path_is_refused_before_the_library(path, monkeypatch):
    def no_library():
        raise AssertionError("the library was loaded")

    monkeypatch.setattr(quillfern, "_library", no_library)
    with pytest.raises(ValueError):
        quillfern.set_main_bundle_path(path)
