#!/usr/bin/env bash
# korvane serve over https (--tls-cert/--tls-key) with a test CA the agent is told to trust
# (its ca_bundle option, --ca-bundle of the tool): a call and the demo's whole session, DIME
# uploads included, succeed; without the CA the agent refuses the certificate; the page is
# served over https too; the client's own key share is taken and a second connection resumes the
# first one's session. Then the TLS policy, with a client that would take anything: TLS 1.0
# and 1.1 and static-RSA key exchange are refused, TLS 1.2 with ECDHE and TLS 1.3 served.
#   https_session.sh KORVANE
set -euo pipefail
korvane=$1
work=$(mktemp -d)
serve=
cleanup() {
  if [ -n "$serve" ]; then kill "$serve" 2>/dev/null || true; wait "$serve" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

# A test CA and a certificate it signed for 127.0.0.1.
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
openssl req -x509 $ec -keyout "$work/ca.key" -out "$work/ca.pem" -subj /CN=korvane-test-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl req -new $ec -keyout "$work/server.key" -out "$work/server.csr" -subj /CN=127.0.0.1 2>/dev/null
openssl x509 -req -days 2 -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.pem" -extfile "$work/server.ext" 2>/dev/null

"$korvane" serve --listen 127.0.0.1:0 --store "$work/store" --tls-cert "$work/server.pem" \
  --tls-key "$work/server.key" >"$work/serve.out" 2>"$work/serve.err" &
serve=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/serve.out")
case "$url" in https://127.0.0.1:*/) ;; *) cat "$work/serve.err"; fail "serve printed \"$url\"";; esac

# Trusted through the CA bundle: one call, then the whole session.
out=$("$korvane" call QueryLimitSpeed lpszCarType=02 --device 3201050001 --endpoint "$url" --ca-bundle "$work/ca.pem")
[ "$out" = "0000^60" ] || fail "call with the CA bundle printed \"$out\""
"$korvane" demo --endpoint "$url" --dir "$work/demo" --ca-bundle "$work/ca.pem" >"$work/demo.out" 2>&1 ||
  { cat "$work/demo.out"; fail "the demo over https"; }
grep -q 'All 18 operations succeeded' "$work/demo.out" || fail "the demo over https"

# Not trusted without it: the agent's TLS failure (exit 60), nothing sent.
set +e
out=$("$korvane" call QueryLimitSpeed --device 3201050001 --endpoint "$url" 2>&1)
status=$?
set -e
# Under a user-mode emulator (a tool built for another CPU than /bin/sh's) both ends of the
# handshake are emulated and may outlast the login's fixed 3 s time-out before the certificate
# is refused: that time-out is taken there, and only there.
if [ "$(od -An -tx1 -j18 -N2 "$korvane")" != "$(od -An -tx1 -j18 -N2 /bin/sh)" ] && [ "$status" = 28 ]; then
  echo "note: under a user-mode emulator the login timed out before the certificate was refused"
else
  [ "$status" = 60 ] || fail "call without the CA bundle exited $status (60: TLS): $out"
  case "$out" in *"1199^The secure connection to the service failed"*) ;; *) fail "call without the CA bundle: $out";; esac
fi

# The page over https, with its policy.
page=$(/usr/bin/python3 - "$url" "$work/ca.pem" <<'PY'
import ssl, sys, urllib.request
with urllib.request.urlopen(sys.argv[1], context=ssl.create_default_context(cafile=sys.argv[2])) as r:
    print(r.headers["Content-Security-Policy"])
    print(r.read().decode())
PY
)
case "$page" in "default-src 'none'"*inspector.js*) ;; *) fail "the page over https: $page";; esac
records=$(wc -l <"$work/store/records.jsonl")
[ "$records" = 21 ] || fail "$records records stored, expected 21 (3 + 18)"

