#!/usr/bin/env bash
# Builds korvane in Release into build-bench/ and runs the benchmark suite once: every ratio
# of docs/benchmarks.md printed beside its goal, all from the same run. First, callgrind counts
# the client instructions a QueryLimitSpeed call costs (the agent, the agent on libcurl, bare
# libcurl): deterministic figures that a busy machine does not move. Arguments go to the
# benchmark program (--benchmark_filter=round/ for a part, --skip-memory, --smoke);
# KORVANE_BENCH_SKIP_CALLGRIND=1 leaves the counts out.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --dev
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target korvane_bench
bench=build-bench/bench/korvane_bench

# Instructions of `calls` calls of one client, only while profile_calls runs, and only on
# the calling thread (the sink's threads in the same process are not counted).
count_instructions() {
  local client=$1 calls=2000 out
  out=$(mktemp)
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*profile_calls*' \
    --callgrind-out-file="$out" "$bench" --profile="$client:$calls" >/dev/null 2>&1
  awk -v calls="$calls" '/^(summary|totals):/ { print int($2 / calls); exit }' "$out"
  rm -f "$out"
}
instructions=""
if [ "${KORVANE_BENCH_SKIP_CALLGRIND:-0}" != 1 ] && command -v valgrind >/dev/null; then
  echo "counting instructions a call with callgrind ..."
  instructions="agent=$(count_instructions QueryLimitSpeed),agent_curl=$(count_instructions QueryLimitSpeed@curl),curl=$(count_instructions curl)"
  echo "instructions a call: $instructions"
fi
echo "load before the run: $(cat /proc/loadavg)"
exec "$bench" --benchmark_color=false ${instructions:+--instructions=$instructions} "$@"
