#!/usr/bin/env python3
"""The update check of a 5 MiB manifest, in the shell itself.

Inside the end-to-end harness's sandbox the local HTTPS service answers the
update endpoint with a 5 MiB manifest (mostly release notes) of the running
version, so every check reads it whole and ends with no update. A service
page calls `check_for_updates` run after run:

  time    from the moment the page is told to go to the moment its
          "finished", sent once the reply is in, arrives here
          (bench/runs.py).
  memory  the peak growth of the memory of all the shell's processes
          during the call (bench/tree.py).

The bare download of the same manifest by `curl -so /dev/null`, in the same
sandbox and timed here on the same clock from its start to its exit, is
given beside it as the floor.

  python3 bench/manifest_check_bench.py --shell /tmp/build-bench/tavro-desktop [--runs 9]
"""

import argparse
import json
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import ORIGIN, check, page  # noqa: E402
import results  # noqa: E402
from runs import Runs, timed  # noqa: E402

SIZE = 5 << 20

SCRIPT = """
for (let run = 0; ; ++run) {
  const go = await (await fetch('/go?run=' + run, {cache: 'no-store'})).text();
  if (go === 'stop') break;
  const reply = await attempt('check_for_updates');
  await fetch('/finished?run=' + run, {cache: 'no-store'});
  await report('done', {run, reply});
}
"""


def main(sandbox):
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    args, _ = parser.parse_known_args()

    entry = {"url": ORIGIN + "/download/tavro", "signature": "c2lnbmF0dXJl"}
    head = {"version": "0.1.2", "platforms": {"linux-x86_64": entry}, "notes": ""}
    filler = SIZE - len(json.dumps(head).encode())
    manifest = json.dumps(dict(head, notes="a" * filler)).encode()
    check(len(manifest) == SIZE, f"manifest of {len(manifest)} bytes")

    plan = args.runs + 1  # a warm-up first
    runs = Runs(plan)

    service = sandbox.service
    service.route("/download/latest.json",
                  lambda request: (200, {"Content-Type": "application/json"}, manifest))
    runs.serve(service)
    service.page("/login", page(SCRIPT))
    service.start()
    shell = sandbox.start_shell()
    runs.pid = shell.proc.pid

    times, growths, floors = [], [], []
    for run in range(plan):
        runs.let_go(run)
        done = service.report(kind="done", timeout=120)
        check(done["reply"] == {"ok": True, "value": {"available": None, "error": None}},
              f"run {run}: {done['reply']}")
        ours, growth = runs.seconds(run), runs.peak_growth(run)
        floor = timed(["curl", "-so", "/dev/null", "--fail", ORIGIN + "/download/latest.json"],
                      timeout=60)
        print(f"  {run:2d} check {ours * 1000:6.0f} ms  curl {floor * 1000:5.0f} ms  "
              f"peak growth {growth / 2**20:5.1f} MiB ({runs.describe(run)})", flush=True)
        if run > 0:
            times.append(ours * 1000)
            growths.append(growth)
            floors.append(floor * 1000)
    runs.stop()

    print()
    print(f"check of a {SIZE >> 20} MiB manifest in the shell, {args.runs} runs, medians:")
    print(f"  time          {statistics.median(times):6.0f} ms  "
          f"(curl -so /dev/null: {statistics.median(floors):.0f} ms)")
    print(f"  peak growth   {statistics.median(growths) / 2**20:6.1f} MiB = "
          f"{statistics.median(growths) / SIZE:.2f} x the manifest")

    section = "Update check of a 5 MiB manifest, in the shell"
    results.record(section, "go to reply, on the peer's clock", "ms", "check_for_updates", times,
                   "curl -so /dev/null of the manifest", floors)
    results.record(section, "peak memory growth, all the shell's processes", "x the manifest",
                   "check_for_updates",
                   [g / SIZE for g in growths])


if __name__ == "__main__":
    harness.run(main)
