"""The Windows shell on a machine without the WebView2 Runtime, under Wine
with Microsoft's real WebView2Loader.dll beside it (Wine has no runtime):
the shell says on standard error what is missing, shows a message box that
says it in pt-BR and how to get it, and ends with its exit code for that
once the box is closed.

    python3 missing_runtime.py --wine WINE --reader tavro_dialog_reader.exe \\
        --shell tavro-desktop.exe

The programs run in a Wine prefix of this test's own, on an Xvfb display of
its own (a message box needs one); tavro_dialog_reader.exe starts the shell,
reads the box it shows and presses OK as a user would.

Ends with 77 (skipped) when Xvfb is missing, unless CI=true.
"""

import argparse
import json
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "e2e"))
sys.path.insert(0, str(HERE))
from skip import skip  # noqa: E402
from update_over_https import windows_path  # noqa: E402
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
        code, errors = wine.run([args.reader, windows_path(args.shell)])
        out = (wine.logs / f"{wine.runs}.out").read_text(errors="replace").strip()
        if code != 0 or not out:
            print(f"the reader failed ({code}): {errors}", file=sys.stderr)
            return 1
        report = json.loads(out.splitlines()[-1])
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
        for failure in failures:
            print(failure, file=sys.stderr)
        if not failures:
            print("the missing runtime is reported: line, message box and exit code")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
