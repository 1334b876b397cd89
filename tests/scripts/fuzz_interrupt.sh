#!/usr/bin/env bash
# Interrupts fuzz/run while its fuzzers run: as Ctrl-C does (the whole
# process group; the fuzzers' timeout wrappers lead groups of their own and
# do not see it), twice in a row, and as a signal to the script alone. Every
# run must end with 128 + the signal within a few seconds and leave no
# fuzzer and no timeout wrapper running, also when it is killed outright.
#
# Usage: fuzz_interrupt.sh SOURCE_DIR FUZZ_BUILD_DIR
# The fuzz targets are built (or brought up to date) in FUZZ_BUILD_DIR
# first. Exit status 77 means the test could not run here, and says why.
set -uo pipefail
# Job control: every run leads a process group, as a terminal's job.
set -m

source_dir=$1
build_dir=$2
readonly END_LIMIT_SECONDS=10
readonly BUILD_JOBS=4

skip() {
    echo "SKIPPED: $*"
    exit 77
}
for program in clang clang++ timeout; do
    command -v "$program" >/dev/null || skip "$program is not installed (scripts/install-deps installs it)"
done
# Below these trees, which the fuzzers make private, fuzz/run does not build;
# it uses the user's cache directory then, and so does this test.
case $build_dir/ in
    /tmp/* | /usr/* | /dev/*)
        build_dir=${XDG_CACHE_HOME:-$HOME/.cache}/vexopexa/fuzz-interrupt-test
        echo "the build tree is below a private tree; building in $build_dir"
        ;;
esac
mkdir -p "$build_dir"
probe=$build_dir/libfuzzer-probe
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer,address - -o "$probe" 2>/dev/null; then
    skip "clang has no libFuzzer runtime (libclang-rt-dev)"
fi
rm -f "$probe"

echo "building the fuzz targets in $build_dir"
if ! "$source_dir/fuzz/run" --replay --jobs "$BUILD_JOBS" --build-dir "$build_dir" >"$build_dir/interrupt-build.log" 2>&1 &&
    ! [[ -x $build_dir/bin/fuzz_read_reply ]]; then
    cat "$build_dir/interrupt-build.log"
    echo "FAIL: the fuzz targets did not build"
    exit 1
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

marked_processes() {
    grep -lsxz -- "VEXO_FUZZ_TEST_MARK=$1" /proc/[0-9]*/environ | sed 's|^/proc/||; s|/environ$||'
}
# How many of the marked processes run a fuzz target.
running_fuzzers() {
    local pid count=0
    for pid in $(marked_processes "$1"); do
        [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$build_dir/bin/"* ]] && count=$((count + 1))
    done
    echo "$count"
}
within() {
    local seconds=$1 i
    shift
    for ((i = 0; i < seconds * 100; i++)); do
        "$@" && return 0
        sleep 0.01
    done
    return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }
all_fuzzing() {
    local announced
    announced=$(sed -n 's/^fuzz\/run: fuzzing \([0-9]*\) target.*/\1/p' "$2" 2>/dev/null)
    [[ -n $announced ]] && ((announced > 0 && $(running_fuzzers "$1") == announced))
}
no_marked_process() { [[ -z $(marked_processes "$1") ]]; }

# run_case NAME TARGET(group|script) SIGNAL SECOND_AFTER_MS(- for none) EXPECTED_STATUS
case_number=0
run_case() {
    local name=$1 target_kind=$2 signal=$3 second=$4 expected=$5
    case_number=$((case_number + 1))
    local mark="$$-$case_number-$RANDOM" log=$build_dir/interrupt-$case_number.log
    rm -f "$log"
    VEXO_FUZZ_TEST_MARK=$mark env --default-signal=INT,TERM,HUP "$source_dir/fuzz/run" --seconds 60 --no-build \
        --build-dir "$build_dir" >"$log" 2>&1 &
    local pid=$!
    if ! within 60 all_fuzzing "$mark" "$log"; then
        fail "$name: the fuzzers did not start"
        cat "$log"
        kill -KILL -- "-$pid" 2>/dev/null
        # shellcheck disable=SC2046
        kill -KILL $(marked_processes "$mark") 2>/dev/null
        wait "$pid"
        return
    fi
    local target=$pid
    [[ $target_kind == group ]] && target=-$pid
    kill -"$signal" -- "$target"
    if [[ $second != - ]]; then
        sleep "$(printf '0.%03d' "$second")"
        kill -"$signal" -- "$target" 2>/dev/null
    fi
    if ! within "$END_LIMIT_SECONDS" gone "$pid"; then
        fail "$name: fuzz/run still runs ${END_LIMIT_SECONDS}s after the interrupt"
        kill -KILL -- "-$pid" 2>/dev/null
    fi
    local status=0
    wait "$pid" || status=$?
    ((status == expected)) || fail "$name: exit status $status, not $expected"
    if ! within "$END_LIMIT_SECONDS" no_marked_process "$mark"; then
        local pids
        pids=$(marked_processes "$mark")
        fail "$name: left running: $(ps -o pid=,args= -p "${pids//$'\n'/,}" | cut -c1-100)"
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null
    fi
    echo "done: $name"
}

run_case "Ctrl-C" group INT - 130
run_case "Ctrl-C twice" group INT 30 130
run_case "SIGINT to the script" script INT - 130
run_case "SIGTERM to the script" script TERM - 143
# No clean-up possible: the wrappers and fuzzers must go all the same.
run_case "SIGKILL to the script" script KILL - 137

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all $case_number interrupted runs stopped their fuzzers"
