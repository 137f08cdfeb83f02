#!/usr/bin/env bash
# Builds korvane in Release into build-bench/ and runs the outbox's figures once (docs/benchmarks.md,
# "The outbox"): its folders go under build-bench/, so the disk measured is the repository's.
# Arguments go to the program (--no-video leaves the 1 GiB video out, --smoke checks it runs).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target korvane_outbox_bench
exec build-bench/bench/korvane_outbox_bench --dir build-bench "$@"
