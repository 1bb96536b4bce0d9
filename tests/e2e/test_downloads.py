"""Downloads the web view starts by itself: they land in the Downloads folder
under free names, never replacing or following anything there, and the pages
hear of each one, under its final path, through "download-finished"."""

import io
import json
import socket
import time

import harness
from harness import check, page

BODY = b"%PDF-1.4 tavro test\n" * 4000

# The test page clicks one link at a time and reports the event it then gets.
SCRIPT = """
const events = [];
await window.TavroShell.event.listen('download-finished', (message) => {
  events.push({raw: JSON.stringify(message.payload), keys: Object.keys(message.payload),
               payload: message.payload});
});
const waitEvent = async (count) => {
  for (let i = 0; i < 400 && events.length < count; i++) await new Promise((r) => setTimeout(r, 50));
  return events[count - 1] || null;
};
const links = %s;
for (const [i, link] of links.entries()) {
  const a = document.createElement('a');
  a.href = link.blob ? URL.createObjectURL(new Blob([link.blob])) : link.href;
  if (link.download !== undefined) a.download = link.download;
  a.textContent = 'link ' + i;
  document.body.appendChild(a);
  if (link.alongside) {
    // A page's own save of the same name while the web view's download of
    // it is still under way.
    a.click();
    await new Promise((r) => setTimeout(r, 1000));
    const saved = await attempt('save_download', {filename: link.alongside, content: btoa('page')});
    await report('saved', {id: link.id, saved});
    await waitEvent(i + 2);
    await report('event', {id: link.id, event: events[i + 1], before: events[i]});
    continue;
  }
  a.click();
  await report('event', {id: link.id, event: await waitEvent(i + 1 + %d)});
}
await report('done');
"""


def attachment(name=None, body=BODY, content_type="application/pdf"):
    disposition = "attachment" if name is None else f'attachment; filename="{name}"'
    headers = {"Content-Type": content_type, "Content-Disposition": disposition}
    return lambda request: (200, headers, body)


def plain(content_type, body=BODY):
    return lambda request: (200, {"Content-Type": content_type}, body)


def hang_up(request):
    """Closes the connection; what the server would still write goes nowhere."""
    request.close_connection = True
    request.connection.shutdown(socket.SHUT_RDWR)
    request.wfile = io.BytesIO()
    return 200, {}, b""


def cut_short(filename, promised, sent):
    """Promises `promised` bytes of an attachment, sends `sent` and hangs up."""
    def respond(request):
        request.send_response(200)
        request.send_header("Content-Type", "application/octet-stream")
        request.send_header("Content-Disposition", f'attachment; filename="{filename}"')
        request.send_header("Content-Length", str(promised))
        request.end_headers()
        request.wfile.write(b"x" * sent)
        request.wfile.flush()
        return hang_up(request)
    return respond


