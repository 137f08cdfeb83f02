#!/usr/bin/env bash
# Installs every build, test and benchmark dependency of korvane from Debian packages.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config      # compiler and build
  libcurl4-openssl-dev                  # HTTP transport (TLS through OpenSSL)
  libpugixml-dev                        # reply parser
  libgtest-dev libgmock-dev             # unit and integration tests
  libcpp-httplib-dev libssl-dev         # loopback test service and the embedded service
  nlohmann-json3-dev                    # records.jsonl of the embedded service
  libcli11-dev                          # command-line parsing of the korvane tool
  libbenchmark-dev                      # benchmarks
  gsoap libgsoap-dev                    # independent DIME peer in tests, gSOAP client in benchmarks
  clang libclang-rt-14-dev              # libFuzzer targets
  valgrind openssl                      # leak checks; test certificates
)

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
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
