#!/usr/bin/env bash
# Builds korvane in Release into build-bench/ and runs `korvane serve` under load once, every
# figure printed beside its goal: good calls among 300 trickling and 64 idle connections,
# memory during 16 parallel 60 MiB uploads and one 1 GiB upload, the 1 GiB upload's time
# against dd, and 10 000 small calls at concurrency 8, 64 and 256. About three minutes; it
# writes about 2 GiB under $KORVANE_BENCH_DIR (default /tmp) and removes it. --quick runs
# smaller loads.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target korvane korvane_service_bench
echo "load before the run: $(cat /proc/loadavg)"
exec build-bench/bench/korvane_service_bench build-bench/tools/korvane "$@"
