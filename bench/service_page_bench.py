#!/usr/bin/env python3
"""What a user waits for at every start: from exec to the service page's
first script, and the memory of all processes 3 s later.

  shell     the release shell: its boot page asks app_url, then
            app_reachable (the probe), reveals the window and hands it to
            the service page.
  direct    the floor (bench/floor/floor.c) given the service page's URL
            (--round-trip=URL): a minimal WebKitGTK program, with the
            shell's engine settings (web content sandboxed, the DMA-BUF
            renderer off as the shell turns it off without a render node),
            that shows its window at once and loads the URL directly.
  direct-no-sandbox
            the same with its web content outside the engine's sandbox,
            beside it without a target.
  chromium  chromium --app on the same URL, which trusts the test service's
            key alone (--ignore-certificate-errors-spki-list), started as an
            unprivileged user so that it keeps its own sandbox.
  chromium-no-sandbox
            the same as root, with --no-sandbox: beside it, without a target.

The service page is served over HTTPS by the end-to-end harness's service,
inside its private network namespace; its first script posts to
/first-script, whose arrival is taken on this process's monotonic clock, the
clock each program is started on. The shell runs with TAVRO_TRACE_PHASES
set and prints its phases on the same clock; their medians show where its
time goes, for each build of the shell (--also) side by side. A start whose page does not report within 30 s is a failed run.
The programs share the system's library pages with whatever else runs, so
the PSS figures want a quiet machine; --private-pages gives them private
copies as startup_bench.py does, but with those the sandboxed shell took
another 110 ms to its boot page (the floor 30 ms), which no user's machine
shows, so the times are taken without them.

Run as root, from a release build configured with -DTAVRO_BUILD_BENCH=ON:

  python3 bench/service_page_bench.py --build build-bench [--runs 7]
"""

import argparse
import base64
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))
import harness  # noqa: E402
import results  # noqa: E402
from startup_bench import (NO_DMABUF, chromium_argv, machine, mapped_files,  # noqa: E402
                           measure_memory, private_copies, stop_tree, unprivileged,
                           unprivileged_folder)

PAGE = """<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Tavro</title>
<script>navigator.sendBeacon('/first-script?who=' + encodeURIComponent(location.hash.slice(1)
  || 'page'));</script></head>
<body><main><h1>Tavro</h1><p>A página do serviço.</p></main></body></html>"""
SETTLE = 3.0


class Arrivals:
    """The moments a route of the test service was asked, in order; it
    answers with `answer`'s (status, headers, body), by default an empty
    204."""

    def __init__(self, answer=None):
        self._moments = []
        self._arrived = threading.Condition()
        self._answer = answer or (lambda request: (204, {"Cache-Control": "no-store"}, b""))

    def route(self, request):
        with self._arrived:
            self._moments.append(time.monotonic())
            self._arrived.notify_all()
        return self._answer(request)

    def count(self):
        with self._arrived:
            return len(self._moments)

    def wait_after(self, seen, timeout):
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self._moments) <= seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._arrived.wait(left)
            return self._moments[seen]


def spki_hash(certificate):
    """base64 of the SHA-256 of the certificate's public key, as Chromium
    takes it."""
    key = subprocess.run(["openssl", "x509", "-in", certificate, "-pubkey", "-noout"],
                         capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key,
                         capture_output=True, check=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            capture_output=True, check=True).stdout
    return base64.b64encode(digest).decode()


def phases_of(log_text, started_ms):
    """{phase: ms after exec} of the first occurrence of each phase, with a
    second navigation, response and commit named for the service page."""
    seen = {}
    for line in log_text.splitlines():
        parts = line.split()
        if len(parts) != 4 or parts[:2] != ["tavro:", "fase"]:
            continue
        name = parts[2]
        if name in seen:
            name = f"{name} (service)"
            if name in seen:
                continue
        seen[name] = float(parts[3]) - started_ms
    return seen


def run_once(name, argv, env, sandbox, first_scripts, page_requests, log):
    seen = first_scripts.count()
    asked = page_requests.count()
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        arrived = first_scripts.wait_after(seen, 30)
        if arrived is None:
            return None
        requested = page_requests.wait_after(asked, 0)
        time.sleep(SETTLE)
        total, parts = measure_memory(proc.pid)
        return arrived - started, total, parts, mapped_files(proc.pid), requested
    finally:
        stop_tree(proc)


