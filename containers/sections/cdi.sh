# containers/test: a CDI file from pexa-cdi, used by Podman.
# shellcheck shell=bash

section_cdi() {
    local host=$work/cdi-host
    mkdir -p "$host"
    write_config "$host/config.json" "$host/hibernating"
    echo CT-GUEST-CDI-1 >"$work/cdi-serial-1"
    echo CT-GUEST-CDI-2 >"$work/cdi-serial-2"
    chmod 644 "$work/cdi-serial-1" "$work/cdi-serial-2"
    start_hostd "$host"

    "$top/containers/pexa-cdi" --socket-dir "$host/guest" --serial-file "$work/cdi-serial-1" \
        --guest "second=$work/cdi-serial-2" --output - >"$work/cdi.json"
    python3 -m json.tool "$work/cdi.json" >/dev/null || fail "pexa-cdi wrote no valid JSON"
    local bad out
    # shellcheck disable=SC2089 # the quote is the bad character
    for bad in "--socket-dir relative/dir" "--serial-file /a\"b" "--guest bad/name=/x" "--guest nofile"; do
        # shellcheck disable=SC2086,SC2090 # each case is two words, split here
        if out=$("$top/containers/pexa-cdi" $bad --output - 2>&1); then
            fail "pexa-cdi $bad wrote a file: $out"
        fi
        echo "ok: pexa-cdi $bad refused: $out"
    done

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
    "$top/containers/pexa-cdi" --socket-dir "$host/guest" --serial-file "$work/cdi-serial-1" \
        --guest "second=$work/cdi-serial-2" --output "$cdi_file"
    cmp -s "$work/cdi.json" "$cdi_file" || fail "the file written to $cdi_file differs from the one on stdout"
    check "the file's mode" 644 "$(stat -c %a "$cdi_file")"

    check_guest "CDI device vexo.local/pexa=guest" CT-GUEST-CDI-1 no \
        guest_run --rm --device vexo.local/pexa=guest "$guest_image"
    check "CDI device vexo.local/pexa=second: its own serial" CT-GUEST-CDI-2 \
        "$(guest_run --rm --device vexo.local/pexa=second "$guest_image" vexopexa serial 2>&1)"
    check "CDI mounts are read-only" "read-only" \
        "$(guest_run --rm --device vexo.local/pexa=guest "$guest_image" \
            sh -c 'touch /usr/vexo/pexa/x 2>/dev/null && echo writable || echo read-only')"
    cdi_cleanup
    exec {cdi_lock}<&-
    stop_hostd "$host"
}
