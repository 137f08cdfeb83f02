# arm-linux-gnueabihf.cmake - cross-building korvane for 32-bit ARM Linux devices (armhf) on Debian with
# crossbuild-essential-armhf and the armhf libraries installed through multiarch (name:armhf).
# The programs built here run under qemu-user: CMake's test discovery and ctest start them
# through qemu-arm with / as the prefix, where the multiarch libraries and their loader lie.
# http-parser has no multiarch -dev package: scripts/cross-ci.sh builds it for the target and
# passes its folder in CMAKE_PREFIX_PATH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
# The target's pkg-config files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
