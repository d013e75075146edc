#!/bin/sh
# The Debian package as an administrator uses it: dpkg -i, then the
# distribution's SNIA loader (libhbaapi2) and hbainfo reach the adapters of
# the installed svfsim serving the default topology on the default
# endpoint with no step of their own (the package registered the library
# in /etc/hba.conf), the socket and the store of named objects of the
# group svfhba that the package made; then dpkg --purge, after which
# /etc/hba.conf is byte for byte as before, or absent again when it was
# absent, and the group is gone. Three starting files: the distribution's,
# one whose last line has no line end, none.
#
# The machine is never changed: the test runs in a private mount
# namespace in which /etc, /usr, /var and /run are overlays (or a tmpfs)
# whose changes are thrown away when it ends, so other processes, dpkg's
# own database included, see nothing. It needs root, unshare and overlayfs
# and skips (77) without them.
#
# Arguments: the .deb, the loader client (a C program on libHBAAPI alone;
# empty: the loader part is left out).
deb=$1
client=${2:-}
if [ "${SVF_DEB_TEST_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "deb test: skipped: it runs as root only (private mount namespace)"
    exit 77
  fi
  if ! unshare -m true 2>/dev/null; then
    echo "deb test: skipped: unshare -m is not available"
    exit 77
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/svf-deb-test.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  SVF_DEB_TEST_INSIDE=1 SVF_DEB_TEST_WORK="$work" \
    unshare -m --propagation private sh "$0" "$@"
  exit $?
fi

# --- inside the namespace ---
work=$SVF_DEB_TEST_WORK
fail() {
  echo "deb test: FAIL: $*" >&2
  exit 1
}
for d in etc usr var; do
  mkdir -p "$work/$d.upper" "$work/$d.work"
  mount -t overlay overlay \
    -o "lowerdir=/$d,upperdir=$work/$d.upper,workdir=$work/$d.work" "/$d" ||
    { echo "deb test: skipped: no overlay on /$d"; exit 77; }
done
mount -t tmpfs tmpfs /run || fail "no tmpfs on /run"
[ -z "$client" ] || cp "$client" "$work/loader_client" || fail "no loader client"

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
lib=/usr/lib/$multiarch/libsvfcapi2.so.2
line=$(printf 'SVFCHB\t%s' "$lib")

# A starting /etc/hba.conf: "stock" (as the distribution has it, or a
# file like it), "unended" (its last line has no line end), "absent".
start() {
  case "$1" in
    stock)
      [ -f "$work/stock" ] || cp /etc/hba.conf "$work/stock" 2>/dev/null ||
        printf '# hba.conf\n#debuglevel 3\n' >"$work/stock"
      cp "$work/stock" /etc/hba.conf ;;
    unended) printf '# hba.conf\ncom.other.vendor\t/opt/other/libother.so' >/etc/hba.conf ;;
    absent) rm -f /etc/hba.conf ;;
  esac
  rm -f "$work/before"
  [ -e /etc/hba.conf ] && cp -p /etc/hba.conf "$work/before"
}

