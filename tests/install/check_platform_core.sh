#!/bin/sh
# Built with VEXOPEXA_BUNDLED_CORE=OFF, the project links the platform's
# libvexocore.so.6 (here one built from our core's sources in a directory of
# its own) and installs no core library or header of its own.
set -eu
source_dir=$1
cc=$2
cxx=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
platform=$scratch/platform
mkdir -p "$platform"
"$cxx" -std=c++20 -O1 -fPIC -shared -fvisibility=hidden -DVEXOCORE_BUILDING -I"$source_dir/core/include" \
    -o "$platform/libvexocore.so.6" "$source_dir"/core/src/*.cpp -Wl,-soname,libvexocore.so.6

if ! cmake -S "$source_dir" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVEXO_BUILD_TESTS=OFF \
    -DVEXO_SKIP_COMPONENTS="hostd;tool" -DVEXOPEXA_BUNDLED_CORE=OFF -DCMAKE_LIBRARY_PATH="$platform" \
    >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    exit 1
fi
if ! grep -q "core library $platform/libvexocore.so.6" "$scratch/configure.log"; then
    echo "FAIL: the build did not take the platform's core library:"
    cat "$scratch/configure.log"
    exit 1
fi
cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }
DESTDIR=$scratch/dest cmake --install "$scratch/build" --prefix /opt/vexopexa >"$scratch/install.log"
installed=$scratch/dest/opt/vexopexa

status=0
leftover=$(find "$installed" -name 'libvexocore*' -o -name 'vexocore*.h' -o -path '*include/vexocore*')
if [ -n "$leftover" ]; then
    echo "FAIL: installed a core of its own:"
    echo "$leftover"
    status=1
fi
if grep -rq 'vexocore' "$installed"/lib*/*/cmake/vexopexa "$installed"/lib*/cmake/vexopexa 2>/dev/null; then
    echo "FAIL: the CMake package names a core target:"
    grep -rn 'vexocore' "$installed"/lib*/*/cmake/vexopexa "$installed"/lib*/cmake/vexopexa 2>/dev/null || true
    status=1
fi
library=$(find "$installed" -name libvexopexa.so.1)
if ! readelf -d "$library" | grep -q 'NEEDED.*\[libvexocore\.so\.6\]'; then
    echo "FAIL: $library does not need libvexocore.so.6"
    status=1
fi
"$cc" -std=c99 -I"$installed/include" -o "$scratch/consumer" "$(dirname "$0")/core_consumer.c" "$library" \
    -Wl,-rpath-link,"$platform"
if [ "$(LD_LIBRARY_PATH=$platform:$(dirname "$library") "$scratch/consumer" 2>&1)" != "core consumer ok" ]; then
    echo "FAIL: the consumer does not run on the platform's core"
    status=1
fi
[ $status -eq 0 ] && echo "links the platform's core and installs none"
exit $status