def paused(name):
    """Sends half the body, waits 2.5 s, then sends the rest: the engine has
    chosen its file by then and is still writing."""
    def handler(request):
        request.send_response(200)
        request.send_header("Content-Type", "application/pdf")
        request.send_header("Content-Disposition", f'attachment; filename="{name}"')
        request.send_header("Content-Length", str(len(BODY)))
        request.end_headers()
        request.wfile.write(BODY[:len(BODY) // 2])
        request.wfile.flush()
        time.sleep(2.5)
        request.wfile.write(BODY[len(BODY) // 2:])
        request.wfile.flush()
        request.close_connection = True
        request.wfile = io.BytesIO()
        return 200, {}, b""
    return handler


# (id, link, route handler, expected file name or None, expected success)
CASES = [
    ("attachment", {"href": "/files/report.pdf"}, attachment("report.pdf"), "report (1).pdf", True),
    ("a[download]", {"href": "/files/data.csv", "download": "data.csv"},
     plain("text/csv"), "data (2).csv", True),
    ("empty proposal keeps the escape", {"href": "/files/empty/report%20final.pdf"},
     attachment(""), "report%20final.pdf", True),
    ("the engine's proposal decodes", {"href": "/files/decoded/report%20final.pdf"},
     attachment(None), "report final.pdf", True),
    ("no proposal and no segment", {"href": "/files/folder/"}, attachment(""), "download", True),
    # Names beside these that the engine would write through are taken.
    ("planted partial files", {"href": "/files/planted.bin"}, attachment("planted.bin"),
     "planted.bin", True),
    ("a planted link", {"href": "/files/linked.bin"}, attachment("linked.bin"), "linked.bin",
     True),
    ("a type the engine cannot show", {"href": "/files/archive.zip"},
     plain("application/zip"), "archive.zip", True),
    # Files a page makes itself, the way web applications export.
    ("a blob the page made", {"href": None, "blob": "made by the page", "download": "export.txt"},
     None, "export.txt", True),
    ("a data: URL", {"href": "data:text/plain,made%20by%20a%20URL", "download": "url.txt"}, None,
     "url.txt", True),
    ("hung up mid-body", {"href": "/files/broken.bin"},
     cut_short("broken.bin", 100000, 20000), "broken.bin", False),
    # A link that hangs up before its body is a failed navigation: the engine
    # turns a link into a download only once data arrives. A download link is
    # a download from the start. The engine gives it up before it asks for a
    # destination, so no path is known.
    ("hung up before the body", {"href": "/files/empty-failure.bin",
                                 "download": "empty-failure.bin"},
     cut_short("empty-failure.bin", 5000, 0),
     None, False),
]


CONTENTS = {"a blob the page made": b"made by the page", "a data: URL": b"made by a URL"}


def main(sandbox):
    downloads = sandbox.home / "Downloads"
    (downloads / "report.pdf").write_bytes(b"older report")
    (downloads / "data.csv").write_bytes(b"older data")
    (downloads / "data (1).csv").write_bytes(b"older data 1")
    planted = {"planted.bin.wkdownload": b"user's partial",
               "planted.bin.wkdownload~": b"user's backup"}
    for name, body in planted.items():
        (downloads / name).write_bytes(body)
    outside = sandbox.tmp / "outside.bin"
    outside.write_bytes(b"outside Downloads")
    (downloads / "linked.bin.wkdownload").symlink_to(outside)
    service = sandbox.service
    for _, link, handler, _, _ in CASES:
        if handler:
            service.route(link["href"], handler)
    service.route("/files/same.pdf", paused("same.pdf"))
    links = [dict(link, id=case_id) for case_id, link, _, _, _ in CASES]
    # A download link, not a plain one: a page's calls made while a plain link
    # is still on its way to becoming a download are lost by the engine.
    links.append({"id": "alongside", "href": "/files/same.pdf", "download": "same.pdf",
                  "alongside": "same.pdf"})
    service.page("/login", page(SCRIPT % (json.dumps(links), 0)))
    service.start()
    private = sandbox.tmp / "tmp"
    private.mkdir()
    shell = sandbox.start_shell(env={"TMPDIR": str(private)})
    cases = harness.Cases()
    reports = []
    while not any(r.get("kind") == "done" for r in reports):
        item = service.report(timeout=60)
        check(item.get("kind") not in ("page-error", "script-error"), f"the page failed: {item}")
        reports.append(item)
    events = {r["id"]: r for r in reports if r.get("kind") == "event"}

    for case_id, _, _, name, success in CASES:
        with cases.case(case_id):
            event = events[case_id]["event"]
            check(event is not None, "no download-finished event")
            check(event["keys"] == ["success", "path"], f"payload keys {event['keys']}")
            check(event["payload"]["success"] is success, event["raw"])
            if name is None:
                check(event["payload"]["path"] is None, event["raw"])
                continue
            path = downloads / name
            if success:
                check(event["payload"]["path"] == str(path), event["raw"])
                expected = CONTENTS.get(case_id, BODY)
                check(path.read_bytes() == expected, f"{name} holds {path.stat().st_size} bytes")
            else:
                # The event names the path the engine reported, so a page can
                # tell which download failed; the file itself is gone, both what
                # the engine wrote and the empty file made for it beforehand.
                check(event["payload"]["path"] == str(path), event["raw"])
                check(not path.exists(), f"{path} was left behind")

    with cases.case("the files that were there are untouched"):
        check((downloads / "report.pdf").read_bytes() == b"older report", "report.pdf changed")
        check((downloads / "data.csv").read_bytes() == b"older data", "data.csv changed")
        check((downloads / "data (1).csv").read_bytes() == b"older data 1", "data (1).csv changed")
        for name, body in planted.items():
            path = downloads / name
            check(path.exists() and path.read_bytes() == body, f"{name} changed or went")
        check((downloads / "linked.bin.wkdownload").is_symlink(), "the planted link is gone")
        check(outside.read_bytes() == b"outside Downloads", "a file outside Downloads changed")
    with cases.case("no download leaves an empty file behind"):
        check(not (downloads / "empty-failure.bin").exists(), "the empty placeholder stayed")
        leftovers = [p.name for p in downloads.iterdir()
                     if not p.is_symlink() and p.stat().st_size == 0]
        check(leftovers == [], f"empty files: {leftovers}")
    with cases.case("the engine's own folders are gone once the downloads end"):
        check(list(private.iterdir()) == [], [p.name for p in private.iterdir()])
    with cases.case("a page's save never replaces a download still under way, nor the other "
                    "way round"):
        saved = next(r for r in reports if r.get("kind") == "saved")["saved"]
        check(saved["ok"], saved)
        check(saved["value"] == str(downloads / "same (1).pdf"), saved)
        check((downloads / "same (1).pdf").read_bytes() == b"page", "the page's file changed")
        event = events["alongside"]["event"]
        check(event is not None and event["payload"] == {"success": True,
                                                          "path": str(downloads / "same.pdf")},
              events["alongside"])
        check((downloads / "same.pdf").read_bytes() == BODY, "the download's file changed")
    shell.stop()
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
