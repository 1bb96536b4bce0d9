"""The Windows packages under Wine: installed, started from the Start menu,
updated through the update service, and removed, for the NSIS installer and
the Windows Installer package.

    python3 windows_packages.py --wine WINE --program tavro_update_shell.exe \\
        --trust tavro_trust_root.exe

scripts/package-windows.sh packs the program (the build's update client,
which checks for an update as the shell does, until the window layer makes
tavro-desktop.exe) into the three forms twice: as 0.1.2, and as 0.2.0 signed
for the update service with a key made here, the packages' own copies
carrying the version and kind of each. Everything runs in a Wine prefix of
this test's own, on a display of its own (the passive installers show their
progress), with the local update service (../update_server.py) on loopback,
its authority a trusted root of the prefix's user.

Cases, in order, for each kind:
  - installed (NSIS /S, msiexec /qn): the program, the Start-menu shortcut
    "Tavro" and the registration; started from the shortcut it runs the
    installed program; uninstalled, nothing is left but the user's data;
  - 0.1.2, installed by its own installer and started with arguments,
    checks the service, takes its own kind's entry, downloads and verifies
    the 0.2.0 package and hands over (ending with exit code 0); the installer
    replaces the program and starts 0.2.0 with the same arguments; the
    updated copy uninstalls;
  - the 0.1.2 package is refused over an installed 0.2.0;
  - NSIS only: a ZIP whose installer's name is in capitals is refused and
    nothing changes; an update while the installed program runs leaves it
    alone and gives up (after the installer's 30 seconds); the ZIP form,
    with two checks reaching the hand-off at once, starts one installer,
    which updates, and does not bring back the shortcut the user removed.

Ends with 77 (skipped) when makensis, wixl, minisign, openssl or Xvfb is
missing, unless CI=true.
"""

import argparse
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(HERE.parent.parent / "e2e"))
sys.path.insert(0, str(HERE))
from skip import skip  # noqa: E402
import update_over_https  # noqa: E402
from update_over_https import Results, Wine, windows_path  # noqa: E402
from with_display import Display  # noqa: E402

SERVER = HERE.parent / "update_server.py"
OLD, NEW = "0.1.2", "0.2.0"
IDENTIFIER = "example.tavro.app"
UNINSTALL_KEY = rf"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\{IDENTIFIER}"
# Arguments the shell was started with, handed on to the new version: one
# with a space, one of the form -name=value with a space.
ARGUMENTS = {"nsis": ["--perfil", "Meu trabalho", "-x=a b"],
             # msiexec takes the arguments inside LAUNCHAPPARGS="...", a
             # quote in them doubled; Wine 8's msiexec drops the doubled
             # quotes and splits such an argument at its space, which
             # Windows' does not, so spaces are left to the unit tests of
             # the escaping.
             "msi": ["--perfil", "trabalho", "-x=ab"]}
WAIT_SECONDS = 120


def release_comment(version, key):
    return f"tavro-desktop version={version} target={key}"


def field(path, mark):
    """The text of a field of the executable ("tavro-version=")."""
    data = Path(path).read_bytes()
    at = data.find(mark.encode())
    if at < 0:
        return None
    start = at + len(mark)
    return data[start:data.index(b"\0", start)].decode()


