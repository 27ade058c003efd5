#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent:
# packages already present are skipped, and apt-get runs only when one is missing.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libeigen3-dev libcli11-dev
  libavcodec-dev libavutil-dev libavformat-dev libswresample-dev
  libx264-dev libx265-dev
  libjpeg62-turbo-dev libexif-dev
  ffmpeg libimage-exiftool-perl
)

# Optional: clang and its sanitizer runtimes build the libFuzzer programs
# (scripts/fuzz.sh). Installed when FUZZ_DEPS=1; everything else works
# without them.
if [ "${FUZZ_DEPS:-0}" = 1 ]; then
  PACKAGES+=(clang libclang-rt-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
