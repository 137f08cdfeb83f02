#!/usr/bin/env bash
# Installs the dependencies, configures and builds into build/, and runs `korvane demo`: the
# embedded service on a free loopback port and one session through all eighteen operations.
# Arguments are passed on to the demo (e.g. --verbose, --trace, --dir DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target korvane
exec build/tools/korvane demo "$@"
