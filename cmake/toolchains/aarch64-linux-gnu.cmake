# Cross build for 64-bit ARM Linux with Debian's cross compiler and the
# multiarch :arm64 development packages (scripts/install-deps.sh --arm64):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Test programs run under qemu-aarch64, so that ctest runs them unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VRCAMERA_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${VRCAMERA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VRCAMERA_TRIPLET}-g++)

# Libraries and packages come from the arm64 multiarch folders of this
# machine; programs (pkg-config, ffprobe, ...) stay the native ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${VRCAMERA_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${VRCAMERA_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VRCAMERA_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Stricter on the target than on the host: a cast that raises the required
# alignment is a fault on ARM.
set(CMAKE_CXX_FLAGS_INIT "-Wcast-align=strict")
set(CMAKE_C_FLAGS_INIT "-Wcast-align=strict")

# Programs run with the loader and libc of the arm64 multiarch packages
# (libc6:arm64 under /lib/aarch64-linux-gnu). The cross root's loader must
# not be used: paired with the multiarch libc it hangs in the first
# pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
