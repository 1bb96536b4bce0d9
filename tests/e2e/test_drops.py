"""Files dragged from another program onto the window, with a real X drag
(XDND) from a small GTK program that offers them as a file manager does: a
drop zone written for browsers gets the files' names, types, dates and
bytes in its drop event; the page hears of the drag through the framework's
events, with the paths and where the pointer is; a drop where the page takes
none leaves the application where it is; a drag that leaves the window
without a drop ends with "tavro://drag-leave" and no drop."""

import hashlib
import os
import subprocess
from pathlib import Path

import harness
from harness import check, page

HERE = Path(__file__).resolve().parent

# The left half of the page is a drop zone as browsers' pages write them;
# the right half takes no drops (it only reports that a drag is over it).
SCRIPT = """
const instance = Math.random().toString(36).slice(2);
const zone = document.createElement('div');
zone.style.cssText = 'position:fixed;left:0;top:0;width:50vw;height:100vh;background:#cde';
document.body.appendChild(zone);
const hex = (buffer) =>
  Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
let over = 0;
zone.addEventListener('dragover', (event) => {
  event.preventDefault();
  if (over++ === 0) report('dragover', {instance, types: Array.from(event.dataTransfer.types)});
});
zone.addEventListener('dragleave', () => { over = 0; });
zone.addEventListener('drop', async (event) => {
  event.preventDefault();
  over = 0;
  const transfer = event.dataTransfer;
  const files = [];
  for (const file of transfer.files) {
    files.push({name: file.name, size: file.size, type: file.type, lastModified: file.lastModified,
                sha256: hex(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()))});
  }
  const items = Array.from(transfer.items, (item) => [item.kind, item.type, !!item.getAsFile()]);
  report('drop', {instance, files, items, types: Array.from(transfer.types),
                  trusted: event.isTrusted});
});
let plain = 0;
document.addEventListener('dragover', (event) => {
  if (event.target !== zone && plain++ === 0) report('dragover-plain', {instance});
});
// A drop nothing takes ends with a dragleave, as any drag that goes away.
document.addEventListener('dragleave', () => { plain = 0; });
for (const name of ['tavro://drag-enter', 'tavro://drag-over', 'tavro://drag-drop',
                    'tavro://drag-leave']) {
  await window.TavroShell.event.listen(name, (message) =>
    report('framework', {instance, event: message.event, payload: message.payload}));
}
addEventListener('pagehide', () => report('left', {instance}));
await report('ready', {instance});
"""

TEXT = "olá, arquivo\n".encode()
BINARY = bytes(range(256)) * 300
MODIFIED = 1_700_000_000


