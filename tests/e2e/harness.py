"""End-to-end harness: the real shell under Xvfb against a local HTTPS service.

Each test script runs inside its own network and mount namespace. There the
service host, the sign-in host and a few foreign hosts resolve to 127.0.0.1
(through a bind-mounted /etc/hosts), a test CA is trusted (through a
bind-mounted system bundle), and a small HTTPS server answers on port 443.
Nothing leaves the namespace: its only interfaces are loopback and a veth pair
that lives wholly inside it, there only so that name lookups see a configured
address.

A test script calls `run(main)`; `main(sandbox)` gets a `Sandbox`.
"""

import argparse
import contextlib
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
from pathlib import Path

# The namespace, certificates and service are the demo's too.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import sandbox as private  # noqa: E402
from sandbox import ORIGIN, SERVICE_HOST, START_URL, Received, sh  # noqa: E402,F401
from session_bus import SessionBus  # noqa: E402
from skip import skip  # noqa: E402
HOSTS = [
    SERVICE_HOST,
    "sub.app.tavro.example",
    "a.b.c.app.tavro.example",
    "evilapp.tavro.example",
    "accounts.google.com",
    "evil.example",
]
# The server certificate covers these too.
CERTIFICATE_NAMES = ["*.app.tavro.example", "*.b.c.app.tavro.example", "localhost"]
ARTIFACTS = Path(__file__).resolve().parent / "artifacts"
TEST_LIMIT_SECONDS = 240


class TestFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def wait_for(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout:.1f}s waiting for {what}")
        time.sleep(interval)


# ---------------------------------------------------------------------- server

class Service(private.Service):
    """The local stand-in for the Tavro service (scripts/sandbox.py), whose
    missing reports fail the test."""

    def report(self, timeout=15, kind=None):
        try:
            return super().report(timeout, kind)
        except TimeoutError as error:
            raise TestFailure(str(error)) from None


class PlainSite:
    """Plain-HTTP pages on a loopback port, chosen by host and path; paths
    without a page get `fallback` when there is one, else 404. Routes, as the
    Service has them, answer a path on any host. Every request is kept, with
    its body, in `received`."""

    def __init__(self, port=0, fallback=None):
        self.pages = {}
        self.routes = {}
        self.received = Received()
        fallback = fallback.encode() if fallback is not None else None
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                length = int(self.headers.get("Content-Length") or 0)
                sent = self.rfile.read(length) if length else b""
                host = (self.headers.get("Host") or "").split(":")[0]
                site.received.add(host, self.command, self.path, sent)
                handler = site.routes.get(self.path.split("?")[0])
                if handler is not None:
                    status, headers, payload = handler(self)
                    self.send_response(status)
                    for name, value in headers.items():
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                    return
                body = site.pages.get((host, self.path.split("?")[0]), fallback)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

        self.server = private.QuietServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def page(self, host, path, html):
        self.pages[(host, path)] = html.encode()

    def route(self, path, handler):
        self.routes[path] = handler

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# --------------------------------------------------------------------- display

def start_x_server(command, what):
    """Starts an X server that picks a free display number and writes it to
    the descriptor that `command` is given as {fd}; returns (process, name)."""
    read_fd, write_fd = os.pipe()
    command = [str(arg).replace("{fd}", str(write_fd)) for arg in command]
    proc = subprocess.Popen(command, pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    check(number, f"{what} did not start")
    return proc, f":{number}"


class Display:
    def __init__(self, width=1920, height=1080, window_manager=True):
        self.server, self.name = start_x_server(
            ["Xvfb", "-displayfd", "{fd}", "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"], "Xvfb")
        self.start_window_manager(window_manager)

    def start_window_manager(self, wanted):
        self.wm = None
        if wanted and shutil.which("openbox"):
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)

    def env(self, extra=None):
        env = dict(os.environ)
        env["DISPLAY"] = self.name
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/tavro-test-bus"
        env.update(extra or {})
        return env

    def x(self, *args, check_rc=False):
        return sh(*args, check_rc=check_rc, env=self.env())

    def stop(self):
        for proc in (self.wm, self.server):
            if proc and proc.poll() is None:
                proc.terminate()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    proc.wait(5)
                if proc.poll() is None:
                    proc.kill()


