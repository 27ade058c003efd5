#!/usr/bin/env bash
# Installs what is missing, builds the library (shared) and vrcam, installs
# them under ./out and runs vrcam on the simulated device: with no arguments
# its demo into out/demo, otherwise the vrcam command given. Prints one line
# per stage; the whole build log goes to the file it names. Run it from any
# folder: ./out and every relative path are taken from the folder it is
# called from. VRCAMERA_BUILD_DIR names another build folder (default
# build-release in the checkout).
set -euo pipefail
caller=$PWD
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VRCAMERA_BUILD_DIR:-$repo/build-release}
out=$caller/out
mkdir -p "$build"
log=$build/run.log
: >"$log"

stage() {  # name command...
  local name=$1 start=$SECONDS
  shift
  printf 'run.sh: %-13s' "$name"
  if "$@" >>"$log" 2>&1; then
    echo "ok ($((SECONDS - start)) s)"
  else
    echo "FAILED; the last lines of $log:"
    tail -n 25 "$log" | sed 's/^/  /'
    exit 1
  fi
}

echo "run.sh: full log in $log"
stage dependencies "$repo/scripts/install-deps.sh"
stage configure cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DVRCAMERA_BUILD_TESTS=OFF -DVRCAMERA_BUILD_BENCH=OFF
stage build cmake --build "$build" -j "$(nproc)"
stage install cmake --install "$build" --prefix "$out"
echo "run.sh: installed to $out (lib/libvrcamera.so, lib/pkgconfig/vrcamera.pc, bin/vrcam)"

vrcam=$out/bin/vrcam
cd "$caller"
if [ $# -eq 0 ]; then
  # No arguments: the whole tour of the camera into out/demo.
  echo "run.sh: run vrcam demo --out out/demo"
  status=0
  "$vrcam" demo --out out/demo || status=$?
  echo "run.sh: demo files are in $out/demo (fov.mp4, plain.mp4, ppd.mp4, pano.jpg)"
  exit $status
fi
echo "run.sh: run vrcam $*"
exec "$vrcam" "$@"
