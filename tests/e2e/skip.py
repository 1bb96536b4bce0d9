"""How a test that cannot run here ends: it says why and exits with 77,
which CTest shows as skipped rather than passed. Under CI (CI=true) a skip
is a failure, since a run there stands for every test.

    python3 tests/e2e/skip.py "reason"    # the same for a shell script
"""

import os
import sys

SKIP_CODE = 77


def skip(reason):
    if os.environ.get("CI") == "true":
        print(f"FAIL: a test would be skipped, and CI=true: {reason}", file=sys.stderr)
        sys.exit(1)
    print(f"SKIP: {reason}")
    sys.exit(SKIP_CODE)


if __name__ == "__main__":
    skip(" ".join(sys.argv[1:]) or "no reason given")
