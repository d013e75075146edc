#!/bin/sh
# Builds the MSI from the installed tree of the win64 build:
#   make-msi.sh BUILD_DIR WXS OUTPUT.msi WIXL [MARK]
# MARK, when given, is a line added to the guide: a second build of the
# same version for the upgrade test.
set -e
build=$1
wxs=$2
out=$3
wixl=$4
stage=$(dirname "$out")/msi-root
rm -rf "$stage"
mkdir -p "$stage" "$(dirname "$out")"
cmake --install "$build" --prefix "$stage" >/dev/null
# The feature Simulator: svfsim.exe beside the library built for it and the
# hbainfo.exe of that library (the product's hbainfo.exe cannot use it).
mkdir -p "$stage/simulator"
mv "$stage/bin/svfsim.exe" "$stage/simulator/"
cp "$build/simhost/SVFCAPI2.dll" "$build/simhost/hbainfo.exe" "$stage/simulator/"
# A test's second build of the same version: one of its files differs.
[ -z "${5:-}" ] || printf '%s\r\n' "$5" >>"$stage/doc/guide.md"
x86_64-w64-mingw32-strip --strip-unneeded "$stage"/system/*.dll "$stage"/bin/*.exe \
  "$stage"/simulator/*.dll "$stage"/simulator/*.exe
# wixl warns that Package has no Platform; -a x64 makes the package 64-bit.
# It takes the files' paths relative to where it runs.
(cd "$stage" && "$wixl" -a x64 -D Stage=. -o "$out" "$wxs" 2>&1) | grep -v 'Platform' >&2 || true
[ -s "$out" ]
# wixl leaves the File table's Version column empty; the installer compares
# versions of versioned files (the DLL and the programs) when it replaces
# them, so they get the version of their resources.
version=$(basename "$out" | sed 's/^SVFCAPI2-\([0-9.]*\)-x64.*\.msi$/\1/')
(cd "$stage" && msiinfo export "$out" File >File.idt &&
  awk -F '\t' -v OFS='\t' -v v="$version" \
    'NR > 3 && $3 ~ /\.(dll|exe)$/ { $5 = v } { print }' File.idt >File.new &&
  mv File.new File.idt && msibuild "$out" -i File.idt)
# A build over another of the same version replaces it too: the upgrade
# row that finds the older products includes its maximum, this version
# (wixl's MajorUpgrade has no AllowSameVersionUpgrades; 513 is
# msidbUpgradeAttributesMigrateFeatures | msidbUpgradeAttributesVersionMaxInclusive).
(cd "$stage" && msiinfo export "$out" Upgrade >Upgrade.idt &&
  awk -F '\t' -v OFS='\t' 'NR > 3 && $7 ~ /^WIX_UPGRADE_DETECTED/ { $5 = 513 } { print }' \
    Upgrade.idt >Upgrade.new && mv Upgrade.new Upgrade.idt && msibuild "$out" -i Upgrade.idt)
# hbainfo.exe on the PATH: the tools' folder at the end of the system's
# PATH while the component Tools is installed, as WiX's <Environment
# Action="set" Part="last" System="yes" Permanent="no"> writes it (wixl
# knows no Environment element), with the actions that apply it.
(cd "$stage" &&
  printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\nPathToTools\t=-*PATH\t[~];[INSTALLDIR]\tTools\n' \
    >Environment.idt && msibuild "$out" -i Environment.idt &&
  msiinfo export "$out" InstallExecuteSequence >Sequence.idt &&
  printf 'RemoveEnvironmentStrings\t\t3300\nWriteEnvironmentStrings\t\t5200\n' >>Sequence.idt &&
  msibuild "$out" -i Sequence.idt)
rm -rf "$stage"
