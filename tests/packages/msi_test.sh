#!/bin/sh
# The MSI as an administrator uses it, under Wine in the build tree's
# prefix: msiexec /i /qn puts SVFCAPI2.dll into the system directory,
# hbainfo.exe under Program Files (its folder at the end of the system's
# PATH) and the "LibraryFile" value under HKLM\SOFTWARE\SNIA\HBA\SVFCHB,
# and registers the metrics exporter's service SvfcMetrics, stopped; the
# installed hbainfo.exe, which finds the DLL by that value, reports no
# adapter on a machine without Sarvel adapters, and takes "/?" for help;
# no svfsim.exe is installed, which the product DLL cannot use. The
# feature Simulator (ADDLOCAL=ALL) adds svfsim.exe with the library built
# for it and that library's hbainfo.exe, which lists the simulated
# adapters. msiexec /x /qn removes the service and leaves the registry
# key, the system directory, Program Files and PATH as they were. Twice:
# with no SVFCHB key before, and with a "DebugFile" value an administrator
# set, which stays. Then a second build of the same version installed
# over the first: one product listed, the second build's files.
#
# Arguments: the wine-run script, the .msi, a second build of it.
run=$1
msi=$2
rebuild=${3:-}
. "$(dirname "$0")/../tool/wine_svfsim.sh"
: "${WINEPREFIX:?WINEPREFIX names the build tree's prefix}"
export WINEPREFIX
work=$(mktemp -d "${TMPDIR:-/tmp}/svf-msi-test.XXXXXX")
installed=""
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
# The prefix is given back as it was: a SNIA key the test made is removed
# whole, a DebugFile value it set is removed.
"$run" reg query 'HKLM\SOFTWARE\SNIA' >/dev/null 2>&1 && had_key=1 || had_key=""
"$run" reg query 'HKLM\SOFTWARE\SNIA\HBA\SVFCHB' /v DebugFile >/dev/null 2>&1 &&
  had_debugfile=1 || had_debugfile=""
set_debugfile=""
restore() {
  [ -n "$installed" ] && "$run" msiexec /x "$(windows_path "$msi")" /qn >/dev/null 2>&1
  installed=""
  if [ -n "$set_debugfile" ]; then
    "$run" reg delete 'HKLM\SOFTWARE\SNIA\HBA\SVFCHB' /v DebugFile /f >/dev/null 2>&1
    set_debugfile=""
  fi
  [ -n "$had_key" ] || "$run" reg delete 'HKLM\SOFTWARE\SNIA' /f >/dev/null 2>&1
}
cleanup() {
  restore
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "msi test: FAIL: $*" >&2
  exit 1
}
key='HKLM\SOFTWARE\SNIA'
sys32="$WINEPREFIX/drive_c/windows/system32"
pf="$WINEPREFIX/drive_c/Program Files"
envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
snapshot() {
  "$run" reg query "$key" /s 2>/dev/null | tr -d '\r' >"$1.reg"
  # (Wine's removal of the folder leaves the ";" before it, which
  # Windows takes too: a trailing ";" is not compared.)
  "$run" reg query "$envkey" /v PATH 2>/dev/null | tr -d '\r' | sed 's/;*$//' >"$1.path"
  ls -A "$sys32" >"$1.sys32"
  (cd "$pf" && find . | sort) >"$1.pf"
}

