"""A local update service for the update client's unit tests.

    python3 update_server.py FOLDER
    python3 update_server.py --certificates FOLDER

Makes a test certificate authority in FOLDER and two server certificates
signed by it: one for "localhost" and 127.0.0.1, one for another host name
only. Making them is most of a start, so a test run makes them once
(--certificates, which only makes them, into FOLDER) and each server takes
them from the folder that TAVRO_UPDATE_CERTIFICATES names, when it does. Listens on 127.0.0.1 with three servers: https with the first
certificate, https with the second, and plain http. Prints one JSON line
{"https": port, "other": port, "http": port, "ca": path} once all three
listen, then serves until its standard input closes or 120 seconds pass.

Every server answers the same paths:
  /file/NAME           FOLDER/files/NAME with its length (?chunked=1: chunked;
                       ?short=1: its whole length announced, half of it sent,
                       then the connection closed; ?stall=1: its whole length
                       announced, half of it sent, then nothing more;
                       ?length=TEXT: "Content-Length: TEXT" as it is, beside
                       the chunked framing or, without it, with the whole
                       file and then the connection closed; ?accept=TYPE:
                       406 unless the request's Accept is TYPE)
  /download/NAME       the same (the shell's own endpoint is
                       ORIGIN/download/latest.json)
  /status/CODE         that status with a short text body (none for 204, 304)
  /redirect?to=URL     302 to URL (?code=N for another status)
  /chain/N             N redirects (relative locations: /chain/N-1, ...,
                       /chain/1), then /file/manifest.json
  /echo                200, a JSON object of the request's headers (names in
                       lower case); ?manifest=1: a manifest with that object
                       as its notes
  /hang                reads the request and never answers
  /reset               closes the connection without an answer

Each request's path goes as a line into FOLDER/requests.log once it is
answered (a stalled one once the server has sent all it will).
"""

import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

LIFETIME_SECONDS = 120


CERTIFICATE_FILES = ("ca.crt", "good.crt", "good.key", "other.crt", "other.key")


def certificates_in(folder):
    return folder / "ca.crt", {name: (folder / f"{name}.crt", folder / f"{name}.key")
                               for name in ("good", "other")}


def shared_certificates():
    named = os.environ.get("TAVRO_UPDATE_CERTIFICATES")
    if not named:
        return None
    folder = Path(named)
    if not all((folder / name).is_file() for name in CERTIFICATE_FILES):
        return None
    return certificates_in(folder)


def make_shared_certificates(folder):
    # Made beside the folder and renamed into place, so a server never finds
    # half a set.
    folder = folder.resolve()
    folder.parent.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix=folder.name + ".", dir=folder.parent))
    make_certificates(work)
    shutil.rmtree(folder, ignore_errors=True)
    os.replace(work, folder)


def make_certificates(folder):
    def sh(*args):
        subprocess.run([str(a) for a in args], check=True, capture_output=True)

    ca_key, ca_crt = folder / "ca.key", folder / "ca.crt"
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
       "-subj", "/CN=Tavro update test CA", "-keyout", ca_key, "-out", ca_crt)
    made = {}
    for name, names in (("good", "DNS:localhost,IP:127.0.0.1"),
                        ("other", "DNS:other.tavro.invalid")):
        key, csr, crt = folder / f"{name}.key", folder / f"{name}.csr", folder / f"{name}.crt"
        ext = folder / f"{name}.ext"
        ext.write_text(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\n")
        sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
           "-keyout", key, "-out", csr)
        sh("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
           "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", crt)
        made[name] = (crt, key)
    assert made == certificates_in(folder)[1]
    return ca_crt, made


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = None

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/json", chunked=False,
                  short=False, stall=False, length=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length is not None:
            # Written as it came, whatever it is.
            self.send_header("Content-Length", length)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(body), 65536):
                piece = body[start:start + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif length is not None:
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if short or stall:
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                if stall:
                    self.log_answered()
                    time.sleep(LIFETIME_SECONDS)
                return
            self.wfile.write(body)

    def log_answered(self):
        with open(self.files.parent / "requests.log", "a") as log:
            log.write(self.path + "\n")

    def redirect(self, location, status=302):
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.answer()
        try:
            self.wfile.flush()
        except OSError:
            pass
        self.log_answered()

    def answer(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.strip("/").split("/")
        if parts[0] in ("file", "download") and len(parts) == 2:
            path = self.files / parts[1]
            if not path.is_file():
                self.send_body(404, b"no such file", "text/plain")
                return
            accept = query.get("accept")
            if accept is not None and self.headers.get("Accept") != accept:
                self.send_body(406, b"not acceptable", "text/plain")
                return
            content_type = "text/html" if path.suffix == ".html" else "application/json"
            self.send_body(200, path.read_bytes(), content_type, query.get("chunked") == "1",
                           query.get("short") == "1", query.get("stall") == "1",
                           query.get("length"))
        elif parts[0] == "status" and len(parts) == 2:
            status = int(parts[1])
            if status in (204, 304):
                self.send_response(status)
                self.end_headers()
            else:
                self.send_body(status, b"status %d" % status, "text/plain")
        elif parts[0] == "redirect":
            self.redirect(query["to"], int(query.get("code", "302")))
        elif parts[0] == "chain" and len(parts) == 2:
            left = int(parts[1])
            self.redirect(f"{left - 1}" if left > 1 else "/file/manifest.json")
        elif parts[0] == "echo":
            headers = {name.lower(): value for name, value in self.headers.items()}
            if query.get("manifest") == "1":
                # The headers travel in the notes of a manifest that offers 9.0.0.
                headers = {"version": "9.0.0", "notes": json.dumps(headers),
                           "url": "https://127.0.0.1/none", "signature": "none"}
            self.send_body(200, json.dumps(headers).encode())
        elif parts[0] == "hang":
            time.sleep(LIFETIME_SECONDS)
        elif parts[0] == "reset":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.send_body(404, b"unknown path", "text/plain")


def serve(context):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    if sys.argv[1] == "--certificates":
        make_shared_certificates(Path(sys.argv[2]))
        return
    folder = Path(sys.argv[1])
    Handler.files = folder / "files"
    ca, certificates = shared_certificates() or make_certificates(folder)
    ports = {}
    for name in ("good", "other"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificates[name])
        ports[name] = serve(context)
    ports["http"] = serve(None)
    print(json.dumps({"https": ports["good"], "other": ports["other"], "http": ports["http"],
                      "ca": str(ca)}), flush=True)

    # The server lives as long as the test that started it, and never longer
    # than its lifetime.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    time.sleep(LIFETIME_SECONDS)
    os._exit(0)


if __name__ == "__main__":
    main()
