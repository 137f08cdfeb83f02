#!/usr/bin/env bash
# Installs what the library and the tool need (not the test tools), configures and builds into
# build/ without the tests and benchmarks, and runs `korvane demo`: the embedded service on a
# free loopback port and one session through all eighteen operations. The build is whole, so
# `cmake --install build` installs it afterwards. Arguments are passed on to the demo (e.g.
# --verbose, --trace, --dir DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)"
exec build/tools/korvane demo "$@"
