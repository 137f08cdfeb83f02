#!/usr/bin/env bash
# The Windows edition, cross-built and tried under Wine, 32-bit as thoroughly as 64-bit (called
# by scripts/ci-extra.sh, or by hand after scripts/test.sh has built build/tools/korvane):
#   1. the packages (scripts/install-deps.sh --windows: mingw-w64, Wine with its 32-bit loader
#      wine32:i386 on dpkg's i386 architecture, wixl) and pugixml's source (Debian's source
#      package, fetched with a private apt list; nothing is added to the system);
#   2. for 64-bit (x86_64) and 32-bit (i686) Windows: korvane.dll with its import libraries, its
#      MSI (and a newer one, for the upgrade) and the test programs;
#   3. for each bitness, in a Wine prefix of its own (win64, win32) made after the packages are
#      in, every program started by that bitness's loader by its full path (/usr/lib/wine/wine64,
#      /usr/lib/wine/wine): regsvr32; a VBScript host (cscript) runs a whole session against
#      `korvane serve` on loopback, and the service's store is checked record by record; the C++
#      client reads the registry and the type library back and runs a session through IDispatch,
#      as a host whose ANSI code page is 1252 and as one whose code page is 936 (the agent's own
#      Chinese messages as each reads them); the platform-free test tables of tests/ and the
#      golden requests and the text-mode log (korvane_win_tests.exe, googletest; rows not run
#      under Wine listed with their reason); the time-outs against a stub that answers late or
#      in pieces; the form host (korvane_form_host.exe, under Xvfb: the control placed on a
#      window and in-place activated, a sink on its event source, the VBScript session through
#      IDispatch and the store checked alike, persistence, the property page by the properties
#      verb, and nothing held afterwards); regsvr32 /u,
#      and the registry's classes are as before; then the MSI: msiexec /i /qn, the VBScript
#      session, msiexec /x /qn, and the registry and Program Files are as before;
#   4. in the 64-bit prefix also: the about box shown under Xvfb and photographed, and the form
#      host's window and property frame (docs/about-box.png, docs/form-host.png,
#      docs/property-page.png unless KORVANE_SCREENSHOT_DIR is set); a 32-bit host on 64-bit Windows
#      (WoW64: syswow64\regsvr32 and syswow64\cscript with the 32-bit DLL); both DLLs registered
#      side by side and unregistered in either order, each bitness's host creating the control
#      exactly while its own DLL is registered, and the registry as before the pair; and the two
#      installers together: both installed, the C interface used from the installed files (a
#      mingw C program of each bitness built out of tree against the installed header and each
#      import library, a session against `korvane serve`), removed in either order (the other
#      bitness's host still creating the control, its registration whole, and once both are
#      gone the software registry as before), a newer 64-bit installer over an older one (one
#      product left), and a deleted DLL repaired.
# (After the builds: korvane.dll of each bitness exports exactly the functions of korvane.h.)
# Prints the table of steps (step | bitness | verdict | time) and closes with "N passed, N
# failed" over the steps. KORVANE_WIN_DIR names the work folder (default build-windows/),
# KORVANE_BUILD_DIR the Linux build with the korvane tool.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${KORVANE_WIN_DIR:-$root/build-windows}
linux_build=${KORVANE_BUILD_DIR:-$root/build}
shots=${KORVANE_SCREENSHOT_DIR:-$root/docs}
mkdir -p "$work/logs"
logs=$work/logs

# Wine's loaders by their full paths: with wine32 installed, plain `wine` is the 32-bit loader
# even in a 64-bit prefix, and wine64 is not on PATH.
W64=/usr/lib/wine/wine64
W32=/usr/lib/wine/wine

