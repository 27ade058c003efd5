#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds a program outside
# this tree against it twice: with find_package(vrcamera) and with
# pkg-config. `static` installs the given build tree (static archives);
# `shared` configures and builds the library and vrcam with
# BUILD_SHARED_LIBS=ON as scripts/run.sh does, in a folder of its own below
# the build tree (kept: later runs and the run.sh test reuse it), and also
# checks the shared library's name, what it exports and the installed vrcam.
set -euo pipefail
mode=$1          # static or shared
build_dir=$2     # the build tree of this project
source_dir=$3    # the project's sources
consumer_src=$4  # the consumer program
san_flags=${5:-} # sanitizer flags of the static build tree
toolchain=${6:-} # the toolchain file of a cross build, or empty
cxx=${7:-c++}    # the compiler of the build tree
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test ($mode): $*" >&2; exit 1; }

if [ "$mode" = shared ]; then
  shared_build=$build_dir/install-test-shared
  cmake -S "$source_dir" -B "$shared_build" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release \
        -DVRCAMERA_BUILD_APPS=ON -DVRCAMERA_BUILD_TESTS=OFF -DVRCAMERA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$shared_build" -j 2 >/dev/null
  build_dir=$shared_build
  san_flags=""
fi
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name vrcamera.pc | head -n1)")/..
[ -f "$libdir/pkgconfig/vrcamera.pc" ] || fail "no vrcamera.pc installed"
[ -f "$libdir/cmake/vrcamera/vrcameraConfig.cmake" ] || fail "no CMake package config beside vrcamera.pc"

if [ "$mode" = shared ]; then
  so=$(readlink -f "$libdir/libvrcamera.so")
  soname=$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/vrcamera.pc")
  [ "$soname" = "libvrcamera.so.${version%.*}" ] || fail "SONAME $soname does not follow version $version"
  ! ls "$libdir"/libvrcamera_platform_* >/dev/null 2>&1 || fail "platform archives installed beside the shared library"
  exported=$(nm -D --defined-only -C "$so")
  for hidden in PostProcessImages AddExifInfoToJpegStream DewrapInit vrsim::; do
    ! grep -q "$hidden" <<<"$exported" || fail "libvrcamera.so exports $hidden"
  done
  grep -q "tovrel::camera::VRCamera::startCamera()" <<<"$exported" || fail "VRCamera is not exported"
  # (outputs read whole first: grep -q ending a pipe early fails it under pipefail)
  cameras=$("$prefix/bin/vrcam" --list-cameras) || fail "the installed vrcam does not run"
  grep -q "360 camera" <<<"$cameras" || fail "the installed vrcam lists no camera"
  libs=$(ldd "$prefix/bin/vrcam")
  grep -q "$prefix/.*libvrcamera.so" <<<"$libs" || fail "the installed vrcam does not use lib/libvrcamera.so"
fi

# find_package(vrcamera)
cmake -S "$consumer_src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$san_flags" -DCMAKE_EXE_LINKER_FLAGS="$san_flags" \
      ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >/dev/null
cmake --build "$work/cmake-build" -j 2 >/dev/null
"$work/cmake-build/consumer"

# pkg-config (with --static for the archives)
export PKG_CONFIG_PATH=$libdir/pkgconfig
if [ -n "$toolchain" ]; then
  # The dependencies' .pc files of the target's multiarch folder.
  triplet=$("$cxx" -dumpmachine)
  export PKG_CONFIG_LIBDIR=/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig
fi
pc_flags=(--cflags --libs)
[ "$mode" = static ] && pc_flags+=(--static)
# shellcheck disable=SC2046
"$cxx" -std=c++17 $san_flags "$consumer_src/main.cpp" -o "$work/pc-consumer" $(pkg-config "${pc_flags[@]}" vrcamera)
if [ "$mode" = shared ]; then
  libs=$(ldd "$work/pc-consumer")
  grep -q "libvrcamera.so" <<<"$libs" || fail "the pkg-config consumer is not linked to libvrcamera.so"
  LD_LIBRARY_PATH=$libdir "$work/pc-consumer"
else
  [ -x "$prefix/bin/vrcam" ] || [ ! -d "$build_dir/apps/vrcam" ] || fail "vrcam not installed into bin/"
  "$work/pc-consumer"
fi
echo "install test ($mode): CMake and pkg-config consumers built and ran"
