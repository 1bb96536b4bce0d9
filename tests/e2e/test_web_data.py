"""The web view's data outlives the process: cookies with a lifetime (the
server's HttpOnly one and one a page sets), localStorage and IndexedDB are
there at the next start whichever way the shell ended; session cookies are
not. The data lives in folders named by the application identifier, only the
user's, and the folders of earlier versions are moved there once. A folder
that cannot be used leaves the shell running on memory alone."""

import json
import os
import shutil
import signal
import socket
import stat
import time
from pathlib import Path

import harness
from harness import check, page, sh, wait_for
from screen import LIGHT, Screen
from test_commands import end_process, successors
from test_self_update import Keys, answer_prompt, install_copy, serve_update

IDENTIFIER = "example.tavro.app"
FORMER = "tavro-desktop"

# The page writes `token` everywhere a session lives, or reads back what the
# previous start wrote, then ends the shell the way it is told.
SCRIPT = """
  const mode = %(mode)s, token = %(token)s, way = %(way)s;
  function database() {
    return new Promise((resolve, reject) => {
      const open = indexedDB.open('tavro-test', 1);
      open.onupgradeneeded = () => open.result.createObjectStore('kv');
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
    });
  }
  async function stored(value) {
    const db = await database();
    return new Promise((resolve, reject) => {
      const tx = db.transaction('kv', value === undefined ? 'readonly' : 'readwrite');
      const store = tx.objectStore('kv');
      const request = value === undefined ? store.get('token') : store.put(value, 'token');
      let result;
      request.onsuccess = () => { result = request.result; };
      tx.oncomplete = () => resolve(result);
      tx.onerror = () => reject(tx.error);
    });
  }
  if (mode === 'read') {
    await report('read', {cookies: document.cookie, local: localStorage.getItem('token'),
                          indexed: (await stored()) || null});
  } else {
    document.cookie = 'page=' + token + '; Max-Age=86400; Path=/; Secure';
    document.cookie = 'session=' + token + '; Path=/; Secure';
    localStorage.setItem('token', token);
    await stored(token);
    await report('written');
    if (way === 'exit') await attempt('plugin:process|exit', {code: 0});
    if (way === 'restart') await attempt('restart', {});
    if (way === 'update') await attempt('check_for_updates', {});
  }
"""


class Application:
    """/login as a page that writes or reads; the server's own cookie comes
    with every written page, and the Cookie header of every load is kept."""

    def __init__(self, service):
        self.service = service
        self.script = {"mode": "read", "token": "", "way": ""}
        self.cookie_headers = []

        def login(request):
            self.cookie_headers.append(request.headers.get("Cookie") or "")
            values = dict(self.script)
            headers = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}
            if values["mode"] == "write":
                headers["Set-Cookie"] = (f"server={values['token']}; Max-Age=86400; Path=/; "
                                         "Secure; HttpOnly")
            body = page(SCRIPT % {k: json.dumps(v) for k, v in values.items()})
            return 200, headers, body.encode()

        service.route("/login", login)

    def next(self, mode, token="", way=""):
        self.script = {"mode": mode, "token": token, "way": way}


def data_folder(sandbox, name=IDENTIFIER):
    return Path(sandbox.xdg["XDG_DATA_HOME"]) / name


def cache_folder(sandbox, name=IDENTIFIER):
    return sandbox.cache / name


def check_session_kept(app, read, token):
    cookies = dict(part.split("=", 1) for part in read["cookies"].split("; ") if "=" in part)
    check(cookies.get("page") == token, f"page cookie: {read['cookies']!r}")
    check("session" not in cookies, f"a session cookie outlived the process: {read['cookies']!r}")
    check("server" not in cookies, f"an HttpOnly cookie reached the page: {read['cookies']!r}")
    check(f"server={token}" in app.cookie_headers[-1],
          f"server cookie not sent: {app.cookie_headers[-1]!r}")
    check(read["local"] == token, f"localStorage: {read['local']!r}")
    check(read["indexed"] == token, f"IndexedDB: {read['indexed']!r}")


def close_window(sandbox, shell):
    wait_for(shell.is_visible, 10, what="the window to be shown")
    sandbox.display.x("wmctrl", "-c", "Tavro", check_rc=True)


# Each way out, and what ends the process the page asked to end.
WAYS = [("window closed", "", close_window), ("plugin:process|exit", "exit", None),
        ("restart", "restart", None)]


