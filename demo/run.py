"""Runs the demo: the demo shell against the demo service, in the sandbox the
end-to-end tests use (scripts/sandbox.py), on the user's own display.

    python3 demo/run.py --app EXE --offer FILE --offer-version V [--user NAME]
                        [--screenshot PNG]

Run as root (scripts/run.sh does): the private network namespace needs it.
The shell itself runs as --user (default: the one who called sudo). Inside
the namespace the service host resolves to the demo service on 127.0.0.1:443
and the demo's certificate authority is trusted; nothing outside changes.

The window reaches the display through the display's socket file: a socket
in the file system works from another network namespace, the abstract X11
socket does not, and X clients fall back to the file when that fails.

Interactive: Enter stops the demo service and starts it again; the demo ends
when the shell's window is closed, or with Ctrl+C. With --screenshot, the
window is written to a PNG once the sample application is up, and the demo
ends.
"""

import argparse
import contextlib
import ctypes
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
import sandbox  # noqa: E402

INSIDE = "TAVRO_DEMO_INSIDE"
# The link relay's folder, handed from outside the sandbox to inside.
RELAY = "TAVRO_DEMO_LINKS"
OUTAGE_SECONDS = 20
SCREENSHOT_LIMIT_SECONDS = 120
PR_SET_CHILD_SUBREAPER = 36
# What the user's session hands a desktop program; everything else of root's
# environment stays behind.
SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                     "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                     "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "LANG", "LANGUAGE", "LC_ALL",
                     "GTK_THEME", "GDK_SCALE", "GDK_DPI_SCALE")


def say(text):
    print(f"demo: {text}", flush=True)


