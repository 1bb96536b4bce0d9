"""Large arguments: a page hands the shell megabytes of base64. The content
process carries canonical base64 to the shell decoded, beside the call;
anything else goes as text and is judged by the shell as before. Either way
the page sees the same replies and texts. Only frames whose calls the access
check admits may hand arguments over."""

import hashlib

import harness
from harness import check, page, reset_peak, status_kib
from inbox import Inbox

SIZE = 16 << 20  # bytes; about 22 MB of base64 text

SCRIPT = """
const size = %(size)d;
const bytes = new Uint8Array(size);
for (let i = 0; i < size; i += 65536) {
  crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 65536)));
}
function toBase64(data) {
  if (typeof data.toBase64 === 'function') return data.toBase64();
  let text = '';
  for (let i = 0; i < data.length; i += 30000) {
    text += btoa(String.fromCharCode.apply(null, data.subarray(i, i + 30000)));
  }
  return text;
}
const content = toBase64(bytes);
const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)))
    .map((b) => b.toString(16).padStart(2, '0')).join('');
const exposed = '__tavroHandOver' in window;

// The shell's peak memory is measured around this call.
await fetch('/go', {cache: 'no-store'});
const saved = await attempt('save_download', {filename: 'large.bin', content});
await fetch('/done', {cache: 'no-store'});

const faulty = {};
const spaced = content.slice(0, 2000001) + ' ' + content.slice(2000002);
faulty.space = await attempt('save_download', {filename: 'no.bin', content: spaced});
const accented = content.slice(0, 1500000) + '\\u00e9' + content.slice(1500001);
faulty.accent = await attempt('save_download', {filename: 'no.bin', content: accented});
// Padding that would end a valid first megabyte, with more text after it.
const padded = content.slice(0, 1048572) + 'AA==' + content.slice(1048576);
faulty.midpad = await attempt('save_download', {filename: 'no.bin', content: padded});
faulty.unpadded = await attempt('save_download',
                                {filename: 'no.bin', content: content.slice(0, -4) + 'QUJ'});

// A command that never declared a decoded argument gets the page's text back.
let heard = null;
await window.TavroShell.event.listen('large', (message) => { heard = message.payload; });
const emitted = await attempt('plugin:event|emit', {event: 'large', payload: content});
for (let i = 0; i < 200 && heard === null; i++) await new Promise((r) => setTimeout(r, 50));
const echoed = heard === content;

await report('large', {exposed, digest, saved, faulty, emitted, echoed,
                       heardLength: heard === null ? null : heard.length});

// A foreign frame in the page hands over large arguments of its own while the
// page's save is on its way: it must not push the page's out.
const flooded = [];
window.addEventListener('message', (event) => {
  if (event.data && event.data.flooded) flooded.push(event.data.flooded);
});
const frame = document.createElement('iframe');
const ready = new Promise((resolve) => {
  window.addEventListener('message', (event) => { if (event.data === 'flood-ready') resolve(); });
});
frame.src = 'https://evil.example/flood';
document.body.appendChild(frame);
await ready;
const rounds = [];
for (let round = 0; round < 3; round++) {
  // The frame's hand-overs are sent after the page's own and before its call.
  frame.contentWindow.postMessage('flood', '*');
  rounds.push(await attempt('save_download',
                            {filename: 'mine.bin', content: content.slice(0, 2 << 20)}));
  for (let i = 0; i < 400 && flooded.length <= round; i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
}
await report('flood', {rounds, flooded});
"""

FLOOD = """
const text = 'QUJD'.repeat(300000);  // above the hand-over threshold
window.addEventListener('message', async (event) => {
  if (event.data !== 'flood') return;
  const calls = [];
  for (let i = 0; i < 24; i++) {
    calls.push(attempt('save_download', {filename: 'evil.bin', content: text}));
  }
  const results = await Promise.all(calls);
  window.parent.postMessage({flooded: results.map((r) => r.ok ? 'ok' : r.error)}, '*');
});
window.parent.postMessage('flood-ready', '*');
"""


def main(sandbox):
    cases = harness.Cases()
    service = sandbox.service
    inbox = Inbox(service)
    downloads = sandbox.home / "Downloads"
    state = {"pid": None, "before": None, "growth": None}

    def go(_request):
        reset_peak(state["pid"])
        state["before"] = status_kib(state["pid"], "VmHWM")
        return 200, {"Content-Type": "text/plain", "Cache-Control": "no-store"}, b"go"

    def done(_request):
        state["growth"] = (status_kib(state["pid"], "VmHWM") - state["before"]) * 1024
        return 200, {"Content-Type": "text/plain", "Cache-Control": "no-store"}, b"done"

    service.page("/login", page(SCRIPT % {"size": SIZE}))
    service.route("/go", go)
    service.route("/done", done)
    service.page("/flood", page(FLOOD))
    service.start()
    shell = sandbox.start_shell()
    state["pid"] = shell.proc.pid
    result = inbox.get("large", timeout=120)
    text_length = (SIZE + 2) // 3 * 4

    with cases.case("the hand-over function is gone before page scripts run"):
        check(result["exposed"] is False, result["exposed"])

    with cases.case("a large save_download stores exactly the page's bytes"):
        path = downloads / "large.bin"
        check(result["saved"] == {"ok": True, "value": str(path)}, result["saved"])
        check(hashlib.sha256(path.read_bytes()).hexdigest() == result["digest"],
              "large.bin differs from the page's bytes")

    with cases.case("its text never passes through the shell's memory"):
        # Carried as text, the call's body alone would be in the shell twice.
        growth = state["growth"]
        check(growth is not None and growth < text_length,
              f"the shell's peak grew by {growth} bytes for a text of {text_length}")

    with cases.case("large text that is no canonical base64 gets the decoder's exact fault"):
        faulty = result["faulty"]
        expected = {
            "space": "conteúdo inválido: Invalid symbol 32, offset 2000001.",
            "accent": "conteúdo inválido: Invalid symbol 195, offset 1500000.",
            "midpad": "conteúdo inválido: Invalid symbol 61, offset 1048574.",
            "unpadded": "conteúdo inválido: Invalid padding",
        }
        for name, text in expected.items():
            check(faulty[name] == {"ok": False, "error": text, "type": "string"},
                  f"{name}: {faulty[name]}")
        check(not (downloads / "no.bin").exists(), "a refused save wrote a file")

    with cases.case("commands that take text get large base64 text unchanged"):
        check(result["emitted"]["ok"], result["emitted"])
        check(result["echoed"], f"heard {result['heardLength']} characters of {text_length}")

    with cases.case("a foreign frame's hand-overs neither push out the page's nor are kept"):
        flood = inbox.get("flood", timeout=120)
        for i, answer in enumerate(flood["rounds"]):
            check(answer == {"ok": True, "value": str(downloads / ("mine.bin" if i == 0 else
                                                                   f"mine ({i}).bin"))},
                  f"round {i}: {answer}")
        refusal = "Command save_download not allowed by ACL"
        check(len(flood["flooded"]) == 3 and
              all(answers == [refusal] * 24 for answers in flood["flooded"]), flood["flooded"])
        check(not (downloads / "evil.bin").exists(), "the foreign frame saved a file")

    service.stop()
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
