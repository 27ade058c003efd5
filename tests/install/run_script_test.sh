#!/usr/bin/env bash
# scripts/run.sh called from another folder: one line per stage, the log in
# the file it names, and relative paths (and ./out) taken from that folder.
# Reuses the shared build of the installed-package test.
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "run.sh test: $*" >&2; exit 1; }
mkdir -p "$work/pictures"
cd "$work"
output=$(VRCAMERA_BUILD_DIR=$build_dir "$source_dir/scripts/run.sh" capture --size 1024x512 pictures/pano.jpg) ||
  fail "run.sh failed: $output"
echo "$output"
[ "$(exiftool -s -s -s -ImageWidth pictures/pano.jpg)" = 1024 ] || fail "no picture in the caller's folder"
[ -x "$work/out/bin/vrcam" ] || fail "./out is not in the caller's folder"
[ ! -e "$source_dir/pictures/pano.jpg" ] || fail "the picture went into the checkout"
[ "$(grep -c '^run.sh: ' <<<"$output")" -le 8 ] || fail "more than one line per stage"
! grep -q -e '-- Configuring' -e 'Building CXX' <<<"$output" || fail "build output on the terminal"
log=$(sed -n 's/^run.sh: full log in //p' <<<"$output")
grep -q 'Configuring done' "$log" || fail "the build log $log does not hold the build"
