"""The reachability probe tries only the first address of the service host,
in the resolver's order. The service host resolves to two loopback
addresses, the service's and one where nothing listens (a hosts file of the
test's own, bound over the sandbox's), and the service page asks
`app_reachable` of the real shell: false with the silent address first,
though a second try would have reached the service; true in the other
order. The engine itself tries every address, so the page stays up either
way."""

import socket

import harness
from harness import SERVICE_HOST, check, driven_page, sh

PAGE = driven_page({"reachable": "return await attempt('app_reachable');"})
# Two addresses that the resolver keeps in the hosts file's order: both
# share as long a prefix with the source address, 127.0.0.1.
SERVICE = "127.0.0.2"
NOTHING = "127.0.0.3"


def resolve_to(sandbox, addresses):
    """The service host resolves to `addresses`, in this order, until the
    next umount of /etc/hosts."""
    hosts = sandbox.tmp / ("hosts-" + "-".join(addresses))
    hosts.write_text("127.0.0.1 localhost\n" +
                     "".join(f"{address} {SERVICE_HOST}\n" for address in addresses))
    hosts.chmod(0o644)
    sh("mount", "--bind", hosts, "/etc/hosts")
    found = [entry[4][0] for entry in socket.getaddrinfo(SERVICE_HOST, 443,
                                                         type=socket.SOCK_STREAM)]
    check(found == addresses, f"the resolver gives {found}, not {addresses}")


def refuses(address):
    with socket.socket() as attempt:
        return attempt.connect_ex((address, 443)) != 0


def main(sandbox):
    cases = harness.Cases()
    sandbox.service.page("/login", PAGE)
    sandbox.service.start(address=SERVICE)
    check(refuses(NOTHING) and not refuses(SERVICE), "the addresses are not as the test needs")
    resolve_to(sandbox, [SERVICE])
    driver = harness.PageDriver(sandbox.service)
    shell = sandbox.start_shell()
    driver.wait_ready()
    rows = [
        ("the host's first address refuses, its second is the service's: false",
         [NOTHING, SERVICE], False),
        ("the service's address first: true", [SERVICE, NOTHING], True),
    ]
    for name, order, reachable in rows:
        with cases.case(name):
            resolve_to(sandbox, order)
            try:
                reply = driver.order("reachable")
            finally:
                sh("umount", "/etc/hosts")
            check(reply == {"ok": True, "value": reachable}, f"app_reachable {reply}")
    shell.stop()
    sandbox.service.stop()
    sh("umount", "/etc/hosts")
    cases.finish()


if __name__ == "__main__":
    harness.run(main)