class MonitorsDisplay(Display):
    """A screen made of several monitors side by side, left to right in the
    order given, one of them primary: the layout of a desk with two screens.
    Xvfb offers a single RandR output, and GTK finds monitors only through
    RandR outputs, so this runs Xorg with its dummy driver, whose outputs
    xrandr can switch on."""

    def __init__(self, folder, sizes, primary):
        self.sizes, self.primary = sizes, primary
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "conf.d").mkdir(exist_ok=True)
        conf = folder / "xorg.conf"
        width = sum(w for w, _ in sizes)
        height = max(h for _, h in sizes)
        conf.write_text(f"""Section "ServerFlags"
  Option "AutoAddDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam {width * height * 4 // 1024 + 16384}
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual {width} {height}
  EndSubSection
EndSection
""")
        self.server, self.name = start_x_server(
            ["Xorg", "-displayfd", "{fd}", "-config", conf, "-configdir", folder / "conf.d",
             "-logfile", folder / "Xorg.log", "-nolisten", "tcp", "-noreset"], "Xorg")
        self.wm = None
        try:
            left = 0
            for i, (w, h) in enumerate(sizes):
                output = f"DUMMY{i}"
                if i > 0:
                    self.x("xrandr", "--addmode", output, f"{w}x{h}", check_rc=True)
                self.x("xrandr", "--output", output, "--mode", f"{w}x{h}", "--pos", f"{left}x0",
                       *(["--primary"] if i == primary else []), check_rc=True)
                left += w
            self.start_window_manager(True)
        except BaseException:
            self.stop()
            raise

    def monitor(self, index):
        """(left, top, width, height) of a monitor."""
        w, h = self.sizes[index]
        return sum(w for w, _ in self.sizes[:index]), 0, w, h

    def listed_monitors(self):
        """xrandr's list: one line per monitor, the primary's first and with
        '*' before its name."""
        return self.x("xrandr", "--listmonitors", check_rc=True).stdout.splitlines()[1:]


# ----------------------------------------------------------------------- shell

def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The name, in parentheses, may hold spaces: the fields after it are fixed.
        return int(f.read().rsplit(")", 1)[1].split()[1])


