"""The shell's commands as pages of the remote application see them: the six
commands with their replies, events and failure texts, the opener and dialog
services, the plug-ins' page scripts, and a restart that brings up a new
process."""

import base64
import json
import os
import signal
import sys
import time

import harness
from harness import PageDriver, check, driven_page, page, sh, wait_for
from inbox import Inbox, window_type, windows_of

DOWNLOAD_EVENT_TIMEOUT_MS = 30000

# Helpers every test page here shares: events are recorded as the page sees
# them, in arrival order, beside the moments the replies arrive.
PRELUDE = """
function waitFor(predicate, ms) {
  return new Promise((resolve) => {
    const started = Date.now();
    const poll = () => {
      if (predicate()) resolve(true);
      else if (Date.now() - started > ms) resolve(false);
      else setTimeout(poll, 25);
    };
    poll();
  });
}
const events = [];
const order = [];
await window.TavroShell.event.listen('download-finished', (message) => {
  events.push({raw: JSON.stringify(message.payload), keys: Object.keys(message.payload),
               payload: message.payload});
  order.push('event');
});
"""

PAYLOAD = bytes(range(256)) * 3 + "Tavro — ação".encode()

# (suggested name, base64 content, stored name, stored bytes)
SAVES = [
    ("report.pdf", base64.b64encode(PAYLOAD).decode(), "report.pdf", PAYLOAD),
    ("report.pdf", "aGk=", "report (1).pdf", b"hi"),
    ("empty.txt", "", "empty.txt", b""),
    ("", "ZA==", "download", b"d"),
    ("..\\../escape.txt", "ZXNj", "escape.txt", b"esc"),
    ("reports/2024/summary.pdf", "c3Vt", "summary.pdf", b"sum"),
]

BAD_CONTENT = [
    ("QUJ", "conteúdo inválido: Invalid padding"),
    ("Q", "conteúdo inválido: Invalid input length: 1"),
    ("QU D", "conteúdo inválido: Invalid symbol 32, offset 2."),
    ("QR==", "conteúdo inválido: Invalid last symbol 82, offset 1."),
    ("QUJD-A==", "conteúdo inválido: Invalid symbol 45, offset 4."),
]

ARGS_PREFIX = "invalid args `{}` for command `save_download`: "
# (case, arguments, key named in the refusal, exact text when the text is fixed)
BAD_ARGS = [
    ("missing content", {"filename": "args.txt"}, "content",
     ARGS_PREFIX.format("content") + "command save_download missing required key content"),
    ("missing filename", {"content": "aGk="}, "filename",
     ARGS_PREFIX.format("filename") + "command save_download missing required key filename"),
    ("content as a number", {"filename": "args.txt", "content": 5}, "content", None),
    ("filename as a list", {"filename": ["args.txt"], "content": "aGk="}, "filename", None),
    ("content as null", {"filename": "args.txt", "content": None}, "content", None),
]

LINK_URL = "https://tavro.example/ajuda?de=clique"
# (URL, refusal text or None when it is handed to the default handler)
OPEN_URLS = [
    ("https://tavro.example/ajuda?de=pagina", None),
    ("mailto:suporte@tavro.example", None),
    ("file:///etc/passwd", "Not allowed to open url file:///etc/passwd"),
    ("javascript:alert(1)", "Not allowed to open url javascript:alert(1)"),
]

DEEP_URL = "https://a.b.c.app.tavro.example/deep"

# The application's identity as pages can ask for it: (command, reply).
APP_INFO = [
    ("app_version", "0.1.2"),
    ("plugin:app|version", "0.1.2"),
    ("plugin:app|name", "Tavro"),
]

