"""The demo end to end: the demo service's sample application (demo/) in the
real shell, clicked through as a user would, over the accessibility bus:
version and URL, a file saved with its "download-finished" event and then
revealed, a link download, an external link, and an update that the demo
service offers, signed, which ends "ready" with the restart prompt. And the
demo's own runner (demo/run.py) in a sandbox of its own, up to its picture
of the window.

The shell is a copy of the release executable given a key the test makes,
as demo/build.sh gives the demo's build its own; the "newer build" is that
same executable with a few bytes more, offered under the next version."""

import os
import pwd
import re
import subprocess
import sys
import time
from pathlib import Path

import harness
from a11y import AccessibilityBus
from harness import Cases, TestFailure, check, run, sh, wait_for
from test_self_update import Keys, install_copy

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "demo"))
import server as demo_service  # noqa: E402


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(tavro-desktop VERSION (\d+)\.(\d+)\.(\d+)", text).groups()


class Page:
    """The sample application in one shell's window, as a screen reader has it."""

    def __init__(self, sandbox, bus, shell):
        self.sandbox, self.bus, self.shell = sandbox, bus, shell

    def texts(self):
        nodes = self.bus.read(self.sandbox.display, self.shell.proc.pid, scrolled_out=True)
        return [text for _, text in nodes or []]

    def wait_text(self, predicate, what, timeout=30):
        return wait_for(lambda: next((t for t in self.texts() if predicate(t)), None), timeout,
                        interval=0.3, what=what)

    def press(self, name):
        wait_for(lambda: self.bus.press(self.sandbox.display, self.shell.proc.pid, name), 15,
                 interval=0.3, what=f"{name!r} to be pressed")


class SocketFileDisplay(harness.Display):
    """An Xvfb whose socket file stays its own. The window of demo/run.py
    reaches the display only through that file, from a network namespace of
    its own; an Xvfb that picks the first free number, in another namespace
    where the number looks free, replaces the file of the same number. So
    this one takes a number far above the ones picked that way."""

    def __init__(self):
        number = next(n for n in range(600, 1000)
                      if not Path(f"/tmp/.X{n}-lock").exists() and
                      not Path(f"/tmp/.X11-unix/X{n}").exists())
        self.name = f":{number}"
        self.server = subprocess.Popen(["Xvfb", self.name, "-screen", "0", "1920x1080x24",
                                        "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        wait_for(Path(f"/tmp/.X11-unix/X{number}").exists, 15, what="the Xvfb socket file")
        self.start_window_manager(False)


def prompts(sandbox):
    tree = sandbox.display.x("xwininfo", "-root", "-tree").stdout
    return [line.split()[0] for line in tree.splitlines() if '"Atualização pronta"' in line]


def main(sandbox):
    cases = Cases()
    major, minor, patch = project_version()
    version, newer = f"{major}.{minor}.{patch}", f"{major}.{int(minor) + 1}.0"

    with cases.case("demo/run.py: the sample application in a sandbox of its own, pictured"):
        # A namespace inside the test's: the window reaches the display
        # through its socket file, as the demo's does from the user's.
        picture = sandbox.tmp / "demo.png"
        display = SocketFileDisplay()
        # A session without a bus, such as a console's: the demo starts one.
        env = display.env({"HOME": str(sandbox.home), "NO_AT_BRIDGE": "1"})
        env.pop("DBUS_SESSION_BUS_ADDRESS")
        try:
            result = subprocess.run(
                [sys.executable, str(ROOT / "demo" / "run.py"), "--app", sandbox.binary,
                 "--user", "root", "--screenshot", str(picture)],
                env=env, capture_output=True, text=True, timeout=150)
        finally:
            display.stop()
        check(result.returncode == 0, f"run.py ended with {result.returncode}: "
              f"{result.stdout}{result.stderr}")
        check(picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", "no PNG written")
        size = sh("identify", "-format", "%w %h", picture).stdout.split()
        check(int(size[0]) >= 800 and int(size[1]) >= 600, f"a picture of {size}")

    with cases.case("the demo's link relay hands out web, mail and phone links whole, only them"):
        # The shell's handler inside the sandbox writes to the relay, which
        # opens with xdg-open outside: here a stand-in that records.
        sys.path.insert(0, str(ROOT / "demo"))
        import run as demo_run
        stand_in = sandbox.tmp / "bin"
        stand_in.mkdir()
        opened = sandbox.tmp / "xdg-opened.txt"
        (stand_in / "xdg-open").write_text(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{opened}'\n")
        (stand_in / "xdg-open").chmod(0o755)
        saved_path = os.environ["PATH"]
        os.environ["PATH"] = f"{stand_in}:{saved_path}"
        relay = demo_run.LinkRelay(pwd.getpwuid(os.getuid()))
        try:
            env = demo_run.LinkRelay.shell_env_of(relay.folder, {})
            handler = relay.folder / "open-link"
            check(str(handler) in (relay.folder / "share" / "applications" /
                                   "tavro-demo-link.desktop").read_text(), "no handler entry")
            check("x-scheme-handler/https=tavro-demo-link.desktop" in
                  (Path(env["XDG_CONFIG_HOME"]) / "mimeapps.list").read_text(), "no default")
            links = ["https://www.debian.org/", "-x", "file:///etc/passwd", "https://a b",
                     "javascript:alert(1)", "mailto:ana@example.org", "tel:+5511999999999",
                     "http://example.org/?q=1&r=2"]
            for link in links:
                sh(handler, link)
            wanted = ["https://www.debian.org/", "mailto:ana@example.org",
                      "tel:+5511999999999", "http://example.org/?q=1&r=2"]
            wait_for(lambda: opened.exists() and len(opened.read_text().splitlines()) >= 4, 10,
                     what="the links to be opened")
            time.sleep(0.5)
            # Each link is opened apart, so they may land in any order.
            check(sorted(opened.read_text().splitlines()) == sorted(wanted),
                  f"opened {opened.read_text()!r}")
        finally:
            os.environ["PATH"] = saved_path
            relay.close()

    keys = Keys(sandbox.tmp, "demo")
    app = install_copy(sandbox.binary, sandbox.tmp / "app", keys.setting)
    offer = sandbox.tmp / f"tavro-desktop-{newer}"
    offer.write_bytes(app.read_bytes() + b"\0demo")
    told = []
    demo_service.install(sandbox.service, offer.read_bytes(), newer, keys.sign(offer, newer),
                         tell=told.append)
    sandbox.service.start()

    bus = AccessibilityBus()
    try:
        shell = sandbox.start_shell(env=bus.shell_env(), binary=str(app))
        page = Page(sandbox, bus, shell)
        downloads = sandbox.home / "Downloads"

        with cases.case("the page shows the shell's version and URL, and says it is up"):
            page.wait_text(lambda t: t == version, f"the version {version}", timeout=60)
            page.wait_text(lambda t: t == "https://app.tavro.example/login", "the URL")
            wait_for(lambda: "ready" in told, 10, what="the page to say it is up")

        with cases.case("save_download stores, the event names the file, reveal opens its folder"):
            page.press("Salvar relatório de exemplo")
            saved = downloads / "relatorio-tavro.txt"
            wait_for(saved.exists, 15, what="the saved file")
            check(saved.read_text().startswith("Relatório de exemplo do Tavro\n"),
                  f"saved {saved.read_text()!r}")
            page.wait_text(lambda t: t == f"Salvo em {saved}", "the event's path on the page")
            page.press("Mostrar na pasta")
            # The folder's handler is given it as a local path.
            wait_for(lambda: str(downloads) in sandbox.opened_urls(), 15,
                     what="the Downloads folder to be opened")

        with cases.case("a link downloads through the web view, and its event reaches the page"):
            page.press("Baixar o guia rápido")
            guide = downloads / "guia-tavro.txt"
            wait_for(lambda: guide.exists() and guide.read_text() == demo_service.GUIDE, 15,
                     what="the guide in Downloads")
            page.wait_text(lambda t: t == f"Salvo em {guide}", "the link download's event")

        with cases.case("an external link goes to the desktop's browser"):
            page.press("Abrir debian.org no navegador")
            wait_for(lambda: "https://www.debian.org/" in sandbox.opened_urls(), 15,
                     what="the browser to be handed the link")

        with cases.case("the update downloads with progress, installs and asks to restart"):
            page.press("Procurar atualização")
            try:
                page.wait_text(lambda t: t.startswith(f"Versão {newer} instalada e pronta"),
                               "the ready status", timeout=90)
            except TestFailure:
                raise TestFailure(f"no ready status; the page shows {page.texts()}") from None
            check("Baixada: 100%" in page.texts(), "the progress did not end at 100%")
            # The new build waits beside the program for its first start.
            check((app.parent / f".{app.name}.update").read_bytes() == offer.read_bytes(),
                  "the new build was not installed")
            wait_for(lambda: prompts(sandbox), 15, what="the restart prompt")
            events = [t for t in page.texts() if "update-status" in t]
            check(any('"status":"downloading"' in t for t in events), f"events {events}")

        time.sleep(0.5)
        check(shell.proc.poll() is None, "the shell ended")
    finally:
        for shell in sandbox.shells:
            shell.stop()
        bus.stop()

    cases.finish()


if __name__ == "__main__":
    run(main)
