#!/bin/sh
# svfsim makes no directory but the default endpoint's own (/run/svfhba),
# and removes that one again at stop; a socket in a directory that does
# not exist is refused (exit 2, the directory named) and nothing is made.
# The default endpoint is tried in a private mount namespace with a tmpfs
# on /run, so the machine's /run is never touched; that part needs root
# and unshare and is skipped (77) without them, after the first part.
#
# Arguments: svfsim, the topology.
svfsim=$1
topology=$2
fail() {
  echo "svfsim dirs: FAIL: $*" >&2
  exit 1
}
unset SVFHBA_HOST

missing=${TMPDIR:-/tmp}/svfsim-no-such-dir-$$
"$svfsim" --topology "$topology" --socket "$missing/a/host.sock" >/dev/null 2>"$missing.err"
rc=$?
err=$(cat "$missing.err")
rm -f "$missing.err"
[ $rc -eq 2 ] || fail "a missing directory: exit $rc ($err)"
case "$err" in
  *"the directory $missing/a of the endpoint $missing/a/host.sock does not exist"*) ;;
  *) fail "a missing directory: $err" ;;
esac
[ -e "$missing" ] && fail "$missing was made"

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "svfsim dirs: the default endpoint skipped (needs root and unshare)"
  exit 77
fi
unshare -m --propagation private sh -c '
  svfsim=$1 topology=$2
  mount -t tmpfs tmpfs /run || exit 77
  "$svfsim" --topology "$topology" >/dev/null 2>&1 &
  sim=$!
  for _ in $(seq 1 300); do
    [ -S /run/svfhba/host.sock ] && break
    sleep 0.05
  done
  [ -S /run/svfhba/host.sock ] || { kill $sim; echo "no socket"; exit 1; }
  [ "$(stat -c %a /run/svfhba)" = 755 ] || { kill $sim; echo "mode"; exit 1; }
  kill -TERM $sim
  wait $sim
  [ -e /run/svfhba ] && { ls -la /run/svfhba; echo "/run/svfhba is left"; exit 1; }
  # A directory that was there before stays.
  mkdir /run/svfhba
  "$svfsim" --topology "$topology" >/dev/null 2>&1 &
  sim=$!
  for _ in $(seq 1 300); do
    [ -S /run/svfhba/host.sock ] && break
    sleep 0.05
  done
  kill -TERM $sim
  wait $sim
  [ -d /run/svfhba ] || { echo "a directory made by another was removed"; exit 1; }
  exit 0
' sh "$svfsim" "$topology"
rc=$?
[ $rc -eq 77 ] && exit 77
[ $rc -eq 0 ] || fail "the default endpoint's directory (exit $rc)"
echo "svfsim dirs: passed"
