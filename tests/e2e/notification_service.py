"""A stand-in for the desktop's notification service: it owns
org.freedesktop.Notifications on the session bus it is given, answers as a
notification daemon does and records every call.

The test side (NotificationService) runs in any Python. The service runs this
file as a script under Debian's Python, which has GLib's D-Bus bindings; it
writes each call as a line of JSON on its standard output and takes orders on
its standard input (it announces the capabilities named after the bus's
address):

    click <id>   emits ActionInvoked(<id>, "default"), as a click on it does
    forge <id>   the same, but from another connection that owns no name
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time

READER_PYTHON = "/usr/bin/python3"
# The longest a service lives, whatever happens to the test that started it.
LIFETIME_SECONDS = 280

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


class NotificationService:
    """The service on the bus at `address`, as a process of the test's."""

    def __init__(self, address, capabilities=("actions", "body")):
        """`capabilities`: what the service announces (GetCapabilities);
        "body-markup" says it reads a body as markup, as dunst does."""
        self.proc = subprocess.Popen(
            [READER_PYTHON, os.path.abspath(__file__), address, *capabilities],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, start_new_session=True,
            env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address})
        self.calls = []
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if self.next(10).get("call") != "ready":
            self.stop()
            raise RuntimeError("the notification service did not start")

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(json.loads(line))
        self._lines.put(None)

    def next(self, timeout):
        """The next call the service received (or its "ready")."""
        try:
            item = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no call reached the notification service in {timeout}s")
        if item is None:
            raise RuntimeError("the notification service ended")
        if item.get("call") != "ready":
            self.calls.append(item)
        return item

    def wait_call(self, name, timeout=15):
        """The next call of method `name`; the calls before it are kept."""
        deadline = time.monotonic() + timeout
        while True:
            item = self.next(max(0.1, deadline - time.monotonic()))
            if item.get("call") == name:
                return item

    def order(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)


def serve(address, capabilities):
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    def out(record):
        print(json.dumps(record, ensure_ascii=False), flush=True)

    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    stranger = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    state = {"next": 0}

    # A call is recorded only once its answer is on the bus: a test that stops
    # the service as soon as it has seen a call must not cut that answer off,
    # which the shell would take for a notification the desktop failed.
    def call(connection, sender, path, interface, method, parameters, invocation):
        args = parameters.unpack()
        if method == "Notify":
            app_name, replaces, icon, summary, body, actions, hints, timeout = args
            ident = replaces or state["next"] + 1
            state["next"] = max(state["next"], ident)
            invocation.return_value(GLib.Variant("(u)", (ident,)))
            connection.flush_sync(None)
            out({"call": "Notify", "app_name": app_name, "replaces_id": replaces,
                 "app_icon": icon, "summary": summary, "body": body, "actions": actions,
                 "hints": {k: str(v) for k, v in hints.items()}, "id": ident})
        elif method == "CloseNotification":
            invocation.return_value(None)
            connection.emit_signal(None, "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "NotificationClosed",
                                   GLib.Variant("(uu)", (args[0], 3)))
            connection.flush_sync(None)
            out({"call": "CloseNotification", "id": args[0]})
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
            connection.flush_sync(None)
            out({"call": "GetCapabilities"})
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("recorder", "tavro", "1", "1.2")))

    bus.register_object("/org/freedesktop/Notifications", info, call, None, None)
    loop = GLib.MainLoop()

    def owned(*_):
        out({"call": "ready"})

    def lost(*_):
        out({"call": "lost"})
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                                   Gio.BusNameOwnerFlags.NONE, owned, lost)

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
            word, _, ident = line.decode().strip().partition(" ")
            sender = stranger if word == "forge" else bus
            sender.emit_signal(None, "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "ActionInvoked",
                               GLib.Variant("(us)", (int(ident), "default")))
            sender.flush_sync(None)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, command)
    GLib.timeout_add_seconds(LIFETIME_SECONDS, loop.quit)
    loop.run()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2:])
