"""A web content process that dies never leaves a dead window: the window
goes back to the boot page, which hands it over to the remote application
again; crashes in quick succession stop at a dialog that lets the user retry
or quit."""

import ctypes
import os
import platform
import signal
import threading

import harness
from harness import check, page, wait_for
from screen import LIGHT, Grabber

# Automatic recoveries allowed within a minute before the dialog asks.
RECOVERIES_BEFORE_DIALOG = 3


class Application:
    """/login, whose answer the test can hold back, so that the boot page
    stays on its loading screen for the test to see."""

    def __init__(self, service):
        self.service = service
        self.open = threading.Event()
        self.open.set()
        # Script the page runs after it has said it loaded.
        self.then = ""

        def login(request):
            self.open.wait(30)
            return 200, {"Content-Type": "text/html; charset=utf-8",
                         "Cache-Control": "no-store"}, \
                page("await report('loaded', {href: location.href});\n" + self.then).encode()

        service.route("/login", login)

    def logins(self):
        return sum(1 for _, _, path in self.service.requests if path == "/login")

    def wait_loaded(self, timeout=30):
        return self.service.report(kind="loaded", timeout=timeout)


def boot_page_shown(sandbox, shell):
    """Whether the main window shows the boot page's loading screen."""
    grabber = Grabber(sandbox.display.name)
    try:
        size = sandbox.display.x("xdotool", "getwindowgeometry", shell.main_window).stdout
        width, height = size.split("Geometry:")[1].split()[0].split("x")
        picture = grabber.grab(shell.main_window, (0, 0, int(width) - 1, int(height) - 1))
    finally:
        grabber.close()
    return picture is not None and picture.spinner(LIGHT) is not None and \
        picture.at(5, 5) == LIGHT["bg"]


