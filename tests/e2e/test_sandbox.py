"""Web content runs in the engine's sandbox: with the service page up, every
web process of the shell runs under bubblewrap, in mount and network
namespaces of its own, and does not see a file in the user's home. Of the
home, with its folders where users have them (no XDG_* variable set), a web
process may write only where the engine keeps its media data by design: the
media keys in the shell's data folder and the media framework's registry in
a folder of the shell's own; an <audio> element still plays. Where the
sandbox cannot start, or the engine refuses it, the shell says why in one
line and ends with 1 before it shows anything; the engine's own switch turns
the sandbox off for debugging, with a warning at every start."""

import io
import math
import os
import struct
import wave

import harness
from harness import check, executable, page, parent_of, sh

BUBBLEWRAP = "/usr/bin/bwrap"
FAILED = "erro ao iniciar o shell do Tavro: o isolamento do conteúdo web não pôde ser iniciado: "
OFF_SWITCH = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"
OFF_WARNING = (f"tavro: aviso: o conteúdo web roda sem isolamento ({OFF_SWITCH}); "
               "use isso só para depurar")
LANDED = page("await report('landed', {href: location.href});")
IDENTIFIER = "example.tavro.app"
# The home as users have it: every folder of the user's under it.
USERS_HOME = {"XDG_CACHE_HOME": None, "XDG_DATA_HOME": None, "XDG_CONFIG_HOME": None}
# A tone played on the user's click: the engine plays media only after a
# gesture. The page reports where the playback got to.
AUDIO = page("""
const button = document.createElement('button');
button.style.cssText = 'position: fixed; inset: 0; width: 100%; height: 100%;';
document.body.appendChild(button);
await report('landed', {href: location.href});
await new Promise((resolve) => button.addEventListener('click', resolve, {once: true}));
const audio = new Audio('/tone.wav');
const ended = new Promise((resolve) => audio.addEventListener('ended', resolve, {once: true}));
const failed = new Promise((resolve) => audio.addEventListener('error', resolve, {once: true}));
try { await audio.play(); } catch (e) { await report('audio', {failed: String(e)}); return; }
const outcome = await Promise.race([ended.then(() => 'ended'), failed.then(() => 'error')]);
await report('audio', {outcome, at: audio.currentTime, duration: audio.duration,
                       error: audio.error && audio.error.message});
""")


# A link that the window hands to the desktop's browser on the user's click.
LINK = page("""
const link = document.createElement('a');
link.href = 'https://evil.example/';
link.target = '_blank';
link.textContent = 'link';
link.style.cssText = 'position: fixed; inset: 0; display: block;';
document.body.appendChild(link);
await report('landed', {href: location.href});
""")


def tone(seconds=0.5, rate=8000):
    out = io.BytesIO()
    with wave.open(out, "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(rate)
        wav.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                                 for i in range(int(seconds * rate))))
    return out.getvalue()


def namespace(pid, kind):
    return os.stat(f"/proc/{pid}/ns/{kind}").st_ino


def sees(pid, path):
    """Whether `path` exists as process `pid` sees the file system."""
    return os.path.exists(f"/proc/{pid}/root{path}")


def under_bubblewrap(shell, pid):
    while pid not in (shell.proc.pid, 0, 1):
        pid = parent_of(pid)
        if executable(pid) == BUBBLEWRAP:
            return True
    return False


