"""Runs of a page-side benchmark, let go one at a time by the bench.

The page asks GET /go?run=N before each run and waits for the answer; the
bench lets run N go when it is ready to watch it. Just before the answer the
shell's peak resident set is reset and noted, so that `peak_growth(run)`
afterwards is what that run alone added. After the last run the page is told
"stop".
"""

import threading
from urllib.parse import parse_qs, urlsplit

from harness import reset_peak, status_kib

TEXT = {"Content-Type": "text/plain", "Cache-Control": "no-store"}


class Runs:
    def __init__(self, count, wait=300):
        self.count = count
        self.pid = None
        self._wait = wait
        self._allowed = [threading.Event() for _ in range(count + 1)]
        self._before = {}

    def handler(self, request):
        run = int(parse_qs(urlsplit(request.path).query).get("run", ["0"])[0])
        self._allowed[min(run, self.count)].wait(self._wait)
        if run >= self.count:
            return 200, TEXT, b"stop"
        reset_peak(self.pid)
        self._before[run] = status_kib(self.pid, "VmHWM")
        return 200, TEXT, b"go"

    def let_go(self, run):
        self._allowed[run].set()

    def stop(self):
        self._allowed[self.count].set()

    def peak_growth(self, run):
        """Bytes the shell's peak resident set grew by during `run`."""
        return (status_kib(self.pid, "VmHWM") - self._before[run]) * 1024
