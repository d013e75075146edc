#!/bin/sh
# Fails when libsvfcapi2.so defines any dynamic symbol other than the two
# registration functions, or lacks one of them, or is not marked nodelete,
# or its soname is not libsvfcapi2.so.2 and its file name not
# libsvfcapi2.so.2.0.0.15 (the major version and the whole version).
lib="$1"
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
want=$(printf 'HBA_RegisterLibrary\nHBA_RegisterLibraryV2\n')
if [ "$got" != "$want" ]; then
  echo "unexpected dynamic exports of $lib:"; echo "$got"; exit 1
fi
if ! readelf -d "$lib" | grep -q 'NODELETE'; then
  echo "$lib is not linked with -z nodelete"; exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
if [ "$soname" != "libsvfcapi2.so.2" ]; then
  echo "$lib has the soname '$soname', not libsvfcapi2.so.2"; exit 1
fi
case "$lib" in
  */libsvfcapi2.so.2.0.0.15) ;;
  *) echo "$lib is not named libsvfcapi2.so.2.0.0.15"; exit 1 ;;
esac
echo "exports: $got; soname $soname"
