"""A file manager's part in a drag, for the drop tests: a small GTK 3 window
whose labels the user drags, as one drags files out of a file manager (or a
link out of a browser). Each label offers its group of the files and links
named on the command line as "text/uri-list" over XDND, the X drag-and-drop
protocol, and nothing else.

Run with Debian's /usr/bin/python3 (its GObject bindings):
    drag_source.py FILE-OR-URL... [+ FILE-OR-URL...]...
The labels fill the window from top to bottom in equal parts, one for each
group. It prints "ready" once it is shown.
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402


def label(text, items):
    uris = [item if "://" in item else GLib.filename_to_uri(item, None) for item in items]
    box = Gtk.EventBox()
    box.add(Gtk.Label(label=text))
    targets = Gtk.TargetList.new([])
    targets.add_uri_targets(0)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_set_target_list(targets)
    box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
    return box


def main():
    groups = [[]]
    for arg in sys.argv[1:]:
        if arg == "+":
            groups.append([])
        else:
            groups[-1].append(arg)

    window = Gtk.Window(title="Arquivos")
    window.set_default_size(180, 80 * len(groups))
    window.set_keep_above(True)
    # Left of the shell's window, which is centred on the screen.
    window.move(20, 20)
    column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, homogeneous=True)
    for number, items in enumerate(groups):
        column.pack_start(label(f"arraste daqui ({number + 1})", items), True, True, 0)
    window.add(column)
    window.connect("map-event", lambda *_: print("ready", flush=True) or False)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
