#!/usr/bin/env bash
# An upload example (examples/upload.c or upload.cpp) against a real `korvane serve` on
# 127.0.0.1: the login, the record with two pictures and the logout are answered, the stored
# record holds the pictures byte for byte in slots 1 and 2 and empty slots after them; with the
# service gone, the example reports the failed login with its status and exits 1.
#   upload_session.sh KORVANE EXAMPLE
set -euo pipefail
korvane=$1
example=$2
work=$(mktemp -d)
serve=
cleanup() {
  if [ -n "$serve" ]; then kill "$serve" 2>/dev/null || true; wait "$serve" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

# Real pictures: the demo's sample JPEGs (its own service, its own folder).
"$korvane" demo --dir "$work/demo" >"$work/demo.out" 2>&1 || { cat "$work/demo.out"; fail "korvane demo"; }
front=$work/demo/samples/pass-1.jpg
plate=$work/demo/samples/pass-2.jpg
if [ ! -s "$front" ] || [ ! -s "$plate" ]; then fail "the demo made no sample pictures"; fi

"$korvane" serve --listen 127.0.0.1:0 --store "$work/store" >"$work/serve.out" 2>"$work/serve.err" &
serve=$!
for _ in $(seq 100); do grep -q '^store: ' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/serve.out")
[ -n "$url" ] || { cat "$work/serve.err"; fail "korvane serve did not start"; }

status=0
out=$("$example" "$url" "$front" "$plate" 2>&1) || status=$?
[ "$status" = 0 ] || { echo "$out"; fail "the example exited $status"; }
echo "$out"
grep -Eqx 'InitTrans: 0000\^[0-9]{9} \(answered\)' <<<"$out" || fail "no accepted login"
grep -Fqx 'SyncWriteVehicleInfo: 0000^OK (answered)' <<<"$out" || fail "the record was not taken"
grep -Fqx 'CloseTrans: 0000^OK (answered)' <<<"$out" || fail "no logout"

# The stored record: its picture elements, and each attachment the same bytes as its file.
/usr/bin/python3 - "$work/store" "$front" "$plate" <<'PY' || fail "the stored record"
import json, pathlib, sys
store, front, plate = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
records = [json.loads(line) for line in (store / "records.jsonl").read_text().splitlines()]
ops = [r["operation"] for r in records]
assert ops == ["InitTrans", "SyncWriteVehicleInfo", "CloseTrans"], ops
record = records[1]
fields = record["fields"]
assert fields["strPicLocalPath1"] == front and fields["strPicLocalPath2"] == plate, fields
assert all(fields["strPicLocalPath%d" % n] == "" for n in range(3, 8)), fields
assert fields["strLicense"] == "苏A12345" and fields["lSpeed"] == "72", fields
attachments = record["attachments"]
assert [a["element"] for a in attachments] == ["strPicLocalPath1", "strPicLocalPath2"], attachments
for attachment, source in zip(attachments, (front, plate)):
    stored = (store / attachment["file"]).read_bytes()
    assert stored == pathlib.Path(source).read_bytes(), attachment
    assert attachment["bytes"] == len(stored), attachment
PY

# The service gone: the login fails, the example says how, sends nothing more and exits 1.
kill "$serve"; wait "$serve" 2>/dev/null || true; serve=
status=0 # reset for the second run
out=$("$example" "$url" "$front" 2>&1) || status=$?
echo "$out"
[ "$status" = 1 ] || fail "against no service the example exited $status"
grep -Eqx 'InitTrans: 1199\^.* \(failed, status 0x[0-9A-F]{8}\)' <<<"$out" || fail "the failed login's report"
! grep -q '^SyncWriteVehicleInfo' <<<"$out" || fail "an upload after a failed login"
echo "ok: $(basename "$example")"
