#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a program that
# finds the package with find_package(vrcamera).
set -euo pipefail
build_dir=$1
consumer_src=$2
san_flags=${3:-}
toolchain=${4:-}  # the toolchain file of a cross build, or empty
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$consumer_src" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_CXX_FLAGS="$san_flags" -DCMAKE_EXE_LINKER_FLAGS="$san_flags" \
      ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
"$work/build/consumer"
