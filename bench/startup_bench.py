#!/usr/bin/env python3
"""Start-up time and memory of the shell beside its floor and Chromium.

For each program, several runs taken in turn (the order rotates from one
round to the next, so that a busy phase of the machine falls on all alike):

  time  from exec to the program's window becoming viewable on the X server
        (bench/floor/wait_visible.c, woken by the X server's map events);
  cpu   the user and system time the program and its descendants had used
        by then, which the load of a shared machine shifts far less;
  PSS   the proportional set size (/proc/<pid>/smaps_rollup) of the process
        and all its descendants -- the engine's web and network processes,
        or Chromium's renderer, GPU and utility processes -- a few seconds
        after the window became visible.

The programs run offline, inside the end-to-end harness's private network
namespace under Xvfb with openbox, where the service host resolves to
127.0.0.1 and nothing listens on port 443: the shell's probe is refused at
once and its boot page shows the offline screen, which reveals the window.
Every program gets the namespace's private session bus, as a desktop
session gives one.

  shell     the release shell (tavro-desktop), its web content sandboxed.
  shell-sandboxed, shell-unsandboxed
            the shell, and the same shell with the engine's sandbox switched
            off (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1): what the sandbox
            costs, bubblewrap and the D-Bus proxy's process included. These
            two are measured in rounds of their own before the private copies
            below are made: each copy is a mount, and bubblewrap's work grows
            with the mounts it finds, so that hundreds of them (no user's
            machine has) would make the sandbox look several times dearer
            than it is. The two share their pages alike, so their difference
            stands.
  shell-before
            with --before PATH: another build of the shell, usually the one
            before a change, measured in the same rounds as the shell.
  floor     bench/floor/floor.c: a minimal WebKitGTK program that shows the
            same page from a custom scheme and reveals its window on the
            page's first script message, with WEBKIT_DISABLE_DMABUF_RENDERER=1
            as the shell sets it itself on a machine without a DRM render node,
            and its web content in the engine's sandbox, as the shell's.
  floor-dmabuf
            the floor with the engine's default renderer (DMA-BUF). Without a
            render node that renderer paints nothing, so this window is blank:
            it shows what the shell's setting changes, not a usable program.
  floor-no-sandbox
            the floor with its web content outside the engine's sandbox: what
            the sandbox costs the floor, beside it without a target.
  chromium  chromium --app on the same page over a loopback HTTP server, with a
            profile of its own, started as an unprivileged user so that it
            keeps its own sandbox, as users run it. Chromium maps its window
            at once and paints into it afterwards, so its time is not that of
            a painted page.
  chromium-no-sandbox
            the same as root, which needs --no-sandbox: beside it, without a
            target.

A first round warms up and is not counted; after it each program keeps its
home, caches and profile (--cold: new ones for every run). The warm-up also
shows which system files the programs map; for the counted rounds these are
replaced, in this mount namespace only, by private copies (see
private_copies), so that the PSS does not depend on how many other WebKit or
Chromium processes happen to run on the machine (--shared-pages: not so).

With --settings, variants of the floor with one engine setting changed each
are measured too, to see what each setting costs or saves.

Run as root (the namespace needs it), from a release build configured with
-DTAVRO_BUILD_BENCH=ON:

  python3 bench/startup_bench.py --build /tmp/build-bench [--runs 7] [--settings]
"""

import argparse
import contextlib
import ctypes
import functools
import http.server
import json
import os
import platform
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402
import results  # noqa: E402
from tree import process_tree, pss_kib  # noqa: E402

NO_DMABUF = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
UNSANDBOXED = {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}
# The shell against its floor, which shows the same page with its web
# content sandboxed as the shell's: the boot page's first window may cost at
# most a twentieth more time; in memory, the shell's own code and the bridge
# in each page at most a tenth.
FLOOR_TIME_MAX = 1.05
FLOOR_PSS_MAX = 1.10

# Chromium keeps its own sandbox only when an unprivileged user starts it:
# as root it refuses to start without --no-sandbox, which no user's Chromium
# runs with and which spares it the sandbox's cost.
NOBODY = 65534


