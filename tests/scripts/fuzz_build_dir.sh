#!/usr/bin/env bash
# Two checkouts below /tmp must not share fuzz/run's build directory in the
# user's cache (a CMake cache belongs to one source tree), and one checkout
# keeps its own from run to run.
#
#   fuzz_build_dir.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
cache=$(mktemp -d -p /var/tmp fuzz-build-dir-test.XXXXXX) || exit 1
checkouts=$(mktemp -d -p /tmp fuzz-build-dir-test.XXXXXX) || exit 1
trap 'rm -rf "$cache" "$checkouts"' EXIT
for name in one two; do
    mkdir -p "$checkouts/$name/fuzz"
    cp "$source_dir/fuzz/run" "$checkouts/$name/fuzz/run"
done
where() {
    XDG_CACHE_HOME=$cache "$checkouts/$1/fuzz/run" --print-build-dir
}
one=$(where one) || { echo "FAIL: fuzz/run --print-build-dir failed"; exit 1; }
two=$(where two) || exit 1
again=$(where one) || exit 1
status=0
case $one in
    "$cache"/*) ;;
    *) echo "FAIL: $one is not in the cache directory $cache"; status=1 ;;
esac
[[ $one != "$two" ]] || { echo "FAIL: both checkouts build in $one"; status=1; }
[[ $one == "$again" ]] || { echo "FAIL: one checkout moved from $one to $again"; status=1; }
((status)) || echo "ok: $one, $two"
exit "$status"
