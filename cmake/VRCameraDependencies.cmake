# Outside libraries, all from Debian's packages. Also included by the
# installed package config, so that consumers get the same imported targets.
find_package(Threads REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(JPEG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VRCAMERA_AV REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavutil)
pkg_check_modules(VRCAMERA_EXIF REQUIRED IMPORTED_TARGET GLOBAL libexif)
