#!/usr/bin/env bash
# Runs the shell blocks of the documentation as printed: every ```sh block of README.md and of
# docs/*.md (README first, then the docs in name order), each in its own bash (-e, pipefail)
# in one scratch copy of the tree (the files of a fresh clone, plus uncommitted changes), in
# order; stops at the first block that fails and prints its output. .ci/run calls it.
#
# A block is run unless the line just before its fence marks it:
#   <!-- doc-block: skip REASON -->     not run here, for the reason given (another machine,
#                                       a benchmark); the reason is printed
#   <!-- doc-block: ci-step -->         a step .ci/run runs itself (the test command): each of
#                                       its command lines must be a line of .ci/run; not run twice
#   <!-- doc-block: from FILE -->       a code block (any language) quoted from FILE: its lines
#                                       must stand in FILE as one run of lines; never run
#
#   scripts/doc-blocks.sh [--check] [FILE...]
#     --check   only the marks: ci-step lines in .ci/run, quoted blocks in their files, no
#               unknown mark (seconds; ctest runs it). Without it, the blocks are run too.
# Whatever a block leaves running in the background (a service started with &) is stopped
# when the block ends. KORVANE_DOC_BLOCKS_KEEP=1 keeps the scratch copy.
set -euo pipefail
cd "$(dirname "$0")/.."
check_only=0
if [ "${1:-}" = --check ]; then check_only=1; shift; fi
if [ $# -gt 0 ]; then files=("$@"); else files=(README.md); for f in docs/*.md; do files+=("$f"); done; fi

# --- Blocks: FILE LINE KIND ARG, one per line, with the block's text in $blocks/N -------------------
blocks=$(mktemp -d)
scratch=""
cleanup() {
  [ -n "$scratch" ] && [ "${KORVANE_DOC_BLOCKS_KEEP:-0}" = 1 ] && echo "scratch copy kept: $scratch"
  [ -n "$scratch" ] && [ "${KORVANE_DOC_BLOCKS_KEEP:-0}" != 1 ] && rm -rf "$scratch"
  rm -rf "$blocks"
}
trap cleanup EXIT
# awk writes each fenced block with a language to $blocks/N and prints its index line.
for f in "${files[@]}"; do
  awk -v file="$f" -v dir="$blocks" '
    !inblock && /^```[A-Za-z0-9+]+[ \t]*$/ {
      lang = substr($0, 4); sub(/[ \t]+$/, "", lang)
      inblock = 1; n = ++count; start = NR + 1
      out = dir "/" file_id "-" n; printf "" > out
      kind = "run"; arg = ""
      if (prev ~ /^<!-- doc-block: /) {
        m = prev; sub(/^<!-- doc-block: /, "", m); sub(/ *-->[ \t]*$/, "", m)
        kind = m; sub(/ .*/, "", kind); arg = m; sub(/^[^ ]* ?/, "", arg)
      } else if (prev ~ /doc-block/) {
        kind = "bad-mark"; arg = prev
      }
      next
    }
    inblock && /^```[ \t]*$/ {
      inblock = 0; close(out)
      if (lang == "sh" || kind != "run") printf "%s\t%d\t%s\t%s\t%s\t%s\n", file, start, lang, kind, out, arg
      prev = ""; next
    }
    inblock { print > out; next }
    { if ($0 !~ /^[ \t]*$/) prev = $0 }
    BEGIN { file_id = file; gsub(/[^A-Za-z0-9]/, "_", file_id) }
  ' "$f"
done >"$blocks/index"

errors=0
problem() { echo "doc-blocks: $*" >&2; errors=$((errors + 1)); }
while IFS=$'\t' read -r file line lang kind text arg; do
  case "$kind" in
    run) ;;
    skip) if [ -z "$arg" ]; then problem "$file:$line: skip without a reason"; fi ;;
    ci-step)
      while IFS= read -r command; do
        case "$command" in '' | '#'*) continue ;; esac
        command=${command%%#*}; command=${command%"${command##*[! ]}"}
        grep -Fqx -- "$command" .ci/run || problem "$file:$line: \"$command\" is not a line of .ci/run"
      done <"$text" ;;
    from)
      if [ ! -f "$arg" ]; then problem "$file:$line: quotes $arg, which does not exist"; continue; fi
      # The block's lines, trailing blanks aside, must be one run of the file's lines.
      python3 - "$text" "$arg" <<'PY' || problem "$file:$line: the block is not a run of lines of $arg"
