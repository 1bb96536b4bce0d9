#!/usr/bin/env python3
"""The bridge's round trip from a service page, against the engine's cheapest.

Inside the end-to-end harness's sandbox, a service page calls the shell's
cheapest command, `app_version`, through `TavroShell.core.invoke`; in the same
run the floor program (bench/floor/floor.c, `--round-trip`) shows a page from
the same service that calls a WebKitGTK script message handler with a reply,
which answers a short string. Both pages run the same loop, one program at a
time, run after run:

  latency   each of 2,000 calls one after another, timed by the page: the
            median and the 99th percentile.
  sequential
            calls per second over those 2,000 calls.
  in flight calls per second with 2,000 calls started at once, until the
            last has answered.

Target: the shell's rates at least 0.8 x the floor's, both ways.

The pages time calls with performance.now(), whose precision the engine may
coarsen; the benchmark prints the finest step it saw, and the latencies are
only as fine as that.

  python3 bench/bridge_bench.py --shell build/tavro-desktop [--runs 5] [--calls 2000]

The floor is taken from beside the shell (bench/floor in the same build
folder) unless --floor names it.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402
from harness import ORIGIN, check, page  # noqa: E402
import results as report  # noqa: E402

TEXT = {"Content-Type": "text/plain", "Cache-Control": "no-store"}

# One loop for both pages; `call` is the only difference.
LOOP = """
const who = %(who)r;
const calls = %(calls)d;
const inFlight = %(in_flight)d;
const call = %(call)s;
let step = Infinity;
for (let run = 0; ; ++run) {
  const go = await (await fetch('/go?who=' + who + '&run=' + run, {cache: 'no-store'})).text();
  if (go === 'stop') break;
  const times = new Float64Array(calls);
  let answered = 0;
  const started = performance.now();
  for (let i = 0; i < calls; ++i) {
    const before = performance.now();
    if ((await call()) !== undefined) ++answered;
    times[i] = performance.now() - before;
    if (times[i] > 0) step = Math.min(step, times[i]);
  }
  const sequentialMs = performance.now() - started;
  const burst = performance.now();
  const all = await Promise.all(Array.from({length: inFlight}, () => call()));
  const inFlightMs = performance.now() - burst;
  answered += all.filter((value) => value !== undefined).length;
  times.sort();
  await report('done', {who, run, answered, step,
                        median: times[Math.floor(calls / 2)],
                        p99: times[Math.min(calls - 1, Math.ceil(calls * 0.99) - 1)],
                        sequential: calls / sequentialMs * 1000,
                        inFlight: inFlight / inFlightMs * 1000});
}
"""

SHELL_CALL = "() => TavroShell.core.invoke('app_version', {})"
FLOOR_CALL = "() => window.webkit.messageHandlers.echo.postMessage('')"


class Gate:
    """Each page asks GET /go?who=W&run=N before a run; the bench lets one
    program's run go at a time, so the two never share the machine."""

    def __init__(self):
        self._lock = threading.Lock()
        self._open = {}
        self._stop = threading.Event()

    def _event(self, who, run):
        with self._lock:
            return self._open.setdefault((who, run), threading.Event())

    def handler(self, request):
        query = parse_qs(urlsplit(request.path).query)
        who, run = query.get("who", ["?"])[0], int(query.get("run", ["0"])[0])
        opened = self._event(who, run)
        while not opened.wait(0.2):
            if self._stop.is_set():
                return 200, TEXT, b"stop"
        return 200, TEXT, b"stop" if self._stop.is_set() else b"go"

    def let_go(self, who, run):
        self._event(who, run).set()

    def stop(self):
        self._stop.set()


