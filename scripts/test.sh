#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, runs every
# suite, then builds with ThreadSanitizer and runs the concurrency suites.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

JOBS=$(nproc)
run_suites() {  # build-dir sanitizer concurrency-only benchmarks [ctest args...]
  local dir=$1 san=$2 only=$3 bench=$4
  shift 4
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRCAMERA_SANITIZE="$san" \
        -DVRCAMERA_WERROR=ON -DVRCAMERA_BUILD_BENCH="$bench" -DVRCAMERA_CONCURRENCY_TESTS_ONLY="$only" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 300 "$@")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The benchmarks are built (not run) so that they keep compiling.
run_suites build-asan "address,undefined" OFF ON

# Where clang can build them, the libFuzzer programs are built too and run
# once over their corpus.
if ./scripts/fuzz.sh check; then
  FUZZ_JOBS=$JOBS ./scripts/fuzz.sh 0
fi

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
run_suites build-tsan thread ON OFF -L concurrency
