"""What a page can make the shell take in through the bridge. A request to the
bridge scheme that names no command, or that comes from a frame nothing
admits, never reaches the shell's process, however large its body; an
admitted page's request is bounded too. Channel reads from frames that no
command taking a channel admits are refused, and a frame that may read
channels fills only its own origin's share, so the service page can still
open one."""

from pathlib import Path

import harness
from harness import check, page, reset_peak, status_kib, wait_for
from inbox import Inbox

MIB = 1 << 20
# The shell's growth while a refused body is on its way: "a few MiB" of its
# own work around the call, far below the body itself.
REFUSED_GROWTH = 8 * MIB

# A request straight to the bridge scheme, as any page can make one.
OWN_POST = """
async function ownPost(path, body) {
  try {
    const response = await fetch('tavro-ipc://localhost/' + path, {method: 'POST', body});
    return 'answered ' + response.status + ': ' + (await response.text()).slice(0, 200);
  } catch (error) {
    return 'failed';
  }
}
"""

# A frame that sends a large body when its parent asks, straight to the
# bridge scheme or through the page API, and says what became of it.
POSTER = OWN_POST + """
window.addEventListener('message', async (event) => {
  if (!event.data || !event.data.post) return;
  const {how, size} = event.data.post;
  let outcome;
  if (how === 'fetch') {
    outcome = await ownPost('save_download', new Uint8Array(size));
  } else {
    const result = await attempt('save_download', {filename: 'x.bin', content: '-'.repeat(size)});
    outcome = result.ok ? 'saved' : result.error;
  }
  window.parent.postMessage({posted: outcome}, '*');
});
window.parent.postMessage('ready', '*');
"""

# A frame that starts `count` channel reads of ids of its own, then reports
# how the ones that were answered within a second went.
READER = """
window.addEventListener('message', async (event) => {
  if (!event.data || !event.data.read) return;
  const hex = () => Array.from(crypto.getRandomValues(new Uint8Array(16)),
                               (b) => b.toString(16).padStart(2, '0')).join('');
  const answers = [];
  for (let i = 0; i < event.data.read; i++) {
    window.TavroShell.core.invoke('plugin:__channel__|fetch', {id: hex()}).then(
        (value) => answers.push('read'), (error) => answers.push(String(error)));
  }
  await new Promise((r) => setTimeout(r, 1000));
  const counts = {};
  for (const answer of answers) counts[answer] = (counts[answer] || 0) + 1;
  window.parent.postMessage({readers: counts}, '*');
});
window.parent.postMessage('ready', '*');
"""

SCRIPT = OWN_POST + """
const inbox = [];
window.addEventListener('message', (event) => inbox.push(event.data));
const next = async (test) => {
  for (;;) {
    const i = inbox.findIndex(test);
    if (i >= 0) return inbox.splice(i, 1)[0];
    await new Promise((r) => setTimeout(r, 50));
  }
};
async function frame(url, sandbox) {
  const f = document.createElement('iframe');
  if (sandbox) f.setAttribute('sandbox', sandbox);
  f.src = url;
  document.body.appendChild(f);
  await next((data) => data === 'ready');
  return f;
}
// The shell's peak memory is measured around each post.
async function measured(name, post) {
  await fetch('/go?case=' + encodeURIComponent(name), {cache: 'no-store'});
  const outcome = await post();
  await fetch('/done?case=' + encodeURIComponent(name), {cache: 'no-store'});
  return outcome;
}
const outcome = (result) => result.ok ? result.value : result.error;
const big = () => '-'.repeat(64 << 20);

const posts = {};
// The shell's first request of this kind sets up what every later one uses.
await ownPost('', new Uint8Array(1024));
for (const path of ['%00', '%zz', '']) {
  posts['fetch ' + path] = await measured('fetch ' + path,
                                          () => ownPost(path, new Uint8Array(64 << 20)));
}
posts['invoke NUL'] = await measured('invoke NUL',
                                     async () => outcome(await attempt('\\0', {x: big()})));
posts['invoke empty'] = await measured('invoke empty',
                                       async () => outcome(await attempt('', {x: big()})));
for (const [name, url, sandbox] of [['foreign', 'https://evil.example/poster', null],
                                    ['sandboxed', '/poster', 'allow-scripts']]) {
  const f = await frame(url, sandbox);
  for (const how of ['fetch', 'invoke']) {
    posts[name + ' ' + how] = await measured(name + ' ' + how, async () => {
      f.contentWindow.postMessage({post: {how, size: 256 << 20}}, '*');
      return (await next((data) => data && data.posted)).posted;
    });
  }
  f.remove();
}
// Last: the engine hands these bodies to the shell, whose memory keeps the
// room they took, which would hide the growth measured above.
posts['too large'] = outcome(await attempt('app_version', {x: '-'.repeat(40 << 20)}));
posts['within bounds'] = outcome(await attempt('app_version', {x: '-'.repeat(1 << 20)}));
{
  // A frame without a document of its own speaks for the page around it.
  const blank = document.createElement('iframe');
  document.body.appendChild(blank);
  const bridge = blank.contentWindow.TavroShell;
  posts['blank frame'] = !bridge ? 'no bridge' : await bridge.core.invoke(
      'app_version', {x: '-'.repeat(1 << 20)}).catch((error) => error);
  blank.remove();
}
await report('posts', {posts});

const download = () => attempt('plugin:updater|download',
                               {rid: 4294967295, onEvent: new window.TavroShell.core.Channel()});
const before = await download();
const readers = {};
for (const [name, url] of [['foreign', 'https://evil.example/reader'],
                           ['neighbour', 'https://sub.app.tavro.example/reader']]) {
  const f = await frame(url);
  f.contentWindow.postMessage({read: 300}, '*');
  readers[name] = (await next((data) => data && data.readers)).readers;
  f.remove();
}
await report('channels', {before, readers, after: await download()});
"""


