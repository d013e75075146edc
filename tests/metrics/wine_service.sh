#!/bin/sh
# hbainfo.exe metrics as a Windows service under Wine's service control
# manager: sc create, sc start (the service reports itself running and
# serves /metrics of the adapters of svfsim.exe), sc query, sc stop (it
# stops: the port is closed and its process ends), sc delete. Started by
# hand instead, --service refuses with exit code 1.
#
# Arguments: the wine-run script, hbainfo.exe (the simulated-host build),
# svfsim.exe, the default topology.
run=$1
exe=$2
svfsim=$3
topology=$4
. "$(dirname "$0")/../tool/wine_svfsim.sh"
: "${WINEPREFIX:?WINEPREFIX names the build tree's prefix}"
export WINEPREFIX
work=$(mktemp -d "${TMPDIR:-/tmp}/svf-wine-service.XXXXXX")
name="SvfcMetricsTest$$"
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
created=""
sim=""
cleanup() {
  if [ -n "$created" ]; then
    "$run" sc stop "$name" >/dev/null 2>&1
    "$run" sc delete "$name" >/dev/null 2>&1
  fi
  [ -n "$sim" ] && wine_svfsim_stop "$work/svfsim.txt"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wine service: FAIL: $*" >&2
  exit 1
}
# The state word of sc query ("RUNNING", "STOPPED", ...).
state() {
  "$run" sc query "$name" 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'
}
# Waits up to 30 s for the state.
wait_state() {
  for _ in $(seq 1 300); do
    [ "$(state)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
fetch() {
  python3 - "$1" <<'EOF'
import sys, urllib.request
try:
    with urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=5) as r:
        sys.stdout.write(r.read().decode())
except Exception as e:
    sys.stderr.write("%s\n" % e)
    sys.exit(1)
EOF
}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Not under the service control manager: refused.
"$run" "$exe" metrics --service --listen "127.0.0.1:$port" >"$work/direct.txt" 2>&1
code=$?
[ $code -eq 1 ] || fail "--service started by hand exited with $code: $(cat "$work/direct.txt")"

wine_svfsim_start "$run" "$work/svfsim.txt" "$svfsim" --topology "$(windows_path "$topology")" ||
  fail "svfsim.exe: $(cat "$work/svfsim.txt")"
sim=1

"$run" sc create "$name" binPath= \
  "$(windows_path "$exe") metrics --service --listen 127.0.0.1:$port --inventory-interval 1s" \
  >"$work/create.txt" 2>&1 || fail "sc create: $(cat "$work/create.txt")"
created=1
[ "$(state)" = STOPPED ] || fail "a new service is $(state), not STOPPED"
"$run" sc start "$name" >"$work/start.txt" 2>&1 || fail "sc start: $(cat "$work/start.txt")"
wait_state RUNNING || fail "the service is $(state), not RUNNING"

metrics=""
for _ in $(seq 1 300); do
  metrics=$(fetch "$port" 2>/dev/null) && break
  sleep 0.1
done
for line in \
  'svfc_port_up{adapter="Sarvel-svfmpd-1",port="0",port_wwn="2100025356412001"} 1' \
  'svfc_port_link_failure_total{adapter="Sarvel-svfmpd-1",port="0",port_wwn="2100025356412001"} 2' \
  'svfc_scrape_errors_total{call="HBA_OpenAdapter"} 0'; do
  printf '%s\n' "$metrics" | grep -qxF "$line" || fail "the service's metrics lack: $line
$metrics"
done

"$run" sc stop "$name" >"$work/stop.txt" 2>&1 || fail "sc stop: $(cat "$work/stop.txt")"
wait_state STOPPED || fail "after sc stop the service is $(state), not STOPPED"
fetch "$port" >/dev/null 2>&1 && fail "the stopped service still serves"
"$run" sc delete "$name" >"$work/delete.txt" 2>&1 || fail "sc delete: $(cat "$work/delete.txt")"
created=""
# The manager removes a deleted service once no handle to it is open any
# more: a moment later.
gone=""
for _ in $(seq 1 300); do
  "$run" sc query "$name" >/dev/null 2>&1 || { gone=1; break; }
  sleep 0.1
done
[ -n "$gone" ] || fail "the deleted service is still there"
echo "wine service: passed"
