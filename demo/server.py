"""The demo service: the sample application the demo shell opens, and the
update it offers.

    python3 demo/server.py --cert CRT --key KEY [--offer FILE --offer-version V]

Serves, on 127.0.0.1:443 of the sandbox (scripts/sandbox.py):
  /login, /app.css, /app.js, /icon.png   the sample application (demo/app/)
  /arquivos/guia-tavro.txt               a file the page links to for download
  /download/latest.json                  the update manifest, when there is an offer
  /download/tavro-desktop-<version>      the offered build, signed by FILE.minisig
  POST /demo/ready                       the page is up (prints "ready")
  POST /demo/outage                      the page asks for an outage (prints "outage")

Lines on standard output tell the demo's runner (demo/run.py) what the page
asked for; the service runs until it is stopped.
"""

import argparse
import base64
import ctypes
import json
import signal
import sys
import threading
from datetime import datetime, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from sandbox import ORIGIN, Service  # noqa: E402

PR_SET_PDEATHSIG = 1
ROOT = Path(__file__).resolve().parents[1]
APP = ROOT / "demo" / "app"
# Only these files are served: a path from a request never names a file.
ASSETS = {
    "/login": (APP / "index.html", "text/html; charset=utf-8"),
    "/app.css": (APP / "app.css", "text/css; charset=utf-8"),
    "/app.js": (APP / "app.js", "text/javascript; charset=utf-8"),
    "/icon.png": (ROOT / "icons" / "128x128.png", "image/png"),
}
GUIDE = """Guia rápido do Tavro

Este arquivo veio de um link comum da página: quem o baixou foi a própria
visão web, que o guardou na pasta Downloads e avisou a página pelo evento
"download-finished".
"""


NOTES = "Versão de demonstração, assinada pelo serviço local."


def manifest(version, url, signature, notes=NOTES):
    return json.dumps({
        "version": version,
        "notes": notes,
        "pub_date": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {"linux-x86_64": {"url": url, "signature": signature}},
    })


def install(service, offer=None, offer_version=None, signature=None, tell=print):
    """Puts the demo's routes on `service`. With an offer (the bytes of a
    newer build, its version and the base64 of its .minisig), the update
    manifest offers it. `tell(line)` hears what the page asks of the runner."""

    def asset(path, content_type):
        return lambda request: (200, {"Content-Type": content_type, "Cache-Control": "no-store"},
                                path.read_bytes())

    for route, (path, content_type) in ASSETS.items():
        service.route(route, asset(path, content_type))
    service.route("/arquivos/guia-tavro.txt", lambda request: (
        200, {"Content-Type": "text/plain; charset=utf-8",
              "Content-Disposition": 'attachment; filename="guia-tavro.txt"'},
        GUIDE.encode()))

    def told(line):
        def handler(request):
            if request.command != "POST":
                return 405, {"Allow": "POST"}, b""
            # After the answer has gone, so that an outage never cuts it off.
            threading.Timer(0.2, tell, (line,)).start()
            return 204, {}, b""
        return handler

    service.route("/demo/ready", told("ready"))
    service.route("/demo/outage", told("outage"))

    if offer is None:
        service.route("/download/latest.json", lambda request: (
            204, {}, b""))
        return
    download = f"/download/tavro-desktop-{offer_version}"
    body = manifest(offer_version, ORIGIN + download, signature).encode()
    service.route("/download/latest.json", lambda request: (
        200, {"Content-Type": "application/json", "Cache-Control": "no-store"}, body))
    service.route(download, lambda request: (
        200, {"Content-Type": "application/octet-stream"}, offer))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--offer")
    parser.add_argument("--offer-version")
    parser.add_argument("--port", type=int, default=443)
    args = parser.parse_args()
    # The runner stops the service; the terminal's Ctrl+C is the runner's
    # to handle. Should the runner itself be killed, the service goes too.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)

    service = Service(args.cert, args.key)
    if args.offer:
        offer = Path(args.offer)
        signature = base64.b64encode(Path(str(offer) + ".minisig").read_bytes()).decode()
        install(service, offer.read_bytes(), args.offer_version, signature,
                tell=lambda line: print(line, flush=True))
    else:
        install(service, tell=lambda line: print(line, flush=True))
    service.start(args.port)
    print("listening", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
