#!/bin/sh
# hbainfo.exe under Wine, beside the simulated-host DLL: the report over
# the default topology served inside the tool (--sim) with statistics and
# the name server, the LUN table, an INQUIRY and a READ CAPACITY that gets
# CHECK CONDITION, one link service, the exit code for a missing adapter
# host, --sim refused while svfsim.exe serves the same prefix, and events
# --watch over svfsim.exe driven by svfsim.exe ctl.
# Arguments: the wine-run script, hbainfo.exe, svfsim.exe, the default
# topology.
run=$1
exe=$2
svfsim=$3
topology=$4
dir=$(mktemp -d "${TMPDIR:-/tmp}/wine-smoke.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "wine smoke: $*" >&2
  exit 1
}

out=$("$run" "$exe" --sim) || fail "hbainfo.exe --sim exited with $?"
printf '%s\n' "$out"
for line in \
  "Adapter 0: Sarvel-svfmpd-1" \
  "Adapter 1: Sarvel-svfmpd-2" \
  "Node WWN            20:00:02:53:56:41:20:01" \
  "Node WWN            20:00:02:53:56:41:10:02" \
  "3  50:25:35:60:00:00:40:01  50:25:35:60:00:00:40:00  0x010700" \
  "1  RSCN     0x5   fabric change (RSCN), N_Port page 0x010400" \
  "1  LIP_OCCURRED  0x1   loop initialisation (LIP)" \
  "      Link failures               2" \
  "      Input requests    18230" \
  "    0x010400  50:25:35:60:00:00:10:01  50:25:35:60:00:00:10:00" \
  "    not attached to a fabric (L_Port)"; do
  printf '%s\n' "$out" | grep -qF "$line" || fail "missing: $line"
done

# The LUN table, alone and in the summary, an INQUIRY, and a READ
# CAPACITY that gets CHECK CONDITION.
luns=$("$run" "$exe" --sim luns 2>"$dir/err.txt") || fail "hbainfo.exe --sim luns exited with $?"
printf '%s\n' "$luns"
[ -s "$dir/err.txt" ] && fail "luns wrote to a standard error that is not a terminal: $(cat "$dir/err.txt")"
for line in \
  '\\.\PhysicalDrive4  0/0/3  0x010400  50:25:35:60:00:00:10:01  0003000000000000  disk' \
  '-                   0/1/2  0x010500  50:25:35:60:00:00:20:01  0002000000000000  disk' \
  '\\.\TAPE0           0/2/0  0x010600  50:25:35:60:00:00:30:01  0000000000000000  tape' \
  '\\.\Changer0        0/3/0  0x010700  50:25:35:60:00:00:40:01  0000000000000000  changer' \
  '\\.\PhysicalDrive9  0/1/0  0x0000e4  50:25:35:60:00:00:60:01  0000000000000000  disk'; do
  printf '%s\n' "$luns" | grep -qF -e "$line" || fail "luns is missing: $line"
done
printf '%s\n' "$out" | grep -qF '\\.\PhysicalDrive8  0/0/1  0x0000e8' ||
  fail "the summary has no LUN table"
inq=$("$run" "$exe" --sim inquiry 0 50:25:35:60:00:00:10:01 1 --page 0x80) ||
  fail "hbainfo.exe inquiry exited with $?"
printf '%s\n' "$inq"
printf '%s\n' "$inq" | grep -qF 'Serial number  SV0010010001' || fail "inquiry: no serial number"
"$run" "$exe" --sim readcap 0 50:25:35:60:00:00:10:01 3 >/dev/null 2>"$dir/err.txt"
code=$?
[ "$code" -eq 1 ] || fail "readcap of a unit becoming ready exited with $code, not 1"
grep -qF 'NOT READY, LOGICAL UNIT IS IN PROCESS OF BECOMING READY' "$dir/err.txt" ||
  fail "readcap: the sense data is not in words: $(cat "$dir/err.txt")"

# One link service: the link error status block of a remote port.
out=$("$run" "$exe" rls 0 50:25:35:60:00:00:10:01 --id 0x010400 --sim) ||
  fail "hbainfo.exe rls exited with $?"
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -qF "    Invalid transmission words  5" ||
  fail "rls: missing the link error status block"

SVFHBA_HOST='\\.\pipe\svfhba-nobody-serves-this' "$run" "$exe" >/dev/null 2>&1
code=$?
[ "$code" -eq 3 ] || fail "without a host the exit code is $code, not 3"
# A path that starts with "/" is a path, not a Windows-style option.
"$run" "$exe" --sim /nonexistent/x.json >/dev/null 2>"$dir/err.txt"
code=$?
[ "$code" -eq 2 ] || fail "--sim /nonexistent/x.json exited with $code, not 2"
grep -q "/nonexistent/x.json" "$dir/err.txt" || fail "the path is not named: $(cat "$dir/err.txt")"

# One simulated host per machine (prefix): with svfsim.exe serving, --sim
# refuses with exit code 3 and says why.
pipe='\\.\pipe\svfhba-wine-smoke'
. "$(dirname "$0")/wine_svfsim.sh"
wine_svfsim_start "$run" "$dir/svfsim.txt" "$svfsim" \
  --topology "Z:$(printf %s "$topology" | tr / '\\')" --socket "$pipe" ||
  fail "svfsim.exe does not serve: $(cat "$dir/svfsim.txt")"
"$run" "$exe" --sim >/dev/null 2>"$dir/err.txt"
code=$?
SVFHBA_HOST="$pipe" "$run" "$exe" adapters --names >"$dir/names.txt" 2>&1
names=$?
# events --watch over svfsim.exe, which svfsim.exe ctl drives meanwhile:
# the topology's queued events and the port going offline arrive with the
# library's first poll (20 s).
SVFHBA_HOST="$pipe" SVF_WINE_EXEC=1 "$run" "$exe" events --watch --duration 24 \
  >"$dir/watch.txt" 2>"$dir/watch-err.txt" &
watcher=$!
for _ in $(seq 1 300); do
  grep -q "hbainfo: watching" "$dir/watch-err.txt" 2>/dev/null && break
  sleep 0.1
done
"$run" "$svfsim" ctl --socket "$pipe" port-state 2 offline >"$dir/ctl.txt" 2>&1 ||
  fail "svfsim.exe ctl port-state failed: $(cat "$dir/ctl.txt")"
wait "$watcher"
watched=$?
cat "$dir/watch.txt"
wine_svfsim_stop "$dir/svfsim.txt" ||
  fail "svfsim.exe did not stop on Ctrl-C: $(cat "$dir/svfsim.txt")"
[ "$code" -eq 3 ] || fail "--sim beside svfsim.exe exited with $code, not 3"
grep -q "another simulated host" "$dir/err.txt" || fail "no reason given: $(cat "$dir/err.txt")"
[ "$names" -eq 0 ] && grep -q "Sarvel-svfmpd-2" "$dir/names.txt" ||
  fail "hbainfo.exe does not list svfsim.exe's adapters: $(cat "$dir/names.txt")"
[ "$watched" -eq 0 ] || fail "events --watch exited with $watched: $(cat "$dir/watch-err.txt")"
for line in \
  "Sarvel-svfmpd-1  port offline" \
  "Sarvel-svfmpd-1  fabric change (RSCN), fabric port 0x010400" \
  "Sarvel-svfmpd-1  link incident: RLIR, header 11 10 04 20, incident port 50:25:35:60:00:00:10:01" \
  "Sarvel-svfmpd-2  port online"; do
  grep -qF "$line" "$dir/watch.txt" || fail "events --watch missed: $line"
done
echo "wine smoke: passed"
