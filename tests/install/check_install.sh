#!/bin/sh
# Installs the build into a scratch prefix, then runs the installed tools and
# builds and runs a C program with nothing but pkg-config's output, a C++
# program with nothing but find_package and a ctypes caller against it. No
# LD_LIBRARY_PATH: the installed tree must find its own libraries.
set -eu
build_dir=$1
source_dir=$2
cc=$3
extra_cflags=${4:-}
extra_cxxflags=${5:-}
# Whether the build gives installed binaries a RUNPATH; a build for a system
# library directory (a /usr package) needs the loader's path instead.
runpath=${6:-1}
bundled_core=${7:-1}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ "$runpath" = 1 ]; then
    unset LD_LIBRARY_PATH || true
fi

# Staged below DESTDIR and used from there, a place the build never knew: the
# tree works wherever it lies (and an absolute unit directory stays in the
# scratch tree).
DESTDIR=$scratch/dest cmake --install "$build_dir" --prefix /opt/vexopexa >"$scratch/install.log"
prefix=$scratch/dest/opt/vexopexa

pcfile=$(find "$prefix" -name vexopexa.pc | head -n 1)
# Only our own .pc file is visible: the library must need no other package.
PKG_CONFIG_LIBDIR=$(dirname "$pcfile")
PKG_CONFIG_PATH=
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir vexopexa)
test -f "$prefix/include/vexopexa/vexopexa.h"
test -e "$libdir/libvexopexa.so.1"
if [ "$bundled_core" = 1 ]; then
    test -e "$libdir/libvexocore.so.6"
    test -f "$prefix/include/vexocore/vexocore.h"
fi
if [ "$runpath" != 1 ]; then
    LD_LIBRARY_PATH=$libdir
    export LD_LIBRARY_PATH
fi

for tool in "$prefix/bin/vexopexa" "$prefix/sbin/pexa-hostd"; do
    if [ -x "$tool" ]; then
        "$tool" --version >"$scratch/version.out"
        grep -q ' 1\.' "$scratch/version.out"
    fi
done

if [ -n "$(pkg-config --print-requires-private vexopexa)" ]; then
    echo "vexopexa.pc requires other packages: $(pkg-config --print-requires-private vexopexa)"
    exit 1
fi
# The header is plain C99.
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags vexopexa) $extra_cflags \
    -o "$scratch/consumer" "$source_dir/consumer.c" $(pkg-config --libs vexopexa)
"$scratch/consumer"

cmake -S "$source_dir/cmake-consumer" -B "$scratch/cmake-consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$extra_cxxflags" >"$scratch/configure.log"
cmake --build "$scratch/cmake-consumer" >"$scratch/build.log"
"$scratch/cmake-consumer/consumer"

# A caller that loads the library by path at run time. Sanitizer runtimes
# must be loaded first, which an unsanitized interpreter does not do.
case "$extra_cflags" in
*-fsanitize=*) ;;
*)
    if command -v python3 >/dev/null; then
        python3 -c '
import ctypes, sys
library = ctypes.CDLL(sys.argv[1])
assert library.VEXOPEXAIsPrivilegedMode() == 1
print("ctypes caller ok")' "$libdir/libvexopexa.so.1"
    fi
    ;;
esac