class Drags:
    """The drag source beside the shell's window, one label for each group of
    items, and the mouse."""

    def __init__(self, sandbox, groups):
        self.x = sandbox.display.x
        items = [arg for group in groups for arg in ["+", *map(str, group)]][1:]
        self.source = subprocess.Popen(
            ["/usr/bin/python3", str(HERE / "drag_source.py"), *items],
            env=sandbox.display.env(), stdout=subprocess.PIPE, text=True)
        check(self.source.stdout.readline().strip() == "ready", "the drag source did not start")
        window = self.x("xdotool", "search", "--sync", "--onlyvisible", "--pid",
                        str(self.source.pid), "--name", "^Arquivos$",
                        check_rc=True).stdout.split()[0]
        geometry = self.x("xdotool", "getwindowgeometry", "--shell", window, check_rc=True).stdout
        values = {key: int(value) for key, value in
                  (line.split("=", 1) for line in geometry.split() if "=" in line)}
        part = values["HEIGHT"] // len(groups)
        self.grabs = [(values["X"] + values["WIDTH"] // 2, values["Y"] + part * i + part // 2)
                      for i in range(len(groups))]
        self.grab = self.grabs[0]

    def stop(self):
        self.source.terminate()
        self.source.wait(5)

    def start(self, to, group=0):
        """Presses on a label of the source and moves to `to`, as a hand does."""
        self.grab = self.grabs[group]
        self.x("xdotool", "mousemove", *map(str, self.grab), check_rc=True)
        self.x("xdotool", "mousedown", "1", check_rc=True)
        (x0, y0), (x1, y1) = self.grab, to
        for step in range(1, 21):
            self.x("xdotool", "mousemove", str(x0 + (x1 - x0) * step // 20),
                   str(y0 + (y1 - y0) * step // 20), check_rc=True)
        self.nudge(to)

    def nudge(self, at):
        self.x("xdotool", "mousemove", str(at[0] + 2), str(at[1] + 2), check_rc=True)
        self.x("xdotool", "mousemove", *map(str, at), check_rc=True)

    def release(self):
        self.x("xdotool", "mouseup", "1", check_rc=True)


def take(sandbox, kind, seen):
    """The next report of `kind`; every report on the way is kept in `seen`."""
    while True:
        item = sandbox.service.report(20)
        seen.append(item)
        check(item.get("kind") not in ("page-error", "script-error"), f"the page failed: {item}")
        if item.get("kind") == kind:
            return item


def framework(sandbox, event, seen):
    while True:
        item = take(sandbox, "framework", seen)
        if item["event"] == event:
            return item


def settle(sandbox, seen, since, position):
    """Waits until the shell has told the page of the file drag at
    `position` (in the window): the source sends the next place only once
    the one before is answered, so a release before that drops the files
    where the pointer was a move earlier."""
    want = {"x": position[0], "y": position[1]}

    def there(item):
        return item.get("event") == "tavro://drag-over" and item["payload"] == {"position": want}
    while not any(there(item) for item in seen[since:]):
        framework(sandbox, "tavro://drag-over", seen)


def main(sandbox):
    folder = sandbox.home / "Documentos"
    (folder / "Fotos").mkdir(parents=True)
    text, binary = folder / "nota.txt", folder / "relatório 2027.bin"
    text.write_bytes(TEXT)
    binary.write_bytes(BINARY)
    for path in (text, binary):
        os.utime(path, (MODIFIED, MODIFIED))
    dragged = [text, binary, folder / "Fotos"]

    sandbox.service.page("/login", page(SCRIPT))
    sandbox.service.start()
    shell = sandbox.start_shell()
    seen = []
    instance = take(sandbox, "ready", seen)["instance"]
    harness.wait_for(shell.is_visible, 10, what="the window to be shown")
    info = shell.window_info()
    left, top = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
    width, height = int(info["Width"]), int(info["Height"])
    zone = (left + width // 4, top + height // 2)
    plain = (left + 3 * width // 4, top + height // 2)

    drags = Drags(sandbox, [dragged, [harness.ORIGIN + "/outra", "https://evil.example/"]])
    cases = harness.Cases()
    before = sandbox.opened_urls()
    try:
        # Dropped where the page takes no drop, the engine loads what was
        # dropped in the page's place: the first link, which the window
        # admits, or else the foreign one, which would go to the desktop's
        # browser. The page stays, as the next drops on it show, and nothing
        # is handed out.
        with cases.case("a drop the page does not take leaves the application in place"):
            for group in (0, 1):
                since = len(seen)
                drags.start(plain, group)
                take(sandbox, "dragover-plain", seen)
                if group == 0:
                    settle(sandbox, seen, since, (plain[0] - left, plain[1] - top))
                drags.release()

        with cases.case("a drop zone gets the files as a browser gives them"):
            since = len(seen)
            drags.start(zone)
            over = take(sandbox, "dragover", seen)
            check("Files" in over["types"], f"a file drag's types lack Files: {over['types']}")
            settle(sandbox, seen, since, (zone[0] - left, zone[1] - top))
            drags.release()
            drop = take(sandbox, "drop", seen)
            check(drop["instance"] == instance, "the drop reached another page than the first")
            check(drop["trusted"], "the drop event is not the engine's own")
            expected = [
                {"name": "nota.txt", "size": len(TEXT), "type": "text/plain",
                 "lastModified": MODIFIED * 1000, "sha256": hashlib.sha256(TEXT).hexdigest()},
                {"name": "relatório 2027.bin", "size": len(BINARY), "type": "",
                 "lastModified": MODIFIED * 1000, "sha256": hashlib.sha256(BINARY).hexdigest()},
            ]
            check(drop["files"] == expected, f"dropped files: {drop['files']}")
            check(drop["items"] == [["file", "text/plain", True], ["file", "", True]],
                  f"dropped items: {drop['items']}")
            check(drop["types"][:1] == ["Files"], f"dropped types: {drop['types']}")

        with cases.case("the framework's drag events name the paths and the place"):
            def of(event):
                return [i for i in seen if i.get("event") == event]
            while len(of("tavro://drag-drop")) < 2:
                framework(sandbox, "tavro://drag-drop", seen)
            enters, drops = of("tavro://drag-enter"), of("tavro://drag-drop")
            # The links' drag carried no files: the framework says nothing of it.
            check(len(enters) == 2 and len(drops) == 2, f"events: {enters} {drops}")
            paths = [str(path) for path in dragged]
            for event, at in ((drops[0], plain), (drops[1], zone)):
                check(event["payload"] == {"paths": paths,
                                           "position": {"x": at[0] - left, "y": at[1] - top}},
                      f"drag-drop: {event['payload']}")
            check(enters[1]["payload"]["paths"] == paths, f"drag-enter: {enters[1]['payload']}")
            overs = [i["payload"] for i in of("tavro://drag-over")]
            check({"position": {"x": zone[0] - left, "y": zone[1] - top}} in overs,
                  f"no drag-over where the drop was: {overs[-3:]}")

        with cases.case("a drag that leaves without a drop ends with drag-leave"):
            drags.start(zone)
            take(sandbox, "dragover", seen)
            # Off the window, onto the bare desktop, where nothing takes it.
            for step in range(1, 11):
                drags.x("xdotool", "mousemove", str(zone[0] - (zone[0] - 5) * step // 10),
                        str(zone[1]), check_rc=True)
            left_event = framework(sandbox, "tavro://drag-leave", seen)
            check(left_event["payload"] is None, f"drag-leave: {left_event['payload']}")
            drags.release()
            # A drop after it is the next thing the page hears of.
            drags.start(zone)
            take(sandbox, "dragover", seen)
            drags.release()
            later = take(sandbox, "drop", seen)
            check(len(later["files"]) == 2, f"the later drop: {later['files']}")

        check(not [i for i in seen if i.get("kind") == "left"], "the page was left")
        opened = sandbox.opened_since(before)
        check(opened == [], f"a drop was handed to the desktop: {opened}")
        check({i.get("instance") for i in seen if "instance" in i} == {instance},
              "reports came from more than one page")
    finally:
        drags.stop()
    cases.finish()
    check(shell.proc.poll() is None, "the shell ended")


harness.run(main)
