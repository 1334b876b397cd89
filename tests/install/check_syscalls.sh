#!/bin/sh
# Every system call pexa-hostd makes in its whole life (start, each kind of
# query, a reload, a stop), under socket activation as the unit runs it and
# with a socket of its own, lies inside the SystemCallFilter= of its unit.
#
#   check_syscalls.sh DAEMON QUERY_CLIENT UNIT [COMPILER_FLAGS]
set -eu
daemon=$1
client=$2
unit=$3
flags=${4:-}
skip() {
    echo "SKIPPED: $*"
    exit 77
}
case $flags in
*-fsanitize=*) skip "a sanitizer runtime makes system calls of its own, and LeakSanitizer cannot run under ptrace" ;;
esac
command -v strace >/dev/null || skip "strace is not installed"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here (ptrace refused)"

scratch=$(mktemp -d)
tracer=
pid=
cleanup() {
    # A failed check leaves the daemon running: it goes with the test (a
    # killed strace would leave its tracee behind).
    if [ -n "$tracer" ] && [ -z "$pid" ]; then
        pid=$(pgrep -P "$tracer" || true)
    fi
    for process in $pid $tracer; do
        kill -KILL "$process" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# The names a filter item stands for, groups expanded recursively.
expand() {
    case $1 in
    @*)
        systemd-analyze syscall-filter "$1" | sed -n '2,$s/^ *//p' | grep -v -e '^#' -e '^$' |
            while read -r item; do expand "$item"; done
        ;;
    *) echo "$1" ;;
    esac
}
# The unit's filter lines in order: the first is the allow list, each later
# "~" line takes its names away, each later plain line adds its names.
: >"$scratch/allowed"
lines=$(sed -n 's/^SystemCallFilter=//p' "$unit")
[ -n "$lines" ] || { echo "FAIL: $unit has no SystemCallFilter="; exit 1; }
case $lines in
"~"*) echo "FAIL: the first SystemCallFilter= of $unit is not an allow list"; exit 1 ;;
esac
printf '%s\n' "$lines" | while read -r line; do
    items=${line#"~"}
    # shellcheck disable=SC2086
    for item in $items; do expand "$item"; done | sort -u >"$scratch/items"
    if [ "$items" != "$line" ]; then
        comm -23 "$scratch/allowed" "$scratch/items" >"$scratch/next"
    else
        sort -u "$scratch/allowed" "$scratch/items" >"$scratch/next"
    fi
    mv "$scratch/next" "$scratch/allowed"
done
[ -s "$scratch/allowed" ] || { echo "FAIL: the filter of $unit allows nothing"; exit 1; }

ask() { # request text, expected part of the reply
    reply=$("$client" "$socket" "$1") || { echo "FAIL: no reply to $1"; cat "$scratch/daemon.log"; exit 1; }
    case $reply in
    *"$2"*) ;;
    *) echo "FAIL: $1 got $reply, expected $2"; exit 1 ;;
    esac
}
# Reads the daemon's stderr up to a line with the given text: the daemon's
# own word that it listens or has reloaded.
await() {
    while read -r line <&5; do
        printf '%s\n' "$line" >>"$scratch/daemon.log"
        case $line in
        *"$1"*) return 0 ;;
        esac
    done
    echo "FAIL: the daemon ended before saying \"$1\":"
    cat "$scratch/daemon.log"
    exit 1
}

mkdir "$scratch/creds"
# As the service manager would pass it (LoadCredential=).
printf 'VX-CRED-7\n' >"$scratch/creds/dmi-serial"
printf '{"version": {"major": 4, "minor": 2, "build": 1234, "smallfix": 1}}\n' >"$scratch/config.json"
for mode in activated own-socket; do
    rm -rf "$scratch/guest" "$scratch/errors" "$scratch/hibernating" "$scratch/daemon.log"
    mkdir "$scratch/guest"
    socket=$scratch/guest/pexa_host.sock
    mkfifo "$scratch/errors"
    if [ "$mode" = activated ]; then
        # It passes on only the variables named here, as the service
        # manager does.
        launch="systemd-socket-activate -l $socket -E CREDENTIALS_DIRECTORY -E NOTIFY_SOCKET"
    else
        launch=""
    fi
    # The daemon makes every call it would make under the service manager,
    # sd_notify included (nobody listens on the notify socket).
    # shellcheck disable=SC2086
    CREDENTIALS_DIRECTORY=$scratch/creds NOTIFY_SOCKET=$scratch/notify \
        strace -f -qq -c -o "$scratch/summary-$mode" $launch "$daemon" --config "$scratch/config.json" \
        --socket "$socket" --hibernation-file "$scratch/hibernating" --threads 2 2>"$scratch/errors" &
    tracer=$!
    exec 5<"$scratch/errors"
    serial_query='{"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"}'
    if [ "$mode" = activated ]; then
        # The first guest starts the daemon, as with the service manager.
        await "Listening on"
        ask "$serial_query" '"serialnumber":"VX-CRED-7"'
        await "serving on"
    else
        await "serving on"
        ask "$serial_query" '"serialnumber":"VX-CRED-7"'
    fi
    pid=$(pgrep -P "$tracer")
    ask '{"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"}' '"majorversion":4'
    ask '{"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"}' '"is_hibernation":false'
    : >"$scratch/hibernating"
    ask '{"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"}' '"is_hibernation":true'
    ask '{"api":"PEXA.CONTAINER.SYSTEM","method":"hello"}' '"protocol":2'
    # A wait that nothing ends parks (inotify on the flag's directory, a
    # timer) until its time is up.
    ask '{"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation","is_hibernation":true,"timeout_ms":50}' \
        '"is_hibernation":true,"generation":1'
    ask '{ "method": "hostversion", "api": "PEXA.CONTAINER.SYSTEM" }' '"buildnumber":1234'
    ask 'not json' '"success":false'
    kill -HUP "$pid"
    await "configuration reloaded"
    ask '{"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"}' '"smallfixnumber":1'
    kill -TERM "$pid"
    status=0
    wait "$tracer" || status=$?
    cat <&5 >>"$scratch/daemon.log"
    exec 5<&-
    tracer=
    pid=
    if [ $status -ne 0 ]; then
        echo "FAIL: $mode: the daemon exited with $status"
        cat "$scratch/daemon.log"
        exit 1
    fi
done

awk 'NF >= 5 && $NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $NF != "syscall" { print $NF }' \
    "$scratch"/summary-* | sort -u >"$scratch/made"
[ -s "$scratch/made" ] || { echo "FAIL: strace counted no system calls"; exit 1; }
outside=$(comm -23 "$scratch/made" "$scratch/allowed")
if [ -n "$outside" ]; then
    echo "FAIL: system calls outside the SystemCallFilter= of $unit: $(printf '%s' "$outside" | tr '\n' ' ')"
    exit 1
fi
echo "all $(wc -l <"$scratch/made") system calls made are in the filter of $unit"
