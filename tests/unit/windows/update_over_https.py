"""The Windows build's update over HTTPS, under Wine: the check, the
download, the signature check and the start of the installer, end to end.

    python3 update_over_https.py --wine WINE --shell tavro_update_shell.exe \\
        --trust tavro_trust_root.exe --installer tavro_standin_installer.exe

Starts the local update service (../update_server.py, on 127.0.0.1 with an
ephemeral port) and serves it a manifest and the stand-in installer, signed
with a key made here. The Windows programs run in a Wine prefix of this
test's own, made afresh and removed at the end, where the service's test
certificate authority is made a trusted root in the user's ROOT store (the
way Windows trusts one) by tavro_trust_root.exe. tavro_update_shell.exe
plays the shell and asks for an update; the manifest offers the NSIS
installer under the build's own key "windows-x86_64-nsis" and, under the
plain "windows-x86_64", a file the service does not have.

Cases, in order:
  - before the authority is trusted, the check fails on the connection and
    nothing is started;
  - a certificate for another host name, from the trusted authority, is
    refused the same way;
  - an installer signed by another key is downloaded and refused, and
    nothing is started;
  - the installer signed by the build's key is started with the passive
    arguments from a new folder in the temporary folder, and the shell's
    process ends with exit code 0.

Ends with 77 (skipped) when minisign or openssl is missing, unless CI=true.
"""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "e2e"))
from skip import skip  # noqa: E402

SERVER = HERE.parent / "update_server.py"
OFFERED = "99.0.0"
# Each Wine program and the wait for the stand-in's record are bounded.
PROGRAM_SECONDS = 120
RECORD_SECONDS = 60