def main(sandbox):
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--floor")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--in-flight", type=int, default=2000)
    args, _ = parser.parse_known_args()
    # The harness's time limit is made for tests; a benchmark's grows with its runs.
    signal.alarm(120 + 60 * args.runs)
    floor = os.path.abspath(args.floor or Path(args.shell).parent / "bench" / "floor")
    check(os.access(floor, os.X_OK), f"{floor} is missing; build the target `floor`")

    gate = Gate()
    service = sandbox.service
    service.route("/go", gate.handler)
    for who, call in (("shell", SHELL_CALL), ("floor", FLOOR_CALL)):
        script = LOOP % {"who": who, "calls": args.calls, "in_flight": args.in_flight,
                         "call": call}
        # A cross-origin isolated page gets the engine's finer timer.
        service.page("/login" if who == "shell" else "/floor", page(script),
                     headers={"Cross-Origin-Opener-Policy": "same-origin",
                              "Cross-Origin-Embedder-Policy": "require-corp"})
    service.start()
    sandbox.start_shell()
    # The floor runs with the renderer the shell picks on a machine without
    # a GPU, as the shell did in this sandbox.
    floor_env = sandbox.display.env({"WEBKIT_DISABLE_DMABUF_RENDERER": "1",
                                     "HOME": str(sandbox.home), "NO_AT_BRIDGE": "1"})
    floor_proc = subprocess.Popen([floor, f"--round-trip={ORIGIN}/floor"], env=floor_env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {"shell": [], "floor": []}
    try:
        plan = args.runs + 1  # a warm-up first
        for run in range(plan):
            for who in ("shell", "floor"):
                gate.let_go(who, run)
                done = service.report(kind="done", timeout=240)
                check(done["who"] == who and done["run"] == run, f"unexpected report {done}")
                expected = args.calls + args.in_flight
                check(done["answered"] == expected,
                      f"{who} run {run}: {done['answered']} of {expected} calls answered")
                print(f"  {run:2d} {who:5s} median {done['median'] * 1000:6.0f} us  "
                      f"p99 {done['p99'] * 1000:6.0f} us  {done['sequential']:7.0f}/s one after "
                      f"another  {done['inFlight']:7.0f}/s in flight", flush=True)
                if run > 0:
                    results[who].append(done)
    finally:
        gate.stop()
        # Both pages' last question is answered "stop" before the floor goes,
        # so that the service does not write to a closed connection.
        time.sleep(0.5)
        floor_proc.terminate()
        floor_proc.wait(10)

    def med(who, key):
        return statistics.median(r[key] for r in results[who])

    step = min(r["step"] for rs in results.values() for r in rs)
    print()
    print(f"no-op round trip, {args.runs} runs of {args.calls} calls one after another and "
          f"{args.in_flight} in flight, medians (timer step {step * 1000:.0f} us):")
    print(f"  {'':34s} {'median':>9s} {'p99':>9s} {'one by one':>11s} {'in flight':>11s}")
    for who, name in (("shell", "shell, app_version"),
                      ("floor", "floor, script message with reply")):
        print(f"  {name:34s} {med(who, 'median') * 1000:6.0f} us {med(who, 'p99') * 1000:6.0f} us"
              f" {med(who, 'sequential'):9.0f}/s {med(who, 'inFlight'):9.0f}/s")
    for key, what in (("sequential", "one after another"), ("inFlight", "in flight")):
        ratio = med("shell", key) / med("floor", key)
        print(f"  shell / floor, {what:18s} {ratio:5.2f}   (target >= 0.8: "
              f"{'met' if ratio >= 0.8 else 'missed'})")
    print("  every call answered")

    section = "Bridge round trip (no-op call from a page)"
    floor_name = "floor: script message with a reply"
    for key, what in (("sequential", "calls/s one after another"),
                      ("inFlight", f"calls/s with {args.in_flight} in flight")):
        report.record(section, what, "calls/s", "shell: app_version",
                      [r[key] for r in results["shell"]], floor_name,
                      [r[key] for r in results["floor"]], {"ratio_min": 0.8}, chart="bridge")
    for key, what in (("median", "one call, median"), ("p99", "one call, 99th percentile")):
        report.record(section, what, "µs", "shell: app_version",
                      [r[key] * 1000 for r in results["shell"]], floor_name,
                      [r[key] * 1000 for r in results["floor"]])


if __name__ == "__main__":
    harness.run(main)
