"""The Windows shell on a machine without the WebView2 Runtime, under Wine
with Microsoft's real WebView2Loader.dll beside it (Wine has no runtime):
the shell says on standard error what is missing, shows a message box that
says it in pt-BR and how to get it, and ends with its exit code for that
once the box is closed. A start while a shell runs asks that one to present
its window and ends with 0 before it loads the engine: no line, no box.

    python3 missing_runtime.py --wine WINE --reader tavro_dialog_reader.exe \\
        --shell tavro-desktop.exe --holder tavro_instance_holder.exe \\
        --identifier IDENTIFIER

The programs run in a Wine prefix of this test's own, on an Xvfb display of
its own (a message box needs one); tavro_dialog_reader.exe starts the shell,
reads the box it shows and presses OK as a user would.

Ends with 77 (skipped) when Xvfb is missing, unless CI=true.
"""

import argparse
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "e2e"))
sys.path.insert(0, str(HERE))
from skip import skip  # noqa: E402
from update_over_https import ReaderFailed, windows_path  # noqa: E402
from with_display import wine_on_display  # noqa: E402

SOURCE = HERE.parent.parent.parent
MISSING_RUNTIME_EXIT = 102


def header_text(name):
    """A string constant of src/framework/webview2/missing_runtime.h, its
    pieces joined as the compiler joins them."""
    header = (SOURCE / "src/framework/webview2/missing_runtime.h").read_text()
    start = header.index(name)
    body = header[header.index("=", start) + 1:header.index(";\n", start)]
    pieces = []
    for line in body.splitlines():
        line = line.strip()
        if line.startswith("L"):
            line = line[1:]
        if line.startswith('"'):
            pieces.append(json.loads(line))
    return "".join(pieces)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--reader", required=True)
    parser.add_argument("--shell", required=True)
    parser.add_argument("--holder", required=True)
    parser.add_argument("--identifier", required=True)
    args = parser.parse_args()
    if not shutil.which("Xvfb"):
        skip("Xvfb is not installed")
    if not (Path(args.shell).parent / "WebView2Loader.dll").exists():
        print("WebView2Loader.dll is not beside the shell", file=sys.stderr)
        return 1

    expected_line = header_text("kMissingRuntimeLine")
    expected_text = header_text("kMissingRuntimeText")
    assert "WebView2 Runtime" in expected_text and "https://" in expected_text

    with wine_on_display(args.wine, "tavro-missing-runtime.") as wine:
        try:
            report = wine.report(args.reader, args.shell)
        except ReaderFailed as failed:
            print(failed, file=sys.stderr)
            return 1
        failures = []
        if report["dialog"] is None:
            failures.append("no message box was shown")
        else:
            if report["dialog"]["title"] != "Tavro":
                failures.append(f"the box's title is {report['dialog']['title']!r}")
            if expected_text not in report["dialog"]["texts"]:
                failures.append(f"the box says {report['dialog']['texts']!r}")
        lines = report["stderr"].splitlines()
        if lines != [expected_line]:
            failures.append(f"standard error holds {lines!r}")
        if report["exit_code"] != MISSING_RUNTIME_EXIT:
            failures.append(f"the exit code is {report['exit_code']}")
        failures += handed_over(wine, args)
        for failure in failures:
            print(failure, file=sys.stderr)
        if not failures:
            print("the missing runtime is reported: line, message box and exit code; "
                  "a start while a shell runs hands over without the engine")
        return 1 if failures else 0


def handed_over(wine, args):
    """A start while a shell holds the application's folder (the helper holds
    it as the shell does): the start asks it, and ends with 0 before it would
    find the runtime missing."""
    marks = wine.logs.parent / "marks"
    marks.mkdir()
    holder = subprocess.Popen(
        [args.wine, args.holder, "hold", f"%LOCALAPPDATA%\\{args.identifier}",
         windows_path(marks)],
        env=wine.environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (marks / "ready").exists():
            if holder.poll() is not None or time.monotonic() > deadline:
                return [f"the holder did not hold the instance ({holder.poll()})"]
            time.sleep(0.05)
        try:
            report = wine.report(args.reader, args.shell)
        except ReaderFailed as failed:
            return [f"the reader failed on the second start ({failed.code}): {failed.errors}"]
        failures = []
        if report["dialog"] is not None:
            failures.append(f"the second start showed a box: {report['dialog']!r}")
        if report["stderr"].strip():
            failures.append(f"the second start wrote {report['stderr']!r}")
        if report["exit_code"] != 0:
            failures.append(f"the second start ended with {report['exit_code']}")
        if not (marks / "asked-1").exists():
            failures.append("the running shell was not asked")
        return failures
    finally:
        holder.kill()
        holder.wait()


if __name__ == "__main__":
    sys.exit(main())
