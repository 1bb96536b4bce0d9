"""Who may call what: pages that the window shows but the grants do not admit
(the sign-in host, the local machine, the service host over plain http, a
foreign frame inside a service page) are refused every call with the access
check's text, and nothing happens; commands that nobody is granted are refused
even to the service's own pages; and a frame's page API, taken by another
document, speaks for no later document of that frame."""

import contextlib
import json
import threading

import harness
from harness import check, page
from inbox import Inbox, windows_of

SIGNIN_URL = "https://accounts.google.com/signin"
# Frames inside a service page that come from elsewhere: judged by their own
# origin, they get nothing. (where, URL, sandbox attribute)
FRAMES = [
    ("foreign frame", "https://evil.example/frame", None),
    ("sign-in frame", "https://accounts.google.com/frame", None),
    # The service's own URL, but a sandboxed frame has an opaque origin.
    ("sandboxed frame", "https://app.tavro.example/sandboxed", "allow-scripts"),
]
FOREIGN_URL = "https://tavro.example/foreign"

# A foreign frame takes the bridge of a frame of its own origin that it holds,
# sends that frame to the service, and calls through what it took: the bridge
# of a document that the frame no longer shows must not speak for the
# service page that the frame shows now.
HOLDER_URL = "https://evil.example/holder"
HOLDER = """
const answer = (call) => Promise.race([
  call.then((value) => ({ok: true, value}), (error) => ({ok: false, error: String(error)})),
  new Promise((resolve) => setTimeout(() => resolve({ok: false, error: 'no answer'}), 5000)),
]);
const inner = document.createElement('iframe');
const loaded = () => new Promise((resolve) => inner.addEventListener('load', resolve, {once: true}));
inner.src = '/inner';
document.body.appendChild(inner);
await loaded();
const taken = inner.contentWindow.TavroShell.core.invoke;
const before = await answer(taken('app_version', {}));
inner.src = 'https://app.tavro.example/landing';
await loaded();
const after = await answer(taken('app_version', {}));
await report('stale-document', {before, after});
window.parent.postMessage('frame-done:holder', '*');
"""

# Every kind of call a page might try, the ones that would end the process last.
FOREIGN_CALLS = [
    ("app_url", {}),
    ("app_version", {}),
    ("app_reachable", {}),
    ("save_download", {"filename": "foreign.txt", "content": "aGk="}),
    ("check_for_updates", {}),
    ("plugin:event|listen", {"event": "download-finished", "target": {"kind": "Any"}}),
    ("plugin:event|emit", {"event": "shell-ready", "payload": None}),
    ("plugin:window|hide", {}),
    ("plugin:opener|open_url", {"url": FOREIGN_URL}),
    ("plugin:dialog|message", {"message": "estrangeiro"}),
    ("plugin:updater|check", {}),
    ("plugin:process|restart", {}),
    ("restart", {}),
    ("plugin:process|exit", {"code": 3}),
]

# Calls from the service page itself: (identifier, arguments, answer).
NOT_ALLOWED = "Command {} not allowed by ACL"
SERVICE_TABLE = [
    ("plugin:window|set_title", {"title": "x"}, NOT_ALLOWED),
    ("plugin:window|close", {}, NOT_ALLOWED),
    ("plugin:dialog|confirm", {"message": "x"}, NOT_ALLOWED),
    ("plugin:opener|open_path", {"path": "/etc"}, NOT_ALLOWED),
    ("plugin:nosuch|thing", {}, NOT_ALLOWED),
]


def battery(where, next_url=None, report_to=None):
    """A page that tries every call of FOREIGN_CALLS, reports the answers and
    goes on to the next page. An alert goes first: refused the shell's box,
    a page shows the engine's own, and a frame nothing."""
    script = f"""
      alert('estrangeiro');
      const results = {{}};
      for (const [cmd, args] of {json.dumps(FOREIGN_CALLS)}) {{
        results[cmd] = await attempt(cmd, args);
      }}
      await report('battery', {{where: {json.dumps(where)}, url: location.href,
                               bridge: !!window.TavroShell, results}});
      if (window.parent !== window) {{
        window.parent.postMessage('frame-done:' + {json.dumps(where)}, '*');
      }}
      const next = {json.dumps(next_url)};
      if (next) location.href = next;
    """
    html = page(script)
    if report_to:
        html = html.replace("fetch('/report'", f"fetch('{report_to}'")
    return html


SERVICE_PAGE = f"""
const table = {{}};
for (const [cmd, args] of {json.dumps([[c, a] for c, a, _ in SERVICE_TABLE])}) {{
  table[cmd] = await attempt(cmd, args);
}}
await report('service-table', {{table}});

const done = new Set();
window.addEventListener('message', (event) => done.add(String(event.data)));
const frames = {{}};
for (const [where, url, sandbox] of {json.dumps(FRAMES)}) {{
  const frame = document.createElement('iframe');
  if (sandbox) frame.setAttribute('sandbox', sandbox);
  frame.src = url;
  document.body.appendChild(frame);
  const started = Date.now();
  while (!done.has('frame-done:' + where) && Date.now() - started < 60000) {{
    await new Promise((r) => setTimeout(r, 50));
  }}
  frames[where] = done.has('frame-done:' + where);
}}
{{
  const holder = document.createElement('iframe');
  holder.src = '{HOLDER_URL}';
  document.body.appendChild(holder);
  const started = Date.now();
  while (!done.has('frame-done:holder') && Date.now() - started < 60000) {{
    await new Promise((r) => setTimeout(r, 50));
  }}
}}
await report('service-after-frames', {{frames, version: await attempt('app_version')}});
location.href = '{SIGNIN_URL}';
"""


