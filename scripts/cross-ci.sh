#!/usr/bin/env bash
# korvane for ARM Linux devices, cross-built on Debian 12 and tested under qemu-user (called by
# .ci/run, or by hand):
#   scripts/cross-ci.sh armhf            32-bit ARM (arm-linux-gnueabihf): the whole suite
#   scripts/cross-ci.sh arm64            64-bit ARM (aarch64-linux-gnu): the whole suite
#   scripts/cross-ci.sh arm64 --tables   the library's test program (korvane_tests) and the C
#                                        interface checks only, without the tool, the service
#                                        and their tests: a shorter build and run
# Steps:
#   1. the architecture added to dpkg; the cross compilers, qemu-user and the target's -dev
#      libraries through multiarch (name:ARCH);
#   2. http-parser, whose -dev package cannot be installed beside the build machine's own,
#      built for the target from Debian's source package (fetched with a private apt list, as
#      scripts/windows-ci.sh does for pugixml; nothing is added to the system) as a static
#      library, so the target needs no libhttp-parser at run time;
#   3. a unity build of what the tests run (cmake/TRIPLET.cmake), in build-ARCH/, at -O2 as the
#      native build (GCC 12's -O3 gives false -Wrestrict reports inside libstdc++ on 32-bit);
#   4. ctest with qemu-user registered for the target's programs in a private user and mount
#      namespace (-L / as its prefix): the tests that start the built tool, the C host program
#      or a copy of themselves reach the emulator through the kernel, as on a device;
#   5. (not with --tables) the target's Debian packages made from the same tree (cpack, into
#      build-ARCH/tree/packages/), checked by lintian, unpacked into a sysroot (dpkg-deb -x),
#      and consumers built out of tree against the sysroot alone -- the CMake package (C and
#      C++) and pkg-config korvane (C) -- run under qemu-user against the packaged tool's
#      `korvane serve`, as scripts/consumer-test.sh does natively.
# Prints a table: tests passed, failed and skipped, each skip with its reason; then the build
# and run times and the stripped sizes, and closes with "N passed, N failed". KORVANE_CROSS_DIR
# names the build folder (default build-ARCH/).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

arch=${1:-}
mode=${2:-}
case "$arch" in
  armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm elf_class='\x01' machine='\x28\x00' ;;
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 elf_class='\x02' machine='\xb7\x00' ;;
  *) echo "usage: $0 armhf|arm64 [--tables]" >&2; exit 2 ;;
esac
case "$mode" in
  "" | --tables) ;;
  *) echo "usage: $0 armhf|arm64 [--tables]" >&2; exit 2 ;;
esac
work=${KORVANE_CROSS_DIR:-$root/build-$arch}
mkdir -p "$work/logs"
logs=$work/logs
timings=()
step() {  # step NAME command...: runs it with its output in logs/NAME.log, times it
  local name=$1 start rc
  shift
  start=$(date +%s)
  "$@" >"$logs/$name.log" 2>&1
  rc=$?
  timings+=("$(printf '%-16s %5d s  rc=%s' "$name" "$(($(date +%s) - start))" "$rc")")
  return $rc
}
fail_now() {
  echo "cross $arch: $1; the log ends:"
  tail -40 "$logs/$2.log"
  printf '%s\n' "${timings[@]}"
  echo "0 passed, 1 failed"
  exit 1
}

# --- 1. Packages ------------------------------------------------------------------------------------
# What the library, the tool, the service and the tests link, for the target. nlohmann-json
# and CLI11 are headers only (the build machine's serve); gSOAP has no multiarch -dev package,
# so the DIME peer tests skip themselves here.
target_libraries=(libcurl4-openssl-dev libpugixml-dev libmicrohttpd-dev libgnutls28-dev libssl-dev libgtest-dev
  libgmock-dev libsqlite3-dev)
