"""The boot page in the real window: the words of its two screens, the
loading screen and the hand-over to the remote application, the offline
screen (service refused and silently dropped), retry and quit, light and
dark, and the spinner's pace under reduced motion.

The boot page is the shell's own and takes no test script, so what it shows
is read from the window's pixels (screen.py), and its words as a screen
reader reads them (a11y.py)."""

import re
import shutil
import threading
import time
from pathlib import Path

import harness
from a11y import AccessibilityBus
from harness import check, page, wait_for
from screen import DARK, LIGHT, Screen, hex_colour, spinner_period

SHELL_DIR = Path(__file__).resolve().parents[2] / "shell"
PROBE_TIMEOUT = 5.0


def check_background(picture, colours, what):
    for x, y in ((5, 5), (picture.width - 6, 5), (5, picture.height - 6),
                 (picture.width - 6, picture.height - 6)):
        check(picture.at(x, y) == colours["bg"],
              f"{what}: background at {x},{y} is {hex_colour(picture.at(x, y))}, "
              f"not {hex_colour(colours['bg'])}")


def gated_login(service, body):
    """/login answers only when the returned event is set, so the boot page
    stays on its loading screen while the test looks at it."""
    gate = threading.Event()

    def login(request):
        gate.wait(30)
        return 200, {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}, \
            body.encode()

    service.route("/login", login)
    return gate


LANDED = page("await report('landed', {href: location.href, history: history.length});")


def reachable(sandbox, cases):
    service = sandbox.service
    gate = gated_login(service, LANDED)
    service.start()
    shell = sandbox.start_shell()
    screen = Screen(sandbox, shell, LIGHT)
    with cases.case("reachable: the window is revealed on the loading screen"):
        wait_for(shell.is_visible, 10, what="the window to become visible")
        check(not gate.is_set(), "the remote application was answered already")
        # A window just mapped may not have drawn yet.
        screen.wait_state("loading", 5)
        picture = screen.picture("boot-loading-light.png")
        check(screen.state(picture) == "loading", "the loading screen is not shown")
        check_background(picture, LIGHT, "loading, light")
        spinner = picture.spinner(LIGHT)
        check(16 <= spinner[2] - spinner[0] <= 26 and 16 <= spinner[3] - spinner[1] <= 26,
              f"the spinner's ring spans {spinner}")
    with cases.case("then the remote application at app_url, with no history entry for the "
                    "boot page"):
        gate.set()
        landed = service.report(kind="landed")
        check(landed["href"] == harness.START_URL, landed)
        check(landed["history"] == 1, f"history.length is {landed['history']}")
    shell.stop()
    service.stop()


def measure_spinner(screen):
    """The spinner's period on the loading screen after a retry, while the
    probe waits for its 5 s: the spinner of a boot page that is leaving
    stands still, because the engine holds the old page's picture until the
    next page draws."""
    retry, _ = screen.buttons()
    screen.click(retry)
    screen.wait_state("loading", 2)
    spinner = screen.picture().spinner(screen.colours)
    return spinner_period(screen.grabber, screen.shell.window_id(), spinner, screen.colours)


def reduced_motion(sandbox, cases, normal_period):
    # The engine takes reduced motion from GTK's animation setting.
    config = sandbox.tmp / "xdg-config-reduced-motion"
    shutil.copytree(sandbox.xdg["XDG_CONFIG_HOME"], config)
    (config / "gtk-3.0").mkdir()
    (config / "gtk-3.0" / "settings.ini").write_text("[Settings]\ngtk-enable-animations=0\n")
    env = {"XDG_CONFIG_HOME": str(config)}
    service = sandbox.service
    service.page("/login", page("""
      await report('motion', {reduce: matchMedia('(prefers-reduced-motion: reduce)').matches});
    """))
    service.start()
    shell = sandbox.start_shell(env)
    with cases.case("the setting reaches the engine as reduced motion"):
        check(service.report(kind="motion")["reduce"], "prefers-reduced-motion does not match")
    shell.stop()
    service.stop()
    sandbox.drop_silently()
    shell = sandbox.start_shell(env)
    screen = Screen(sandbox, shell, LIGHT)
    with cases.case("reduced motion: the spinner turns once in 2 s"):
        screen.wait_state("offline", PROBE_TIMEOUT + 10)
        period, readings = measure_spinner(screen)
        check(1.7 <= period <= 2.3, f"one turn in {period:.2f}s ({readings} readings)")
        if normal_period:
            check(period > 2 * normal_period, f"{period:.2f}s against {normal_period:.2f}s")
    shell.stop()
    sandbox.allow_again()