def wait_for(condition, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    return condition()


class Service(update_over_https.Service):
    """The local update service with the test's certificates, made once so
    that the authority is trusted once; stopped by close() (and by itself
    after two minutes, so each update case starts one of its own)."""

    def put_file(self, path):
        return self.put(Path(path).name, Path(path).read_bytes())

    def offer(self, platforms):
        self.put("latest.json",
                 json.dumps({"version": NEW, "notes": "test", "platforms": platforms}).encode())


def signature(path):
    return base64.b64encode(Path(f"{path}.minisig").read_bytes()).decode()


class Prefix(Wine):
    """The Wine prefix, its user's folders and its registry. No menu entries
    of the machine's own are made for the shortcuts (winemenubuilder off).
    Its server ends with its last program: settle() waits for that."""

    persistent = False

    def __init__(self, wine, folder, display):
        self.display = display
        super().__init__(wine, folder)

    def run(self, arguments, **environment):
        environment.setdefault("DISPLAY", self.display)
        environment.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d")
        return super().run(arguments, **environment)

    @property
    def user(self):
        return next(p for p in (self.prefix / "drive_c" / "users").iterdir()
                    if p.name not in ("Public", "Default") and not p.is_symlink())

    @property
    def folder(self):
        return self.user / "AppData" / "Local" / "Programs" / "Tavro"

    @property
    def program(self):
        return self.folder / "tavro-desktop.exe"

    @property
    def shortcut(self):
        return (self.user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu"
                / "Programs" / "Tavro.lnk")

    def c_path(self, path):
        """A path in the prefix's drive C: as Windows names it."""
        return "C:\\" + str(path.relative_to(self.prefix / "drive_c")).replace("/", "\\")

    def registry(self, key):
        """The values of a key and its subkeys (None when it is missing)."""
        code, _ = self.run(["reg", "export", key, windows_path(self.logs / "key.reg"), "/y"])
        if code != 0:
            return None
        values = {}
        text = (self.logs / "key.reg").read_text(encoding="utf-16", errors="replace")
        for line in text.splitlines():
            match = re.match(r'^"([^"]+)"=(.*)$', line)
            if match:
                values[match.group(1)] = match.group(2).strip('"')
        return values

    def files(self):
        """Every file and folder under the user's folder, but its temporary
        files (the installers unpack there and clean up after themselves)
        and Windows Installer's own folder of the user once it is empty
        (Windows has it anyway; Wine makes it at the first package)."""
        installer = self.user / "AppData" / "Roaming" / "Microsoft" / "Installer"
        return {str(p.relative_to(self.user)) for p in self.user.rglob("*")
                if "Temp" not in p.relative_to(self.user).parts
                and not (p == installer and not any(p.iterdir()))}

    def start(self, arguments, **environment):
        """Starts a program and returns at once (its process)."""
        environment = dict(self.environment, DISPLAY=self.display,
                           WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                           **environment)
        return subprocess.Popen([self.wine, *arguments], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=environment)

    def settle(self):
        """Waits until every program of the prefix has ended (the Wine
        server then ends too)."""
        if self.server:
            subprocess.run([self.server, "-w"], env=self.environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=WAIT_SECONDS)


class Starts:
    """The file to which every start of the program adds a line."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        if not self.path.exists():
            return []
        return [json.loads(line) for line in self.path.read_text().splitlines() if line]

    def clear(self):
        self.path.unlink(missing_ok=True)


def package(out, program, version, beside, key=None):
    """The three packages of `version`, with the file `beside` next to the
    program; with a key, signed."""
    command = ["bash", str(ROOT / "scripts" / "package-windows.sh"), "--program", str(program),
               "--version", version, "--out", str(out)]
    if key:
        command += ["--key", str(key)]
    made = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, TAVRO_WINDOWS_EXTRA_FILES=str(beside)))
    if made.returncode != 0:
        raise RuntimeError(f"package-windows.sh ended with {made.returncode}:\n{made.stderr}")
    return {"nsis": out / f"Tavro-{version}-x86_64-setup.exe",
            "msi": out / f"Tavro-{version}-x86_64.msi",
            "zip": out / f"Tavro-{version}-x86_64-setup.zip"}


def main():
    parser = argparse.ArgumentParser()
    for name in ("wine", "program", "trust"):
        parser.add_argument(f"--{name}", required=True)
    args = parser.parse_args()
    for tool in ("makensis", "wixl", "minisign", "openssl", "Xvfb", "zip"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")

    results = Results()
    expect = results.expect

    work = Path(tempfile.mkdtemp(prefix="tavro-windows-packages-"))
    display = wine = None
    try:
        secret, public = work / "build.sec", work / "build.pub"
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        pubkey = base64.b64encode(public.read_bytes()).decode()
        # What the window layer will put beside the program.
        loader = work / "WebView2Loader.dll"
        loader.write_bytes(b"MZ the web view's loader")
        old = package(work / "old", args.program, OLD, loader)
        new = package(work / "new", args.program, NEW, loader, key=secret)

        certificates = work / "certificates"
        subprocess.run([sys.executable, str(SERVER), "--certificates", str(certificates)],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        display = Display(screen="1024x768x24")
        wine = Prefix(args.wine, work, display.name)
        wine.trust(args.trust, certificates / "ca.crt")
        starts = Starts(work / "starts.txt")
        # The user's data, as the shell's web view keeps it: it stays.
        data = wine.user / "AppData" / "Local" / IDENTIFIER / "EBWebView" / "Local State"
        data.parent.mkdir(parents=True)
        data.write_text("{}")
        wine.settle()
        before = wine.files()

        installers = {
            "nsis": lambda path: wine.run([windows_path(path), "/S"]),
            "msi": lambda path: wine.run(["msiexec", "/i", windows_path(path), "/qn"]),
        }
        uninstallers = {
            "nsis": lambda path: wine.run([windows_path(wine.folder / "uninstall.exe"), "/S"]),
            "msi": lambda path: wine.run(["msiexec", "/x", windows_path(path), "/qn"]),
        }

        def install(kind, path):
            code, stderr = installers[kind](path)
            wine.settle()
            return code == 0, f"exit code {code}: {stderr}"

        def uninstall(kind, path):
            code, stderr = uninstallers[kind](path)
            # NSIS's uninstaller runs on from a copy of itself.
            wine.settle()
            return code == 0, f"exit code {code}: {stderr}"

        def check_removed(case, kind, path):
            """Uninstalls `kind` (its package `path`) and expects nothing left
            of it but the user's data: no file, no registration, no key."""
            ok, detail = uninstall(kind, path)
            left = wine.files() - before
            expect(case,
                   ok and not left and data.is_file() and wine.registry(UNINSTALL_KEY) is None
                   and wine.registry(r"HKCU\Software\Tavro") is None,
                   f"{detail}\nleft: {sorted(left)}")

        def update(kind, platforms, name, checks=1):
            """Starts the installed program with its kind's ARGUMENTS against a service
            that offers `platforms`; returns (exit code, standard error,
            the temporary folder)."""
            temp = work / name
            temp.mkdir()
            service = Service(work / f"service-{name}", certificates)
            try:
                service.offer(platforms(service))
                starts.clear()
                code, stderr = wine.run(
                    [windows_path(wine.program), *ARGUMENTS[kind]],
                    TAVRO_TEST_SERVICE=service.origin(), TAVRO_TEST_PUBKEY=pubkey,
                    TAVRO_TEST_TEMP=windows_path(temp), TAVRO_TEST_STARTS=windows_path(starts.path),
                    TAVRO_TEST_CHECKS=str(checks))
                if code == 0:
                    wait_for(lambda: any(s["version"] == NEW for s in starts.lines()))
                wine.settle()
                return code, stderr, temp
            finally:
                service.close()

        def check_updated(case, kind, code, stderr, temp, installer_name):
            new_starts = [s for s in starts.lines() if s["version"] == NEW]
            folders = [p.name for p in temp.iterdir()]
            expect(f"{kind}: 0.1.2 hands over with exit code 0, from one new folder",
                   code == 0 and len(folders) == 1
                   and re.fullmatch(rf"Tavro-{NEW}-updater-[A-Za-z0-9]{{6}}", folders[0])
                   and (temp / folders[0] / installer_name).is_file(),
                   f"exit code {code}: {stderr}\nfolders: {folders}")
            expect(f"{kind}: {case}: 0.2.0 starts once, installed, with the same arguments",
                   len(new_starts) == 1 and new_starts[0]["arguments"] == ARGUMENTS[kind]
                   and new_starts[0]["kind"] == kind
                   and new_starts[0]["program"].lower() == wine.c_path(wine.program).lower(),
                   f"starts: {starts.lines()}")
            expect(f"{kind}: {case}: the installed program is 0.2.0",
                   field(wine.program, "tavro-version=") == NEW
                   and field(wine.program, "tavro-package-kind=") == kind,
                   f"version {field(wine.program, 'tavro-version=')}")

        for kind in ("nsis", "msi"):
            # Installed, started from the menu, removed.
            ok, detail = install(kind, old[kind])
            registration = wine.registry(UNINSTALL_KEY) or {}
            expect(f"{kind}: installed for the user, with the shortcut \"Tavro\" and the file "
                   "beside the program",
                   ok and field(wine.program, "tavro-version=") == OLD
                   and field(wine.program, "tavro-package-kind=") == kind
                   and wine.shortcut.is_file()
                   and (wine.folder / loader.name).read_bytes() == loader.read_bytes(), detail)
            if kind == "nsis":
                expect("nsis: registered under HKCU's Uninstall key",
                       registration.get("DisplayName") == "Tavro"
                       and registration.get("DisplayVersion") == OLD
                       and registration.get("Publisher") == "Tavro"
                       and "tavro-desktop.exe" in registration.get("DisplayIcon", "")
                       and registration.get("EstimatedSize", "").startswith("dword:")
                       and int(registration["EstimatedSize"][6:], 16) > 0
                       and "uninstall.exe" in registration.get("UninstallString", ""),
                       f"{registration}")
            starts.clear()
            wine.run(["start", "/unix", str(wine.shortcut), "menu"],
                     TAVRO_TEST_STARTS=windows_path(starts.path))
            started = wait_for(starts.lines)
            wine.settle()
            expect(f"{kind}: the shortcut starts the installed program",
                   len(started) == 1 and started[0]["version"] == OLD
                   and started[0]["arguments"] == ["menu"]
                   and started[0]["program"].lower() == wine.c_path(wine.program).lower(),
                   f"starts: {started}")
            check_removed(f"{kind}: uninstalled, nothing is left but the user's data",
                          kind, old[kind])

            # The update, end to end, through the package of its own kind.
            ok, detail = install(kind, old[kind])
            entry = f"windows-x86_64-{kind}"
            code, stderr, temp = update(kind, lambda service: {
                "windows-x86_64": {"url": f"{service.origin()}/file/not-this-one",
                                   "signature": signature(new[kind])},
                entry: {"url": service.put_file(new[kind]), "signature": signature(new[kind])},
            }, f"update-{kind}")
            suffix = "exe" if kind == "nsis" else "msi"
            check_updated("the package", kind, code, stderr, temp, f"Tavro-{NEW}-installer.{suffix}")
            if kind == "nsis":
                registration = wine.registry(UNINSTALL_KEY) or {}
                expect("nsis: the registration reads 0.2.0, the shortcut stays",
                       registration.get("DisplayVersion") == NEW and wine.shortcut.is_file(),
                       f"{registration}")
            check_removed(f"{kind}: the updated copy uninstalls, nothing is left but the "
                          "user's data", kind, new[kind])

        # An older package is refused over a newer one. Installed afresh:
        # Wine's removal of the older version in an upgrade takes the
        # upgrade code's whole record with it, so after an upgrade it would
        # find no newer version to refuse (Windows keeps the newer one's).
        install("msi", new["msi"])
        code, stderr = installers["msi"](old["msi"])
        wine.settle()
        expect("msi: the older package is refused over the newer one",
               code != 0 and field(wine.program, "tavro-version=") == NEW,
               f"exit code {code}: {stderr}")
        uninstall("msi", new["msi"])

        # The ZIP form, against the NSIS installer.
        ok, detail = install("nsis", old["nsis"])
        capitals = work / "capital-letters" / "Tavro-0.2.0-x86_64-setup.zip"
        capitals.parent.mkdir()
        with zipfile.ZipFile(capitals, "w") as archive:
            archive.write(new["nsis"], "TAVRO-0.2.0-X86_64-SETUP.EXE")
        subprocess.run(["minisign", "-S", "-s", secret, "-m", capitals, "-x",
                        f"{capitals}.minisig", "-t",
                        release_comment(NEW, "windows-x86_64-nsis")],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
        code, stderr, temp = update("nsis", lambda service: {
            "windows-x86_64-nsis": {"url": service.put_file(capitals),
                                    "signature": signature(capitals)},
        }, "capitals")
        expect("zip: an installer named in capitals is refused, nothing changes",
               code == 4 and "binary for the current target not found in the archive" in stderr
               and field(wine.program, "tavro-version=") == OLD
               and not any(s["version"] == NEW for s in starts.lines()),
               f"exit code {code}: {stderr}\nstarts: {starts.lines()}")

        # While the installed program runs, the update does not write over
        # it: with no one to ask, the installer gives up (exit code 3).
        starts.clear()
        hold = work / "hold"
        running = wine.start([windows_path(wine.program)], TAVRO_TEST_HOLD=windows_path(hold),
                             TAVRO_TEST_STARTS=windows_path(starts.path))
        try:
            wait_for(starts.lines)
            code, stderr = wine.run([windows_path(new["nsis"]), "/S", "/UPDATE"])
            expect("nsis: the update leaves a running program alone and gives up",
                   code == 3 and running.poll() is None
                   and field(wine.program, "tavro-version=") == OLD,
                   f"exit code {code}: {stderr}")
        finally:
            hold.write_text("")
            running.wait(timeout=WAIT_SECONDS)
        wine.settle()

        # The user has removed the shortcut: the update does not bring it back.
        wine.shortcut.unlink()
        code, stderr, temp = update("nsis", lambda service: {
            "windows-x86_64-nsis": {"url": service.put_file(new["zip"]),
                                    "signature": signature(new["zip"])},
        }, "zip", checks=2)
        check_updated("the ZIP, two checks at once", "nsis", code, stderr, temp,
                      f"Tavro-{NEW}-x86_64-setup.exe")
        expect("nsis: the shortcut the user removed stays removed", not wine.shortcut.exists())
        uninstall("nsis", new["nsis"])
    finally:
        if wine:
            wine.close()
        if display:
            display.close()
        shutil.rmtree(work, ignore_errors=True)

    return results.summary()


if __name__ == "__main__":
    sys.exit(main())