import sys
block = [l.rstrip() for l in open(sys.argv[1], encoding="utf-8").read().splitlines()]
source = [l.rstrip() for l in open(sys.argv[2], encoding="utf-8").read().splitlines()]
sys.exit(0 if block and any(source[i:i + len(block)] == block for i in range(len(source))) else 1)
PY
      ;;
    *) problem "$file:$line: unknown mark \"$kind $arg\" (skip REASON, ci-step, from FILE)" ;;
  esac
  if [ "$lang" != sh ] && [ "$kind" != from ]; then problem "$file:$line: a $lang block marked \"$kind\""; fi
done <"$blocks/index"
if [ "$errors" -ne 0 ]; then echo "doc-blocks: $errors problem(s) with the marks"; exit 1; fi
if [ "$check_only" = 1 ]; then
  awk -F'\t' '{ printf "%-8s %s:%s  %s\n", $4, $1, $2, $6 }' "$blocks/index"
  printf 'doc-blocks: marks checked: %s blocks to run, %s skipped, %s run by .ci/run, %s quoted\n' \
    "$(awk -F'\t' '$4=="run"' "$blocks/index" | wc -l)" "$(awk -F'\t' '$4=="skip"' "$blocks/index" | wc -l)" \
    "$(awk -F'\t' '$4=="ci-step"' "$blocks/index" | wc -l)" "$(awk -F'\t' '$4=="from"' "$blocks/index" | wc -l)"
  exit 0
fi

# --- The scratch copy, and each block run in it --------------------------------------------------
scratch=$(mktemp -d /tmp/korvane-doc-blocks.XXXXXX)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$scratch"
else  # a tree without git (an unpacked archive): everything but the build folders
  tar --exclude='./build*' -cf - . | tar -xf - -C "$scratch"
fi
echo "doc-blocks: running in $scratch"
ran=0 skipped=0 total_start=$(date +%s)
while IFS=$'\t' read -r file line lang kind text arg; do
  case "$kind" in
    skip) printf 'skip     %s:%s  %s\n' "$file" "$line" "$arg"; skipped=$((skipped + 1)); continue ;;
    ci-step) printf 'ci-step  %s:%s  run by .ci/run as a step of its own\n' "$file" "$line"; continue ;;
    from) printf 'quoted   %s:%s  from %s (checked)\n' "$file" "$line" "$arg"; continue ;;
  esac
  start=$(date +%s)
  cp "$text" "$blocks/block.sh"
  # A session of its own, so that whatever the block leaves in the background ends with it.
  (cd "$scratch" && exec setsid timeout --kill-after=10 1800 bash -eo pipefail "$blocks/block.sh") \
    </dev/null >"$blocks/block.log" 2>&1 &
  pid=$!
  rc=0
  wait "$pid" || rc=$?
  pkill -KILL -s "$pid" 2>/dev/null || true   # the block's own session only
  # ...and gone (zombies aside) before the next block binds the same port.
  for _ in $(seq 50); do
    ps -e -o sid=,stat= | awk -v s="$pid" '$1 == s && $2 !~ /^Z/ { found = 1 } END { exit !found }' || break
    sleep 0.1
  done
  printf 'run      %s:%s  %s  %d s\n' "$file" "$line" "$([ "$rc" = 0 ] && echo ok || echo "FAILED (exit $rc)")" \
    "$(($(date +%s) - start))"
  if [ "$rc" != 0 ]; then
    echo "---- the block:"; cat "$text"; echo "---- its output (last 60 lines):"; tail -60 "$blocks/block.log"
    exit 1
  fi
  ran=$((ran + 1))
done <"$blocks/index"
echo "doc-blocks: $ran run, $skipped skipped, all passed in $(($(date +%s) - total_start)) s"
