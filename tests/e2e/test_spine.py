"""The main window: hidden start, reveal on "shell-ready" or after 3 s,
size and placement, and the ways the process ends."""

import queue
import time

import harness
from harness import check, page, wait_for
from screen import LIGHT, Screen


def reveal_on_shell_ready(sandbox, cases):
    service = sandbox.service
    service.page("/login", page("""
      await report('loaded', {history: history.length, url: location.href});
      // The test answers once it has seen the window hidden (204), or asks
      // for another hide (409): the 3 s fallback reveal shows a window that
      // a page hid before it ran, as it should.
      for (;;) {
        const hidden = await attempt('plugin:window|hide');
        await report('hidden', {ok: hidden.ok});
        const seen = await fetch('/seen-hidden', {cache: 'no-store'});
        if (seen.status !== 409) break;
      }
      await window.TavroShell.event.emit('shell-ready', null);
      await report('signalled');
    """))
    seen_hidden = queue.Queue()
    service.route("/seen-hidden", lambda request: (seen_hidden.get(timeout=30), {}, b""))
    service.start()
    shell = sandbox.start_shell()
    with cases.case("the boot page's shell-ready reveals and focuses the window"):
        # Time from exec counts the engine's start-up as well, so on a loaded
        # machine this may come close to the fallback; the case below shows
        # that shell-ready alone reveals.
        wait_for(shell.is_visible, 10, what="the window to become visible")
        wait_for(shell.is_focused, 10, what="the window to have the focus")
    with cases.case("the remote application takes over without a history entry"):
        loaded = service.report(kind="loaded")
        check(loaded["url"] == harness.START_URL, loaded)
        check(loaded["history"] == 1, f"history.length is {loaded['history']}")
    with cases.case("a second shell-ready raises the window again"):
        for attempt in range(3):
            check(service.report(kind="hidden")["ok"], "hide was refused")
            try:
                wait_for(lambda: not shell.is_visible(), 5, what="the window to be hidden")
            except harness.TestFailure:
                # Shown again by the fallback reveal: the page hides once more.
                if attempt == 2:
                    seen_hidden.put(204)
                    raise
                seen_hidden.put(409)
                continue
            seen_hidden.put(204)
            break
        service.report(kind="signalled")
        wait_for(shell.is_visible, 10, what="the window to come back")
        wait_for(shell.is_focused, 10, what="the window to have the focus again")
    with cases.case("1440 x 900, centred on the screen"):
        info = shell.window_info()
        width, height = int(info["Width"]), int(info["Height"])
        check((width, height) == (1440, 900), f"inner size {width} x {height}")
        centre_x = int(info["Absolute upper-left X"]) + width / 2
        centre_y = int(info["Absolute upper-left Y"]) + height / 2
        check(abs(centre_x - 960) <= 40 and abs(centre_y - 540) <= 40,
              f"centre at {centre_x}, {centre_y}")
    with cases.case("cannot be made smaller than 1024 x 640"):
        wid = shell.window_id()
        hints = sandbox.display.x("xprop", "-id", wid, "WM_NORMAL_HINTS").stdout
        check("minimum size: 1024 by 640" in hints, hints)
        sandbox.display.x("xdotool", "windowsize", wid, "800", "500")
        wait_for(lambda: int(shell.window_info()["Width"]) >= 1024, 10, what="a size change")
        info = shell.window_info()
        check(int(info["Width"]) >= 1024 and int(info["Height"]) >= 640, info)
        sandbox.display.x("xdotool", "windowsize", wid, "1800", "1000")
        wait_for(lambda: int(shell.window_info()["Width"]) == 1800, 10, what="a larger size")
    with cases.case("closing the window ends the process with 0"):
        sandbox.display.x("wmctrl", "-c", "Tavro", check_rc=True)
        check(shell.wait(10) == 0, f"exit status {shell.proc.returncode}")
    service.stop()


def fallback_reveal(sandbox, cases):
    # No answer to the probe's connection attempt: the boot page waits 5 s
    # before it gives up, so only the fallback can reveal the window at 3 s.
    sandbox.drop_silently()
    shell = sandbox.start_shell()
    with cases.case("hidden while no page has signalled"):
        while shell.elapsed() < 2.2:
            check(not shell.is_visible(), f"visible at {shell.elapsed():.1f}s")
            time.sleep(0.1)
    with cases.case("the fallback reveals the window 3 s after the set-up step"):
        # The boot page's probe cannot give up before 5 s: a window revealed
        # on the loading screen was revealed by the fallback.
        wait_for(lambda: sandbox.dropped_packets() > 0, 10, what="the probe's first attempt")
        wait_for(shell.is_visible, 20, what="the fallback reveal")
        revealed = shell.elapsed()
        screen = Screen(sandbox, shell, LIGHT)
        shown = wait_for(lambda: screen.state(screen.picture()), 10, what="the boot page")
        check(shown == "loading", "revealed on the offline screen, not by the fallback")
        check(revealed >= 2.5, f"revealed at {revealed:.1f}s")
        wait_for(shell.is_focused, 10, what="the window to have the focus")
    shell.stop()
    sandbox.allow_again()


