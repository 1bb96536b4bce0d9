#!/usr/bin/env python3
"""save_download end to end: a page hands a large file to the shell.

Inside the end-to-end harness's sandbox (private network namespace, Xvfb,
the local HTTPS service), the page at /login makes 64 MiB of random bytes
with crypto.getRandomValues, base64-encodes them page-side (the engine's own
Uint8Array.prototype.toBase64 when it has one, else FileReader's data URL,
both native), and then, run after run, hands them to `save_download`:

  time    from the call of invoke() to the resolved promise, measured by the
          page with performance.now(); reported as MB/s of decoded bytes
          (1 MB = 10^6 bytes). Target: at least 150 MB/s.
  memory  the peak growth of the shell's memory during the call, over all
          its processes: the UI process, the web content process that
          decodes the text, the network process and any other child, and
          the memory files (memfd) the decoded bytes travel in, which no
          process's resident set shows (bench/tree.py says how each is
          read). Target: at most 3 x the base64 text.

Each stored file is checked against the page's SHA-256 of the bytes and
removed. Before each call the memory of the shell's processes is let settle
back to where it stood before the first. A first call warms up and is not counted.
To see where the time goes, the same arguments are also sent to a command the
shell does not have: the bridge carries them and then refuses the call, so
that figure is the cost of carrying the call without writing the file.

The shell's content-process extension hands canonical base64 over decoded,
beside the call. --as-text runs the shell where it cannot write the
extension out of itself (no runtime folder, a temporary folder that does not
exist), so the same call travels as text inside the request body, the way it
does when the extension is missing. A call's text is bounded (32 MiB), so
that mode hands over 16 MiB instead of 64.

  python3 bench/save_download_bench.py --shell /tmp/build-bench/tavro-desktop [--runs 9] [--as-text]
"""

import argparse
import hashlib
import statistics
import sys
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402
from harness import check, page  # noqa: E402
import results as report  # noqa: E402
import tree  # noqa: E402

SIZE = 64 << 20
# What still fits in a call's bounded text once encoded.
TEXT_SIZE = 16 << 20

SCRIPT = """
  const size = %(size)d;
  const bytes = new Uint8Array(size);
  // getRandomValues fills at most 65536 bytes per call.
  for (let i = 0; i < size; i += 65536) {
    crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 65536)));
  }
  const encodeStart = performance.now();
  let content, how;
  if (typeof bytes.toBase64 === 'function') {
    content = bytes.toBase64();
    how = 'Uint8Array.prototype.toBase64';
  } else {
    const url = await new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(new Blob([bytes]));
    });
    content = url.slice(url.indexOf(',') + 1);
    how = 'FileReader.readAsDataURL';
  }
  const encodeMs = performance.now() - encodeStart;
  const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)))
      .map((b) => b.toString(16).padStart(2, '0')).join('');
  await report('ready', {length: content.length, how, encodeMs, digest});
  const args = {filename: 'save-download-bench.bin', content};
  for (let i = 0; ; i++) {
    const go = await (await fetch('/go?run=' + i, {cache: 'no-store'})).text();
    if (go === 'stop') break;
    const command = go === 'bridge' ? 'bench_no_such_command' : 'save_download';
    const start = performance.now();
    const result = await attempt(command, args);
    const ms = performance.now() - start;
    await report('done', {run: i, ms, ok: result.ok, value: result.ok ? result.value : result.error});
  }
"""


def median(values):
    return statistics.median(values) if values else float("nan")


