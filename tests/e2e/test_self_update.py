"""Self-update end to end: a newer build signed with a key the test makes is
offered by the local service, downloaded with progress, installed beside the
shell's own executable and started by "Reiniciar agora"; every failure leaves
the running shell and its executable whole. (What becomes of a new version
that starts, or does not, is test_update_rollback.py's.)

The shell runs from a copy of the release executable in a folder of the
test's own, whose compiled-in update key is swapped for the test's key (the
same setting a packager gives at build time, and of the same length). The
"newer build" is a small program the test compiles, which writes down the
arguments it was started with.
"""

import base64
import hashlib
import json
import os
import shutil
import time
from pathlib import Path

from a11y import AccessibilityBus
from harness import Cases, ORIGIN, PageDriver, check, driven_page, run, sh, wait_for

DIAGNOSTIC = "[updater] atualização não aplicada: "
ARGS = ["--primeiro", "dois três"]
NEW_VERSION = "0.2.0"
PLATFORM = "linux-x86_64"
DOWNLOAD = "/download/tavro-" + NEW_VERSION
LOADER = "/lib64/ld-linux-x86-64.so.2"
# The restart prompt, read through the accessibility tree. GTK names a
# message dialog after its kind; the title is the window's own (prompts()).
PROMPT = {"role": "alert", "name": "Information",
          "texts": ["A versão " + NEW_VERSION + " do Tavro foi instalada e passa a valer no "
                    "próximo início."],
          "buttons": ["Depois", "Reiniciar agora"]}
STAND_IN = r"""
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char** argv) {
  char path[4096];
  snprintf(path, sizeof path, "%s/new-build.txt", getenv("HOME"));
  FILE* f = fopen(path, "a");
  if (!f) return 1;
  fprintf(f, "pid=%d\n", (int)getpid());
  for (int i = 1; i < argc; ++i) fprintf(f, "arg=%s\n", argv[i]);
  fclose(f);
  return 0;
}
"""

# The page reports every status event, then takes its orders from the test:
# one check, two checks at once, or the version.
PAGE = driven_page({
    "check": "return await attempt('check_for_updates');",
    "check-twice": "return await Promise.all([attempt('check_for_updates'), "
                   "attempt('check_for_updates')]);",
    "version": "return await attempt('app_version');",
}, setup="await TavroShell.event.listen('update-status', "
         "(e) => report('status', {payload: e.payload}));")


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


class Keys:
    def __init__(self, folder, name):
        self.pub, self.sec = folder / f"{name}.pub", folder / f"{name}.sec"
        # minisign writes the key's id in its comment without leading zeros,
        # so one key in sixteen has a shorter file; the key a test patches
        # into the executable must be as long as the one built in.
        while True:
            sh("minisign", "-G", "-f", "-W", "-p", self.pub, "-s", self.sec)
            comment = self.pub.read_text().splitlines()[0]
            if len(comment.rsplit(" ", 1)[-1]) == 16:
                break
        self.setting = base64.b64encode(self.pub.read_bytes())

    def sign(self, path, version=NEW_VERSION):
        """Signs as a release is signed: for `version` on this platform."""
        signature = Path(str(path) + ".minisig")
        signature.unlink(missing_ok=True)
        sh("minisign", "-S", "-s", self.sec, "-m", path, "-x", signature,
           "-t", release_comment(version))
        return base64.b64encode(signature.read_bytes()).decode()


def candidate_of(program):
    """Where a new version waits for its first start: beside the program."""
    return program.parent / f".{program.name}.update"


def running_from(program):
    """The live processes whose program file is `program`."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and os.readlink(entry / "exe") == str(program) and \
                    "State:\tZ" not in (entry / "status").read_text():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def release_comment(version):
    return f"tavro-desktop version={version} target={PLATFORM}"


def install_copy(binary, folder, key_setting):
    """The release shell copied into `folder`, trusting `key_setting`."""
    folder.mkdir(parents=True)
    data = Path(binary).read_bytes()
    start = data.find(b"dW50cnVzdGVkIGNvbW1lbnQ6")  # base64 of "untrusted comment:"
    check(start >= 0, "the executable holds no update key")
    end = start
    while data[end:end + 1].isalnum() or data[end:end + 1] in (b"+", b"/", b"="):
        end += 1
    check(end - start == len(key_setting),
          f"the compiled-in key is {end - start} characters, the test key {len(key_setting)}")
    target = folder / "tavro-desktop"
    target.write_bytes(data[:start] + key_setting + data[end:])
    target.chmod(0o755)
    extension = Path(binary).parent / "tavro-content"
    if extension.is_dir():
        shutil.copytree(extension, folder / "tavro-content")
    return target


class Session(PageDriver):
    """One running shell, its page's reports and its diagnostic lines."""

    def __init__(self, sandbox, executable, args=ARGS, env=None):
        super().__init__(sandbox.service)
        self.sandbox = sandbox
        self.executable = executable
        self.shell = sandbox.start_shell(env=env, binary=str(executable), args=args)
        self.wait_ready(20)

    def diagnostics(self):
        return [line[len(DIAGNOSTIC):] for line in self.shell.output().splitlines()
                if line.startswith(DIAGNOSTIC)]

    def prompts(self):
        return prompts(self.sandbox)

    def answer_prompt(self, key):
        answer_prompt(self.sandbox, key)


