#!/usr/bin/env bash
# Installs the dependencies (with the test tools), configures and builds into build/, and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --dev
# Tests and benchmarks on, whatever an earlier scripts/demo.sh left in build/'s cache.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_BENCH=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j8
