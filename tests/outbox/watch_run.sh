#!/usr/bin/env bash
# `korvane outbox DIR deliver --watch` ends on SIGTERM after the call in flight: with every
# answer held 1.5 s, a SIGTERM during the first upload lets it finish (delivered, removed) and
# starts no other; the CLI's put, status --json, show and drop on the way.
#   watch_run.sh KORVANE
set -euo pipefail
korvane=$1
work=$(mktemp -d)
trap 'kill "$serve" 2>/dev/null || true; rm -rf "$work"' EXIT
"$korvane" serve --listen 127.0.0.1:0 --store "$work/store" --fault 'WriteFlux delay 1500ms' >"$work/serve.log" 2>&1 &
serve=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/serve.log" && break; sleep 0.05; done
url=$(sed -n 's/^listening on //p' "$work/serve.log" | head -1)
ob="$work/ob"
for i in 1 2 3; do
  "$korvane" outbox "$ob" put WriteFlux lpszDeviceId=d lpszDirectId=1 byDriveWayId=1 \
    lpszPeriodBegin=a lpszPeriodEnd=b lFlux=$i >/dev/null
done
rc=0; "$korvane" outbox "$ob" put WriteFlux lpszDeviceId=d 2>"$work/err" || rc=$?
[ "$rc" = 4 ] && grep -q '4100^lpszDirectId' "$work/err"
rc=0; "$korvane" outbox "$ob" drop 3 || rc=$?
[ "$rc" = 2 ]
"$korvane" outbox "$ob" show 3 --json | grep -q '"lFlux":"3"'
"$korvane" outbox "$ob" deliver --watch --device d --endpoint "$url" >"$work/watch.log" &
watch=$!
# The first upload is stored and waits for its answer: SIGTERM now.
for _ in $(seq 400); do grep -q WriteFlux "$work/store/records.jsonl" 2>/dev/null && break; sleep 0.05; done
kill -TERM "$watch"
rc=0; wait "$watch" || rc=$?
[ "$rc" = 0 ]
"$korvane" outbox "$ob" status --json | tee "$work/status"
grep -q '"pending":2' "$work/status"
[ "$(grep -c WriteFlux "$work/store/records.jsonl")" = 1 ]
