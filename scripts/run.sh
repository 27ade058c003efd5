#!/usr/bin/env bash
# Installs what is missing, builds the library, installs it under ./out and
# runs the vrcam program on the simulated device when it is built: with no
# arguments its demo into out/demo, otherwise the vrcam command given.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVRCAMERA_BUILD_TESTS=OFF -DVRCAMERA_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
cmake --install build-release --prefix "$PWD/out" >/dev/null
echo "installed to $PWD/out"
if [ -x build-release/apps/vrcam/vrcam ]; then
  if [ $# -eq 0 ]; then
    # No arguments: the whole tour of the camera into out/demo.
    status=0
    build-release/apps/vrcam/vrcam demo --out out/demo || status=$?
    echo "demo files are in $PWD/out/demo (fov.mp4, plain.mp4, ppd.mp4, pano.jpg)"
    exit $status
  fi
  exec build-release/apps/vrcam/vrcam "$@"
fi
