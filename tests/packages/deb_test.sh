#!/bin/sh
# The Debian packages as an administrator uses them: lintian finds nothing
# to say at its default level; dpkg -i of the runtime package
# libsvfcapi2-2 and of the tools' package svfcapi2, then the
# distribution's SNIA loader (libhbaapi2) and hbainfo reach the adapters of
# the installed svfsim serving the default topology on the default
# endpoint with no step of their own (the package registered the library
# in /etc/hba.conf), the socket and the store of named objects of the
# group svfhba that the package made, and so does the metrics exporter
# run as the unprivileged account svfcmetrics of that group, which its
# unit (installed disabled, checked by systemd-analyze verify) names; then
# dpkg --purge, after which /etc/hba.conf is byte for byte as before, or
# absent again when it was absent, and the group and the account are
# gone. Four starting files: the distribution's, one whose last line has
# no line end, none, and one whose SVFCHB line names another file (left as
# it is, said at install, and named by hbainfo when that file does not
# load).
#
# The machine is never changed: the test runs in a private mount
# namespace in which /etc, /usr, /var and /run are overlays (or a tmpfs)
# whose changes are thrown away when it ends, so other processes, dpkg's
# own database included, see nothing. It needs root, unshare and overlayfs
# and skips (77) without them.
#
# Arguments: the runtime package's .deb, the tools' .deb, the loader
# client (a C program on libHBAAPI alone; empty: the loader part is left
# out).
libdeb=$1
deb=$2
client=${3:-}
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
# Debian's checks of the packages, at lintian's default level (its
# errors and warnings).
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning "$libdeb" "$deb" >"$work/lintian.txt" 2>&1 ||
    fail "lintian: $(grep -v 'root privileges' "$work/lintian.txt")"
else
  fail "no lintian (scripts/setup installs it)"
fi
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
    other) printf '# hba.conf\nSVFCHB\t/opt/other/libsvfcapi2.so.2\n' >/etc/hba.conf ;;
  esac
  rm -f "$work/before"
  [ -e /etc/hba.conf ] && cp -p /etc/hba.conf "$work/before"
}

