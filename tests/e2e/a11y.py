"""Reading a window's words as a screen reader does: the roles, names and
texts of the web page's elements, over the accessibility bus. Unlike pixels,
this reads text exactly, accessible names (aria-label) included.

The test side runs in any Python. The reading runs this file as a script
under Debian's Python, which has the GObject bindings of the accessibility
library, and prints what it read as JSON."""

import json
import os
import subprocess
import sys

from session_bus import SessionBus

# Debian's own interpreter: the GObject bindings are a Debian package.
READER_PYTHON = "/usr/bin/python3"


class AccessibilityBus(SessionBus):
    """A private session bus for the shells of one test. The accessibility
    bus and its registry are started on it when the first shell asks, in the
    same process group, and end with it."""

    def shell_env(self):
        """What a shell needs to be readable: this bus, and GTK's bridge to
        the accessibility bus left on."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.address, "NO_AT_BRIDGE": "0"}

    def read(self, display, pid, timeout=20, scrolled_out=False):
        """[(role, text)] of the showing elements of the page in the window of
        process `pid`, in document order, or None while there is no page.
        With `scrolled_out`, elements scrolled out of the window count too."""
        env = display.env({"DBUS_SESSION_BUS_ADDRESS": self.address})
        result = subprocess.run([READER_PYTHON, os.path.abspath(__file__), str(pid),
                                 *(["--scrolled-out"] if scrolled_out else [])], env=env,
                                capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"reading the accessibility tree failed: {result.stderr.strip()}")
        nodes = json.loads(result.stdout)
        return None if nodes is None else [tuple(node) for node in nodes]

    def press(self, display, pid, name, timeout=20):
        """Activates the button or link called `name` in the page of process
        `pid`, as an assistive technology does; answers whether it found one."""
        env = display.env({"DBUS_SESSION_BUS_ADDRESS": self.address})
        result = subprocess.run([READER_PYTHON, os.path.abspath(__file__), str(pid), "--press",
                                 name],
                                env=env, capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"pressing {name!r} failed: {result.stderr.strip()}")
        return json.loads(result.stdout) is True

    def dialogs(self, display, pid, timeout=20):
        """[{"role", "name", "texts", "buttons"}] of the dialogs that process
        `pid` shows: the role and accessible name of each, the words of its
        labels and the names of its buttons, in the order they are laid out."""
        return self._read_windows(display, pid, "dialogs", timeout)

    def bars(self, display, pid, timeout=20):
        """[{"texts", "buttons"}] of the bars showing in the windows of
        process `pid` (the prompts a window puts above its page): the words
        of each bar's labels and the names of its buttons, in layout order."""
        return self._read_windows(display, pid, "bars", timeout)

    def bar_button(self, display, pid, name, timeout=20):
        """{"x", "y", "width", "height", "sensitive"} of the showing button
        called `name` in a bar of process `pid`'s windows, its place in
        window coordinates and whether it takes presses, or None."""
        env = display.env({"DBUS_SESSION_BUS_ADDRESS": self.address})
        result = subprocess.run([READER_PYTHON, os.path.abspath(__file__), str(pid),
                                 "--bar-button", name],
                                env=env, capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"reading the button {name!r} failed: {result.stderr.strip()}")
        return json.loads(result.stdout)

    def widgets(self, display, pid, timeout=20):
        """[(role, name)] of the showing widgets of process `pid`'s windows
        around their web pages (a find bar's entry, labels and buttons), in
        the order they are laid out; what the pages hold is left out."""
        return [tuple(node) for node in self._read_windows(display, pid, "widgets", timeout)]

    def _read_windows(self, display, pid, what, timeout):
        """A reader of what the windows show around their pages (WINDOW_READERS
        below), run under Debian's Python."""
        env = display.env({"DBUS_SESSION_BUS_ADDRESS": self.address})
        result = subprocess.run([READER_PYTHON, os.path.abspath(__file__), str(pid), f"--{what}"],
                                env=env, capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"reading the {what} failed: {result.stderr.strip()}")
        return json.loads(result.stdout)


