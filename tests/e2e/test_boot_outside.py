"""The boot page opened outside the shell, in an ordinary browser, where no
command bridge exists: its script gives up at its first call, and the
loading screen stays: the offline screen is not shown, the page goes
nowhere and asks for nothing more.

The browser is Debian's Chromium, headless, run as an unprivileged user so
that its own sandbox is on. The boot page and its script are served as the
shell has them from a plain loopback site, in a frame of a test page of the
same origin, which reads the frame's screens once the frame has loaded and
its script has run to its end (one line after the script tells it so)."""

import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import harness
from harness import PlainSite, check

SHELL_DIR = Path(__file__).resolve().parents[2] / "shell"
NOBODY = 65534
OUTER = """<!doctype html><meta charset="utf-8"><title>outside</title>
<script>
let evaluated = false;
addEventListener('message', (e) => { if (e.data === 'boot-evaluated') evaluated = true; });
function send(data) { return fetch('/report', {method: 'POST', body: JSON.stringify(data)}); }
function look(frame) {
  const doc = frame.contentDocument;
  const shown = (id) => {
    const node = doc.getElementById(id);
    return !node.hidden && frame.contentWindow.getComputedStyle(node).display !== 'none';
  };
  return {evaluated, loading: shown('loading'), offline: shown('offline'),
          target: doc.getElementById('target').textContent,
          href: frame.contentWindow.location.pathname};
}
</script>
<iframe id="boot" src="/index.html" width="800" height="600"
  onload="setTimeout(() => send(look(this)), 0)"></iframe>"""


def main(sandbox):
    browser = shutil.which("chromium")
    if browser is None:
        harness.skip("Debian's chromium is not installed")
    reports = queue.Queue()
    site = PlainSite()
    boot_js = (SHELL_DIR / "boot.js").read_bytes() + \
        b"\n;window.parent.postMessage('boot-evaluated', '*');\n"

    def serve(kind, body):
        return lambda request: (200, {"Content-Type": kind, "Cache-Control": "no-store"}, body)

    def report(request):
        bodies = [body for _, _, path, body in site.received.all() if path == "/report"]
        reports.put(json.loads(bodies[-1]))
        return 204, {}, b""

    site.route("/outside.html", serve("text/html; charset=utf-8", OUTER.encode()))
    site.route("/index.html", serve("text/html; charset=utf-8",
                                    (SHELL_DIR / "index.html").read_bytes()))
    site.route("/boot.js", serve("text/javascript; charset=utf-8", boot_js))
    site.route("/report", report)
    # Chromium's sandbox runs only as a user without root, in a folder
    # outside any folder for root alone.
    home = Path(tempfile.mkdtemp(prefix="tavro-outside-", dir="/tmp"))
    os.chown(home, NOBODY, NOBODY)
    chromium = subprocess.Popen(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
         "env", f"HOME={home}", f"XDG_RUNTIME_DIR={home}",
         browser, "--headless", f"--user-data-dir={home / 'profile'}", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"http://127.0.0.1:{site.port}/outside.html"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    cases = harness.Cases()
    try:
        with cases.case("without the command bridge, the loading screen stays"):
            try:
                seen = reports.get(timeout=60)
            except queue.Empty:
                raise harness.TestFailure("the test page did not report") from None
            check(seen["evaluated"], f"the boot script did not run to its end: {seen}")
            check(seen["loading"] and not seen["offline"] and seen["target"] == "", seen)
            check(seen["href"] == "/index.html", seen)
            asked = sorted({path for _, _, path, _ in site.received.all()} - {"/favicon.ico"})
            check(asked == ["/boot.js", "/index.html", "/outside.html", "/report"],
                  f"the page asked for {asked}")
    finally:
        os.killpg(chromium.pid, signal.SIGKILL)
        chromium.wait(10)
        site.stop()
        shutil.rmtree(home, ignore_errors=True)
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