@contextlib.contextmanager
def unprivileged_folder():
    """A folder of the unprivileged user's own, for its home, runtime folder
    and profile; outside every 0700 folder, which that user could not enter."""
    folder = Path(tempfile.mkdtemp(prefix="tavro-bench-unprivileged-", dir="/tmp"))
    try:
        folder.chmod(0o755)
        os.chown(folder, NOBODY, NOBODY)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def unprivileged(argv, folder):
    """`argv` started as the unprivileged user, its home and profile in
    `folder`. The same process all along (setpriv and env only exec), so its
    pid is the program's. The test's session bus is root's; the program gets
    none, as Chromium runs well without one."""
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "env",
            f"HOME={folder}", f"XDG_RUNTIME_DIR={folder}", f"XDG_CACHE_HOME={folder}/cache",
            f"XDG_CONFIG_HOME={folder}/config", "DBUS_SESSION_BUS_ADDRESS=disabled:", *argv]


def chromium_argv(url, profile, *extra, sandbox=True):
    """Chromium in app mode on `url` with a profile of its own and none of
    its background traffic; with its sandbox, or as root without it."""
    return ["chromium", f"--app={url}", f"--user-data-dir={profile}", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--password-store=basic", "--window-size=1440,900", *extra,
            *([] if sandbox else ["--no-sandbox"])]


class Variant:
    def __init__(self, name, argv, env=None, note="", shared_pages=False):
        self.name = name
        self.argv = argv
        self.env = env or {}
        self.note = note
        # Measured before the private copies are made (see main_inside).
        self.shared_pages = shared_pages
        self.times = []
        self.cpu = []
        self.pss = []
        self.parts = []
        self.failures = 0


# ------------------------------------------------------------------ processes

def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def role(pid, root):
    """A short name for what a process is, to break the total down."""
    if pid == root:
        return "main"
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            # Chromium rewrites its command line into one space-separated string.
            args = f.read().replace(b"\0", b" ").decode(errors="replace").split()
    except OSError:
        return "gone"
    kind = next((a.split("=", 1)[1] for a in args if a.startswith("--type=")), None)
    if kind is None:
        return os.path.basename(args[0]) if args else "?"
    sub = next((a.split("=", 1)[1] for a in args if a.startswith("--utility-sub-type=")), None)
    return f"{kind}:{sub.split('.')[-1]}" if sub else kind


def cpu_seconds(pid):
    """User and system time of the tree so far, that of reaped children included."""
    ticks = 0
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += sum(int(x) for x in fields[11:15])
    return ticks / os.sysconf("SC_CLK_TCK")


def measure_memory(pid):
    parts = {}
    total = 0
    for member in process_tree(pid):
        kib = pss_kib(member)
        total += kib
        name = role(member, pid)
        parts[name] = parts.get(name, 0) + kib
    return total, parts


def stop_tree(proc):
    """Ends the program and everything it started, and waits until all of it
    is gone, so that the next run starts on a quiet machine."""
    members = process_tree(proc.pid)
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGTERM)
    with contextlib.suppress(subprocess.TimeoutExpired):
        proc.wait(5)
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(5)
    deadline = time.monotonic() + 5
    while any(alive(p) for p in members[1:]) and time.monotonic() < deadline:
        time.sleep(0.05)
    for p in members[1:]:
        if alive(p):
            with contextlib.suppress(ProcessLookupError):
                os.kill(p, signal.SIGKILL)


# ------------------------------------------------------------- private pages

def mapped_files(pid):
    """The system files (libraries, executables, fonts, caches) that the
    process tree has mapped, each with the device it was mapped from."""
    files = {}
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/maps") as f:
                lines = f.readlines()
        except OSError:
            continue
        for line in lines:
            fields = line.split(maxsplit=5)
            if len(fields) < 6:
                continue
            path = fields[5].strip()
            if path.startswith(("/usr/", "/etc/", "/var/", "/lib", "/opt/")) and \
                    os.path.isfile(path):
                files.setdefault(path, set()).add(fields[3])
    return files


