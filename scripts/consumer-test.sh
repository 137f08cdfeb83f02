#!/usr/bin/env bash
# The package as a user gets it. Installs the build in build/ into a temporary prefix (then
# moves the prefix, which must not matter), starts the installed `korvane serve`, and builds
# and runs the examples out of tree -- examples/query.c on the C ABI and
# examples/query.cpp on the C++ API -- three ways, with the lines of the README and docs/library.md:
#   1. find_package(korvane CONFIG REQUIRED), korvane::shared and korvane::korvane; and a
#      C-only project with COMPONENTS shared while CMake may not find libcurl's or pugixml's
#      packages (as on a machine without their development files);
#   2. pkg-config korvane (C, shared, with the run path the README gives: no
#      LD_LIBRARY_PATH) and korvane++ (C++, static);
#   3. add_subdirectory of this source tree (only the libraries are built);
#   4. the Debian packages made from the same build (cpack, cmake/packaging.cmake, into
#      BUILD/packages/), checked by lintian (an error fails), installed with
#      `apt-get install ./….deb` and consumed from /usr: the CMake package (C and C++) and
#      pkg-config (korvane and korvane++), against the packaged
#      `korvane serve`; http-parser appears in no consumer's link (it is inside
#      libkorvane++.a). The packages are purged at the end, whatever happens. It needs root (or
#      sudo) and a machine without them installed; KORVANE_SKIP_DEB=1 leaves way 4 out.
# Each consumer logs in, asks QueryLimitSpeed and logs out. .ci/run calls this after the tests;
# by hand it needs the build of scripts/test.sh or scripts/demo.sh. KORVANE_BUILD_DIR names
# another build folder. About a minute with a built tree, most of it for way 3.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${KORVANE_BUILD_DIR:-build}
jobs=$(nproc)
work=$(mktemp -d)
serve_pid=""
deb_packages=(libkorvane0 libkorvane-dev korvane)
debs_installed=0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
stop_serve() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  serve_pid=""
}
cleanup() {
  stop_serve
  if [ "$debs_installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq "${deb_packages[@]}" >/dev/null 2>&1 ||
      echo "could not purge ${deb_packages[*]}"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n==== consumer test: %s\n' "$*"; }
failures=0
# Runs one consumer against the service: it must exit 0 and print the service's limit speed.
check() {
  local name=$1; shift
  local out
  if out=$("$@" "$url" 2>&1) && grep -q '^QueryLimitSpeed: 0000^60$' <<<"$out"; then
    printf 'ok    %s\n' "$name"
  else
    printf 'FAIL  %s\n%s\n' "$name" "$out"
    failures=$((failures + 1))
  fi
}

step "install $build into a temporary prefix"
cmake --build "$build" -j"$jobs" >/dev/null   # install builds nothing itself
cmake --install "$build" --prefix "$work/stage" >/dev/null
mv "$work/stage" "$work/prefix"                  # the installed tree must be relocatable
prefix=$work/prefix
libdir=$(dirname "$(find "$prefix" -name 'libkorvane.so' -print -quit)")
test -x "$prefix/bin/korvane" && test -f "$libdir/libkorvane++.a" && test -f "$prefix/include/korvane/korvane.h"
# The headers are the public ones alone, each readable as installed: no X-macro rows.
if find "$prefix/include" -type f ! -name '*.h' ! -name '*.hpp' | grep .; then
  echo "installed beside the public headers"; exit 1
fi
if [ -n "$(find "$build" -name korvane.1 -print -quit)" ]; then
  test -f "$prefix/share/man/man1/korvane.1" && test -f "$prefix/share/man/man3/korvane.3"
  echo "man pages: $(cd "$prefix/share/man" && echo man1/korvane.1 man3/korvane.3)"
  # At 80 columns without a troff warning, and naming no file the package does not install
  # (the interop and service notes korvane(1) refers to are installed with the documentation).
  test -f "$prefix/share/doc/korvane/interop.md" && test -f "$prefix/share/doc/korvane/service.md"
  for page in man1/korvane.1 man3/korvane.3; do
    warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page: troff warnings at 80 columns:"; echo "$warnings"; exit 1; }
    if MANWIDTH=80 man -l "$prefix/share/man/$page" 2>/dev/null |
        grep -n -E '\.png|Image:|scripts/|tools/|src/|tests/|README|docs/|examples/'; then
      echo "$page refers to a file that is not installed"; exit 1
    fi
  done
fi

# start_serve KORVANE: the service on a free port of 127.0.0.1, its URL in $url.
start_serve() {
  rm -rf "$work/store"
  "$1" serve --listen 127.0.0.1:0 --store "$work/store" >"$work/serve.out" &
  serve_pid=$!
  for _ in $(seq 100); do
    grep -q '^store: ' "$work/serve.out" 2>/dev/null && break
    sleep 0.1
  done
  url=$(sed -n 's/^listening on //p' "$work/serve.out")
  [ -n "$url" ] || { echo "korvane serve did not start"; cat "$work/serve.out"; exit 1; }
  echo "service at $url"
}

step "start the installed korvane serve"
start_serve "$prefix/bin/korvane"

step "1. find_package(korvane CONFIG REQUIRED)"
cmake -S tests/consumer -B "$work/package" -DKORVANE_CONSUMER_WAY=package -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/package" -j"$jobs" >/dev/null
# The C program uses the installed shared library, not the one in the build tree.
ldd "$work/package/query_c" | grep "$libdir/libkorvane.so.0" >/dev/null || { ldd "$work/package/query_c"; exit 1; }
check "find_package, C ABI (korvane::shared)" "$work/package/query_c"
check "find_package, C++ API (korvane::korvane)" "$work/package/query_cpp"

step "1b. find_package(korvane CONFIG REQUIRED COMPONENTS shared), a C project, no libcurl or pugixml package"
# The files the C component reads name no C++ dependency.
if grep -n -i -E 'curl|pugixml|http_parser' "$libdir/cmake/korvane/korvaneSharedTargets"*.cmake; then
  echo "the shared component's targets name a C++ dependency"; exit 1
fi
no_deps=(-DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON -DCMAKE_DISABLE_FIND_PACKAGE_pugixml=ON)
cmake -S tests/consumer_c -B "$work/package-c" -DCMAKE_PREFIX_PATH="$prefix" "${no_deps[@]}" >/dev/null
cmake --build "$work/package-c" -j"$jobs" >/dev/null
check "find_package COMPONENTS shared, C only, without libcurl's and pugixml's packages" "$work/package-c/query_c"
# ...and the C++ component does need them: the same switches make it fail, so they work.
if cmake -S tests/consumer -B "$work/package-nodeps" -DKORVANE_CONSUMER_WAY=package -DCMAKE_PREFIX_PATH="$prefix" \
     "${no_deps[@]}" >/dev/null 2>&1; then
  echo "the C++ component was found without libcurl's package: the check above proves nothing"; exit 1
fi

step "2. pkg-config korvane / korvane++"
export PKG_CONFIG_PATH=$libdir/pkgconfig
mkdir -p "$work/pkg-config"
# shellcheck disable=SC2046  # the flags are words
cc -std=c99 -Wall -Wextra -Wpedantic -Werror examples/query.c -o "$work/pkg-config/query_c" \
  $(pkg-config --cflags --libs korvane) -Wl,-rpath,"$(pkg-config --variable=libdir korvane)"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror examples/query.cpp -o "$work/pkg-config/query_cpp" \
  $(pkg-config --cflags --libs korvane++)
check "pkg-config korvane, C ABI, run path from the README" "$work/pkg-config/query_c"
check "pkg-config korvane++, C++ API" "$work/pkg-config/query_cpp"

step "3. add_subdirectory($source_dir)"
cmake -S tests/consumer -B "$work/subdirectory" -DKORVANE_CONSUMER_WAY=subdirectory >/dev/null
cmake --build "$work/subdirectory" -j"$jobs" >/dev/null
check "add_subdirectory, C ABI (korvane::shared)" "$work/subdirectory/query_c"
check "add_subdirectory, C++ API (korvane::korvane)" "$work/subdirectory/query_cpp"

consumers=7
if [ "${KORVANE_SKIP_DEB:-0}" != 1 ]; then
  step "4. the Debian packages, installed with apt-get and consumed from /usr"
  stop_serve
  unset PKG_CONFIG_PATH
  for p in "${deb_packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$p is installed on this machine already; way 4 would replace and then purge it"; exit 1
    fi
  done
  # A package's files lie under /usr, the libraries in the multiarch folder: the build is
  # configured for that prefix while the packages are made, then set back.
  old_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  cmake "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  rm -rf "$build/packages"
  cpack_rc=0
  (cd "$build" && cpack --config CPackConfig.cmake >"$work/cpack.log" 2>&1) || cpack_rc=$?
  cmake "$build" -DCMAKE_INSTALL_PREFIX="$old_prefix" >/dev/null
  [ "$cpack_rc" -eq 0 ] || { cat "$work/cpack.log"; exit 1; }
  debs=("$(cd "$build" && pwd)"/packages/*.deb)   # apt-get takes a file by its path with a /
  for deb in "${debs[@]}"; do
    printf '%-44s %8d bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
  done
  lintian --tag-display-limit 0 "${debs[@]}" >"$work/lintian.txt" 2>&1 || true   # exits 1 on errors
  grep -v '^running with root' "$work/lintian.txt" || true
  if grep -q '^E: ' "$work/lintian.txt"; then echo "lintian reports errors"; exit 1; fi
  debs_installed=1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; exit 1; }
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  test -f "/usr/lib/$multiarch/libkorvane.so.0" && test -x /usr/bin/korvane
  man -w korvane >/dev/null && man -w 3 korvane >/dev/null
  start_serve /usr/bin/korvane

  cmake -S tests/consumer -B "$work/deb" -DKORVANE_CONSUMER_WAY=package >/dev/null
  cmake --build "$work/deb" -j"$jobs" >/dev/null
  ldd "$work/deb/query_c" | grep -E "=> (/usr)?/lib/$multiarch/libkorvane.so.0 " >/dev/null || { ldd "$work/deb/query_c"; exit 1; }
  mkdir -p "$work/deb-pkg-config"
  # shellcheck disable=SC2046  # the flags are words
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror examples/query.c -o "$work/deb-pkg-config/query_c" \
    $(pkg-config --cflags --libs korvane)
  # shellcheck disable=SC2046
  c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror examples/query.cpp -o "$work/deb-pkg-config/query_cpp" \
    $(pkg-config --cflags --libs korvane++)
  # No consumer of the static library links an http-parser of its own: neither the CMake
  # package's link line nor pkg-config's (--static too) names one, and the programs need no
  # libhttp_parser. (--static itself links nothing on Debian: libcurl's private libraries have
  # no static -dev files here.)
  static_flags=$(pkg-config --static --libs korvane++)
  if grep -l http_parser "$work"/deb/CMakeFiles/query_cpp.dir/link.txt || grep -q http_parser <<<"$static_flags"; then
    echo "a consumer of libkorvane++.a is linked with http-parser"; exit 1
  fi
  for program in deb/query_cpp deb-pkg-config/query_cpp; do
    if readelf -d "$work/$program" | grep 'NEEDED.*http_parser' >/dev/null; then
      echo "$program needs libhttp_parser at run time"; exit 1
    fi
  done
  check "apt-get install, find_package, C ABI (korvane::shared)" "$work/deb/query_c"
  check "apt-get install, find_package, C++ API (korvane::korvane)" "$work/deb/query_cpp"
  check "apt-get install, pkg-config korvane, C ABI" "$work/deb-pkg-config/query_c"
  check "apt-get install, pkg-config korvane++, C++ API" "$work/deb-pkg-config/query_cpp"
  consumers=$((consumers + 4))
  stop_serve
  DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq "${deb_packages[@]}" >/dev/null 2>&1
  debs_installed=0
  if [ -e "/usr/lib/$multiarch/libkorvane.so.0" ] || [ -e /usr/bin/korvane ]; then
    echo "the packages' files are still there after the purge"; exit 1
  fi
fi

echo
if [ "$failures" -ne 0 ]; then
  echo "consumers: $((consumers - failures)) passed, $failures failed"
  exit 1
fi
echo "consumers: $consumers passed, 0 failed"