def reference_page(sandbox, state):
    """The boot page's own markup served as a remote page on `state`'s
    screen ("loading" or "offline", for the start URL): what the real
    screen must look like, down to the pixels. Returns the Screen and the
    shell that shows it; the service keeps running until the caller stops
    both."""
    html = (SHELL_DIR / "index.html").read_text()
    offline = state == "offline"
    script = f"""<script>
      document.getElementById('target').textContent = {harness.START_URL!r};
      document.getElementById('loading').hidden = {str(offline).lower()};
      document.getElementById('offline').hidden = {str(not offline).lower()};
      fetch('/report', {{method: 'POST', body: JSON.stringify({{kind: 'reference'}})}});
    </script>"""
    html, count = re.subn(r'<script type="module" src="\./boot\.js"></script>', script, html)
    check(count == 1, "the boot page no longer loads ./boot.js as the test expects")
    service = sandbox.service
    service.page("/login", html)
    service.start()
    shell = sandbox.start_shell()
    # The boot page shows its loading screen too, until the hand-over to the
    # reference.
    service.report(kind="reference")
    wait_for(shell.is_visible, 10, what="the window")
    screen = Screen(sandbox, shell, LIGHT)
    screen.wait_state(state, 10)
    return screen, shell


def reference_offline(sandbox):
    screen, shell = reference_page(sandbox, "offline")
    picture = screen.picture("boot-offline-reference.png")
    shell.stop()
    sandbox.service.stop()
    return picture


def url_band(picture, colours):
    """The rows of the line that holds the URL: between the message and the
    buttons, 16 px above the buttons."""
    button = picture.primary_button(colours)
    top, bottom = button[1] - 16 - 24, button[1] - 16
    return [picture.data[(y * picture.width) * 3:((y + 1) * picture.width) * 3]
            for y in range(top, bottom)]


