"""The navigation policy against the real window: the table of navigation
cases (shared with the unit test), embedded frames of other hosts, and new
windows, which never open."""

import json
import threading
from pathlib import Path

import harness
from harness import check, page, wait_for

CASES = json.loads((Path(__file__).resolve().parent / "navigation_cases.json").read_text())

# Hosts of the table that the sandbox's name table lacks.
EXTRA_HOSTS = ["www.app.tavro.example", "app.localhost", "a.b.localhost"]
# Plain-HTTP servers for the local development cases, and a second HTTPS port.
HTTP_PORTS = [80, 1420, 3000, 8080]
HTTPS_PORT = 8443

# Rows that are not navigations a page can make: the engine's URL parser
# rejects them before anything reaches the window, or resolves them against
# the page ("", "not a url"). The unit test judges them.
NOT_NAVIGABLE = {"", "not a url", "http://", "https://app.tavro.example:99999/"}

# What a page runs instead of a row, where the row itself would do harm in
# the test: an alert would open a native dialog.
STAND_INS = {"javascript:alert(1)": "javascript:void(0)"}

# The engine hands over URLs in its own normalised spelling, which is what the
# default handler then receives.
ENGINE_SPELLING = {
    "https://App.Tavro.Example.evil.example/": "https://app.tavro.example.evil.example/",
    "https://evil.example\\@app.tavro.example/": "https://evil.example/@app.tavro.example/",
}

# Allowed rows the engine itself does not load from a web page: local schemes
# (files, the shell's own pages) are out of reach of remote content, so the
# engine refuses the navigation before the window is asked; and schemes it has
# no loader for end on its error page. Both leave the policy nothing to do, so
# the test checks only that nothing leaves for the default handler.
ENGINE_REFUSES = {"file:///home/x.pdf", "tavro://localhost/index.html",
                  "TAVRO://localhost/index.html", "tavro://other/boot.js"}
ENGINE_CANNOT_LOAD = {"wss://app.tavro.example/socket", "ftp://app.tavro.example/x",
                      "custom://app.tavro.example/"}

# The page that every allowed target shows: it reports where it is and goes
# back to the test page.
ARRIVED = """<!doctype html><meta charset="utf-8"><title>Tavro test page</title><p>arrived</p>
<script>
fetch('https://app.tavro.example/report', {method: 'POST',
  body: JSON.stringify({kind: 'arrived', href: location.href})})
  .finally(() => location.replace('https://app.tavro.example/login'));
</script>"""

# A refused URL that goes to the default handler is recorded there; one that
# does not leaves no trace anywhere, engine or shell, so for those rows the
# window counts as having stayed when the test page is still there this long
# after it was handed the URL.
NO_TRACE_SECONDS = 2.0


def opened_sign(sandbox, before):
    return lambda: sandbox.opened_urls()[len(before):]


def expect_opened(sandbox, before, expected, what):
    opened = sandbox.opened_since(before)
    check(opened == ([expected] if expected else []),
          f"{what}: the default handler got {opened}, not {[expected] if expected else []}")


def start_navigator(sandbox):
    navigator = harness.Navigator(sandbox)
    for path in ("/", "/o/oauth2/v2/auth", "/deep/path"):
        sandbox.service.page(path, ARRIVED)
    sandbox.service.route("/redirect-out", lambda request: (
        302, {"Location": "https://evil.example/redirected"}, b""))
    navigator.shell = sandbox.start_shell()
    navigator.wait_ready()
    return navigator.shell, navigator


def navigate(sandbox, navigator, url, stays, opened, how="assign"):
    """One navigation and its outcome; a window that stays waits for the
    handler's record where there is one."""
    before = sandbox.opened_urls()
    if not stays:
        sign = None
    elif opened:
        sign = opened_sign(sandbox, before)
    else:
        sign = harness.quiet_for(NO_TRACE_SECONDS)
    outcome, href = navigator.go(url, how, sign=sign)
    if stays:
        check(outcome == "stayed" and href == harness.START_URL,
              f"the window {outcome}: {href}")
    else:
        check(outcome == "arrived", f"the window {outcome}: {href}")
    expect_opened(sandbox, before, opened, url)
    return href


