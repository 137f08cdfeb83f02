#!/usr/bin/env bash
# A client of another toolkit, generated from `korvane wsdl`, calls all eighteen operations
# against `korvane serve` with the settings docs/interop.md states for it:
#   toolkit_session.sh gsoap KORVANE   wsdl2h and soapcpp2 (Debian's gsoap), g++ -lgsoap++
#   toolkit_session.sh axis KORVANE    WSDL2Java of Axis 1.4 (Debian's libaxis-java), javac, java
# The client program itself is written from the WSDL by toolkit_client.py; every reply must
# begin with 0000, and the service must have stored eighteen records.
set -euo pipefail
toolkit=$1
korvane=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
serve=
cleanup() {
  if [ -n "$serve" ]; then kill "$serve" 2>/dev/null || true; wait "$serve" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

"$korvane" serve --listen 127.0.0.1:0 --store "$work/store" >"$work/serve.out" 2>"$work/serve.err" &
serve=$!
for _ in $(seq 100); do grep -q '^store: ' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/serve.out")
key=$(sed -n 's/^device key: //p' "$work/serve.out")
[ -n "$url" ] || { cat "$work/serve.err"; fail "korvane serve did not start"; }
"$korvane" wsdl --endpoint "$url" >"$work/korvane.wsdl"
cd "$work"

case "$toolkit" in
  gsoap)
    # Stubs from the WSDL as they come; the client passes each operation's SOAPAction.
    wsdl2h -o korvane.h korvane.wsdl >wsdl2h.log 2>&1 || { cat wsdl2h.log; fail "wsdl2h"; }
    if grep -i 'warning' wsdl2h.log; then fail "wsdl2h warned"; fi
    soapcpp2 -C -L -x -I/usr/share/gsoap/import korvane.h >soapcpp2.log 2>&1 || { cat soapcpp2.log; fail "soapcpp2"; }
    python3 "$here/toolkit_client.py" gsoap korvane.wsdl client.cpp
    g++ -O0 -w -o client client.cpp soapC.cpp soapClient.cpp -lgsoap++ || fail "the client does not build"
    run=(./client "$url" 3201050001 "$key")
    ;;
  axis)
    cp=$(printf '/usr/share/java/%s.jar:' axis jaxrpc saaj wsdl4j commons-discovery commons-logging \
           javax.activation javax.mail)
    java -cp "$cp" org.apache.axis.wsdl.WSDL2Java -o generated korvane.wsdl >wsdl2java.log 2>&1 ||
      { cat wsdl2java.log; fail "WSDL2Java"; }
    if grep 'WARNING' wsdl2java.log; then fail "WSDL2Java warned"; fi
    python3 "$here/toolkit_client.py" axis korvane.wsdl Client.java
    mkdir classes
    javac -nowarn -d classes -cp "$cp" Client.java generated/korvane/*.java 2>javac.log ||
      { cat javac.log; fail "the client does not build"; }
    run=(java -cp "classes:$cp" Client "$url" 3201050001 "$key")
    ;;
  *) fail "toolkit gsoap or axis, not $toolkit" ;;
esac

set +e
"${run[@]}" >calls.out 2>calls.err
status=$?
set -e
cat calls.out
[ "$status" = 0 ] || { cat calls.err; fail "$toolkit client exited $status"; }
[ "$(grep -c ': 0000^' calls.out)" = 18 ] || fail "not every one of the 18 calls succeeded"
records=$(wc -l <"$work/store/records.jsonl")
[ "$records" = 18 ] || fail "the service stored $records records, not 18"
echo "$toolkit client: 18 of 18 operations answered 0000"