def segmentation_fault(pid):
    """Makes the process's main thread jump to address 0. A SIGSEGV sent
    with kill() is not a crash: the JavaScript engine's own handler sees that
    no fault caused it and carries on, so a real fault is made instead."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.restype = ctypes.c_long
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    attach, getregs, setregs, detach = 16, 12, 13, 17
    regs = (ctypes.c_ulonglong * 27)()  # struct user_regs_struct on x86-64
    rip, orig_rax = 16, 15
    if libc.ptrace(attach, pid, None, None) != 0:
        raise harness.TestFailure(f"cannot trace {pid}: errno {ctypes.get_errno()}")
    os.waitpid(pid, 0)
    try:
        check(libc.ptrace(getregs, pid, None, ctypes.byref(regs)) == 0, "cannot read registers")
        regs[rip] = 0
        # No system call is restarted over the new instruction pointer.
        regs[orig_rax] = 2**64 - 1
        check(libc.ptrace(setregs, pid, None, ctypes.byref(regs)) == 0, "cannot set registers")
    finally:
        libc.ptrace(detach, pid, None, None)


def crash(shell, how):
    processes = wait_for(shell.web_processes, 10, what="a web content process")
    for pid in processes:
        if how == signal.SIGSEGV:
            segmentation_fault(pid)
        else:
            os.kill(pid, how)
    return processes


def recover(sandbox, shell, app, how):
    """Kills the web content process; checks the window comes back to the boot
    page and then to the remote application."""
    app.open.clear()
    before = app.logins()
    dead = crash(shell, how)
    wait_for(lambda: app.logins() > before, 20, what="/login to be asked for again")
    wait_for(lambda: boot_page_shown(sandbox, shell), 10, interval=0.1,
             what="the boot page's loading screen")
    app.open.set()
    check(app.wait_loaded()["href"] == harness.START_URL, "not the start URL")
    check(not set(dead) & set(shell.web_processes()), "the dead process is still listed")


def dialogs(sandbox, shell):
    out = sandbox.display.x("wmctrl", "-l", "-p").stdout
    ids = [line.split()[0] for line in out.splitlines()
           if len(line.split(None, 4)) >= 3 and line.split(None, 4)[2] == str(shell.proc.pid)]
    return [wid for wid in ids if int(wid, 16) != int(shell.main_window)]


def click_dialog_button(sandbox, wid, button):
    """Clicks one of the dialog's two buttons, which share its bottom row:
    "Sair" on the left, "Tentar de novo" on the right."""
    info = sandbox.display.x("xwininfo", "-id", wid).stdout
    field = lambda name: int(info.split(name + ":")[1].split()[0])
    left, top = field("Absolute upper-left X"), field("Absolute upper-left Y")
    width, height = field("Width"), field("Height")
    x = left + (width // 4 if button == "Sair" else 3 * width // 4)
    sandbox.display.x("xdotool", "mousemove", str(x), str(top + height - 15), "click", "1")


def crash_until_dialog(sandbox, shell, app, cases, label, recoveries_left):
    """Uses up the recoveries left, crashes once more and returns the dialog's
    window id (None when none came)."""
    for _ in range(recoveries_left):
        recover(sandbox, shell, app, signal.SIGKILL)
    before = app.logins()
    crash(shell, signal.SIGKILL)
    with cases.case(f"{label}: one crash more within a minute asks the user instead"):
        found = wait_for(lambda: dialogs(sandbox, shell), 10, what="the dialog")
        title = sandbox.display.x("xprop", "-id", found[0], "WM_NAME").stdout
        check('"Tavro"' in title, title)
        # Whether the window went back to the service on its own while the
        # dialog asked shows once the dialog is answered (see main).
        return found[0], before
    return None, before


def main(sandbox):
    service = sandbox.service
    app = Application(service)
    service.start()
    shell = sandbox.start_shell()
    cases = harness.Cases()
    app.wait_loaded()
    # The dialog has the main window's title: the main window is told apart
    # by the id it had before any dialog.
    shell.main_window = shell.window_id()
    with cases.case("SIGKILL: back to the boot page, then to the remote application"):
        recover(sandbox, shell, app, signal.SIGKILL)
    with cases.case("SIGSEGV: back to the boot page, then to the remote application"):
        check(platform.machine() == "x86_64", "the fault is made for x86-64 only")
        recover(sandbox, shell, app, signal.SIGSEGV)
    with cases.case("the window still keeps to its hosts after a recovery"):
        # The content rules that hold back the top frame's refused loads
        # must reach the new content process too.
        # The page asks whether it may say where it is once the default
        # handler has the refused link: then the window's decision is made.
        handed = threading.Event()
        service.route("/handed", lambda request: (handed.wait(30), (204, {}, b""))[1])
        app.then = """
          location.href = 'https://evil.example/after-recovery';
          for (;;) {
            try { await fetch('/handed', {cache: 'no-store'}); break; }
            catch { await new Promise((r) => setTimeout(r, 50)); }
          }
          await report('stayed', {href: location.href});"""
        before = sandbox.opened_urls()
        recover(sandbox, shell, app, signal.SIGKILL)
        app.then = ""
        wait_for(lambda: sandbox.opened_urls()[len(before):], 20, what="the default handler")
        handed.set()
        check(service.report(kind="stayed")["href"] == harness.START_URL, "the window left")
        check(not [r for r in service.requests if r[1] == "evil.example"],
              "a request reached the refused host")
        check(sandbox.opened_urls()[len(before):] == ["https://evil.example/after-recovery"],
              sandbox.opened_urls())
    wid, before = crash_until_dialog(sandbox, shell, app, cases, "past the cap",
                                     RECOVERIES_BEFORE_DIALOG - 3)
    with cases.case("Tentar de novo recovers, and the count starts afresh"):
        check(wid is not None, "no dialog to answer")
        click_dialog_button(sandbox, wid, "Tentar de novo")
        app.wait_loaded()
        # One load of the service since the crash: the answer's. A window
        # that had gone back on its own while the dialog asked made two.
        check(app.logins() == before + 1, f"{app.logins() - before} loads since the crash")
        check(dialogs(sandbox, shell) == [], "the dialog stayed")
        recover(sandbox, shell, app, signal.SIGKILL)
    wid, before = crash_until_dialog(sandbox, shell, app, cases, "again",
                                     RECOVERIES_BEFORE_DIALOG - 1)
    with cases.case("Sair ends the process with 0"):
        check(wid is not None, "no dialog to answer")
        click_dialog_button(sandbox, wid, "Sair")
        check(shell.wait(10) == 0, f"exit status {shell.proc.returncode}")
        check(app.logins() == before, "the window went back to the service on its own")
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
