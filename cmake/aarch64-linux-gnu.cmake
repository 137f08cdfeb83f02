# aarch64-linux-gnu.cmake - cross-building korvane for 64-bit ARM Linux devices (arm64) on Debian with
# crossbuild-essential-arm64 and the arm64 libraries installed through multiarch (name:arm64).
# The programs built here run under qemu-user: CMake's test discovery and ctest start them
# through qemu-aarch64 with / as the prefix, where the multiarch libraries and their loader lie.
# http-parser has no multiarch -dev package: scripts/cross-ci.sh builds it for the target and
# passes its folder in CMAKE_PREFIX_PATH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
# The target's pkg-config files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
