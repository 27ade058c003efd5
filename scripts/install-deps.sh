#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent:
# packages already present are skipped, and apt-get runs only when one is missing.
# With --arm64 it installs instead what the aarch64 cross build needs: the
# cross compiler, qemu and the arm64 development packages of every library.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libeigen3-dev libcli11-dev
  libavcodec-dev libavutil-dev libavformat-dev libswresample-dev
  libx264-dev libx265-dev
  libjpeg62-turbo-dev libexif-dev
  ffmpeg libimage-exiftool-perl gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-base-apps
  # the camera server (vrcam serve) and its HTTP client tests
  libmicrohttpd-dev nlohmann-json3-dev libcurl4-openssl-dev
  # its live preview's JPEGs (TurboJPEG API) and its thumbnails' scaling
  libturbojpeg0-dev libswscale-dev
  # vrcam live --rtsp, and the readers of its streams in the tests
  libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  # a test RTMP server, and the browser the page's tests drive
  nginx-light libnginx-mod-rtmp chromium chromium-driver python3-selenium
  # TLS in front of it for the rtmps:// tests, and their certificates
  socat openssl
)

# The web page is built with node and npm: Debian's only where none is on PATH already.
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

# Optional: clang and its sanitizer runtimes build the libFuzzer programs
# (scripts/fuzz.sh). Installed when FUZZ_DEPS=1; everything else works
# without them.
if [ "${FUZZ_DEPS:-0}" = 1 ]; then
  PACKAGES+=(clang libclang-rt-dev)
fi

# --arm64: what the aarch64 cross build and its runs under qemu need
# (scripts/test-arm64.sh) instead of the native set.
if [ "${1:-}" = "--arm64" ]; then
  PACKAGES=(
    g++-aarch64-linux-gnu qemu-user qemu-user-binfmt pkg-config file
    libgtest-dev:arm64 libgmock-dev:arm64
    libeigen3-dev libcli11-dev
    libavcodec-dev:arm64 libavutil-dev:arm64 libavformat-dev:arm64 libswresample-dev:arm64
    libx264-dev:arm64 libx265-dev:arm64
    libjpeg62-turbo-dev:arm64 libexif-dev:arm64
    libturbojpeg0-dev:arm64 libswscale-dev:arm64
    libmicrohttpd-dev:arm64 nlohmann-json3-dev libcurl4-openssl-dev:arm64
  )
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "install-deps: adding the arm64 architecture"
    if [ "$(id -u)" -ne 0 ]; then sudo dpkg --add-architecture arm64; else dpkg --add-architecture arm64; fi
  fi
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