def main_inside(args):
    with harness.Sandbox(args.shell) as sandbox, \
            tempfile.TemporaryDirectory(prefix="tavro-service-page-") as work, \
            unprivileged_folder() as nobody:
        work = Path(work)
        first_scripts = Arrivals()
        sandbox.service.page("/login", PAGE)
        page_requests = Arrivals(sandbox.service.routes["/login"])
        sandbox.service.route("/login", page_requests.route)
        sandbox.service.route("/first-script", first_scripts.route)
        sandbox.service.start()
        url = harness.START_URL
        spki = spki_hash(sandbox.tmp / "server.crt") if args.chromium else None

        def env_for(name):
            home = work / name / "home"
            (home / "Downloads").mkdir(parents=True, exist_ok=True)
            env = sandbox.display.env({
                "HOME": str(home), "XDG_CACHE_HOME": str(work / name / "cache"),
                "XDG_CONFIG_HOME": str(work / name / "config"),
                "XDG_DATA_HOME": str(work / name / "data"),
                "XDG_RUNTIME_DIR": str(sandbox.tmp / "runtime"),
                "DBUS_SESSION_BUS_ADDRESS": sandbox.bus.address, "NO_AT_BRIDGE": "1"})
            env.pop("WEBKIT_DISABLE_DMABUF_RENDERER", None)
            return env

        (sandbox.tmp / "runtime").mkdir(mode=0o700, exist_ok=True)
        contestants = [
            ("shell", [args.shell], dict(env_for("shell"), TAVRO_TRACE_PHASES="1")),
            *[(f"shell-{name}", [path], dict(env_for(f"shell-{name}"), TAVRO_TRACE_PHASES="1"))
              for name, path in args.also],
            ("direct", [args.floor, f"--round-trip={url}"],
             dict(env_for("direct"), **NO_DMABUF, TAVRO_TRACE_PHASES="1")),
            ("direct-no-sandbox", [args.floor, f"--round-trip={url}", "--no-sandbox"],
             dict(env_for("direct-no-sandbox"), **NO_DMABUF)),
        ]
        if args.chromium:
            trust = f"--ignore-certificate-errors-spki-list={spki}"
            contestants.append(("chromium", unprivileged(
                chromium_argv(url, nobody / "chromium", trust), nobody), env_for("chromium")))
            contestants.append(("chromium-no-sandbox", chromium_argv(
                url, work / "chromium", trust, sandbox=False), env_for("chromium-no-sandbox")))
        figures = {name: {"times": [], "pss": [], "parts": [], "failed": 0, "phases": []}
                   for name, _, _ in contestants}
        # The warm-up round shows which system files the programs map; with
        # --private-pages the counted rounds run with private copies of them.
        files = set()
        copies = contextlib.ExitStack()
        for rep in range(-1, args.runs):
            if rep == 0 and args.private_pages:
                count = copies.enter_context(private_copies(files))
                print(f"  {count} mapped system files copied, private to this namespace",
                      flush=True)
            shift = max(rep, 0) % len(contestants)
            for name, argv, env in contestants[shift:] + contestants[:shift]:
                with tempfile.NamedTemporaryFile(prefix=f"{name}-", dir=work, delete=False) as log:
                    started_ms = time.monotonic() * 1000
                    result = run_once(name, argv, env, sandbox, first_scripts, page_requests,
                                      log)
                label = "warm-up" if rep < 0 else f"run {rep + 1}"
                text = Path(log.name).read_text(errors="replace")
                if args.logs:
                    Path(args.logs, f"{name}-{label.replace(' ', '')}.log").write_text(
                        f"started {started_ms:.3f}\n{text}")
                if result is None:
                    print(f"  {label:<8} {name:<20} no report from the service page", flush=True)
                    if rep >= 0:
                        figures[name]["failed"] += 1
                    continue
                elapsed, pss, parts, mapped, requested = result
                files |= set(mapped)
                print(f"  {label:<8} {name:<20} {elapsed * 1000:6.0f} ms  {pss / 1024:6.1f} MiB",
                      flush=True)
                if rep < 0:
                    continue
                figures[name]["times"].append(elapsed * 1000)
                figures[name]["pss"].append(pss / 1024)
                figures[name]["parts"].append(parts)
                if "TAVRO_TRACE_PHASES" in env:
                    phases = phases_of(text, started_ms)
                    if requested is not None:
                        phases["page asked at the service"] = requested * 1000 - started_ms
                    figures[name]["phases"].append(phases)
                time.sleep(0.3)
        copies.close()
        report(figures, args)


