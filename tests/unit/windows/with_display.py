"""Runs a Windows program under Wine on an Xvfb display and in a Wine prefix
of its own (Wine draws every window, a message box too, on an X display),
and ends with the program's exit code.

    python3 with_display.py --wine WINE PROGRAM [ARGUMENT...]

Ends with 77 (skipped) when Xvfb is missing, unless CI=true.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "e2e"))
sys.path.insert(0, str(HERE))
from skip import skip  # noqa: E402
from update_over_https import Wine  # noqa: E402


class Display:
    """An Xvfb server of its own, on the number it picks itself."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if not shutil.which("Xvfb"):
        skip("Xvfb is not installed")
    display = Display()
    folder = Path(tempfile.mkdtemp(prefix="tavro-wine-display."))
    wine = None
    try:
        os.environ["DISPLAY"] = display.name
        wine = Wine(args.wine, folder)
        code, errors = wine.run(args.program)
        sys.stdout.write((wine.logs / f"{wine.runs}.out").read_text(errors="replace"))
        sys.stderr.write(errors)
        return code
    finally:
        if wine:
            wine.close()
        display.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
