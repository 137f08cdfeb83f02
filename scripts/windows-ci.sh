#!/usr/bin/env bash
# The Windows edition, cross-built and tried under Wine (called by scripts/ci-extra.sh, or by
# hand after scripts/test.sh has built build/tools/korvane):
#   1. the Wine and mingw-w64 packages (scripts/install-deps.sh --windows) and pugixml's source
#      (Debian's source package, fetched with a private apt list; nothing is added to the system);
#   2. korvane.dll and the test programs for 64-bit Windows, and korvane.dll for 32-bit (i686);
#   3. in a fresh Wine prefix: regsvr32; the C++ client reads the registry and the type library
#      back and runs a session through IDispatch; a VBScript host (cscript) runs a whole session
#      against `korvane serve` on loopback, printed as a table, and the service's store is
#      checked record by record; the client again as a host whose ANSI code page is 936; the
#      platform-free test tables of tests/ (refusals, hostile replies, ...) and the golden
#      requests (korvane_win_tests.exe, googletest), rows not run under Wine listed with their
#      reason; the about box is shown under Xvfb and photographed (docs/about-box.png when
#      KORVANE_SCREENSHOT_DIR is not set); regsvr32 /u, and the registry is as before.
# Prints each step's time and closes with "N passed, N failed". KORVANE_WIN_DIR names the work
# folder (default build-windows/), KORVANE_BUILD_DIR the Linux build with the korvane tool.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${KORVANE_WIN_DIR:-$root/build-windows}
linux_build=${KORVANE_BUILD_DIR:-$root/build}
shots=${KORVANE_SCREENSHOT_DIR:-$root/docs}
mkdir -p "$work/logs"
logs=$work/logs

passed=0
failed=0
timings=()
step() {  # step NAME command...: runs it with its output in logs/NAME.log, times it
  local name=$1
  shift
  local start end rc
  start=$(date +%s.%N)
  "$@" >"$logs/$name.log" 2>&1
  rc=$?
  end=$(date +%s.%N)
  timings+=("$(printf '%-26s %6.1f s  rc=%s' "$name" "$(echo "$end - $start" | bc)" "$rc")")
  return $rc
}
# Adds the closing "N passed, N failed" line of a log to the totals; a log without one failed.
count() {
  local name=$1 line
  line=$(tr -d '\r' <"$logs/$name.log" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -1)
  if [ -z "$line" ]; then
    echo "$name: no closing line; its log ends:"
    tail -20 "$logs/$name.log"
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + ${line%% *}))
  failed=$((failed + $(echo "$line" | cut -d' ' -f3)))
}
fail_now() {
  echo "windows: $1; the log ends:"
  tail -40 "$logs/$2.log"
  printf '%s\n' "${timings[@]}"
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
}
total_start=$(date +%s.%N)

# --- 1. Packages and pugixml's source -------------------------------------------------------------
step install-deps ./scripts/install-deps.sh --windows || fail_now "cannot install the packages" install-deps
fetch_pugixml() {
  local apt=$work/apt
  [ -f "$apt/pugixml.ok" ] && return 0
  rm -rf "$apt" && mkdir -p "$apt/lists/partial" "$apt/source"
  echo "deb-src http://deb.debian.org/debian bookworm main" >"$apt/sources.list"
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
              -o Dir::State::Lists="$apt/lists" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get -q "${opts[@]}" update && (cd "$apt/source" && apt-get -q "${opts[@]}" source pugixml) &&
    touch "$apt/pugixml.ok"
}
step pugixml-source fetch_pugixml || fail_now "cannot fetch pugixml's source package" pugixml-source
pugixml=$(ls -d "$work"/apt/source/pugixml-*/ | head -1)

# --- 2. Builds ------------------------------------------------------------------------------------
build() {  # build ARCH DIR TARGETS...
  local arch=$1 dir=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-$arch.cmake -DCMAKE_BUILD_TYPE=Release \
    -DKORVANE_PUGIXML_SOURCE="$pugixml" && cmake --build "$dir" -j"$(nproc)" --target "$@"
}
step build-win64 build x86_64 "$work/win64" korvane_dll korvane_client korvane_win_tests ||
  fail_now "the 64-bit build failed" build-win64
step build-win32 build i686 "$work/win32" korvane_dll || fail_now "the 32-bit build failed" build-win32
if [ ! -x "$linux_build/tools/korvane" ]; then
  step build-linux-tool bash -c "cmake -S . -B '$linux_build' >/dev/null && cmake --build '$linux_build' -j$(nproc) --target korvane" ||
    fail_now "the korvane tool did not build" build-linux-tool
fi

