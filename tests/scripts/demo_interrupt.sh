#!/usr/bin/env bash
# Interrupts demo/run while its host service runs and while its guest runs,
# once and twice at several spacings, both as Ctrl-C does (the whole process
# group) and as a signal to the script alone. Every run must exit with 130
# and leave no work directory, no mount and no process of its own behind.
# Killed outright (SIGKILL), the demo cannot remove its work directory, but
# its host service and guest must still go.
#
# Usage: demo_interrupt.sh SOURCE_DIR BUILD_DIR
# BUILD_DIR holds a build of the tree (pexa-hostd and vexopexa); exit status
# 77 means the test could not run here, and says why.
set -uo pipefail
# Job control: every demo run leads a process group, as a terminal's job.
set -m

source_dir=$1
build_dir=$2
readonly START_LIMIT_SECONDS=60
readonly END_LIMIT_SECONDS=30

skip() {
    echo "SKIPPED: $*"
    exit 77
}
((EUID == 0)) || skip "demo/run needs root for its namespaces and mounts"
for program in pkill unshare; do
    command -v "$program" >/dev/null || skip "$program is not installed"
done
[[ -x $build_dir/hostd/pexa-hostd && -x $build_dir/tool/vexopexa ]] ||
    { echo "FAIL: no pexa-hostd and vexopexa in $build_dir"; exit 1; }
unshare --mount --propagation private --pid --fork --mount-proc true 2>/dev/null ||
    skip "cannot make mount and PID namespaces here"

# Short, so that the demo's socket path stays within what a Unix socket takes.
scratch=$(mktemp -d /tmp/vexo-demo-test.XXXXXX)
trap 'rm -rf -- "$scratch"' EXIT
usr_vexo_before=0
[[ -e /usr/vexo ]] && usr_vexo_before=1

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The pids of processes that carry this run's mark in their environment.
marked_processes() {
    grep -lsxz -- "VEXO_DEMO_TEST_MARK=$1" /proc/[0-9]*/environ | sed 's|^/proc/||; s|/environ$||'
}

# Waits until "$@" holds, polling every 10 ms, at most $1 seconds.
within() {
    local seconds=$1 i
    shift
    for ((i = 0; i < seconds * 100; i++)); do
        "$@" && return 0
        sleep 0.01
    done
    return 1
}

demo_said() { grep -qs -- "$2" "$1"; }
gone() { ! kill -0 "$1" 2>/dev/null; }
no_marked_process() { [[ -z $(marked_processes "$1") ]]; }

# run_case PHASE_LINE MODE SPACING_MS [SIGNAL]: SPACING_MS "-" sends one
# signal; SIGNAL is INT unless given.
case_number=0
run_case() {
    local phase=$1 mode=$2 spacing=$3 signal=${4:-INT}
    case_number=$((case_number + 1))
    local name="SIG$signal after '$phase', $mode, second one ${spacing} ms later"
    [[ $spacing == - ]] && name="SIG$signal after '$phase', $mode, once"
    local dir=$scratch/$case_number mark="$$-$case_number-$RANDOM"
    mkdir "$dir" "$dir/tmp"
    local log=$dir/demo.log failures_before=$failures
    # As from a terminal: a process group of its own, and the signals as
    # they are by default, not ignored the way a background job has them.
    TMPDIR=$dir/tmp VEXO_DEMO_TEST_MARK=$mark env --default-signal=INT,TERM,HUP "$source_dir/demo/run" \
        --no-install --no-build --build-dir "$build_dir" >"$log" 2>&1 &
    local pid=$!
    if ! within "$START_LIMIT_SECONDS" demo_said "$log" "$phase" || gone "$pid"; then
        fail "$name: demo/run did not get to '$phase'"
        sed 's/^/    /' "$log"
        kill -KILL -- "-$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        return
    fi
    if [[ $(ps -o pgid= -p "$pid" | tr -d ' ') != "$pid" ]]; then
        fail "$name: demo/run does not lead its own process group"
    fi
    local target=$pid
    [[ $mode == "Ctrl-C" ]] && target=-$pid
    kill -"$signal" -- "$target"
    if [[ $spacing != - ]]; then
        ((spacing > 0)) && sleep "$(printf '0.%03d' "$spacing")"
        kill -"$signal" -- "$target" 2>/dev/null
    fi
    if ! within "$END_LIMIT_SECONDS" gone "$pid"; then
        fail "$name: demo/run still runs ${END_LIMIT_SECONDS}s after the interrupt"
        kill -KILL -- "-$pid" 2>/dev/null
    fi
    local status=0
    wait "$pid" || status=$?
    local expected=130
    [[ $signal == KILL ]] && expected=137
    ((status == expected)) || fail "$name: exit status $status, not $expected"
    if [[ $signal != KILL ]]; then
        local left
        left=$(ls -A "$dir/tmp")
        [[ -z $left ]] || fail "$name: left in its temporary directory: $left"
    fi
    if ! within 5 no_marked_process "$mark"; then
        local pids
        pids=$(marked_processes "$mark")
        fail "$name: processes left running: $(ps -o pid=,args= -p "${pids//$'\n'/,}" 2>/dev/null)"
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null
    fi
    if grep -qF -- "$dir" /proc/self/mountinfo; then
        fail "$name: a mount below its directory is left"
    fi
    if ((usr_vexo_before == 0)) && [[ -e /usr/vexo ]]; then
        fail "$name: /usr/vexo exists now"
    fi
    if ((failures > failures_before)); then
        sed 's/^/    /' "$log"
    fi
    echo "done: $name"
}

for phase in "pexa-hostd started, pid" "guest: process 1 is pid"; do
    for mode in "Ctrl-C" "signal to the script"; do
        for spacing in - 0 10 20 35 50 100; do
            run_case "$phase" "$mode" "$spacing"
        done
    done
    run_case "$phase" "signal to the script" - KILL
done

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all $case_number interrupted runs cleaned up"
