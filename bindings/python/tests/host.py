"""A Python app using quillfern, run by the tests in a process of its own.

Runs its arguments in order and prints one JSON line per step:
  set PATH      quillfern.set_main_bundle_path(PATH)
  log           quillfern.log_download().result(timeout=90)
  log-async     asyncio.run(quillfern.log_download_async())
  start         quillfern.log_download() without waiting for it (the
                process then ends while the report may be in flight)
  where         the file quillfern was imported from
"""

import asyncio
import json
import sys

import quillfern


def described(exception):
    return {
        "type": type(exception).__name__,
        "is_error": isinstance(exception, quillfern.Error),
        "domain": getattr(exception, "domain", None),
        "code": getattr(exception, "code", None),
        "description": getattr(exception, "description", None),
        "result": getattr(exception, "result", None),
        "text": str(exception),
    }


def main(args):
    steps = iter(args)
    for step in steps:
        line = {"step": step}
        try:
            if step == "set":
                quillfern.set_main_bundle_path(next(steps))
            elif step == "log":
                line["result"] = quillfern.log_download().result(timeout=90)
            elif step == "log-async":
                line["result"] = asyncio.run(quillfern.log_download_async())
            elif step == "start":
                quillfern.log_download()
            elif step == "where":
                line["file"] = quillfern.__file__
            else:
                raise SystemExit("host.py: unknown step %s" % step)
        except Exception as exception:  # reported to the test
            line["exception"] = described(exception)
        print(json.dumps(line), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
