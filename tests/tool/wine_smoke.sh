#!/bin/sh
# hbainfo.exe under Wine, beside the simulated-host DLL: the report over
# the default topology served inside the tool (--sim), and the exit code
# for a missing adapter host. Arguments: the wine-run script, hbainfo.exe.
run=$1
exe=$2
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
  "1  RSCN     0x5   N_Port page 0x010400" \
  "1  LIP_OCCURRED  0x1"; do
  printf '%s\n' "$out" | grep -qF "$line" || fail "missing: $line"
done

SVFHBA_HOST='\\.\pipe\svfhba-nobody-serves-this' "$run" "$exe" >/dev/null 2>&1
code=$?
[ "$code" -eq 3 ] || fail "without a host the exit code is $code, not 3"
echo "wine smoke: passed"