def table(sandbox, cases):
    foreign = {"evilapp.tavro.example", "evil.example", "app.tavro.example.evil.example",
               "google.com", "tavro.example"}
    shell, navigator = start_navigator(sandbox)
    runnable = [c for c in CASES["cases"] if c["url"] not in NOT_NAVIGABLE]
    check(len(runnable) >= 30, f"only {len(runnable)} navigable cases")
    deferred = []
    for c in runnable:
        url = c["url"]
        if url in ENGINE_CANNOT_LOAD:
            deferred.append(c)
            continue
        with cases.case(f"navigate to {url!r}"):
            stays = url in ENGINE_REFUSES or c["decision"] == "refuse"
            opened = ENGINE_SPELLING.get(url, url) if c["opened_externally"] else None
            navigate(sandbox, navigator, STAND_INS.get(url, url), stays, opened)
    with cases.case("a link the user follows is judged like a script's navigation"):
        for url, stays, opened in (("https://evil.example/linked", True, "https://evil.example/linked"),
                                   ("https://sub.app.tavro.example/", False, None),
                                   ("data:text/html,<p>x</p>", True, None)):
            navigate(sandbox, navigator, url, stays, opened, how="link")
    with cases.case("a redirect off the service is refused like a link"):
        navigate(sandbox, navigator, "https://app.tavro.example/redirect-out", True,
                 "https://evil.example/redirected")
    with cases.case("the top frame sent to a frame's own content starts again from the boot "
                    "page"):
        # "about:srcdoc" is let through for embedded frames; the top frame that
        # ends up there anyway is taken back through the boot page.
        href = navigate(sandbox, navigator, "about:srcdoc", False, None)
        check(href == harness.START_URL, href)
    with cases.case("no request ever reached a refused host"):
        hosts = {host for _, host, _ in sandbox.service.requests}
        check(not hosts & foreign, f"requests reached {sorted(hosts & foreign)}")
    navigator.finish()
    shell.stop()

    # The engine ends these on its error page, which reports nothing, so each
    # gets a shell of its own; the test page's own last word says it went.
    for c in deferred:
        with cases.case(f"navigate to {c['url']!r} (no loader for the scheme)"):
            shell, navigator = start_navigator(sandbox)
            before = sandbox.opened_urls()
            check(navigator.gone(c["url"]), "the window stayed on the test page")
            check(shell.proc.poll() is None, "the shell ended")
            expect_opened(sandbox, before, None, c["url"])
            shell.stop()


FRAMES = """
const foreign = document.createElement('iframe');
foreign.src = 'https://evil.example/frame';
document.body.appendChild(foreign);
const inline = document.createElement('iframe');
inline.srcdoc = "<script>parent.postMessage('srcdoc', '*')<\\/script>";
document.body.appendChild(inline);
const blob = document.createElement('iframe');
blob.src = URL.createObjectURL(new Blob(["<script>parent.postMessage('blob', '*')<\\/script>"],
                                        {type: 'text/html'}));
document.body.appendChild(blob);
window.addEventListener('message', (e) => report('frame-message', {data: String(e.data)}));
// The test answers once every frame has said it loaded, the foreign one's
// own navigation included.
await fetch('/frames-loaded', {cache: 'no-store'});
await report('still-here', {href: location.href});
"""

FOREIGN_FRAME = """<!doctype html><p>frame</p><script>
const post = (kind) => fetch('https://app.tavro.example/report',
  {method: 'POST', body: JSON.stringify({kind, href: location.href})});
post('frame-loaded').then(() => {
  if (location.pathname === '/frame') location.href = 'https://evil.example/frame-moved';
});
</script>"""


def embedded_frames(sandbox, cases):
    service = sandbox.service
    service.page("/login", page(FRAMES))
    service.page("evil.example/frame", FOREIGN_FRAME)
    service.page("evil.example/frame-moved", FOREIGN_FRAME)
    all_loaded = threading.Event()
    service.route("/frames-loaded", lambda request: (
        all_loaded.wait(30), (204, {"Cache-Control": "no-store"}, b""))[1])
    before = sandbox.opened_urls()
    shell = sandbox.start_shell()
    reports = []
    of_kind = lambda kind: [r for r in reports if r.get("kind") == kind]
    frames = {"https://evil.example/frame", "https://evil.example/frame-moved"}
    try:
        while not of_kind("still-here"):
            reports.append(service.report(timeout=20))
            if ({r["href"] for r in of_kind("frame-loaded")} >= frames
                    and len(of_kind("frame-message")) >= 2):
                all_loaded.set()
    finally:
        all_loaded.set()
    with cases.case("a frame of another host loads inside the page, and its own navigation too"):
        seen = {r["href"] for r in of_kind("frame-loaded")}
        check(seen == frames, seen)
    with cases.case("srcdoc and blob frames load"):
        messages = {r["data"] for r in of_kind("frame-message")}
        check(messages == {"srcdoc", "blob"}, messages)
    with cases.case("the page stays and nothing goes to the default handler"):
        check([r["href"] for r in of_kind("still-here")] == [harness.START_URL], reports)
        expect_opened(sandbox, before, None, "the frames")
    shell.stop()


