"""Reading page reports in any order, and looking at the shell's other windows.

`Service.report(kind=...)` drops every report of another kind while it waits,
which loses reports when a page sends several kinds in a row. `Inbox` keeps
them instead, so a test can ask for each kind when it is ready for it.
"""

import time

from harness import TestFailure

FAILURE_KINDS = ("page-error", "script-error")


class Inbox:
    def __init__(self, service):
        self.service = service
        self.held = []

    def _take_held(self, kind):
        for i, item in enumerate(self.held):
            if item.get("kind") == kind:
                return self.held.pop(i)
        return None

    def _receive(self, timeout):
        """The next report, or None when none came in time."""
        try:
            item = self.service.report(timeout=timeout)
        except TestFailure:
            return None
        if item.get("kind") in FAILURE_KINDS:
            raise TestFailure(f"the page failed: {item}")
        return item

    def get(self, kind, timeout=30):
        """The next report of this kind; reports of other kinds are kept."""
        held = self._take_held(kind)
        if held is not None:
            return held
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TestFailure(f"no report of kind {kind!r} within {timeout}s "
                                  f"(held: {[h.get('kind') for h in self.held]})")
            item = self._receive(left)
            if item is None:
                continue
            if item.get("kind") == kind:
                return item
            self.held.append(item)

    def kinds_so_far(self):
        """Kinds of every report received up to now, without waiting."""
        while not self.service.reports.empty():
            item = self._receive(1)
            if item is not None:
                self.held.append(item)
        return [item.get("kind") for item in self.held]


def windows_of(sandbox, pid):
    """X ids of the managed windows that belong to one process."""
    out = sandbox.display.x("wmctrl", "-l", "-p").stdout
    ids = []
    for line in out.splitlines():
        fields = line.split(None, 4)
        if len(fields) >= 3 and fields[2] == str(pid):
            ids.append(int(fields[0], 16))
    return ids


def window_type(sandbox, wid):
    return sandbox.display.x("xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE").stdout.strip()
