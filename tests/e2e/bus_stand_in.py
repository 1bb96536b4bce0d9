"""What the recording stand-ins for desktop services on the test's session bus
(tray_host.py, notification_service.py) have in common.

A stand-in is a script that runs under Debian's Python, which has GLib's
D-Bus bindings: it owns its service's name on the bus it is given, writes
each event as a line of JSON on its standard output ({"call": "ready"} once
it owns the name) and takes orders, a line each, on its standard input.
StandIn is its test side, in any Python; connect(), record() and serve()
are for the script's own side."""

import json
import os
import queue
import subprocess
import sys
import threading
import time

READER_PYTHON = "/usr/bin/python3"
# The longest a stand-in lives, whatever happens to the test that started it.
LIFETIME_SECONDS = 280


class StandIn:
    """The stand-in `script` on the bus at `address`, as a process of the
    test's. `name` is what it is called in a failure ("the tray host");
    `silence` what a wait that heard nothing says ("nothing reached the tray
    host")."""

    def __init__(self, script, address, arguments=(), *, name, silence):
        self.name = name
        self.silence = silence
        self.proc = subprocess.Popen(
            [READER_PYTHON, os.path.abspath(script), address, *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True,
            env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address})
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if self.next(10).get("call") != "ready":
            self.stop()
            raise RuntimeError(f"{name} did not start")

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(json.loads(line))
        self._lines.put(None)

    def next(self, timeout):
        """The next event the stand-in wrote (or its "ready")."""
        try:
            item = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"{self.silence} in {timeout}s")
        if item is None:
            raise RuntimeError(f"{self.name} ended")
        return item

    def wait(self, call, timeout=15):
        """The next event `call`, taking the ones before it with next()."""
        deadline = time.monotonic() + timeout
        while True:
            item = self.next(max(0.1, deadline - time.monotonic()))
            if item.get("call") == call:
                return item

    def order(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)


def record(event):
    """Writes an event for the test side."""
    print(json.dumps(event, ensure_ascii=False), flush=True)


def connect(address):
    """A connection of its own to the bus at `address`."""
    from gi.repository import Gio
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def serve(bus, name, on_order):
    """Owns `name` on `bus` and runs until the name is lost, standard input
    closes or the lifetime is over; each line of standard input goes to
    `on_order` as text."""
    from gi.repository import Gio, GLib
    loop = GLib.MainLoop()

    def owned(*_):
        record({"call": "ready"})

    def lost(*_):
        record({"call": "lost"})
        loop.quit()

    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, owned, lost)

    pending = bytearray()

    def command(channel, condition):
        # Read from the descriptor itself: a buffered reader would keep the
        # orders after the first in its buffer, where no watch sees them.
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            on_order(line.decode())
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, command)
    GLib.timeout_add_seconds(LIFETIME_SECONDS, loop.quit)
    loop.run()