def device_of(path):
    st = os.stat(path)
    return f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}"


# The device of the system's own files, read before the private copies hide
# it: a file still mapped from it was not copied.
SYSTEM_DEVICE = device_of("/usr/bin")


@contextlib.contextmanager
def private_copies(files):
    """Puts a copy of each file in a tmpfs and lays it over the original, in
    this mount namespace only, for as long as the context lasts.

    PSS divides a shared page among all the processes that map it. On a
    machine where other people run WebKit or Chromium at the same time, the
    libraries' pages are shared with their processes and the PSS of ours
    drops by however many of theirs run at that moment. With copies of their
    own, the programs measured here share pages only among their own
    processes, and the figure no longer depends on what else runs.

    The copies of files under /usr and /var (nearly all of them) lie in the
    upper layers of an overlay over each; the few others (in /etc, whose
    files the sandbox of the end-to-end tests binds over) are bound one by
    one. A
    mount for each file would make hundreds of mounts, which no user's
    machine has and which the engine's sandbox pays for: bubblewrap walks
    the mount table for every folder it binds, and such a table made it
    several times slower to start a web process."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                           ctypes.c_void_p]
    libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
    ms_bind, mnt_detach = 4096, 2
    folder = Path(tempfile.mkdtemp(prefix="tavro-bench-private-"))
    harness.sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tavro-bench", str(folder))
    bound = []
    try:
        copied = 0
        for tree in ("/usr", "/var"):
            upper, work = folder / "upper" / tree[1:], folder / "work" / tree[1:]
            upper.mkdir(parents=True)
            work.mkdir(parents=True)
            for path in sorted(p for p in files if p.startswith(tree + "/")):
                copy = upper / path[len(tree) + 1:]
                copy.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(path, copy)
                copied += 1
            harness.sh("mount", "-t", "overlay", "tavro-bench" + tree.replace("/", "-"), "-o",
                       f"lowerdir={tree},upperdir={upper},workdir={work}", tree)
            bound.append(tree)
        for path in sorted(p for p in files if not p.startswith(("/usr/", "/var/"))):
            copy = folder / "single" / path.lstrip("/")
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, copy)
            if libc.mount(str(copy).encode(), path.encode(), None, ms_bind, None) != 0:
                raise OSError(ctypes.get_errno(), f"cannot bind a copy over {path}")
            bound.append(path)
            copied += 1
        yield copied
    finally:
        for path in reversed(bound):
            libc.umount2(path.encode(), mnt_detach)
        libc.umount2(str(folder).encode(), mnt_detach)
        folder.rmdir()


# ------------------------------------------------------------------------ runs

def run_once(variant, display, bus, watcher, settle, profile, log):
    """One start of the program with its home, caches and profile in
    `profile`; returns (seconds to visible, PSS in KiB, PSS by process)."""
    home = profile / "home"
    (home / "Downloads").mkdir(parents=True, exist_ok=True)
    env = display.env({
        "HOME": str(home),
        "XDG_CACHE_HOME": str(profile / "cache"),
        "XDG_CONFIG_HOME": str(profile / "config"),
        "XDG_DATA_HOME": str(profile / "data"),
        "NO_AT_BRIDGE": "1",
    })
    for name in ("WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"):
        env.pop(name, None)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus
    env.update(variant.env)
    argv = [a.replace("{profile}", str(profile)) for a in variant.argv]

    wait = subprocess.Popen([watcher, "30"], env=display.env(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    proc = None
    try:
        if wait.stdout.readline().strip() != "ready":
            raise RuntimeError("the window watcher did not start")
        started = time.monotonic()
        proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        wait.stdin.write(f"{proc.pid}\n")
        wait.stdin.flush()
        ready, _, _ = select.select([wait.stdout], [], [], 31)
        line = wait.stdout.readline().split() if ready else []
        if len(line) != 2 or line[0] != "visible":
            return None
        visible_at = float(line[1])
        cpu = cpu_seconds(proc.pid)
        time.sleep(max(0.0, visible_at + settle - time.monotonic()))
        total, parts = measure_memory(proc.pid)
        return visible_at - started, cpu, total, parts, mapped_files(proc.pid)
    finally:
        if wait.poll() is None:
            wait.kill()
        wait.wait()
        if proc is not None:
            stop_tree(proc)


# ---------------------------------------------------------------- page server

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


@contextlib.contextmanager
def page_server(folder):
    """The floor's page (the shell's index.html with the stand-in boot script)
    over loopback HTTP, for Chromium. Module scripts do not load from file://
    in Chromium."""
    (folder / "index.html").write_bytes((REPO / "shell" / "index.html").read_bytes())
    (folder / "boot.js").write_bytes((REPO / "bench" / "floor" / "boot.js").read_bytes())
    handler = functools.partial(QuietHandler, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/index.html"
    finally:
        server.shutdown()
        server.server_close()


# --------------------------------------------------------------------- report

def mib(kib):
    return kib / 1024


def median(values):
    return statistics.median(values) if values else float("nan")


def machine():
    model = "?"
    with contextlib.suppress(OSError):
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"],
                            capture_output=True, text=True).stdout.strip()
    chromium = subprocess.run(["chromium", "--version"], capture_output=True,
                              text=True).stdout.strip() if shutil.which("chromium") else "-"
    return (f"{time.strftime('%Y-%m-%d %H:%M %Z')}; nproc {os.cpu_count()}; CPU {model}; "
            f"{platform.platform()}; WebKitGTK {webkit}; {chromium}")


def report(variants, args):
    print()
    print(f"machine: {machine()}")
    print(f"runs: {args.runs} per program, interleaved, {'cold' if args.cold else 'warm'} "
          f"profiles; PSS {args.settle:.0f} s after visible")
    print()
    print(f"{'program':<44} {'visible ms':>10} {'cpu ms':>7} {'PSS MiB':>9}  {'fail':>4}  "
          f"PSS by process (MiB)")
    for v in variants:
        part_names = sorted({n for parts in v.parts for n in parts})
        breakdown = ", ".join(
            f"{n} {mib(median([p.get(n, 0) for p in v.parts])):.0f}" for n in part_names
            if median([p.get(n, 0) for p in v.parts]) >= 1024)
        print(f"{v.name:<44} {median(v.times) * 1000:>10.0f} {median(v.cpu) * 1000:>7.0f} "
              f"{mib(median(v.pss)):>9.1f}  "
              f"{v.failures:>4}  {breakdown}")
    by_name = {v.name: v for v in variants}

    def ratio(a, b, what):
        if a not in by_name or b not in by_name:
            return None
        return median(getattr(by_name[a], what)) / median(getattr(by_name[b], what))

    def failed(a, b):
        count = sum(by_name[n].failures for n in (a, b) if n in by_name)
        return f"; {count} run{'s' if count > 1 else ''} without a window: missed" if count else ""

    print()
    lines = [
        ("shell / floor, time", ratio("shell", "floor", "times"),
         f"target <= {FLOOR_TIME_MAX:.2f}" + failed("shell", "floor")),
        ("shell / floor, cpu to visible", ratio("shell", "floor", "cpu"), ""),
        ("shell / floor, PSS", ratio("shell", "floor", "pss"),
         f"target <= {FLOOR_PSS_MAX:.2f}" + failed("shell", "floor")),
        ("shell / floor-no-sandbox, time", ratio("shell", "floor-no-sandbox", "times"), ""),
        ("shell / chromium, time", ratio("shell", "chromium", "times"), ""),
        ("shell / chromium, PSS", ratio("shell", "chromium", "pss"),
         "aim <= 0.80" + failed("shell", "chromium")),
        ("shell / chromium-no-sandbox, PSS", ratio("shell", "chromium-no-sandbox", "pss"), ""),
        ("shell-sandboxed / shell-unsandboxed, time",
         ratio("shell-sandboxed", "shell-unsandboxed", "times"),
         "target <= 1.05" + failed("shell-sandboxed", "shell-unsandboxed")),
        ("shell-sandboxed / shell-unsandboxed, PSS",
         ratio("shell-sandboxed", "shell-unsandboxed", "pss"), ""),
        ("shell / shell-before, time", ratio("shell", "shell-before", "times"), ""),
        ("shell / shell-before, PSS", ratio("shell", "shell-before", "pss"), ""),
        ("floor / chromium, PSS", ratio("floor", "chromium", "pss"), ""),
        ("floor-dmabuf / chromium, PSS", ratio("floor-dmabuf", "chromium", "pss"), ""),
        ("shell / floor-dmabuf, PSS", ratio("shell", "floor-dmabuf", "pss"), ""),
    ]
    for label, value, target in lines:
        if value is not None:
            print(f"  {label:<32} {value:6.3f}   {target}")
    base = by_name.get("floor")
    settings = [v for v in variants if v.name.startswith("floor +")]
    if base and settings:
        print()
        print("engine settings on the floor, against the floor (medians):")
        for v in settings:
            d_pss = mib(median(v.pss) - median(base.pss))
            d_time = (median(v.times) - median(base.times)) * 1000
            d_cpu = (median(v.cpu) - median(base.cpu)) * 1000
            print(f"  {v.name:<44} PSS {d_pss:+7.1f} MiB ({median(v.pss) / median(base.pss):.3f}x)"
                  f"   time {d_time:+6.0f} ms   cpu {d_cpu:+6.0f} ms")
    record_figures(by_name)
    if args.json:
        Path(args.json).write_text(json.dumps(
            {"machine": machine(), "runs": args.runs, "settle": args.settle,
             "variants": [{"name": v.name, "argv": v.argv, "env": v.env, "times": v.times, "cpu": v.cpu,
                           "pss_kib": v.pss, "parts_kib": v.parts, "failures": v.failures}
                          for v in variants]}, indent=1))


def record_figures(by_name):
    """Hands the figures with a target to bench/run's report."""
    shell = by_name.get("shell")
    if not shell:
        return
    section = "Start-up time and memory"
    for name, target_time, target_pss in (("floor", {"ratio_max": FLOOR_TIME_MAX},
                                           {"ratio_max": FLOOR_PSS_MAX}),
                                          ("chromium", None, {"ratio_max": 0.80})):
        peer = by_name.get(name)
        if not peer:
            continue
        label = "floor (minimal WebKitGTK program)" if name == "floor" else "chromium --app"
        # A run in which no window became visible has neither figure, and
        # makes both miss their targets.
        failed = {"failed": shell.failures, "peer_failed": peer.failures}
        results.record(section, "exec to a visible window", "ms", "shell",
                       [t * 1000 for t in shell.times], label, [t * 1000 for t in peer.times],
                       target_time, chart="startup-time", **failed)
        results.record(section, "PSS of all processes, 3 s after visible", "MiB", "shell",
                       [mib(k) for k in shell.pss], label, [mib(k) for k in peer.pss],
                       target_pss, chart="startup-memory", **failed)
    # What the sandbox costs: the same shell with it switched off.
    sandboxed, unsandboxed = by_name.get("shell-sandboxed"), by_name.get("shell-unsandboxed")
    if sandboxed and unsandboxed:
        failed = {"failed": sandboxed.failures, "peer_failed": unsandboxed.failures}
        note = "both with the system's shared pages, in rounds of their own"
        results.record(section, "exec to a visible window, sandbox on against off", "ms",
                       "shell", [t * 1000 for t in sandboxed.times], "shell, sandbox off",
                       [t * 1000 for t in unsandboxed.times], {"ratio_max": 1.05}, note=note,
                       **failed)
        results.record(section, "PSS of all processes, sandbox on against off", "MB",
                       "shell", [k * 1024 / 1e6 for k in sandboxed.pss], "shell, sandbox off",
                       [k * 1024 / 1e6 for k in unsandboxed.pss], {"more_max": 10}, note=note,
                       **failed)
    # The build before a change, beside the shell in the same rounds: what
    # the change costs, without a target of its own.
    before = by_name.get("shell-before")
    if before:
        failed = {"failed": shell.failures, "peer_failed": before.failures}
        note = f"the shell before: {before.note}" if before.note else None
        results.record(section, "exec to a visible window, against the build before", "ms",
                       "shell", [t * 1000 for t in shell.times], "shell before",
                       [t * 1000 for t in before.times], note=note, **failed)
        results.record(section, "PSS of all processes, against the build before", "MiB",
                       "shell", [mib(k) for k in shell.pss], "shell before",
                       [mib(k) for k in before.pss], note=note, **failed)


