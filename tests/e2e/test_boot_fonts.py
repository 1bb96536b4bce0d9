"""The boot page draws the same pixels with its font stacks cut down to the
families the machine has: the loading and the offline screen of the real
boot page against the same markup served as a remote page, whose stacks the
shell does not touch. Once on this machine as it is (none of the stacks'
named families), once with Roboto in the user's own fonts folder, which the
stacks name before their generic family."""

import os
import shutil
from pathlib import Path

import harness
from harness import check, wait_for
from screen import LIGHT, Screen
from skip import skip
from test_boot import LANDED, PROBE_TIMEOUT, gated_login, reference_page

STORE = Path(os.environ.get("TAVRO_BUILD_CACHE") or
             Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") /
             "tavro-desktop-build")
ROBOTO = STORE / "unpacked" / "fonts-roboto-unhinted" / "usr" / "share" / "fonts"


def boot_page(sandbox, state):
    """The real boot page on `state`'s screen: held on loading by a service
    that does not answer yet, offline with none."""
    gate = None
    if state == "loading":
        gate = gated_login(sandbox.service, LANDED)
        sandbox.service.start()
    shell = sandbox.start_shell()
    wait_for(shell.is_visible, 10, what="the window")
    screen = Screen(sandbox, shell, LIGHT)
    screen.wait_state(state, PROBE_TIMEOUT + 10)
    return screen, shell, gate


def without_spinner(picture, box):
    """The pixels with the spinner's rows left out: it turns."""
    if box is None:
        return picture.data
    row = picture.width * 3
    top, bottom = max(0, box[1] - 4), min(picture.height, box[3] + 5)
    return picture.data[:top * row] + picture.data[bottom * row:]


def compare(sandbox, cases, machine):
    drawn = {}
    for state in ("loading", "offline"):
        with cases.case(f"{machine}: the {state} screen is drawn as with the full stacks"):
            screen, shell = reference_page(sandbox, state)
            try:
                expected = screen.picture(f"fonts-{machine}-{state}-reference.png")
            finally:
                shell.stop()
                sandbox.service.stop()
            screen, shell, gate = boot_page(sandbox, state)
            try:
                actual = screen.picture(f"fonts-{machine}-{state}.png")
            finally:
                if gate:
                    gate.set()
                    sandbox.service.report(kind="landed")
                shell.stop()
                if gate:
                    sandbox.service.stop()
            check((actual.width, actual.height) == (expected.width, expected.height),
                  "the windows differ in size")
            spinner = expected.spinner(LIGHT) if state == "loading" else None
            a, e = without_spinner(actual, spinner), without_spinner(expected, spinner)
            rows = [y for y in range(len(e) // (expected.width * 3))
                    if a[y * expected.width * 3:(y + 1) * expected.width * 3] !=
                    e[y * expected.width * 3:(y + 1) * expected.width * 3]]
            check(not rows, f"{len(rows)} rows differ, from {rows[:1]} to {rows[-1:]}")
            drawn[state] = actual.data
    return drawn


def main(sandbox):
    if not (ROBOTO / "truetype").is_dir():
        skip(f"no unpacked Roboto in {ROBOTO} (scripts/setup-debian.sh unpacks it)")
    cases = harness.Cases()
    plain = compare(sandbox, cases, "plain")
    fonts = sandbox.tmp / "xdg-data" / "fonts"
    shutil.copytree(ROBOTO, fonts)
    try:
        roboto = compare(sandbox, cases, "roboto")
    finally:
        shutil.rmtree(fonts)
    with cases.case("Roboto is what the stacks draw where the user has it"):
        check(plain.get("offline") and roboto.get("offline") and
              plain["offline"] != roboto["offline"],
              "the offline screen looks the same with and without Roboto")
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
