#!/bin/sh
# Installs the build into a scratch prefix, then builds and runs a C program
# through pkg-config and a C++ program through find_package against it.
set -eu
build_dir=$1
source_dir=$2
cc=$3
extra_cflags=${4:-}
extra_cxxflags=${5:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log"

pcdir=$(dirname "$(find "$prefix" -name vexopexa.pc | head -n 1)")
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir vexopexa)
test -f "$prefix/include/vexopexa/vexopexa.h"
test -e "$libdir/libvexopexa.so.1"
test -e "$libdir/libvexocore.so.6"

# The header is plain C99.
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags vexopexa) \
    $extra_cflags -o "$scratch/consumer" "$source_dir/consumer.c" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --libs vexopexa) -Wl,-rpath-link,"$libdir"
LD_LIBRARY_PATH=$libdir "$scratch/consumer"

cmake -S "$source_dir/cmake-consumer" -B "$scratch/cmake-consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$extra_cxxflags" >"$scratch/configure.log"
cmake --build "$scratch/cmake-consumer" >"$scratch/build.log"
LD_LIBRARY_PATH=$libdir "$scratch/cmake-consumer/consumer"
