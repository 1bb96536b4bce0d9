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

import sys

from bus_stand_in import StandIn, connect, record, serve as serve_name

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


class NotificationService(StandIn):
    """The service on the bus at `address`, as a process of the test's."""

    def __init__(self, address, capabilities=("actions", "body")):
        """`capabilities`: what the service announces (GetCapabilities);
        "body-markup" says it reads a body as markup, as dunst does."""
        self.calls = []
        super().__init__(__file__, address, capabilities, name="the notification service",
                         silence="no call reached the notification service")

    def next(self, timeout):
        """The next call the service received (or its "ready"), kept in
        `calls`."""
        item = super().next(timeout)
        if item.get("call") != "ready":
            self.calls.append(item)
        return item

    def wait_call(self, name, timeout=15):
        """The next call of method `name`; the calls before it are kept."""
        return self.wait(name, timeout)


def serve(address, capabilities):
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    bus = connect(address)
    stranger = connect(address)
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
            record({"call": "Notify", "app_name": app_name, "replaces_id": replaces,
                    "app_icon": icon, "summary": summary, "body": body, "actions": actions,
                    "hints": {k: str(v) for k, v in hints.items()}, "id": ident})
        elif method == "CloseNotification":
            invocation.return_value(None)
            connection.emit_signal(None, "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "NotificationClosed",
                                   GLib.Variant("(uu)", (args[0], 3)))
            connection.flush_sync(None)
            record({"call": "CloseNotification", "id": args[0]})
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
            connection.flush_sync(None)
            record({"call": "GetCapabilities"})
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("recorder", "tavro", "1", "1.2")))

    bus.register_object("/org/freedesktop/Notifications", info, call, None, None)

    def command(line):
        word, _, ident = line.strip().partition(" ")
        sender = stranger if word == "forge" else bus
        sender.emit_signal(None, "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "ActionInvoked",
                           GLib.Variant("(us)", (int(ident), "default")))
        sender.flush_sync(None)

    serve_name(bus, "org.freedesktop.Notifications", command)


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2:])
