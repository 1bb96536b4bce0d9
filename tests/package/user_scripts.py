"""install.sh and uninstall.sh of the per-user archive against a home that
the user has already filled: their own icon and command of the same names,
files they changed after installing, a ~/.local/bin left as a dangling link.
What is the user's stays as it is; what the scripts placed goes again.

A small archive of the same layout stands in for the real one, so this runs
in CTest without a build of the archive or a sandbox. Run as root, the
scripts (which refuse root) run as the user nobody.

Usage: python3 tests/package/user_scripts.py
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "user"
ENTRY = "example.tavro.app.desktop"
SIZES = ("32x32", "128x128")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr)


def files_under(folder):
    """Every path under `folder` with what it holds: bytes, a link's target,
    or None for a folder."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = pathlib.Path(root) / name
            if path.is_symlink():
                found[path] = ("link", os.readlink(path))
            elif path.is_dir():
                found[path] = None
            else:
                found[path] = path.read_bytes()
    return found


def read(path):
    """What the file at `path` holds, or None where there is none."""
    try:
        return pathlib.Path(path).read_bytes()
    except OSError:
        return None


class Home:
    """A fresh home and an unpacked archive, the scripts run as its owner."""

    def __init__(self, top, name):
        self.home = top / name
        self.home.mkdir()
        self.archive = top / f"{name}-archive"
        (self.archive / "share" / "applications").mkdir(parents=True)
        (self.archive / "tavro-desktop").write_text("#!/bin/sh\necho tavro\n")
        (self.archive / "tavro-desktop").chmod(0o755)
        (self.archive / "share" / "applications" / ENTRY).write_text(
            "[Desktop Entry]\nType=Application\nName=Tavro\nExec=tavro-desktop\n")
        for size in SIZES:
            icons = self.archive / "share" / "icons" / "hicolor" / size / "apps"
            icons.mkdir(parents=True)
            (icons / "tavro-desktop.png").write_bytes(f"icon {size}".encode())
        for script in ("install.sh", "uninstall.sh"):
            shutil.copy(SCRIPTS / script, self.archive / script)
        self.local = self.home / ".local"
        self.bin = self.local / "bin"
        self.lib = self.local / "lib" / "tavro-desktop"
        self.icons = self.local / "share" / "icons" / "hicolor"

    def icon(self, size):
        return self.icons / size / "apps" / "tavro-desktop.png"

    def own(self):
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "nobody:nogroup", self.home, self.archive],
                           check=True)

    def run(self, script):
        self.own()
        command = [str(script)]
        if os.geteuid() == 0:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                       "--"] + command
        environment = {"HOME": str(self.home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        done = subprocess.run(command, env=environment, capture_output=True, text=True,
                              timeout=60)
        return done.returncode, done.stderr

    def install(self):
        return self.run(self.archive / "install.sh")

    def uninstall(self):
        return self.run(self.lib / "uninstall.sh")


def users_own_files_stay(top):
    """The user's own icon and command of the installer's names: install.sh
    leaves them, an update replaces only what it wrote, uninstall.sh leaves
    them and takes the rest."""
    home = Home(top, "own")
    home.icon(SIZES[0]).parent.mkdir(parents=True)
    home.icon(SIZES[0]).write_bytes(b"the user's icon")
    home.bin.mkdir(parents=True)
    wrapper = home.bin / "tavro-desktop"
    wrapper.write_text("#!/bin/sh\nexec env FOO=1 ~/.local/lib/tavro-desktop/tavro-desktop\n")
    before = files_under(home.home)

    code, out = home.install()
    check(code == 0, f"install.sh over the user's files ended with {code}: {out}")
    check(read(home.icon(SIZES[0])) == b"the user's icon", "install.sh replaced the user's icon")
    check((read(wrapper) or b"").startswith(b"#!/bin/sh\nexec env"), "install.sh replaced the user's command")
    check(read(home.icon(SIZES[1])) == f"icon {SIZES[1]}".encode(), "the other icon is missing")
    check("já existe e não é do Tavro" in out, f"install.sh did not say what it left: {out}")

    # A newer archive: what install.sh wrote is replaced, the user's is not.
    (home.archive / "share" / "icons" / "hicolor" / SIZES[1] / "apps" /
     "tavro-desktop.png").write_bytes(b"newer icon")
    code, out = home.install()
    check(code == 0, f"install.sh again ended with {code}: {out}")
    check(read(home.icon(SIZES[1])) == b"newer icon", "the update left the old icon")
    check(read(home.icon(SIZES[0])) == b"the user's icon", "the update replaced the user's icon")

    code, out = home.uninstall()
    check(code == 0, f"uninstall.sh ended with {code}: {out}")
    check(files_under(home.home) == before,
          f"uninstall.sh did not leave the home as it was: {sorted(files_under(home.home))}")


def changed_after_install_stays(top):
    """What the user replaced or changed after installing is theirs:
    uninstall.sh takes only what is still what install.sh wrote."""
    home = Home(top, "changed")
    code, out = home.install()
    check(code == 0, f"install.sh ended with {code}: {out}")
    command = home.bin / "tavro-desktop"
    check(command.is_symlink(), "no command link")
    command.unlink()
    command.write_text("#!/bin/sh\necho the user's wrapper\n")
    home.icon(SIZES[0]).write_bytes(b"edited by the user")
    entry = home.local / "share" / "applications" / ENTRY

    code, out = home.uninstall()
    check(code == 0, f"uninstall.sh ended with {code}: {out}")
    check(b"wrapper" in (read(command) or b""),
          "uninstall.sh removed the user's wrapper")
    check(read(home.icon(SIZES[0])) == b"edited by the user",
          "uninstall.sh removed the icon the user changed")
    check(not home.icon(SIZES[1]).exists(), "uninstall.sh left an icon it wrote")
    check(not entry.exists(), "uninstall.sh left the menu entry")
    check(not home.lib.exists(), "uninstall.sh left the program")


def dangling_bin_stops_cleanly(top):
    """A ~/.local/bin that is a link to nowhere stops install.sh with a line
    naming it, and what was placed until then is in the record, so that
    uninstall.sh takes all of it away."""
    home = Home(top, "dangling")
    home.local.mkdir()
    home.bin.symlink_to(home.home / "gone")
    before = files_under(home.home)

    code, out = home.install()
    check(code != 0, "install.sh went on past a dangling ~/.local/bin")
    check(f"{home.bin} não é uma pasta" in out, f"install.sh did not name the link: {out}")
    check((home.lib / "uninstall.sh").is_file() and (home.lib / "installed").is_file(),
          "no uninstaller and record after the stop")
    check(home.icon(SIZES[0]).is_file(), "the icons were not placed before the stop")
    check(not (home.home / "gone").exists(), "install.sh made the link's target")

    code, out = home.uninstall()
    check(code == 0, f"uninstall.sh after the stop ended with {code}: {out}")
    check(files_under(home.home) == before,
          f"uninstall.sh left what was placed: {sorted(set(files_under(home.home)) - set(before))}")


def main():
    with tempfile.TemporaryDirectory() as name:
        top = pathlib.Path(name)
        top.chmod(0o755)
        for case in (users_own_files_stay, changed_after_install_stays, dangling_bin_stops_cleanly):
            count = len(failures)
            case(top)
            print(f"{'ok' if len(failures) == count else 'FAILED'}: {case.__doc__.splitlines()[0]}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
