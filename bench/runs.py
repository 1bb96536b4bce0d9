"""Runs of a page-side benchmark, let go one at a time by the bench, and
timed and measured from here.

The page asks GET /go?run=N before each run and waits for the answer; the
bench lets run N go when it is ready to watch it. Once the run's work is
done, the page asks GET /finished?run=N. Both moments are taken here, by the
service's threads on this process's monotonic clock: `seconds(run)` runs
from the answer "go" to the arrival of "/finished", the same clock a peer
program is timed with (`timed`), from its start to the moment its result is
known here. From "go" to "/finished" a `tree.Peak` watches the memory of
all the shell's processes; `peak_growth(run)` is what that run added. After
the last run the page is told "stop".
"""

import subprocess
import threading
import time
from urllib.parse import parse_qs, urlsplit

import tree

TEXT = {"Content-Type": "text/plain", "Cache-Control": "no-store"}


def _run_of(request):
    return int(parse_qs(urlsplit(request.path).query).get("run", ["0"])[0])


class Runs:
    def __init__(self, count, wait=300):
        self.count = count
        self.pid = None
        self._wait = wait
        self._allowed = [threading.Event() for _ in range(count + 1)]
        self._peaks = {}
        self._started = {}
        self._finished = {}
        self._stopped = threading.Event()

    def serve(self, service):
        service.route("/go", self._go)
        service.route("/finished", self._finish)

    def _go(self, request):
        run = _run_of(request)
        self._allowed[min(run, self.count)].wait(self._wait)
        if run >= self.count:
            self._stopped.set()
            return 200, TEXT, b"stop"
        self._peaks[run] = tree.Peak(self.pid).start()
        self._started[run] = time.monotonic()
        return 200, TEXT, b"go"

    def _finish(self, request):
        run = _run_of(request)
        self._finished[run] = time.monotonic()
        if run in self._peaks:
            self._peaks[run].stop()
        return 200, TEXT, b"ok"

    def let_go(self, run):
        self._allowed[run].set()

    def stop(self):
        """Tells the page to stop, and gives the answer time to reach it
        before the shell is ended, so that the service does not write to a
        closed connection."""
        self._allowed[self.count].set()
        if self._stopped.wait(30):
            time.sleep(0.5)

    def seconds(self, run):
        """From the answer "go" to the page's "/finished"."""
        return self._finished[run] - self._started[run]

    def peak_growth(self, run):
        """Bytes the memory of the shell's processes grew by at its peak during `run`."""
        return self._peaks[run].growth

    def describe(self, run):
        return self._peaks[run].describe()


def timed(*commands, timeout=300):
    """Seconds from the start of the first command to the exit of the last,
    run one after the other; each must succeed."""
    started = time.monotonic()
    for command in commands:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout)
    return time.monotonic() - started