def _atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def _children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def _application(Atspi, pid):
    """The accessible application of process `pid`, or None."""
    for app in _children(Atspi.get_desktop(0)):
        try:
            if app.get_process_id() == pid:
                return app
        except Exception:  # an application that went away while listed
            continue
    return None


def _press(pid, name):
    """Runs the first action (press, jump) of the button or link called
    `name`, scrolled into the window or not, and not in a bar that is not
    shown; answers whether there was one."""
    Atspi = _atspi()
    wanted = {Atspi.Role.PUSH_BUTTON, Atspi.Role.LINK}

    def find(node, depth=0):
        # What a bar that is not shown holds cannot be pressed by anyone.
        if node.get_role() == Atspi.Role.INFO_BAR and \
                not node.get_state_set().contains(Atspi.StateType.SHOWING):
            return None
        if node.get_role() in wanted and node.get_name() == name:
            return node
        if depth > 60:
            return None
        for child in _children(node):
            found = find(child, depth + 1)
            if found:
                return found
        return None

    app = _application(Atspi, pid)
    node = find(app) if app is not None else None
    if node is None:
        return False
    action = node.get_action_iface()
    return bool(action and action.do_action(0))


def _read_dialogs(pid):
    Atspi = _atspi()
    kinds = {Atspi.Role.DIALOG, Atspi.Role.ALERT}

    def collect(node, texts, buttons, depth=0):
        role = node.get_role()
        if role == Atspi.Role.PUSH_BUTTON:
            buttons.append(node.get_name())
            return
        if role == Atspi.Role.LABEL and node.get_state_set().contains(Atspi.StateType.SHOWING):
            texts.append(node.get_name())
        if depth < 30:
            for child in _children(node):
                collect(child, texts, buttons, depth + 1)

    app = _application(Atspi, pid)
    if app is None:
        return []
    found = []
    for window in _children(app):
        if window.get_role() not in kinds:
            continue
        texts, buttons = [], []
        collect(window, texts, buttons)
        found.append({"role": window.get_role_name(), "name": window.get_name(),
                      "texts": texts, "buttons": buttons})
    return found


def _read_bars(pid):
    Atspi = _atspi()

    def showing(node):
        return node.get_state_set().contains(Atspi.StateType.SHOWING)

    def collect(node, texts, buttons, depth=0):
        role = node.get_role()
        if role == Atspi.Role.PUSH_BUTTON:
            if showing(node):
                buttons.append(node.get_name())
            return
        if role == Atspi.Role.LABEL and showing(node):
            texts.append(node.get_name())
        if depth < 30:
            for child in _children(node):
                collect(child, texts, buttons, depth + 1)

    def find(node, found, depth=0):
        # The page's own elements live under its document, never a bar.
        if node.get_role() == Atspi.Role.DOCUMENT_WEB or depth > 30:
            return
        if node.get_role() == Atspi.Role.INFO_BAR:
            if showing(node):
                texts, buttons = [], []
                collect(node, texts, buttons)
                found.append({"texts": texts, "buttons": buttons})
            return
        for child in _children(node):
            find(child, found, depth + 1)

    app = _application(Atspi, pid)
    if app is None:
        return []
    found = []
    find(app, found)
    return found


def _bar_button(pid, name):
    Atspi = _atspi()

    def find(node, in_bar, depth=0):
        role = node.get_role()
        if role == Atspi.Role.DOCUMENT_WEB or depth > 30:
            return None
        in_bar = in_bar or role == Atspi.Role.INFO_BAR
        if in_bar and role == Atspi.Role.PUSH_BUTTON and node.get_name() == name and \
                node.get_state_set().contains(Atspi.StateType.SHOWING):
            return node
        for child in _children(node):
            found = find(child, in_bar, depth + 1)
            if found:
                return found
        return None

    app = _application(Atspi, pid)
    node = find(app, False) if app is not None else None
    if node is None:
        return None
    box = node.get_component_iface().get_extents(Atspi.CoordType.WINDOW)
    return {"x": box.x, "y": box.y, "width": box.width, "height": box.height,
            "sensitive": node.get_state_set().contains(Atspi.StateType.SENSITIVE)}


