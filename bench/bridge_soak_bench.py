#!/usr/bin/env python3
"""A soak of the bridge: many calls and events from a page, and the memory
they leave behind.

Inside the end-to-end harness's sandbox, a service page listens for an event
of its own and then, round after round, makes 20,000 calls of `app_version`
(100 at a time) and emits 2,000 events to itself, each of which comes back to
its listener. Before the first round the page warms up with a tenth of that, and the
rounds start only once the shell's start-up update check (30 s after start)
is over.
Before and after each round, once the shell has been left alone for a settle
period, the benchmark reads the memory of every process of the shell (the
UI process, the web content process, the network process and any other
child) and the memory files they hold (bench/tree.py):

  RSS   the resident sets (/proc/<pid>/status VmRSS) of all of them, plus
        the memory files that none maps. The target is judged on the whole:
        after the last round within 5 MB of before the first, either way
        (a shrink of more than that says the readings cannot show a leak
        of that size, and misses as well).
  PSS   the proportional set sizes (/proc/<pid>/smaps_rollup), for
        reference: they move with whatever else maps the same libraries.

Every call must be answered and every event must arrive.

  python3 bench/bridge_soak_bench.py --shell build/tavro-desktop [--runs 3]
"""

import argparse
import signal
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402
from harness import check, page  # noqa: E402
import results  # noqa: E402
import tree  # noqa: E402

TEXT = {"Content-Type": "text/plain", "Cache-Control": "no-store"}
LIMIT = 5 * 1000 * 1000
STARTUP_CHECK = 40  # seconds after start by which the start-up update check is over

SCRIPT = """
let received = 0;
await TavroShell.event.listen('soak', () => { ++received; });
async function round(calls, events) {
  let answered = 0;
  for (let i = 0; i < calls; i += 100) {
    const batch = [];
    for (let j = i; j < Math.min(calls, i + 100); ++j) {
      batch.push(TavroShell.core.invoke('app_version', {}).then((v) => { if (v) ++answered; }));
    }
    await Promise.all(batch);
  }
  const before = received;
  for (let i = 0; i < events; ++i) {
    await TavroShell.event.emit('soak', {n: i, text: 'soak event ' + i});
  }
  // Events travel on their own; give the last ones a moment to arrive.
  const waited = Date.now();
  while (received - before < events && Date.now() - waited < 10000) {
    await new Promise((r) => setTimeout(r, 20));
  }
  return {answered, events: received - before};
}
for (let run = 0; ; ++run) {
  const go = await (await fetch('/go?run=' + run, {cache: 'no-store'})).text();
  if (go === 'stop') break;
  const warm = run === 0;
  const result = await round(warm ? %(calls)d / 10 : %(calls)d, warm ? %(events)d / 10 : %(events)d);
  await report('done', Object.assign({run}, result));
}
"""


class Gate:
    def __init__(self):
        self.allowed = threading.Semaphore(0)
        self.stopping = False

    def handler(self, request):
        self.allowed.acquire(timeout=600)
        return 200, TEXT, b"stop" if self.stopping else b"go"


def mb(value):
    return f"{value / 1e6:+7.2f} MB"


def parts(before, after):
    """The growth of each kind of process's memory, and of the memory files."""
    def grown(part, name):
        return mb(after[part].get(name, 0) - before[part].get(name, 0)).strip()

    names = sorted(set(before["rss"]) | set(after["rss"]))
    return "; ".join(
        f"{name} RSS {grown('rss', name)} (anonymous {grown('anon', name)}, files "
        f"{grown('file', name)}), PSS {grown('pss', name)}" for name in names) + \
        f"; memory files {mb(after['memory files'] - before['memory files']).strip()}"


def main(sandbox):
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--events", type=int, default=2000)
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds the shell is left alone before each reading")
    args, _ = parser.parse_known_args()
    # The harness's time limit is made for tests; a benchmark's grows with its runs.
    signal.alarm(120 + 90 * args.runs)

    gate = Gate()
    service = sandbox.service
    service.route("/go", gate.handler)
    service.page("/login", page(SCRIPT % {"calls": args.calls, "events": args.events}))
    service.start()
    shell = sandbox.start_shell()
    pid = shell.proc.pid

    rounds = []
    try:
        for run in range(args.runs + 1):  # a warm-up first
            if run == 1:
                # The start-up update check runs 30 s after start and sets
                # up its HTTP client and TLS once, for good (about 5 MB):
                # the rounds are measured after it, so that they show only
                # what the calls and events leave behind.
                time.sleep(max(0.0, STARTUP_CHECK - shell.elapsed()))
            if run > 0:
                time.sleep(args.settle)
            before = tree.snapshot(pid) if run > 0 else None
            gate.allowed.release()
            done = service.report(kind="done", timeout=600)
            check(done["run"] == run, f"unexpected report {done}")
            calls = args.calls // 10 if run == 0 else args.calls
            events = args.events // 10 if run == 0 else args.events
            check(done["answered"] == calls, f"run {run}: {done['answered']} of {calls} answered")
            check(done["events"] == events, f"run {run}: {done['events']} of {events} events")
            if run == 0:
                continue
            time.sleep(args.settle)
            after = tree.snapshot(pid)
            rounds.append((before, after))
            print(f"  {run:2d} all processes {after['total'] / 1e6:7.1f} MB "
                  f"({mb(after['total'] - before['total'])});  {parts(before, after)};  "
                  f"{calls} calls answered, {events} events arrived", flush=True)
    finally:
        gate.stopping = True
        gate.allowed.release()

    first, last = rounds[0][0], rounds[-1][1]
    total = last["total"] - first["total"]
    print()
    print(f"soak of {args.calls} calls and {args.events} events per round, {args.runs} rounds, "
          f"{args.settle:.0f} s settle:")
    print(f"  all processes over all rounds: {mb(total)}   (target: within 5 MB either way: "
          f"{'met' if abs(total) <= LIMIT else 'missed'})")
    print(f"  by part: {parts(first, last)}")
    print("  every call answered, every event arrived")

    section = f"Bridge soak ({args.calls:,} calls and {args.events:,} events a round)"
    results.record(section, f"all processes' memory after {args.runs} rounds less before, "
                   "either way", "MB", "shell", [abs(total) / 1e6], target={"max": LIMIT / 1e6},
                   note=f"growth {total / 1e6:+.2f} MB; every call answered and every event "
                   "arrived in every round")
    results.record(section, "all processes' memory after a round less before", "MB", "shell",
                   [(a["total"] - b["total"]) / 1e6 for b, a in rounds])


if __name__ == "__main__":
    harness.run(main)