def outlives(sandbox, cases, app, name, way, act=None, restarts=False, binary=None):
    """One row of the table: the page writes and ends the shell `way`
    (`act` does the user's part); the next start, the shell's own successor
    when it `restarts`, must find the session."""
    service = sandbox.service
    token = f"{way or 'closed'}-{time.monotonic_ns()}"
    with cases.case(f"cookies, localStorage and IndexedDB outlive {name}"):
        app.next("write", token, way)
        shell = sandbox.start_shell(binary=binary)
        started = []
        try:
            service.report(kind="written", timeout=30)
            if restarts:
                # The successor's first page is the next start.
                app.next("read")
            if act:
                act(sandbox, shell)
            check(shell.wait(30) == 0, f"exit status {shell.proc.returncode}")
            if restarts:
                started.extend(wait_for(lambda: successors(shell), 15, what="a new instance"))
            else:
                app.next("read")
                shell = sandbox.start_shell()
            check_session_kept(app, service.report(kind="read", timeout=30), token)
        finally:
            shell.stop()
            # Asked again: a new version's first start, watched by the
            # program, comes up after the instance first seen.
            for pid in dict.fromkeys(started + (successors(shell) if restarts else [])):
                end_process(pid)


def ways_out(sandbox, cases, app):
    for name, way, act in WAYS:
        outlives(sandbox, cases, app, name, way, act, restarts=way == "restart")


def update_and_restart(sandbox, cases, app):
    """The session outlives an update: the page writes, then checks for
    updates; "Reiniciar agora" ends the shell and starts the installed build,
    whose first page reads. The newer build is the shell itself, offered
    under a higher version and signed with a key the test gives the copy."""
    folder = sandbox.tmp / "update"
    folder.mkdir()
    keys = Keys(folder, "trusted")
    executable = install_copy(sandbox.binary, folder / "app", keys.setting)
    offered = folder / "offered"
    shutil.copyfile(executable, offered)
    serve_update(sandbox.service, "v99.0.0", offered.read_bytes(), keys.sign(offered, "99.0.0"))
    outlives(sandbox, cases, app, "an update and Reiniciar agora", "update",
             lambda sandbox, shell: answer_prompt(sandbox, "Return"), restarts=True,
             binary=str(executable))


def after_sair(sandbox, cases, app):
    """A start that ends on the offline screen's "Sair" leaves the store as
    it found it."""
    service = sandbox.service
    token = f"sair-{time.monotonic_ns()}"
    app.next("write", token, "exit")
    shell = sandbox.start_shell()
    service.report(kind="written", timeout=30)
    check(shell.wait(30) == 0, f"exit status {shell.proc.returncode}")
    with cases.case("a start that ends with Sair keeps the session for the next"):
        sandbox.drop_silently()
        try:
            offline = sandbox.start_shell()
            try:
                screen = Screen(sandbox, offline, LIGHT)
                screen.wait_state("offline", 20)
                _, quit_ = screen.buttons()
                screen.click(quit_)
                check(offline.wait(30) == 0, f"Sair: exit status {offline.proc.returncode}")
            finally:
                offline.stop()
        finally:
            sandbox.allow_again()
        app.next("read")
        shell = sandbox.start_shell()
        try:
            check_session_kept(app, service.report(kind="read", timeout=30), token)
        finally:
            shell.stop()


def folders_and_modes(sandbox, cases):
    with cases.case("the data is the owner's alone, in folders named by the identifier"):
        for folder in (data_folder(sandbox), cache_folder(sandbox)):
            check(folder.is_dir(), f"{folder} is missing")
            mode = stat.S_IMODE(folder.stat().st_mode)
            check(mode == 0o700, f"{folder} has mode {mode:o}")
        cookies = data_folder(sandbox) / "cookies.sqlite"
        mode = stat.S_IMODE(cookies.stat().st_mode)
        check(mode == 0o600, f"{cookies} has mode {mode:o}")
        for folder in (data_folder(sandbox, FORMER), cache_folder(sandbox, FORMER)):
            check(not folder.exists(), f"{folder} was made")


