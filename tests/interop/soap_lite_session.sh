#!/usr/bin/env bash
# The agent against a central service written with stock SOAP::Lite and DIME::Tools
# (tests/interop/soap_lite_central.pl): the demo's whole session, every operation answered.
#   soap_lite_session.sh KORVANE
set -euo pipefail
korvane=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
central=
cleanup() {
  if [ -n "$central" ]; then kill "$central" 2>/dev/null || true; wait "$central" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

perl "$here/soap_lite_central.pl" 0 >"$work/central.out" 2>"$work/central.err" &
central=$!
for _ in $(seq 100); do
  grep -q '^ready ' "$work/central.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^ready //p' "$work/central.out")
if [ -z "$url" ]; then
  echo "the SOAP::Lite service did not start:"; cat "$work/central.err"; exit 1
fi
if ! "$korvane" demo --endpoint "$url" --dir "$work/demo" >"$work/demo.out" 2>&1; then
  cat "$work/demo.out"; echo "--- the SOAP::Lite service's stderr:"; cat "$work/central.err"; exit 1
fi
grep -q 'All 18 operations succeeded' "$work/demo.out"
echo "SOAP::Lite $(perl -MSOAP::Lite -e 'print $SOAP::Lite::VERSION') took all 18 operations"
