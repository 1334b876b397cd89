# containers/test: a CDI file from pexa-cdi, used by Podman.
# shellcheck shell=bash

# What pexa-cdi refuses, each case the arguments as shell words: it exits
# non-zero and writes nothing.
# shellcheck disable=SC2016 # expanded by eval, one case at a time
cdi_refused_cases=(
    '--socket-dir relative/dir'
    "--socket-dir \$'/run/a\\nb'"
    "--serial-file \$'/etc/a\\tb'"
    "--guests-dir \$'/run/a\\rb'"
    "--guest \$'g1=/etc/g1\\n/serial'"
    "--serial-file \$'/etc/\\x7f'"
    '--guest bad/name=/x'
    '--guest default=/x'
    '--guest nofile'
    '--guest g1=/x --guest g1=/y'
    '--guest guest=/x'
)

cdi_arguments() {
    local case args out file=$work/cdi-refused.json
    for case in "${cdi_refused_cases[@]}"; do
        eval "args=($case)"
        if out=$("$top/containers/pexa-cdi" "${args[@]}" --output "$file" 2>&1); then
            fail "pexa-cdi $case succeeded: $out"
        fi
        [[ ! -e $file ]] || fail "pexa-cdi $case refused, yet wrote $file"
        echo "ok: pexa-cdi $case refused: $out"
    done
    # Quotes and backslashes are the JSON writer's to escape.
    local odd='/etc/a "quoted" \ path'
    "$top/containers/pexa-cdi" --serial-file "$odd" --output - >"$work/cdi-odd.json"
    check "pexa-cdi: a path with quotes and a backslash, read back" "$odd" \
        "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["devices"][0]["containerEdits"]["mounts"][1]["hostPath"])' \
            "$work/cdi-odd.json")"
}

section_cdi() {
    cdi_arguments
    # The default guest and the guest "second" with a socket and a host
    # serial of its own: a device is told apart by the facts it answers.
    local host=$work/cdi-host
    mkdir -p "$host/guests/second"
    chmod 755 "$host/guests" "$host/guests/second"
    write_config "$host/config.json" "$host/hibernating" '[]' \
        "\"guests\": [{\"name\": \"second\", \"serial\": \"CT-HOST-SECOND\", \"socket\": \"$host/guests/second/pexa_host.sock\"}]"
    echo CT-GUEST-CDI-1 >"$work/cdi-serial-1"
    echo CT-GUEST-CDI-2 >"$work/cdi-serial-2"
    chmod 644 "$work/cdi-serial-1" "$work/cdi-serial-2"
    start_hostd "$host"
    local cdi=("$top/containers/pexa-cdi" --socket-dir "$host/guest" --serial-file "$work/cdi-serial-1"
        --guests-dir "$host/guests" --guest "second=$work/cdi-serial-2")
    "${cdi[@]}" --output - >"$work/cdi.json"
    python3 -m json.tool "$work/cdi.json" >/dev/null || fail "pexa-cdi wrote no valid JSON"

    # Podman reads /etc/cdi and /run/cdi; a file of our kind there from
    # someone else would make the device ambiguous. The lock keeps two runs
    # of this test apart.
    [[ -d /run/cdi ]] || { mkdir /run/cdi && touch "$work/cdi-dir-made"; }
    exec {cdi_lock}</run/cdi
    flock "$cdi_lock"
    local existing
    existing=$(grep -l '"vexo.local/pexa"' /etc/cdi/* /run/cdi/* 2>/dev/null || true)
    [[ -z $existing ]] || skip "a CDI file of kind vexo.local/pexa is installed already ($existing)"
    touch "$work/cdi-written"
    "${cdi[@]}" --output "$cdi_file"
    cmp -s "$work/cdi.json" "$cdi_file" || fail "the file written to $cdi_file differs from the one on stdout"
    check "the file's mode" 644 "$(stat -c %a "$cdi_file")"

    check_guest "CDI device vexo.local/pexa=guest" CT-GUEST-CDI-1 no \
        guest_run --rm --device vexo.local/pexa=guest "$guest_image"
    check "CDI device vexo.local/pexa=second: its guest's own socket and host serial" \
        "CT-HOST-SECOND CT-GUEST-CDI-2" \
        "$(guest_run --rm --device vexo.local/pexa=second "$guest_image" \
            sh -c 'echo $(vexopexa host-serial 2>&1) $(vexopexa serial 2>&1)')"
    check "CDI mounts are read-only" "read-only" \
        "$(guest_run --rm --device vexo.local/pexa=guest "$guest_image" \
            sh -c 'touch /usr/vexo/pexa/x 2>/dev/null && echo writable || echo read-only')"
    cdi_cleanup
    exec {cdi_lock}<&-
    stop_hostd "$host"
}
