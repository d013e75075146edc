#!/bin/sh
# hbainfo.exe snapshot under Wine, as a user runs it: through the product
# DLL on a machine without adapters, a valid and empty topology that the
# simulated host serves; through the simulated-host DLL, the file written
# whole (and replaced whole on a second run), replayed with --sim and
# captured again: equal apart from the header; and Ctrl-C in the middle of
# a capture, which leaves no file.
# Arguments: the wine-run script, the product hbainfo.exe, the product
# SVFCAPI2.dll, the simulated-host hbainfo.exe, the default topology.
run=$1
product=$2
productDll=$3
simhost=$4
topology=$5
dir=$(mktemp -d "${TMPDIR:-/tmp}/wine-snapshot.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "wine snapshot: $*" >&2
  exit 1
}
windows() { printf 'Z:%s' "$1" | tr / '\\'; }

# Through the product DLL: no adapters, and a topology all the same.
out=$("$run" "$product" --library "$(windows "$productDll")" snapshot \
  -o "$(windows "$dir/empty.json")" 2>"$dir/err.txt") ||
  fail "the product's snapshot exited with $?: $(cat "$dir/err.txt")"
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -qF "Snapshot of 0 adapters written to" ||
  fail "the product's snapshot reports: $out"
python3 - "$dir/empty.json" <<'EOF' || fail "the empty snapshot is not an empty topology"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["format"] == 1, d["format"]
assert d["ports"] == [] and d["osDevices"] == [], d
assert d["snapshot"]["adapters"] == [] and d["snapshot"]["failedCalls"] == []
assert d["snapshot"]["calls"] == {"planned": 2, "made": 2}, d["snapshot"]["calls"]
EOF
out=$("$run" "$simhost" --sim="$(windows "$dir/empty.json")" adapters --json) ||
  fail "the empty snapshot is not served: exit $?"
printf '%s\n' "$out" | grep -q '"adapters": \[\]' ||
  fail "the empty snapshot's replay lists adapters: $out"

# Through the simulated-host DLL: the default topology, captured twice
# into one file (the second run replaces it), then its replay captured.
first=$(windows "$dir/first.json")
for i in 1 2; do
  "$run" "$simhost" --sim snapshot -o "$first" >"$dir/out.txt" 2>&1 ||
    fail "snapshot $i exited with $?: $(cat "$dir/out.txt")"
done
grep -qF "Snapshot of 2 adapters written to $first" "$dir/out.txt" ||
  fail "snapshot reports: $(cat "$dir/out.txt")"
"$run" "$simhost" --sim="$first" snapshot -o "$(windows "$dir/second.json")" \
  >"$dir/out.txt" 2>&1 || fail "the replay's snapshot exited with $?: $(cat "$dir/out.txt")"
ls -A "$dir" | grep -v -x -e empty.json -e first.json -e second.json \
  -e err.txt -e out.txt && fail "files left beside the snapshots"
python3 - "$dir/first.json" "$dir/second.json" <<'EOF' || fail "the replay's snapshot differs"
import json, sys
a, b = (json.load(open(f)) for f in sys.argv[1:3])
assert len(a["snapshot"]["failedCalls"]) == 5, a["snapshot"]["failedCalls"]
assert a["snapshot"]["failedCalls"] == b["snapshot"]["failedCalls"]
del a["snapshot"], b["snapshot"]
assert a == b
EOF

# Ctrl-C (SIGINT under Wine) while every REPORT LUNS is held 2 s: exit
# code 130, the reason, and no file of its own left in the folder.
mkdir "$dir/cut"
python3 - "$topology" "$dir/slow.json" <<'EOF' || fail "cannot write the slow topology"
import json, sys
t = json.load(open(sys.argv[1]))
t["ports"][0]["adapter"]["faults"] = [
    {"command": "scsiPassThrough", "cdb": "0xa0", "delayMs": 2000}]
json.dump(t, open(sys.argv[2], "w"))
EOF
SVF_WINE_EXEC=1 "$run" "$simhost" --sim="$(windows "$dir/slow.json")" snapshot \
  -o "$(windows "$dir/cut/machine.json")" >"$dir/out.txt" 2>"$dir/err.txt" &
capture=$!
# Well into the capture: Wine starts in a second or two, the four held
# REPORT LUNS take 8 s.
sleep 5
kill -INT "$capture"
wait "$capture"
code=$?
[ "$code" -eq 130 ] || fail "Ctrl-C: exit code $code, not 130: $(cat "$dir/err.txt")"
# (the console's line ends are CR LF)
tr -d '\r' <"$dir/err.txt" |
  grep -qxF "hbainfo: snapshot interrupted: nothing written" ||
  fail "Ctrl-C: $(cat "$dir/err.txt")"
[ -z "$(ls -A "$dir/cut")" ] || fail "Ctrl-C left files: $(ls -A "$dir/cut")"
echo "wine snapshot: passed"
