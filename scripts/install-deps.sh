#!/usr/bin/env bash
# Installs korvane's dependencies from Debian packages.
#   scripts/install-deps.sh          what the library, the tool and the embedded service need
#                                    to build and install (scripts/demo.sh uses this)
#   scripts/install-deps.sh --dev    and the test, benchmark and fuzzing tools as well
#                                    (scripts/test.sh, bench.sh and ci-extra.sh use this)
#   scripts/install-deps.sh --windows  and what the Windows edition needs (windows-ci.sh):
#                                    the mingw-w64 cross compilers, Wine (64-bit and, with
#                                    dpkg's i386 architecture added, its 32-bit loader as
#                                    wine32:i386) with its widl, wixl for the installers, and
#                                    Xvfb, xdotool and ImageMagick for the about box's picture
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

# The library, the tool, the embedded service, the man pages.
base=(
  build-essential cmake pkg-config      # compiler and build
  libcurl4-openssl-dev                  # HTTP transport (TLS through OpenSSL)
  libpugixml-dev                        # reply parser
  libmicrohttpd-dev libssl-dev          # the embedded service's HTTP engine; HTTPS in tests
  libgnutls28-dev                       # the service's https: session tickets through GnuTLS
  libhttp-parser-dev                    # HTTP reply parser of the plain-http transport
  nlohmann-json3-dev                    # records.jsonl of the embedded service
  libcli11-dev                          # command-line parsing of the korvane tool
  libsqlite3-dev                        # the outbox's records (SQLite, WAL)
  lowdown                               # the man pages, from Markdown
)
# Tests, benchmarks, fuzzing and the hardening checks.
dev=(
  libgtest-dev libgmock-dev             # unit and integration tests
  libbenchmark-dev                      # benchmarks
  gsoap libgsoap-dev                    # independent DIME peer in tests, gSOAP client in benchmarks
                                        # and a gSOAP client generated from the WSDL in the tests
  libaxis-java default-jdk-headless     # an Axis 1.4 client generated from the WSDL (WSDL2Java)
  clang libclang-rt-14-dev              # libFuzzer targets
  valgrind openssl                      # leak checks; test certificates
  man-db                                # the installed man pages checked for troff warnings
  python3-zeep                          # an independent WSDL reader in the tests
  libsoap-lite-perl libdime-tools-perl  # a central service of another stack in the tests
  chromium chromium-driver python3-selenium  # the inspector page tested in a real browser
  fonts-noto-cjk                        # Chinese plates drawn as glyphs, not boxes, in that browser
                                        # (its screenshot row measures the glyph)
  iproute2                              # tc: the link lab's shaped links (tests/link_lab)
  libfuse3-dev fuse3                    # the power-cut file system of the tests (powercut_fs)
  vde2                                  # vde_switch and wirefilter: the link lab's real paths
                                        # (delay, jitter, loss between two namespaces)
  lintian file dpkg-dev                 # the Debian packages checked (cpack's shlibdeps needs
                                        # file and dpkg-shlibdeps; consumer-test, cross-ci)
  abigail-tools                         # abidiff: the shared library against abi/libkorvane.abi
)
# The Windows edition: korvane.dll cross-built and tried under Wine.
windows=(
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix  # korvane.dll, 64-bit and 32-bit
  wine wine64 wine64-tools              # regsvr32, cscript, the test programs; widl
  wine32:i386                           # the 32-bit loader; named with its architecture, as
                                        # plain wine32 may resolve to another foreign one (armhf)
  wixl                                  # an MSI per bitness, built on Linux (msitools)
  dpkg-dev                              # dpkg-source: pugixml's source package
  googletest                            # its source, for the Windows test program
  xvfb xdotool imagemagick bc           # the about box on a virtual display; step times
  msitools                              # msibuild: the component condition wixl cannot write
                                        # into the 64-bit MSI; msiinfo to read an MSI's tables
  llvm                                  # llvm-dlltool: korvane.lib, MSVC's import library of
                                        # korvane.dll, from its .def
  clang lld                             # a program built for the msvc target and linked by
                                        # lld-link against korvane.lib, as MSVC links
)

packages=("${base[@]}")
case "${1:-}" in
  --dev) packages+=("${dev[@]}") ;;
  --windows) packages+=("${windows[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--dev|--windows]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Another installer may hold dpkg's lock for a while: wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
if [ "${1:-}" = --windows ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get "${lock[@]}" update -qq
$SUDO apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