def argv0(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().split(b"\0")[0].decode(errors="replace")


def writable_mounts(pid):
    """The mount points that process `pid` sees, with the ones it may write."""
    mounts = []
    with open(f"/proc/{pid}/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = fields[4].encode().decode("unicode_escape")
            mounts.append((point, "rw" in fields[5].split(",")))
    return mounts


def under(path, folder):
    return path == str(folder) or path.startswith(str(folder) + "/")


def media_folders(sandbox):
    """The folders of the home that the engine binds into a web process by
    design: the media keys in the shell's data folder, and the media
    framework's registry in the shell's cache folder."""
    return [sandbox.home / ".local" / "share" / IDENTIFIER / "mediakeys" / "v1",
            sandbox.cache / IDENTIFIER / "gstreamer-1.0"]


def strays(pid, home, allowed):
    """What process `pid` sees of `home` beyond the way to the `allowed`
    folders and what they hold."""
    root = f"/proc/{pid}/root"
    found = []
    for folder, subfolders, files in os.walk(root + str(home)):
        inside = folder[len(root):]
        for name in subfolders + files:
            path = f"{inside}/{name}"
            if not any(under(str(a), path) or under(path, a) for a in allowed):
                found.append(path)
    return found


def landed_shell(sandbox, env=None):
    shell = sandbox.start_shell(env)
    landed = sandbox.service.report(kind="landed", timeout=30)
    check(landed["href"] == harness.START_URL, landed)
    return shell


def sandboxed(sandbox, cases):
    secret = sandbox.home / "private-notes.txt"
    secret.write_text("only the user's\n")
    shell = landed_shell(sandbox)
    processes = shell.web_processes()
    with cases.case("with the service page up, every web process runs under bubblewrap"):
        check(processes, "the shell has no web process")
        outside = [pid for pid in processes if not under_bubblewrap(shell, pid)]
        check(not outside, f"web processes {outside} of {processes} run outside bubblewrap")
    with cases.case("each in a mount and a network namespace of its own"):
        for kind in ("mnt", "net"):
            shared = [pid for pid in processes
                      if namespace(pid, kind) == namespace(shell.proc.pid, kind)]
            check(not shared, f"web processes {shared} share the shell's {kind} namespace")
    with cases.case("a file in the user's home is not visible from any of them"):
        check(sees(shell.proc.pid, secret), "the shell itself does not see the file")
        seen = {pid: strays(pid, sandbox.home, media_folders(sandbox)) for pid in processes}
        check(not any(seen.values()), f"web processes see in the user's home: {seen}")
    shell.stop()
    secret.unlink()


def home_as_users_have_it(sandbox, cases):
    sandbox.service.page("/login", AUDIO)
    cache = sandbox.cache
    allowed = media_folders(sandbox)
    registry = allowed[1]
    # The user's own media programs keep theirs in a folder they share; the
    # shell's web processes get a registry of the shell's own all the same.
    shared = cache / "gstreamer-1.0" / "registry.x86_64.bin"
    shared.parent.mkdir(parents=True)
    shared.write_bytes(b"")
    shell = landed_shell(sandbox, {**USERS_HOME, "GST_REGISTRY": str(shared),
                                   "GST_REGISTRY_1_0": str(shared)})
    web = [pid for pid in harness.descendants(shell.proc.pid)
           if argv0(pid).endswith("WebKitWebProcess")]
    with cases.case("of the home, the web process writes only the engine's media folders"):
        check(web, "the shell has no web process")
        for pid in web:
            mounts = writable_mounts(pid)
            check(any(point == "/" for point, _ in mounts), f"no mounts read for {pid}")
            written = [point for point, rw in mounts if rw and under(point, sandbox.home)]
            check(all(any(under(point, folder) for folder in allowed) for point in written),
                  f"web process {pid} may write {written} in the home")
            check(not any(under(point, cache) and not under(point, registry)
                          for point, _ in mounts), f"web process {pid} sees the cache: {mounts}")
    with cases.case("an <audio> element plays, its registry in the shell's own folder"):
        wid = shell.window_id()
        sandbox.display.x("xdotool", "mousemove", "--window", wid, "700", "450", "click", "1",
                          check_rc=True)
        played = sandbox.service.report(kind="audio", timeout=30)
        check(played.get("outcome") == "ended" and played["at"] >= 0.49, played)
        check(os.stat(registry).st_mode & 0o777 == 0o700, oct(os.stat(registry).st_mode))
        check((registry / "registry.bin").stat().st_size > 0, "the media registry is empty")
        check(shared.stat().st_size == 0 and os.listdir(shared.parent) == [shared.name],
              "the web process wrote the user's own registry folder")
    shell.stop()
    with cases.case("the browser the shell starts gets the user's own registry back"):
        browser_env(sandbox, {**USERS_HOME, "GST_REGISTRY": str(shared),
                              "GST_REGISTRY_1_0": str(shared)},
                    [f"GST_REGISTRY={shared}", f"GST_REGISTRY_1_0={shared}"])
    with cases.case("a shell started by one (a restart) passes on none of the shell's own"):
        own = str(registry / "registry.bin")
        browser_env(sandbox, {**USERS_HOME, "GST_REGISTRY": own, "GST_REGISTRY_1_0": own}, [])
    sandbox.service.page("/login", LANDED)


def browser_env(sandbox, env, expected):
    """Registers, in the home, a stand-in browser that writes down the
    registry it was given, has the page's link handed to it, and checks."""
    written = sandbox.tmp / "browser-env.txt"
    written.unlink(missing_ok=True)
    browser = sandbox.tmp / "browser"
    browser.write_text("#!/bin/sh\n"
                       f"env | grep '^GST_REGISTRY' | sort > '{written}.part'\n"
                       f"mv '{written}.part' '{written}'\n")
    browser.chmod(0o755)
    applications = sandbox.home / ".local" / "share" / "applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / "tavro-test-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Browser\n"
        f"Exec={browser} %u\nNoDisplay=true\nMimeType=x-scheme-handler/https;\n")
    config = sandbox.home / ".config"
    config.mkdir(exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/https=tavro-test-browser.desktop\n")
    sandbox.service.page("/login", LINK)
    shell = landed_shell(sandbox, env)
    try:
        wid = shell.window_id()
        sandbox.display.x("xdotool", "mousemove", "--window", wid, "700", "450", "click", "1",
                          check_rc=True)
        harness.wait_for(written.exists, 20, what="the browser to start")
        check(written.read_text().splitlines() == expected, written.read_text())
    finally:
        shell.stop()


def mount_namespace_wrapper(sandbox, name, setup):
    """A program that starts the shell in a mount namespace of its own, after
    `setup` (shell commands) has changed what that namespace shows."""
    wrapper = sandbox.tmp / name
    wrapper.write_text("#!/bin/sh\n"
                       f"exec unshare --mount --propagation private sh -ec '{setup}\n"
                       f"exec \"$0\"' {sandbox.binary}\n")
    wrapper.chmod(0o755)
    return str(wrapper)


def cannot_start(sandbox, cases):
    # An engine that answers that its web processes run unsandboxed.
    refusing = sandbox.tmp / "refusing.c"
    refusing.write_text("int webkit_web_context_get_sandbox_enabled(void *context) "
                        "{ (void)context; return 0; }\n")
    sh("cc", "-shared", "-fPIC", "-o", sandbox.tmp / "refusing.so", refusing)
    fake = sandbox.tmp / "bwrap-without-namespaces"
    fake.write_text("#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\n"
                    "exit 1\n")
    fake.chmod(0o755)
    empty = sandbox.tmp / "empty"
    empty.mkdir()
    rows = [
        ("bubblewrap cannot make namespaces",
         mount_namespace_wrapper(sandbox, "no-namespaces", f"mount --bind {fake} {BUBBLEWRAP}"),
         {}, "bwrap: No permissions to create a new namespace"),
        ("bubblewrap is not installed",
         mount_namespace_wrapper(sandbox, "no-bubblewrap",
                                 f"mount --bind {empty} {os.path.dirname(BUBBLEWRAP)}"),
         {}, f"{BUBBLEWRAP}: No such file or directory"),
        ("the session bus's folder is gone", None,
         {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
         "a pasta do barramento de sessão D-Bus (DBUS_SESSION_BUS_ADDRESS) não pode ser usada: "
         "/nonexistent: No such file or directory"),
        ("the engine refuses the sandbox", None,
         {"LD_PRELOAD": str(sandbox.tmp / "refusing.so")}, "o motor web recusou o isolamento"),
    ]
    for name, binary, env, reason in rows:
        with cases.case(f"{name}: one line with the reason, exit 1, no window"):
            before = len(sandbox.service.received.all())
            shell = sandbox.start_shell(env, binary=binary)
            code = shell.wait(20)
            lines = shell.output().splitlines()
            check(code == 1, f"exit code {code}; output: {lines}")
            check(lines == [FAILED + reason], f"output: {lines}")
            check(len(sandbox.service.received.all()) == before, "the service was asked for a page")


def switched_off(sandbox, cases):
    with cases.case("the engine's switch runs web content unsandboxed, with a warning"):
        shell = landed_shell(sandbox, {OFF_SWITCH: "1"})
        processes = shell.web_processes()
        check(processes and not any(under_bubblewrap(shell, pid) for pid in processes),
              f"web processes {processes} still run under bubblewrap")
        warnings = [line for line in shell.output().splitlines() if line == OFF_WARNING]
        check(len(warnings) == 1, f"output: {shell.output()!r}")
        shell.stop()


def main(sandbox):
    cases = harness.Cases()
    sandbox.service.page("/login", LANDED)
    wav = tone()
    sandbox.service.route("/tone.wav", lambda request: (200, {"Content-Type": "audio/wav"}, wav))
    sandbox.service.start()
    sandboxed(sandbox, cases)
    home_as_users_have_it(sandbox, cases)
    cannot_start(sandbox, cases)
    switched_off(sandbox, cases)
    sandbox.service.stop()
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
