"""The sandbox in which the shell meets a local service instead of the real one.

A process that calls `reexec_privately` runs again in a network and mount
namespace of its own. There `enter` makes the given hosts resolve to
127.0.0.1 (a bind-mounted /etc/hosts) and trusts a throw-away certificate
authority (a bind-mounted system bundle), and `Service` answers on port 443
with a certificate from that authority. Nothing outside the namespace
changes, and nothing leaves it: its only interfaces are loopback and a veth
pair that lives wholly inside it, there only so that name lookups see a
configured address (glib resolves with AI_ADDRCONFIG).

The end-to-end tests (tests/e2e/harness.py) and the demo (demo/run.py) both
run the shell this way.
"""

import http.server
import json
import os
import queue
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

SERVICE_HOST = "app.tavro.example"
ORIGIN = f"https://{SERVICE_HOST}"
START_URL = ORIGIN + "/login"


def sh(*args, check_rc=True, **kwargs):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    if check_rc and result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))} failed: {result.stderr.strip()}")
    return result


def inside(flag):
    """Whether this process already runs in the namespace `reexec_privately`
    made for it (told apart by the environment variable `flag`)."""
    return os.environ.get(flag) == "1"


def reexec_privately(flag, argv=None):
    """Runs this script again, with the same arguments, in a new network and
    mount namespace, and answers its exit code. The namespace ends with the
    script: unshare kills it when it is itself killed."""
    argv = argv if argv is not None else [sys.executable, *sys.argv]
    env = dict(os.environ, **{flag: "1"})
    proc = subprocess.Popen(["unshare", "--net", "--mount", "--fork", "--kill-child", *argv],
                            env=env)
    while True:
        try:
            return proc.wait()
        except KeyboardInterrupt:
            # The terminal interrupts the script inside too, which ends what
            # it started; killing it here would leave that running.
            continue


def make_certificates(folder: Path, names):
    """A throw-away certificate authority and one server certificate for
    `names` (host names, wildcards allowed) and 127.0.0.1; answers the
    certificate, its key and the system bundle with the authority added."""
    ca_key, ca_crt = folder / "ca.key", folder / "ca.crt"
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
       "-subj", "/CN=Tavro test CA", "-keyout", ca_key, "-out", ca_crt)
    key, csr, crt = folder / "server.key", folder / "server.csr", folder / "server.crt"
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={names[0]}",
       "-keyout", key, "-out", csr)
    ext = folder / "san.ext"
    ext.write_text("subjectAltName=" + ",".join(f"DNS:{n}" for n in names) +
                   ",IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    sh("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
       "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", crt)
    bundle = folder / "ca-bundle.pem"
    system = Path("/etc/ssl/certs/ca-certificates.crt")
    bundle.write_text((system.read_text() if system.exists() else "") + ca_crt.read_text())
    # Anyone in the namespace reads the bundle through the bind mount; only
    # root reads the keys.
    bundle.chmod(0o644)
    return crt, key, bundle


def enter(folder: Path, hosts, certificate_names=()):
    """Makes `hosts` resolve to 127.0.0.1 and trusts a new authority, in the
    current namespace only; answers the server certificate and key, made
    for `hosts` and `certificate_names`."""
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1")
    sh("ip", "addr", "add", "192.0.2.1/32", "dev", "v0")
    sh("ip", "link", "set", "v0", "up")
    sh("ip", "link", "set", "v1", "up")
    hosts_file = folder / "hosts"
    hosts_file.write_text("127.0.0.1 localhost\n::1 localhost\n" +
                          "".join(f"127.0.0.1 {h}\n" for h in hosts))
    hosts_file.chmod(0o644)
    sh("mount", "--bind", hosts_file, "/etc/hosts")
    crt, key, bundle = make_certificates(folder, [*hosts, *certificate_names])
    sh("mount", "--bind", bundle, "/etc/ssl/certs/ca-certificates.crt")
    return crt, key


class QuietServer(http.server.ThreadingHTTPServer):
    """A threaded HTTP server that lets clients go quietly: a page that
    navigates away drops the requests it still has open, and the answer
    that then finds no one is no fault of the server's."""

    daemon_threads = True

    def server_bind(self):
        # As production HTTP servers do, and as every connection accepted
        # from this socket inherits: what is written goes out at once. A
        # response's head and body are written apart, and with Nagle's rule
        # the body waited for the client's delayed acknowledgement of the
        # head, some 40 ms a response on a connection past its first
        # segments.
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().server_bind()

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)


class Received:
    """Every request a server answered, with its body, by host."""

    def __init__(self):
        self._lock = threading.Lock()
        self._items = []

    def add(self, host, method, path, body):
        with self._lock:
            self._items.append((host, method, path, body))

    def all(self):
        with self._lock:
            return list(self._items)

    def to_host(self, host):
        """(method, path, body) of every request to `host`."""
        return [(m, p, b) for h, m, p, b in self.all() if h == host]


class Service:
    """The local stand-in for the Tavro service.

    Routes map a path (without query), or a host and path, to a
    function(request) returning (status, headers, body). Pages report to
    POST /report; `report()` reads the reports. Every request is kept, with
    its body, in `received`.
    """

    def __init__(self, crt, key):
        self.routes = {}
        self.reports = queue.Queue()
        self.requests = []
        self.received = Received()
        self._crt, self._key = crt, key
        self._server = None

    def page(self, path, html, status=200, headers=None):
        body = html.encode()
        hdrs = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}
        hdrs.update(headers or {})
        self.routes[path] = lambda request: (status, hdrs, body)

    def route(self, path, handler):
        self.routes[path] = handler

    def report(self, timeout=15, kind=None):
        """The next report from a page (optionally of one kind); raises
        TimeoutError when none comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(
                    f"no report{' of kind ' + kind if kind else ''} within {timeout}s")
            try:
                item = self.reports.get(timeout=left)
            except queue.Empty:
                continue
            if kind is None or item.get("kind") == kind:
                return item

    def start(self, port=443, address="127.0.0.1"):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                host = (self.headers.get("Host") or "").split(":")[0]
                path = self.path.split("?")[0]
                service.requests.append((self.command, host, self.path))
                service.received.add(host, self.command, self.path, body)
                if path == "/report" and self.command == "POST":
                    try:
                        service.reports.put(json.loads(body or b"{}"))
                    except ValueError:
                        service.reports.put({"kind": "bad-report", "body": body.decode("latin-1")})
                    self._send(204, {"Access-Control-Allow-Origin": "*"}, b"")
                    return
                handler = service.routes.get(f"{host}{path}") or service.routes.get(path)
                if handler is None:
                    self._send(404, {"Content-Type": "text/plain"}, b"not found")
                    return
                status, headers, payload = handler(self)
                self._send(status, headers, payload)

            def _send(self, status, headers, payload):
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                if "Content-Length" not in headers:
                    self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(payload)

            do_GET = do_POST = do_HEAD = _serve

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self._crt, self._key)
        self._server = QuietServer((address, port), Handler)
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