install_packages() {
  local packages=(crossbuild-essential-"$arch" qemu-user dpkg-dev lintian file)  # the last three: the packages step
  local p
  for p in "${target_libraries[@]}"; do packages+=("$p:$arch"); done
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch" || return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
total_start=$(date +%s)
step install install_packages || fail_now "cannot install the packages" install

fetch_http_parser() {
  local apt=$work/apt
  [ -f "$apt/http-parser.ok" ] && return 0
  rm -rf "$apt" && mkdir -p "$apt/lists/partial" "$apt/source"
  echo "deb-src http://deb.debian.org/debian bookworm main" >"$apt/sources.list"
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
              -o Dir::State::Lists="$apt/lists" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get -q "${opts[@]}" update && (cd "$apt/source" && apt-get -q "${opts[@]}" source http-parser) &&
    touch "$apt/http-parser.ok"
}
step http-parser-src fetch_http_parser || fail_now "cannot fetch http-parser's source package" http-parser-src
# Its Makefile's static library, position-independent (it goes into libkorvane.so too), with
# the header beside it in a prefix of its own.
build_http_parser() {
  local source prefix=$work/http-parser
  source=$(ls -d "$work"/apt/source/http-parser-*/ | head -1)
  [ -f "$prefix/lib/libhttp_parser.a" ] && return 0
  make -C "$source" clean >/dev/null
  make -C "$source" CC="$triplet-gcc" AR="$triplet-ar" CFLAGS_FAST_EXTRA=-fPIC package &&
    mkdir -p "$prefix/include" "$prefix/lib" &&
    cp "$source/http_parser.h" "$prefix/include/" && cp "$source/libhttp_parser.a" "$prefix/lib/"
}
step http-parser build_http_parser || fail_now "http-parser did not build" http-parser

# --- 2. Build ---------------------------------------------------------------------------------------
if [ "$mode" = --tables ]; then
  targets=(korvane_tests)
  tools=OFF
else
  targets=(all)
  tools=ON
fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Installed (for the packages) under /usr with the libraries in the multiarch folder, which
# GNUInstallDirs picks by itself only for a native build.
configure() {
  cmake -S . -B "$work/tree" "${launcher[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_PREFIX_PATH="$work/http-parser" \
    -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_TOOLS=$tools -DKORVANE_BUILD_BENCH=OFF -DKORVANE_BUILD_EXAMPLES=OFF \
    -DKORVANE_BUILD_DOCS=$tools -DKORVANE_INSTALL=$tools \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/$triplet ${KORVANE_CROSS_CMAKE_ARGS:-}
}
step configure configure || fail_now "cmake could not configure the $arch tree" configure
step build cmake --build "$work/tree" -j"$(nproc)" --target "${targets[@]}" || fail_now "the $arch build failed" build

# --- 3. Tests under qemu-user -------------------------------------------------------------------------
# binfmt_misc mounted inside a new user namespace is that namespace's own: the handler
# registered there serves the programs started inside it and nowhere else. The mask takes
# executables and position-independent ones (e_type 2 and 3) of the target's class and machine.
# The outbox's kill -9 loop starts a process every round, each through qemu: 100 rounds here.
magic="\\x7fELF${elf_class}\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00${machine}"
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
run_suite() {
  unshare --user --map-root-user --mount --fork bash -euc '
    mkdir -p "$1/binfmt"
    mount -t binfmt_misc binfmt_misc "$1/binfmt"
    printf "%s" ":korvane-$2:M::$3:$4:$(command -v "$5"):F" >"$1/binfmt/register"
    shift 5
    exec "$@"' register "$work" "$arch" "$magic" "$mask" "$qemu" \
    env QEMU_LD_PREFIX=/ KORVANE_KILL_ROUNDS=${KORVANE_KILL_ROUNDS:-100} ctest --test-dir "$work/tree" --output-on-failure --output-junit "$work/junit.xml" \
    -j2 --timeout 900
}
rm -f "$work/junit.xml"
step suite run_suite
suite_rc=$?

# --- 4. Debian packages, and consumers of them -----------------------------------------------------------
# dpkg-shlibdeps finds the target's libraries and their packages' shlibs through DEB_HOST_ARCH.
packages_rc=0
if [ "$mode" != --tables ]; then
  make_packages() {
    rm -rf "$work/tree/packages" "$work/lintian.txt"
    DEB_HOST_ARCH=$arch cpack --config "$work/tree/CPackConfig.cmake" &&
      ls "$work/tree/packages"/*.deb
  }
  # lintian: errors fail the step; its warnings are printed in the report.
  check_packages() {
    lintian --tag-display-limit 0 "$work/tree/packages"/*.deb 2>&1 | grep -v '^running with root' >"$work/lintian.txt"
    cat "$work/lintian.txt"
    ! grep -q '^E: ' "$work/lintian.txt"
  }
  consume_packages() {
    local sysroot=$work/sysroot consumer=$work/consumer deb out url serve_pid rc=0
    rm -rf "$sysroot" "$consumer" "$work/store" && mkdir -p "$sysroot" "$consumer/pkg-config"
    for deb in "$work"/tree/packages/*.deb; do dpkg-deb -x "$deb" "$sysroot" || return 1; done
    # With the toolchain file the -dev package installs.
    cmake -S tests/consumer -B "$consumer/package" \
      -DCMAKE_TOOLCHAIN_FILE="$sysroot/usr/share/korvane/toolchains/$triplet.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DKORVANE_CONSUMER_WAY=package -DCMAKE_PREFIX_PATH="$sysroot/usr" &&
      cmake --build "$consumer/package" -j"$(nproc)" || return 1
    # shellcheck disable=SC2046  # the flags are words
    "$triplet-gcc" -std=c99 -Wall -Wextra -Wpedantic -Werror examples/query.c -o "$consumer/pkg-config/query_c" \
      $(PKG_CONFIG_LIBDIR=$sysroot/usr/lib/$triplet/pkgconfig pkg-config --cflags --libs korvane) || return 1
    "$qemu" -L / "$sysroot/usr/bin/korvane" serve --listen 127.0.0.1:0 --store "$work/store" >"$work/serve.out" &
    serve_pid=$!
    for _ in $(seq 300); do grep -q '^store: ' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
    url=$(sed -n 's/^listening on //p' "$work/serve.out")
    if [ -z "$url" ]; then echo "the packaged korvane serve did not start"; kill "$serve_pid"; return 1; fi
    for program in package/query_c package/query_cpp pkg-config/query_c; do
      # The shared library from the sysroot, as the dynamic linker of a board finds it there.
      if out=$(LD_LIBRARY_PATH=$sysroot/usr/lib/$triplet "$qemu" -L / "$consumer/$program" "$url" 2>&1) &&
         grep -q '^QueryLimitSpeed: 0000^60$' <<<"$out"; then
        echo "ok    $program"
      else
        printf 'FAIL  %s\n%s\n' "$program" "$out"; rc=1
      fi
    done
    kill "$serve_pid"; wait "$serve_pid" 2>/dev/null
    return $rc
  }
  step packages make_packages && step lintian check_packages && step consumers consume_packages
  packages_rc=$?
fi

# --- 5. Report ----------------------------------------------------------------------------------------
echo "---- $arch ($triplet) under $qemu -L /: the test suite"
python3 - "$work/junit.xml" "$arch" <<'EOF'
import re, sys
import xml.etree.ElementTree as ET
path, arch = sys.argv[1], sys.argv[2]
try:
    cases = ET.parse(path).getroot().iter('testcase')
except (OSError, ET.ParseError) as e:
    print(f'no test report: {e}')
    sys.exit(0)
passed, failed, skipped, partly = 0, [], [], []
for case in cases:
    name, status = case.get('name').split('  #')[0], case.get('status')
    out = case.findtext('system-out') or ''
    if status == 'run':
        passed += 1
        # A check inside a passing test that was not judged here says why in its output.
        for why in re.findall(r'\(skipped: ([^)]*)\)', out):
            partly.append((name, why))
    elif status in ('notrun', 'disabled') or case.find('skipped') is not None:
        # gtest prints its reason on the line after "Skipped"; a program of its own on a
        # line that says "skipped".
        m = re.search(r'Skipped\n(.*)', out) or re.search(r'skipped[:,] *(.*)', out, re.I)
        skipped.append((name, m.group(1).strip() if m else 'no reason printed'))
    else:
        failed.append(name)
print(f'| target | passed | failed | skipped |')
print(f'|---|---|---|---|')
print(f'| {arch} | {passed} | {len(failed)} | {len(skipped)} |')
for name, why in skipped:
    print(f'  skipped {name}: {why}')
for name, why in partly:
    print(f'  one check skipped in {name}: {why}')
for name in failed:
    print(f'  FAILED {name}')
with open(path + '.counts', 'w') as f:
    f.write(f'{passed} {len(failed)}\n')
EOF
echo "---- $arch: stripped sizes"
for f in "$work/tree/libkorvane.so" "$work/tree/tools/korvane"; do
  [ -f "$f" ] || continue
  "$triplet-strip" -o "$work/stripped" "$f" && printf '%-12s %8d bytes\n' "$(basename "$f")" "$(stat -c %s "$work/stripped")"
done
rm -f "$work/stripped"
if [ "$mode" != --tables ]; then
  echo "---- $arch: Debian packages (lintian: errors fail, warnings listed), consumers under $qemu"
  for deb in "$work"/tree/packages/*.deb; do
    [ -f "$deb" ] && printf '%-44s %8d bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
  done
  cat "$work/lintian.txt" 2>/dev/null
  grep -h -E '^(ok|FAIL) ' "$logs/consumers.log" 2>/dev/null
  if [ "$packages_rc" -ne 0 ]; then
    echo "the packages' step failed; its logs end:"
    for name in packages lintian consumers; do [ -f "$logs/$name.log" ] && tail -20 "$logs/$name.log"; done
  fi
fi
echo "---- $arch: times"
printf '%s\n' "${timings[@]}"
printf 'cross %s total %d s\n' "$arch" "$(($(date +%s) - total_start))"
read -r passed failed 2>/dev/null <"$work/junit.xml.counts" || { passed=0; failed=1; }
if [ "$suite_rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
  echo "ctest exited $suite_rc; its log ends:"
  tail -20 "$logs/suite.log"
  failed=1
fi
[ "$packages_rc" -eq 0 ] || failed=$((failed + 1))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
