"""The update check as a page of the service sees it: every answer the
update endpoint can give, from a real page calling `check_for_updates` (and
the update service's own check where the page's time limit matters).

No case offers a newer version, so no download starts: each ends in the
reply. The shell keeps answering after every one.
"""

import json
import re
import time

from harness import Cases, ORIGIN, PageDriver, PlainSite, check, driven_page, run

NO_RELEASE = "Could not fetch a valid release JSON from the remote"
UPDATE = "/download/latest.json"
PLAIN_UPDATE = f"http://app.tavro.example{UPDATE}"

PAGE = driven_page({
    "check": "return await attempt('check_for_updates');",
    "service-check": "return await attempt('plugin:updater|check', order.args);",
})


def manifest(**fields):
    return json.dumps(fields).encode()


def entry():
    return {"url": ORIGIN + "/download/tavro", "signature": "c2lnbmF0dXJl"}


def answer(status, body=b"", content_type="application/json", headers=None):
    hdrs = {"Content-Type": content_type, "Cache-Control": "no-store"}
    hdrs.update(headers or {})
    return lambda request: (status, hdrs, body)


def redirect(location):
    return answer(302, b"", "text/plain", {"Location": location})


def never_answers(request):
    # Far beyond the page's one second, and bounded all the same.
    time.sleep(30)
    return 200, {"Content-Type": "application/json"}, b"{}"


SAME_VERSION = manifest(version="v0.1.2", platforms={"linux-x86_64": entry()})

# (name, routes beside the endpoint, the endpoint's answer, the expected
# (available, error) of the reply)
CASES = [
    ("204 ends the check with no update", {}, answer(204), (None, None)),
    ("404 reads nothing", {}, answer(404, b"not here", "text/plain"), (None, NO_RELEASE)),
    ("500 reads nothing", {}, answer(500, b"oops", "text/plain"), (None, NO_RELEASE)),
    ("HTML with 200 is not JSON", {}, answer(200, b"<!doctype html><p>oi</p>", "text/html"),
     (None, "error decoding response body: parse error at line 1, column 1: syntax error while "
            "parsing value - invalid literal; last read: '<'")),
    ("the same version with a leading v", {}, answer(200, SAME_VERSION), (None, None)),
    ("an older version without this platform",
     {}, answer(200, manifest(version="0.1.1", platforms={"windows-x86_64": entry()})),
     (None, 'None of the fallback platforms `["linux-x86_64"]` were found in the response '
            '`platforms` object')),
    ("a single platform without a signature",
     {}, answer(200, manifest(version="0.2.0", url=ORIGIN + "/download/tavro")),
     (None, "the `signature` field was not set on the updater response")),
    ("both name and version",
     {}, answer(200, manifest(version="0.2.0", name="0.2.0", url="x", signature="y")),
     (None, "duplicate field `version`")),
    ("a month 13 publication date",
     {}, answer(200, manifest(version="0.2.0", pub_date="2024-13-01T00:00:00Z",
                              platforms={"linux-x86_64": entry()})),
     (None, "invalid value for `pub_date`: month 13 is out of range, expected 01 to 12")),
    ("a manifest of several MiB",
     {}, answer(200, manifest(version="0.1.2", notes="á" * (3 << 20),
                              platforms={"linux-x86_64": entry()})), (None, None)),
    ("deeply nested JSON", {}, answer(200, b"[" * 200_000 + b"]" * 200_000),
     (None, "error decoding response body: recursion limit exceeded at byte 129")),
    ("invalid UTF-8", {}, answer(200, b'{"version": "0.2.0", "notes": "\xff\xfe"}'),
     # The bytes the parser stopped at reach the page as U+FFFD.
     (None, "error decoding response body: parse error at line 1, column 32: syntax error "
            "while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
            "'\"\ufffd'")),
    ("a redirect chain", {"/hop1": redirect("/hop2"), "/hop2": answer(200, SAME_VERSION)},
     redirect("/hop1"), (None, None)),
    # Plain HTTP on port 80 answers a manifest too (see main), so a client
    # that followed would end without an error.
    ("a redirect to plain http", {}, redirect(PLAIN_UPDATE),
     (None, f"error following redirect for url ({ORIGIN}{UPDATE}): refused to leave https "
            f"for {PLAIN_UPDATE}")),
]


def maps_libcurl(proc):
    """Whether the process has the HTTP client's library loaded."""
    with open(f"/proc/{proc.pid}/maps") as maps:
        return any("/libcurl." in line for line in maps)


def main(sandbox):
    service = sandbox.service
    service.page("/login", PAGE)
    service.start()
    # What a client that left https for plain HTTP would find: a manifest it
    # would take.
    plain = PlainSite(80)
    plain.route(UPDATE, answer(200, SAME_VERSION))
    cases = Cases()
    try:
        checks(sandbox, cases, plain)
    finally:
        plain.stop()
    cases.finish()


def checks(sandbox, cases, plain):
    service = sandbox.service
    shell_page = PageDriver(service)
    shell = sandbox.start_shell()
    shell_page.wait_ready()
    # Every start would pay for loading it, and nothing needs it before the
    # first check.
    with cases.case("the HTTP client's library is not loaded at start"):
        check(not maps_libcurl(shell.proc), "libcurl is loaded with the service page up")
    for name, routes, endpoint, expected in CASES:
        with cases.case(name):
            for path, handler in routes.items():
                service.route(path, handler)
            service.route(UPDATE, endpoint)
            reply = shell_page.order("check")
            check(reply["ok"] and list(reply["value"]) == ["available", "error"], f"reply {reply}")
            value = reply["value"]
            check((value["available"], value["error"]) == expected, f"reply {value}")
    with cases.case("the first check loaded it"):
        check(maps_libcurl(shell.proc), "no libcurl after the checks")
    with cases.case("nothing asked plain HTTP"):
        check(plain.received.all() == [], f"requests on port 80: {plain.received.all()}")
    with cases.case("a server that never answers: the page's time limit ends the check"):
        service.route(UPDATE, never_answers)
        started = time.monotonic()
        reply = shell_page.order("service-check", args={"timeout": 1000})
        elapsed = time.monotonic() - started
        check(not reply["ok"] and re.fullmatch(
            rf"error sending request for url \({re.escape(ORIGIN + UPDATE)}\): Operation timed "
            r"out after \d+ milliseconds with 0 bytes received", reply["error"]), f"reply {reply}")
        # Well short of the server's 30 s, with room for a loaded machine.
        check(elapsed < 20, f"the check waited {elapsed:.1f}s")
    with cases.case("the shell still answers"):
        service.route(UPDATE, answer(204))
        reply = shell_page.order("check")
        check(reply == {"ok": True, "value": {"available": None, "error": None}}, f"reply {reply}")
        check(shell.proc.poll() is None, "the shell ended")


if __name__ == "__main__":
    run(main)
