#!/usr/bin/env bash
# Builds korvane in Release into build-bench/ and runs the link benchmark once (root: its
# line-rate part shapes the loopback of a network namespace of its own):
#   the agent's upload on a 1 Mbit/s link ÷ bare libcurl posting the same bytes,
#   https ÷ http per call on loopback, client CPU per https call, round trips per call on a
#   150 ms link.
# Arguments go to the program (--line-rate, --https, --rounds=N).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --dev
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target korvane_link_bench
echo "load before the run: $(cat /proc/loadavg)"
exec build-bench/bench/korvane_link_bench "$@"
