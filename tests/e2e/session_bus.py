"""A private D-Bus session bus: what a desktop session gives its programs.
The engine's sandbox proxies a filtered view of it into each web process,
so the shells of a test get a bus of their own, never the machine's."""

import contextlib
import os
import signal
import subprocess


class SessionBus:
    """A session bus in a process group of its own: services that the bus
    starts on request (the accessibility bus, say) end with it."""

    def __init__(self, env=None):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={write_fd}"],
            pass_fds=(write_fd,), start_new_session=True, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, env=env)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.address = pipe.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("the session bus did not start")

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, sig)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(5)
                return
