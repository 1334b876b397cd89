#!/bin/sh
# The library exports exactly the listed functions and needs the core layer.
set -eu
library=$1
expected=$2

# Defined dynamic symbols, minus the version node that the linker adds.
actual=$(nm -D --defined-only "$library" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' | sort -u)
want=$(sort -u "$expected")
if [ "$actual" != "$want" ]; then
    echo "exported symbols differ from $expected:"
    printf '%s\n' "$want" > want.txt.$$
    printf '%s\n' "$actual" > got.txt.$$
    diff want.txt.$$ got.txt.$$ || true
    rm -f want.txt.$$ got.txt.$$
    exit 1
fi
if ! readelf -d "$library" | grep -q 'NEEDED.*\[libvexocore\.so\.6\]'; then
    echo "$library does not need libvexocore.so.6"
    exit 1
fi
if ! readelf -d "$library" | grep -q 'SONAME.*\[libvexopexa\.so\.1\]'; then
    echo "$library has not the SONAME libvexopexa.so.1"
    exit 1
fi
core=$(dirname "$library")/../core/libvexocore.so.6
if [ -e "$core" ] && ! readelf -d "$core" | grep -q 'SONAME.*\[libvexocore\.so\.6\]'; then
    echo "$core has not the SONAME libvexocore.so.6"
    exit 1
fi
echo "exports match: $(echo "$actual" | wc -l) functions"
