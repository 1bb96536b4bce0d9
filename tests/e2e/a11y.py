"""Reading a window's words as a screen reader does: the roles, names and
texts of the web page's elements, over the accessibility bus. Unlike pixels,
this reads text exactly, accessible names (aria-label) included.

The test side runs in any Python. The reading runs this file as a script
under Debian's Python, which has the GObject bindings of the accessibility
library, and prints what it read as JSON."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

# Debian's own interpreter: the GObject bindings are a Debian package.
READER_PYTHON = "/usr/bin/python3"


class AccessibilityBus:
    """A private session bus for the shells of one test. The accessibility
    bus and its registry are started on it when the first shell asks, in the
    same process group, and end with it."""

    def __init__(self):
        # The accessibility bus puts its socket in the runtime folder, else
        # in ~/.cache/at-spi, where the bus of another test running at the
        # same time would take its place: it gets a folder of its own.
        self.runtime = tempfile.mkdtemp(prefix="tavro-a11y-")
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={write_fd}"],
            pass_fds=(write_fd,), start_new_session=True, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime))
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.address = pipe.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("the session bus did not start")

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
        env = display.env({"DBUS_SESSION_BUS_ADDRESS": self.address})
        result = subprocess.run([READER_PYTHON, os.path.abspath(__file__), str(pid), "--dialogs"],
                                env=env, capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"reading the dialogs failed: {result.stderr.strip()}")
        return json.loads(result.stdout)

    def stop(self):
        try:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, sig)
                with contextlib.suppress(subprocess.TimeoutExpired):
                    self.proc.wait(5)
                    return
        finally:
            shutil.rmtree(self.runtime, ignore_errors=True)


def _atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def _press(pid, name):
    """Runs the first action (press, jump) of the button or link called
    `name`, scrolled into the window or not; answers whether there was one."""
    Atspi = _atspi()
    wanted = {Atspi.Role.PUSH_BUTTON, Atspi.Role.LINK}

    def find(node, depth=0):
        if node.get_role() in wanted and node.get_name() == name:
            return node
        if depth > 60:
            return None
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = find(child, depth + 1) if child is not None else None
            if found:
                return found
        return None

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:  # an application that went away while listed
            continue
        node = find(app)
        if node is None:
            return False
        action = node.get_action_iface()
        return bool(action and action.do_action(0))
    return False


def _read_dialogs(pid):
    Atspi = _atspi()
    kinds = {Atspi.Role.DIALOG, Atspi.Role.ALERT}

    def children(node):
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                yield child

    def collect(node, texts, buttons, depth=0):
        role = node.get_role()
        if role == Atspi.Role.PUSH_BUTTON:
            buttons.append(node.get_name())
            return
        if role == Atspi.Role.LABEL and node.get_state_set().contains(Atspi.StateType.SHOWING):
            texts.append(node.get_name())
        if depth < 30:
            for child in children(node):
                collect(child, texts, buttons, depth + 1)

    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:  # an application that went away while listed
            continue
        found = []
        for window in children(app):
            if window.get_role() not in kinds:
                continue
            texts, buttons = [], []
            collect(window, texts, buttons)
            found.append({"role": window.get_role_name(), "name": window.get_name(),
                          "texts": texts, "buttons": buttons})
        return found
    return []


def _read_page(pid, scrolled_out=False):
    Atspi = _atspi()

    def children(node):
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                yield child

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
        for child in children(node):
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
        for child in children(node):
            walk(child, text, found)

    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:  # an application that went away while listed
            continue
        document = find_document(app)
        if document is None:
            return None
        found = []
        walk(document, None, found)
        return found
    return None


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
    if sys.argv[2:] == ["--dialogs"]:
        try:
            dialogs = _read_dialogs(int(sys.argv[1]))
        except ImportError:
            raise
        except Exception as error:
            print(f"reading again: {error}", file=sys.stderr)
            dialogs = []
        print(json.dumps(dialogs, ensure_ascii=False))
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
