#!/bin/sh
# Lists a test program's tests twice, in two processes, and fails when the
# lists differ: CTest registers the names once, so a name that changes
# between runs (a pointer printed into it, say) would no longer match.
set -eu
first=$("$1" --gtest_list_tests)
second=$("$1" --gtest_list_tests)
if [ "$first" != "$second" ]; then
    printf 'test names differ between two runs of %s\nfirst:\n%s\nsecond:\n%s\n' "$1" "$first" "$second" >&2
    exit 1
fi
