#!/usr/bin/env bash
# Installs what is missing, builds the library, installs it under ./out and
# runs the vrcam program on the simulated device when it is built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVRCAMERA_BUILD_TESTS=OFF -DVRCAMERA_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
cmake --install build-release --prefix "$PWD/out" >/dev/null
echo "installed to $PWD/out"
if [ -x build-release/apps/vrcam/vrcam ]; then
  build-release/apps/vrcam/vrcam "$@"
fi
