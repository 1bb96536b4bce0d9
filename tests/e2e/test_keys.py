"""What a user's keyboard does in the window, with real key presses (XTEST):
zoom in, out and back with the keys and with Ctrl and the wheel, between
30 % and 300 %, kept for the next start (a damaged file gives 100 %); a page
that takes Ctrl++ for itself keeps it; the find bar's words as a screen
reader reads them, its count of matches, its steps and Escape; Ctrl+P and
window.print() open the desktop's print dialog, and nothing does while the
window is hidden; the boot page zooms and does nothing else."""

import contextlib
import time
from pathlib import Path

import harness
from a11y import AccessibilityBus
from harness import PageDriver, check, driven_page, wait_for

IDENTIFIER = "example.tavro.app"
WORD = "girassol"

# The page holds the word five times, tells the test its width in CSS pixels
# (which a zoom divides), takes Ctrl++ for itself when asked, and reports a
# plain "x" typed into it, which shows that the page has the focus.
SETUP = f"""
document.body.insertAdjacentHTML('beforeend',
  '<p>{WORD} um</p><p>dois {WORD}</p><p>{WORD} três</p><p>quatro {WORD}</p><p>{WORD}</p>');
window.keepPlus = false;
addEventListener('keydown', (event) => {{
  if (window.keepPlus && event.ctrlKey && (event.key === '+' || event.key === '=')) {{
    event.preventDefault();
    report('kept', {{key: event.key}});
  }}
  if (!event.ctrlKey && event.key === 'x') report('typed', {{key: event.key}});
}});
"""
ACTIONS = {
    "width": "return window.innerWidth;",
    "keep": "window.keepPlus = order.on; return window.keepPlus;",
    "print": "window.print(); return 'returned';",
    "hide": "return await attempt('plugin:window|hide');",
    "show": "await attempt('plugin:window|show'); return await attempt('plugin:window|set_focus');",
    "exit": "return await attempt('plugin:process|exit', {code: 0});",
}

FIND_BAR = {("text", "Localizar na página"), ("push button", "Resultado anterior"),
            ("push button", "Próximo resultado"), ("push button", "Fechar a busca")}


class Keys:
    """One shell, its page and the keys the test presses into it."""

    def __init__(self, sandbox, bus):
        self.sandbox, self.bus = sandbox, bus
        self.file = Path(sandbox.xdg["XDG_DATA_HOME"]) / IDENTIFIER / "zoom-level"
        self.shell = None
        self.driver = None

    def start(self):
        self.driver = PageDriver(self.sandbox.service)
        self.shell = self.sandbox.start_shell(self.bus.shell_env())
        self.driver.wait_ready()
        wait_for(self.shell.is_visible, 10, what="the window to be shown")
        self.focus()

    def stop(self):
        self.shell.stop()

    def focus(self):
        self.sandbox.display.x("xdotool", "windowactivate", "--sync", self.shell.window_id(),
                               check_rc=True)

    def press(self, *keys):
        self.sandbox.display.x("xdotool", "key", "--delay", "30", *keys, check_rc=True)

    def wheel(self, button, times=1):
        info = self.shell.window_info()
        x = int(info["Absolute upper-left X"]) + int(info["Width"]) // 2
        y = int(info["Absolute upper-left Y"]) + int(info["Height"]) // 2
        self.sandbox.display.x("xdotool", "mousemove", str(x), str(y), "keydown", "ctrl",
                               *(["click", str(button)] * times), "keyup", "ctrl", check_rc=True)

    def kept(self):
        return self.file.read_text() if self.file.exists() else None

    def width(self):
        return self.driver.order("width")

    def shows(self, level, base):
        """The level is in the file and the page is drawn at it: its width in
        CSS pixels is the window's divided by the level, give or take the
        rounding of a pixel or two."""
        text = f"{level:g}\n"
        wait_for(lambda: self.kept() == text, 10, what=f"the zoom file to hold {text!r}")
        expected = base / level
        width = wait_for(lambda: (lambda w: w if abs(w - expected) <= 3 else None)(self.width()),
                         10, what=f"the page to be {expected:.0f} CSS pixels wide at {level:g}")
        check(abs(width - expected) <= 3, f"width {width} at {level:g}")

    def read(self, how):
        return how(self.sandbox.display, self.shell.proc.pid)

    def widgets(self):
        return set(self.read(self.bus.widgets))

    def count(self):
        """The find bar's words beside its entry and buttons."""
        return {name for role, name in self.widgets() if role == "label"}

    def wait_count(self, words):
        seen = []
        try:
            wait_for(lambda: seen.append(self.count()) or seen[-1] == {words}, 10,
                     what=f"the find bar to say {words!r}")
        except harness.TestFailure as failure:
            raise harness.TestFailure(f"{failure}; it says {seen[-1:]}") from None

    def dialogs(self):
        return self.read(self.bus.dialogs)

    def cancel_dialog(self):
        """Escape into the dialog that has the focus, as a user cancels it."""
        main = self.shell.window_id()
        others = [w for w in self.sandbox.display.x(
            "xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.shell.proc.pid),
            "--name", ".").stdout.split() if w != main]
        check(others, "the dialog has no window of its own")
        self.sandbox.display.x("xdotool", "windowactivate", "--sync", others[-1])
        self.press("Escape")
        wait_for(lambda: self.dialogs() == [], 10, what="the dialog to close")


