# Sourced by the Wine tests that need svfsim.exe running in the
# background (tests/tool/wine_smoke.sh, tests/packages/msi_test.sh).
#
# wine_svfsim_start RUN OUTPUT SVFSIM.EXE ARGS...  starts it and waits until
#   it serves (1 when it does not); $wine_svfsim is then its process, which
#   scripts/wine-run's SVF_WINE_EXEC=1 makes svfsim.exe itself.
# wine_svfsim_stop OUTPUT  stops it with SIGINT, its Ctrl-C under Wine, so
#   that it removes its registry values; 1 when it did not stop so.
wine_svfsim_start() {
  _run=$1
  _out=$2
  shift 2
  SVF_WINE_EXEC=1 "$_run" "$@" >"$_out" 2>&1 &
  wine_svfsim=$!
  for _ in $(seq 1 300); do
    grep -q "svfsim: serving" "$_out" 2>/dev/null && return 0
    sleep 0.1
  done
  kill -INT "$wine_svfsim" 2>/dev/null
  wait "$wine_svfsim" 2>/dev/null
  return 1
}
wine_svfsim_stop() {
  kill -INT "$wine_svfsim" 2>/dev/null
  wait "$wine_svfsim" 2>/dev/null
  grep -q "svfsim: stopped (Ctrl-C)" "$1"
}