SERVICE_PAGE = PRELUDE + f"""
const basics = {{}};
for (const cmd of ['app_url', 'app_version', 'app_reachable', 'check_for_updates', 'nope']) {{
  basics[cmd] = await attempt(cmd);
}}
const update = basics.check_for_updates;
basics.update_keys = update.ok && update.value ? Object.keys(update.value) : null;
basics.info = {{}};
for (const [cmd] of {json.dumps(APP_INFO)}) {{
  basics.info[cmd] = await attempt(cmd);
}}
await report('basics', basics);

const saves = [];
for (const [filename, content] of {json.dumps([[s[0], s[1]] for s in SAVES])}) {{
  const before = events.length;
  order.length = 0;
  const result = await attempt('save_download', {{filename, content}});
  order.push('reply');
  const arrived = await waitFor(() => events.length > before, {DOWNLOAD_EVENT_TIMEOUT_MS});
  saves.push({{filename, result, order: order.slice(), event: arrived ? events[before] : null}});
}}
await report('saves', {{saves}});

// Refused saves, then one that succeeds: any event a refusal sent would
// arrive before that one's.
const before = events.length;
const content = {{}};
for (const [text] of {json.dumps([[c[0]] for c in BAD_CONTENT])}) {{
  content[text] = await attempt('save_download', {{filename: 'bad.bin', content: text}});
}}
const args = {{}};
for (const [name, value] of {json.dumps([[a[0], a[1]] for a in BAD_ARGS])}) {{
  args[name] = await attempt('save_download', value);
}}
const extra = await attempt('save_download',
    {{filename: 'extra.txt', content: 'aGk=', path: '/tmp/elsewhere.txt', overwrite: true}});
await waitFor(() => events.length > before, {DOWNLOAD_EVENT_TIMEOUT_MS});
await report('refusals', {{content, args, extra, events: events.slice(before)}});

const opened = {{}};
for (const [url] of {json.dumps([[u[0]] for u in OPEN_URLS])}) {{
  opened[url] = await attempt('plugin:opener|open_url', {{url}});
}}
await report('opener', {{opened}});

// Only a folder is ever shown: the item named must exist in one.
const saved = saves[0].result.value;
const revealed = {{}};
for (const [name, path] of [['file', saved], ['inside a file', saved + '/x'],
                            ['relative', 'Downloads/report.pdf'], ['missing', saved + '.nope']]) {{
  revealed[name] = await attempt('plugin:opener|reveal_item_in_dir', {{path}});
}}
await report('reveal', {{revealed}});

let answer;
try {{
  answer = {{ok: true, value: await confirm('Excluir o arquivo?')}};
}} catch (error) {{
  answer = {{ok: false, error, type: typeof error}};
}}
await report('confirm', answer);

document.body.insertAdjacentHTML('afterbegin',
  '<a id="link" href="{LINK_URL}" target="_blank" style="position:fixed;left:0;top:0;' +
  'width:600px;height:300px;display:block;background:#cde">Ajuda</a>');
let clicks = 0;
// Registered after the opener's listener, so it sees what that one did; a
// click the opener leaves alone is the page's, which keeps it in the window.
window.addEventListener('click', (event) => {{
  clicks += 1;
  const prevented = event.defaultPrevented;
  if (!prevented) event.preventDefault();
  report('click', {{n: clicks, prevented, alt: event.altKey, trusted: event.isTrusted,
                    url: location.href}});
}});
await report('ready-for-clicks');
await waitFor(() => clicks >= 2, 120000);

alert(42);
await report('alert-returned');
location.href = '{DEEP_URL}';
"""

DEEP_PAGE = """
await report('subdomain', {
  url: location.href,
  app_url: await attempt('app_url'),
  save: await attempt('save_download', {filename: 'deep.txt', content: 'ZGVlcA=='}),
});
"""


def expect_refusal(result, text, what):
    answer = {k: v for k, v in result.items() if k != "kind"}
    check(answer == {"ok": False, "error": text, "type": "string"}, f"{what}: {result}")