cases="fresh debugfile"
# An administrator's own DebugFile is not overwritten for the second case.
[ -n "$had_debugfile" ] && cases="fresh"
for case in $cases; do
  echo "msi test: $case"
  if [ $case = debugfile ]; then
    set_debugfile=1
    "$run" reg add 'HKLM\SOFTWARE\SNIA\HBA\SVFCHB' /v DebugFile /t REG_SZ \
      /d 'C:\svf\trace.log' /f >/dev/null 2>&1 || fail "reg add DebugFile"
  fi
  snapshot "$work/before"

  features=""
  # The developers' feature in the second case.
  [ $case = debugfile ] && features="ADDLOCAL=ALL"
  "$run" msiexec /i "$(windows_path "$msi")" /qn $features || fail "msiexec /i exited with $?"
  installed=1
  "$run" reg query 'HKLM\SOFTWARE\SNIA\HBA\SVFCHB' /v LibraryFile 2>/dev/null | tr -d '\r' |
    grep -q 'LibraryFile    REG_SZ    C:\\windows\\system32\\SVFCAPI2.dll' ||
    fail "no LibraryFile value: $("$run" reg query 'HKLM\SOFTWARE\SNIA' /s 2>&1)"
  [ -f "$sys32/SVFCAPI2.dll" ] || fail "no SVFCAPI2.dll in the system directory"
  for f in hbainfo.exe hbainfo.txt svfsim.txt guide.md; do
    [ -f "$pf/Sarvel/SVFCAPI2/$f" ] || fail "no Program Files\\Sarvel\\SVFCAPI2\\$f"
  done
  # The text manuals split no command or option across two lines, and
  # show each example on a line of its own.
  for f in hbainfo.txt svfsim.txt; do
    if tr -d '\r' <"$pf/Sarvel/SVFCAPI2/$f" | grep -n -- '-$' >"$work/split.txt"; then
      fail "$f splits words at a hyphen: $(cat "$work/split.txt")"
    fi
  done
  tr -d '\r' <"$pf/Sarvel/SVFCAPI2/hbainfo.txt" | grep -qx '           hbainfo list' ||
    fail "hbainfo.txt: no example line 'hbainfo list'"
  # The product has no simulator beside it.
  [ -e "$pf/Sarvel/SVFCAPI2/svfsim.exe" ] && fail "svfsim.exe beside the product's hbainfo.exe"
  if [ $case = debugfile ]; then
    for f in svfsim.exe SVFCAPI2.dll hbainfo.exe default.json; do
      [ -f "$pf/Sarvel/SVFCAPI2/simulator/$f" ] || fail "no simulator\\$f"
    done
  else
    [ -e "$pf/Sarvel/SVFCAPI2/simulator" ] && fail "the simulator is installed without being asked for"
  fi
  # hbainfo.exe on the PATH.
  "$run" reg query "$envkey" /v PATH 2>/dev/null | tr -d '\r' |
    grep -qi 'C:\\Program Files\\Sarvel\\SVFCAPI2\\\?$' ||
    fail "the tools' folder is not on PATH: $("$run" reg query "$envkey" /v PATH 2>&1)"
  if [ $case = debugfile ]; then
    "$run" reg query 'HKLM\SOFTWARE\SNIA\HBA\SVFCHB' /v DebugFile >/dev/null 2>&1 ||
      fail "the install lost DebugFile"
  fi
  [ -f "$pf/Sarvel/SVFCAPI2/monitoring/svfc-alerts.yml" ] || fail "no alert rules"
  # The metrics exporter's service: registered, stopped, started by hand.
  "$run" sc query SvfcMetrics 2>&1 | tr -d '\r' | grep -q 'STATE *: *1 *STOPPED' ||
    fail "the service SvfcMetrics: $("$run" sc query SvfcMetrics 2>&1)"
  svc='HKLM\System\CurrentControlSet\Services\SvfcMetrics'
  "$run" reg query "$svc" /v Start 2>/dev/null | tr -d '\r' | grep -q 'REG_DWORD *0x3$' ||
    fail "SvfcMetrics does not start by hand: $("$run" reg query "$svc" 2>&1)"
  # (Windows Installer quotes the program's path; Wine's does not.)
  "$run" reg query "$svc" /v ImagePath 2>/dev/null | tr -d '\r' |
    grep -qE 'Program Files\\Sarvel\\SVFCAPI2\\hbainfo\.exe"? metrics --service --listen 127\.0\.0\.1:18140$' ||
    fail "SvfcMetrics runs: $("$run" reg query "$svc" /v ImagePath 2>&1)"

  # The installed hbainfo.exe finds the DLL by LibraryFile. The machine
  # has no Sarvel adapter: the product library reports none, which is no
  # failure.
  dir='C:\Program Files\Sarvel\SVFCAPI2'
  "$run" "$dir\\hbainfo.exe" >"$work/none.txt" 2>&1 ||
    fail "hbainfo.exe without adapters exited with $?: $(cat "$work/none.txt")"
  tr -d '\r' <"$work/none.txt" | grep -qx 'Adapters: 0' || fail "without adapters: $(cat "$work/none.txt")"
  "$run" "$dir\\hbainfo.exe" '/?' >"$work/help.txt" 2>&1 || fail "hbainfo.exe /? exited with $?"
  grep -q 'Usage: hbainfo' "$work/help.txt" || fail "hbainfo.exe /?: $(cat "$work/help.txt")"
  "$run" "$dir\\hbainfo.exe" --version >"$work/version.txt" 2>&1
  version=$?
  [ $version -eq 0 ] || fail "hbainfo.exe --version exited with $version"
  tr -d '\r' <"$work/version.txt" | grep -q '^hbainfo 2.0.0.15$' || fail "version: $(cat "$work/version.txt")"
  tr -d '\r' <"$work/version.txt" |
    grep -q '^Library: C:\\windows\\system32\\SVFCAPI2.dll (Sarvel Corporation 2.0.0.15, built ' ||
    fail "library: $(cat "$work/version.txt")"
  if [ $case = debugfile ]; then
    # The developers' simulator: svfsim.exe and the hbainfo.exe of the
    # library built for it.
    sim="$dir\\simulator"
    wine_svfsim_start "$run" "$work/svfsim.txt" "$sim\\svfsim.exe" \
      --topology "$sim\\default.json" --socket '\\.\pipe\svfhba-msi-test' ||
      fail "svfsim.exe: $(cat "$work/svfsim.txt")"
    SVFHBA_HOST='\\.\pipe\svfhba-msi-test' "$run" "$sim\\hbainfo.exe" \
      --library "$sim\\SVFCAPI2.dll" adapters --names >"$work/names.txt" 2>&1
    names=$?
    wine_svfsim_stop "$work/svfsim.txt" || fail "svfsim.exe: $(cat "$work/svfsim.txt")"
    [ $names -eq 0 ] || fail "simulator\\hbainfo.exe adapters --names exited with $names: $(cat "$work/names.txt")"
    grep -q "0  Sarvel-svfmpd-1" "$work/names.txt" && grep -q "1  Sarvel-svfmpd-2" "$work/names.txt" ||
      fail "simulator\\hbainfo.exe does not list the adapters: $(cat "$work/names.txt")"
  fi

  "$run" msiexec /x "$(windows_path "$msi")" /qn || fail "msiexec /x exited with $?"
  installed=""
  "$run" sc query SvfcMetrics >/dev/null 2>&1 && fail "the service SvfcMetrics is left"
  snapshot "$work/after"
  for part in reg path sys32 pf; do
    cmp -s "$work/before.$part" "$work/after.$part" ||
      fail "$part differs after the uninstall: $(diff "$work/before.$part" "$work/after.$part")"
  done
  restore
