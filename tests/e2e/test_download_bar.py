"""What the window's bar tells of the web view's own downloads, read as a
screen reader reads it: the name and progress of a long one while it runs,
then "Abrir" and "Mostrar na pasta", which hand the file and its folder to
the desktop; a download cut short says it failed and offers neither."""

import io
import threading
from pathlib import Path

import harness
from a11y import AccessibilityBus
from harness import PageDriver, check, driven_page, wait_for

SIZE = 200_000
ACTIONS = {
    "download": """
      const a = document.createElement('a');
      a.href = order.href;
      a.download = '';
      document.body.appendChild(a);
      a.click();
      return true;
    """,
}


def held_halfway(release):
    """An attachment that stops at half its length until `release` is set."""
    def respond(request):
        request.send_response(200)
        request.send_header("Content-Type", "application/pdf")
        request.send_header("Content-Disposition", 'attachment; filename="relatorio.pdf"')
        request.send_header("Content-Length", str(SIZE))
        request.end_headers()
        request.wfile.write(b"%" * (SIZE // 2))
        request.wfile.flush()
        release.wait(60)
        request.wfile.write(b"%" * (SIZE - SIZE // 2))
        request.wfile.flush()
        # The response is written; what the server would add goes nowhere.
        request.close_connection = True
        request.wfile = io.BytesIO()
        return 200, {}, b""
    return respond


def cut_short(request):
    request.send_response(200)
    request.send_header("Content-Type", "application/octet-stream")
    request.send_header("Content-Disposition", 'attachment; filename="cortado.bin"')
    request.send_header("Content-Length", "100000")
    request.end_headers()
    request.wfile.write(b"x" * 10)
    request.wfile.flush()
    request.close_connection = True
    request.connection.shutdown(2)
    request.wfile = io.BytesIO()
    return 200, {}, b""


def handle_pdf(sandbox):
    """PDF files go to the stand-in handler too, which records what it got."""
    entry = Path(sandbox.tmp) / "xdg-data" / "applications" / "tavro-test-opener.desktop"
    entry.write_text(entry.read_text().replace("MimeType=", "MimeType=application/pdf;"))
    listed = Path(sandbox.xdg["XDG_CONFIG_HOME"]) / "mimeapps.list"
    listed.write_text(listed.read_text() + "application/pdf=tavro-test-opener.desktop\n")


def main(sandbox):
    bus = AccessibilityBus()
    try:
        cases = harness.Cases()
        release = threading.Event()
        service = sandbox.service
        service.page("/login", driven_page(ACTIONS))
        service.route("/relatorio", held_halfway(release))
        service.route("/cortado", cut_short)
        service.start()
        handle_pdf(sandbox)
        driver = PageDriver(service)
        shell = sandbox.start_shell(bus.shell_env())
        driver.wait_ready()
        wait_for(shell.is_visible, 10, what="the window to be shown")

        def bars():
            return bus.bars(sandbox.display, shell.proc.pid)

        def wait_bar(texts, what):
            seen = []
            try:
                return wait_for(lambda: seen.append(bars()) or
                                (seen[-1] if [b["texts"] for b in seen[-1]] == [texts] else None),
                                20, what=what)[0]
            except harness.TestFailure as failure:
                raise harness.TestFailure(f"{failure}; the bars: {seen[-1:]}") from None

        with cases.case("a long download shows its name and how far it got"):
            driver.order("download", href="/relatorio")
            bar = wait_bar(["Baixando “relatorio.pdf”: 50 %"], "the bar at half the download")
            check("Abrir" not in bar["buttons"], f"Abrir before the file is there: {bar}")
            release.set()

        with cases.case("then Abrir and Mostrar na pasta hand the file and its folder on"):
            bar = wait_bar(["“relatorio.pdf” foi baixado."], "the bar of the finished download")
            check({"Abrir", "Mostrar na pasta"} <= set(bar["buttons"]), f"buttons {bar}")
            path = sandbox.home / "Downloads" / "relatorio.pdf"
            check(path.stat().st_size == SIZE, f"{path} holds {path.stat().st_size} bytes")
            # A press within a moment of the bar's change is not taken; the
            # user's press comes later. Press until the desktop is handed it.
            # The handler gets a URI or a path, as the desktop's entry asks.
            for button, item in [("Abrir", path), ("Mostrar na pasta", path.parent)]:
                def handed(button=button, wanted=(item.as_uri(), str(item))):
                    check(bus.press(sandbox.display, shell.proc.pid, button), f"no {button}")
                    return set(wanted) & set(sandbox.opened_since([]))
                wait_for(handed, 20, interval=0.3, what=f"{button} to hand on {item}")

        with cases.case("a download cut short says it failed, and offers nothing to open"):
            driver.order("download", href="/cortado")
            bar = wait_bar(["O download de “cortado.bin” falhou."], "the bar of the failed one")
            check("Abrir" not in bar["buttons"] and "Mostrar na pasta" not in bar["buttons"],
                  f"buttons {bar}")
            check(not (sandbox.home / "Downloads" / "cortado.bin").exists(), "a part was left")

        shell.stop()
        cases.finish()
    finally:
        bus.stop()


if __name__ == "__main__":
    harness.run(main)