def main(sandbox):
    cases = harness.Cases()
    service = sandbox.service
    inbox = Inbox(service)
    state = {"pid": None, "log": None, "before": {}, "growth": {}}

    def go(request):
        name = harness.query(request, "case")
        reset_peak(state["pid"])
        state["before"][name] = status_kib(state["pid"], "VmHWM")
        return 200, {"Content-Type": "text/plain", "Cache-Control": "no-store"}, b"go"

    def done(request):
        name = harness.query(request, "case")
        state["growth"][name] = (status_kib(state["pid"], "VmHWM") - state["before"][name]) * 1024
        return 200, {"Content-Type": "text/plain", "Cache-Control": "no-store"}, b"done"

    service.page("/login", page(SCRIPT))
    service.route("/go", go)
    service.route("/done", done)
    service.page("/poster", page(POSTER))
    service.page("evil.example/poster", page(POSTER))
    service.page("evil.example/reader", page(READER))
    service.page("sub.app.tavro.example/reader", page(READER))
    service.start()
    shell = sandbox.start_shell({"TAVRO_TRACE_PHASES": "1"})
    state["pid"], state["log"] = shell.proc.pid, shell.log.name
    try:
        posts = inbox.get("posts", timeout=120)["posts"]
        growth = state["growth"]

        def small_growth(name):
            check(growth[name] < REFUSED_GROWTH,
                  f"{name}: the shell grew by {growth[name] / MIB:.1f} MiB")

        with cases.case("a large request that names no command is stopped before the shell"):
            for path in ["%00", "%zz", ""]:
                check(posts[f"fetch {path}"] == "failed", posts)
                small_growth(f"fetch {path}")
            check(posts["invoke NUL"].startswith("the shell did not answer"), posts)
            small_growth("invoke NUL")
            check(posts["invoke empty"] == "the call names no command", posts)
            small_growth("invoke empty")

        for name, what in [("foreign", "a foreign frame"),
                           ("sandboxed", "a sandboxed frame of the service")]:
            with cases.case(f"a refused 256 MiB call from {what} never reaches the shell"):
                check(posts[f"{name} fetch"] == "failed", posts)
                small_growth(f"{name} fetch")
                refusal = "Command save_download not allowed by ACL"
                check(posts[f"{name} invoke"] == refusal, posts)
                small_growth(f"{name} invoke")

        with cases.case("the service page's requests are bounded, and work within the bound"):
            check(posts["too large"] == "the call's arguments are larger than 32 MiB", posts)
            check(posts["within bounds"] == "0.1.2", posts)
            check(posts["blank frame"] == "0.1.2", posts)

        channels = inbox.get("channels", timeout=60)
        with cases.case("a frame that may not take channels cannot read any"):
            refusal = "Command plugin:__channel__|fetch not allowed by ACL"
            check(channels["readers"]["foreign"] == {refusal: 300}, channels["readers"])
        with cases.case("an admitted frame fills only its own origin's share"):
            neighbour = channels["readers"]["neighbour"]
            check(neighbour == {"too many channels are open": 300 - 64}, neighbour)
        with cases.case("the service page still opens a channel after both"):
            check(not channels["before"]["ok"] and "channel" not in channels["before"]["error"],
                  channels["before"])
            check(channels["after"] == channels["before"], channels["after"])
    finally:
        shell.stop()
        service.stop()
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