def refused(sandbox, cases, reference):
    shell = sandbox.start_shell()
    screen = Screen(sandbox, shell, LIGHT)
    with cases.case("refused: the offline screen is shown"):
        wait_for(shell.is_visible, 10, what="the window to become visible")
        screen.wait_state("offline", 10)
        # Taken before any check, so the cases below have their picture
        # even when this one fails.
        picture = screen.picture("boot-offline-light.png")
        check_background(picture, LIGHT, "offline, light")
        retry = picture.primary_button(LIGHT)
        middle = ((retry[0] + retry[2]) // 2, retry[1] + 3)
        check(picture.at(*middle) == LIGHT["accent"], "the primary button is not in the accent")
    with cases.case("refused: the offline screen reveals the window itself"):
        # The fallback reveals once, and by now it has; a window hidden
        # again comes back only through the offline screen's own reveal. The
        # attempt is held back until the window is minimised, then refused.
        sandbox.drop_silently()
        retry, _ = screen.buttons()
        screen.click(retry)
        wid = shell.window_id()
        sandbox.display.x("xdotool", "windowminimize", wid)
        wait_for(lambda: not shell.is_visible(), 5, what="the window to be minimised")
        sandbox.allow_again()
        wait_for(shell.is_visible, PROBE_TIMEOUT + 10, what="the window to be revealed again")
        screen.wait_state("offline", 10)
    with cases.case("the offline screen shows the start URL"):
        band, expected = url_band(picture, LIGHT), url_band(reference, LIGHT)
        check(any(set(row) != {0xff} for row in expected), "the reference shows no URL")
        check(band == expected, "the URL line differs from the reference's "
                                f"{harness.START_URL!r}")
    with cases.case("Sair ends the process with 0"):
        _, quit_ = screen.buttons()
        screen.click(quit_)
        check(shell.wait(10) == 0, f"exit status {shell.proc.returncode}")


def dropped(sandbox, cases):
    sandbox.drop_silently()
    shell = sandbox.start_shell()
    screen = Screen(sandbox, shell, LIGHT)
    with cases.case("dropped: the fallback reveals the loading screen"):
        wait_for(shell.is_visible, 10, what="the fallback reveal")
        screen.wait_state("loading", 2)
    with cases.case("the offline screen follows when the probe gives up after 5 s"):
        screen.wait_state("offline", 10)
        # The probe starts after exec and waits 5 s for an answer.
        check(shell.elapsed() >= PROBE_TIMEOUT - 0.1,
              f"offline after only {shell.elapsed():.1f}s")
    normal = None
    with cases.case("Tentar de novo brings the spinner back at once"):
        retry, _ = screen.buttons()
        screen.click(retry)
        check(screen.state(screen.picture()) == "loading", "no spinner after the click")
    with cases.case("the spinner turns once in 700 ms"):
        screen.wait_state("offline", PROBE_TIMEOUT + 10)
        normal, readings = measure_spinner(screen)
        check(0.55 <= normal <= 0.85, f"one turn in {normal:.2f}s ({readings} readings)")
    with cases.case("still offline: the offline screen again, with another reveal"):
        screen.wait_state("offline", PROBE_TIMEOUT + 10)
        retry, _ = screen.buttons()
        screen.click(retry)
        clicked = time.monotonic()
        # Minimised, the window is not viewable; only a new reveal brings it
        # back, and the fallback reveal is long spent.
        wid = shell.window_id()
        sandbox.display.x("xdotool", "windowminimize", wid)
        wait_for(lambda: not shell.is_visible(), 5, what="the window to be minimised")
        wait_for(shell.is_visible, PROBE_TIMEOUT + 10, what="the window to be revealed again")
        again = time.monotonic() - clicked
        check(again >= PROBE_TIMEOUT - 0.5, f"revealed {again:.1f}s after the click")
        screen.wait_state("offline", 3)
    with cases.case("Sair ends the process with 0 (dropped)"):
        _, quit_ = screen.buttons()
        screen.click(quit_)
        check(shell.wait(10) == 0, f"exit status {shell.proc.returncode}")
    sandbox.allow_again()
    return normal


def dark(sandbox, cases):
    env = {"GTK_THEME": "Adwaita:dark"}
    service = sandbox.service
    gate = gated_login(service, LANDED)
    service.start()
    shell = sandbox.start_shell(env)
    screen = Screen(sandbox, shell, DARK)
    with cases.case("dark: the loading screen is near-black"):
        wait_for(shell.is_visible, 10, what="the window")
        screen.wait_state("loading", 5)
        picture = screen.picture("boot-loading-dark.png")
        check_background(picture, DARK, "loading, dark")
    # The page is let through before the shell goes, so no answer is left
    # to write to a closed connection.
    gate.set()
    service.report(kind="landed")
    shell.stop()
    service.stop()
    shell = sandbox.start_shell(env)
    screen = Screen(sandbox, shell, DARK)
    with cases.case("dark: the offline screen is near-black with a light button"):
        wait_for(shell.is_visible, 10, what="the window")
        screen.wait_state("offline", 10)
        picture = screen.picture("boot-offline-dark.png")
        check_background(picture, DARK, "offline, dark")
        retry = picture.primary_button(DARK)
        check(picture.at((retry[0] + retry[2]) // 2, retry[1] + 3) == DARK["accent"],
              "the primary button is not in the dark accent")
    shell.stop()


# Every word of the boot page, as a screen reader reads each screen: (role,
# text) of the showing elements in document order, the page title first.
SCREENS = [
    ("loading", [
        ("document web", "Tavro"),
        ("section", "Tavro"),
        ("status bar", "Carregando"),
        ("paragraph", "Conectando\u2026"),
    ]),
    ("offline", [
        ("document web", "Tavro"),
        ("section", "Tavro"),
        ("paragraph",
         "Não foi possível alcançar o Tavro.\nVerifique sua conexão com a internet."),
        ("paragraph", harness.START_URL),
        ("push button", "Tentar de novo"),
        ("push button", "Sair"),
    ]),
]


def words(sandbox, cases):
    bus = AccessibilityBus()
    try:
        for state, expected in SCREENS:
            with cases.case(f"the {state} screen's words"):
                service = sandbox.service
                # A held answer keeps a reachable service's boot page on its
                # loading screen; with no service at all it goes offline.
                gate = gated_login(service, LANDED) if state == "loading" else None
                if gate:
                    service.start()
                shell = sandbox.start_shell(bus.shell_env())
                try:
                    wait_for(shell.is_visible, 10, what="the window to become visible")
                    read = []
                    deadline = time.monotonic() + 15
                    while read != expected and time.monotonic() < deadline:
                        read = bus.read(sandbox.display, shell.proc.pid)
                        time.sleep(0.2)
                    check(read == expected, f"the window reads {read}")
                finally:
                    if gate:
                        gate.set()
                        service.report(kind="landed")
                    shell.stop()
                    if gate:
                        service.stop()
    finally:
        bus.stop()


def main(sandbox):
    cases = harness.Cases()
    words(sandbox, cases)
    reachable(sandbox, cases)
    reference = reference_offline(sandbox)
    refused(sandbox, cases, reference)
    normal = dropped(sandbox, cases)
    reduced_motion(sandbox, cases, normal)
    dark(sandbox, cases)
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
