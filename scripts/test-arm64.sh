#!/usr/bin/env bash
# Cross-builds for aarch64 and runs the suites under qemu-aarch64: installs
# what is missing (arm64 architecture, cross compiler, qemu, the arm64
# development packages), builds with the same warnings as CI plus
# -Wcast-align=strict, checks that the library and vrcam are aarch64 code,
# runs the suites through ctest, and checks that `vrcam demo` run under qemu
# writes files that the native ffprobe reads like those of a native build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/install-deps.sh --arm64

# Tests left out under the emulator, as a ctest regular expression (one
# alternative a line; adjust here). They pace real encoders or a real-time
# microphone against the clock, which qemu runs several times slower than
# the hardware; they run in the native build, and the vrcam demo check below
# covers the recording path end to end here. The camera server's recording
# and slow-client suites and the live outputs' suites against real servers
# pace the simulated camera against the clock as well.
ARM64_EXCLUDE=${ARM64_EXCLUDE:-$(paste -sd '|' <<'EOF'
^RecordingEndToEndTest\.
^VrcamDemo$
^VrcamRecord\.
^Codecs/SimVideoBitrate\..*/hevc
^EncoderTest\.StopFromAnotherThreadEndsAWaitingReaderWithNothingLost$
^EncoderTest\.AReaderThatKeepsUpIsWokenOncePerBatchOfFrames$
^Modes/RecordingTiming\.
^Codecs/SimVideoStreams\..*/hevc
^Vrcam/VrcamKillTest\.
^VrcamProgram\.RecordsWithShortOptions
^VrcamLive\.TsFileShowsTheBitRateChange
^VrcamProgram\.WritesThePreviewStream$
^VrcamProgram\.InvocationsAndWhatTheyGive$
^ServeRecording\.
^ServeSecurity\.SlowAndIdleClients
^LiveRtmp\.
^LiveRtmps\.
^LiveSrt\.
^LiveRtsp\.
^LiveOutputs\.
^LiveUdp\.
EOF
)}

JOBS=$(nproc)
BUILD=build-arm64
NATIVE=build-release

# Test programs start other arm64 programs (vrcam, gtest's death-test
# children, the installed-package consumer): the kernel hands those to qemu
# when the binfmt entry of qemu-user-binfmt is registered.
register_binfmt() {
  local dir=/proc/sys/fs/binfmt_misc
  [ -e "$dir/qemu-aarch64" ] && return 0
  local SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  if [ ! -e "$dir/register" ]; then
    $SUDO mount -t binfmt_misc binfmt_misc "$dir"
  fi
  $SUDO sh -c "cat /usr/lib/binfmt.d/qemu-aarch64.conf > $dir/register"
  echo "test-arm64: registered qemu-aarch64 with binfmt_misc"
}
register_binfmt

cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRCAMERA_WERROR=ON -DVRCAMERA_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# The built code is aarch64 code: vrcam, and the library (each object of the
# archive when it is static).
expect_aarch64() {  # description file
  local what
  what=$(file -b "$2")
  echo "test-arm64: $1: $what"
  case "$what" in *"ARM aarch64"*) ;; *) echo "test-arm64: $1 is not aarch64 code" >&2; exit 1 ;; esac
}
expect_aarch64 vrcam "$BUILD/apps/vrcam/vrcam"
lib=$(find "$BUILD" \( -name 'libvrcamera.so' -o -name 'libvrcamera.a' \) -print -quit)
[ -n "$lib" ] || { echo "test-arm64: no libvrcamera in $BUILD" >&2; exit 1; }
if [ "${lib##*.}" = "a" ]; then
  objects=$(mktemp -d)
  (cd "$objects" && ar x "$OLDPWD/$lib")
  for o in "$objects"/*.o; do expect_aarch64 "$(basename "$lib"):$(basename "$o")" "$o"; done
  rm -rf "$objects"
else
  expect_aarch64 "$(basename "$lib")" "$lib"
fi

(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 300 -E "$ARM64_EXCLUDE")

# vrcam demo under qemu against a native one: the same files with the same
# streams (codecs, sizes, audio format, the camm data track) to ffprobe.
cmake -S . -B "$NATIVE" -DCMAKE_BUILD_TYPE=Release -DVRCAMERA_BUILD_TESTS=OFF -DVRCAMERA_BUILD_BENCH=OFF >/dev/null
cmake --build "$NATIVE" -j "$JOBS" --target vrcam
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
"$BUILD/apps/vrcam/vrcam" demo --out "$demo/arm64" >"$demo/arm64.log" 2>&1 || { cat "$demo/arm64.log"; exit 1; }
"$NATIVE/apps/vrcam/vrcam" demo --out "$demo/native" >"$demo/native.log" 2>&1 || { cat "$demo/native.log"; exit 1; }
streams() {
  ffprobe -v error -show_entries \
    stream=index,codec_type,codec_name,codec_tag_string,profile,width,height,pix_fmt,sample_rate,channels \
    -of compact "$1"
}
for f in fov.mp4 plain.mp4 ppd.mp4 pano.jpg; do
  streams "$demo/native/$f" >"$demo/native.$f.txt"
  streams "$demo/arm64/$f" >"$demo/arm64.$f.txt"
  if ! diff -u "$demo/native.$f.txt" "$demo/arm64.$f.txt"; then
    echo "test-arm64: $f from the arm64 vrcam differs from the native one" >&2
    exit 1
  fi
  if [ -n "$(ffmpeg -nostdin -v error -i "$demo/arm64/$f" -f null - 2>&1)" ]; then
    echo "test-arm64: $f from the arm64 vrcam does not decode cleanly" >&2
    exit 1
  fi
  echo "test-arm64: $f: $(tr '\n' ' ' <"$demo/arm64.$f.txt")"
done
echo "test-arm64: the arm64 demo files read like the native ones"