def main(sandbox):
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--as-text", action="store_true")
    args, _ = parser.parse_known_args()
    shell_env = None
    if args.as_text:
        shell_env = {"XDG_RUNTIME_DIR": "", "TMPDIR": "/nonexistent/tavro-without-extension"}

    # The plan, one entry per call: a warm-up, then save_download and the
    # bridge-only call in turn.
    plan = ["warmup"] + [kind for _ in range(args.runs) for kind in ("save", "bridge")]
    allowed = [threading.Event() for _ in range(len(plan) + 1)]

    def go(request):
        run = int(parse_qs(urlsplit(request.path).query).get("run", ["0"])[0])
        allowed[min(run, len(plan))].wait(120)
        body = b"stop" if run >= len(plan) else b"bridge" if plan[run] == "bridge" else b"save"
        return 200, {"Content-Type": "text/plain", "Cache-Control": "no-store"}, body

    service = sandbox.service
    size = TEXT_SIZE if args.as_text else SIZE
    service.page("/login", page(SCRIPT % {"size": size}))
    service.route("/go", go)
    service.start()
    shell = sandbox.start_shell(shell_env)
    pid = shell.proc.pid

    ready = service.report(kind="ready", timeout=120)
    text_len = ready["length"]
    check(text_len == (size + 2) // 3 * 4, f"base64 text of {text_len} characters")
    print(f"page: {size} bytes, base64 text {text_len} characters, encoded with {ready['how']} "
          f"in {ready['encodeMs']:.0f} ms")

    # Every call starts from the same state: the engine gives the memory of a
    # large call back a little later, and a call that began before that would
    # reuse it and seem to grow less.
    baseline = tree.snapshot(pid)["total"]

    def settle():
        deadline = time.monotonic() + 15
        while tree.snapshot(pid)["total"] > baseline + (16 << 20) and \
                time.monotonic() < deadline:
            time.sleep(0.1)

    results = {"save": [], "bridge": []}
    for run, kind in enumerate(plan):
        settle()
        with tree.Peak(pid) as peak:
            allowed[run].set()
            done = service.report(kind="done", timeout=120)
        check(done["run"] == run, f"report for run {done['run']}, expected {run}")
        if kind == "bridge":
            check(not done["ok"], f"the unknown command was answered: {done['value']}")
        else:
            check(done["ok"], f"save_download failed: {done['value']}")
            path = Path(done["value"])
            digest = hashlib.sha256(path.read_bytes()).hexdigest()
            check(digest == ready["digest"], f"{path} differs from the page's bytes")
            path.unlink()
        seconds = done["ms"] / 1000
        print(f"  {run:2d} {kind:<7} {done['ms']:7.0f} ms  {size / seconds / 1e6:7.1f} MB/s  "
              f"peak growth {peak.growth / 2**20:6.1f} MiB ({peak.growth / text_len:.2f} x text: "
              f"{peak.describe()})", flush=True)
        if kind != "warmup":
            results[kind].append((seconds, peak.growth))
    allowed[len(plan)].set()

    save_s = median([s for s, _ in results["save"]])
    save_growth = median([g for _, g in results["save"]])
    bridge_s = median([s for s, _ in results["bridge"]])
    bridge_growth = median([g for _, g in results["bridge"]])
    print()
    print(f"save_download, {args.runs} runs, medians:")
    print(f"  time            {save_s * 1000:7.0f} ms  = {size / save_s / 1e6:6.1f} MB/s of decoded "
          f"bytes   (target >= 150 MB/s: {'met' if size / save_s / 1e6 >= 150 else 'missed'})")
    print(f"  peak growth     {save_growth / 2**20:7.1f} MiB = {save_growth / text_len:.2f} x the "
          f"base64 text   (target <= 3: {'met' if save_growth <= 3 * text_len else 'missed'})")
    print("bridge only (same arguments, unknown command), medians:")
    print(f"  time            {bridge_s * 1000:7.0f} ms   peak growth {bridge_growth / 2**20:.1f} MiB "
          f"= {bridge_growth / text_len:.2f} x text")
    print(f"  => decode, write and answer: {(save_s - bridge_s) * 1000:.0f} ms")

    section = "save_download end to end (64 MiB)"
    report.record(section, "call to resolved promise", "MB/s", "save_download (shell)",
                  [size / 1e6 / s for s, _ in results["save"]], target={"min": 150},
                  chart="throughput")
    report.record(section, "peak memory growth, all the shell's processes and memory files",
                  "x the base64 text", "save_download",
                  [g / text_len for _, g in results["save"]], target={"max": 3})


if __name__ == "__main__":
    harness.run(main)