# ----------------------------------------------------------------------- main

def make_variants(args, url):
    floor = [args.floor]
    variants = [
        Variant("shell", [args.shell]),
        Variant("shell-sandboxed", [args.shell], shared_pages=True),
        Variant("shell-unsandboxed", [args.shell], UNSANDBOXED, shared_pages=True),
        *([Variant("shell-before", [args.before], note=args.before_note or "")]
          if args.before else []),
        Variant("floor", floor, NO_DMABUF),
        Variant("floor-no-sandbox", floor + ["--no-sandbox"], NO_DMABUF),
        Variant("floor-dmabuf", floor),
    ]
    if not args.no_chromium:
        variants.append(Variant("chromium", unprivileged(
            chromium_argv(url, f"{args.unprivileged}/chromium"), args.unprivileged)))
        variants.append(Variant("chromium-no-sandbox",
                                chromium_argv(url, "{profile}/chromium", sandbox=False)))
    if args.settings:
        settings = [
            ("hardware acceleration never", ["--hardware-acceleration=never"], {}),
            ("page cache off", ["--no-page-cache"], {}),
            ("cache model document-browser", ["--cache-model=document-browser"], {}),
            ("cache model document-viewer", ["--cache-model=document-viewer"], {}),
            ("memory limit 300 MB", ["--memory-limit=300"], {}),
            ("media off", ["--no-media"], {}),
            ("JIT off (JSC_useJIT=0)", [], {"JSC_useJIT": "0"}),
        ]
        for name, extra, env in settings:
            variants.append(Variant("floor + " + name, floor + extra, {**NO_DMABUF, **env}))
    if args.only:
        wanted = set(args.only.split(","))
        variants = [v for v in variants if v.name in wanted or
                    (v.name.startswith("floor +") and "settings" in wanted)]
    return variants