# --- 3. Wine ----------------------------------------------------------------------------------------
export WINEPREFIX=$work/wine/prefix WINEARCH=win64 WINEDEBUG=-all
export HOME=$work/wine/home XDG_CACHE_HOME=$work/wine/home/.cache XDG_CONFIG_HOME=$work/wine/home/.config
export XDG_DATA_HOME=$work/wine/home/.local/share
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$work/wine" && mkdir -p "$HOME"
service_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wineserver -k 2>/dev/null
}
trap cleanup EXIT
step wine-prefix bash -c 'wineboot --init && wineserver -w' || fail_now "wineboot failed" wine-prefix
wineserver -p 60  # one wineserver for the steps below

dll=$work/win64/korvane.dll
media=$work/media
store=$work/store
rm -rf "$media" "$store" && mkdir -p "$media" "$store"
for i in 1 2 3; do head -c $((1000 * i + 7)) /dev/urandom >"$media/pic$i.jpg"; done
head -c 70000 /dev/urandom >"$media/clip.avi"
winmedia=$(winepath -w "$media")

"$linux_build/tools/korvane" serve --listen 127.0.0.1:0 --store "$store" --sync-time "2026-12-16 08:00:00" \
  >"$logs/serve.out" 2>"$logs/serve.err" &
service_pid=$!
for _ in $(seq 50); do grep -q '^device key:' "$logs/serve.out" 2>/dev/null && break; sleep 0.1; done
key=$(sed -n 's/^device key: //p' "$logs/serve.out")
[ -n "$key" ] || fail_now "korvane serve did not start" serve
device=3201050001

# Wine registers some of its own classes when a program first needs them: one script and the
# client's start first, so that the registry's classes before and after are comparable.
wine cscript //nologo "$(winepath -w tests/windows/about_box.vbs)" >/dev/null 2>&1
wine "$work/win64/tests/windows/korvane_client.exe" unregistered >/dev/null 2>&1
wine reg export 'HKLM\Software\Classes' "$work/classes-before.reg" /y >/dev/null 2>&1
step regsvr32 wine regsvr32 "$(winepath -w "$dll")" || fail_now "regsvr32 failed" regsvr32
# cscript reads "/path" as a switch: scripts go by their Windows path.
step vbscript-session timeout 180 wine cscript //nologo "$(winepath -w tests/windows/session.vbs)" \
  "$device" "$key" "$winmedia" "2026-12-16 08:00:00"
count vbscript-session
step stored-records python3 tests/windows/check_store.py "$store" "$media" "$winmedia" "$device"
count stored-records
step cpp-client timeout 180 wine "$work/win64/tests/windows/korvane_client.exe" registered "$device" "$key"
count cpp-client
# A host whose ANSI code page is 936 (Wine takes it from the locale): the agent's own Chinese
# messages reach it as the same characters.
step cpp-client-cp936 env LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8 timeout 180 \
  wine "$work/win64/tests/windows/korvane_client.exe" registered "$device" "$key"
count cpp-client-cp936
# The platform-free test tables of tests/, built from the same files for Windows: the golden
# requests, the refusals and the hostile replies, through WinHTTP to the loopback test service
# of tests/support (on Winsock there).
step win-tests timeout 600 wine "$work/win64/tests/windows/korvane_win_tests.exe"
win_tests_rc=$?
# The time-outs under Wine, against a stub service that answers late, in pieces, or with its
# headers a byte at a time.
rm -f "$work/stub.port"
python3 tests/windows/login_stub.py "$work/stub.port" &
stub_pid=$!
for _ in $(seq 50); do [ -s "$work/stub.port" ] && break; sleep 0.1; done
stub=http://127.0.0.1:$(cat "$work/stub.port")
step timeouts timeout 120 wine cscript //nologo "$(winepath -w tests/windows/timeouts.vbs)" \
  "$("$linux_build/tools/korvane" key encode "$stub/late")" "$("$linux_build/tools/korvane" key encode "$stub/trickle")" \
  "$("$linux_build/tools/korvane" key encode "$stub/slowhead")"