def service_page_commands(sandbox, cases):
    service = sandbox.service
    inbox = Inbox(service)
    downloads = sandbox.home / "Downloads"
    service.page("/login", page(SERVICE_PAGE))
    service.page("a.b.c.app.tavro.example/deep", page(DEEP_PAGE))
    # Saved files have a default program too, which the reveal must never use.
    desktop = sandbox.tmp / "xdg-data" / "applications" / "tavro-test-opener.desktop"
    desktop.write_text(desktop.read_text().replace("inode/directory;",
                                                   "inode/directory;application/pdf;"))
    mimeapps = sandbox.tmp / "xdg-config" / "mimeapps.list"
    mimeapps.write_text(mimeapps.read_text() + "application/pdf=tavro-test-opener.desktop\n")
    shell = sandbox.start_shell()

    with cases.case("app_url and app_reachable from the service page"):
        basics = inbox.get("basics")
        check(basics["app_url"] == {"ok": True, "value": harness.START_URL}, basics["app_url"])
        check(basics["app_reachable"] == {"ok": True, "value": True}, basics["app_reachable"])

    with cases.case("the application's version and name, from the shell and the app service"):
        for cmd, reply in APP_INFO:
            answer = basics["info"][cmd]
            check(answer == {"ok": True, "value": reply}, f"{cmd}: {answer}")

    with cases.case("check_for_updates carries an honest failure, available before error"):
        update = basics["check_for_updates"]
        check(update["ok"], update)
        check(basics["update_keys"] == ["available", "error"], basics["update_keys"])
        value = update["value"]
        check(value["available"] is None, value)
        check(isinstance(value["error"], str) and value["error"].strip(), value)

    with cases.case("a name that is granted to nobody is refused by the access check"):
        expect_refusal(basics["nope"], "Command nope not allowed by ACL", "nope")

    with cases.case("save_download writes the bytes, announces the file, then replies"):
        saves = inbox.get("saves")["saves"]
        check(len(saves) == len(SAVES), saves)
        for (name, _, stored, data), save in zip(SAVES, saves):
            path = str(downloads / stored)
            what = f"saving {name!r}"
            check(save["result"] == {"ok": True, "value": path}, f"{what}: {save['result']}")
            check(save["event"] is not None, f"{what}: no download-finished event")
            expected_raw = '{"success":true,"path":' + json.dumps(path) + "}"
            check(save["event"]["raw"] == expected_raw, f"{what}: event {save['event']['raw']}")
            check(save["order"] == ["event", "reply"], f"{what}: page saw {save['order']}")
            check((downloads / stored).read_bytes() == data, f"{what}: wrong bytes in {stored}")
        check(not (sandbox.home.parent / "escape.txt").exists(), "a name escaped the folder")

    with cases.case("undecodable content and bad arguments are refused and write nothing"):
        refusals = inbox.get("refusals")
        for text, expected in BAD_CONTENT:
            expect_refusal(refusals["content"][text], expected, f"content {text!r}")
        for name, _, key, exact in BAD_ARGS:
            result = refusals["args"][name]
            if exact:
                expect_refusal(result, exact, name)
            else:
                check(not result["ok"] and result["type"] == "string", f"{name}: {result}")
                prefix = ARGS_PREFIX.format(key)
                check(result["error"].startswith(prefix) and len(result["error"]) > len(prefix),
                      f"{name}: {result['error']!r}")

    with cases.case("unknown argument keys are ignored"):
        path = str(downloads / "extra.txt")
        check(refusals["extra"] == {"ok": True, "value": path}, refusals["extra"])
        check((downloads / "extra.txt").read_bytes() == b"hi", "wrong bytes in extra.txt")
        check(not os.path.exists("/tmp/elsewhere.txt"), "the unknown `path` key was used")

    with cases.case("refused saves emit no download-finished"):
        payloads = [e["payload"] for e in refusals["events"]]
        check(payloads == [{"success": True, "path": path}], payloads)
        stored = sorted(p.name for p in downloads.iterdir())
        expected = sorted({s[2] for s in SAVES} | {"extra.txt"})
        check(stored == expected, f"Downloads holds {stored}")

    with cases.case("open_url hands web and mail links to the default handler, nothing else"):
        opened = inbox.get("opener")["opened"]
        for url, refusal in OPEN_URLS:
            if refusal:
                expect_refusal(opened[url], refusal, url)
            else:
                check(opened[url]["ok"], f"{url}: {opened[url]}")
        allowed = [u for u, r in OPEN_URLS if r is None]
        wait_for(lambda: all(u in sandbox.opened_urls() for u in allowed), 20,
                 what="the default handler to receive the links")
        handed = sandbox.opened_urls()
        check(not any(u.startswith(("file:", "javascript:")) for u in handed), handed)

    with cases.case("reveal_item_in_dir shows only the folder of an item that is in one"):
        revealed = inbox.get("reveal")["revealed"]
        check(revealed["file"] == {"ok": True, "value": None}, revealed["file"])
        for name in ("inside a file", "relative", "missing"):
            result = revealed[name]
            check(not result["ok"] and result["type"] == "string", f"{name}: {result}")
        # The handler is given a local folder as its path.
        folder = str(downloads)
        wait_for(lambda: folder in sandbox.opened_urls(), 20,
                 what="the folder to be shown")
        # Every reveal had returned when the page reported, and each starts
        # its handler before it returns: once those have finished, all is in.
        opened = sandbox.opened_since([])
        check(not any(u.endswith((".pdf", "/x")) for u in opened), opened)

    main_window = int(shell.window_id(), 0)

    with cases.case("confirm asks in a dialog and answers the user's no as false"):
        boxes = wait_for(
            lambda: [w for w in windows_of(sandbox, shell.proc.pid) if w != main_window], 20,
            what="the dialog of confirm")
        check(len(boxes) == 1, f"windows: {boxes}")
        # Closing the dialog is the user's no. On a busy machine the window
        # manager can list the dialog before it takes a close for it; a
        # dialog still up after a close is closed again, as a user would.
        for attempt in range(3):
            sandbox.display.x("wmctrl", "-i", "-c", hex(boxes[0]), check_rc=True)
            deadline = time.monotonic() + 2
            while boxes[0] in windows_of(sandbox, shell.proc.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if boxes[0] not in windows_of(sandbox, shell.proc.pid):
                break
            print(f"the dialog of confirm was still up after close {attempt + 1}", file=sys.stderr)
        answer = inbox.get("confirm")
        check((answer["ok"], answer.get("value")) == (True, False), f"confirm answered {answer}")
        check(windows_of(sandbox, shell.proc.pid) == [main_window],
              f"windows: {windows_of(sandbox, shell.proc.pid)}")

    inbox.get("ready-for-clicks")
    wid = shell.window_id()
    with cases.case("a click on a new-window https link goes to the default handler"):
        sandbox.display.x("xdotool", "mousemove", "--window", wid, "300", "150", "click", "1",
                          check_rc=True)
        click = inbox.get("click")
        check(click["n"] == 1 and click["trusted"], click)
        check(click["prevented"], f"the opener left the click: {click}")
        check(click["url"] == harness.START_URL, click)
        wait_for(lambda: LINK_URL in sandbox.opened_urls(), 20, what="the link to be handed on")

    with cases.case("the same click with Alt held is left to the page"):
        # The window manager takes presses made with Alt held (they move
        # windows), so Alt goes down between press and release: the page's
        # click still carries it, as the click comes with the release.
        sandbox.display.x("xdotool", "mousemove", "--window", wid, "300", "150", "mousedown", "1",
                          "keydown", "alt", "mouseup", "1", "keyup", "alt", check_rc=True)
        click = inbox.get("click")
        check(click["n"] == 2 and click["alt"] and click["trusted"], click)
        check(not click["prevented"], f"the opener took the Alt click: {click}")
        check(click["url"] == harness.START_URL, click)

    with cases.case("alert shows a native message box and returns at once"):
        inbox.get("alert-returned")
        boxes = wait_for(
            lambda: [w for w in windows_of(sandbox, shell.proc.pid) if w != main_window], 20,
            what="a message box of the shell")
        check(len(boxes) == 1, f"windows: {boxes}")
        check("_NET_WM_WINDOW_TYPE_DIALOG" in window_type(sandbox, boxes[0]),
              window_type(sandbox, boxes[0]))
        sandbox.display.x("wmctrl", "-i", "-c", hex(boxes[0]), check_rc=True)
        wait_for(lambda: boxes[0] not in windows_of(sandbox, shell.proc.pid), 10,
                 what="the message box to close")

    with cases.case("a page on a deep subdomain of the service host may call the commands"):
        deep = inbox.get("subdomain")
        check(deep["url"] == DEEP_URL, deep)
        check(deep["app_url"] == {"ok": True, "value": harness.START_URL}, deep["app_url"])
        path = str(downloads / "deep.txt")
        check(deep["save"] == {"ok": True, "value": path}, deep["save"])
        check((downloads / "deep.txt").read_bytes() == b"deep", "wrong bytes in deep.txt")

    with cases.case("the link was handed on once, the Alt click not at all"):
        check(sandbox.opened_urls().count(LINK_URL) == 1, sandbox.opened_urls())
        check(shell.proc.poll() is None, "the shell ended")
    shell.stop()


MISSING_FOLDER_PAGE = PRELUDE + """
let marker = false;
await window.TavroShell.event.listen('test-marker', () => { marker = true; });
const result = await attempt('save_download', {filename: 'lost.txt', content: 'aGk='});
// Events reach the page in the order they were sent, so once the marker is
// here an event of the failed save would be here too.
await window.TavroShell.event.emit('test-marker', null);
const arrived = await waitFor(() => marker, 30000);
await report('missing-folder', {result, events, arrived});
"""


def missing_download_folder(sandbox, cases):
    missing = sandbox.tmp / "no-such-folder"
    sandbox.service.page("/login", page(MISSING_FOLDER_PAGE))
    inbox = Inbox(sandbox.service)
    shell = sandbox.start_shell(env={"XDG_DOWNLOAD_DIR": str(missing)})
    with cases.case("a Downloads folder that does not exist fails with the system's text"):
        reported = inbox.get("missing-folder")
        expect_refusal(reported["result"], "No such file or directory (os error 2)", "save")
        check(reported["arrived"], "the marker event never arrived")
        check(reported["events"] == [], f"events: {reported['events']}")
        check(not missing.exists(), "the folder was created")
        check(not (sandbox.home / "Downloads" / "lost.txt").exists(), "saved in $HOME instead")
    shell.stop()


# Saves on demand: `quads` times "AAAA" (three zero bytes each), or the
# order's own base64 content.
FULL_FOLDER_PAGE = driven_page({
    "save": "return await attempt('save_download', {filename: order.filename, "
            "content: order.quads ? 'AAAA'.repeat(order.quads) : order.content});",
})
NO_SPACE = "No space left on device (os error 28)"


def full_download_folder(sandbox, cases):
    """Downloads on a 1 MiB file system: a save that does not fit is refused
    with the system's text and leaves nothing, not even a part, behind."""
    small = sandbox.tmp / "small"
    small.mkdir()
    sh("mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tavro-small", small)
    try:
        sandbox.service.page("/login", FULL_FOLDER_PAGE)
        driver = PageDriver(sandbox.service)
        shell = sandbox.start_shell(env={"XDG_DOWNLOAD_DIR": str(small)})
        driver.wait_ready()

        def entries():
            return sorted(p.name for p in small.iterdir())

        with cases.case("a save larger than the free space leaves nothing behind"):
            reply = driver.order("save", filename="report.bin", quads=700_000)
            check(reply == {"ok": False, "error": NO_SPACE, "type": "string"}, f"reply {reply}")
            check(entries() == [], f"left behind: {entries()}")

        with cases.case("on a full file system even a tiny save leaves nothing behind"):
            with open(small / "filler", "wb", buffering=0) as filler:
                try:
                    while True:
                        filler.write(b"\0" * 4096)
                except OSError:
                    pass
            reply = driver.order("save", filename="note.txt", content="aGk=")
            check(reply == {"ok": False, "error": NO_SPACE, "type": "string"}, f"reply {reply}")
            check(entries() == ["filler"], f"left behind: {entries()}")

        with cases.case("with room again the same save is whole under its own name"):
            (small / "filler").unlink()
            reply = driver.order("save", filename="note.txt", content="aGk=")
            check(reply == {"ok": True, "value": str(small / "note.txt")}, f"reply {reply}")
            check((small / "note.txt").read_bytes() == b"hi", "wrong bytes in note.txt")
            check(entries() == ["note.txt"], f"folder holds {entries()}")
        shell.stop()
    finally:
        sh("umount", "-l", small)


TOO_DEEP = "the arguments of a call may not nest deeper than 256 levels"

# Arguments nested far deeper than any command takes, sent as a raw body
# straight to the bridge scheme (the page's JSON.stringify gives up long
# before) and through the page API; the shell refuses each, for every
# command, and goes on answering. Through the page API a small call travels
# as a message of the content extension and one of more than 64 KiB as a
# request to the bridge scheme: both are judged alike. The content process
# lets a request to the bridge scheme go only with the key of a document
# that may call its command; a page learns its own key by watching the
# bridge's requests, and then sends what it likes.
NESTED_PAGE = """
const nested = (n) => '['.repeat(n) + ']'.repeat(n);
const pageFetch = window.fetch;
let key = null;
window.fetch = function (url, init) {
  if (String(url).startsWith('tavro-ipc:')) key = new URL(url).searchParams.get('document');
  return pageFetch.call(this, url, init);
};
await attempt('app_version', {padding: 'x'.repeat(100000)});
window.fetch = pageFetch;
const raw = {keyed: typeof key === 'string' && key.length > 0};
for (const cmd of ['plugin:event|emit', 'app_version', 'save_download', 'nope']) {
  try {
    const response = await fetch('tavro-ipc://localhost/' + encodeURIComponent(cmd) +
                                 '?document=' + key, {
      method: 'POST', body: '{"event":"nested","filename":"nested.txt","payload":' + nested(200000) + '}'});
    raw[cmd] = {status: response.status, body: await response.text()};
  } catch (error) {
    raw[cmd] = {error: String(error)};
  }
}
// A name that is no UTF-8 is refused like any other name nobody is granted.
try {
  const response = await fetch('tavro-ipc://localhost/%FF%FE?document=' + key,
                               {method: 'POST', body: '{}'});
  raw.invalidName = {status: response.status, body: await response.text()};
} catch (error) {
  raw.invalidName = {error: String(error)};
}
const api = await attempt('plugin:event|emit', {event: 'nested', payload: JSON.parse(nested(300))});
const shallow = await attempt('plugin:event|emit', {event: 'nested', payload: JSON.parse(nested(100))});
const wide = 'x'.repeat(100000);
const large = await attempt('plugin:event|emit', {event: 'nested', payload: [JSON.parse(nested(100)), wide]});
const largeDeep = await attempt('plugin:event|emit', {event: 'nested', payload: [JSON.parse(nested(300)), wide]});
await report('nested', {raw, api, shallow, large, largeDeep, version: await attempt('app_version')});
"""


def deep_arguments(sandbox, cases):
    sandbox.service.page("/login", page(NESTED_PAGE))
    inbox = Inbox(sandbox.service)
    shell = sandbox.start_shell()
    with cases.case("arguments nested too deep are refused for every command, before parsing"):
        deep = inbox.get("nested", timeout=60)
        check(deep["raw"].pop("keyed"), "the page did not see its request key")
        # A name granted to nobody never leaves the content process.
        for cmd in ["invalidName", "nope"]:
            stopped = deep["raw"].pop(cmd)
            check("error" in stopped, f"{cmd}: {stopped}")
        for cmd, answer in deep["raw"].items():
            check(answer == {"status": 400, "body": json.dumps(TOO_DEEP)}, f"{cmd}: {answer}")
        expect_refusal(deep["api"], TOO_DEEP, "300 levels through the page API")
        expect_refusal(deep["largeDeep"], TOO_DEEP, "300 levels in a call of over 64 KiB")
        check(deep["shallow"] == {"ok": True, "value": None}, deep["shallow"])
        check(deep["large"] == {"ok": True, "value": None}, deep["large"])
        check(deep["version"] == {"ok": True, "value": "0.1.2"}, deep["version"])
        check(shell.proc.poll() is None, f"the shell ended with {shell.proc.returncode}")
        check(not (sandbox.home / "Downloads" / "nested.txt").exists(), "a deep call saved a file")
    shell.stop()


def successors(shell):
    """Instances of the shell started by the given one: they inherit its
    session. A new version on its first start runs from its staged file
    beside the program (".<name>.update"), watched by the program itself."""
    out = sh("pgrep", "-s", str(shell.proc.pid), check_rc=False).stdout
    pids = [int(p) for p in out.split() if int(p) != shell.proc.pid]
    binary = os.path.realpath(shell.binary)
    folder, name = os.path.split(binary)
    ours = {binary, os.path.join(folder, f".{name}.update")}

    def executable(pid):
        try:
            return os.path.realpath(os.readlink(f"/proc/{pid}/exe"))
        except OSError:
            return ""
    return [p for p in pids if executable(p) in ours]


def end_process(pid):
    """Ends a process this test started indirectly (not our child)."""
    def gone():
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(") ", 1)[1].startswith("Z")
        except FileNotFoundError:
            return True
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not gone():
            time.sleep(0.05)
        if gone():
            return


def restart(sandbox, cases):
    service = sandbox.service
    visits = []
    first = page("""
      await report('restarting');
      window.TavroShell.core.invoke('restart', {}).then(
        (value) => report('restart-settled', {ok: true, value}),
        (error) => report('restart-settled', {ok: false, error}));
    """).encode()
    again = page("await report('loaded-again', {url: location.href});").encode()

    def login(_request):
        visits.append(time.monotonic())
        return 200, {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}, \
            (first if len(visits) == 1 else again)

    service.route("/login", login)
    inbox = Inbox(service)
    shell = sandbox.start_shell()
    started = []
    try:
        with cases.case("restart ends the process with 0 without answering the page"):
            inbox.get("restarting")
            check(shell.wait(30) == 0, f"exit status {shell.proc.returncode}")
        with cases.case("restart starts the same program again, which shows its window"):
            started.extend(wait_for(lambda: successors(shell), 15, what="a new instance"))
            check(len(started) == 1, f"new instances: {started}")
            new_pid = started[0]

            def visible():
                out = sandbox.display.x("xdotool", "search", "--all", "--pid", str(new_pid),
                                        "--name", "^Tavro$").stdout.split()
                return out and "IsViewable" in sandbox.display.x("xwininfo", "-id",
                                                                  out[0]).stdout
            wait_for(visible, 30, what="the new instance's window")
            check(inbox.get("loaded-again")["url"] == harness.START_URL, "new instance's page")
            check("restart-settled" not in inbox.kinds_so_far(),
                  f"the restart call settled: {inbox.held}")
    finally:
        for pid in started or successors(shell):
            end_process(pid)


def main(sandbox):
    cases = harness.Cases()
    sandbox.service.start()
    service_page_commands(sandbox, cases)
    missing_download_folder(sandbox, cases)
    full_download_folder(sandbox, cases)
    deep_arguments(sandbox, cases)
    restart(sandbox, cases)
    sandbox.service.stop()
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
