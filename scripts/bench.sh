#!/usr/bin/env bash
# Builds korvane in Release into build-bench/ and runs the benchmark suite once: every ratio
# of bench/RESULTS.md printed beside its goal, all from the same run. Arguments go to the
# benchmark program (--benchmark_filter=call/ for a part, --skip-memory, --smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --dev
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target korvane_bench
echo "load before the run: $(cat /proc/loadavg)"
exec build-bench/bench/korvane_bench --benchmark_color=false "$@"