# Handshakes a device pays for. The service takes the key share the client sent for the group it
# prefers, whichever allowed group that is (a HelloRetryRequest would add a round trip to every
# call), and a second connection resumes the first one's session from its ticket.
port=${url#https://127.0.0.1:}; port=${port%/}
# client's groups, most preferred first | group the service must take
while IFS='|' read -r groups expected; do
  openssl s_client -connect "127.0.0.1:$port" -tls1_3 -groups "$groups" -CAfile "$work/ca.pem" -msg \
    </dev/null >"$work/groups.out" 2>&1 || true
  hellos=$(grep -c '^>>> .*, ClientHello$' "$work/groups.out" || true)
  grep -q "^Server Temp Key: $expected" "$work/groups.out" && [ "$hellos" = 1 ] ||
    { cat "$work/groups.out"; fail "TLS 1.3 with groups $groups: $hellos ClientHello(s), expected one and $expected"; }
done <<'TABLE'
X25519:P-256|X25519
P-256:X25519|ECDH, prime256v1
P-384:X25519|ECDH, secp384r1
TABLE
# TLS 1.3 tickets come after the handshake: the first client asks for the WSDL and reads until
# the service closes, so that its ticket has arrived however slowly the service runs.
printf 'GET /?wsdl HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' |
  openssl s_client -connect "127.0.0.1:$port" -tls1_3 -CAfile "$work/ca.pem" -sess_out "$work/session.pem" \
    -ign_eof >"$work/first.out" 2>&1 || { cat "$work/first.out"; fail "the first TLS 1.3 connection"; }
openssl s_client -connect "127.0.0.1:$port" -tls1_3 -CAfile "$work/ca.pem" -sess_in "$work/session.pem" \
  </dev/null >"$work/second.out" 2>&1 || { cat "$work/second.out"; fail "the second TLS 1.3 connection"; }
grep -q '^Reused, TLSv1\.3' "$work/second.out" || { cat "$work/second.out"; fail "the second connection did not resume the first one's session"; }

# The TLS policy, on a service with an RSA certificate (static RSA needs one to be offered).
kill "$serve"; wait "$serve" 2>/dev/null || true; serve=
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/rsa.key" -out "$work/rsa.pem" \
  -subj /CN=127.0.0.1 2>/dev/null
"$korvane" serve --listen 127.0.0.1:0 --store "$work/store-rsa" --tls-cert "$work/rsa.pem" \
  --tls-key "$work/rsa.key" >"$work/serve-rsa.out" 2>"$work/serve-rsa.err" &
serve=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/serve-rsa.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's|^listening on https://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/serve-rsa.out")
[ -n "$port" ] || fail "serve with the RSA certificate: $(cat "$work/serve-rsa.err")"
# version and cipher options of the client | served?
while IFS='|' read -r options expected; do
  if openssl s_client -connect "127.0.0.1:$port" $options </dev/null >"$work/tls.out" 2>&1 &&
     grep -q '^New, TLSv1\.[23], Cipher is [A-Z]' "$work/tls.out"; then
    got=served
  else
    got=refused
  fi
  [ "$got" = "$expected" ] || { cat "$work/tls.out"; fail "TLS with $options: $got, expected $expected"; }
done <<'TABLE'
-tls1 -cipher ALL:@SECLEVEL=0|refused
-tls1_1 -cipher ALL:@SECLEVEL=0|refused
-tls1_2 -cipher AES256-SHA:@SECLEVEL=0|refused
-tls1_2 -cipher AES128-GCM-SHA256:@SECLEVEL=0|refused
-tls1_2 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0|refused
-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256|served
-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305|served
-tls1_3|served
TABLE
echo "https: a call and the demo's 18 operations through a trusted test CA; refused without it; the page served;"
echo "       TLS 1.0, 1.1, static RSA and CBC refused, TLS 1.2 with ECDHE and AEAD and TLS 1.3 served;"
echo "       the client's key share taken without a HelloRetryRequest, a session resumed from its ticket"
