#!/usr/bin/env bash
# examples/outbox.c run as docs/outbox.md shows it, against korvane serve: the record with its
# pictures is stored, delivered, and the service holds the pictures' bytes.
#   example_run.sh KORVANE OUTBOX_C
set -euo pipefail
korvane=$1 example=$2
work=$(mktemp -d)
trap 'kill "$serve" 2>/dev/null || true; rm -rf "$work"' EXIT
"$korvane" serve --listen 127.0.0.1:0 --store "$work/store" >"$work/serve.log" 2>&1 &
serve=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/serve.log" && break; sleep 0.05; done
url=$(sed -n 's/^listening on //p' "$work/serve.log" | head -1)
head -c 100000 /dev/urandom >"$work/1.jpg"
head -c 100000 /dev/urandom >"$work/2.jpg"
"$example" "$url" "$work/outbox" "$work/1.jpg" "$work/2.jpg" | tee "$work/out"
grep -q '^stored as record 1$' "$work/out"
grep -q '^delivered 1, refused 0$' "$work/out"
grep -q '^pending 0, ' "$work/out"
cmp "$work/1.jpg" "$work/store/000002-SyncWriteVehicleInfo-1.jpg"
cmp "$work/2.jpg" "$work/store/000002-SyncWriteVehicleInfo-2.jpg"