def _read_widgets(pid):
    Atspi = _atspi()

    def walk(node, found, depth=0):
        role = node.get_role()
        if role == Atspi.Role.DOCUMENT_WEB or depth > 40:
            return
        if not node.get_state_set().contains(Atspi.StateType.SHOWING):
            return
        name = node.get_name()
        if name and role not in (Atspi.Role.FRAME, Atspi.Role.FILLER, Atspi.Role.PANEL):
            found.append((node.get_role_name(), name))
        for child in _children(node):
            walk(child, found, depth + 1)

    app = _application(Atspi, pid)
    if app is None:
        return []
    found = []
    for window in _children(app):
        walk(window, found)
    return found


def _read_page(pid, scrolled_out=False):
    Atspi = _atspi()

    def label(node):
        name = node.get_name()
        if name:
            return name
        text = node.get_text_iface()
        return text.get_text(0, text.get_character_count()) if text else ""

    def find_document(node, depth=0):
        if node.get_role() == Atspi.Role.DOCUMENT_WEB:
            return node
        if depth > 20:
            return None
        for child in _children(node):
            found = find_document(child, depth + 1)
            if found:
                return found
        return None

    def walk(node, parent_label, found):
        # An element outside the window is not SHOWING, but still VISIBLE
        # unless hidden.
        state = node.get_state_set()
        if not state.contains(Atspi.StateType.SHOWING) and \
                not (scrolled_out and state.contains(Atspi.StateType.VISIBLE)):
            return
        text = label(node)
        # An element whose words are all its one child's (a paragraph around
        # a code element) would say them twice.
        if text and text != parent_label:
            found.append((node.get_role_name(), text))
        for child in _children(node):
            walk(child, text, found)

    app = _application(Atspi, pid)
    if app is None:
        return None
    document = find_document(app)
    if document is None:
        return None
    found = []
    walk(document, None, found)
    return found


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[2] == "--press":
        try:
            pressed = _press(int(sys.argv[1]), sys.argv[3])
        except ImportError:
            raise
        except Exception as error:
            print(f"pressing again: {error}", file=sys.stderr)
            pressed = False
        print(json.dumps(pressed))
        sys.exit(0)
    if len(sys.argv) > 3 and sys.argv[2] == "--bar-button":
        try:
            button = _bar_button(int(sys.argv[1]), sys.argv[3])
        except ImportError:
            raise
        except Exception as error:
            print(f"reading again: {error}", file=sys.stderr)
            button = None
        print(json.dumps(button))
        sys.exit(0)
    # What the shell's windows show around their pages, read the same way.
    WINDOW_READERS = {"--bars": _read_bars, "--widgets": _read_widgets,
                      "--dialogs": _read_dialogs}
    if len(sys.argv) == 3 and sys.argv[2] in WINDOW_READERS:
        try:
            found = WINDOW_READERS[sys.argv[2]](int(sys.argv[1]))
        except ImportError:
            raise
        except Exception as error:
            print(f"reading again: {error}", file=sys.stderr)
            found = []
        print(json.dumps(found, ensure_ascii=False))
        sys.exit(0)
    try:
        nodes = _read_page(int(sys.argv[1]), "--scrolled-out" in sys.argv[2:])
    except ImportError:
        raise
    except Exception as error:
        # Elements that go while the tree is walked make the walk fail; the
        # caller reads again.
        print(f"reading again: {error}", file=sys.stderr)
        nodes = None
    print(json.dumps(nodes, ensure_ascii=False))
