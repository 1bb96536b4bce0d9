#!/usr/bin/env python3
"""From "Reiniciar agora" to the new version's visible window, before and
after the first start of a new version came to be watched.

Each run installs an update and restarts into it, for two shells in turn
(the order rotates from one run to the next):

  shell         the shell under test: the new version waits beside the
                program, and the restart starts the program, which starts
                the new version as its watched child before anything else.
  shell-before  the shell of an earlier build (--before), which renames the
                new version over the program and starts it directly.

Each shell runs from a copy of its own in a folder of its own, trusting a
key made here, with an update state of its own; the update it installs is
that same executable with a few bytes more, signed for a newer version and
offered by the harness's local service, so both restart into the same
program they left. Measured, on this process's monotonic clock:

  time   from the key press that answers the prompt with "Reiniciar agora"
         to the new version's window becoming viewable on the X server
         (bench/floor/wait_visible.c, given the new version's process);
  PSS    the watcher's own proportional set size (/proc/<pid>/smaps_rollup)
         at that moment: what watching the first start adds.

A first run of each warms up and is not counted. A run without a visible
window is a failed run.

  python3 bench/restart_bench.py --shell /tmp/build-bench/tavro-desktop \\
      --before /tmp/build-bench-before/tavro-desktop \\
      --watcher /tmp/build-bench/bench/wait_visible [--runs 5]
"""

import argparse
import contextlib
import os
import select
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import PageDriver, check, driven_page, wait_for  # noqa: E402
import results  # noqa: E402
import tree  # noqa: E402
from test_self_update import Keys, install_copy, prompts, serve_update  # noqa: E402

VERSION = "0.9.0"
PAGE = driven_page({"check": "return await attempt('check_for_updates');"},
                   setup="await TavroShell.event.listen('update-status', "
                         "(e) => report('status', {payload: e.payload}));")


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def parent_of(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("PPid:"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def pids():
    return {int(p.name) for p in Path("/proc").iterdir() if p.name.isdigit()}


def run_once(sandbox, driver, keys, binary, folder, watcher, watched):
    """One install and restart; (seconds to the visible window, the
    watcher's PSS in KiB or None), or None for a failed run."""
    app = install_copy(binary, folder, keys.setting)
    update = folder.parent / (folder.name + "-update")
    update.write_bytes(app.read_bytes() + b"\0" * 64)
    serve_update(sandbox.service, VERSION, update.read_bytes(), keys.sign(update, VERSION))
    env = {"XDG_STATE_HOME": str(folder.parent / (folder.name + "-state"))}
    shell = sandbox.start_shell(env=env, binary=str(app))
    try:
        driver.statuses.clear()
        driver.wait_ready(60)
        driver.order("check", timeout=60)
        driver.wait_update_ready(VERSION, 60, "the install")
        window = wait_for(lambda: (prompts(sandbox) or [None])[0], 15, what="the prompt")
        sandbox.display.x("xdotool", "windowactivate", "--sync", window)
        # The new version runs from the candidate's file when its start is
        # watched, from the program's own path otherwise.
        target = str(app.parent / f".{app.name}.update") if watched else str(app)
        before = pids()
        wait = subprocess.Popen([watcher, "60"], env=sandbox.display.env(),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            check(wait.stdout.readline().strip() == "ready", "the window watcher did not start")
            started = time.monotonic()
            sandbox.display.x("xdotool", "key", "Return")
            new = wait_for(lambda: next((p for p in pids() - before if exe_of(p) == target),
                                        None), 30, interval=0.002, what="the new version")
            wait.stdin.write(f"{new}\n")
            wait.stdin.flush()
            ready, _, _ = select.select([wait.stdout], [], [], 61)
            line = wait.stdout.readline().split() if ready else []
            if len(line) != 2 or line[0] != "visible":
                return None
            seconds = float(line[1]) - started
            pss = tree.pss_kib(parent_of(new)) if watched else None
            return seconds, pss
        finally:
            if wait.poll() is None:
                wait.kill()
            wait.wait()
    finally:
        # The shell that answered has ended; what it started runs in its
        # process group.
        shell.proc.poll()
        names = (str(app), str(app) + " (deleted)", str(app.parent / f".{app.name}.update"))
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(shell.proc.pid, sig)
            with contextlib.suppress(harness.TestFailure):
                wait_for(lambda: not any(exe_of(p) in names for p in pids()), 10,
                         what="the shells to end")
                break


def main(sandbox):
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--watcher", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args, _ = parser.parse_known_args()

    keys = Keys(sandbox.tmp, "bench")
    sandbox.service.page("/login", PAGE)
    sandbox.service.start()
    driver = PageDriver(sandbox.service)
    contestants = [("shell", sandbox.binary, True),
                   ("shell-before", os.path.abspath(args.before), False)]
    samples = {name: [] for name, _, _ in contestants}
    failed = {name: 0 for name, _, _ in contestants}
    pss = []
    for run in range(args.runs + 1):
        order = contestants[run % 2:] + contestants[:run % 2]
        for name, binary, watched in order:
            got = run_once(sandbox, driver, keys, binary, sandbox.tmp / f"{name}-{run}",
                           args.watcher, watched)
            print(f"  {run:2d} {name:12s} " + (f"{got[0] * 1000:6.0f} ms" if got else "failed") +
                  (f"  watcher PSS {got[1] / 1024:5.1f} MiB" if got and got[1] else ""),
                  flush=True)
            if run == 0:
                continue
            if got is None:
                failed[name] += 1
                continue
            samples[name].append(got[0] * 1000)
            if got[1] is not None:
                pss.append(got[1] / 1024)

    ours, theirs = samples["shell"], samples["shell-before"]
    print()
    if ours and theirs:
        print(f"Reiniciar agora to the new version's window, {args.runs} runs, medians: "
              f"{statistics.median(ours):.0f} ms against {statistics.median(theirs):.0f} ms "
              f"before ({statistics.median(ours) / statistics.median(theirs):.2f} x)")
    if pss:
        print(f"the watcher's PSS: {statistics.median(pss):.1f} MiB")
    section = "Restart into an update"
    results.record(section, "Reiniciar agora to the new version's visible window", "ms", "shell",
                   ours, "shell-before", theirs, target={"ratio_max": 1.1},
                   failed=failed["shell"], peer_failed=failed["shell-before"])
    results.record(section, "PSS of the watcher of the first start", "MiB", "shell", pss,
                   target={"max": 10}, failed=failed["shell"])


if __name__ == "__main__":
    harness.run(main)
