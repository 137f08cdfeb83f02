#!/usr/bin/env bash
# The hardening checks, run by CI after the normal tests (.ci/run calls this after
# scripts/test.sh) and by hand the same way:
#   1. the whole test suite again in an AddressSanitizer + UndefinedBehaviorSanitizer build
#      (build-asan/);
#   2. valgrind over a few hundred calls of every kind (the soak program, small): no leak, no
#      error;
#   3. the short soak, printing its figures (calls, threads, descriptors and memory);
#   4. each libFuzzer target for about a minute on its corpus (build-fuzz/, clang), two at a
#      time; any crash, leak or sanitizer report fails;
#   5. the Windows edition: korvane.dll cross-built and driven under Wine (scripts/windows-ci.sh).
# Stops at the first check that fails. About 18 minutes on 2 cores. KORVANE_BUILD_DIR,
# KORVANE_ASAN_DIR and KORVANE_FUZZ_DIR name other build folders; KORVANE_FUZZ_SECONDS the
# time per fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --dev

jobs=$(nproc)
fuzz_seconds=${KORVANE_FUZZ_SECONDS:-60}
# The build folders; the normal one is the one scripts/test.sh builds.
build=${KORVANE_BUILD_DIR:-build}
asan=${KORVANE_ASAN_DIR:-build-asan}
fuzzdir=${KORVANE_FUZZ_DIR:-build-fuzz}
step() { printf '\n==== %s\n' "$*"; }

step "sanitizers: the test suite built with -fsanitize=address,undefined"
# (the outbox's kill -9 loop with 200 rounds: its 1000 run in the normal build)
cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=address,undefined \
  -DKORVANE_BUILD_BENCH=OFF -DKORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$asan" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 KORVANE_KILL_ROUNDS=${KORVANE_KILL_ROUNDS:-200} \
  ctest --test-dir "$asan" --output-on-failure -j8

step "valgrind: a few hundred calls of every kind"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target korvane_soak
valgrind --quiet --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
  "$build"/tests/korvane_soak --agents 2 --rounds 12 --log-processes 0 --log-threads 2 --log-logins 10 \
  --rss-slack-mib -1

step "soak: 16 agents on 16 threads (short; the long run is korvane_soak --rounds 150)"
"$build"/tests/korvane_soak --rounds 20

step "fuzzing: each target for ${fuzz_seconds} s"
# The tools are configured for the service library the request reader's target links; only
# the fuzz targets (and what they need) are built.
targets=(reply http_reply dime device_key serializer request_head soap_request)
CC=clang CXX=clang++ cmake -S . -B "$fuzzdir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_FUZZ=ON \
  -DKORVANE_SANITIZE=address,undefined -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_TOOLS=ON \
  -DKORVANE_BUILD_BENCH=OFF -DKORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$fuzzdir" -j"$jobs" --target "${targets[@]/#/fuzz_}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fuzz() {
  local target=$1
  mkdir -p "$work/$target" "$fuzzdir/artifacts"
  # New inputs go to a scratch folder (the corpus in the tree is only read); an input that
  # fails is kept in $fuzzdir/artifacts/. -max_len leaves room for replies of many nodes or
  # records, far past the 4 KiB libFuzzer would pick from the corpus.
  if ASAN_OPTIONS=detect_leaks=1 "$fuzzdir/fuzz/fuzz_$target" \
       -max_total_time="$fuzz_seconds" -max_len=1048576 -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$fuzzdir/artifacts/$target-" \
       "$work/$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    printf 'fuzz_%s: %s\n' "$target" "$(grep -E '^(#[0-9]+.*DONE|Done [0-9]+ runs)' "$work/$target.log" | tail -1)"
  else
    printf 'fuzz_%s FAILED; its log ends:\n' "$target"
    tail -60 "$work/$target.log"
    return 1
  fi
}
status=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for t in "${targets[@]:i:2}"; do
    fuzz "$t" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
done
if [ "$status" -ne 0 ]; then
  echo "fuzzing found a problem; the failing input is in $fuzzdir/artifacts/"
  exit 1
fi

step "Windows: korvane.dll cross-built with mingw-w64 and tried under Wine"
bash scripts/windows-ci.sh

step "hardening checks: all passed"
