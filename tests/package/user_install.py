"""The per-user archive end to end, as a user without root: install.sh puts
the shell into the user's home, the menu entry's Exec line starts it, it
updates itself to a newer signed build in place, the entry then starts the
new build, and uninstall.sh takes away everything the installation added,
leaving the user's data.

The shell runs as the unprivileged user "nobody" with a home, a runtime
folder and a session bus of its own, on the harness's display and service.
As in tests/e2e/test_self_update.py, the archive's executable trusts an
update key the test makes, and the newer build is a small program that
writes down that it was started.

Run by scripts/test-user-install.sh, as root (for the namespace):
    python3 tests/package/user_install.py --shell build/tavro-desktop --archive A.tar.gz
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

from harness import Cases, PageDriver, check, run, sh, wait_for  # noqa: E402
from test_self_update import PAGE, NEW_VERSION, Keys, install_copy, \
    serve_update  # noqa: E402

USER = GROUP = 65534  # nobody, nogroup
# Debian's own Python carries the GObject bindings.
GIO_ENTRY = """
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
entry = Gio.DesktopAppInfo.new(sys.argv[1])
assert entry is not None and entry.should_show(), "no entry among the applications"
# What GIO starts: the command line split as a shell would (its own
# get_executable() only cuts at the first space).
print(GLib.shell_parse_argv(entry.get_commandline())[1][0])
"""
IDENTIFIER = "example.tavro.app"


def desktop_exec(entry):
    """The argument list of a desktop entry's Exec key, unquoted as the
    desktop entry format says: first the string escapes of the file,
    then the double quotes with their backslash escapes."""
    line = next(line for line in entry.read_text().splitlines() if line.startswith("Exec="))
    value, text, i = line[len("Exec="):], "", 0
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            text += escapes[value[i + 1]]
            i += 2
        else:
            text += value[i]
            i += 1
    args, current, quoted, i, started = [], "", False, 0, False
    while i < len(text):
        c = text[i]
        if quoted and c == "\\" and i + 1 < len(text) and text[i + 1] in '"`$\\':
            current += text[i + 1]
            i += 2
            continue
        if c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started or current:
                args.append(current)
            current, started = "", False
        else:
            current += c
        i += 1
    check(not quoted, f"an open quote in {line!r}")
    if started or current:
        args.append(current)
    # "%%" is a percent sign; any other "%" starts a field code, which the
    # launcher would replace and this entry must not have.
    check(not any("%" in arg.replace("%%", "") for arg in args), f"field codes in {line!r}")
    return [arg.replace("%%", "%") for arg in args]


def files_under(folder):
    return {str(p.relative_to(folder)) for p in folder.rglob("*")}


class User:
    """The unprivileged user's side: a home and a runtime folder, a session
    bus of its own, and commands run as that user."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        # A home whose name needs the menu entry's quoting and escapes. (Not
        # "%", written "%%": Debian 12's GIO then looks for a program named
        # with "%%" and hides the entry; install.sh warns of that.)
        self.home = Path(tempfile.mkdtemp(prefix='tavro user "$x" `y` \\z-'))
        self.runtime = Path(tempfile.mkdtemp(prefix="tavro-user-run-"))
        for folder in (self.home, self.runtime):
            os.chown(folder, USER, GROUP)
        (self.home / "Downloads").mkdir()
        os.chown(self.home / "Downloads", USER, GROUP)
        self.data = self.home / ".local" / "share"
        self.env = sandbox.display.env({
            "HOME": str(self.home), "XDG_RUNTIME_DIR": str(self.runtime), "NO_AT_BRIDGE": "1",
            "USER": "nobody", "LOGNAME": "nobody", "PATH": "/usr/bin:/bin",
        })
        for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            self.env.pop(name, None)
        read_fd, write_fd = os.pipe()
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile",
             f"--print-address={write_fd}"], pass_fds=(write_fd,), start_new_session=True,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env, **self.ids())
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = pipe.readline().strip()
        check(self.env["DBUS_SESSION_BUS_ADDRESS"], "the user's session bus did not start")
        self.shells = []

    @staticmethod
    def ids():
        return {"user": USER, "group": GROUP, "extra_groups": []}

    def run(self, *args):
        result = subprocess.run([str(a) for a in args], env=self.env, capture_output=True,
                                text=True, timeout=60, cwd=self.home, **self.ids())
        return result.returncode, result.stdout + result.stderr

    def start(self, args):
        log = tempfile.NamedTemporaryFile(prefix="tavro-user-shell-", suffix=".log",
                                          delete=False)
        proc = subprocess.Popen(args, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True, cwd=self.home, **self.ids())
        self.shells.append((proc, log.name))
        return proc

    def stop_shells(self):
        for proc, _ in self.shells:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(5)

    def output(self):
        return "\n".join(Path(log).read_text(errors="replace") for _, log in self.shells)

    def close(self):
        self.stop_shells()
        with_bus = self.bus.poll() is None
        if with_bus:
            os.killpg(self.bus.pid, signal.SIGTERM)
            self.bus.wait(10)
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)