class Demo:
    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.user = pwd.getpwnam(args.user)
        self.service = None
        self.service_back_at = None
        self.crt = self.key = None
        self.bus = None
        self.bus_address = None

    # -- the service

    def start_service(self):
        command = [sys.executable, str(ROOT / "demo" / "server.py"), "--cert", str(self.crt),
                   "--key", str(self.key)]
        if self.args.offer:
            command += ["--offer", self.args.offer, "--offer-version", self.args.offer_version]
        self.service = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.service.stdout.readline().strip()
        if line != "listening":
            raise RuntimeError("the demo service did not start")
        self.service_back_at = None
        say(f"the demo service answers at {sandbox.START_URL}")

    def stop_service(self, quietly=False):
        if self.service is None:
            return
        self.service.terminate()
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.service.wait(5)
        if self.service.poll() is None:
            self.service.kill()
            self.service.wait()
        self.service = None
        if not quietly:
            say("the demo service is stopped: a shell that starts now shows its offline screen")

    # -- the shell

    def shell_env(self):
        env = user_session(self.user)
        if os.environ.get(RELAY):
            env = LinkRelay.shell_env_of(os.environ[RELAY], env)
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def start_session_bus(self):
        """A session bus of the demo's own, as the user, when the user's
        session has none (a console, a remote shell): the engine's sandbox
        proxies the session bus into each web process, and without one the
        first library that asks would start a bus that outlives the demo."""
        if "DBUS_SESSION_BUS_ADDRESS" in user_session(self.user):
            return
        read_fd, write_fd = os.pipe()
        self.bus = subprocess.Popen(
            self.as_user(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                          f"--print-address={write_fd}"]),
            pass_fds=(write_fd,), start_new_session=True, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, cwd="/")
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.bus_address = pipe.readline().strip()
        if not self.bus_address:
            raise RuntimeError("the demo's session bus did not start")

    def stop_session_bus(self):
        if self.bus is None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.bus.pid, signal.SIGTERM)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.bus.wait(5)
        if self.bus.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.bus.pid, signal.SIGKILL)

    def as_user(self, command):
        """`command` run as the demo's user, with the session's variables."""
        if os.geteuid() == 0 and self.user.pw_uid != 0:
            return ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                    "--init-groups", "--", *command]
        return command

    def start_shell(self):
        self.shell = subprocess.Popen(self.as_user([self.args.app]), env=self.shell_env(),
                                      cwd="/")
        say(f"the shell runs as {self.user.pw_name} (pid {self.shell.pid})")

    def shell_processes(self):
        """Our children other than the service: the shell, a shell it started
        again (restart, or an update's "Reiniciar agora"), and the engine's
        processes it left behind for a moment."""
        mine, service = os.getpid(), self.service.pid if self.service else None
        found = []
        for entry in os.scandir("/proc"):
            if not entry.name.isdigit():
                continue
            try:
                with open(f"/proc/{entry.name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            pid, ppid, state = int(entry.name), int(fields[1]), fields[0]
            if ppid == mine and pid != service and state != "Z":
                found.append(pid)
        return found

    def reap(self):
        with contextlib.suppress(ChildProcessError):
            while True:
                pid, _ = os.waitpid(-1, os.WNOHANG)
                if pid == 0:
                    return

    def end_shells(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.shell_processes():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, sig)
            deadline = time.monotonic() + 5
            while self.shell_processes() and time.monotonic() < deadline:
                self.reap()
                time.sleep(0.1)

    # -- the screenshot

    def window(self):
        out = subprocess.run(self.as_user(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                                           str(self.shell.pid), "--name", "^Tavro$"]),
                             env=self.shell_env(), capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    def screenshot(self, path):
        wid = sandbox_wait(self.window, 30, "the window")
        # The page has said it is up; give the engine a moment to paint it.
        time.sleep(1.5)
        # The user writes the picture: the path is theirs, given from their
        # working folder.
        taken = subprocess.run(self.as_user(["import", "-window", wid, path]),
                               env=self.shell_env(), capture_output=True, text=True)
        if taken.returncode != 0:
            raise RuntimeError(f"no screenshot: {taken.stderr.strip()}")
        say(f"wrote {path}")

    # -- the whole

    def run(self):
        self.crt, self.key = sandbox.enter(self.folder, [sandbox.SERVICE_HOST])
        self.start_service()
        self.start_session_bus()
        self.start_shell()
        if self.args.screenshot:
            return self.run_for_screenshot()
        interactive = sys.stdin.isatty()
        if interactive:
            say("the window shows the sample application; close it, or press Ctrl+C, to end")
            say("press Enter to stop the demo service, and Enter again to start it")
        while True:
            self.reap()
            if not self.shell_processes():
                say("the shell has ended")
                return 0
            readable = [self.service.stdout] if self.service else []
            if interactive:
                readable.append(sys.stdin)
            ready, _, _ = select.select(readable, [], [], 0.5)
            if sys.stdin in ready:
                sys.stdin.readline()
                if self.service:
                    self.stop_service()
                else:
                    self.start_service()
            if self.service and self.service.stdout in ready:
                line = self.service.stdout.readline().strip()
                if line == "outage":
                    self.stop_service()
                    self.service_back_at = time.monotonic() + OUTAGE_SECONDS
                    say(f"it comes back in {OUTAGE_SECONDS} s; then press \"Tentar de novo\"")
                elif line == "" and self.service.poll() is not None:
                    self.service = None
                    say("the demo service ended")
            if self.service is None and self.service_back_at and \
                    time.monotonic() >= self.service_back_at:
                self.start_service()

    def run_for_screenshot(self):
        deadline = time.monotonic() + SCREENSHOT_LIMIT_SECONDS
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("the sample application did not come up in time")
            ready, _, _ = select.select([self.service.stdout], [], [], min(left, 0.5))
            if ready and self.service.stdout.readline().strip() == "ready":
                break
            self.reap()
            if not self.shell_processes():
                raise RuntimeError("the shell ended before the sample application came up")
        self.screenshot(self.args.screenshot)
        return 0

    def close(self):
        self.end_shells()
        self.stop_service(quietly=True)
        self.stop_session_bus()


class LinkRelay:
    """Hands the shell's external links to the user's browser outside the
    sandbox. A browser started inside would find no network there, so the
    shell's default handler for web, mail and telephone links, inside, only
    writes the link to a pipe; this side, in the user's own namespaces, opens
    it with xdg-open as the user. The folder holding the pipe, the handler
    and the configuration that names it belongs to the user."""

    SCHEMES = ("http", "https", "mailto", "tel")

    def __init__(self, user):
        self.user = user
        self.folder = Path(tempfile.mkdtemp(prefix="tavro-demo-links-"))
        self.pipe = self.folder / "links"
        os.mkfifo(self.pipe, 0o600)
        applications = self.folder / "share" / "applications"
        applications.mkdir(parents=True)
        handler = self.folder / "open-link"
        handler.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" > '{self.pipe}'\n")
        handler.chmod(0o755)
        (applications / "tavro-demo-link.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Navegador do sistema\n"
            f"Exec={handler} %u\nNoDisplay=true\nMimeType=" +
            "".join(f"x-scheme-handler/{s};" for s in self.SCHEMES) + "\n")
        self._configuration()
        for path in [self.folder, *self.folder.rglob("*")]:
            os.lchown(path, user.pw_uid, user.pw_gid)
        threading.Thread(target=self._serve, daemon=True).start()

    def _configuration(self):
        """A configuration folder that is the user's own, entry for entry,
        except that its default handler for links is the relay."""
        config = self.folder / "config"
        config.mkdir()
        own = Path(os.environ.get("XDG_CONFIG_HOME") or Path(self.user.pw_dir) / ".config")
        if own.is_dir():
            for entry in own.iterdir():
                if not entry.name.endswith("mimeapps.list"):
                    (config / entry.name).symlink_to(entry)
        (config / "mimeapps.list").write_text(
            "[Default Applications]\n" +
            "".join(f"x-scheme-handler/{s}=tavro-demo-link.desktop\n" for s in self.SCHEMES))

    @staticmethod
    def shell_env_of(folder, env):
        """`env` with the relay in `folder` as the default handler for links."""
        folder = Path(folder)
        data_dirs = env.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
        return dict(env, XDG_CONFIG_HOME=str(folder / "config"),
                    XDG_DATA_DIRS=f"{folder / 'share'}:{data_dirs}")

    def _serve(self):
        # Opened for writing too, so that the pipe never reads as ended
        # between two links.
        with open(os.open(self.pipe, os.O_RDWR), encoding="utf-8", errors="replace") as pipe:
            for line in pipe:
                url = line.strip()
                # Only a link of the four kinds, whole: never an option for
                # xdg-open, never two words.
                if not any(url.startswith(s + ":") for s in self.SCHEMES) or \
                        any(c.isspace() for c in url):
                    continue
                command = ["xdg-open", url]
                if os.geteuid() == 0 and self.user.pw_uid != 0:
                    command = ["setpriv", f"--reuid={self.user.pw_uid}",
                               f"--regid={self.user.pw_gid}", "--init-groups", "--", *command]
                # xdg-open may wait for the browser it starts; the next link
                # does not wait for it.
                threading.Thread(target=subprocess.run, args=(command,), daemon=True, kwargs={
                    "env": user_session(self.user), "stdin": subprocess.DEVNULL,
                    "start_new_session": True}).start()

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def user_session(user):
    """The environment a program of the user's session gets."""
    if user.pw_uid == 0 and "SUDO_USER" not in os.environ:
        env = dict(os.environ)
        env.pop(INSIDE, None)
        env.pop(RELAY, None)
        return env
    env = {name: os.environ[name] for name in SESSION_VARIABLES if name in os.environ}
    env.update(HOME=user.pw_dir, USER=user.pw_name, LOGNAME=user.pw_name,
               SHELL=user.pw_shell or "/bin/sh", PATH="/usr/local/bin:/usr/bin:/bin")
    return env