def run_round(label, rep, variants, profiles, args, display, bus, log, private=False):
    """Each program once; the order rotates with `rep`. Returns the system
    files the programs mapped."""
    files = set()
    system_device = SYSTEM_DEVICE
    shift = (rep or 0) % len(variants)
    for variant in variants[shift:] + variants[:shift]:
        result = run_once(variant, display, bus, args.watcher, args.settle, profiles(variant),
                          log)
        if result is None:
            print(f"  {label:<8} {variant.name}: no visible window", flush=True)
            if rep is not None:
                variant.failures += 1
            continue
        elapsed, cpu, total, parts, mapped = result
        files |= set(mapped)
        # A file mapped from the system's own device was not seen in the
        # warm-up and still shares its pages with the rest of the machine.
        missed = sorted(p for p, devices in mapped.items() if private and system_device in devices)
        if rep is not None:
            variant.times.append(elapsed)
            variant.cpu.append(cpu)
            variant.pss.append(total)
            variant.parts.append(parts)
        print(f"  {label:<8} {variant.name:<44} {elapsed * 1000:6.0f} ms (cpu {cpu * 1000:5.0f} ms) "
              f"{mib(total):7.1f} MiB"
              + (f"  ({len(missed)} files not private: {', '.join(missed[:3])})" if missed else ""),
              flush=True)
        time.sleep(0.5)
    return files


