#!/usr/bin/env bash
# Builds the libFuzzer programs of tests/fuzz with clang (coverage, ASan,
# UBSan) and runs each one, one process per target, at most FUZZ_JOBS at
# once. Usage: scripts/fuzz.sh [seconds [target...]]
#   seconds (default 60): how long each target runs; 0 only builds them and
#   runs each once over its checked-in corpus, as CI does.
# scripts/fuzz.sh check: exit 0 when clang can build libFuzzer programs.
# New inputs go to $FUZZ_OUT/corpus/<target>, findings to
# $FUZZ_OUT/artifacts/<target>/, the output to $FUZZ_OUT/<target>.log.
# FUZZ_KEEP_GOING=1 builds (in its own folder) so that undefined behaviour
# is reported in the log and the run goes on; each place reported counts as
# a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

have_libfuzzer() {
  command -v clang++ >/dev/null || return 1
  local probe
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1
  local rc=$?
  rm -rf "$probe"
  return $rc
}
if [ "${1:-}" = check ]; then
  have_libfuzzer
  exit
fi

SECONDS_PER_TARGET=${1:-60}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(capture_image mp4_writer calibration camera_metadata strings camm_source osc_command rtmp_reader)
fi
KEEP_GOING=${FUZZ_KEEP_GOING:-0}
if [ "$KEEP_GOING" = 1 ]; then
  DIR=${FUZZ_BUILD_DIR:-build-fuzz-keep-going}
else
  DIR=${FUZZ_BUILD_DIR:-build-fuzz}
fi
JOBS=${FUZZ_JOBS:-6}
OUT=${FUZZ_OUT:-$DIR/fuzz-out}

if ! have_libfuzzer; then
  echo "fuzz: clang with libFuzzer is missing (FUZZ_DEPS=1 scripts/install-deps.sh)" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVRCAMERA_SANITIZE=address,undefined -DVRCAMERA_BUILD_FUZZ=ON -DVRCAMERA_BUILD_BENCH=OFF \
  -DVRCAMERA_FUZZ_KEEP_GOING=$([ "$KEEP_GOING" = 1 ] && echo ON || echo OFF) >/dev/null
cmake --build "$DIR" -j "$JOBS" --target $(printf 'fuzz_%s ' "${TARGETS[@]}")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
if [ "$KEEP_GOING" = 1 ]; then
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=0}
else
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
program() { find "$DIR" -type f -name "fuzz_$1" -perm -u+x | head -n 1; }

if [ "$SECONDS_PER_TARGET" -eq 0 ]; then
  for t in "${TARGETS[@]}"; do
    echo "fuzz: $t over its corpus"
    "$(program "$t")" -runs=0 "tests/fuzz/corpus/$t"
  done
  exit 0
fi

mkdir -p "$OUT"
run_one() {
  local t=$1
  mkdir -p "$OUT/corpus/$t" "$OUT/artifacts/$t"
  "$(program "$t")" -max_total_time="$SECONDS_PER_TARGET" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$OUT/artifacts/$t/" "$OUT/corpus/$t" "tests/fuzz/corpus/$t" >"$OUT/$t.log" 2>&1 || true
}
for t in "${TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  echo "fuzz: $t for ${SECONDS_PER_TARGET}s"
  run_one "$t" &
done
wait

found=0
for t in "${TARGETS[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$OUT/$t.log" | grep -o '[0-9]*$' || echo "?")
  findings=$(find "$OUT/artifacts/$t" -type f | wc -l)
  ub=$(grep -o '[^ ]*: runtime error: [^:]*' "$OUT/$t.log" | sort -u || true)
  [ -z "$ub" ] || findings=$((findings + $(echo "$ub" | wc -l)))
  echo "fuzz: $t: ${runs:-?} executions, $findings findings"
  find "$OUT/artifacts/$t" -type f -printf '  %p\n'
  [ -z "$ub" ] || echo "$ub" | sed 's/^/  /'
  [ "$findings" -eq 0 ] || found=1
done
exit $found
