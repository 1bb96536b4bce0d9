"""Runs a Windows program under Wine on an Xvfb display and in a Wine prefix
of its own (Wine draws every window, a message box too, on an X display),
and ends with the program's exit code.

    python3 with_display.py --wine WINE PROGRAM [ARGUMENT...]

Ends with 77 (skipped) when Xvfb is missing, unless CI=true.
"""

import argparse
import contextlib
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
    """An Xvfb server of its own, on the number it picks itself, with one
    screen of `screen` (width x height x depth)."""

    def __init__(self, screen="1280x800x24"):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", screen],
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


@contextlib.contextmanager
def wine_on_display(wine, prefix):
    """A Wine prefix of its own (update_over_https.Wine) in a new temporary
    folder whose name starts with `prefix`, with DISPLAY naming an Xvfb
    display of its own; the prefix's server and the display end, and the
    folder goes, with the block."""
    display = Display()
    folder = Path(tempfile.mkdtemp(prefix=prefix))
    prefixed = None
    try:
        os.environ["DISPLAY"] = display.name
        prefixed = Wine(wine, folder)
        yield prefixed
    finally:
        if prefixed:
            prefixed.close()
        display.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if not shutil.which("Xvfb"):
        skip("Xvfb is not installed")
    with wine_on_display(args.wine, "tavro-wine-display.") as wine:
        code, errors = wine.run(args.program)
        sys.stdout.write((wine.logs / f"{wine.runs}.out").read_text(errors="replace"))
        sys.stderr.write(errors)
        return code


if __name__ == "__main__":
    sys.exit(main())