def zoom(cases, keys, base):
    with cases.case("Ctrl++, Ctrl+=, keypad + in; Ctrl+-, keypad - out; Ctrl+0 back"):
        check(keys.kept() is None, f"a zoom file before any zoom: {keys.kept()!r}")
        for pressed, level in [("ctrl+plus", 1.1), ("ctrl+equal", 1.25), ("ctrl+KP_Add", 1.5),
                               ("ctrl+minus", 1.25), ("ctrl+KP_Subtract", 1.1), ("ctrl+0", 1)]:
            keys.press(pressed)
            keys.shows(level, base)

    with cases.case("Ctrl with the wheel"):
        keys.wheel(4)
        keys.shows(1.1, base)
        keys.wheel(5, times=2)
        keys.shows(0.9, base)
        keys.press("ctrl+0")
        keys.shows(1, base)

    with cases.case("held at 300 % and at 30 %"):
        keys.press(*["ctrl+plus"] * 14)
        keys.shows(3, base)
        # One step down from where it was held, not from past it.
        keys.press("ctrl+minus")
        keys.shows(2.5, base)
        keys.press(*["ctrl+minus"] * 14)
        keys.shows(0.3, base)
        keys.press("ctrl+plus")
        keys.shows(0.5, base)
        keys.press("ctrl+0")
        keys.shows(1, base)

    with cases.case("a page that takes Ctrl++ for itself keeps it"):
        keys.driver.order("keep", on=True)
        keys.press("ctrl+plus")
        keys.sandbox.service.report(kind="kept")
        # Had the window zoomed in as well, this would bring it back to 100 %.
        keys.press("ctrl+minus")
        keys.shows(0.9, base)
        keys.driver.order("keep", on=False)
        keys.press("ctrl+0")
        keys.shows(1, base)


def find(cases, keys):
    with cases.case("Ctrl+F: the find bar, its count, its steps, and Escape back to the page"):
        check(not FIND_BAR & keys.widgets(), f"a find bar before Ctrl+F: {keys.widgets()}")
        keys.press("ctrl+f")
        wait_for(lambda: FIND_BAR <= keys.widgets(), 10, what="the find bar's entry and buttons")
        keys.sandbox.display.x("xdotool", "type", "--delay", "40", WORD, check_rc=True)
        keys.wait_count("1 de 5")
        for pressed, words in [("Return", "2 de 5"), ("Return", "3 de 5"),
                               ("shift+Return", "2 de 5"), ("F3", "3 de 5"),
                               ("shift+F3", "2 de 5"), ("shift+F3", "1 de 5"),
                               ("shift+F3", "5 de 5"), ("F3", "1 de 5")]:
            keys.press(pressed)
            keys.wait_count(words)
        keys.press("z")
        keys.wait_count("Nenhum resultado")
        keys.press("Escape")
        wait_for(lambda: not FIND_BAR & keys.widgets(), 10, what="the find bar to close")
        # The page has the focus again: what is typed now reaches it.
        keys.press("x")
        keys.sandbox.service.report(kind="typed")


def printing(cases, keys):
    with cases.case("Ctrl+P opens the desktop's print dialog"):
        keys.press("ctrl+p")
        found = wait_for(keys.dialogs, 15, what="the print dialog")
        check([d["role"] for d in found] == ["dialog"], f"dialogs {found}")
        keys.cancel_dialog()

    with cases.case("window.print() opens it too, and not while the window is hidden"):
        driver = keys.driver
        check(driver.order("hide") == {"ok": True, "value": None}, "the window did not hide")
        wait_for(lambda: not keys.shell.is_visible(), 10, what="the window to hide")
        # Refused at once: the page's print() returns with no dialog up.
        check(driver.order("print") == "returned", "window.print() while hidden")
        check(keys.dialogs() == [], f"a dialog for a hidden window: {keys.dialogs()}")
        driver.order("show")
        wait_for(keys.shell.is_visible, 10, what="the window to show again")

        driver.next_id += 1
        ident = driver.next_id
        driver.orders.put({"action": "print", "id": ident})
        wait_for(keys.dialogs, 15, what="the print dialog of window.print()")
        keys.cancel_dialog()
        deadline = time.monotonic() + 15
        while ident not in driver.replies:
            driver.take(max(0.1, deadline - time.monotonic()))
        check(driver.replies.pop(ident) == "returned", "window.print() did not return")

    with cases.case("a page that asks to print again as soon as the dialog goes waits, longer "
                    "each time"):
        # The dialog has just been cancelled: 2 s, then 4 s, before the next.
        # The test sees each dialog go a little after the shell does, so its
        # waits are shorter than the pauses, by less than a second and a half.
        for pause in (2, 4):
            waited = print_when_let(keys)
            check(pause - 1.5 <= waited < pause + 10, f"{waited:.1f} s before a dialog, not {pause}")
            keys.cancel_dialog()
            wait_for(lambda: keys.dialogs() == [], 10, what="the dialog to close")
        check(keys.shell.output().count("pediu de novo para imprimir") == 2,
              f"the refusals are not told once each:\n{keys.shell.output()}")


