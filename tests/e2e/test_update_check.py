"""The update check as a page of the service sees it: every answer the
update endpoint can give, from a real page calling `check_for_updates` (and
the update service's own check where the page's time limit matters).

No case offers a newer version, so no download starts: each ends in the
reply. The shell keeps answering after every one.
"""

import json
import queue
import time

from harness import Cases, ORIGIN, check, page, run

PLAIN_PORT = 80
NO_RELEASE = "Could not fetch a valid release JSON from the remote"
UPDATE = "/download/latest.json"

PAGE = page("""
await report('ready');
for (;;) {
  let order = {action: 'none'};
  try { order = await (await fetch('/control', {cache: 'no-store'})).json(); } catch {}
  if (order.action === 'check') {
    report('reply', {id: order.id, reply: await attempt('check_for_updates')});
  } else if (order.action === 'service-check') {
    report('reply', {id: order.id, reply: await attempt('plugin:updater|check', order.args)});
  }
  await new Promise((resolve) => setTimeout(resolve, 100));
}
""")


def manifest(**fields):
    return json.dumps(fields).encode()


def entry():
    return {"url": ORIGIN + "/download/tavro", "signature": "c2lnbmF0dXJl"}


def answer(status, body=b"", content_type="application/json", headers=None):
    hdrs = {"Content-Type": content_type, "Cache-Control": "no-store"}
    hdrs.update(headers or {})
    return lambda request: (status, hdrs, body)


def redirect(location):
    return answer(302, b"", "text/plain", {"Location": location})


def never_answers(request):
    time.sleep(8)
    return 200, {"Content-Type": "application/json"}, b"{}"


SAME_VERSION = manifest(version="v0.1.2", platforms={"linux-x86_64": entry()})

# (name, routes beside the endpoint, the endpoint's answer, expected reply or
# a predicate on the "error" text)
CASES = [
    ("204 ends the check with no update", {}, answer(204), (None, None)),
    ("404 reads nothing", {}, answer(404, b"not here", "text/plain"), (None, NO_RELEASE)),
    ("500 reads nothing", {}, answer(500, b"oops", "text/plain"), (None, NO_RELEASE)),
    ("HTML with 200 is not JSON", {}, answer(200, b"<!doctype html><p>oi</p>", "text/html"),
     lambda error: error and error != NO_RELEASE),
    ("the same version with a leading v", {}, answer(200, SAME_VERSION), (None, None)),
    ("an older version without this platform",
     {}, answer(200, manifest(version="0.1.1", platforms={"windows-x86_64": entry()})),
     (None, 'None of the fallback platforms `["linux-x86_64"]` were found in the response '
            '`platforms` object')),
    ("a single platform without a signature",
     {}, answer(200, manifest(version="0.2.0", url=ORIGIN + "/download/tavro")),
     (None, "the `signature` field was not set on the updater response")),
    ("both name and version",
     {}, answer(200, manifest(version="0.2.0", name="0.2.0", url="x", signature="y")),
     (None, "duplicate field `version`")),
    ("a month 13 publication date",
     {}, answer(200, manifest(version="0.2.0", pub_date="2024-13-01T00:00:00Z",
                              platforms={"linux-x86_64": entry()})),
     lambda error: error.startswith("invalid value for `pub_date`: ")),
    ("a manifest of several MiB",
     {}, answer(200, manifest(version="0.1.2", notes="á" * (3 << 20),
                              platforms={"linux-x86_64": entry()})), (None, None)),
    ("deeply nested JSON", {}, answer(200, b"[" * 200_000 + b"]" * 200_000),
     lambda error: error and error != NO_RELEASE),
    ("invalid UTF-8", {}, answer(200, b'{"version": "0.2.0", "notes": "\xff\xfe"}'),
     lambda error: error and error != NO_RELEASE),
    ("a redirect chain", {"/hop1": redirect("/hop2"), "/hop2": answer(200, SAME_VERSION)},
     redirect("/hop1"), (None, None)),
    ("a redirect to plain http", {}, redirect(f"http://app.tavro.example:{PLAIN_PORT}{UPDATE}"),
     lambda error: error and error != NO_RELEASE),
]


class Page:
    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.orders = queue.Queue()
        self.next_id = 0
        sandbox.service.route("/control", self._control)
        self.shell = sandbox.start_shell()
        while sandbox.service.report(30).get("kind") != "ready":
            pass

    def _control(self, request):
        try:
            order = self.orders.get_nowait()
        except queue.Empty:
            order = {"action": "none"}
        return 200, {"Content-Type": "application/json", "Cache-Control": "no-store"}, \
            json.dumps(order).encode()

    def order(self, action, timeout=30, **extra):
        self.next_id += 1
        self.orders.put({"action": action, "id": self.next_id, **extra})
        deadline = time.monotonic() + timeout
        while True:
            item = self.sandbox.service.report(max(0.1, deadline - time.monotonic()))
            check(item.get("kind") != "page-error", f"the page failed: {item}")
            if item.get("kind") == "reply" and item.get("id") == self.next_id:
                return item["reply"]


def main(sandbox):
    service = sandbox.service
    service.page("/login", PAGE)
    service.start()
    cases = Cases()
    shell_page = Page(sandbox)
    for name, routes, endpoint, expected in CASES:
        with cases.case(name):
            for path, handler in routes.items():
                service.route(path, handler)
            service.route(UPDATE, endpoint)
            reply = shell_page.order("check")
            check(reply["ok"] and list(reply["value"]) == ["available", "error"], f"reply {reply}")
            value = reply["value"]
            if callable(expected):
                check(value["available"] is None and isinstance(value["error"], str)
                      and expected(value["error"]), f"reply {value}")
            else:
                check((value["available"], value["error"]) == expected, f"reply {value}")
    with cases.case("a server that never answers: the page's time limit ends the check"):
        service.route(UPDATE, never_answers)
        started = time.monotonic()
        reply = shell_page.order("service-check", args={"timeout": 1000})
        elapsed = time.monotonic() - started
        check(not reply["ok"] and isinstance(reply["error"], str), f"reply {reply}")
        check(elapsed < 7, f"the check waited {elapsed:.1f}s")
    with cases.case("the shell still answers"):
        service.route(UPDATE, answer(204))
        reply = shell_page.order("check")
        check(reply == {"ok": True, "value": {"available": None, "error": None}}, f"reply {reply}")
        check(shell_page.shell.proc.poll() is None, "the shell ended")
    cases.finish()


if __name__ == "__main__":
    run(main)