def descendants(root):
    """Every process below `root`, children first."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError, IndexError, ValueError):
            children.setdefault(parent_of(int(entry)), []).append(int(entry))
    found, pending = [], [root]
    while pending:
        for child in children.get(pending.pop(0), []):
            found.append(child)
            pending.append(child)
    return found


def executable(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


class Shell:
    """One running tavro-desktop process."""

    def __init__(self, sandbox, binary, env, args=()):
        self.sandbox = sandbox
        self.binary = binary
        self.log = tempfile.NamedTemporaryFile(prefix="tavro-shell-", suffix=".log", delete=False)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary, *args], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def elapsed(self):
        return time.monotonic() - self.started

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"the shell did not end within {timeout}s")

    def stop(self):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGTERM)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(5)
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(5)

    def web_processes(self):
        """The engine's web content processes of this shell, which run under
        bubblewrap: below the shell, not beside it."""
        return [pid for pid in descendants(self.proc.pid)
                if executable(pid).endswith("/WebKitWebProcess")]

    # -- the main window, as the X server sees it

    def find_window(self):
        """The main window's X id, or None while it has none. A window that
        was never shown has not been realised yet and has no X window."""
        out = self.sandbox.display.x("xdotool", "search", "--all", "--pid", str(self.proc.pid),
                                     "--name", "^Tavro$").stdout.split()
        return out[0] if out else None

    def window_id(self, timeout=10):
        return wait_for(self.find_window, timeout, what="the main window to exist")

    def window_info(self):
        wid = self.window_id()
        out = self.sandbox.display.x("xwininfo", "-id", wid).stdout
        info = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height",
                        "Map State"):
                if line.startswith(key + ":"):
                    info[key] = line.split(":", 1)[1].strip()
        return info

    def is_visible(self):
        wid = self.find_window()
        if wid is None:
            return False
        out = self.sandbox.display.x("xwininfo", "-id", wid).stdout
        return "Map State: IsViewable" in out

    def focused_window(self):
        return self.sandbox.display.x("xdotool", "getwindowfocus", "-f").stdout.strip()

    def is_focused(self):
        wid = self.window_id()
        focus = self.focused_window()
        if focus == wid:
            return True
        # The focus may sit on a child of the toplevel.
        tree = self.sandbox.display.x("xwininfo", "-children", "-id", wid).stdout
        return focus != "" and hex(int(focus)) in tree

    def screenshot(self, name):
        ARTIFACTS.mkdir(exist_ok=True)
        path = ARTIFACTS / name
        wid = self.window_id()
        self.sandbox.display.x("import", "-window", wid, str(path), check_rc=True)
        return path


def status_kib(pid, field):
    """A size field of /proc/<pid>/status ("VmRSS", "VmHWM", ...) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def reset_peak(pid):
    """Sets the process's peak resident set (VmHWM) to its current one."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def pixel(path, x, y):
    """The colour at (x, y) of an image, as '#rrggbb'."""
    out = sh("convert", str(path), "-format", f"%[hex:p{{{x},{y}}}]", "info:").stdout.strip()
    return "#" + out[:6].lower()


# --------------------------------------------------------------------- sandbox

class Sandbox:
    def __init__(self, binary):
        self.binary = binary
        self.tmp = Path(tempfile.mkdtemp(prefix="tavro-e2e-"))
        self.home = self.tmp / "home"
        (self.home / "Downloads").mkdir(parents=True)
        # The user's cache folder, ~/.cache: no test moves it.
        self.cache = self.home / ".cache"
        self.opened = self.tmp / "opened.txt"
        self.display = None
        self.service = None
        self.bus = None
        self.shells = []

    def __enter__(self):
        crt, key = private.enter(self.tmp, HOSTS, CERTIFICATE_NAMES)
        self._private_x_sockets()
        self._register_stand_in_handler()
        self.display = Display()
        self.service = Service(crt, key)
        self.bus = SessionBus()
        return self

    def __exit__(self, *exc):
        for shell in self.shells:
            shell.stop()
        if self.service:
            self.service.stop()
        if self.bus:
            self.bus.stop()
        if self.display:
            self.display.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    @staticmethod
    def _private_x_sockets():
        """A folder of X sockets of this namespace's own. X servers of tests
        that run at once, each in a network namespace of its own, do not see
        each other's abstract sockets, so a starting server may take a
        display number in use and replace that server's socket file. The
        shell's own process still reaches its server through the abstract
        socket; its sandboxed web processes, which have no network, reach it
        only through the file."""
        folder = Path("/tmp/.X11-unix")
        folder.mkdir(mode=0o1777, exist_ok=True)
        sh("mount", "-t", "tmpfs", "-o", "mode=1777,size=1m", "tmpfs", str(folder))

    def _register_stand_in_handler(self):
        """The desktop's default handler for web, mail and phone links is a
        script that records what it was given: no real browser is started."""
        data = self.tmp / "xdg-data"
        config = self.tmp / "xdg-config"
        (data / "applications").mkdir(parents=True)
        config.mkdir()
        recorder = self.tmp / "record-url"
        recorder.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened}'\n")
        recorder.chmod(0o755)
        schemes = ["http", "https", "mailto", "tel", "ftp"]
        (data / "applications" / "tavro-test-opener.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec={recorder} %u\nNoDisplay=true\n"
            "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "inode/directory;\n")
        (config / "mimeapps.list").write_text(
            "[Default Applications]\n" +
            "".join(f"x-scheme-handler/{s}=tavro-test-opener.desktop\n" for s in schemes) +
            "inode/directory=tavro-test-opener.desktop\n")
        self.xdg = {"XDG_DATA_HOME": str(data), "XDG_CONFIG_HOME": str(config)}

    @contextlib.contextmanager
    def monitors(self, sizes, primary):
        """Shells started inside run on a MonitorsDisplay; they are stopped,
        and the display with them, on the way out."""
        saved, first_shell = self.display, len(self.shells)
        self.display = MonitorsDisplay(self.tmp / f"xorg-{first_shell}", sizes, primary)
        try:
            yield self.display
        finally:
            for shell in self.shells[first_shell:]:
                shell.stop()
            self.display.stop()
            self.display = saved

    def opened_urls(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def handlers_running(self):
        """How many of the stand-in handler's processes still run."""
        recorder = str(self.tmp / "record-url").encode()
        running = 0
        for pid in filter(str.isdigit, os.listdir("/proc")):
            with contextlib.suppress(OSError):
                if recorder in Path(f"/proc/{pid}/cmdline").read_bytes():
                    running += 1
        return running

    def opened_since(self, before):
        """What the default handler was given since `before` (an earlier
        opened_urls()), once every handler started so far has written. The
        shell starts the handler before it goes on, so whatever a later sign
        of the shell's came after is all in."""
        wait_for(lambda: self.handlers_running() == 0, 15, what="the default handler to finish")
        return self.opened_urls()[len(before):]

    def start_shell(self, env=None, binary=None, args=()):
        """Starts the shell with the sandbox's environment, changed by `env`,
        where a value of None unsets the variable."""
        # The sandbox's own runtime folder (the content extension goes
        # there) and data folder (which holds the shell's instance), so
        # that shells of tests that run at once never meet.
        runtime = self.tmp / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        shell_env = self.display.env({
            "XDG_RUNTIME_DIR": str(runtime),
            "HOME": str(self.home),
            "NO_AT_BRIDGE": "1",
            # The sandbox's own session bus, as a desktop session has one:
            # the engine proxies it into each web process.
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            **self.xdg,
        })
        # The caches and the update state go under the sandbox's home
        # (~/.cache, ~/.local/state), as users have them, not the caller's.
        for name in ("XDG_DOWNLOAD_DIR", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            shell_env.pop(name, None)
        for name, value in (env or {}).items():
            if value is None:
                shell_env.pop(name, None)
            else:
                shell_env[name] = value
        shell = Shell(self, binary or self.binary, shell_env, args)
        self.shells.append(shell)
        return shell

    def drop_silently(self, port=443):
        """Connection attempts to the port get no answer at all."""
        rules = (f"table inet tavro_test {{\n chain out {{\n"
                 f"  type filter hook input priority 0;\n  tcp dport {port} counter drop\n }}\n}}\n")
        sh("nft", "-f", "-", input=rules)

    def dropped_packets(self):
        """How many connection attempts the drop rule has swallowed."""
        out = sh("nft", "list", "table", "inet", "tavro_test", check_rc=False).stdout
        for word, following in zip(out.split(), out.split()[1:]):
            if word == "packets":
                return int(following)
        return 0

    def allow_again(self):
        sh("nft", "delete", "table", "inet", "tavro_test", check_rc=False)


# ------------------------------------------------------------------------ main

def run(main):
    """Re-executes the calling script in a private namespace, then runs
    main(sandbox) there with a time limit."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    args, _ = parser.parse_known_args()
    binary = os.path.abspath(args.shell)

    if not private.inside("TAVRO_E2E_INSIDE"):
        if os.geteuid() != 0:
            skip("end-to-end tests need root for their private namespace")
        sys.exit(private.reexec_privately("TAVRO_E2E_INSIDE"))

    def expire(*_):
        raise TestFailure(f"test ran longer than {TEST_LIMIT_SECONDS}s")
    signal.signal(signal.SIGALRM, expire)
    signal.alarm(TEST_LIMIT_SECONDS)
    name = Path(sys.argv[0]).stem
    try:
        with Sandbox(binary) as sandbox:
            try:
                main(sandbox)
            except BaseException:
                for i, shell in enumerate(sandbox.shells):
                    print(f"--- shell {i} output ---\n{shell.output()}", file=sys.stderr)
                raise
    except TestFailure as failure:
        print(f"FAIL {name}: {failure}", file=sys.stderr)
        traceback.print_exc()
        sys.exit(1)
    print(f"PASS {name}")


class Cases:
    """Runs named cases, reports each, and fails at the end if any failed."""

    def __init__(self):
        self.failed = []

    @contextlib.contextmanager
    def case(self, name):
        started = time.monotonic()
        try:
            yield
            print(f"  ok   {name} ({time.monotonic() - started:.1f}s)")
        except TestFailure as failure:
            print(f"  FAIL {name}: {failure}")
            self.failed.append(name)

    def finish(self):
        check(not self.failed, "failed cases: " + ", ".join(self.failed))


def page(script, title="Tavro test page"):
    """An HTML page whose script can call the bridge and report back:
    `report(kind, data)` posts {"kind": kind, ...data} to the service. The
    reports reach the service in the order the page made them, each sent
    once the one before has been taken: reports sent side by side (events
    reported as they come) would otherwise race each other there."""
    return f"""<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>{title}</title></head>
<body><p id="status">test page</p>
<script>
let lastReport = Promise.resolve();
function report(kind, data) {{
  const body = JSON.stringify(Object.assign({{kind}}, data || {{}}));
  const sent = lastReport.then(() => fetch('/report', {{method: 'POST', body}}));
  lastReport = sent.catch(() => {{}});
  return sent.then(() => undefined);
}}
async function attempt(cmd, args) {{
  try {{ return {{ok: true, value: await window.TavroShell.core.invoke(cmd, args || {{}})}}; }}
  catch (error) {{ return {{ok: false, error: error, type: typeof error}}; }}
}}
window.addEventListener('error', (e) => report('page-error', {{message: String(e.message)}}));
(async () => {{
{script}
}})().catch((e) => report('script-error', {{message: String(e && e.message || e)}}));
</script></body></html>"""


# ---------------------------------------------------------------- driven pages

def driven_page(actions, setup=""):
    """A test page (see page()) that takes its orders from the test one at a
    time: `setup` runs first, then the page reports "ready" and asks
    /control for the next order. `actions` maps an order's action to the
    body of an async function of `order` whose value the page reports as
    the reply to that order. Drive it with a PageDriver."""
    handlers = ",\n".join(f"  {json.dumps(name)}: async (order) => {{ {body} }}"
                          for name, body in actions.items())
    return page(f"""
{setup}
const actions = {{
{handlers}
}};
await report('ready');
for (;;) {{
  let order = {{}};
  try {{ order = await (await fetch('/control', {{cache: 'no-store'}})).json(); }} catch {{}}
  if (order.action in actions) {{
    report('reply', {{id: order.id, reply: await actions[order.action](order)}});
  }} else {{
    await new Promise((resolve) => setTimeout(resolve, 100));
  }}
}}
""")


class PageDriver:
    """Gives a driven_page() its orders and collects what it reports: the
    replies by order, and the "update-status" events that a page reports as
    kind "status". A page error fails the test at once."""

    def __init__(self, service):
        self.service = service
        self.orders = queue.Queue()
        self.next_id = 0
        self.replies = {}
        self.statuses = []
        service.route("/control", self._control)

    def _control(self, request):
        # Answered at once: a request held open here would be cut off by a
        # shell that ends, a noisy end for the server.
        try:
            order = self.orders.get_nowait()
        except queue.Empty:
            order = {}
        return 200, {"Content-Type": "application/json", "Cache-Control": "no-store"}, \
            json.dumps(order).encode()

    def take(self, timeout):
        """The next report, filed where it belongs."""
        item = self.service.report(timeout)
        if item.get("kind") == "status":
            self.statuses.append(item["payload"])
        elif item.get("kind") == "reply":
            self.replies[item["id"]] = item["reply"]
        elif item.get("kind") in ("page-error", "script-error"):
            raise TestFailure(f"the page failed: {item}")
        return item

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while self.take(max(0.1, deadline - time.monotonic())).get("kind") != "ready":
            pass

    def order(self, action, timeout=30, **extra):
        """Gives the page one order and answers its reply."""
        self.next_id += 1
        ident = self.next_id
        self.orders.put({"action": action, "id": ident, **extra})
        deadline = time.monotonic() + timeout
        while ident not in self.replies:
            self.take(max(0.1, deadline - time.monotonic()))
        return self.replies.pop(ident)

    def wait_statuses(self, predicate, timeout, what):
        """Takes reports until the status events so far satisfy `predicate`."""
        deadline = time.monotonic() + timeout
        while not predicate(self.statuses):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TestFailure(f"timed out waiting for {what}; events: {self.statuses}")
            self.take(left)

    def wait_update_ready(self, version, timeout, what):
        """Takes reports until the update's work has ended ("ready" or
        "failed"), and checks that it ended ready to restart into `version`."""
        self.wait_statuses(lambda s: any(e["status"] in ("ready", "failed") for e in s), timeout,
                           what)
        check(self.statuses[-1] == {"status": "ready", "version": version},
              f"events {self.statuses}")


def ok(value):
    """What a page's attempt() reports for a call answered with `value`."""
    return {"ok": True, "value": value}