def sandbox_wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--app", required=True, help="the demo shell to start")
    parser.add_argument("--offer", help="the newer build the service offers (beside its .minisig)")
    parser.add_argument("--offer-version")
    parser.add_argument("--user", default=os.environ.get("SUDO_USER") or "root")
    parser.add_argument("--screenshot", help="write a PNG of the window, then end")
    args = parser.parse_args()

    if not sandbox.inside(INSIDE):
        if os.geteuid() != 0:
            sys.exit("demo: the sandbox needs root; scripts/run.sh asks sudo for it")
        relay = LinkRelay(pwd.getpwnam(args.user))
        os.environ[RELAY] = str(relay.folder)
        # A closed terminal or a kill still removes the relay's folder.
        for number in (signal.SIGHUP, signal.SIGTERM):
            signal.signal(number, lambda *_, n=number: sys.exit(128 + n))
        try:
            code = sandbox.reexec_privately(INSIDE)
        finally:
            relay.close()
        sys.exit(code)

    # Shells started again by the shell itself (its restart, an update's
    # "Reiniciar agora") are reparented here, so the demo lasts as long as
    # any of them does and ends them all on the way out.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    for number in (signal.SIGHUP, signal.SIGTERM):
        signal.signal(number, lambda *_, n=number: sys.exit(128 + n))
    folder = Path(tempfile.mkdtemp(prefix="tavro-demo-"))
    demo = Demo(args, folder)
    try:
        code = demo.run()
    except KeyboardInterrupt:
        code = 0
    except RuntimeError as error:
        say(str(error))
        code = 1
    finally:
        demo.close()
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__":
    main()