class Boxes:
    """Closes every window of the shell's but the main one, as a user
    dismisses the boxes that pages put up, and keeps their ids."""

    def __init__(self, sandbox, shell):
        self.sandbox, self.shell = sandbox, shell
        self.closed = set()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        main = None
        while not self.stopped.wait(0.2):
            if main is None:
                found = self.shell.find_window()
                main = int(found, 0) if found else None
                continue
            for wid in windows_of(self.sandbox, self.shell.proc.pid):
                if wid != main:
                    self.closed.add(wid)
                    self.sandbox.display.x("wmctrl", "-i", "-c", hex(wid))

    def stop(self):
        self.stopped.set()
        self.thread.join(10)


def main(sandbox):
    cases = harness.Cases()
    service = sandbox.service
    inbox = Inbox(service)
    with contextlib.ExitStack() as stack:
        local = harness.PlainSite()
        stack.callback(local.stop)
        plain = harness.PlainSite(80)
        stack.callback(plain.stop)
        localhost_url = f"http://localhost:{local.port}/local"
        loopback_url = f"http://127.0.0.1:{local.port}/loopback"
        plain_url = "http://app.tavro.example/plain"
        back_url = harness.ORIGIN + "/back"
        # The plain-http pages report to the service, which allows any origin.
        to_service = harness.ORIGIN + "/report"
        local.page("localhost", "/local", battery("localhost", loopback_url, to_service))
        local.page("127.0.0.1", "/loopback", battery("127.0.0.1", plain_url, to_service))
        plain.page("app.tavro.example", "/plain", battery("http service host", back_url,
                                                          to_service))
        service.page("/login", page(SERVICE_PAGE))
        for where, url, _ in FRAMES:
            service.page(url.split("://", 1)[1], battery(where))
        service.page("accounts.google.com/signin", battery("sign-in host", localhost_url))
        service.page(HOLDER_URL.split("://", 1)[1], page(HOLDER))
        service.page("evil.example/inner", page(""))
        service.page("/landing", page(""))
        service.page("/back",
                     page("await report('back', {version: await attempt('app_version')});"))
        service.start()
        stack.callback(service.stop)
        shell = sandbox.start_shell()
        stack.callback(shell.stop)
        boxes = Boxes(sandbox, shell)
        stack.callback(boxes.stop)

        with cases.case("ungranted commands are refused"):
            table = inbox.get("service-table")["table"]
            for cmd, _, text in SERVICE_TABLE:
                check(table[cmd] == {"ok": False, "error": text.format(cmd), "type": "string"},
                      f"{cmd}: {table[cmd]}")

        pages = [(where, url) for where, url, _ in FRAMES] + [("sign-in host", SIGNIN_URL),
                 ("localhost", localhost_url), ("127.0.0.1", loopback_url),
                 ("http service host", plain_url)]
        for where, url in pages:
            with cases.case(f"every call from the {where} is refused by the access check"):
                reported = inbox.get("battery", timeout=60)
                check(reported["where"] == where, f"expected the {where}, got {reported['where']}")
                check(reported["url"] == url, reported["url"])
                check(reported["bridge"], "no bridge in the page")
                for cmd, _ in FOREIGN_CALLS:
                    expected = {"ok": False, "error": NOT_ALLOWED.format(cmd), "type": "string"}
                    check(reported["results"][cmd] == expected,
                          f"{cmd}: {reported['results'][cmd]}")
            if where == FRAMES[-1][0]:
                with cases.case("a frame's bridge speaks for no later document of the frame"):
                    stale = inbox.get("stale-document")
                    refused = {"ok": False, "error": NOT_ALLOWED.format("app_version")}
                    check(stale["before"] == refused, f"before: {stale['before']}")
                    check(not stale["after"]["ok"], f"after: {stale['after']}")
                with cases.case("the service page around the frames is still admitted"):
                    after = inbox.get("service-after-frames")
                    check(all(after["frames"].values()), f"frames done: {after['frames']}")
                    check(after["version"] == {"ok": True, "value": "0.1.2"}, after["version"])

        with cases.case("nothing happened: no file, no link, no box, the window stays"):
            back = inbox.get("back", timeout=60)
            boxes.stop()
            # The alerts of the four refused pages, none of the frames'.
            check(len(boxes.closed) == 4, f"{len(boxes.closed)} boxes, not 4")
            check(back["version"] == {"ok": True, "value": "0.1.2"}, back)
            check(shell.proc.poll() is None, f"the shell ended with {shell.proc.returncode}")
            check(shell.is_visible(), "the window was hidden")
            downloads = sorted(p.name for p in (sandbox.home / "Downloads").iterdir())
            check(downloads == [], f"Downloads holds {downloads}")
            # Nor is a frame's address handed to the browser: loading a frame
            # is not the window navigating.
            handed = [u for u in sandbox.opened_urls()
                      if u == FOREIGN_URL or any(u == url for _, url, _ in FRAMES)]
            check(handed == [], f"handed to the default handler: {handed}")
            wid = int(shell.window_id(), 0)
            check(windows_of(sandbox, shell.proc.pid) == [wid],
                  f"windows: {windows_of(sandbox, shell.proc.pid)}")
            check("battery" not in inbox.kinds_so_far(), "a page reported twice")
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
