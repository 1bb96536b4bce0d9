"""The memory of the shell's whole process tree.

The shell's work is spread over several processes: the UI process, the
engine's web content process (where a page's calls start and where large
arguments are decoded), its network process, and whatever else the shell
starts. A figure about the shell's memory reads all of them, found afresh
under the shell's process id each time.

Two kinds of memory are counted:

  resident      each process's resident set (VmRSS), shared memory that it
                maps included; its own peak is VmHWM, which the kernel sets
                back to the current size on `clear_refs 5`.
  memory files  memory files (memfd) that a process of the tree holds open
                and none maps: their pages are shared memory that no
                resident set shows (the web process writes the decoded bytes
                of a large argument into one with write() and hands it to
                the UI process). Found through the /proc/PID/fd links to
                "/memfd:...", each file counted once (by inode) with the
                pages it holds (st_blocks).

`Peak` measures an interval: the sum of every process's own peak growth (at
least their joint peak, since they may peak at different moments) plus the
peak growth of the memory files, which a thread samples every few
milliseconds while the interval lasts.
"""

import os
import threading


def process_tree(root):
    """The process and all its living descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, queue = [], [root]
    while queue:
        current = queue.pop()
        found.append(current)
        queue.extend(children.get(current, []))
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "gone"


def field_kib(path, field):
    """A size field ("VmHWM", "Pss", ...) of a /proc file in KiB; 0 once the
    process is gone."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def status_kib(pid, field):
    return field_kib(f"/proc/{pid}/status", field)


def pss_kib(pid):
    return field_kib(f"/proc/{pid}/smaps_rollup", "Pss")


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def _mapped_inodes(pids):
    """Inodes of the memory files the processes map."""
    inodes = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/maps") as f:
                for line in f:
                    if "/memfd:" in line:
                        inodes.add(int(line.split(maxsplit=5)[4]))
        except OSError:
            pass
    return inodes


def _held_memory_files(pids):
    """{inode: (name, bytes of pages held)} of the memory files the processes hold open."""
    files = {}
    for pid in pids:
        folder = f"/proc/{pid}/fd"
        try:
            fds = os.listdir(folder)
        except OSError:
            continue
        for fd in fds:
            path = f"{folder}/{fd}"
            try:
                target = os.readlink(path)
                if not target.startswith("/memfd:"):
                    continue
                st = os.stat(path)
            except OSError:
                continue
            files[st.st_ino] = (target, st.st_blocks * 512)
    return files


class MemoryFiles:
    """The memory files of a tree that no process of it maps. Whether a file
    is mapped is looked up once, when it is first seen (a file mapped later
    is then counted in a resident set as well: too much, never too little)."""

    def __init__(self, pids):
        self.pids = pids
        self._mapped = {}

    def read(self):
        """{inode: (name, bytes)}"""
        held = _held_memory_files(self.pids)
        new = [i for i in held if i not in self._mapped]
        if new:
            mapped = _mapped_inodes(self.pids)
            for inode in new:
                self._mapped[inode] = inode in mapped
        return {i: v for i, v in held.items() if not self._mapped[i]}


def snapshot(root):
    """The memory of the tree now, in bytes: "rss", "anon" (RssAnon),
    "file" (RssFile) and "pss" each by kind of process (summed over the
    processes of one name), the unmapped "memory files", and their "total":
    every resident set plus the memory files."""
    pids = process_tree(root)
    parts = {"rss": {}, "anon": {}, "file": {}, "pss": {}}
    for pid in pids:
        name = "ui" if pid == root else name_of(pid)
        for part, kib in (("rss", status_kib(pid, "VmRSS")), ("anon", status_kib(pid, "RssAnon")),
                          ("file", status_kib(pid, "RssFile")), ("pss", pss_kib(pid))):
            parts[part][name] = parts[part].get(name, 0) + kib * 1024
    files = sum(size for _, size in MemoryFiles(pids).read().values())
    return {**parts, "memory files": files, "total": sum(parts["rss"].values()) + files}


class Peak:
    """The peak growth of a process tree's memory over an interval, from
    start() to stop() (or the span of a `with` block): `growth` in bytes,
    and `parts`, the growth of each kind of process and of the memory files."""

    def __init__(self, root, interval=0.01):
        self.root = root
        self.interval = interval
        self.growth = None
        self.parts = {}

    def start(self):
        self.pids = process_tree(self.root)
        self._before = {}
        for pid in self.pids:
            reset_peak(pid)
            self._before[pid] = status_kib(pid, "VmHWM")
        self._files = MemoryFiles(self.pids)
        self._files_seen = {}
        self._files_peak = 0
        self._files_before = self._sample()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._sample()
        parts = {}
        for pid in self.pids:
            name = "ui" if pid == self.root else name_of(pid)
            grown = (status_kib(pid, "VmHWM") - self._before[pid]) * 1024
            parts[name] = parts.get(name, 0) + grown
        parts["memory files"] = self._files_peak - self._files_before
        self.parts = parts
        self.growth = sum(parts.values())
        return self

    __enter__ = start

    def __exit__(self, *exc):
        self.stop()
        return False

    def _sample(self):
        files = self._files.read()
        for inode, (name, size) in files.items():
            self._files_seen[inode] = (name, max(size, self._files_seen.get(inode, (0, 0))[1]))
        total = sum(size for _, size in files.values())
        self._files_peak = max(self._files_peak, total)
        return total

    def _watch(self):
        while not self._stop.wait(self.interval):
            self._sample()

    def describe(self):
        """One line: the growth of each part in MiB, and the memory files seen."""
        line = ", ".join(f"{name} {grown / 2**20:+.1f}" for name, grown in self.parts.items())
        names = sorted({name[len("/memfd:"):].removesuffix(" (deleted)")
                        for name, _ in self._files_seen.values()})
        return line + (f" ({', '.join(names)})" if names else "")
