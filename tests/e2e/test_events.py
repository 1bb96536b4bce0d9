"""Events reach the document that listened, and nothing else: not a page that
holds the top frame around a listening service frame, not the next document
in the listener's frame; payloads arrive exactly as sent; and the page API
cannot be changed by the page."""

import contextlib
import json

import harness
from harness import check, page
from inbox import Inbox

# A payload whose JSON text holds a "__proto__" key, at the top and deeper.
PROTO_TEXT = '{"__proto__":{"polluted":true},"a":[1,{"__proto__":null}],"b":"x"}'

# Watches, from a page's first script, for any "nav-event" message: whatever
# reaches a document's bridge passes through its maps.
WATCH = """
const leaked = new Set();
const entries = Map.prototype.entries;
const originalGet = Map.prototype.get;
const originalSet = Map.prototype.set;
function look(map) {
  for (const [, value] of entries.call(map)) {
    for (const m of Array.isArray(value) ? value : [value]) {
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
"""

# The service page: checks a payload round trip, then frames a listening
# document that navigates away within its frame, emits the event it listened
# for and asks both the frame's next document and itself what they saw.
FIRST_PAGE = WATCH + f"""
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

const messages = [];
window.addEventListener('message', (event) => messages.push(String(event.data)));
const waitMessage = async (what) => {{
  const since = Date.now();
  while (!messages.includes(what) && Date.now() - since < 20000) {{
    await new Promise((r) => setTimeout(r, 25));
  }}
}};
const frame = document.createElement('iframe');
frame.src = '/frame-a';
document.body.appendChild(frame);
await waitMessage('frame-b-ready');
let ownArrived = false;
await window.TavroShell.event.listen('top-own', () => {{ ownArrived = true; }});
for (let i = 0; i < 5; i++) await window.TavroShell.event.emit('nav-event', {{n: i}});
// Events go out in the order they were emitted: once this page has its own,
// any "nav-event" on its way to the frame's next document went out before.
await window.TavroShell.event.emit('top-own', null);
const emitted = Date.now();
while (!ownArrived && Date.now() - emitted < 20000) await new Promise((r) => setTimeout(r, 25));
frame.contentWindow.postMessage('report-now', '*');
await waitMessage('frame-b-reported');
await report('nav-top', {{count: leaked.size, leaked: [...leaked].slice(0, 3), own: ownArrived}});
location.href = '__TOP_URL__';
"""

FRAME_A = """
await window.TavroShell.event.listen('nav-event', () => {});
location.href = '/frame-b';
"""

# The frame's next document, of the same origin as the one before it.
FRAME_B = """<!doctype html>
<html><head><meta charset="utf-8"><title>frame b</title>
<script>""" + WATCH + """</script></head>
<body><script>
window.addEventListener('message', async (event) => {
  if (event.data !== 'report-now') return;
  await window.TavroShell.event.listen('frame-b-own', () => {});
  await fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'nav-frame',
    url: location.href, count: leaked.size, leaked: [...leaked].slice(0, 3)})});
  window.parent.postMessage('frame-b-reported', '*');
});
window.parent.postMessage('frame-b-ready', '*');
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
// Events go out in the order they were emitted: once this one is back, any
// of the two above that went to the page around this frame went before it.
let last = false;
await window.TavroShell.event.listen('framed-last', () => { last = true; });
await window.TavroShell.event.emit('framed-last', null);
while (!last && Date.now() - started < 20000) await new Promise((r) => setTimeout(r, 25));
await report('framed', {got, saved, last});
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
        service.page("/login", page(FIRST_PAGE.replace("__TOP_URL__", top_url)))
        service.page("/frame-a", page(FRAME_A))
        service.page("/frame-b", FRAME_B)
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

        with cases.case("a listener's events reach neither the frame's next document "
                        "nor the page around it"):
            after = inbox.get("nav-frame", timeout=60)
            check(after["url"] == harness.ORIGIN + "/frame-b", after["url"])
            check(after["count"] == 0, f"next document: {after['count']}, {after['leaked']}")
            top = inbox.get("nav-top")
            check(top["own"], "the page's own event, the sign that all went out, never came")
            check(top["count"] == 0, f"page around it: {top['count']}, {top['leaked']}")

        with cases.case("a listening service frame gets its own events"):
            framed = inbox.get("framed", timeout=60)
            path = str(sandbox.home / "Downloads" / "framed.txt")
            check(framed["saved"] == {"ok": True, "value": path}, framed["saved"])
            check(framed["last"], "the frame's last event, the sign that all went out, never came")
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