passed=0
failed=0
table=()
# row NAME BITS KIND command...: runs the command with its output in logs/NAME-BITS.log and puts
# the step's verdict and time in the table. KIND says what decides: rc (the exit status), count
# (the closing "N passed, N failed" line, none failed: under Wine a script's exit status says
# nothing), gtest (the exit status and googletest's PASSED line). Returns 0 when it passed.
row() {
  local name=$1 bits=$2 kind=$3
  shift 3
  local log=$logs/$name-$bits.log start end rc verdict line n
  start=$(date +%s.%N)
  "$@" >"$log" 2>&1
  rc=$?
  end=$(date +%s.%N)
  case $kind in
    rc) if [ "$rc" -eq 0 ]; then verdict=pass; else verdict="FAIL (exit $rc)"; fi ;;
    count)
      line=$(tr -d '\r' <"$log" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -1)
      if [ -z "$line" ]; then verdict="FAIL (no closing line)"
      elif [ "$(echo "$line" | cut -d' ' -f3)" = 0 ]; then verdict="pass (${line%% *} checks)"
      else verdict="FAIL ($line)"; fi ;;
    gtest)
      # (No "grep -q" in a pipe: under pipefail, tr killed by SIGPIPE would turn a hit into a miss.)
      n=$(tr -d '\r' <"$log" | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p')
      if [ "$rc" -eq 0 ] && [ -n "$n" ]; then verdict="pass ($n tests)"; else verdict="FAIL (exit $rc)"; fi ;;
  esac
  table+=("$(printf '| %-24s | %-6s | %-26s | %7.1f s |' "$name" "$bits" "$verdict" "$(echo "$end - $start" | bc)")")
  if [[ $verdict == pass* ]]; then
    passed=$((passed + 1))
    return 0
  fi
  failed=$((failed + 1))
  echo "---- $name ($bits) failed; its log ends:"
  tail -30 "$log" | tr -d '\r'
  return 1
}
print_table() {
  echo "---- steps (step | bitness | verdict | time)"
  printf '%s\n' "${table[@]}"
}
fail_now() {
  echo "windows: $1"
  print_table
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
}
total_start=$(date +%s.%N)

# --- 1. Packages and pugixml's source -------------------------------------------------------------
row install-deps all rc ./scripts/install-deps.sh --windows || fail_now "cannot install the packages"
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
row pugixml-source all rc fetch_pugixml || fail_now "cannot fetch pugixml's source package"
pugixml=$(ls -d "$work"/apt/source/pugixml-*/ | head -1)

# --- 2. Builds ------------------------------------------------------------------------------------
build() {  # build ARCH DIR
  cmake -S . -B "$2" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-$1.cmake -DCMAKE_BUILD_TYPE=Release \
    -DKORVANE_PUGIXML_SOURCE="$pugixml" &&
    cmake --build "$2" -j"${KORVANE_JOBS:-$(nproc)}" --target korvane_dll korvane_msi korvane_msi_next korvane_client korvane_form_host korvane_win_tests
}
row build x86_64 rc build x86_64 "$work/win64" || fail_now "the 64-bit build failed"
row build i686 rc build i686 "$work/win32" || fail_now "the 32-bit build failed"
# korvane.dll exports every function korvane.h declares (korvane.def lists them), but the Linux
# module's registry folder and ProgID look-up, and nothing else.
c_exports() {  # c_exports OBJDUMP DLL
  local want have
  want=$(grep -oE 'KORVANE_API [^(;]*\(' include/korvane/korvane.h | sed -E 's/.*[ *]([A-Za-z_0-9]+)\($/\1/' |
    grep -v '^__' | grep -vxE 'korvane_set_registry|korvane_clsid_from_progid' | sort)
  have=$("$1" -p "$2" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/{/Ordinal/d;s/^.*\] //p}' | sort)
  echo "$(echo "$want" | wc -l) functions declared, $(echo "$have" | wc -l) exported"
  diff <(echo "$want") <(echo "$have")
}
row c-exports x86_64 rc c_exports x86_64-w64-mingw32-objdump "$work/win64/korvane.dll"
row c-exports i686 rc c_exports i686-w64-mingw32-objdump "$work/win32/korvane.dll"
if [ ! -x "$linux_build/tools/korvane" ]; then
  row build-linux-tool linux rc bash -c "cmake -S . -B '$linux_build' >/dev/null && cmake --build '$linux_build' -j$(nproc) --target korvane" ||
    fail_now "the korvane tool did not build"
fi
korvane=$linux_build/tools/korvane

# --- 3. Wine ----------------------------------------------------------------------------------------
export WINEDEBUG=-all
export HOME=$work/wine/home XDG_CACHE_HOME=$work/wine/home/.cache XDG_CONFIG_HOME=$work/wine/home/.config
export XDG_DATA_HOME=$work/wine/home/.local/share
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$work/wine" && mkdir -p "$HOME"
service_pid=""
stub_pid=""
xvfb_pid=""
prefixes=()
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  [ -n "$stub_pid" ] && kill "$stub_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  local prefix
  for prefix in "${prefixes[@]}"; do WINEPREFIX=$prefix wineserver -k 2>/dev/null; done
}
trap cleanup EXIT

# A Windows path for a file here (drive Z: is the root); cscript reads "/path" as a switch.
winpath() {
  local path
  path=$(realpath -m "$1")
  echo "Z:${path//\//\\}"
}

media=$work/media
rm -rf "$media" && mkdir -p "$media"
for i in 1 2 3; do head -c $((1000 * i + 7)) /dev/urandom >"$media/pic$i.jpg"; done
head -c 70000 /dev/urandom >"$media/clip.avi"
winmedia=$(winpath "$media")
device=3201050001
sync_time="2026-12-16 08:00:00"