NEW_WINDOWS = """
const button = (label, top, action) => {
  const b = document.createElement('button');
  b.textContent = label;
  b.style.cssText = `position: fixed; left: 0; top: ${top}px; width: 400px; height: 80px;`;
  b.addEventListener('click', action);
  document.body.appendChild(b);
};
const anchor = (label, top, href, target) => {
  const a = document.createElement('a');
  a.href = href;
  a.target = target;
  a.textContent = label;
  a.style.cssText = `position: fixed; left: 0; top: ${top}px; width: 400px; height: 80px; display: block;`;
  document.body.appendChild(a);
};
anchor('target blank', 0, 'https://app.tavro.example/blank-target', '_blank');
button('open service', 100, () => window.open('https://app.tavro.example/opened'));
button('open mail', 200, () => window.open('mailto:someone@app.tavro.example'));
button('open empty', 300, () => window.open(''));
button('open blank', 400, () => window.open('about:blank'));
button('open tel', 500, () => window.open('tel:+5511999999999'));
// A named target is not the opener script's to catch: the window layer's
// new-window hook sees it.
anchor('named target', 600, 'https://evil.example/named-target', 'elsewhere');
await report('buttons');
"""


def top_level_windows(sandbox, pid):
    out = sandbox.display.x("wmctrl", "-l", "-p").stdout
    return [line for line in out.splitlines()
            if len(line.split(None, 4)) >= 3 and line.split(None, 4)[2] == str(pid)]


def new_windows(sandbox, cases):
    service = sandbox.service
    service.page("/login", page(NEW_WINDOWS))
    shell = sandbox.start_shell()
    service.report(timeout=20, kind="buttons")
    wait_for(shell.is_visible, 10, what="the window")
    info = shell.window_info()
    left, top = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])

    def click(y):
        # A real click: the engine opens windows only for a user's gesture.
        sandbox.display.x("xdotool", "mousemove", str(left + 200), str(top + y), "click", "1")

    rows = [(40, "https://app.tavro.example/blank-target", "a target=_blank link"),
            (140, "https://app.tavro.example/opened", "window.open on the service host"),
            (240, "mailto:someone@app.tavro.example", "window.open of a mail link"),
            (340, None, "window.open('')"),
            (440, None, "window.open('about:blank')"),
            (540, None, "window.open of a telephone link"),
            (640, "https://evil.example/named-target", "a link to a named window")]
    follow_up_y, follow_up = rows[0][:2]
    for y, expected, what in rows:
        with cases.case(f"{what} opens no window"):
            before = sandbox.opened_urls()
            click(y)
            if expected is None:
                # Clicks are taken in order: once the handler has what a
                # later click hands it, the earlier one has had its turn.
                click(follow_up_y)
                expected = follow_up
            wait_for(opened_sign(sandbox, before), 10, what=f"{what} to reach the handler")
            expect_opened(sandbox, before, expected, what)
            windows = top_level_windows(sandbox, shell.proc.pid)
            check(len(windows) == 1, f"the shell has {len(windows)} windows: {windows}")
    with cases.case("the page is still the test page"):
        check(not service.requests or all(path != "/blank-target" and path != "/opened"
                                          for _, _, path in service.requests),
              "a new-window target was loaded")
    shell.stop()


def main(sandbox):
    with open("/etc/hosts", "a") as hosts:
        hosts.write("".join(f"127.0.0.1 {h}\n" for h in EXTRA_HOSTS))
    plain = [harness.PlainSite(port, fallback=ARRIVED) for port in HTTP_PORTS]
    second = harness.Service(sandbox.service._crt, sandbox.service._key)
    second.page("/", ARRIVED)
    sandbox.service.start()
    second.start(HTTPS_PORT)
    cases = harness.Cases()
    try:
        table(sandbox, cases)
        embedded_frames(sandbox, cases)
        new_windows(sandbox, cases)
    finally:
        second.stop()
        for server in plain:
            server.stop()
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
