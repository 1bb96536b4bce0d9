#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan and UBSan) and runs
# each one for a bounded time on its seed corpus in tests/fuzz/corpus/<name>/.
# The seeds are only read; inputs the fuzzer finds go to a temporary folder
# that is removed afterwards. A crash, a leak, undefined behaviour or an input
# that hangs fails the run, and the input that caused it is kept in
# build-fuzz/crashes/<name>/ (its path is printed; copy it into the corpus
# once the fault is fixed).
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
cmake --preset fuzz -DTAVRO_WERROR=$werror >/dev/null
cmake --build --preset fuzz --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavro-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
crashes=$PWD/build-fuzz/crashes
# Undefined behaviour must stop the target like a crash, so that libFuzzer
# keeps the input.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run_one() {
  local name=$1
  local log=$work/$name.log
  mkdir -p "$work/$name" "$crashes/$name"
  # Per input at most 20 s and 2 GiB; the whole run at most $seconds.
  # A target's own temporary files go into the run's folder too, so that
  # even one that crashed leaves nothing behind.
  if TMPDIR=$work build-fuzz/tests/fuzz/"$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$crashes/$name/" -print_final_stats=1 \
      "$work/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 inputs in \2 s/p' "$log")
    echo "fuzz: $name: ${runs:-done}, no fault"
    return 0
  fi
  {
    echo "fuzz: $name FAILED; the end of its log:"
    tail -n 60 "$log"
    grep -o 'Test unit written to .*' "$log" | sed 's/^Test unit written to /fuzz: crashing input kept at /'
  } >&2
  return 1
}

# The machine has two cores: two targets run at a time.
declare -A job_of=()
failed=()
passed=0
reap_one() {
  local pid status=0
  wait -n -p pid || status=$?
  if [ $status -eq 0 ]; then passed=$((passed + 1)); else failed+=("${job_of[$pid]}"); fi
  unset "job_of[$pid]"
}
for name in "${targets[@]}"; do
  if [ ! -d "tests/fuzz/corpus/$name" ]; then
    echo "fuzz: $name has no seed corpus in tests/fuzz/corpus/$name" >&2
    failed+=("$name")
    continue
  fi
  run_one "$name" &
  job_of[$!]=$name
  while [ ${#job_of[@]} -ge 2 ]; do reap_one; done
done
while [ ${#job_of[@]} -gt 0 ]; do reap_one; done

echo "fuzz: ${passed} passed, ${#failed[@]} failed"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