# A fresh `korvane serve` with its own store for each session: sets store and key.
store=""
key=""
start_service() {  # start_service NAME
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  store=$work/store-$1
  rm -rf "$store" && mkdir -p "$store"
  rm -f "$logs/serve-$1.out"  # not the key of an earlier run
  "$korvane" serve --listen 127.0.0.1:0 --store "$store" --sync-time "$sync_time" \
    >"$logs/serve-$1.out" 2>"$logs/serve-$1.err" &
  service_pid=$!
  key=""
  for _ in $(seq 100); do
    key=$(sed -n 's/^device key: //p' "$logs/serve-$1.out" 2>/dev/null)
    [ -n "$key" ] && return 0
    sleep 0.1
  done
  return 1
}

# The stub service of the time-outs and of a login reply whose session id is not all digits.
rm -f "$work/stub.port"
python3 tests/windows/login_stub.py "$work/stub.port" &
stub_pid=$!
for _ in $(seq 50); do [ -s "$work/stub.port" ] && break; sleep 0.1; done
stub=http://127.0.0.1:$(cat "$work/stub.port")
bad_session_key=$("$korvane" key encode "$stub/badsid")

# The registry's classes as one text (the 64-bit view holds the 32-bit one under Wow6432Node).
export_classes() {  # export_classes LOADER NAME
  "$1" reg export 'HKLM\Software\Classes' "$work/$2.reg" /y >/dev/null 2>&1
  iconv -f UTF-16LE -t UTF-8 "$work/$2.reg" | tr -d '\r' >"$work/$2.txt"
}
# Nothing of the component left since BEFORE: none of its identifiers, ProgIDs or its file, and
# nothing else added (Wine's own late registrations aside, which are printed).
ours='F9133207-EC8F-4783-90CC-9F3BCB772115|11DA1743-B152-491F-9A75-26DB815DBB2A|C1E68792-2D23-4C83-8D69-A65E20C9F5F6|E3DA69E5-A0FB-424F-9A1F-5536A223D692|055B5529-D44A-4160-AEF2-4491BFAF86B8|KORVANE\.|korvane\.dll'
registry_as_before() {  # registry_as_before LOADER BEFORE AFTER
  export_classes "$1" "$3"
  if grep -qiE "$ours" "$work/$3.txt"; then
    echo "FAIL something of the component is left in the registry:"
    grep -iE "$ours" "$work/$3.txt" | head -20
    return 1
  fi
  if cmp -s "$work/$2.txt" "$work/$3.txt"; then
    echo "PASS the registry's classes are as before"
  else
    echo "PASS nothing of the component left; Wine or its installer changed these meanwhile:"
    diff "$work/$2.txt" "$work/$3.txt" | grep -E '^[<>] \[' | head -10
  fi
  return 0
}