def error(text):
    """What a page's attempt() reports for a call refused with `text`."""
    return {"ok": False, "error": text, "type": "string"}


def driven_shell(sandbox, stack, actions, setup=""):
    """The service with a driven_page(actions, setup) at /login and the shell
    on it, both stopped by `stack` (a contextlib.ExitStack), once the page
    has reported "ready": returns (the PageDriver, the Shell)."""
    service = sandbox.service
    driver = PageDriver(service)
    service.page("/login", driven_page(actions, setup))
    service.start()
    stack.callback(service.stop)
    shell = sandbox.start_shell()
    stack.callback(shell.stop)
    driver.wait_ready()
    return driver, shell


def check_answers(call, table):
    """Asks `call(cmd, args)` for each row (cmd, args, expected) of `table`
    and fails with every row whose answer is not `expected`."""
    failures = []
    for cmd, args, expected in table:
        got = call(cmd, args)
        if got != expected:
            failures.append(f"{cmd} {args}: {got}, expected {expected}")
    check(not failures, "\n    ".join(failures))


# ------------------------------------------------------------------ navigator

# The test page of Navigator: it takes one case at a time from /next-case,
# navigates the way the case says, and, should it still be there, waits at
# /still-here until the test has seen what the case leads it to expect (the
# handler's record of a refused link, say); only then does it report that it
# stayed, and where it is. It reports its own end ("left") as it goes.
# A window.open waits for a real click: the engine opens windows only for a
# user's gesture.
NAVIGATOR = """
let current = null;
addEventListener('pagehide', () => {
  if (current !== null) navigator.sendBeacon('/report', JSON.stringify({kind: 'left', id: current}));
});
await report('ready', {href: location.href});
for (;;) {
  const next = await (await fetch('/next-case', {cache: 'no-store'})).json();
  if (next.stop) break;
  if (next.url === undefined) continue;
  current = next.id;
  const target = next.url;
  const via = (path) => '/' + path + '?id=' + next.id + '&to=' + encodeURIComponent(target);
  await report('navigating', {id: next.id});
  if (next.how === 'assign') {
    location.href = target;
  } else if (next.how === 'link') {
    const link = document.createElement('a');
    link.href = target;
    document.body.appendChild(link);
    link.click();
  } else if (next.how === 'form-get' || next.how === 'form-post') {
    const form = document.createElement('form');
    form.action = target;
    form.method = next.how === 'form-get' ? 'get' : 'post';
    for (const [name, value] of Object.entries(next.fields || {})) {
      const field = document.createElement('input');
      field.name = name;
      field.value = value;
      form.appendChild(field);
    }
    document.body.appendChild(form);
    form.submit();
  } else if (next.how === 'window-open') {
    const button = document.createElement('button');
    button.style.cssText = 'position: fixed; inset: 0; width: 100%; height: 100%;';
    button.addEventListener('click', () => { window.open(target); button.remove(); }, {once: true});
    document.body.appendChild(button);
    await report('armed', {id: next.id});
  } else if (next.how === 'meta-refresh') {
    location.href = via('meta');
  } else {
    location.href = via('redirect');
  }
  // A load that the window stops takes the page's open requests with it;
  // the question is then asked again.
  for (;;) {
    try { await fetch('/still-here?id=' + next.id, {cache: 'no-store'}); break; }
    catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  current = null;
  await report('stayed', {id: next.id, href: location.href});
}
await report('stopped');
"""