def prompts(sandbox):
    """The restart prompts on the screen."""
    # Read from the whole window tree: a search by name and process misses a
    # dialog now and then while the window manager frames it.
    tree = sandbox.display.x("xwininfo", "-root", "-tree").stdout
    return [line.split()[0] for line in tree.splitlines() if '"Atualização pronta"' in line]


def answer_prompt(sandbox, key):
    """Answers the first restart prompt with `key` ("Return": Reiniciar
    agora, "Escape": Depois)."""
    window = wait_for(lambda: (prompts(sandbox) or [None])[0], 15, what="the restart prompt")
    # Through the window manager, then as typed keys: a key sent to a window
    # that is not the active one is not taken for the user's.
    sandbox.display.x("xdotool", "windowactivate", "--sync", window)
    sandbox.display.x("xdotool", "key", key)
    wait_for(lambda: window not in prompts(sandbox), 10, what="the prompt to close")


def manifest(version, url, signature):
    return json.dumps({"version": version, "notes": "Correções.",
                       "pub_date": "2026-12-01T10:00:00Z",
                       "platforms": {PLATFORM: {"url": url, "signature": signature}}})


def serve_update(service, version, body, signature, download=None):
    service.route("/download/latest.json", lambda request: (
        200, {"Content-Type": "application/json"}, manifest(version, ORIGIN + DOWNLOAD, signature)
        .encode()))
    service.route(DOWNLOAD, download or (lambda request: (
        200, {"Content-Type": "application/octet-stream"}, body)))


def main(sandbox):
    bus = AccessibilityBus()
    try:
        updates(sandbox, bus)
    finally:
        bus.stop()