# A display for the steps that show windows: Xvfb, with the wineserver started anew under it
# (a wineserver keeps the display it started with). There is no window manager, so Wine draws
# the title bars itself (Managed=N) and a key goes to the window given the focus.
display_on() {  # display_on LOADER
  "$1" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
  wineserver -k
  wineserver -w
  Xvfb :87 -screen 0 800x600x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
  xvfb_pid=$!
  sleep 1
  export DISPLAY=:87
}
display_off() {
  unset DISPLAY
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
  wineserver -k
  wineserver -w
  wineserver -p 60
}
# Waits for a window named so (a bound, not a measure), photographs it into FILE unless FILE is
# "", and presses Return in it. Fails when no such window shows.
photograph() {  # photograph NAME_PATTERN FILE
  local window="" _
  for _ in $(seq 120); do
    window=$(xdotool search --name "$1" 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.5
  done
  [ -z "$window" ] && { echo "no window named $1"; return 1; }
  sleep 0.5
  if [ -n "$2" ]; then
    mkdir -p "$(dirname "$2")"
    import -window "$window" "$2" && echo "screenshot: $2"
  fi
  xdotool windowfocus "$window"
  xdotool key Return
  sleep 0.5
}

# The about box under Xvfb: shown by AboutBox twice, the first photographed, each closed with
# Return.
about_box() {  # about_box LOADER
  local loader=$1
  display_on "$loader"
  timeout 120 "$loader" cscript //nologo "$(winpath tests/windows/about_box.vbs)" >"$logs/about-box-script.log" 2>&1 &
  local script=$! shown=0
  photograph '^About Korvane Control$' "$shots/about-box.png" && shown=$((shown + 1)) &&
    photograph '^About Korvane Control$' "" && shown=$((shown + 1))
  wait "$script"
  cat "$logs/about-box-script.log"
  echo "dialogs seen: $shown"
  display_off
  [ "$shown" = 2 ]
}

# The form host under Xvfb (it makes windows, which Wine cannot without a display): the
# control placed on its window, the VBScript session through IDispatch, the property page by
# the verb. "photo": the form and the property frame photographed (docs/form-host.png,
# docs/property-page.png), each let go of with Return; "close": the host closes the frame.
form_host() {  # form_host LOADER HOST_EXE photo|close
  local loader=$1 exe=$2 mode=$3
  display_on "$loader"
  timeout 240 "$loader" "$exe" "$device" "$key" "$winmedia" "$sync_time" "$mode" &
  local host=$! rc
  if [ "$mode" = photo ]; then
    photograph '^Korvane form host$' "$shots/form-host.png" &&
      photograph 'Korvane Control' "$shots/property-page.png"
  fi
  wait "$host"
  rc=$?
  display_off
  return $rc
}
form_session() {  # form_session BITS LOADER HOST_EXE photo|close
  start_service "form-host-$1" || { row form-host "$1" rc false; return 1; }
  row form-host "$1" count form_host "$2" "$3" "$4"
  row form-store "$1" count python3 tests/windows/check_store.py "$store" "$media" "$winmedia" "$device"
}

# The VBScript session against a fresh service, and the service's store checked after it.
session() {  # session NAME BITS LOADER CSCRIPT
  start_service "$1" || { row "$1" "$2" rc false; return 1; }
  row "$1" "$2" count timeout 300 "$3" "$4" //nologo "$(winpath tests/windows/session.vbs)" \
    "$device" "$key" "$winmedia" "$sync_time"
  row "${1/session/store}" "$2" count python3 tests/windows/check_store.py "$store" "$media" "$winmedia" "$device"
}

# A host creates the control (create.vbs): "created" or "error N".
creates() {  # creates LOADER CSCRIPT
  "$1" "$2" //nologo "$(winpath tests/windows/create.vbs)" 2>/dev/null | tr -d '\r' | tail -1
}

# Every step for one bitness, in its own prefix.
tried_as() {  # tried_as 64|32
  local bits=$1 loader arch mode
  if [ "$bits" = 64 ]; then loader=$W64 arch=win64; else loader=$W32 arch=win32; fi
  local build=$work/win$bits
  local dll msi client
  dll=$(winpath "$build/korvane.dll")
  msi=$(winpath "$build/korvane-$bits.msi")
  client=$build/tests/windows/korvane_client.exe
  export WINEPREFIX=$work/wine/prefix$bits WINEARCH=$arch
  prefixes+=("$WINEPREFIX")
  row wine-prefix "$bits" rc bash -c "'$loader' wineboot --init && wineserver -w" || return 1
  wineserver -p 60  # one wineserver for the steps below

  # Wine registers some of its own classes when a program first needs them: a script and the
  # client's start first, so that the registry's classes before and after are comparable.
  creates "$loader" cscript >/dev/null
  if [ "$bits" = 64 ]; then creates "$W32" 'C:\windows\syswow64\cscript.exe' >/dev/null; fi
  "$loader" "$client" unregistered >/dev/null 2>&1
  export_classes "$loader" "classes-before-$bits"

  row regsvr32 "$bits" rc "$loader" regsvr32 /s "$dll"
  session vbscript-session "$bits" "$loader" cscript
  row cpp-client-cp1252 "$bits" count env LC_ALL=en_US.UTF-8 LANG=en_US.UTF-8 timeout 180 \
    "$loader" "$client" registered "$device" "$key" "$bad_session_key"
  row cpp-client-cp936 "$bits" count env LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8 timeout 180 \
    "$loader" "$client" registered "$device" "$key" "$bad_session_key"
  row win-tests "$bits" gtest timeout 900 "$loader" "$build/tests/windows/korvane_win_tests.exe"
  row timeouts "$bits" count timeout 120 "$loader" cscript //nologo "$(winpath tests/windows/timeouts.vbs)" \
    "$("$korvane" key encode "$stub/late")" "$("$korvane" key encode "$stub/trickle")" \
    "$("$korvane" key encode "$stub/slowhead")"
  if [ "$bits" = 64 ]; then row about-box "$bits" count about_box "$loader"; fi
  if [ "$bits" = 64 ]; then mode=photo; else mode=close; fi
  form_session "$bits" "$loader" "$build/tests/windows/korvane_form_host.exe" "$mode"
  row regsvr32-u "$bits" rc "$loader" regsvr32 /s /u "$dll"
  row cpp-client-after "$bits" count timeout 120 "$loader" "$client" unregistered
  row registry-after "$bits" rc registry_as_before "$loader" "classes-before-$bits" "classes-after-$bits"

  if [ "$bits" = 64 ]; then
    # A 32-bit host on 64-bit Windows: the 32-bit DLL through syswow64's regsvr32 and cscript.
    local dll32 wow='C:\windows\syswow64'
    dll32=$(winpath "$work/win32/korvane.dll")
    row regsvr32 wow64 rc "$W32" "$wow\\regsvr32.exe" /s "$dll32"
    session vbscript-session wow64 "$W32" "$wow\\cscript.exe"
    row regsvr32-u wow64 rc "$W32" "$wow\\regsvr32.exe" /s /u "$dll32"
    row registry-after wow64 rc registry_as_before "$loader" "classes-before-$bits" classes-after-wow64
    # Both bitnesses side by side, unregistered in either order.
    local order
    for order in "64 32" "32 64"; do
      row "side-by-side-${order// /-}" both count side_by_side "$dll" "$dll32" $order
    done
  fi

  # The installer: installed, used, removed.
  row msiexec-i "$bits" rc "$loader" msiexec /i "$msi" /qn
  session msi-session "$bits" "$loader" cscript
  row msiexec-x "$bits" rc msi_removed "$loader" "$msi"
  row msi-registry-after "$bits" rc registry_as_before "$loader" "classes-before-$bits" "classes-after-msi-$bits"
  if [ "$bits" = 64 ]; then installers_together "$msi" "$(winpath "$work/win32/korvane-32.msi")"; fi

  wineserver -k
  wineserver -w
}

# msiexec /x, and the installed folder is gone.
msi_removed() {  # msi_removed LOADER MSI
  "$1" msiexec /x "$2" /qn || return 1
  local left
  left=$(find "$WINEPREFIX/drive_c" -ipath '*/program files*/korvane*' 2>/dev/null)
  if [ -n "$left" ]; then
    echo "left behind: $left"
    return 1
  fi
}

# Both DLLs registered (64-bit, then 32-bit through syswow64), then unregistered in ORDER; after
# each step each bitness's host creates the control exactly while its own DLL is registered,
# and once both are gone the registry is as before the pair.
side_by_side() {  # side_by_side DLL64 DLL32 FIRST SECOND
  local dll64=$1 dll32=$2 first=$3 second=$4 ok=0 bad=0
  local wow='C:\windows\syswow64'
  export_classes "$W64" classes-before-pair
  regsvr() {  # regsvr BITS [/u]
    if [ "$1" = 64 ]; then "$W64" regsvr32 /s ${2:-} "$dll64"; else "$W32" "$wow\\regsvr32.exe" /s ${2:-} "$dll32"; fi
  }
  expect() {  # expect WHAT BITS RESULT: the host of BITS gives RESULT
    local got
    if [ "$2" = 64 ]; then got=$(creates "$W64" cscript); else got=$(creates "$W32" "$wow\\cscript.exe"); fi
    if [ "$got" = "$3" ]; then ok=$((ok + 1)); echo "PASS $1: $2-bit host: $got"
    else bad=$((bad + 1)); echo "FAIL $1: $2-bit host: $got (expected $3)"; fi
  }
  regsvr 64 && regsvr 32 || { echo "FAIL registration"; bad=$((bad + 1)); }
  expect "both registered" 64 created
  expect "both registered" 32 created
  regsvr "$first" /u || { echo "FAIL unregistering $first-bit"; bad=$((bad + 1)); }
  expect "$first-bit unregistered" "$first" "error 429"
  expect "$first-bit unregistered" "$second" created
  # What the other bitness still needs: its path of the type library and the interfaces.
  local entry
  for entry in "TypeLib\\{C1E68792-2D23-4C83-8D69-A65E20C9F5F6}\\3.6\\0\\win$second" \
               "Interface\\{E3DA69E5-A0FB-424F-9A1F-5536A223D692}\\TypeLib"; do
    if "$W64" reg query "HKCR\\$entry" "/reg:$second" >/dev/null 2>&1; then
      ok=$((ok + 1)); echo "PASS $first-bit unregistered: the $second-bit view keeps $entry"
    else
      bad=$((bad + 1)); echo "FAIL $first-bit unregistered: the $second-bit view lost $entry"
    fi
  done
  regsvr "$second" /u || { echo "FAIL unregistering $second-bit"; bad=$((bad + 1)); }
  expect "both unregistered" 64 "error 429"
  expect "both unregistered" 32 "error 429"
  if registry_as_before "$W64" classes-before-pair "classes-after-pair-$first"; then ok=$((ok + 1)); else bad=$((bad + 1)); fi
  echo "$ok passed, $bad failed"
}

# --- Both installers on one 64-bit Windows, an upgrade and a repair --------------------------------
# The software registry (HKLM\Software, both views) as one text, with the value lines alone:
# the installer leaves its own empty keys behind once it has run, which is not a change.
export_software() {  # export_software NAME
  "$W64" reg export 'HKLM\Software' "$work/$1.reg" /y >/dev/null 2>&1
  iconv -f UTF-16LE -t UTF-8 "$work/$1.reg" | tr -d '\r' >"$work/$1.txt"
}
software_as_before() {  # software_as_before BEFORE AFTER: nothing of ours, no value added or gone
  export_software "$2"
  local changed
  if grep -qiE "$ours|Korvane" "$work/$2.txt"; then
    echo "FAIL left in the registry:"
    grep -iE "$ours|Korvane" "$work/$2.txt" | head -10
    return 1
  fi
  changed=$(diff <(grep -v '^\[' "$work/$1.txt" | grep -v '^$') <(grep -v '^\[' "$work/$2.txt" | grep -v '^$') | grep '^[<>]')
  if [ -n "$changed" ]; then
    echo "FAIL values changed:"
    echo "$changed" | head -10
    return 1
  fi
  echo "PASS the registry is as before"
}
# What the installers share and each bitness's own, checked in the checks' counters ok and bad.
pass_if() {  # pass_if WHAT command...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then ok=$((ok + 1)); echo "PASS $what"; else bad=$((bad + 1)); echo "FAIL $what"; fi
}
host_gives() {  # host_gives WHAT BITS RESULT: the host of BITS creates the control, or not
  local got
  if [ "$2" = 64 ]; then got=$(creates "$W64" cscript); else got=$(creates "$W32" 'C:\windows\syswow64\cscript.exe'); fi
  if [ "$got" = "$3" ]; then ok=$((ok + 1)); echo "PASS $1: $2-bit host: $got"
  else bad=$((bad + 1)); echo "FAIL $1: $2-bit host: $got (expected $3)"; fi
}
reg_is() {  # reg_is BITS KEY VALUE: the default value of KEY in the BITS view
  local value  # (read whole first: "grep -q" in a pipe under pipefail can turn a hit into a miss)
  value=$("$W64" reg query "HKCR\\$2" /ve "/reg:$1" 2>/dev/null | tr -d '\r')
  [[ $value$'\n' == *"REG_SZ    $3"$'\n'* ]]
}
# The registration a bitness's hosts need, whole in its own view.
registration_whole() {  # registration_whole WHAT BITS
  local lib='TypeLib\{C1E68792-2D23-4C83-8D69-A65E20C9F5F6}\3.6' dir
  if [ "$2" = 64 ]; then dir='C:\Program Files\Korvane'; else dir='C:\Program Files (x86)\Korvane'; fi
  pass_if "$1: the $2-bit view's ProgID" reg_is "$2" 'KORVANE.KorvaneCtr3.6\CLSID' '{F9133207-EC8F-4783-90CC-9F3BCB772115}'
  pass_if "$1: the $2-bit view's class module" reg_is "$2" 'CLSID\{F9133207-EC8F-4783-90CC-9F3BCB772115}\InprocServer32' "$dir\korvane.dll"
  pass_if "$1: the type library's name" reg_is "$2" "$lib" 'Korvane ActiveX Control module'
  pass_if "$1: the type library's flags" reg_is "$2" "$lib\FLAGS" 10
  pass_if "$1: the type library's $2-bit path" reg_is "$2" "$lib\0\win$2" "$dir\korvane.dll"
}
# Both installers installed (64-bit, then 32-bit), each bitness's hosts creating the control.
pair_installed() {  # pair_installed MSI64 MSI32
  ok=0 bad=0
  pass_if "the 64-bit installer" "$W64" msiexec /i "$1" /qn
  pass_if "the 32-bit installer" "$W64" msiexec /i "$2" /qn
  host_gives "both installed" 64 created
  host_gives "both installed" 32 created
  registration_whole "both installed" 64
  registration_whole "both installed" 32
  echo "$ok passed, $bad failed"
}
# The pair removed in ORDER: after the first, the other bitness's hosts still create the control
# and its registration is whole; after the second, the registry is as before the pair.
pair_removed() {  # pair_removed MSI64 MSI32 FIRST SECOND
  local first=$3 second=$4 msi_first msi_second
  if [ "$first" = 64 ]; then msi_first=$1 msi_second=$2; else msi_first=$2 msi_second=$1; fi
  ok=0 bad=0
  pass_if "the $first-bit installer removed" "$W64" msiexec /x "$msi_first" /qn
  host_gives "$first-bit removed" "$first" "error 429"
  host_gives "$first-bit removed" "$second" created
  registration_whole "$first-bit removed" "$second"
  pass_if "the $second-bit installer removed" "$W64" msiexec /x "$msi_second" /qn
  host_gives "both removed" 64 "error 429"
  host_gives "both removed" 32 "error 429"
  pass_if "both removed: the registry as before" software_as_before software-before-pair "software-after-pair-$first"
  echo "$ok passed, $bad failed"
}
# The installed products of korvane (their entries under Uninstall), as "NAME VERSION" lines.
products() {
  local key
  for key in $("$W64" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null | tr -d '\r' | grep -o '{[0-9A-F-]*}$'); do
    "$W64" reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$key" 2>/dev/null | tr -d '\r' |
      awk '/DisplayName/ { sub(/.*REG_SZ +/, ""); name = $0 } /DisplayVersion/ { sub(/.*REG_SZ +/, ""); version = $0 }
           END { if (name ~ /Korvane/) print name " " version }'
  done
}
# The 64-bit installer, then a newer one of the same upgrade code: one product left, the newer.
upgraded() {  # upgraded MSI NEXT_MSI
  ok=0 bad=0
  pass_if "the older installer" "$W64" msiexec /i "$1" /qn
  pass_if "the newer installer" "$W64" msiexec /i "$2" /qn
  local installed
  installed=$(products)
  echo "installed: ${installed:-nothing}"
  pass_if "one product left, the newer" test "$installed" = "Korvane Control $next_version (64-bit) $next_version"
  host_gives "upgraded" 64 created
  echo "$ok passed, $bad failed"
}
# The installed DLL deleted, the product repaired from its installer (REINSTALL=ALL with mode
# omus, what msiexec /fomus does; Wine's msiexec has no /f for a package), then removed: the DLL
# back and the control created, and once removed nothing left.
repaired() {  # repaired NEXT_MSI
  ok=0 bad=0
  local dll="$WINEPREFIX/drive_c/Program Files/Korvane/korvane.dll"
  rm -f "$dll"
  host_gives "the DLL deleted" 64 "error 429"
  pass_if "the repair" "$W64" msiexec /i "$1" REINSTALL=ALL REINSTALLMODE=omus /qn
  pass_if "the DLL restored" test -s "$dll"
  host_gives "repaired" 64 created
  pass_if "removed" "$W64" msiexec /x "$1" /qn
  local installed
  installed=$(products)
  pass_if "no product left (${installed:-none})" test -z "$installed"
  pass_if "removed: the registry as before" software_as_before software-before-pair software-after-upgrade
  pass_if "removed: Program Files without korvane" test ! -e "$WINEPREFIX/drive_c/Program Files/Korvane"
  echo "$ok passed, $bad failed"
}
# The C interface from the installed files: a mingw program of each bitness built out of tree
# against the installed header and each import library (MinGW's libkorvane.dll.a, MSVC's
# korvane.lib), run with the installed folder on the path, a session against `korvane serve`;
# and korvane.lib linked by lld-link as MSVC links (tests/windows/msvc_link_probe.c).
c_consumer() {  # c_consumer BITS LOADER
  local bits=$1 loader=$2 folder cc winfolder out lib exe url log
  if [ "$bits" = 64 ]; then folder='Program Files' cc=x86_64-w64-mingw32-gcc; else folder='Program Files (x86)' cc=i686-w64-mingw32-gcc; fi
  winfolder="C:\\$folder\\Korvane"
  folder="$WINEPREFIX/drive_c/$folder/Korvane"
  out=$work/c-consumer-$bits
  rm -rf "$out" && mkdir -p "$out"
  ok=0 bad=0
  url=$(sed -n 's/^listening on //p' "$logs/serve-c-consumer-$bits.out")
  local link
  for lib in libkorvane.dll.a korvane.lib; do
    exe=$out/query-${lib%%.*}.exe
    if [ "$lib" = korvane.lib ]; then link=("$folder/lib/korvane.lib"); else link=(-L"$folder/lib" -lkorvane); fi
    (cd "$out" && $cc -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$folder/include" "$root/examples/query.c" \
      "${link[@]}" -o "$exe") || { bad=$((bad + 1)); echo "FAIL built against $lib"; continue; }
    log=$out/query-${lib%%.*}.log
    WINEPATH="$winfolder" timeout 120 "$loader" "$exe" "$url" "$device" >"$log" 2>&1
    local rc=$?
    tr -d '\r' <"$log"
    pass_if "against $lib: the session answered (exit $rc)" test "$rc" = 0
    pass_if "against $lib: logged in" grep -q '^InitTrans: 0000^' "$log"
    pass_if "against $lib: the query answered" grep -q '^QueryLimitSpeed: [0-9]' "$log"
    pass_if "against $lib: logged out" grep -q '^CloseTrans: ' "$log"
  done
  # korvane.lib as MSVC's linker takes it: clang for the msvc target, lld-link, no C runtime; the
  # one kernel32 function it needs from an import library of its own.
  local target machine dlltool_m kill=""
  if [ "$bits" = 64 ]; then target=x86_64-pc-windows-msvc machine=x64 dlltool_m=i386:x86-64
  else target=i686-pc-windows-msvc machine=x86 dlltool_m=i386 kill=-k; fi
  if [ "$bits" = 64 ]; then printf 'LIBRARY kernel32.dll\nEXPORTS\n    ExitProcess\n' >"$out/kernel32.def"
  else printf 'LIBRARY kernel32.dll\nEXPORTS\n    ExitProcess@4\n' >"$out/kernel32.def"; fi
  if llvm-dlltool -m "$dlltool_m" $kill -d "$out/kernel32.def" -l "$out/kernel32.lib" &&
     clang --target="$target" -O2 -ffreestanding -fno-stack-protector -Wall -Wextra -Werror \
       -c tests/windows/msvc_link_probe.c -o "$out/probe.obj" &&
     lld-link /nologo /machine:"$machine" /entry:start /subsystem:console /nodefaultlib "$out/probe.obj" \
       "$folder/lib/korvane.lib" "$out/kernel32.lib" /out:"$out/probe.exe"; then
    WINEPATH="$winfolder" timeout 60 "$loader" "$out/probe.exe"
    local rc=$?
    pass_if "linked by lld-link against korvane.lib: it ran (exit $rc, 36 expected)" test "$rc" = 36
  else
    bad=$((bad + 1)); echo "FAIL linked by lld-link against korvane.lib"
  fi
  echo "$ok passed, $bad failed"
}
installers_together() {  # installers_together MSI64 MSI32
  local msi64=$1 msi32=$2 bits order
  creates "$W32" 'C:\windows\syswow64\cscript.exe' >/dev/null
  export_software software-before-pair
  row msi-pair-installed both count pair_installed "$msi64" "$msi32"
  for bits in 64 32; do
    start_service "c-consumer-$bits" || { row c-consumer "$bits" rc false; continue; }
    if [ "$bits" = 64 ]; then row c-consumer 64 count c_consumer 64 "$W64"; else row c-consumer 32 count c_consumer 32 "$W32"; fi
  done
  row msi-pair-removed-64-32 both count pair_removed "$msi64" "$msi32" 64 32
  row msi-pair-reinstalled both count pair_installed "$msi64" "$msi32"
  row msi-pair-removed-32-64 both count pair_removed "$msi64" "$msi32" 32 64
  # A newer installer of the 64-bit control, built beside it with a higher version.
  local next=$work/win64/korvane-64-next.msi
  next_version=$(sed -n 's/^KORVANE_MSI_NEXT_VERSION:STRING=//p' "$work/win64/CMakeCache.txt")
  row msi-upgrade 64 count upgraded "$msi64" "$(winpath "$next")"
  row msi-repair 64 count repaired "$(winpath "$next")"
}
next_version=""

tried_as 64
tried_as 32
kill "$stub_pid" 2>/dev/null
stub_pid=""

# --- Report -----------------------------------------------------------------------------------------
for bits in 64 32; do
  echo "---- the VBScript session, $bits-bit (operation | result | verdict)"
  tr -d '\r' <"$logs/vbscript-session-$bits.log" 2>/dev/null | grep '^|'
done
for bits in 64 32; do
  echo "---- the form host's session, $bits-bit (operation | result | verdict)"
  tr -d '\r' <"$logs/form-host-$bits.log" 2>/dev/null | grep '^|'
done
for log in "$logs"/*.log; do
  tr -d '\r' <"$log" | grep -E '^FAIL' | sed "s|^|$(basename "$log" .log): |"
done
echo "---- rows of the test tables not run under Wine, and why"
tr -d '\r' <"$logs/win-tests-64.log" | awk '/^\[ RUN +\]/ { name = $NF } /: Skipped$/ { getline; print "  " name ": " $0 }'
echo "---- time-outs, 64-bit (operation | result | time | verdict)"
tr -d '\r' <"$logs/timeouts-64.log" | grep '^|'
echo "---- korvane.dll and its installers"
ls -l "$work"/win64/korvane.dll "$work"/win32/korvane.dll "$work"/win64/korvane-64.msi "$work"/win32/korvane-32.msi |
  awk '{print $5, $9}'
print_table
printf 'windows total %.1f s\n' "$(echo "$(date +%s.%N) - $total_start" | bc)"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
