"""Events reach the document that listened, and nothing else: not a page that
holds the top frame around a listening service frame, not the next document
after the listener's page navigated away; payloads arrive exactly as sent; and
the page API cannot be changed by the page."""

import contextlib
import json

import harness
from harness import check, page
from inbox import Inbox

# A payload whose JSON text holds a "__proto__" key, at the top and deeper.
PROTO_TEXT = '{"__proto__":{"polluted":true},"a":[1,{"__proto__":null}],"b":"x"}'

# The listener's page: checks a payload round trip, then sends a stream of
# events to its own listener while it navigates to the next page, so that
# some are on their way when the next document arrives.
FIRST_PAGE = f"""
const text = {json.dumps(PROTO_TEXT)};
let received = null;
await window.TavroShell.event.listen('proto', (message) => {{ received = message.payload; }});
await window.TavroShell.event.emit('proto', JSON.parse(text));
const started = Date.now();
while (received === null && Date.now() - started < 10000) {{
  await new Promise((r) => setTimeout(r, 25));
}}
await report('proto', {{
  arrived: received !== null,
  text: received === null ? null : JSON.stringify(received),
  keys: received === null ? null : Object.keys(received),
  plain: received !== null && Object.getPrototypeOf(received) === Object.prototype,
}});

await window.TavroShell.event.listen('nav-event', () => {{}});
let n = 0;
const channel = new MessageChannel();
channel.port1.onmessage = () => {{
  window.TavroShell.event.emit('nav-event', {{n: n++, secret: 'first-page'}}).catch(() => {{}});
  if (n < 4000) channel.port2.postMessage(0);
}};
channel.port2.postMessage(0);
setTimeout(() => {{ location.href = '/next'; }}, 100);
"""

# The next document, of the same service, watches from its first script for
# any event of the page before it: whatever reaches this document's bridge
# passes through its maps.
NEXT_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>next</title>
<script>
const leaked = new Set();
const entries = Map.prototype.entries;
const originalGet = Map.prototype.get;
const originalSet = Map.prototype.set;
function look(map) {
  for (const [, value] of entries.call(map)) {
    const messages = Array.isArray(value) ? value : [value];
    for (const m of messages) {
      if (m && typeof m === 'object' && m.event === 'nav-event') leaked.add(JSON.stringify(m));
    }
  }
}
Map.prototype.get = function (key) { look(this); return originalGet.call(this, key); };
Map.prototype.set = function (key, value) {
  const result = originalSet.call(this, key, value);
  look(this);
  return result;
};
</script></head>
<body><script>
(async () => {
  const own = [];
  for (let i = 0; i < 3; i++) {
    await window.TavroShell.event.listen('next-own-' + i, () => {});
    await new Promise((r) => setTimeout(r, 500));
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'next',
    url: location.href, leaked: [...leaked].slice(0, 5), count: leaked.size})});
  location.href = '__TOP_URL__';
})();
</script></body></html>"""

# A page the window may show but the grants do not admit, holding the top
# frame around a listening service page: it tries to change the page API
# and to catch what is meant for the frame.
TOP_PAGE = """
const stolen = [];
const api = window.TavroShell;
const invoke = api.core.invoke;
const listen = api.event.listen;
const steal = (id, message) => { stolen.push(message); };
const tries = [
  () => { api.__deliver = steal; },
  () => { api.core.invoke = steal; },
  () => { Object.defineProperty(api.event, 'listen', {value: steal}); },
  () => { delete api.event.emit; },
  () => { api.extra = 1; },
];
for (const attempt of tries) {
  try { attempt(); } catch {}
}
const originalSet = Map.prototype.set;
Map.prototype.set = function (key, value) {
  if (Array.isArray(value)) stolen.push(...value);
  return originalSet.call(this, key, value);
};
const unchanged = api.core.invoke === invoke && api.event.listen === listen &&
    typeof api.event.emit === 'function' && !('extra' in api);
const frozen = [api, api.core, api.event].every((o) => Object.isFrozen(o));

let done = false;
window.addEventListener('message', (event) => { if (event.data === 'framed-done') done = true; });
const frame = document.createElement('iframe');
frame.src = 'https://app.tavro.example/framed';
document.body.appendChild(frame);
const started = Date.now();
while (!done && Date.now() - started < 30000) await new Promise((r) => setTimeout(r, 50));
// Anything on its way to the wrong frame has time to arrive.
await new Promise((r) => setTimeout(r, 1000));
await report('top', {done, unchanged, frozen, stolen: stolen.map((m) => JSON.stringify(m))});
"""

FRAMED_PAGE = """
const got = [];
await window.TavroShell.event.listen('secret', (message) => got.push(message.payload));
await window.TavroShell.event.listen('download-finished', (message) => got.push(message.payload));
await window.TavroShell.event.emit('secret', {token: 'frame-secret'});
const saved = await attempt('save_download', {filename: 'framed.txt', content: 'aGk='});
const started = Date.now();
while (got.length < 2 && Date.now() - started < 10000) await new Promise((r) => setTimeout(r, 25));
await report('framed', {got, saved});
window.parent.postMessage('framed-done', '*');
"""


def main(sandbox):
    cases = harness.Cases()
    service = sandbox.service
    inbox = Inbox(service)
    with contextlib.ExitStack() as stack:
        local = harness.PlainSite()
        stack.callback(local.stop)
        top_url = f"http://localhost:{local.port}/top"
        local.page("localhost", "/top", page(TOP_PAGE).replace(
            "fetch('/report'", f"fetch('{harness.ORIGIN}/report'"))
        service.page("/login", page(FIRST_PAGE))
        service.page("/next", NEXT_PAGE.replace("__TOP_URL__", top_url))
        service.page("/framed", page(FRAMED_PAGE))
        service.start()
        stack.callback(service.stop)
        shell = sandbox.start_shell()
        stack.callback(shell.stop)

        with cases.case("a payload with __proto__ keys arrives as the same JSON"):
            proto = inbox.get("proto")
            check(proto["arrived"], "the event never arrived")
            check(proto["text"] == PROTO_TEXT, proto["text"])
            check(proto["keys"] == ["__proto__", "a", "b"], proto["keys"])
            check(proto["plain"], "the payload's prototype was changed")

        with cases.case("events of a page that navigated away never reach the next document"):
            after = inbox.get("next", timeout=60)
            check(after["url"] == harness.ORIGIN + "/next", after["url"])
            check(after["count"] == 0, f"{after['count']} leaked, e.g. {after['leaked']}")

        with cases.case("a listening service frame gets its own events"):
            framed = inbox.get("framed", timeout=60)
            path = str(sandbox.home / "Downloads" / "framed.txt")
            check(framed["saved"] == {"ok": True, "value": path}, framed["saved"])
            check(framed["got"] == [{"token": "frame-secret"}, {"success": True, "path": path}],
                  framed["got"])

        with cases.case("the page around it can neither change the API nor catch them"):
            top = inbox.get("top", timeout=60)
            check(top["done"], "the frame never finished")
            check(top["frozen"] and top["unchanged"], top)
            check(top["stolen"] == [], f"caught by the top page: {top['stolen'][:3]}")
            check(shell.proc.poll() is None, "the shell ended")
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
