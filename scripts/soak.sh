#!/usr/bin/env bash
# Soak run (not part of CI): 1000 start/stop cycles of the preview, the live
# stream, the three recording modes and the camera in one process on the
# simulated device, then one long FOV recording, printing file descriptors,
# threads and resident memory at the start, after each phase and at the end.
#   scripts/soak.sh [RECORD_SECONDS (default 3600)] [CYCLES (default 1000)]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
cycles=${2:-1000}
build=build-soak
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target vrcamera_soak
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/tests/soak/vrcamera_soak" --cycles "$cycles" --record-seconds "$seconds" --dir "$out" 2>"$out/log.txt" ||
  { status=$?; tail -n 20 "$out/log.txt" >&2; exit $status; }
ls -l "$out"/soak-long.mp4
ffprobe -v error -show_entries stream=codec_name,nb_frames,duration -of compact "$out/soak-long.mp4" || true
