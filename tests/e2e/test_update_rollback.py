"""An update that cannot start is undone, end to end.

The shell runs from a copy of the release executable trusting a key the test
makes (test_self_update.install_copy), with the time a new version's first
start has to prove itself cut to PROOF_SECONDS in that copy (the setting
lies in the executable as text, as the key does). Each candidate is signed
with the test's key and offered by the test's service; the bad ones are
small programs the test compiles: one that exits 1, one that kills itself
with SIGSEGV, one linked against a library that is not there (the loader
ends it with 127), one that never shows a window, and one that reports its
window shown but whose boot page never calls the shell. Each is installed,
started ("Reiniciar agora", or "Depois" and a fresh start later), undone by
the version that installed it once that version, started in its place, has
shown its window, which tells the user, and never offered again; the good
one, the release shell itself under a newer version, is proven and takes the
program's place with nothing left beside it. A good one first started where
no shell can start (no display) fails there, as the proven version does in
its place: it is kept, and the next start, on the display, proves it.
"""

import json
import os
import signal
import time
from pathlib import Path

from a11y import AccessibilityBus
from harness import Cases, check, driven_page, executable, parent_of, run, sh, wait_for
from test_self_update import ARGS, Keys, Session, answer_prompt, install_copy, serve_update

PROOF_SECONDS = 10
PROOF_SETTING = b"tavro-update-proof-seconds="
OLD_VERSION = "0.1.2"
IDENTIFIER = "example.tavro.app"
NOTICE_TITLE = "Atualização desfeita"
# The watcher runs from a memory file of this name, not from a file of the
# program's: it is the shell's small watcher, not the whole shell.
WATCHER = "/memfd:tavro-first-start"

CANDIDATE = r"""
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef GONE
int tavro_gone(void);
#endif
int main(void) {
#if defined(EXIT_ONE)
  return 1;
#elif defined(SEGV)
  raise(SIGSEGV);
  return 0;
#elif defined(GONE)
  return tavro_gone();
#elif defined(REVEALED_ONLY)
  /* The window "shown", as the shell reports it; the page never calls. */
  if (write(3, "R", 1) != 1) return 2;
  for (;;) pause();
#else
  for (;;) pause();
#endif
}
"""

# The page reports every status event and takes its orders: the shell's
# check, the update service's own check through the page API, the version.
PAGE = driven_page({
    "check": "return await attempt('check_for_updates');",
    "updater-check": "try { const u = await TavroShell.updater.check(); "
                     "return {ok: true, value: u && u.version}; } "
                     "catch (e) { return {ok: false, error: String(e)}; }",
    "version": "return await attempt('app_version');",
}, setup="await TavroShell.event.listen('update-status', "
         "(e) => report('status', {payload: e.payload}));")


def shorten_proof(app):
    data = app.read_bytes()
    at = data.find(PROOF_SETTING)
    check(at >= 0 and data.count(PROOF_SETTING) == 1, "the executable holds no proof setting")
    digits = at + len(PROOF_SETTING)
    app.write_bytes(data[:digits] + b"%05d" % PROOF_SECONDS + data[digits + 5:])


def candidate_of(app):
    return app.parent / f".{app.name}.update"


def state(home):
    path = home / ".local" / "state" / IDENTIFIER / "update.json"
    return json.loads(path.read_text()) if path.exists() else {}