def windows_path(path):
    """The path as a Windows program under Wine names it (drive Z: is /)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class ReaderFailed(RuntimeError):
    """A reader of the tests (Wine.report) failed, with its exit code and
    standard error."""

    def __init__(self, code, errors):
        super().__init__(f"the reader failed ({code}): {errors}")
        self.code = code
        self.errors = errors


class Wine:
    """A Wine prefix of its own, made afresh in the test's folder (which the
    test removes); close() ends its server. The server stays until then
    (`persistent`), unless a test waits for it to end by itself."""

    persistent = True

    def __init__(self, wine, folder):
        self.wine = wine
        self.prefix = folder / "prefix"
        self.prefix.mkdir()
        self.environment = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                                WINEDLLOVERRIDES="mscoree,mshtml=")
        server = Path(wine).parent / "wineserver"
        self.server = str(server) if server.exists() else shutil.which("wineserver")
        self.logs = folder / "logs"
        self.logs.mkdir()
        self.runs = 0
        # One server for all the prefix's programs, started before any of
        # them: left to itself it ends as soon as the last program does, and
        # a program that starts in that moment fails with exit code 1 and
        # nothing said.
        if self.server and self.persistent:
            subprocess.run([self.server, "-p"], env=self.environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.run(["wineboot", "-i"])

    def run(self, arguments, **environment):
        """Runs a program to its end; returns its exit code and standard error.
        Output goes to files: the Wine server, started by the first program,
        would keep pipes open after it."""
        self.runs += 1
        out = self.logs / f"{self.runs}.out"
        err = self.logs / f"{self.runs}.err"
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            code = subprocess.run([self.wine, *arguments], stdin=subprocess.DEVNULL,
                                  stdout=stdout, stderr=stderr,
                                  env=dict(self.environment, **environment),
                                  timeout=PROGRAM_SECONDS).returncode
        return code, err.read_text(errors="replace")

    def trust(self, program, certificate):
        """Makes the authority of `certificate` a trusted root in the prefix's
        user's ROOT store with `program` (tavro_trust_root.exe)."""
        code, stderr = self.run([program, windows_path(certificate)])
        if code != 0:
            raise RuntimeError(f"the authority was not made a trusted root: {stderr}")

    def report(self, reader, program):
        """What `reader` (tavro_dialog_reader.exe, tavro_resource_reader.exe)
        reports of `program`: the JSON of the last line it writes. Raises
        ReaderFailed when it fails or writes nothing."""
        code, errors = self.run([reader, windows_path(program)])
        out = (self.logs / f"{self.runs}.out").read_text(errors="replace").strip()
        if code != 0 or not out:
            raise ReaderFailed(code, errors)
        return json.loads(out.splitlines()[-1])

    def close(self):
        if self.server:
            subprocess.run([self.server, "-k"], env=self.environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


class Service:
    """The local update service, stopped by close() (and by itself after its
    lifetime). Its certificates are made afresh, or (`certificates`) taken
    from a folder that the service made earlier."""

    def __init__(self, folder, certificates=None):
        self.folder = folder
        (folder / "files").mkdir(parents=True)
        environment = dict(os.environ)
        environment.pop("TAVRO_UPDATE_CERTIFICATES", None)
        if certificates:
            environment["TAVRO_UPDATE_CERTIFICATES"] = str(certificates)
        self.process = subprocess.Popen([sys.executable, str(SERVER), str(folder)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=environment)
        ready = json.loads(self.process.stdout.readline() or "null")
        if not ready:
            self.close()
            raise RuntimeError("the update service did not start")
        self.port = ready["https"]
        self.other_port = ready["other"]
        self.ca = Path(ready["ca"])

    def origin(self, other=False):
        """The server whose certificate names localhost, or (`other`) the
        one whose certificate names another host only."""
        return f"https://localhost:{self.other_port if other else self.port}"

    def put(self, name, content):
        path = self.folder / "files" / name
        path.write_bytes(content)
        return f"{self.origin()}/file/{name}"

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Keys:
    """A minisign key pair made here."""

    def __init__(self, folder, name):
        self.public = folder / f"{name}.pub"
        self.secret = folder / f"{name}.sec"
        self.folder = folder
        subprocess.run(["minisign", "-G", "-W", "-p", self.public, "-s", self.secret],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)

    def pubkey(self):
        return base64.b64encode(self.public.read_bytes()).decode()

    def signature(self, content):
        """The base64 of the whole signature file, as a manifest carries it."""
        data = self.folder / "signed.bin"
        data.write_bytes(content)
        subprocess.run(["minisign", "-S", "-s", self.secret, "-m", data, "-x", f"{data}.minisig"],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
        return base64.b64encode(Path(f"{data}.minisig").read_bytes()).decode()


class Results:
    """The cases of a run, each printed as it is decided."""

    def __init__(self):
        self.passed = 0
        self.failures = []

    def expect(self, case, condition, detail=""):
        if condition:
            self.passed += 1
            print(f"ok: {case}")
        else:
            self.failures.append(case)
            print(f"FAIL: {case}\n{detail}")
        return condition

    def summary(self):
        """Prints the count and answers the exit code."""
        print(f"{self.passed} passed, {len(self.failures)} failed")
        return 1 if self.failures else 0


class Run:
    """One start of the program that plays the shell, in a temporary folder
    of its own."""

    def __init__(self, wine, shell, folder, origin, pubkey):
        self.temp = folder
        self.temp.mkdir()
        self.record = folder / "record.txt"
        self.code, self.stderr = wine.run(
            [shell], TAVRO_TEST_SERVICE=origin, TAVRO_TEST_PUBKEY=pubkey,
            TAVRO_TEST_TEMP=windows_path(folder),
            TAVRO_STANDIN_RECORD=windows_path(self.record))

    def check_reply(self):
        for line in self.stderr.splitlines():
            if line.startswith("check: "):
                return json.loads(line[len("check: "):])
        return None

    def updater_folders(self):
        return [p for p in self.temp.iterdir() if f"-{OFFERED}-updater-" in p.name]

    def wait_for_record(self):
        """The stand-in starts after the shell's process has ended."""
        deadline = time.monotonic() + RECORD_SECONDS
        while time.monotonic() < deadline:
            if self.record.exists():
                return self.record.read_text()
            time.sleep(0.1)
        return None

    def describe(self):
        return f"exit code {self.code}, standard error:\n{self.stderr}"


def manifest(service, installer, signature):
    """Offers `installer` under the build's own key; the plain key names a
    file the service does not have, so a build that took it fails."""
    return json.dumps({
        "version": OFFERED,
        "notes": "test",
        "platforms": {
            "windows-x86_64": {"url": f"{service.origin()}/file/not-this-one.exe",
                               "signature": signature},
            "windows-x86_64-nsis": {"url": installer, "signature": signature},
        },
    }).encode()


def main():
    parser = argparse.ArgumentParser()
    for name in ("wine", "shell", "trust", "installer"):
        parser.add_argument(f"--{name}", required=True)
    args = parser.parse_args()
    for tool in ("minisign", "openssl"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")

    results = Results()
    expect = results.expect

    work = Path(tempfile.mkdtemp(prefix="tavro-update-https-"))
    wine = service = None
    try:
        wine = Wine(args.wine, work)
        keys, stranger = Keys(work, "build"), Keys(work, "stranger")
        service = Service(work / "service")
        standin = Path(args.installer).read_bytes()
        installer = service.put("setup.exe", standin)
        service.put("latest.json", manifest(service, installer, keys.signature(standin)))

        def refused_connection(case, name, origin):
            run = Run(wine, args.shell, work / name, origin, keys.pubkey())
            error = str((run.check_reply() or {}).get("error"))
            expect(case,
                   run.code == 3
                   and error.startswith(f"error sending request for url ({origin}/download/")
                   and "the server's certificate is not trusted: " in error
                   and not run.updater_folders() and not run.record.exists(),
                   run.describe())

        refused_connection("before the authority is trusted, the check fails on the connection",
                           "untrusted", service.origin())

        wine.trust(args.trust, service.ca)

        refused_connection("a certificate for another host name is refused",
                           "other-host", service.origin(other=True))

        service.put("latest.json",
                    manifest(service, installer, stranger.signature(standin)))
        refused = Run(wine, args.shell, work / "refused", service.origin(), keys.pubkey())
        expect("an installer signed by another key is refused and nothing is started",
               refused.code == 4 and "signature" in refused.stderr.lower()
               and not refused.updater_folders() and not refused.record.exists(),
               refused.describe())

        service.put("latest.json", manifest(service, installer, keys.signature(standin)))
        run = Run(wine, args.shell, work / "installed", service.origin(), keys.pubkey())
        record = run.wait_for_record() if run.code == 0 else None
        folders = run.updater_folders()
        started = folders[0] / f"{folders[0].name.split('-updater-')[0]}-installer.exe" \
            if len(folders) == 1 else None
        expect("the signed installer is started with the passive arguments",
               run.code == 0 and record is not None
               and record.endswith(" /P /R /UPDATE /ARGS")
               and started is not None and started.read_bytes() == standin
               and windows_path(started).lower() in record.lower(),
               f"{run.describe()}\nrecord: {record!r}\nfolders: {folders}")
    finally:
        if service:
            service.close()
        if wine:
            wine.close()
        shutil.rmtree(work, ignore_errors=True)

    return results.summary()


if __name__ == "__main__":
    sys.exit(main())