for case in stock unended absent; do
  echo "deb test: /etc/hba.conf $case"
  start "$case"
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
  dpkg -s svfcapi2 | grep -q '^Status: install ok installed' || fail "not installed"

  # What the package put in place.
  grep -qxF "$line" /etc/hba.conf || fail "no SVFCHB line in /etc/hba.conf: $(cat /etc/hba.conf)"
  [ "$(grep -c '^SVFCHB' /etc/hba.conf)" -eq 1 ] || fail "SVFCHB more than once"
  [ -f "$lib" ] || fail "no $lib"
  readelf -d "$lib" | grep -q 'soname: \[libsvfcapi2.so.2\]' || fail "soname of $lib"
  [ -f /usr/lib/$multiarch/libsvfcapi2.so.2.0.0.15 ] || fail "no libsvfcapi2.so.2.0.0.15"
  for f in /usr/bin/hbainfo /usr/bin/svfsim /usr/share/svfcapi2/default.json \
    /usr/share/man/man1/hbainfo.1.gz /usr/share/man/man1/svfsim.1.gz \
    /usr/lib/systemd/system/svfsim.service; do
    [ -f "$f" ] || fail "no $f"
  done
  # The unit is installed disabled.
  ls /etc/systemd/system/*.wants/svfsim.service >/dev/null 2>&1 && fail "svfsim.service is enabled"

  # The group of the host's accounts, and the host's directory as the unit
  # makes it (RuntimeDirectory, its mode, the group).
  getent group svfhba >/dev/null || fail "no group svfhba"
  unitfile=/usr/lib/systemd/system/svfsim.service
  grep -qx 'Group=svfhba' $unitfile || fail "the unit runs svfsim in another group"
  mode=$(sed -n 's/^RuntimeDirectoryMode=//p' $unitfile)
  mkdir -p -m "$mode" /run/svfhba
  chgrp svfhba /run/svfhba

  # The installed svfsim on the default endpoint, as its unit runs it.
  unit=$(sed -n 's/^ExecStart=//p' $unitfile)
  $unit >"$work/svfsim.log" 2>&1 &
  sim=$!
  for _ in $(seq 1 300); do
    [ -S /run/svfhba/host.sock ] && break
    sleep 0.05
  done
  [ -S /run/svfhba/host.sock ] || { kill $sim; fail "svfsim does not serve: $(cat "$work/svfsim.log")"; }
  # The socket and the store of named objects belong to the group.
  [ "$(stat -c '%a %G' /run/svfhba/host.sock)" = "660 svfhba" ] ||
    { kill $sim; fail "socket: $(stat -c '%a %U:%G' /run/svfhba/host.sock)"; }
  [ "$(stat -c '%a %G' /run/svfhba/host.sock.store)" = "2770 svfhba" ] ||
    { kill $sim; fail "store: $(stat -c '%a %U:%G' /run/svfhba/host.sock.store)"; }

  ok=1
  # hbainfo finds the library by /etc/hba.conf.
  /usr/bin/hbainfo adapters --names >"$work/names.txt" 2>&1 || ok=0
  /usr/bin/hbainfo --version >"$work/version.txt" 2>&1 || ok=0
  if [ -n "$client" ]; then
    "$work/loader_client" >"$work/loader.txt" 2>&1 || ok=0
  fi
  kill $sim
  wait $sim 2>/dev/null
  [ $ok -eq 1 ] || fail "a program failed: $(cat "$work/names.txt" "$work/version.txt" "$work/loader.txt" 2>/dev/null)"
  grep -q "Sarvel-svfmpd-1" "$work/names.txt" && grep -q "Sarvel-svfmpd-2" "$work/names.txt" ||
    fail "hbainfo does not list the adapters: $(cat "$work/names.txt")"
  grep -q "^Library: $lib (Sarvel Corporation 2.0.0.15, built " "$work/version.txt" ||
    fail "hbainfo --version: $(cat "$work/version.txt")"
  if [ -n "$client" ]; then
    grep -q "^adapters	count=2" "$work/loader.txt" ||
      fail "the loader does not list two adapters: $(cat "$work/loader.txt")"
    grep -q "name=Sarvel-svfmpd-2" "$work/loader.txt" ||
      fail "the loader does not name the adapters: $(cat "$work/loader.txt")"
  fi
  grep -q "svfsim: stopped (SIGTERM)" "$work/svfsim.log" || fail "svfsim: $(cat "$work/svfsim.log")"

  dpkg --purge svfcapi2 >"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.log")"
  dpkg -s svfcapi2 >/dev/null 2>&1 && fail "still installed"
  getent group svfhba >/dev/null && fail "the group svfhba is left after purge"
  for f in "$lib" /usr/bin/hbainfo /usr/bin/svfsim /usr/lib/systemd/system/svfsim.service \
    /usr/share/svfcapi2 /var/lib/svfcapi2; do
    [ -e "$f" ] && fail "$f is left after purge"
  done
  if [ -f "$work/before" ]; then
    cmp "$work/before" /etc/hba.conf || fail "/etc/hba.conf differs after purge ($case)"
    [ "$(stat -c %a "$work/before")" = "$(stat -c %a /etc/hba.conf)" ] || fail "mode of /etc/hba.conf"
  else
    [ -e /etc/hba.conf ] && fail "/etc/hba.conf was absent and is left: $(cat /etc/hba.conf)"
  fi
done
echo "deb test: passed"