def updates(sandbox, bus):
    cases = Cases()
    tmp = sandbox.tmp
    trusted, stranger = Keys(tmp, "trusted"), Keys(tmp, "stranger")
    source = tmp / "stand-in.c"
    source.write_text(STAND_IN)
    new_build = tmp / "new-build"
    sh("cc", "-O2", "-o", new_build, source)
    new_bytes = new_build.read_bytes()
    good_signature = trusted.sign(new_build)
    marker = sandbox.home / "new-build.txt"

    sandbox.service.page("/login", PAGE)
    sandbox.service.start()
    app = install_copy(sandbox.binary, tmp / "app", trusted.setting)
    original = sha256(app)
    # A state folder of its own: the new build of this copy is undone
    # ("Reiniciar agora" below), which the other copies must not hear of.
    session = Session(sandbox, app,
                      env={**bus.shell_env(), "XDG_STATE_HOME": str(tmp / "state-first")})

    not_found = (lambda request: (404, {"Content-Type": "text/plain"}, b"gone"),
                 "`Download request failed with status: 404 Not Found`")
    with cases.case("no newer version: both keys null, no event, no line"):
        serve_update(sandbox.service, "v0.1.2", new_bytes, good_signature)
        reply = session.order("check")
        check(reply == {"ok": True, "value": {"available": None, "error": None}}, f"reply {reply}")
        # Whatever the check set going would have reported before the work
        # of a later check that fails: that failure is the first event and
        # the first line.
        serve_update(sandbox.service, "v" + NEW_VERSION, new_bytes, good_signature, not_found[0])
        session.order("check")
        session.wait_statuses(lambda s: s, 30, "the later check's event")
        check(session.statuses == [{"status": "failed", "message": not_found[1]}]
              and session.diagnostics() == [not_found[1]],
              f"events {session.statuses}, lines {session.diagnostics()}")

    text_file = tmp / "notes.txt"
    text_file.write_text("não sou um executável\n")
    other_bytes = new_bytes + b"\0"
    other = tmp / "other"
    other.write_bytes(other_bytes)

    def cut_short(request):
        return 200, {"Content-Length": str(len(new_bytes) + 4096), "Connection": "close"}, new_bytes

    failures = [
        ("404 on the download", new_bytes, good_signature, *not_found),
        ("a body cut short", new_bytes, good_signature, cut_short, None),
        ("a signature of other bytes", new_bytes, trusted.sign(other), None,
         "The signature verification failed"),
        ("a signature by another key", new_bytes, stranger.sign(new_build), None,
         "The signature was created with a different key than the one provided"),
        # A genuine build signed for an older release, offered as the new one.
        ("a signature made for another version", new_bytes, trusted.sign(new_build, "0.0.1"),
         None, f"The signature was made for another release: its trusted comment reads "
               f"\"{release_comment('0.0.1')}\", the update offered needs "
               f"\"{release_comment(NEW_VERSION)}\""),
        ("a body that is not an executable", text_file.read_bytes(), trusted.sign(text_file), None,
         "invalid updater binary format"),
    ]
    for name, body, signature, download, expected in failures:
        with cases.case(f"failure: {name}"):
            session.statuses.clear()
            lines_before = len(session.diagnostics())
            serve_update(sandbox.service, "v" + NEW_VERSION, body, signature, download)
            reply = session.order("check")
            check(reply == {"ok": True, "value": {"available": NEW_VERSION, "error": None}},
                  f"reply {reply}")
            # "failed" is the last event of the work, and its line comes first.
            session.wait_statuses(lambda s: any(e["status"] == "failed" for e in s), 30,
                                  "the failed event")
            failed = [e for e in session.statuses if e["status"] == "failed"]
            check(len(failed) == 1 and list(failed[0]) == ["status", "message"],
                  f"events {session.statuses}")
            message = failed[0]["message"]
            check(expected is None or message == expected, f"message {message!r}")
            check(message, "an empty failure text")
            lines = session.diagnostics()[lines_before:]
            check(lines == [message], f"diagnostic lines {lines} for {message!r}")
            check(not any(e["status"] == "ready" for e in session.statuses), "a ready event")
            check(sha256(app) == original, "the executable changed")
            check(session.prompts() == [], "a prompt appeared")
            version = session.order("version")
            check(version == {"ok": True, "value": "0.1.2"}, f"app_version {version}")

    with cases.case("failure: a folder the shell cannot write to"):
        session.statuses.clear()
        serve_update(sandbox.service, NEW_VERSION, new_bytes, good_signature)
        sh("mount", "--bind", app.parent, app.parent)
        sh("mount", "-o", "remount,bind,ro", app.parent)
        try:
            reply = session.order("check")
            check(reply["value"]["available"] == NEW_VERSION, f"reply {reply}")
            # "failed" is the last event of the work, and its line comes first.
            session.wait_statuses(lambda s: any(e["status"] == "failed" for e in s), 30,
                                  "the failed event")
        finally:
            sh("umount", app.parent)
        failed = [e for e in session.statuses if e["status"] == "failed"]
        check(len(failed) == 1, f"events {session.statuses}")
        check(str(app.parent) in failed[0]["message"], f"message {failed[0]['message']!r}")
        check(session.diagnostics()[-1] == failed[0]["message"], "the line differs from the event")
        check(sha256(app) == original, "the executable changed")
        check(sorted(p.name for p in app.parent.iterdir()) ==
              sorted(["tavro-desktop"] + (["tavro-content"] if (app.parent / "tavro-content")
                                          .exists() else [])),
              f"left behind: {list(app.parent.iterdir())}")

    with cases.case("a newer build: progress up to 1, one ready, the prompt; Depois keeps running"):
        session.statuses.clear()
        serve_update(sandbox.service, "v" + NEW_VERSION, new_bytes, good_signature)
        reply = session.order("check")
        check(reply == {"ok": True, "value": {"available": NEW_VERSION, "error": None}},
              f"reply {reply}")
        # "ready" is the last event of the work.
        session.wait_statuses(lambda s: any(e["status"] == "ready" for e in s), 30, "ready")
        statuses = session.statuses
        downloading = [e for e in statuses if e["status"] == "downloading"]
        check(downloading and all(list(e) == ["status", "progress"] for e in downloading),
              f"events {statuses}")
        progress = [e["progress"] for e in downloading]
        check(progress == sorted(progress) and progress[-1] == 1, f"progress {progress}")
        check(statuses[-1] == {"status": "ready", "version": NEW_VERSION}
              and sum(e["status"] == "ready" for e in statuses) == 1, f"events {statuses}")
        check(sha256(app) == original, "the executable was replaced before the new build proved "
              "itself")
        check(candidate_of(app).read_bytes() == new_bytes, "the new build is not beside it")
        check(candidate_of(app).stat().st_mode & 0o7777 == 0o755, "the new build lacks the mode")
        # The prompt as a screen reader finds it: an information alert with
        # its words and its two buttons, in this order.
        wait_for(lambda: session.prompts(), 15, what="the restart prompt")
        dialogs = wait_for(lambda: bus.dialogs(sandbox.display, session.shell.proc.pid), 15,
                           what="the prompt in the accessibility tree")
        check(dialogs == [PROMPT], f"the prompt reads {dialogs}")
        session.answer_prompt("Escape")
        # An answer after the prompt is gone: the shell took Depois and
        # still runs.
        version = session.order("version")
        check(version == {"ok": True, "value": "0.1.2"}, f"app_version {version}")
        check(session.shell.proc.poll() is None, "the shell ended after Depois")
        check(not marker.exists(), "the new build started after Depois")

    with cases.case("two checks at once: both downloads report and install"):
        session.statuses.clear()
        replies = session.order("check-twice")
        check(all(r == {"ok": True, "value": {"available": NEW_VERSION, "error": None}}
                  for r in replies), f"replies {replies}")
        session.wait_statuses(lambda s: sum(e["status"] == "ready" for e in s) == 2, 30,
                              "two ready events")
        check(not any(e["status"] == "failed" for e in session.statuses),
              f"events {session.statuses}")
        check(candidate_of(app).read_bytes() == new_bytes, "the new build is not beside it")
        wait_for(lambda: len(session.prompts()) == 2, 15, what="two prompts")
        session.answer_prompt("Escape")
        session.answer_prompt("Escape")

    with cases.case("Reiniciar agora starts the new build with the same arguments"):
        session.statuses.clear()
        session.order("check")
        session.wait_statuses(lambda s: any(e["status"] == "ready" for e in s), 30, "ready")
        session.answer_prompt("Return")
        code = session.shell.wait(15)
        check(code == 0, f"the shell ended with {code}")
        wait_for(marker.exists, 15, what="the new build to start")
        lines = marker.read_text().splitlines()
        check([line[4:] for line in lines if line.startswith("arg=")] == ARGS,
              f"the new build got {lines}")
        # The stand-in ends at once, without its proof: the version that
        # installed it comes back, and is stopped here, since it holds the
        # application's one instance.
        session.wait_ready(30)
        check(sha256(app) == original and not candidate_of(app).exists(),
              "the stand-in was not undone")
        for pid in running_from(app):
            os.kill(pid, 15)
        wait_for(lambda: not running_from(app), 15, what="the restored shell to end")

    with cases.case("started through the dynamic loader: the new build is the program's, not "
                    "the loader's, and set-user-ID goes"):
        loader = tmp / "ld.so"
        shutil.copyfile(os.path.realpath(LOADER), loader)
        loader.chmod(0o755)
        loader_bytes = loader.read_bytes()
        through = install_copy(sandbox.binary, tmp / "app3", trusted.setting)
        through.chmod(0o4755)
        loaded = Session(sandbox, loader, args=[str(through), *ARGS])
        loaded.order("check")
        loaded.wait_update_ready(NEW_VERSION, 30, "the end of the update")
        check(loader.read_bytes() == loader_bytes, "the loader was replaced")
        check(candidate_of(through).read_bytes() == new_bytes, "the program got no new build")
        check(candidate_of(through).stat().st_mode & 0o7777 == 0o755,
              f"the new program has mode {candidate_of(through).stat().st_mode & 0o7777:o}")
        loaded.answer_prompt("Escape")
        loaded.shell.stop()

    with cases.case("the start-up check installs 30 s after start"):
        marker.unlink(missing_ok=True)
        second = install_copy(sandbox.binary, tmp / "app2", trusted.setting)
        started = time.monotonic()
        later = Session(sandbox, second)
        later.wait_statuses(lambda s: any(e["status"] == "ready" for e in s), 60,
                            "the start-up check's ready event")
        elapsed = time.monotonic() - started
        check(elapsed >= 29, f"the start-up check ran after {elapsed:.1f}s")
        check(later.statuses[-1] == {"status": "ready", "version": NEW_VERSION},
              f"events {later.statuses}")
        check(candidate_of(second).read_bytes() == new_bytes, "the start-up check did not install")
        later.answer_prompt("Escape")

    cases.finish()


if __name__ == "__main__":
    run(main)
