#!/usr/bin/env bash
# Checks the bash completion files: each case sets the command line as bash
# would and calls the completion function.
set -u
dir=$1
# shellcheck source=/dev/null
source "$dir/vexopexa" || exit 1
# shellcheck source=/dev/null
source "$dir/pexa-hostd" || exit 1

failures=0
# expect FUNCTION "EXPECTED WORDS" WORD...: the last word is the one completed.
expect()
{
    local function=$1 expected=$2
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    local want
    want=$(printf '%s\n' $expected | sort | tr '\n' ' ')
    if [[ $got != "$want" ]]; then
        echo "FAIL: ${COMP_WORDS[*]}|: got [$got], want [$want]"
        failures=$((failures + 1))
    fi
}

expect _vexopexa "host-serial host-version hibernation serial uptime privileged docker doctor watch help" vexopexa ""
expect _vexopexa "host-serial host-version hibernation help" vexopexa h
expect _vexopexa "host-serial host-version hibernation help" vexopexa --json h
expect _vexopexa "--verbose --version" vexopexa --v
expect _vexopexa "--raw" vexopexa --r
expect _vexopexa "--interval" vexopexa watch --i
expect _vexopexa "" vexopexa watch --interval ""
expect _vexopexa "--once" vexopexa watch --interval 2 --o
expect _vexopexa "doctor docker" vexopexa help do
expect _vexopexa "" vexopexa help doctor ""
expect _vexopexa "--raw" vexopexa serial --r
expect _vexopexa "" vexopexa serial ""
expect _vexopexa "--pretty" vexopexa --json doctor --p
expect _vexopexa "--pretty" vexopexa doctor --p

expect _pexa_hostd "--serial --serial-file --socket --socket-mode --socket-group" pexa-hostd --s
expect _pexa_hostd "serial" pexa-hostd --withhold s
expect _pexa_hostd "status" pexa-hostd st
expect _pexa_hostd "--max-waits --max-waits-per-guest --max-waits-per-uid" pexa-hostd --max-w
expect _pexa_hostd "" pexa-hostd --burst-per-uid ""
expect _pexa_hostd "--json" pexa-hostd status --j
expect _pexa_hostd "--admin-socket" pexa-hostd --admin-socket /tmp/a.sock status --admin-
expect _pexa_hostd "--admin-group --admin-socket" pexa-hostd --admin-
expect _pexa_hostd "--metrics-file --metrics-interval-s" pexa-hostd --me
expect _pexa_hostd "serial,version" pexa-hostd --withhold serial,v
expect _pexa_hostd "" pexa-hostd --threads ""
expect _pexa_hostd "root" pexa-hostd --socket-group roo

here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
touch "$here/config.json"
expect _pexa_hostd "$here/config.json" pexa-hostd --config "$here/conf"

# A file name with a blank and a glob character is one completion, as it is.
touch "$here/my conf*.json" "$here/my confx.json"
COMP_WORDS=(pexa-hostd --serial-file "$here/my conf")
COMP_CWORD=2
COMPREPLY=()
_pexa_hostd
got=$(printf '%s|' "${COMPREPLY[@]}")
want="$here/my conf*.json|$here/my confx.json|"
if [[ $(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' '|') != "$want" ]]; then
    echo "FAIL: pexa-hostd --serial-file $here/my conf|: got [$got], want [$want]"
    failures=$((failures + 1))
fi

if ((failures > 0)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases passed"