done
# A second build of the same version over the first: the first is
# removed (one product listed), the files are the second's.
if [ -n "$rebuild" ]; then
  echo "msi test: a second build over the first"
  snapshot "$work/before"
  "$run" msiexec /i "$(windows_path "$msi")" /qn || fail "msiexec /i exited with $?"
  installed=1
  "$run" msiexec /i "$(windows_path "$rebuild")" /qn || fail "msiexec /i of the second build exited with $?"
  msi=$rebuild
  "$run" reg query "$uninstall" /s 2>/dev/null | tr -d '\r' >"$work/uninstall.txt"
  products=$(grep -c 'DisplayName.*Sarvel SVFCAPI2' "$work/uninstall.txt")
  [ "$products" -eq 1 ] || fail "$products products listed: $(grep -B3 Sarvel "$work/uninstall.txt")"
  tr -d '\r' <"$pf/Sarvel/SVFCAPI2/guide.md" | grep -q "Second build of this version" ||
    fail "the files are the first build's"
  "$run" msiexec /x "$(windows_path "$msi")" /qn || fail "msiexec /x exited with $?"
  installed=""
  snapshot "$work/after"
  for part in reg path sys32 pf; do
    cmp -s "$work/before.$part" "$work/after.$part" ||
      fail "$part differs after the uninstall: $(diff "$work/before.$part" "$work/after.$part")"
  done
fi
echo "msi test: passed"