def print_when_let(keys):
    """Asks the page to print until a dialog opens; the seconds that took.
    A print() refused returns at once, with no dialog."""
    driver = keys.driver
    started = time.monotonic()
    while time.monotonic() - started < 60:
        driver.next_id += 1
        ident = driver.next_id
        driver.orders.put({"action": "print", "id": ident})
        while ident not in driver.replies:
            if keys.dialogs():
                return time.monotonic() - started
            with contextlib.suppress(harness.TestFailure):
                driver.take(0.2)
        check(driver.replies.pop(ident) == "returned", "window.print() did not return")
    raise harness.TestFailure("no print dialog in 60 s")


def exit_with_dialog(cases, keys):
    with cases.case("the shell ends when asked to while its print dialog is up"):
        keys.press("ctrl+p")
        wait_for(keys.dialogs, 15, what="the print dialog")
        # The page goes on running meanwhile; its exit must not wait for the
        # user to answer the dialog.
        driver = keys.driver
        driver.next_id += 1
        driver.orders.put({"action": "exit", "id": driver.next_id})
        check(keys.shell.wait(15) == 0, f"exit status {keys.shell.proc.returncode}")


def restart(cases, keys, base):
    with cases.case("the level is kept for the next start"):
        keys.press("ctrl+plus", "ctrl+plus", "ctrl+plus")
        keys.shows(1.5, base)
        keys.stop()
        keys.start()
        check(keys.width() in range(round(base / 1.5) - 3, round(base / 1.5) + 4),
              f"width {keys.width()} after the restart, {base} at 100 %")

    with cases.case("a damaged zoom file gives 100 %"):
        keys.stop()
        keys.file.write_text("1,5 por favor\n")
        keys.start()
        check(abs(keys.width() - base) <= 3, f"width {keys.width()}, {base} at 100 %")
        keys.press("ctrl+plus")
        keys.shows(1.1, base)
        check(keys.file.stat().st_mode & 0o777 == 0o600,
              f"zoom file mode {keys.file.stat().st_mode & 0o777:o}")


def boot_page(cases, keys):
    with cases.case("the boot page zooms, and offers neither find nor print"):
        keys.sandbox.service.stop()
        keys.shell = keys.sandbox.start_shell(keys.bus.shell_env())
        wait_for(keys.shell.is_visible, 10, what="the offline screen")
        wait_for(lambda: ("push button", "Tentar de novo") in (keys.read(keys.bus.read) or []), 15,
                 what="the offline screen")
        keys.focus()
        # The level kept by the start before, 110 %, holds here too: one
        # step up from it is 125 %.
        before = keys.kept()
        check(before == "1.1\n", f"zoom file {before!r}")
        keys.press("ctrl+f", "ctrl+p", "F3", "ctrl+plus")
        # A print dialog would have taken the last key; a find bar opens at
        # once. The zoom came after both.
        wait_for(lambda: keys.kept() != before, 10, what="the boot page to zoom")
        check(keys.kept() == "1.25\n", f"zoom file {keys.kept()!r}")
        check(not FIND_BAR & keys.widgets(), f"a find bar on the boot page: {keys.widgets()}")
        check(keys.dialogs() == [], f"a dialog on the boot page: {keys.dialogs()}")
        keys.stop()


def main(sandbox):
    bus = AccessibilityBus()
    try:
        cases = harness.Cases()
        sandbox.service.page("/login", driven_page(ACTIONS, SETUP))
        sandbox.service.start()
        keys = Keys(sandbox, bus)
        keys.start()
        base = keys.width()
        zoom(cases, keys, base)
        find(cases, keys)
        printing(cases, keys)
        restart(cases, keys, base)
        exit_with_dialog(cases, keys)
        boot_page(cases, keys)
        cases.finish()
    finally:
        bus.stop()


if __name__ == "__main__":
    harness.run(main)