for case in stock unended absent other; do
  echo "deb test: /etc/hba.conf $case"
  start "$case"
  dpkg -i "$libdeb" "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
  for p in libsvfcapi2-2 svfcapi2; do
    dpkg -s $p | grep -q '^Status: install ok installed' || fail "$p not installed"
  done
  # The split: the library in its runtime package, the programs in theirs.
  [ "$(dpkg -S "$lib" | cut -d: -f1)" = libsvfcapi2-2 ] || fail "$lib: $(dpkg -S "$lib")"
  [ "$(dpkg -S /usr/bin/hbainfo | cut -d: -f1)" = svfcapi2 ] || fail "hbainfo's package"
  [ -f /var/lib/dpkg/info/libsvfcapi2-2:$arch.shlibs ] || [ -f /var/lib/dpkg/info/libsvfcapi2-2.shlibs ] ||
    fail "no shlibs file"

  if [ "$case" = other ]; then
    # Left as it was, and said.
    cmp "$work/before" /etc/hba.conf || fail "the other SVFCHB line was changed: $(cat /etc/hba.conf)"
    grep -q "line 2 of /etc/hba.conf registers SVFCHB as /opt/other/libsvfcapi2.so.2" "$work/dpkg.log" ||
      fail "the install did not say that another SVFCHB line is left: $(cat "$work/dpkg.log")"
    # hbainfo names the line whose library does not load.
    /usr/bin/hbainfo adapters >"$work/other.txt" 2>&1 && fail "hbainfo with another library: $(cat "$work/other.txt")"
    grep -q 'cannot load /opt/other/libsvfcapi2.so.2: .*(the library named by line 2 of /etc/hba.conf, "SVFCHB /opt/other/libsvfcapi2.so.2")' \
      "$work/other.txt" || fail "hbainfo does not name the line: $(cat "$work/other.txt")"
    dpkg --purge svfcapi2 libsvfcapi2-2 >"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.log")"
    cmp "$work/before" /etc/hba.conf || fail "/etc/hba.conf differs after purge ($case)"
    continue
  fi

  # What the package put in place.
  grep -qxF "$line" /etc/hba.conf || fail "no SVFCHB line in /etc/hba.conf: $(cat /etc/hba.conf)"
  [ "$(grep -c '^SVFCHB' /etc/hba.conf)" -eq 1 ] || fail "SVFCHB more than once"
  [ -f "$lib" ] || fail "no $lib"
  readelf -d "$lib" | grep -q 'soname: \[libsvfcapi2.so.2\]' || fail "soname of $lib"
  [ -f /usr/lib/$multiarch/libsvfcapi2.so.2.0.0.15 ] || fail "no libsvfcapi2.so.2.0.0.15"
  for f in /usr/bin/hbainfo /usr/bin/svfsim /usr/share/svfcapi2/default.json \
    /usr/share/man/man1/hbainfo.1.gz /usr/share/man/man1/svfsim.1.gz \
    /usr/lib/systemd/system/svfsim.service /usr/lib/systemd/system/svfc-metrics.service \
    /usr/share/doc/svfcapi2/monitoring/svfc-alerts.yml; do
    [ -f "$f" ] || fail "no $f"
  done
  # The units are installed disabled.
  for u in svfsim.service svfc-metrics.service; do
    ls /etc/systemd/system/*.wants/$u >/dev/null 2>&1 && fail "$u is enabled"
  done
  # The exporter's unit runs hbainfo metrics on loopback as the
  # unprivileged account svfcmetrics of the group svfhba.
  metrics_unit=/usr/lib/systemd/system/svfc-metrics.service
  grep -qx 'User=svfcmetrics' $metrics_unit || fail "the exporter's unit runs as another account"
  grep -qx 'Group=svfhba' $metrics_unit || fail "the exporter's unit runs in another group"
  grep -qx 'ExecStart=/usr/bin/hbainfo metrics --listen 127.0.0.1:18140' $metrics_unit ||
    fail "the exporter's unit: $(grep ExecStart $metrics_unit)"
  [ "$(id -gn svfcmetrics 2>/dev/null)" = svfhba ] || fail "no account svfcmetrics of the group svfhba"
  [ "$(id -u svfcmetrics)" -lt 1000 ] || fail "svfcmetrics is not a system account"
  if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify $metrics_unit >"$work/verify.txt" 2>&1 ||
      fail "systemd-analyze verify: $(cat "$work/verify.txt")"
  fi

  # The group of the host's accounts, and the host's directory as the unit
  # makes it (RuntimeDirectory, its mode, the group).
  getent group svfhba >/dev/null || fail "no group svfhba"
  unitfile=/usr/lib/systemd/system/svfsim.service
  grep -qx 'Group=svfhba' $unitfile || fail "the unit runs svfsim in another group"
  grep -qx 'User=svfsim' $unitfile || fail "the unit runs svfsim as another account"
  [ "$(id -gn svfsim 2>/dev/null)" = svfhba ] || fail "no account svfsim of the group svfhba"
  mode=$(sed -n 's/^RuntimeDirectoryMode=//p' $unitfile)
  mkdir -p -m "$mode" /run/svfhba
  chown svfsim:svfhba /run/svfhba

  # The installed svfsim on the default endpoint, as its unit runs it.
  unit=$(sed -n 's/^ExecStart=//p' $unitfile)
  setpriv --reuid=svfsim --regid=svfhba --init-groups $unit >"$work/svfsim.log" 2>&1 &
  sim=$!
  for _ in $(seq 1 300); do
    [ -S /run/svfhba/host.sock ] && break
    sleep 0.05
  done
  [ -S /run/svfhba/host.sock ] || { kill $sim; fail "svfsim does not serve: $(cat "$work/svfsim.log")"; }
  # The host's account drives it with svfsim ctl (and root does).
  setpriv --reuid=svfsim --regid=svfhba --init-groups /usr/bin/svfsim ctl counters 2 0 \
    >"$work/ctl.txt" 2>&1 || { kill $sim; fail "svfsim ctl as svfsim: $(cat "$work/ctl.txt")"; }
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
  # The exporter as its unit's account sees the host (once, to standard
  # output, where the unit's state directory would be).
  mkdir -p /var/lib/svfc-metrics
  chown svfcmetrics:svfhba /var/lib/svfc-metrics
  (cd /var/lib/svfc-metrics &&
    setpriv --reuid=svfcmetrics --regid=svfhba --init-groups \
      /usr/bin/hbainfo metrics >"$work/metrics.txt" 2>&1) || ok=0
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
  grep -qx 'svfc_port_up{adapter="Sarvel-svfmpd-1",port="0",port_wwn="2100025356412001"} 1' \
    "$work/metrics.txt" || fail "hbainfo metrics as svfcmetrics: $(cat "$work/metrics.txt")"
  grep -qx 'svfc_scrape_errors_total{call="HBA_OpenAdapter"} 0' "$work/metrics.txt" ||
    fail "hbainfo metrics as svfcmetrics failed calls: $(cat "$work/metrics.txt")"
  grep -q "svfsim: stopped (SIGTERM)" "$work/svfsim.log" || fail "svfsim: $(cat "$work/svfsim.log")"

  dpkg --purge svfcapi2 libsvfcapi2-2 >"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.log")"
  dpkg -s svfcapi2 >/dev/null 2>&1 && fail "still installed"
  dpkg -s libsvfcapi2-2 >/dev/null 2>&1 && fail "libsvfcapi2-2 still installed"
  getent group svfhba >/dev/null && fail "the group svfhba is left after purge"
  getent passwd svfcmetrics >/dev/null && fail "the account svfcmetrics is left after purge"
  getent passwd svfsim >/dev/null && fail "the account svfsim is left after purge"
  for f in "$lib" /usr/bin/hbainfo /usr/bin/svfsim /usr/lib/systemd/system/svfsim.service \
    /usr/lib/systemd/system/svfc-metrics.service /var/lib/svfc-metrics \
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