def former_folders(sandbox, cases, app):
    """The store the last start left is put where an earlier version kept
    it; the next start finds it whole in the new place."""
    service = sandbox.service
    token = f"moved-{time.monotonic_ns()}"
    app.next("write", token, "exit")
    shell = sandbox.start_shell()
    service.report(kind="written", timeout=30)
    shell.wait(30)
    # The engine's own processes end a moment after the shell; until then
    # they may still write into the folder.
    wait_for(lambda: not sh("pgrep", "-s", str(shell.proc.pid), check_rc=False).stdout.strip(),
             15, what="the engine's processes to end")
    for name in ("data", "cache"):
        folder = data_folder if name == "data" else cache_folder
        os.rename(folder(sandbox), folder(sandbox, FORMER))
    with cases.case("the former folders are moved over whole at the first start"):
        app.next("read")
        shell = sandbox.start_shell()
        check_session_kept(app, service.report(kind="read", timeout=30), token)
        shell.stop()
        check(not data_folder(sandbox, FORMER).exists(), "the former data folder is still there")
        check(not cache_folder(sandbox, FORMER).exists(), "the former cache folder is still there")
    with cases.case("former folders beside a new one that holds data are left alone"):
        data_folder(sandbox, FORMER).mkdir()
        (data_folder(sandbox, FORMER) / "left").write_text("x")
        shell = sandbox.start_shell()
        check_session_kept(app, service.report(kind="read", timeout=30), token)
        shell.stop()
        check((data_folder(sandbox, FORMER) / "left").read_text() == "x", "the former folder")
        check(not (data_folder(sandbox) / "left").exists(), "written into the new folder")
        shutil.rmtree(data_folder(sandbox, FORMER))


def read_only(sandbox, folder):
    sh("mount", "--bind", str(folder), str(folder))
    sh("mount", "-o", "remount,bind,ro", str(folder))


def documents(sandbox):
    """The user's folder of documents, as a planted link would reach it."""
    folder = sandbox.home / "Documentos"
    if not folder.exists():
        folder.mkdir()
        (folder / "carta.odt").write_text("letter")
        folder.chmod(0o755)
    return folder


def untouched_documents(sandbox):
    folder = documents(sandbox)
    mode = stat.S_IMODE(folder.stat().st_mode)
    check(mode == 0o755, f"{folder} now has mode {mode:o}")
    check(sorted(os.listdir(folder)) == ["carta.odt"], f"{folder} holds {os.listdir(folder)}")


def planted_data_folder(sandbox, home):
    (home / IDENTIFIER).symlink_to(documents(sandbox))
    return home / IDENTIFIER, lambda: untouched_documents(sandbox)


def planted_cookie_file(sandbox, home):
    other = home / "other.sqlite"
    other.write_text("another program's store")
    other.chmod(0o644)
    (home / IDENTIFIER).mkdir(mode=0o700)
    (home / IDENTIFIER / "cookies.sqlite").symlink_to(other)

    def untouched():
        mode = stat.S_IMODE(other.stat().st_mode)
        check(mode == 0o644, f"{other} now has mode {mode:o}")
        check(other.read_text() == "another program's store", f"{other} was written")
    return home / IDENTIFIER / "cookies.sqlite", untouched


def planted_former_folder(sandbox, home):
    (home / FORMER).symlink_to(documents(sandbox))

    def untouched():
        untouched_documents(sandbox)
        check((home / FORMER).is_symlink(), "the former folder's link was moved")
    return home / FORMER, untouched


def file_in_place(sandbox, home):
    (home / IDENTIFIER).write_text("not a folder")
    return home / IDENTIFIER, None


def read_only(sandbox, home):
    sh("mount", "--bind", str(home), str(home))
    sh("mount", "-o", "remount,bind,ro", str(home))
    return home, None


# What stands where the data folder should be: each names what it
# planted, and checks what a planted link leads to afterwards.
UNUSABLE = [
    ("a file where the folder should be", file_in_place, "Not a directory"),
    ("a read-only home", read_only, "Read-only file system"),
    ("a data folder that is a link to ~/Documentos", planted_data_folder, "link"),
    ("a cookies.sqlite that is a link to another file", planted_cookie_file, "link"),
    ("a former folder that is a link", planted_former_folder, "link"),
]


def unusable_folder(sandbox, cases, app):
    for index, (name, spoil, reason) in enumerate(UNUSABLE):
        with cases.case(f"{name}: the shell runs on memory and says why in one line"):
            home = sandbox.tmp / f"unusable-{index}"
            home.mkdir()
            named, untouched = spoil(sandbox, home)
            token = f"memory-{index}"
            app.next("write", token, "")
            shell = sandbox.start_shell({"XDG_DATA_HOME": str(home)})
            try:
                sandbox.service.report(kind="written", timeout=30)
                lines = [line for line in shell.output().splitlines()
                         if "pasta de dados" in line]
                check(len(lines) == 1, f"diagnostics: {lines}")
                check(str(named) in lines[0] and reason in lines[0], lines[0])
            finally:
                shell.stop()
            if untouched:
                untouched()