# A page that refreshes to its target at once; should it still be there when
# the test has seen what it waits for, it reports where it is and returns to
# the test page.
META_REFRESH = """<!doctype html><meta charset="utf-8">
<meta http-equiv="refresh" content="0; url={url}"><title>Tavro test page</title>
<script>
const stillHere = () => fetch('/still-here?id={id}', {{cache: 'no-store'}})
  .catch(() => new Promise((r) => setTimeout(r, 50)).then(stillHere));
stillHere()
  .then(() => fetch('/report', {{method: 'POST',
    body: JSON.stringify({{kind: 'stayed', id: {id}, href: location.href}})}}))
  .finally(() => location.replace('/login'));
</script>"""


def quiet_for(seconds):
    """A sign for a case that has no positive one (a refused URL that nothing
    records): it comes once `seconds` have passed. Every case that has a
    sign of its own uses that instead."""
    deadline = time.monotonic() + seconds
    return lambda: time.monotonic() >= deadline


class Navigator:
    """Hands URLs to the NAVIGATOR page one at a time and reports where the
    window went. The service's /login is the test page; targets that the
    window may reach report "arrived" themselves (and return to /login)."""

    def __init__(self, sandbox, shell=None):
        self.sandbox = sandbox
        self.service = sandbox.service
        self.shell = shell
        self.pending = queue.Queue()
        self.released = {}
        self.next_id = 0
        service = self.service

        def next_case(request):
            # Held a moment: the page asks again at once after an empty answer.
            try:
                item = self.pending.get(timeout=1)
            except queue.Empty:
                item = {}
            return 200, {"Content-Type": "application/json", "Cache-Control": "no-store"}, \
                json.dumps(item).encode()

        def still_here(request):
            self._release_event(int(query(request, "id"))).wait(60)
            return 204, {"Cache-Control": "no-store"}, b""

        def meta(request):
            body = META_REFRESH.format(url=query(request, "to"), id=int(query(request, "id")))
            return 200, {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}, \
                body.encode()

        service.route("/next-case", next_case)
        service.route("/still-here", still_here)
        service.route("/meta", meta)
        service.route("/redirect", lambda request: (302, {"Location": query(request, "to")}, b""))
        service.page("/login", page(NAVIGATOR))

    def _release_event(self, case_id):
        return self.released.setdefault(case_id, threading.Event())

    def _take(self, timeout):
        try:
            item = self.service.report(timeout=timeout)
        except TestFailure:
            return None
        if item.get("kind") in ("page-error", "script-error"):
            raise TestFailure(f"the test page failed: {item}")
        return item

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            item = self._take(max(0.1, deadline - time.monotonic()))
            if item is not None and item.get("kind") == "ready":
                return item
            if time.monotonic() > deadline:
                raise TestFailure(f"the test page was not ready within {timeout}s")

    def go(self, url, how="assign", sign=None, click=None, fields=None, timeout=20):
        """Navigates and answers (outcome, href): ("arrived", where a target
        reported from), ("stayed", where the test page still is) or ("left",
        None) when the test page went and no target reported. `sign()` turns
        true once the test has seen what the case leads it to expect of a
        window that stays (without one, only a target's report or the end
        of the time ends the case); `click()` gives a window-open its user's
        click; `fields` are a form's."""
        return self._navigate(url, how, sign, click, fields, timeout, until_left=False)

    def gone(self, url, timeout=20):
        """Navigates where no page reports back (the engine's error page):
        answers whether the test page went, by its own last word."""
        outcome, _ = self._navigate(url, "assign", None, None, None, timeout, until_left=True)
        return outcome == "left"

    def _navigate(self, url, how, sign, click, fields, timeout, until_left):
        self.next_id += 1
        case_id = self.next_id
        released = self._release_event(case_id)
        self.pending.put({"id": case_id, "url": url, "how": how, "fields": fields or {}})
        deadline = time.monotonic() + timeout
        left = False
        try:
            while True:
                if self.shell is not None:
                    check(self.shell.proc.poll() is None,
                          f"the shell ended ({self.shell.proc.returncode}) on {url!r}")
                if time.monotonic() > deadline:
                    if left:
                        return "left", None
                    raise TestFailure(f"no outcome of the navigation to {url!r} "
                                      f"within {timeout}s")
                if sign is not None and sign():
                    released.set()
                item = self._take(0.05)
                if item is None:
                    continue
                kind, mine = item.get("kind"), item.get("id") == case_id
                if kind == "armed" and mine and click:
                    click()
                elif kind == "arrived":
                    self.wait_ready()
                    return "arrived", item["href"]
                elif kind == "ready" and how != "meta-refresh":
                    # The target was the test page itself.
                    return "arrived", item["href"]
                elif kind == "stayed" and mine:
                    if how == "meta-refresh":
                        self.wait_ready()
                    return "stayed", item["href"]
                elif kind == "left" and mine:
                    left = True
                    if until_left:
                        return "left", None
        finally:
            # A page that went never asks again; its open question ends.
            released.set()

    def finish(self):
        """The page stops asking, so no request is left open when the shell
        goes."""
        self.pending.put({"stop": True})
        while True:
            item = self._take(10)
            check(item is not None, "the test page did not stop")
            if item.get("kind") == "stopped":
                return


def query(request, name):
    """One parameter of a request's query."""
    return urllib.parse.parse_qs(urllib.parse.urlsplit(request.path).query)[name][0]
