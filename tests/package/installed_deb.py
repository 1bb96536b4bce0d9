"""The shell installed from its .deb, end to end: it starts from /usr/bin,
reveals its window on the service page, reports itself as a "deb" build, and
its update check finds the "linux-x86_64-deb" entry. Installing that update
is left to the package manager: the shell refuses at once, before any byte
of the download is asked for, with one "failed" event and one diagnostic
line, and the installed executable stays as dpkg wrote it.

Run by scripts/test-deb.sh after it installs the package:
    python3 tests/package/installed_deb.py --shell /usr/bin/tavro-desktop
"""

import hashlib
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

from harness import Cases, ORIGIN, PageDriver, check, driven_page, run, wait_for  # noqa: E402

DIAGNOSTIC = "[updater] atualização não aplicada: "
REFUSAL = ("esta instalação do Tavro veio de um pacote .deb e só o gerenciador de pacotes do "
           "sistema pode atualizá-la; instale a versão nova por ele (apt ou a central de "
           "programas)")
NEW_VERSION = "0.2.0"
DOWNLOAD = "/download/tavro-" + NEW_VERSION

# The page reports every status event, then takes its orders from the test.
PAGE = driven_page({
    "check": "return await attempt('check_for_updates');",
    "kind": "return await attempt('plugin:app|bundle_type');",
    "identifier": "return await attempt('plugin:app|identifier');",
    "page-update": """
      let update;
      try { update = await TavroShell.updater.check(); }
      catch (error) { return {checkError: String(error)}; }
      const events = [];
      try {
        await update.downloadAndInstall((message) => events.push(message.event));
        return {version: update.version, installed: true, events};
      } catch (error) {
        return {version: update.version, installed: false, error: String(error), events};
      }""",
}, setup="await TavroShell.event.listen('update-status', "
         "(e) => report('status', {payload: e.payload}));")


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def main(sandbox):
    cases = Cases()
    executable = Path(sandbox.binary)
    original = sha256(executable)
    service = sandbox.service
    # Only the .deb entry: a build of another kind finds no entry for itself.
    manifest = json.dumps({"version": NEW_VERSION, "notes": "Correções.",
                           "pub_date": "2026-12-01T10:00:00Z",
                           "platforms": {"linux-x86_64-deb": {"url": ORIGIN + DOWNLOAD,
                                                              "signature": "bm90IHVzZWQ="}}})
    service.page("/login", PAGE)
    service.route("/download/latest.json", lambda request: (
        200, {"Content-Type": "application/json"}, manifest.encode()))
    service.route(DOWNLOAD, lambda request: (
        200, {"Content-Type": "application/octet-stream"}, b"\x7fELF never installed"))
    service.start()

    def diagnostics():
        return [line[len(DIAGNOSTIC):] for line in shell.output().splitlines()
                if line.startswith(DIAGNOSTIC)]

    def downloads_asked():
        return [path for _, path, _ in service.received.to_host("app.tavro.example")
                if path.split("?")[0] == DOWNLOAD]

    driver = PageDriver(service)
    statuses = driver.statuses
    shell = sandbox.start_shell()
    with cases.case("the installed shell starts and hands its window to the service"):
        driver.wait_ready()
        wait_for(shell.is_visible, 10, what="the window to be shown")

    # The menu entry is named by the application identifier, as the
    # desktop's own entries are: that name ties window, entry and listing.
    identifier = driver.order("identifier")
    entry = executable.parent.parent / "share" / "applications" / f"{identifier['value']}.desktop"
    if executable.parent == Path("/usr/bin"):
        with cases.case("the menu entry is named by the application identifier"):
            check(entry.exists(), f"no {entry} for identifier {identifier}")
    if entry.exists():
        with cases.case("the window's class is the one the menu entry names"):
            wm_class = [line.split("=", 1)[1] for line in entry.read_text().splitlines()
                        if line.startswith("StartupWMClass=")]
            shown = sandbox.display.x("xprop", "-id", shell.window_id(), "WM_CLASS").stdout
            check(wm_class and f'"{wm_class[0]}"' in shown,
                  f"StartupWMClass {wm_class}, the window's {shown.strip()}")

    with cases.case("it is a .deb build"):
        reply = driver.order("kind")
        check(reply == {"ok": True, "value": "deb"}, f"bundle_type {reply}")

    def check_refused_once():
        """check_for_updates finds the update, and its work ends in the one
        refusal: "failed" is the last event of that work."""
        reply = driver.order("check")
        check(reply == {"ok": True, "value": {"available": NEW_VERSION, "error": None}},
              f"reply {reply}")
        driver.wait_statuses(lambda s: any(e["status"] == "failed" for e in s), 15,
                             "the failed event")
        check(statuses == [{"status": "failed", "message": REFUSAL}], f"events {statuses}")

    with cases.case("check_for_updates: available, then one failed event and no download"):
        check_refused_once()
        check(diagnostics() == [REFUSAL], f"diagnostic lines {diagnostics()}")
        check(downloads_asked() == [], f"the download was asked for: {downloads_asked()}")

    with cases.case("the page's own update commands: refused at once, nothing downloaded"):
        statuses.clear()
        reply = driver.order("page-update")
        check(reply == {"version": NEW_VERSION, "installed": False, "error": REFUSAL,
                        "events": []}, f"reply {reply}")
        check(downloads_asked() == [], f"the download was asked for: {downloads_asked()}")
        # An event of the page's own update would come before the one of a
        # later check: that one is the first.
        check_refused_once()

    with cases.case("the installed executable is untouched and still running"):
        check(sha256(executable) == original, "the executable changed")
        check(shell.proc.poll() is None, "the shell ended")

    cases.finish()


if __name__ == "__main__":
    run(main)
