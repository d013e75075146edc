#!/bin/sh
# Builds the Debian packages from the installed tree of a build:
#   make-deb.sh BUILD_DIR DEBIAN_DIR LIB.deb TOOLS.deb
# DEBIAN_DIR holds the configured control files, maintainer scripts and
# changelog. As Debian splits a library from its programs: LIB.deb is the
# runtime package libsvfcapi2-2 (the shared library, its shlibs and
# symbols files, the ldconfig trigger, the loader registration), TOOLS.deb
# the package svfcapi2 (hbainfo, svfsim, their units, pages and docs).
set -e
build=$1
debian=$2
libdeb=$3
toolsdeb=$4
out=$(dirname "$libdeb")
root=$out/deb-root
rm -rf "$root"
mkdir -p "$root/all" "$root/lib" "$root/tools"
DESTDIR="$root/all" cmake --install "$build" >/dev/null
all=$root/all
# The build keeps its debug information; the packages do not.
for f in "$all"/usr/bin/* "$all"/usr/lib/*/libsvfcapi2.so.*; do
  [ -f "$f" ] && [ ! -L "$f" ] && strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
done
gzip -9n "$all"/usr/share/man/man1/*.1
libdir=$(cd "$all" && ls -d usr/lib/*/libsvfcapi2.so.2 | head -n 1)
libdir=${libdir%/*}
libdir=${libdir%/}

# The runtime package: the library, its soname link, its docs.
lib=$root/lib
mkdir -p "$lib/$libdir" "$lib/usr/share/doc/libsvfcapi2-2"
mv "$all/$libdir"/libsvfcapi2.so.* "$lib/$libdir/"
# No development files: the library is reached through the loader.
rm -f "$all/$libdir"/libsvfcapi2.so
# The tools: everything else.
tools=$root/tools
mv "$all"/* "$tools/"
rmdir "$tools/$libdir" 2>/dev/null || true
mkdir -p "$tools/usr/share/doc/svfcapi2"
for pkg in "$lib/usr/share/doc/libsvfcapi2-2" "$tools/usr/share/doc/svfcapi2"; do
  cp "$debian/copyright" "$pkg/copyright"
  gzip -9nc "$debian/changelog" >"$pkg/changelog.gz"
done
# A library's files are not executable.
chmod 0644 "$lib/$libdir"/libsvfcapi2.so.*.*
find "$lib" "$tools" -type d -exec chmod 0755 {} +

work=$(mktemp -d)
trap 'rm -rf "$work" "$root"' EXIT
mkdir -p "$work/debian"
soname=$(objdump -p "$lib/$libdir"/libsvfcapi2.so.*.*.*.* | sed -n 's/^ *SONAME *//p')
version=$(sed -n 's/^Version: //p' "$debian/control")
# shlibs and symbols: what depends on the library depends on this package.
printf 'Source: svfcapi2\n\nPackage: libsvfcapi2-2\nArchitecture: any\n\nPackage: svfcapi2\nArchitecture: any\n' >"$work/debian/control"
# Dependencies from the libraries the programs and the library link.
deps() {
  (cd "$work" && dpkg-shlibdeps -O "$@" 2>/dev/null |
    sed -n "s/^shlibs:Depends=//p")
}
libfile=$(ls "$lib/$libdir"/libsvfcapi2.so.*.*.*.*)
libdeps=$(deps -e"$libfile")
toolsdeps=$(deps -e"$tools"/usr/bin/hbainfo -e"$tools"/usr/bin/svfsim)
# The programs load the library as a loader does (dlopen), without
# linking it: their dependency on it is in the control file.

mkdir -p "$lib/DEBIAN"
printf '%s %s libsvfcapi2-2 (>= %s)\n' "${soname%.so.*}" "${soname##*.so.}" "$version" >"$lib/DEBIAN/shlibs"
printf 'svfcapi2 (%s) unstable; urgency=medium\n\n  * Package.\n\n -- x <x@x>  Sun, 03 Jan 2027 12:00:00 +0000\n' "$version" >"$work/debian/changelog"
(cd "$work" && dpkg-gensymbols -plibsvfcapi2-2 -P"$lib" -v"$version" -O"$lib/DEBIAN/symbols" -q)
make_package() {
  stage=$1 control=$2 deps=$3 deb=$4
  mkdir -p "$stage/DEBIAN"
  size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
  sed -e "s/\${shlibs:Depends}/$deps/" -e "s/\${installed:Size}/$size/" \
    "$control" >"$stage/DEBIAN/control"
  (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
    sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
}
for s in postinst postrm; do
  install -m 0755 "$debian/lib-$s" "$lib/DEBIAN/$s"
done
printf 'activate-noawait ldconfig\n' >"$lib/DEBIAN/triggers"
chmod 0644 "$lib/DEBIAN/shlibs" "$lib/DEBIAN/symbols" "$lib/DEBIAN/triggers"
mkdir -p "$tools/DEBIAN"
for s in postinst prerm postrm; do
  install -m 0755 "$debian/tools-$s" "$tools/DEBIAN/$s"
done
mkdir -p "$out"
make_package "$lib" "$debian/control" "$libdeps" "$libdeb"
make_package "$tools" "$debian/control-tools" "$toolsdeps" "$toolsdeb"
