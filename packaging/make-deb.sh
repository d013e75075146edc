#!/bin/sh
# Builds the Debian package from the installed tree of a build:
#   make-deb.sh BUILD_DIR DEBIAN_DIR OUTPUT.deb
# DEBIAN_DIR holds the configured control file and maintainer scripts.
set -e
build=$1
debian=$2
out=$3
stage=$(dirname "$out")/deb-root
rm -rf "$stage"
mkdir -p "$stage"
DESTDIR="$stage" cmake --install "$build" >/dev/null
# The build keeps its debug information; the package does not.
for f in "$stage"/usr/bin/* "$stage"/usr/lib/*/libsvfcapi2.so.*; do
  [ -f "$f" ] && [ ! -L "$f" ] && strip --strip-unneeded "$f"
done
gzip -9n "$stage"/usr/share/man/man1/*.1
mkdir -p "$stage/DEBIAN"
# Dependencies from the libraries the programs and the library link.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debian"
printf 'Source: svfcapi2\n\nPackage: svfcapi2\nArchitecture: any\n' >"$work/debian/control"
deps=$(cd "$work" && dpkg-shlibdeps -O -e"$stage"/usr/bin/hbainfo \
  -e"$stage"/usr/bin/svfsim "$stage"/usr/lib/*/libsvfcapi2.so.*.*.*.* 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/\${shlibs:Depends}/$deps/" -e "s/\${installed:Size}/$size/" \
  "$debian/control" >"$stage/DEBIAN/control"
for s in postinst prerm postrm; do
  install -m 0755 "$debian/$s" "$stage/DEBIAN/$s"
done
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
  sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
mkdir -p "$(dirname "$out")"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" >/dev/null
rm -rf "$stage"
