"""A stand-in for the desktop's tray: it owns org.kde.StatusNotifierWatcher on
the session bus it is given, as a panel does, and records every icon that
registers with it.

The test side (TrayHost) runs in any Python. The host runs this file as a
script under Debian's Python, which has GLib's D-Bus bindings; it writes each
event as a line of JSON on its standard output and takes orders on its
standard input:

    activate <x> <y>   calls the last item's Activate, as a left click does
    context <x> <y>    calls its ContextMenu, as a right click does
    middle <x> <y>     calls its SecondaryActivate
    read               writes the item's properties as {"call": "properties", ...}
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time

READER_PYTHON = "/usr/bin/python3"
# The longest a host lives, whatever happens to the test that started it.
LIFETIME_SECONDS = 280

INTERFACE = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  </interface>
</node>
"""


class TrayHost:
    """The host on the bus at `address`, as a process of the test's."""

    def __init__(self, address):
        self.proc = subprocess.Popen(
            [READER_PYTHON, os.path.abspath(__file__), address], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, start_new_session=True,
            env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address})
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if self.next(10).get("call") != "ready":
            self.stop()
            raise RuntimeError("the tray host did not start")

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(json.loads(line))
        self._lines.put(None)

    def next(self, timeout):
        try:
            item = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"nothing reached the tray host in {timeout}s")
        if item is None:
            raise RuntimeError("the tray host ended")
        return item

    def wait(self, name, timeout=15):
        """The next event `name`; the ones before it are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            item = self.next(max(0.1, deadline - time.monotonic()))
            if item.get("call") == name:
                return item

    def order(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def properties(self):
        self.order("read")
        return self.wait("properties")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)


def serve(address):
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    def out(record):
        print(json.dumps(record, ensure_ascii=False), flush=True)

    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    items = []

    def call(connection, sender, path, interface, method, parameters, invocation):
        args = parameters.unpack()
        invocation.return_value(None)
        connection.flush_sync(None)
        if method == "RegisterStatusNotifierItem":
            service = args[0] if args[0].startswith(":") else sender
            items.append(service)
            out({"call": "registered", "service": service, "sender": sender})

    def get_property(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus.register_object("/StatusNotifierWatcher", info, call, get_property, None)

    def owner_changed(connection, sender, path, interface, signal, parameters):
        name, old, new = parameters.unpack()
        if name in items and not new:
            items.remove(name)
            out({"call": "gone", "service": name})

    bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                         "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, owner_changed)

    def item_signal(connection, sender, path, interface, signal, parameters):
        out({"call": "signal", "name": signal, "sender": sender})

    bus.signal_subscribe(None, "org.kde.StatusNotifierItem", None, "/StatusNotifierItem", None,
                         Gio.DBusSignalFlags.NONE, item_signal)
    loop = GLib.MainLoop()

    def owned(*_):
        out({"call": "ready"})

    def lost(*_):
        out({"call": "lost"})
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                   Gio.BusNameOwnerFlags.NONE, owned, lost)

    def item_call(method, signature, values):
        bus.call_sync(items[-1], "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                      GLib.Variant(signature, values), None, Gio.DBusCallFlags.NONE, 5000, None)
        out({"call": "called", "method": method})

    def read():
        names = ["Category", "Id", "Title", "Status", "ToolTip", "IconPixmap", "ItemIsMenu",
                 "Menu"]
        values = {}
        for name in names:
            reply = bus.call_sync(items[-1], "/StatusNotifierItem",
                                  "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                  None, Gio.DBusCallFlags.NONE, 5000, None)
            value = reply.unpack()[0]
            if name == "IconPixmap":
                value = [[w, h, list(data)] for w, h, data in value]
            elif name == "ToolTip":
                value = [value[0], len(value[1]), value[2], value[3]]
            values[name] = value
        out({"call": "properties", **values})

    pending = bytearray()

    def command(channel, condition):
        chunk = os.read(sys.stdin.fileno(), 4096)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            word, *numbers = line.decode().split()
            try:
                if word == "read":
                    read()
                else:
                    method = {"activate": "Activate", "context": "ContextMenu",
                              "middle": "SecondaryActivate"}[word]
                    item_call(method, "(ii)", tuple(int(n) for n in numbers))
            except Exception as failure:  # the test hears of it and fails
                out({"call": "failed", "order": word, "error": str(failure)})
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, command)
    GLib.timeout_add_seconds(LIFETIME_SECONDS, loop.quit)
    loop.run()


if __name__ == "__main__":
    serve(sys.argv[1])