def instance_folder(sandbox):
    return data_folder(sandbox)


def two_at_once(sandbox, cases, app):
    """A second start hands over to the running shell, which comes to the
    front; the second ends at once and the store stays the first one's."""
    service = sandbox.service
    token = f"two-{time.monotonic_ns()}"
    app.next("write", token, "")
    first = sandbox.start_shell()
    try:
        service.report(kind="written", timeout=30)
        wait_for(first.is_focused, 10, what="the first window to have the focus")
        with cases.case("a second start hands over: the first window comes back to the front"):
            sandbox.display.x("xdotool", "windowminimize", first.window_id(), check_rc=True)
            wait_for(lambda: not first.is_visible(), 10, what="the window to be minimised")
            second = sandbox.start_shell()
            check(second.wait(30) == 0, f"the second start ended with {second.proc.returncode}")
            check(second.find_window() is None, "the second start showed a window")
            wait_for(first.is_visible, 10, what="the first window to be shown again")
            wait_for(first.is_focused, 10, what="the first window to have the focus")
            check(first.proc.poll() is None, "the first shell ended")
        with cases.case("a peer that says anything at all only ever presents the window"):
            peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            peer.settimeout(10)
            peer.connect(str(instance_folder(sandbox) / "instance.socket"))
            try:
                peer.sendall(b"exit\n" * 1000)
            except (BrokenPipeError, ConnectionResetError):
                pass  # The shell reads nothing: it may have answered and closed already.
            check(peer.recv(16) == b"A", "no answer from the running shell")
            peer.close()
            check(first.proc.poll() is None, "the first shell ended")
    finally:
        first.stop()
    with cases.case("the lock and socket of a killed shell do not stop the next start"):
        app.next("write", token, "")
        killed = sandbox.start_shell()
        service.report(kind="written", timeout=30)
        os.killpg(killed.proc.pid, signal.SIGKILL)
        killed.proc.wait(10)
        check((instance_folder(sandbox) / "instance.socket").exists(), "no socket was left behind")
        app.next("read")
        shell = sandbox.start_shell()
        try:
            service.report(kind="read", timeout=30)
            check(shell.proc.poll() is None, "the next start ended")
            mode = stat.S_IMODE(instance_folder(sandbox).stat().st_mode)
            check(mode == 0o700, f"the instance folder has mode {mode:o}")
        finally:
            shell.stop()


def wherever_the_runtime_folder(sandbox, cases, app):
    """Starts that see different runtime folders, or none (su, sudo -u),
    still meet at the one data folder: a file another user planted where
    the lock used to live, in the shared temporary folder, switches
    nothing off."""
    service = sandbox.service
    shared = sandbox.tmp / "shared-tmp"
    shared.mkdir()
    shared.chmod(0o1777)
    planted = shared / f"{IDENTIFIER}-{os.geteuid()}"
    planted.write_text("another user's")
    os.chown(planted, 65534, 65534)
    no_runtime = {"XDG_RUNTIME_DIR": "", "TMPDIR": str(shared)}
    other = sandbox.tmp / "other-runtime"
    other.mkdir(mode=0o700)
    app.next("write", f"runtime-{time.monotonic_ns()}", "")
    first = sandbox.start_shell(no_runtime)
    try:
        service.report(kind="written", timeout=30)
        wait_for(first.is_visible, 10, what="the first window to be shown")
        starts = [("no runtime folder and a file planted where the lock used to live", no_runtime),
                  ("another runtime folder", {"XDG_RUNTIME_DIR": str(other)})]
        for name, env in starts:
            with cases.case(f"a second start with {name} hands over"):
                second = sandbox.start_shell(env)
                try:
                    check(second.wait(30) == 0, f"the second start ended with {second.proc.returncode}")
                    check(second.find_window() is None, "the second start showed a window")
                finally:
                    second.stop()
                check(first.proc.poll() is None, "the first shell ended")
    finally:
        first.stop()


def main(sandbox):
    cases = harness.Cases()
    sandbox.service.start()
    app = Application(sandbox.service)
    ways_out(sandbox, cases, app)
    update_and_restart(sandbox, cases, app)
    after_sair(sandbox, cases, app)
    folders_and_modes(sandbox, cases)
    former_folders(sandbox, cases, app)
    unusable_folder(sandbox, cases, app)
    two_at_once(sandbox, cases, app)
    wherever_the_runtime_folder(sandbox, cases, app)
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