def exit_code_from_page(sandbox, cases):
    service = sandbox.service
    service.page("/login", page("await attempt('plugin:process|exit', {code: 7});"))
    service.start()
    shell = sandbox.start_shell()
    with cases.case("a page's exit with code 7 ends the process with 7"):
        check(shell.wait(15) == 7, f"exit status {shell.proc.returncode}")
    service.stop()


# Two monitors side by side, left to right. Each row names the primary one
# and the one the pointer rests on when the shell starts: the window opens
# centred on the primary one, whichever holds the pointer and whichever comes
# first.
MONITORS = [(1600, 1200), (1920, 1080)]
PLACEMENTS = [(0, 1), (1, 0)]


def centred_on_primary_monitor(sandbox, cases):
    for primary, pointer in PLACEMENTS:
        with cases.case(f"centred on monitor {primary}, the primary, with the pointer on "
                        f"monitor {pointer}"), sandbox.monitors(MONITORS, primary) as display:
            listed = display.listed_monitors()
            marked = [line for line in listed if "*" in line]
            check(len(listed) == len(MONITORS) and len(marked) == 1 and
                  f"*DUMMY{primary} " in marked[0], f"monitors: {listed}")
            left, top, width, height = display.monitor(pointer)
            display.x("xdotool", "mousemove", str(left + width // 2), str(top + height // 2),
                      check_rc=True)
            # Nothing answers the probe, so the boot page reveals the window
            # on its offline screen at once.
            shell = sandbox.start_shell()
            wait_for(shell.is_visible, 10, what="the window to become visible")
            info = shell.window_info()
            centre_x = int(info["Absolute upper-left X"]) + int(info["Width"]) / 2
            centre_y = int(info["Absolute upper-left Y"]) + int(info["Height"]) / 2
            left, top, width, height = display.monitor(primary)
            # The window manager's frame shifts the inner area a little.
            check(abs(centre_x - (left + width / 2)) <= 40 and
                  abs(centre_y - (top + height / 2)) <= 40,
                  f"centre at {centre_x}, {centre_y}; the primary monitor is "
                  f"{width} x {height} at {left}, {top}")


def outer_box(sandbox, shell):
    """(left, top, right, bottom) of the window with the window manager's
    frame, in the screen's pixels."""
    info = shell.window_info()
    out = sandbox.display.x("xprop", "-id", shell.window_id(), "_NET_FRAME_EXTENTS").stdout
    check("=" in out, f"no frame extents: {out!r}")
    left, right, top, bottom = (int(v) for v in out.split("=", 1)[1].split(","))
    x, y = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
    return x - left, y - top, x + int(info["Width"]) + right, y + int(info["Height"]) + bottom


# Screens too small for the window's size (and its minimum) at their scale:
# the window fits the primary monitor, frame and all, centred on it.
FITS = [
    ("1920 x 1080 at scale 2", [(1920, 1080)], 0, {"GDK_SCALE": "2"}),
    ("a 1024 x 768 primary monitor of two", [(1024, 768), (1920, 1080)], 0, {}),
]


def fits_the_primary_monitor(sandbox, cases):
    for name, sizes, primary, env in FITS:
        with cases.case(f"the window fits {name}"), sandbox.monitors(sizes, primary) as display:
            check(len(display.listed_monitors()) == len(sizes), display.listed_monitors())
            shell = sandbox.start_shell(env)
            wait_for(shell.is_visible, 10, what="the window to become visible")
            left, top, width, height = display.monitor(primary)
            # The frame arrives after the window is shown; the window fits
            # itself to it then.
            seen = []

            def fitted():
                seen.append(outer_box(sandbox, shell))
                b = seen[-1]
                inside = b[0] >= left and b[1] >= top and b[2] <= left + width and \
                    b[3] <= top + height
                return b if inside else None
            try:
                box = wait_for(fitted, 10, what=f"the window to fit {width} x {height} at "
                               f"{left}, {top}")
            except harness.TestFailure as failure:
                raise harness.TestFailure(f"{failure}; it is at {seen[-1:]}") from None
            centre_x, centre_y = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
            check(abs(centre_x - (left + width / 2)) <= 2 and
                  abs(centre_y - (top + height / 2)) <= 2,
                  f"window at {box}; the primary monitor is {width} x {height} at {left}, {top}")
            shell.stop()


def main(sandbox):
    cases = harness.Cases()
    fallback_reveal(sandbox, cases)
    reveal_on_shell_ready(sandbox, cases)
    exit_code_from_page(sandbox, cases)
    centred_on_primary_monitor(sandbox, cases)
    fits_the_primary_monitor(sandbox, cases)
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
