#!/bin/sh
# Builds the MSI from the installed tree of the win64 build:
#   make-msi.sh BUILD_DIR WXS OUTPUT.msi WIXL
set -e
build=$1
wxs=$2
out=$3
wixl=$4
stage=$(dirname "$out")/msi-root
rm -rf "$stage"
mkdir -p "$stage" "$(dirname "$out")"
cmake --install "$build" --prefix "$stage" >/dev/null
x86_64-w64-mingw32-strip --strip-unneeded "$stage"/system/*.dll "$stage"/bin/*.exe
# wixl warns that Package has no Platform; -a x64 makes the package 64-bit.
# It takes the files' paths relative to where it runs.
(cd "$stage" && "$wixl" -a x64 -D Stage=. -o "$out" "$wxs" 2>&1) | grep -v 'Platform' >&2 || true
[ -s "$out" ]
# wixl leaves the File table's Version column empty; the installer compares
# versions of versioned files (the DLL and the programs) when it replaces
# them, so they get the version of their resources.
version=$(basename "$out" | sed 's/^SVFCAPI2-\(.*\)-x64\.msi$/\1/')
(cd "$stage" && msiinfo export "$out" File >File.idt &&
  awk -F '\t' -v OFS='\t' -v v="$version" \
    'NR > 3 && $3 ~ /\.(dll|exe)$/ { $5 = v } { print }' File.idt >File.new &&
  mv File.new File.idt && msibuild "$out" -i File.idt)
rm -rf "$stage"
