#!/usr/bin/env bash
# scripts/doc-blocks.sh on pages made here, one row per case: blocks run in order in one scratch
# copy, the first failing block stops the run and is shown, what a block leaves in the
# background is stopped, and each kind of bad mark is refused by --check.
#   doc_blocks_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fence='```'
# row NAME MODE RC PATTERN: the page on stdin; MODE is "run" or "check"; the output must hold
# the extended regular expression PATTERN and the exit status must be RC.
row() {
  local name=$1 mode=$2 want_rc=$3 pattern=$4 page=$work/$1.md out rc=0
  sed "s/FENCE/$fence/g; s#WORK#$work#g" >"$page"
  if [ "$mode" = check ]; then
    out=$(bash "$source_dir/scripts/doc-blocks.sh" --check "$page" 2>&1) || rc=$?
  else
    out=$(bash "$source_dir/scripts/doc-blocks.sh" "$page" 2>&1) || rc=$?
  fi
  if [ "$rc" = "$want_rc" ] && grep -Eq -- "$pattern" <<<"$out"; then
    echo "ok    $name"
  else
    printf 'FAIL  %s: exit %s (wanted %s), output:\n%s\n' "$name" "$rc" "$want_rc" "$out"
    failures=$((failures + 1))
  fi
}

row blocks-share-the-copy run 0 '2 run, 1 skipped, all passed' <<'MD'
FENCEsh
echo made >made-here && test -f README.md
FENCE
<!-- doc-block: skip another machine -->
FENCEsh
false
FENCE
FENCEsh
grep -qx made made-here
FENCE
MD

row first-failure-stops run 1 'FAILED \(exit 3\)' <<'MD'
FENCEsh
true
FENCE
FENCEsh
echo shown-output; exit 3
FENCE
FENCEsh
touch WORK/third-ran
FENCE
MD
if [ -e "$work/third-ran" ]; then echo "FAIL  a block after the failing one ran"; failures=$((failures + 1)); fi

row background-stopped run 0 '1 run' <<'MD'
FENCEsh
sleep 300 &
echo $! >WORK/background.pid
FENCE
MD
# Gone, or a zombie its new parent has yet to reap: not running.
state=$(ps -o stat= -p "$(cat "$work/background.pid")" 2>/dev/null || true)
if [ -n "$state" ] && [ "${state#Z}" = "$state" ]; then
  echo "FAIL  the block's background process outlived it ($state)"; failures=$((failures + 1))
  kill "$(cat "$work/background.pid")"
fi

row failing-pipe-fails run 1 'FAILED' <<'MD'
FENCEsh
false | cat
FENCE
MD

row skip-without-reason check 1 'skip without a reason' <<'MD'
<!-- doc-block: skip -->
FENCEsh
true
FENCE
MD

row ci-step-not-in-ci check 1 'is not a line of .ci/run' <<'MD'
<!-- doc-block: ci-step -->
FENCEsh
./scripts/test.sh --something-else
FENCE
MD

row ci-step-in-ci check 0 '1 run by .ci/run' <<'MD'
<!-- doc-block: ci-step -->
FENCEsh
./scripts/test.sh    # the test command
FENCE
MD

row quote-not-in-file check 1 'not a run of lines of examples/upload.c' <<'MD'
<!-- doc-block: from examples/upload.c -->
FENCEc
    korvane_agent_free(agent);
    korvane_string_free(key);
FENCE
MD

row quote-in-file check 0 '1 quoted' <<'MD'
<!-- doc-block: from examples/upload.c -->
FENCEc
    korvane_string_free(key);
    korvane_agent_free(agent);
FENCE
MD

row unknown-mark check 1 'unknown mark' <<'MD'
<!-- doc-block: later -->
FENCEsh
true
FENCE
MD

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