def main_inside(args):
    with harness.Sandbox(args.shell) as sandbox, \
            tempfile.TemporaryDirectory(prefix="tavro-startup-") as work, \
            unprivileged_folder() as args.unprivileged:
        workdir = Path(work)
        (workdir / "page").mkdir()
        with page_server(workdir / "page") as url, \
                open(workdir / "programs.log", "w+b") as log:
            variants = make_variants(args, url)
            kept = {}

            def profiles(variant, fresh=False):
                # Warm (the default): each program keeps its home, caches and
                # profile from run to run after the warm-up, as on a user's
                # machine after the first start. Cold: a new one every run.
                if fresh or variant.name not in kept:
                    kept[variant.name] = Path(tempfile.mkdtemp(prefix="profile-", dir=workdir))
                return kept[variant.name]

            # The warm-up round also shows which system files the programs map.
            bus = sandbox.bus.address
            files = run_round("warm-up", None, variants, profiles, args, sandbox.display, bus,
                              log)
            shared = [v for v in variants if v.shared_pages]
            variants = [v for v in variants if not v.shared_pages]
            for rep in range(args.runs if shared else 0):
                run_round(f"run {rep + 1}", rep, shared, functools.partial(profiles, fresh=args.cold),
                          args, sandbox.display, bus, log)
            with contextlib.nullcontext(0) if args.shared_pages else private_copies(files) as n:
                if n:
                    print(f"  {n} mapped system files copied, private to this namespace",
                          flush=True)
                measured = functools.partial(profiles, fresh=args.cold)
                for rep in range(args.runs):
                    run_round(f"run {rep + 1}", rep, variants, measured, args, sandbox.display,
                              bus, log, private=bool(n))
            if args.log:
                log.seek(0)
                Path(args.log).write_bytes(log.read())
            report(shared + variants, args)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(REPO / "build"),
                        help="release build configured with -DTAVRO_BUILD_BENCH=ON")
    parser.add_argument("--shell", help="the shell (default: <build>/tavro-desktop)")
    parser.add_argument("--before", help="another build of the shell to measure beside it "
                        "(shell-before), e.g. the one before a change")
    parser.add_argument("--before-note", help="what --before is, for the report")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds between the window becoming visible and the PSS reading")
    parser.add_argument("--settings", action="store_true",
                        help="also measure the floor with one engine setting changed at a time")
    parser.add_argument("--only", help="comma-separated program names (\"settings\" for all "
                                       "setting variants)")
    parser.add_argument("--cold", action="store_true",
                        help="a new home, cache and profile for every run (default: one per "
                             "program, kept from run to run after a warm-up run)")
    parser.add_argument("--shared-pages", action="store_true",
                        help="let the programs share library pages with the rest of the machine "
                             "(default: private copies, see make_private)")
    parser.add_argument("--no-chromium", action="store_true")
    parser.add_argument("--json", help="write every figure to this file")
    parser.add_argument("--log", help="write the programs' output to this file")
    args = parser.parse_args()
    build = Path(args.build)
    args.shell = os.path.abspath(args.shell or build / "tavro-desktop")
    args.floor = os.path.abspath(build / "bench" / "floor")
    args.watcher = os.path.abspath(build / "bench" / "wait_visible")
    if args.before:
        args.before = os.path.abspath(args.before)
    for path in (args.shell, args.floor, args.watcher, *([args.before] if args.before else [])):
        if not os.access(path, os.X_OK):
            sys.exit(f"startup_bench: {path} is missing; build with -DTAVRO_BUILD_BENCH=ON")
    if args.json:
        args.json = os.path.abspath(args.json)
    if args.log:
        args.log = os.path.abspath(args.log)

    if not harness.private.inside("TAVRO_BENCH_INSIDE"):
        if os.geteuid() != 0:
            sys.exit("startup_bench: run as root (it needs a private network namespace)")
        sys.exit(harness.private.reexec_privately("TAVRO_BENCH_INSIDE"))
    main_inside(args)


if __name__ == "__main__":
    main()
