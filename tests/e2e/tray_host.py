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

import sys

from bus_stand_in import StandIn, connect, record, serve as serve_name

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


class TrayHost(StandIn):
    """The host on the bus at `address`, as a process of the test's."""

    def __init__(self, address):
        super().__init__(__file__, address, name="the tray host",
                         silence="nothing reached the tray host")

    def properties(self):
        self.order("read")
        return self.wait("properties")


def serve(address):
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    bus = connect(address)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    items = []

    def call(connection, sender, path, interface, method, parameters, invocation):
        args = parameters.unpack()
        invocation.return_value(None)
        connection.flush_sync(None)
        if method == "RegisterStatusNotifierItem":
            service = args[0] if args[0].startswith(":") else sender
            items.append(service)
            record({"call": "registered", "service": service, "sender": sender})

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
            record({"call": "gone", "service": name})

    bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                         "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, owner_changed)

    def item_signal(connection, sender, path, interface, signal, parameters):
        record({"call": "signal", "name": signal, "sender": sender})

    bus.signal_subscribe(None, "org.kde.StatusNotifierItem", None, "/StatusNotifierItem", None,
                         Gio.DBusSignalFlags.NONE, item_signal)

    def item_call(method, signature, values):
        bus.call_sync(items[-1], "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                      GLib.Variant(signature, values), None, Gio.DBusCallFlags.NONE, 5000, None)
        record({"call": "called", "method": method})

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
        record({"call": "properties", **values})

    def command(line):
        word, *numbers = line.split()
        try:
            if word == "read":
                read()
            else:
                method = {"activate": "Activate", "context": "ContextMenu",
                          "middle": "SecondaryActivate"}[word]
                item_call(method, "(ii)", tuple(int(n) for n in numbers))
        except Exception as failure:  # the test hears of it and fails
            record({"call": "failed", "order": word, "error": str(failure)})

    serve_name(bus, "org.kde.StatusNotifierWatcher", command)


if __name__ == "__main__":
    serve(sys.argv[1])