count timeouts
kill "$stub_pid" 2>/dev/null
# The program's exit status decides (googletest exits 1 when a test fails), and its closing
# line must be there. (No "grep -q" in a pipe here: under pipefail, tr killed by SIGPIPE when
# grep stops early would turn a found FAILED line into a pass.)
n=$(tr -d '\r' <"$logs/win-tests.log" | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p')
if [ "$win_tests_rc" -eq 0 ] && [ -n "$n" ]; then
  passed=$((passed + n))
  echo "$n passed, 0 failed" >>"$logs/win-tests.log"
else
  echo "win-tests failed; the log ends:"
  tail -30 "$logs/win-tests.log"
  failed=$((failed + 1))
fi

# The about box under Xvfb: shown by AboutBox, photographed, closed with Return. There is no
# window manager, so Wine draws the title bar itself (Managed=N) and the key goes to the
# dialog given the focus. The wineserver must start with the display.
about_box() {
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
  wineserver -k
  wineserver -w
  Xvfb :87 -screen 0 800x600x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
  xvfb_pid=$!
  sleep 1
  export DISPLAY=:87
  timeout 120 wine cscript //nologo "$(winepath -w tests/windows/about_box.vbs)" >"$logs/about-box-script.log" 2>&1 &
  local script=$! window="" shown=0
  for round in 1 2; do
    window=""
    for _ in $(seq 120); do
      window=$(xdotool search --name '^About Korvane Control$' 2>/dev/null | head -1)
      [ -n "$window" ] && break
      sleep 0.5
    done
    [ -z "$window" ] && break
    shown=$((shown + 1))
    sleep 0.5
    if [ "$round" = 1 ]; then
      mkdir -p "$shots"
      import -window "$window" "$shots/about-box.png" && echo "screenshot: $shots/about-box.png"
    fi
    xdotool windowfocus "$window"
    xdotool key Return
    sleep 0.5
  done
  wait "$script"
  cat "$logs/about-box-script.log"
  echo "dialogs seen: $shown"
  unset DISPLAY
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
  wineserver -k
  [ "$shown" = 2 ]
}
step about-box about_box
count about-box
wineserver -p 60

step regsvr32-u wine regsvr32 /u "$(winepath -w "$dll")" || fail_now "regsvr32 /u failed" regsvr32-u
step cpp-client-after timeout 120 wine "$work/win64/tests/windows/korvane_client.exe" unregistered
count cpp-client-after
wine reg export 'HKLM\Software\Classes' "$work/classes-after.reg" /y >/dev/null 2>&1
# Nothing of the component is left: none of its identifiers, ProgIDs or its file, and nothing
# added since before regsvr32 (Wine's own late registrations aside, which are printed).
iconv -f UTF-16LE -t UTF-8 "$work/classes-before.reg" >"$work/classes-before.txt"
iconv -f UTF-16LE -t UTF-8 "$work/classes-after.reg" >"$work/classes-after.txt"
ours='F9133207-EC8F-4783-90CC-9F3BCB772115|11DA1743-B152-491F-9A75-26DB815DBB2A|C1E68792-2D23-4C83-8D69-A65E20C9F5F6|E3DA69E5-A0FB-424F-9A1F-5536A223D692|055B5529-D44A-4160-AEF2-4491BFAF86B8|KORVANE\.|korvane\.dll'
if grep -qiE "$ours" "$work/classes-after.txt"; then
  echo "FAIL regsvr32 /u left something of the component behind:"
  grep -iE "$ours" "$work/classes-after.txt" | head -20
  failed=$((failed + 1))
else
  passed=$((passed + 1))
  if cmp -s "$work/classes-before.txt" "$work/classes-after.txt"; then
    echo "PASS regsvr32 /u: the registry's classes are as before regsvr32" | tee -a "$logs/regsvr32-u.log"
  else
    echo "PASS regsvr32 /u: nothing of the component left; Wine changed these meanwhile:" | tee -a "$logs/regsvr32-u.log"
    diff "$work/classes-before.txt" "$work/classes-after.txt" | grep -E '^[<>] \[' | head -10
  fi
fi

# --- Report -----------------------------------------------------------------------------------------
echo "---- the VBScript session (operation | result | verdict)"
tr -d '\r' <"$logs/vbscript-session.log" | grep '^|'
for log in stored-records cpp-client cpp-client-cp936 win-tests timeouts about-box cpp-client-after; do
  tr -d '\r' <"$logs/$log.log" | grep -E '^FAIL' | sed "s/^/$log: /"
done
echo "---- rows of the test tables not run under Wine, and why"
tr -d '\r' <"$logs/win-tests.log" | awk '/^\[ RUN +\]/ { name = $NF } /: Skipped$/ { getline; print "  " name ": " $0 }'
echo "---- time-outs (operation | result | time | verdict)"
tr -d '\r' <"$logs/timeouts.log" | grep '^|'
echo "---- korvane.dll"
ls -l "$work/win64/korvane.dll" "$work/win32/korvane.dll" | awk '{print $5, $9}'
echo "32-bit: built only; this machine's kernel runs no 32-bit x86 program, so Wine's 32-bit loader cannot start."
echo "---- times"
printf '%s\n' "${timings[@]}"
printf 'windows total %.1f s\n' "$(echo "$(date +%s.%N) - $total_start" | bc)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
