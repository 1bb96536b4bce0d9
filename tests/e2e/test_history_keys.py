"""Back, forward and reload with a user's keys and mouse (XTEST): Alt+Left
and the mouse's back button go back, Alt+Right and its forward button go
forward, F5 and Ctrl+R reload; a page that takes Alt+Left for itself keeps
it; on the boot page none of them does anything."""

import time
from pathlib import Path

import harness
from a11y import AccessibilityBus
from harness import check, page, wait_for
from inbox import Inbox

IDENTIFIER = "example.tavro.app"

# Each page reports every time it is shown (also from the engine's page
# cache) with how often it was loaded in this tab. The first page goes on to
# the second by itself, once.
ARRIVE = """
const name = location.pathname;
const loads = Number(sessionStorage.getItem(name) || 0) + 1;
sessionStorage.setItem(name, loads);
let reported;
addEventListener('pageshow', () => { reported = report('arrived', {page: name, loads}); });
"""
FIRST = page(ARRIVE + """
document.body.insertAdjacentHTML('afterbegin',
  '<a id="on" href="/three" style="position:fixed;left:0;top:0;width:400px;height:200px;' +
  'display:block;background:#cde">adiante</a>');
if (loads === 1) {
  addEventListener('pageshow', () => reported.then(() => { location.href = '/two'; }));
}
""")
SECOND = page(ARRIVE)
# Takes Alt+Left for itself.
KEEPER = page(ARRIVE + """
addEventListener('keydown', (event) => {
  if (event.altKey && event.key === 'ArrowLeft') {
    event.preventDefault();
    report('kept', {});
  }
});
""")


class Tab:
    def __init__(self, sandbox, bus, inbox):
        self.sandbox, self.inbox = sandbox, inbox
        self.shell = sandbox.start_shell(bus.shell_env())
        wait_for(self.shell.is_visible, 20, what="the window to be shown")

    def x(self, *args):
        return self.sandbox.display.x(*args, check_rc=True)

    def focus(self):
        self.x("xdotool", "windowactivate", "--sync", self.shell.window_id())

    def arrives(self, name, loads):
        got = self.inbox.get("arrived")
        check((got["page"], got["loads"]) == (name, loads), f"{got}, not {name} load {loads}")

    def key(self, key):
        self.x("xdotool", "key", key)

    def button(self, number):
        info = self.shell.window_info()
        x = int(info["Absolute upper-left X"]) + int(info["Width"]) // 2
        y = int(info["Absolute upper-left Y"]) + int(info["Height"]) // 2
        self.x("xdotool", "mousemove", str(x), str(y), "click", str(number))


def history(cases, tab):
    tab.arrives("/login", 1)
    tab.arrives("/two", 1)
    tab.focus()
    steps = [("Alt+Left goes back", lambda: tab.key("alt+Left"), "/login"),
             ("Alt+Right goes forward", lambda: tab.key("alt+Right"), "/two"),
             ("the mouse's back button goes back", lambda: tab.button(8), "/login"),
             ("the mouse's forward button goes forward", lambda: tab.button(9), "/two")]
    for name, act, where in steps:
        with cases.case(name):
            act()
            got = tab.inbox.get("arrived")
            check(got["page"] == where, f"{got}, not {where}")

    with cases.case("F5 and Ctrl+R reload"):
        tab.key("F5")
        first = tab.inbox.get("arrived")
        tab.key("ctrl+r")
        second = tab.inbox.get("arrived")
        check(first["page"] == second["page"] == "/two", f"{first}, {second}")
        check(second["loads"] == first["loads"] + 1, f"{first}, {second}")

    with cases.case("a page that takes Alt+Left keeps it"):
        tab.key("alt+Left")
        check(tab.inbox.get("arrived")["page"] == "/login", "back to the first page")
        info = tab.shell.window_info()
        tab.x("xdotool", "mousemove", str(int(info["Absolute upper-left X"]) + 100),
              str(int(info["Absolute upper-left Y"]) + 100), "click", "1")
        tab.arrives("/three", 1)
        tab.key("alt+Left")
        tab.inbox.get("kept")
        # Had the window gone back as well, the first page would arrive now.
        tab.key("F5")
        tab.arrives("/three", 2)


def boot_page(cases, sandbox, bus, inbox):
    with cases.case("on the boot page none of them does anything"):
        # The service drops every attempt silently: a boot page started
        # again shows its loading screen for the five seconds of its probe.
        sandbox.drop_silently()
        tab = Tab(sandbox, bus, inbox)
        offline = ("push button", "Tentar de novo")
        wait_for(lambda: offline in (bus.read(sandbox.display, tab.shell.proc.pid) or []), 30,
                 what="the offline screen")
        zoom = Path(sandbox.xdg["XDG_DATA_HOME"]) / IDENTIFIER / "zoom-level"
        zoomed = zoom.read_text() if zoom.exists() else None
        tab.focus()
        for key in ("F5", "ctrl+r", "shift+F5", "alt+Left", "alt+Right"):
            tab.key(key)
        tab.button(8)
        tab.button(9)
        # The window still takes keys, and took the ones before first.
        tab.key("ctrl+plus")
        wait_for(lambda: zoom.exists() and zoom.read_text() != zoomed, 10,
                 what="the boot page to zoom")
        texts = bus.read(sandbox.display, tab.shell.proc.pid) or []
        check(offline in texts, f"the boot page started again: {texts}")
        tab.shell.stop()
        sandbox.allow_again()


def main(sandbox):
    bus = AccessibilityBus()
    try:
        cases = harness.Cases()
        service = sandbox.service
        service.page("/login", FIRST)
        service.page("/two", SECOND)
        service.page("/three", KEEPER)
        service.start()
        inbox = Inbox(service)
        tab = Tab(sandbox, bus, inbox)
        history(cases, tab)
        tab.shell.stop()
        boot_page(cases, sandbox, bus, inbox)
        cases.finish()
    finally:
        bus.stop()


if __name__ == "__main__":
    harness.run(main)
