"""The Windows program's own resources as Windows reads them, under Wine:
its version is the build's (the fixed numbers and the texts), its names are
the project's, it has its icon and its application manifest; and a copy
given another version by scripts/windows-version.py, as the packaging makes
each package's copy, reports that version everywhere.

    python3 windows_resources.py --wine WINE --reader tavro_resource_reader.exe \\
        --shell tavro-desktop.exe --version X.Y.Z --authors NAME

The reader runs in a Wine prefix of this test's own.
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from update_over_https import Wine  # noqa: E402

SOURCE = HERE.parent.parent.parent
SET_VERSION = SOURCE / "scripts" / "windows-version.py"
FIELD = 32


def field(program, mark):
    data = Path(program).read_bytes()
    at = data.index(mark) + len(mark)
    return data[at:at + FIELD].split(b"\0")[0].decode()


def check_version(report, version, authors, failures, what):
    expected = {
        "file_version": f"{version}.0",
        "product_version": f"{version}.0",
        "translation": "041604b0",  # Portuguese (Brazil), Unicode
    }
    for key, value in expected.items():
        if report.get(key) != value:
            failures.append(f"{what}: {key} is {report.get(key)!r}, not {value!r}")
    strings = {
        "CompanyName": authors,
        "FileDescription": "Shell desktop do Tavro",
        "FileVersion": version,
        "InternalName": "tavro-desktop",
        "OriginalFilename": "tavro-desktop.exe",
        "ProductName": "Tavro",
        "ProductVersion": version,
    }
    if report["strings"] != strings:
        failures.append(f"{what}: the version's texts are {report['strings']!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--reader", required=True)
    parser.add_argument("--shell", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--authors", required=True)
    args = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="tavro-resources."))
    wine = None
    failures = []
    try:
        wine = Wine(args.wine, folder)
        built = wine.report(args.reader, args.shell)
        check_version(built, args.version, args.authors, failures, "the build")
        if not built["icon"]:
            failures.append("the program has no icon 1")
        manifest = built["manifest"] or ""
        for needed in ('level="asInvoker"', "PerMonitorV2", "true/pm",
                       "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                       'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'):
            if needed not in manifest:
                failures.append(f"the manifest lacks {needed}: {manifest!r}")

        # Another version in a copy, longer in each part; the build stays.
        copy = folder / "tavro-desktop.exe"
        made = subprocess.run([sys.executable, str(SET_VERSION), "set", args.shell, str(copy),
                               "--version", "10.200.3000", "--kind", "msi"],
                              capture_output=True, text=True)
        if made.returncode != 0:
            failures.append(f"windows-version.py set failed: {made.stderr}")
        else:
            check_version(wine.report(args.reader, copy), "10.200.3000", args.authors, failures,
                          "the copy")
            if (field(copy, b"tavro-version="), field(copy, b"tavro-package-kind=")) != (
                    "10.200.3000", "msi"):
                failures.append("the copy's own version and kind fields were not rewritten")
            if field(args.shell, b"tavro-version=") != args.version:
                failures.append("the build itself was changed")
        # A number Windows' version cannot hold is refused, and nothing is
        # written.
        refused = folder / "refused.exe"
        made = subprocess.run([sys.executable, str(SET_VERSION), "set", args.shell, str(refused),
                               "--version", "1.70000.0"], capture_output=True, text=True)
        if made.returncode == 0 or refused.exists():
            failures.append("a version part above 65535 was taken")
    finally:
        if wine:
            wine.close()
        shutil.rmtree(folder, ignore_errors=True)
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print("the version, names, icon and manifest are the build's, and a copy's version too")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
