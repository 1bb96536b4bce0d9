#!/usr/bin/env python3
"""An update's download and signature check, end to end, against its peer.

Inside the end-to-end harness's sandbox, the local HTTPS service offers a
100 MiB update signed (prehashed) by a key the run makes; the shell runs from
a copy that trusts that key. A service page checks for it and downloads it
with the update service's own command, `plugin:updater|download`, which
answers once the bytes are in memory and their signature verified; its
progress arrives through a channel. Run after run (bench/runs.py):

  time    both contestants timed here, on one clock: the shell from the
          moment the page is told to go (it has checked for the update
          before) to the moment its "finished", sent once the download
          has answered, arrives here; the peer, `curl -so /dev/null` of
          the same URL and then `minisign -V` of the same file in the same
          sandbox, from the start of curl to the exit of minisign.
          Target: at most 1.3 x the peer.
  memory  the peak growth of the memory of all the shell's processes
          during the download (bench/tree.py).
          Target: at most 1.25 x the download's size.
  events  every progress message reaches the page, in order: Started with
          the size, Progress pieces adding up to it, then Finished.

  python3 bench/update_download_bench.py --shell /tmp/build-bench/tavro-desktop [--runs 5]
"""

import argparse
import os
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import ORIGIN, check, page  # noqa: E402
import results  # noqa: E402
from runs import Runs, timed  # noqa: E402
from test_self_update import Keys, install_copy  # noqa: E402

SIZE = 100 << 20
DOWNLOAD = "/download/tavro-9.0.0"

SCRIPT = """
for (let run = 0; ; ++run) {
  const offer = await attempt('plugin:updater|check', {});
  const go = await (await fetch('/go?run=' + run, {cache: 'no-store'})).text();
  if (go === 'stop') break;
  if (!offer.ok || !offer.value) {
    await fetch('/finished?run=' + run, {cache: 'no-store'});
    await report('done', {run, error: offer});
    continue;
  }
  const messages = [];
  const channel = new TavroShell.core.Channel((message) => messages.push(message));
  const bytes = await attempt('plugin:updater|download', {rid: offer.value.rid, onEvent: channel});
  await fetch('/finished?run=' + run, {cache: 'no-store'});
  await channel.ended;
  await attempt('plugin:resources|close', {rid: bytes.value});
  await attempt('plugin:resources|close', {rid: offer.value.rid});
  const events = messages.map((m) => m.event === 'Progress' ? m.data.chunkLength : m);
  await report('done', {run, ok: bytes.ok, error: bytes.ok ? null : bytes.error, events});
}
"""


def events_in_order(events):
    """Started with the size, then pieces adding up to it, then Finished."""
    if len(events) < 3 or events[0] != {"event": "Started", "data": {"contentLength": SIZE}}:
        return False
    if events[-1] != {"event": "Finished"}:
        return False
    pieces = events[1:-1]
    return all(isinstance(p, int) and p > 0 for p in pieces) and sum(pieces) == SIZE


def main(sandbox):
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    args, _ = parser.parse_known_args()

    keys = Keys(sandbox.tmp, "bench")
    blob = sandbox.tmp / "update.bin"
    blob.write_bytes(os.urandom(SIZE))
    signature = keys.sign(blob, "9.0.0")
    body = blob.read_bytes()
    app = install_copy(sandbox.binary, sandbox.tmp / "app", keys.setting)

    plan = args.runs + 1  # a warm-up first
    runs = Runs(plan)

    service = sandbox.service
    manifest = ('{"version": "9.0.0", "platforms": {"linux-x86_64": {"url": "%s%s", '
                '"signature": "%s"}}}' % (ORIGIN, DOWNLOAD, signature)).encode()
    service.route("/download/latest.json",
                  lambda request: (200, {"Content-Type": "application/json"}, manifest))
    service.route(DOWNLOAD,
                  lambda request: (200, {"Content-Type": "application/octet-stream"}, body))
    runs.serve(service)
    service.page("/login", page(SCRIPT))
    service.start()
    shell = sandbox.start_shell(binary=str(app))
    runs.pid = shell.proc.pid

    shell_s, peer_s, growths = [], [], []
    for run in range(plan):
        runs.let_go(run)
        done = service.report(kind="done", timeout=300)
        check(done["run"] == run and done.get("ok"), f"run {run}: {done}")
        ours, growth = runs.seconds(run), runs.peak_growth(run)
        check(events_in_order(done["events"]), f"run {run}: progress out of order or lost")
        theirs = timed(["curl", "-so", "/dev/null", "--fail", ORIGIN + DOWNLOAD],
                       ["minisign", "-Vq", "-p", keys.pub, "-m", blob])
        print(f"  {run:2d} shell {ours * 1000:7.0f} ms  peer {theirs * 1000:7.0f} ms  "
              f"peak growth {growth / 2**20:6.1f} MiB ({growth / SIZE:.2f} x: "
              f"{runs.describe(run)})  {len(done['events']) - 2} progress messages", flush=True)
        if run > 0:
            shell_s.append(ours)
            peer_s.append(theirs)
            growths.append(growth)
    runs.stop()

    ratio = statistics.median(shell_s) / statistics.median(peer_s)
    growth = statistics.median(growths)
    print()
    print(f"{SIZE >> 20} MiB update, {args.runs} runs, medians:")
    print(f"  shell (download + verify)   {statistics.median(shell_s) * 1000:7.0f} ms = "
          f"{SIZE / statistics.median(shell_s) / 1e6:6.1f} MB/s")
    print(f"  curl + minisign -V          {statistics.median(peer_s) * 1000:7.0f} ms = "
          f"{SIZE / statistics.median(peer_s) / 1e6:6.1f} MB/s")
    print(f"  ratio                       {ratio:7.2f}   (target <= 1.3: "
          f"{'met' if ratio <= 1.3 else 'missed'})")
    print(f"  peak growth                 {growth / 2**20:7.1f} MiB = {growth / SIZE:.2f} x the "
          f"download   (target <= 1.25: {'met' if growth <= 1.25 * SIZE else 'missed'})")
    print("  progress: every message arrived, in order, in every run")

    section = "Update download end to end (100 MiB)"
    results.record(section, "download + signature check", "MB/s", "update download (shell)",
                   [SIZE / 1e6 / s for s in shell_s], "curl -so /dev/null + minisign -V",
                   [SIZE / 1e6 / s for s in peer_s], {"ratio_min": 1 / 1.3}, chart="throughput",
                   note="target: time at most 1.3 x the peer's; progress arrived in order")
    results.record(section, "peak memory growth, all the shell's processes", "x the download",
                   "shell", [g / SIZE for g in growths], target={"max": 1.25})


if __name__ == "__main__":
    harness.run(main)