def main(sandbox):
    parser = argparse.ArgumentParser()
    parser.add_argument("--archive", required=True)
    args, _ = parser.parse_known_args()
    user = User(sandbox)
    try:
        per_user(sandbox, user, Path(args.archive))
    except BaseException:
        print(f"--- the user's shells ---\n{user.output()}", file=sys.stderr)
        raise
    finally:
        user.close()


# A newer build that proves itself on its first start, as a real shell does
# once its window is shown and its boot page has asked where the application
# lives, then writes down that it ran.
PROVING_STAND_IN = r"""
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(void) {
  const char* channel = getenv("TAVRO_TRIAL_FD");
  if (channel && write(atoi(channel), "RU", 2) != 2) return 1;
  char path[4096];
  snprintf(path, sizeof path, "%s/new-build.txt", getenv("HOME"));
  FILE* f = fopen(path, "a");
  if (!f) return 1;
  fprintf(f, "pid=%d\n", (int)getpid());
  fclose(f);
  return 0;
}
"""


def per_user(sandbox, user, archive):
    cases = Cases()
    tmp = sandbox.tmp
    trusted = Keys(tmp, "trusted")
    source = tmp / "stand-in.c"
    source.write_text(PROVING_STAND_IN)
    new_build = tmp / "new-build"
    sh("cc", "-O2", "-o", new_build, source)
    signature = trusted.sign(new_build)
    marker = user.home / "new-build.txt"

    # The archive as the user downloads and unpacks it, its executable
    # trusting the test's key.
    unpacked = user.home / "Downloads"
    with tarfile.open(archive) as tar:
        tar.extractall(unpacked, filter="data")
    folder = next(unpacked.iterdir())
    patched = install_copy(folder / "tavro-desktop", tmp / "patched", trusted.setting)
    shutil.copyfile(patched, folder / "tavro-desktop")
    sh("chown", "-R", f"{USER}:{GROUP}", unpacked)
    before = files_under(user.home)

    sandbox.service.page("/login", PAGE)
    sandbox.service.start()
    driver = PageDriver(sandbox.service)
    lib = user.home / ".local" / "lib" / "tavro-desktop"
    program = lib / "tavro-desktop"
    entry = user.data / "applications" / f"{IDENTIFIER}.desktop"

    with cases.case("install.sh as the user: program, menu entry, icons, command"):
        code, out = user.run(folder / "install.sh")
        check(code == 0, f"install.sh ended with {code}: {out}")
        check(program.read_bytes() == patched.read_bytes(), "the program is not the archive's")
        check(os.stat(program).st_uid == USER, "the program is not the user's")
        sh("desktop-file-validate", entry)
        for size in (32, 128, 256):
            icon = user.data / "icons" / "hicolor" / f"{size}x{size}" / "apps" / "tavro-desktop.png"
            check(icon.is_file(), f"no {icon}")
        command = user.home / ".local" / "bin" / "tavro-desktop"
        check(os.readlink(command) == str(program), f"{command} -> {os.readlink(command)}")
        check(desktop_exec(entry) == [str(program)], f"Exec is {desktop_exec(entry)}")
        # The menu finds the entry the way GIO does, among the user's
        # applications, and GIO starts the same program from it.
        code, out = user.run("/usr/bin/python3", "-c", GIO_ENTRY, f"{IDENTIFIER}.desktop")
        check(code == 0 and out.strip() == str(program), f"GIO reads {out!r} ({code})")

    with cases.case("started from the menu entry's Exec line, it is the installed program"):
        shell = user.start(desktop_exec(entry))
        driver.wait_ready(30)
        check(os.readlink(f"/proc/{shell.pid}/exe") == str(program),
              f"the shell runs {os.readlink(f'/proc/{shell.pid}/exe')}")
        version = driver.order("version")
        check(version == {"ok": True, "value": "0.1.2"}, f"app_version {version}")

    with cases.case("it updates itself to the newer signed build, staged beside the program"):
        serve_update(sandbox.service, "v" + NEW_VERSION, new_build.read_bytes(), signature)
        reply = driver.order("check")
        check(reply == {"ok": True, "value": {"available": NEW_VERSION, "error": None}},
              f"reply {reply}")
        driver.wait_update_ready(NEW_VERSION, 30, "the end of the update")
        # The new build waits beside the program until it proves itself on
        # its first start.
        staged = lib / ".tavro-desktop.update"
        check(staged.read_bytes() == new_build.read_bytes(), "the new build is not staged")
        check(program.read_bytes() == patched.read_bytes(), "the program was replaced unproven")
        check(staged.stat().st_mode & 0o7777 == 0o755, f"mode {staged.stat().st_mode:o}")
        user.stop_shells()

    with cases.case("the menu entry then starts the new build, which takes the program's place"):
        started = user.start(desktop_exec(entry))
        check(started.wait(15) == 0, "the new build failed")
        wait_for(marker.exists, 15, what="the new build to write down its start")
        check(marker.read_text().startswith("pid="), f"the new build wrote {marker.read_text()}")
        check(program.read_bytes() == new_build.read_bytes(), "the proven build did not take the "
              "program's place")
        check(not (lib / ".tavro-desktop.update").exists(), "the staged file is left")

    with cases.case("uninstall.sh follows no record that names a path outside the home"):
        record = lib / "installed"
        kept = record.read_text()
        outside = tmp / "not-the-users"
        outside.write_text("keep me\n")
        for line in (f"f {outside}", f"f {user.home}/../{outside.name}"):
            record.write_text(kept + line + "\n")
            code, out = user.run(lib / "uninstall.sh")
            check(code != 0 and "nada foi removido" in out, f"uninstall.sh ended with {code}: {out}")
            check(program.exists() and entry.exists() and outside.exists(),
                  "uninstall.sh removed something")
        record.write_text(kept)

    with cases.case("uninstall.sh leaves nothing of ours but the user's data"):
        code, out = user.run(lib / "uninstall.sh")
        check(code == 0, f"uninstall.sh ended with {code}: {out}")
        # What the shell and the libraries it runs keep for the user: its
        # data and caches, the spelling library's personal word lists (the
        # user's own, shared by every program that checks spelling), and the
        # folders that hold them.
        kept = (f".local/share/{IDENTIFIER}", f".local/state/{IDENTIFIER}", ".local/state",
                ".cache", ".config/enchant")
        left = files_under(user.home) - before - {"new-build.txt", ".local", ".local/share",
                                                  ".config"}
        ours = [path for path in left
                if not any(path == data or path.startswith(data + "/") for data in kept)]
        check(ours == [], f"left behind: {sorted(ours)}")
        check(not (user.home / ".local" / "lib").exists(), "~/.local/lib is left")
        check(not (user.home / ".local" / "bin").exists(), "~/.local/bin is left")
        check((user.data / IDENTIFIER).is_dir(), "the user's data went too")

    cases.finish()


if __name__ == "__main__":
    run(main)
