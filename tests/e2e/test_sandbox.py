"""Web content runs in the engine's sandbox: with the service page up, every
web process of the shell runs under bubblewrap, in mount and network
namespaces of its own, and does not see a file in the user's home. Where the
sandbox cannot start, the shell says why in one line and ends with 1 before
it shows anything; the engine's own switch turns the sandbox off for
debugging, with a warning at every start."""

import os

import harness
from harness import check, executable, page, parent_of

BUBBLEWRAP = "/usr/bin/bwrap"
FAILED = "erro ao iniciar o shell do Tavro: o isolamento do conteúdo web não pôde ser iniciado: "
OFF_SWITCH = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"
OFF_WARNING = (f"tavro: aviso: o conteúdo web roda sem isolamento ({OFF_SWITCH}); "
               "use isso só para depurar")
LANDED = page("await report('landed', {href: location.href});")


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
        seen = [pid for pid in processes if sees(pid, secret) or sees(pid, sandbox.home)]
        check(not seen, f"web processes {seen} see the user's home")
    shell.stop()
    secret.unlink()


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
    sandbox.service.start()
    sandboxed(sandbox, cases)
    cannot_start(sandbox, cases)
    switched_off(sandbox, cases)
    sandbox.service.stop()
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