def shells_of(app):
    """The processes running the program at `app` (the watched start's own
    program is another file until it is proven)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "exe") == str(app) and \
                    "State:\tZ" not in (entry / "status").read_text():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def parent(pid):
    try:
        return parent_of(pid)
    except OSError:
        return None


def watcher_of(program):
    """The executable of the process that watches the running `program`."""
    pids = wait_for(lambda: shells_of(program), 15, what=f"a start of {program.name}")
    return executable(parent(pids[0]))


def gone(pid):
    try:
        return "State:\tZ" in Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return True


def stop(pid):
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: gone(pid), 15, what=f"process {pid} to end")


def notices(sandbox):
    tree = sandbox.display.x("xwininfo", "-root", "-tree").stdout
    return [line.split()[0] for line in tree.splitlines() if f'"{NOTICE_TITLE}"' in line]


def main(sandbox):
    bus = AccessibilityBus()
    try:
        rollback(sandbox, bus)
    finally:
        bus.stop()


def rollback(sandbox, bus):
    cases = Cases()
    tmp = sandbox.tmp
    keys = Keys(tmp, "trusted")
    source = tmp / "candidate.c"
    source.write_text(CANDIDATE)
    library = tmp / "gone.c"
    library.write_text("int tavro_gone(void) { return 0; }\n")
    sh("cc", "-shared", "-fPIC", "-o", tmp / "libtavro_gone.so", library)

    def build(name, *flags):
        out = tmp / name
        sh("cc", "-O2", "-o", out, source, *flags)
        return out

    exits = build("exits", "-DEXIT_ONE")
    segv = build("segv", "-DSEGV")
    missing = build("missing", "-DGONE", "-L", tmp, "-ltavro_gone")
    (tmp / "libtavro_gone.so").unlink()
    hangs = build("hangs")
    revealed_only = build("revealed-only", "-DREVEALED_ONLY")

    sandbox.service.page("/login", PAGE)
    sandbox.service.start()
    app = install_copy(sandbox.binary, tmp / "app", keys.setting)
    shorten_proof(app)
    original = app.read_bytes()
    everything = sorted(["tavro-desktop"] + (["tavro-content"] if (app.parent / "tavro-content")
                                             .exists() else []))
    env = bus.shell_env()
    session = Session(sandbox, app, env=env)
    current = {"pid": session.shell.proc.pid, "log": session.shell}

    def install(version, program, proven=original):
        serve_update(sandbox.service, version, program.read_bytes(), keys.sign(program, version))
        session.statuses.clear()
        reply = session.order("check")
        check(reply == {"ok": True, "value": {"available": version, "error": None}},
              f"reply {reply}")
        session.wait_update_ready(version, 30, "the end of the install")
        # The program is still the proven one; the new one waits beside it.
        check(app.read_bytes() == proven, "the program was replaced at install")
        check(candidate_of(app).read_bytes() == program.read_bytes(), "no candidate beside it")
        check(candidate_of(app).stat().st_mode & 0o7777 == app.stat().st_mode & 0o7777,
              "the candidate's mode differs")
        check(state(sandbox.home)["pending"]["version"] == version, f"state {state(sandbox.home)}")

    def restarted(before):
        """The shell the restart or start left running, once its page is up."""
        session.wait_ready(PROOF_SECONDS + 40)
        pids = wait_for(lambda: [p for p in shells_of(app) if p not in before], 15,
                        what="the shell at the program's path")
        check(len(pids) == 1, f"shells {pids}")
        current["pid"] = pids[0]

    def undone(version, reason):
        # Told once the version restored has shown its window.
        lines = wait_for(lambda: [line for line in current["log"].output().splitlines()
                                  if line.startswith(f"[updater] a versão {version} ")], 15,
                         what="the undo's line")
        check(lines == [f"[updater] a versão {version} {reason}; a versão {OLD_VERSION} foi "
                        f"restaurada"], f"lines {lines}")
        window = wait_for(lambda: (notices(sandbox) or [None])[0], 15, what="the notice")
        dialogs = wait_for(lambda: bus.dialogs(sandbox.display, current["pid"]), 15,
                           what="the notice in the accessibility tree")
        check(dialogs == [{"role": "alert", "name": "Information",
                           "texts": [f"A versão {version} do Tavro não pôde ser iniciada. A "
                                     f"versão {OLD_VERSION} foi restaurada."],
                           "buttons": ["OK"]}], f"the notice reads {dialogs}")
        sandbox.display.x("xdotool", "windowactivate", "--sync", window)
        sandbox.display.x("xdotool", "key", "Return")
        wait_for(lambda: window not in notices(sandbox), 10, what="the notice to close")
        check(app.read_bytes() == original, "the program is not the proven one")
        check(sorted(p.name for p in app.parent.iterdir()) == everything,
              f"left behind: {sorted(p.name for p in app.parent.iterdir())}")
        recorded = state(sandbox.home)
        check(recorded.get("pending") is None and version in recorded.get("refused", []),
              f"state {recorded}")
        version_reply = session.order("version")
        check(version_reply == {"ok": True, "value": OLD_VERSION}, f"app_version {version_reply}")

    restart_cases = [
        ("that exits 1 at once", "0.3.1", exits,
         "terminou com o código de saída 1 antes de provar o início"),
        ("that kills itself with SIGSEGV", "0.3.2", segv,
         "foi encerrada pelo sinal 11 (SIGSEGV) antes de provar o início"),
        ("that never shows its window", "0.3.4", hangs,
         f"não provou o início em {PROOF_SECONDS} s (tempo esgotado)"),
        ("whose boot page never calls the shell", "0.3.5", revealed_only,
         f"não provou o início em {PROOF_SECONDS} s (tempo esgotado)"),
    ]
    for name, version, program, reason in restart_cases:
        with cases.case(f"Reiniciar agora, a candidate {name}: undone and told"):
            install(version, program)
            before = shells_of(app)
            started = time.monotonic()
            answer_prompt(sandbox, "Return")
            if program is hangs:
                # The restart starts the watcher, not the whole program.
                watcher = watcher_of(candidate_of(app))
                check(watcher.startswith(WATCHER), f"the candidate is watched by {watcher}")
            restarted(before)
            undone(version, reason)
            if "tempo esgotado" in reason:
                check(time.monotonic() - started >= PROOF_SECONDS - 1, "undone before its time")

    with cases.case("Depois, then a fresh start of a candidate whose library is missing"):
        install("0.3.3", missing)
        answer_prompt(sandbox, "Escape")
        # Long after the old process is gone, the program is started anew
        # (from the menu, say).
        stop(current["pid"])
        check(candidate_of(app).exists(), "the candidate went with the old process")
        before = shells_of(app)
        current["log"] = sandbox.start_shell(env=env, binary=str(app), args=ARGS)
        restarted(before)
        check(current["pid"] == current["log"].proc.pid, "the started process is not the shell")
        undone("0.3.3", "terminou com o código de saída 127 (o programa não pôde ser "
                        "carregado) antes de provar o início")

    with cases.case("a version that could not start is no update, for either check"):
        for version, program in (("0.3.1", exits), ("v0.3.3", missing)):
            serve_update(sandbox.service, version, program.read_bytes(),
                         keys.sign(program, version.lstrip("v")))
            reply = session.order("check")
            check(reply == {"ok": True, "value": {"available": None, "error": None}},
                  f"check_for_updates {reply}")
            reply = session.order("updater-check")
            check(reply == {"ok": True, "value": None}, f"updater.check {reply}")
        check(not candidate_of(app).exists(), "a refused version was installed")

    with cases.case("a newer good version after it, started after Depois: offered, proven, "
                    "nothing left beside it"):
        good = tmp / "good"
        good.write_bytes(original + b"\0" * 64)
        good.chmod(0o755)
        install("0.6.0", good)
        answer_prompt(sandbox, "Escape")
        stop(current["pid"])
        before = shells_of(app)
        # A start of the program becomes the watcher, in the same process.
        current["log"] = sandbox.start_shell(env=env, binary=str(app), args=ARGS)
        start = current["log"].proc.pid
        # The new version, before or after it has taken the program's place.
        wait_for(lambda: [p for p in shells_of(candidate_of(app)) + shells_of(app)
                          if p not in before and parent(p) == start], 15,
                 what="the new version, watched by the start")
        check(executable(start).startswith(WATCHER), f"the start watches as {executable(start)}")
        session.wait_ready(PROOF_SECONDS + 40)
        # Proven: the candidate is renamed over the program.
        wait_for(lambda: not candidate_of(app).exists(), PROOF_SECONDS + 10,
                 what="the candidate to take the program's place")
        check(app.read_bytes() == good.read_bytes(), "the program is not the new version")
        check(sorted(p.name for p in app.parent.iterdir()) == everything,
              f"left behind: {sorted(p.name for p in app.parent.iterdir())}")
        recorded = state(sandbox.home)
        check(recorded.get("pending") is None and "0.6.0" not in recorded["refused"],
              f"state {recorded}")
        check(notices(sandbox) == [], "a notice for a good version")
        check(not any(line.startswith("[updater] a versão 0.6.0")
                      for line in current["log"].output().splitlines()), "an undo line")
        # The new version runs from the program's path now, its watcher
        # from memory.
        shells = wait_for(lambda: [p for p in shells_of(app) if p not in before], 15,
                          what="the new version at the program's path")
        check(len(shells) == 1, f"processes {shells}")
        check(session.order("version")["ok"], "the new version does not answer")
        current["pid"] = shells[0]

    with cases.case("Depois, then a start without a display: the good version is kept, and "
                    "the start on the display proves it"):
        proven = app.read_bytes()
        newer = tmp / "newer"
        newer.write_bytes(original + b"\0" * 128)
        newer.chmod(0o755)
        install("0.7.0", newer, proven=proven)
        answer_prompt(sandbox, "Escape")
        stop(current["pid"])
        # A terminal, an early autostart: no shell can start there.
        headless = sandbox.start_shell(env={**env, "DISPLAY": None, "WAYLAND_DISPLAY": None},
                                       binary=str(app), args=ARGS)
        code = headless.wait(PROOF_SECONDS + 30)
        lines = headless.output().splitlines()
        check(code == 1, f"exit code {code}: {lines}")
        check(lines and all(line.startswith("erro ao iniciar o shell do Tavro: ")
                            for line in lines), f"lines {lines}")
        check(app.read_bytes() == proven, "the program is not the proven one")
        check(candidate_of(app).read_bytes() == newer.read_bytes(), "the new version is gone")
        recorded = state(sandbox.home)
        check(recorded["pending"]["version"] == "0.7.0" and
              "0.7.0" not in recorded["refused"] and not recorded.get("untold"),
              f"state {recorded}")
        before = shells_of(app)
        current["log"] = sandbox.start_shell(env=env, binary=str(app), args=ARGS)
        session.wait_ready(PROOF_SECONDS + 40)
        wait_for(lambda: not candidate_of(app).exists(), PROOF_SECONDS + 10,
                 what="the candidate to take the program's place")
        check(app.read_bytes() == newer.read_bytes(), "the program is not the new version")
        check(sorted(p.name for p in app.parent.iterdir()) == everything,
              f"left behind: {sorted(p.name for p in app.parent.iterdir())}")
        recorded = state(sandbox.home)
        check(recorded.get("pending") is None and "0.7.0" not in recorded["refused"],
              f"state {recorded}")
        check(notices(sandbox) == [], "a notice for a good version")
        check(not any(line.startswith("[updater]") for line in current["log"].output()
                      .splitlines()), "an undo line")
        check(session.order("version")["ok"], "the new version does not answer")
        wait_for(lambda: [p for p in shells_of(app) if p not in before], 15,
                 what="the new version at the program's path")

    cases.finish()


if __name__ == "__main__":
    run(main)
