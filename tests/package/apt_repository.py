"""The .deb's updates through its own apt source, end to end: version A is
installed from a file, version B is published with scripts/publish-apt.sh
into a repository served over https, and apt, using only the source that A
installed, brings B with `apt-get update && apt-get install --only-upgrade`.
Before that, a repository whose InRelease another key signed, and one whose
Packages index was changed after signing, are refused and A stays. Purging
takes the source and its key away.

It runs in a network and mount namespace of its own (scripts/sandbox.py):
the service host resolves to a local HTTPS server whose test authority the
system's bundle trusts there, apt's source folder, lists and cache are the
test's own, and apt reads none of the machine's configuration, so it never
asks the machine's real mirrors. dpkg installs into the real system, as
scripts/test-deb.sh does, which purges the package on every way out.

Run by scripts/test-deb.sh, as root:
    python3 tests/package/apt_repository.py --old A.deb --new B.deb --gnupghome DIR
(DIR holds the secret key whose public half A and B were built to trust.)
"""

import argparse
import gzip
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import sandbox as private  # noqa: E402
from skip import skip  # noqa: E402

PACKAGE = "tavro-desktop"
SOURCES = Path("/etc/apt/sources.list.d")
SOURCE = SOURCES / "tavro-desktop.sources"
KEYRING = Path("/usr/share/keyrings/tavro-desktop-archive-keyring.asc")
REPOSITORY_PATH = "/download/apt"
REPOSITORY_URL = private.ORIGIN + REPOSITORY_PATH
LIMIT_SECONDS = 300
APT_SECONDS = 120


class TestFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def sh(*args, env=None):
    return private.sh(*args, env=env, timeout=APT_SECONDS)


def fields(deb):
    out = sh("dpkg-deb", "--show", "--showformat=${Package} ${Version}", deb).stdout.split()
    return out[0], out[1]


def installed_version():
    out = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", PACKAGE],
                         capture_output=True, text=True)
    status, _, version = out.stdout.partition(" ")
    return version if out.returncode == 0 and status not in ("", "not-installed") else None


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


class Apt:
    """apt with a configuration of its own: no file of the machine's apt
    configuration is read, the sources are those of the (private) source
    folder, and the lists and cache are the test's."""

    def __init__(self, folder):
        folder.mkdir(mode=0o755)
        # apt's download methods run as the _apt user, who must reach these.
        (folder / "conf.d").mkdir()
        (folder / "preferences.d").mkdir()
        (folder / "lists" / "partial").mkdir(parents=True)
        (folder / "cache" / "archives" / "partial").mkdir(parents=True)
        self.config = folder / "apt.conf"
        self.config.write_text(f"""
Dir::Etc::main "/dev/null";
Dir::Etc::parts "{folder}/conf.d";
Dir::Etc::preferences "/dev/null";
Dir::Etc::preferencesparts "{folder}/preferences.d";
Dir::Etc::sourcelist "/dev/null";
Dir::Etc::sourceparts "{SOURCES}";
Dir::State::lists "{folder}/lists";
Dir::Cache "{folder}/cache";
Acquire::Retries "0";
Acquire::https::Timeout "20";
Acquire::Languages "none";
APT::Install-Recommends "false";
""")
        self.env = dict(os.environ, APT_CONFIG=str(self.config), LC_ALL="C.UTF-8",
                        DEBIAN_FRONTEND="noninteractive")

    def run(self, *args):
        """apt-get's exit code and its output, both streams together."""
        result = subprocess.run(["apt-get", "-y", *args], env=self.env, capture_output=True,
                                text=True, timeout=APT_SECONDS)
        return result.returncode, result.stdout + result.stderr

    def must(self, *args):
        code, out = self.run(*args)
        check(code == 0, f"apt-get {' '.join(args)} ended with {code}:\n{out}")
        return out


