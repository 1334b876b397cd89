#!/bin/sh
# The guest bridge library runs on whatever libvexocore.so.6 the platform
# has: one built without our version script (unversioned) and one that puts
# the symbols under a version node of its own. Both are built here from our
# core's sources; a consumer must run against each with nothing on stderr.
# Our own core must export exactly its listed symbols, unversioned.
set -eu
library=$1
core=$2
core_source_dir=$3
consumer_source=$4
cc=$5
cxx=$6
extra_cflags=${7:-}
extra_cxxflags=${8:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

# The list in the version script, against what the library exports.
want=$(sed -n 's/^ *\(KESTL[A-Za-z]*\);$/\1/p' "$core_source_dir/vexocore.map" | sort -u)
exported=$(nm -D --defined-only "$core" | awk '$2 != "A" { print $3 }' | sort -u)
got=$(printf '%s\n' "$exported" | sed 's/@.*//')
if [ "$got" != "$want" ]; then
    fail "$core exports other symbols than vexocore.map lists:"
    printf '%s\n' "$want" >"$scratch/want"
    printf '%s\n' "$got" >"$scratch/got"
    diff "$scratch/want" "$scratch/got" || true
fi
case $exported in
*@*) fail "$core exports versioned symbols: $(printf '%s ' "$exported" | tr '\n' ' ')" ;;
esac
if readelf -V "$library" | grep -q 'File: libvexocore\.so\.6'; then
    fail "$library requires a symbol version of libvexocore.so.6:"
    readelf -V "$library" | grep -A2 'File: libvexocore\.so\.6'
fi

build_core() { # name, extra linker options...
    name=$1
    shift
    mkdir -p "$scratch/$name"
    cp "$library" "$scratch/$name/libvexopexa.so.1"
    # shellcheck disable=SC2086
    "$cxx" -std=c++20 -O1 -fPIC -shared -fvisibility=hidden -DVEXOCORE_BUILDING $extra_cxxflags \
        -I"$core_source_dir/include" -o "$scratch/$name/libvexocore.so.6" \
        "$core_source_dir"/src/*.cpp -Wl,-soname,libvexocore.so.6 "$@"
}
build_core unversioned
printf 'OTHERCORE_1 {\n    global:\n        KESTL*;\n    local:\n        *;\n};\n' >"$scratch/other.map"
build_core other-node -Wl,--version-script="$scratch/other.map"
if ! nm -D --defined-only "$scratch/other-node/libvexocore.so.6" | grep -q 'KESTLErrSetEx@@OTHERCORE_1'; then
    fail "the variant core is not versioned under OTHERCORE_1"
fi

# Linked against our core, run against the variants.
# shellcheck disable=SC2086
"$cc" -std=c99 $extra_cflags -I"$(dirname "$0")/../../lib/include" -o "$scratch/consumer" "$consumer_source" \
    "$scratch/unversioned/libvexopexa.so.1" -Wl,-rpath-link,"$(dirname "$core")"
for name in unversioned other-node; do
    dir=$scratch/$name
    loaded=$(LD_LIBRARY_PATH=$dir LD_TRACE_LOADED_OBJECTS=1 "$scratch/consumer" 2>&1 | grep 'libvexocore\.so\.6' || true)
    case $loaded in
    *"$dir/libvexocore.so.6"*) ;;
    *) fail "$name: the consumer does not load the variant core: $loaded" ;;
    esac
    if ! LD_LIBRARY_PATH=$dir "$scratch/consumer" >"$scratch/out" 2>"$scratch/err"; then
        fail "$name: the consumer failed"
    fi
    if [ -s "$scratch/err" ]; then
        fail "$name: the consumer wrote to stderr:"
        cat "$scratch/err"
    fi
    if [ "$(cat "$scratch/out")" != "core consumer ok" ]; then
        fail "$name: the consumer printed: $(cat "$scratch/out")"
    fi
done
[ $status -eq 0 ] && echo "runs against an unversioned core and one versioned OTHERCORE_1"
exit $status
