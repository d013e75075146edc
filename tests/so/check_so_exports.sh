#!/bin/sh
# Fails when libsvfcapi2.so defines any dynamic symbol other than the two
# registration functions, or lacks one of them, or is not marked nodelete.
lib="$1"
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
want=$(printf 'HBA_RegisterLibrary\nHBA_RegisterLibraryV2\n')
if [ "$got" != "$want" ]; then
  echo "unexpected dynamic exports of $lib:"; echo "$got"; exit 1
fi
if ! readelf -d "$lib" | grep -q 'NODELETE'; then
  echo "$lib is not linked with -z nodelete"; exit 1
fi
echo "exports: $got"