class Repository:
    """Serves one repository tree at REPOSITORY_PATH on the local service;
    serve() switches to another tree."""

    def __init__(self, service):
        self.service = service
        self.paths = []

    def serve(self, tree):
        for path in self.paths:
            self.service.routes.pop(path, None)
        self.paths = []
        for file in sorted(p for p in tree.rglob("*") if p.is_file()):
            path = REPOSITORY_PATH + "/" + file.relative_to(tree).as_posix()
            self.service.route(path, lambda request, file=file: (
                200, {"Content-Type": "application/octet-stream"}, file.read_bytes()))
            self.paths.append(path)


def publish(tree, gnupghome, key, *debs, check_rc=True):
    env = dict(os.environ, GNUPGHOME=str(gnupghome), LC_ALL="C.UTF-8")
    result = private.sh("bash", ROOT / "scripts" / "publish-apt.sh", "--key", key, tree, *debs,
                        env=env, check_rc=check_rc, timeout=APT_SECONDS)
    return tree if check_rc else result


def contents(tree):
    return {str(p.relative_to(tree)): p.read_bytes() for p in tree.rglob("*") if p.is_file()}


def secret_key(gnupghome):
    out = sh("gpg", "--batch", "--with-colons", "--list-secret-keys",
             env=dict(os.environ, GNUPGHOME=str(gnupghome))).stdout
    return next(line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:"))


def make_key(gnupghome, name):
    gnupghome.mkdir(mode=0o700)
    sh("gpg", "--batch", "--passphrase", "", "--quick-gen-key", f"{name} <{name}@tavro.example>",
       "ed25519", "sign", "never", env=dict(os.environ, GNUPGHOME=str(gnupghome)))
    return gnupghome


def tamper(tree):
    """The suite's Packages indexes, changed after signing: the package
    offered under a far higher version. Both forms change alike, so apt
    meets the change whichever it takes."""
    for packages in tree.glob("dists/stable/main/binary-*/Packages"):
        text = packages.read_text()
        check("Version: " in text, f"{packages} lists no version")
        changed = "\n".join("Version: 99.0.0" if line.startswith("Version: ") else line
                            for line in text.splitlines()) + "\n"
        check(changed != text, "the index did not change")
        packages.write_text(changed)
        (packages.parent / "Packages.gz").write_bytes(gzip.compress(changed.encode(), mtime=0))


def inside(args, tmp):
    cases = []

    def case(name, body):
        try:
            body()
            print(f"  ok   {name}")
        except TestFailure as failure:
            print(f"  FAIL {name}: {failure}")
            cases.append(name)

    old_deb, new_deb = Path(args.old).resolve(), Path(args.new).resolve()
    package, old_version = fields(old_deb)
    _, new_version = fields(new_deb)
    check(package == PACKAGE, f"{old_deb} is {package}")
    check(installed_version() is None, f"{PACKAGE} is already installed")

    # The test authority's keys stay in a folder only root enters.
    network = tmp / "network"
    network.mkdir(mode=0o700)
    crt, key = private.enter(network, [private.SERVICE_HOST])
    # apt sees only the source the package installs: the folder is this
    # namespace's own, and so is what dpkg writes into it.
    sh("mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "tmpfs", SOURCES)
    apt = Apt(tmp / "apt")
    service = private.Service(crt, key)
    service.start()
    try:
        trusted = Path(args.gnupghome)
        stranger = make_key(tmp / "stranger", "stranger")
        good = publish(tmp / "good", trusted, secret_key(trusted), new_deb)
        other = publish(tmp / "other", stranger, secret_key(stranger), new_deb)
        tampered = tmp / "tampered"
        shutil.copytree(good, tampered)
        tamper(tampered)
        repository = Repository(service)
        new_files = tmp / "new-files"
        sh("dpkg-deb", "-x", new_deb, new_files)

        def publish_refusals():
            before = contents(good)
            unpacked = tmp / "same-version"
            sh("dpkg-deb", "-R", new_deb, unpacked)
            copyright_file = unpacked / "usr/share/doc/tavro-desktop/copyright"
            copyright_file.write_text(copyright_file.read_text() + "\n")
            other_bytes = tmp / "same-version.deb"
            sh("dpkg-deb", "--root-owner-group", "-b", unpacked, other_bytes)
            not_a_package = tmp / "not-a-package.deb"
            not_a_package.write_text("não sou um pacote\n")
            for bad, text in ((other_bytes, "already published with other contents"),
                              (not_a_package, "is no Debian package")):
                # The good package first: nothing of a refused run is published.
                result = publish(good, trusted, secret_key(trusted), old_deb, bad,
                                 check_rc=False)
                check(result.returncode != 0 and text in result.stderr,
                      f"publish-apt.sh ended with {result.returncode}: {result.stderr}")
                check(contents(good) == before, "the refused run changed the repository")

        case("publishing refuses other bytes under a published version, and a non-package",
             publish_refusals)

        def install_old():
            apt.must("install", str(old_deb))
            check(installed_version() == old_version, f"installed: {installed_version()}")
            source = SOURCE.read_text()
            check(f"URIs: {REPOSITORY_URL}\n" in source, f"the source reads:\n{source}")
            check(f"Signed-By: {KEYRING}\n" in source, f"the source reads:\n{source}")
            check(KEYRING.read_text().startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----"),
                  f"{KEYRING} is no public key")
            check(sorted(p.name for p in SOURCES.iterdir()) == [SOURCE.name],
                  f"sources: {list(SOURCES.iterdir())}")

        case(f"version {old_version} installed from a file brings its apt source", install_old)
        if cases:
            raise TestFailure("the old version could not be installed")

        def refused(tree, signs):
            def body():
                repository.serve(tree)
                code, out = apt.run("update")
                check(code != 0 and any(sign in out for sign in signs),
                      f"apt-get update ended with {code}:\n{out}")
                apt.must("install", "--only-upgrade", PACKAGE)
                check(installed_version() == old_version,
                      f"installed: {installed_version()}")
            return body

        case("an InRelease signed with another key is refused, A stays",
             refused(other, ["NO_PUBKEY", "is not signed"]))
        case("a Packages index changed after signing is refused, A stays",
             refused(tampered, ["Hash Sum mismatch", "unexpected size"]))

        def upgrade():
            repository.serve(good)
            apt.must("update")
            apt.must("install", "--only-upgrade", PACKAGE)
            check(installed_version() == new_version, f"installed: {installed_version()}")
            check(sha256("/usr/bin/tavro-desktop") == sha256(new_files / "usr/bin/tavro-desktop"),
                  "/usr/bin/tavro-desktop is not the new version's")
            check(SOURCE.exists() and KEYRING.exists(), "the upgrade took the source away")
            hosts = {host for host, _, _, _ in service.received.all()}
            check(hosts == {private.SERVICE_HOST}, f"apt asked {hosts}")

        case(f"apt-get update and --only-upgrade bring {new_version}", upgrade)

        def purge():
            apt.must("purge", PACKAGE)
            check(installed_version() is None, f"installed: {installed_version()}")
            check(not SOURCE.exists(), f"{SOURCE} is left")
            check(not KEYRING.exists(), f"{KEYRING} is left")

        case("purge leaves no source and no key", purge)
    finally:
        service.stop()
    check(not cases, "failed cases: " + ", ".join(cases))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--gnupghome", required=True)
    args = parser.parse_args()
    if not private.inside("TAVRO_APT_INSIDE"):
        if os.geteuid() != 0:
            skip("the apt repository test installs into the system and needs root")
        sys.exit(private.reexec_privately("TAVRO_APT_INSIDE"))

    def expire(*_):
        raise TestFailure(f"the test ran longer than {LIMIT_SECONDS}s")
    signal.signal(signal.SIGALRM, expire)
    signal.alarm(LIMIT_SECONDS)
    tmp = Path(tempfile.mkdtemp(prefix="tavro-apt-"))
    tmp.chmod(0o755)
    try:
        inside(args, tmp)
    except (TestFailure, RuntimeError, subprocess.TimeoutExpired) as failure:
        print(f"FAIL apt_repository: {failure}", file=sys.stderr)
        sys.exit(1)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("PASS apt_repository")


if __name__ == "__main__":
    main()