def median(values):
    return statistics.median(values) if values else float("nan")


def report(figures, args):
    print()
    print(f"machine: {machine()}")
    print(f"runs: {args.runs} per program, interleaved, warm profiles; PSS {SETTLE:.0f} s after "
          "the page's first script")
    print()
    print(f"{'program':<20} {'to first script ms':>18} {'PSS MiB':>9} {'fail':>5}")
    for name, f in figures.items():
        print(f"{name:<20} {median(f['times']):>18.0f} {median(f['pss']):>9.1f} {f['failed']:>5}")
    print()
    print("PSS by process, MiB (medians):")
    for name, f in figures.items():
        roles = sorted({role for parts in f["parts"] for role in parts})
        cells = [f"{role} {median([parts.get(role, 0) / 1024 for parts in f['parts']]):.1f}"
                 for role in roles]
        print(f"  {name:<20} " + ", ".join(cells))
    shell = figures["shell"]
    builds = [name for name in figures if figures[name]["phases"]]
    if builds:
        print()
        print("the phases, ms after exec and since the phase before (medians; the direct "
              "load's are its only page's):")
        names = []
        for build in builds:
            for run in figures[build]["phases"]:
                names += [n for n in run if n not in names]

        def at(build, phase):
            return median([r[phase] for r in figures[build]["phases"] if phase in r])

        names.sort(key=lambda n: at("shell", n) if shell["phases"] else at(builds[0], n))
        print(f"  {'phase':<26}" + "".join(f" {build:>18}" for build in builds))
        previous = {build: 0.0 for build in builds}
        for n in names + ["first script (service)"]:
            cells = []
            for build in builds:
                moment = (median(figures[build]["times"]) if n == "first script (service)"
                          else at(build, n))
                cells.append(f" {moment:7.1f} (+{moment - previous[build]:5.1f})")
                if moment == moment:
                    previous[build] = moment
            print(f"  {n:<26}" + "".join(cells))
    section = "Service page at start"
    for peer, label, target_time, target_pss in (
            ("direct", "direct load (minimal WebKitGTK program, sandboxed)",
             {"ratio_max": 1.10}, {"ratio_max": 1.05}),
            ("direct-no-sandbox", "direct load, sandbox off", None, None),
            ("chromium", "chromium --app, its sandbox on", {"ratio_max": 1.0},
             {"ratio_max": 0.8}),
            ("chromium-no-sandbox", "chromium --app --no-sandbox", None, None)):
        if peer not in figures:
            continue
        failed = {"failed": shell["failed"], "peer_failed": figures[peer]["failed"]}
        results.record(section, "exec to the service page's first script", "ms", "shell",
                       shell["times"], label, figures[peer]["times"], target_time,
                       chart="service-page-time", **failed)
        results.record(section, "PSS of all processes, 3 s after the first script", "MiB",
                       "shell", shell["pss"], label, figures[peer]["pss"], target_pss,
                       chart="service-page-memory", **failed)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(REPO / "build"),
                        help="release build configured with -DTAVRO_BUILD_BENCH=ON")
    parser.add_argument("--shell", help="the shell (default: <build>/tavro-desktop)")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--no-chromium", dest="chromium", action="store_false")
    parser.add_argument("--private-pages", action="store_true",
                        help="give the programs private copies of the system files they map")
    parser.add_argument("--logs", metavar="DIR",
                        help="keep each start's output there, with its start on the trace's clock")
    parser.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                        help="another build of the shell, measured beside it as shell-NAME "
                             "(e.g. the one before a change)")
    args = parser.parse_args()
    args.also = [(name, os.path.abspath(path))
                 for name, path in (item.split("=", 1) for item in args.also)]
    build = Path(args.build)
    args.shell = os.path.abspath(args.shell or build / "tavro-desktop")
    args.floor = os.path.abspath(build / "bench" / "floor")
    for path in (args.shell, args.floor):
        if not os.access(path, os.X_OK):
            sys.exit(f"service_page_bench: {path} is missing; build with -DTAVRO_BUILD_BENCH=ON")
    if not harness.private.inside("TAVRO_BENCH_INSIDE"):
        if os.geteuid() != 0:
            sys.exit("service_page_bench: run as root (it needs a private network namespace)")
        sys.exit(harness.private.reexec_privately("TAVRO_BENCH_INSIDE"))
    main_inside(args)


if __name__ == "__main__":
    main()
