# containers/test: Podman (rootful, with and without a user namespace).
# shellcheck shell=bash

# The tool's one-line answer (stdout, or its reason on stderr).
ask() { "$@" 2>&1 | tr '\n' ' ' | sed 's/ *$//'; }

section_podman() {
    # The host's paths of the README's recipes, under a root of the test's.
    local recipes=$work/podman-recipes
    local host=$recipes/run/pexa-hostd guest_serial=$recipes/etc/vexopexa/guests/g1/serial
    mkdir -p "$host" "${guest_serial%/*}"
    write_config "$host/config.json" "$host/hibernating"
    echo CT-GUEST-0001 >"$guest_serial"
    chmod 644 "$guest_serial"
    start_hostd "$host"
    local binds=(-v "$host/guest:/usr/vexo/pexa:ro" -v "$guest_serial:/usr/vexo/etc/vexopexa/serial:ro")

    echo "--- the README's recipes"
    local listing
    listing=$(bash "$(recipe_script podman-run "$recipes")" 2>&1)
    check_contains "recipe podman-run: the listing's host serial" "host serial:      $host_serial" "$listing"
    check_contains "recipe podman-run: the listing's guest serial" "guest serial:     CT-GUEST-0001" "$listing"
    own_etc_group "$work/etc-with-group"
    mkdir -p "$work/etc-without-group/upper"
    grep -v '^pexa-guests:' /etc/group >"$work/etc-without-group/upper/group"
    check "recipe group-add, with the group pexa-guests" "$host_serial" \
        "$(ask own_etc "$work/etc-with-group" bash "$(recipe_script group-add "$recipes")")"
    local out
    if out=$(own_etc "$work/etc-without-group" bash "$(recipe_script group-add "$recipes")" 2>&1); then
        fail "recipe group-add without the group pexa-guests succeeded: $out"
    fi
    check_contains "recipe group-add, without the group: stops before podman" \
        "the host has no group pexa-guests" "$out"
    check "recipe userns, root inside as uid 200000 with the group mapped in" "$host_serial" \
        "$(ask own_etc "$work/etc-with-group" bash "$(recipe_script userns "$recipes")")"

    echo "--- a guest with the socket directory and the serial file bound"
    guest_run -d --name dir-bound "${binds[@]}" "$guest_image" sleep infinity >/dev/null
    check_guest "directory bind" CT-GUEST-0001 no pm exec dir-bound
    touch "$host/hibernating"
    check "hibernation set on the host, seen in the running guest" yes \
        "$(ask pm exec dir-bound vexopexa hibernation)"
    rm "$host/hibernating"
    check "hibernation cleared on the host, seen in the running guest" no \
        "$(ask pm exec dir-bound vexopexa hibernation)"
    check "the Python module in the guest" "$host_serial CT-GUEST-0001" \
        "$(ask pm exec dir-bound python3 -c 'import vexopexa; print(vexopexa.host_serial(), vexopexa.guest_serial())')"

    echo "--- the host service restarted under running guests"
    guest_run -d --name file-bound -v "$host/guest/pexa_host.sock:/usr/vexo/pexa/pexa_host.sock:ro" \
        -v "$guest_serial:/usr/vexo/etc/vexopexa/serial:ro" "$guest_image" sleep infinity >/dev/null
    check "socket file bind, before the restart" "$host_serial" "$(ask pm exec file-bound vexopexa host-serial)"
    stop_hostd "$host"
    start_hostd "$host"
    check "directory bind, after the restart" "$host_serial" "$(ask pm exec dir-bound vexopexa host-serial)"
    # The bind mount held the socket the old daemon made. The new daemon
    # made a new socket (a new inode) at the path on the host; the guest
    # with the file bound never sees it.
    check_contains "socket file bind, after the restart" "host serial unavailable: no usable answer" \
        "$(ask pm exec file-bound vexopexa host-serial)"
    local host_inode guest_inode
    host_inode=$(stat -c %i "$host/guest/pexa_host.sock")
    guest_inode=$(pm exec file-bound sh -c 'stat -c %i /usr/vexo/pexa/pexa_host.sock 2>/dev/null || echo none')
    [[ $host_inode != "$guest_inode" ]] ||
        fail "the guest with the socket file bound sees the new socket ($host_inode)"
    echo "ok: the guest with the file bound sees inode $guest_inode, the host's socket is now inode $host_inode"
    pm rm -f -t 0 file-bound >/dev/null

    echo "--- guests as non-root uids and in user namespaces (socket group $guest_gid, mode 0660)"
    # uids and gids 0..65535 of the guest are 200000.. on the host, but for
    # the host's socket group, mapped into the namespace as itself.
    local userns=(--uidmap 0:200000:65536 --gidmap "0:200000:$guest_gid" --gidmap "$guest_gid:$guest_gid:1"
        --gidmap "$((guest_gid + 1)):$((200000 + guest_gid + 1)):$((65536 - guest_gid - 1))")
    local userns_group=("${userns[@]}" --group-add "$guest_gid")
    local once=(guest_run --rm "${binds[@]}")
    check_contains "uid 1000, not in the socket's group" "permission denied on the socket /usr/vexo/pexa/pexa_host.sock" \
        "$(ask "${once[@]}" --user 1000:1000 "$guest_image" vexopexa host-serial)"
    check "uid 1000 with the socket's group" "$host_serial" \
        "$(ask "${once[@]}" --user 1000:1000 --group-add "$guest_gid" "$guest_image" vexopexa host-serial)"
    check "uid 1000 with the socket's group: guest serial" CT-GUEST-0001 \
        "$(ask "${once[@]}" --user 1000:1000 --group-add "$guest_gid" "$guest_image" vexopexa serial)"
    check_contains "user namespace, root inside (uid 200000 on the host), without the group" "permission denied on the socket" \
        "$(ask "${once[@]}" "${userns[@]}" "$guest_image" vexopexa host-serial)"
    check "user namespace with the socket's group mapped in" "$host_serial" \
        "$(ask "${once[@]}" "${userns_group[@]}" "$guest_image" vexopexa host-serial)"
    check "user namespace: uid inside, as its own process sees it" 0 \
        "$(ask "${once[@]}" "${userns_group[@]}" "$guest_image" id -u)"

    echo "--- allow lists see the host-side uids"
    write_config "$host/config.json" "$host/hibernating" '[0]'
    reload_hostd "$host"
    check "allowed_uids [0]: root without a user namespace" "$host_serial" \
        "$(ask "${once[@]}" "$guest_image" vexopexa host-serial)"
    check_contains "allowed_uids [0]: root in a user namespace (uid 200000 on the host)" \
        "refused by the host service: forbidden" \
        "$(ask "${once[@]}" "${userns_group[@]}" "$guest_image" vexopexa host-serial)"
    check_contains "allowed_uids [0]: uid 1000 with the socket's group" "(code 300)" \
        "$(ask "${once[@]}" --user 1000:1000 --group-add "$guest_gid" "$guest_image" vexopexa host-serial)"
    write_config "$host/config.json" "$host/hibernating" '[0, 200000]'
    reload_hostd "$host"
    check "allowed_uids [0, 200000]: root in a user namespace" "$host_serial" \
        "$(ask "${once[@]}" "${userns_group[@]}" "$guest_image" vexopexa host-serial)"
    grep -q 'refused request from pid [0-9]* uid 200000 gid 200000: .*(code 300)' "$host/hostd.log" ||
        fail "the host service's log does not name the refused host-side uid 200000"
    echo "ok: the host service logged the refused peer by its host-side uid 200000"
    stop_hostd "$host"
    pm rm -f -t 0 dir-bound >/dev/null

    echo "--- the host service in a container of its image (recipe hostd-image), a guest through its directory"
    local shared=$work/podman-hostd
    mkdir -p "$shared/etc/pexa-hostd"
    chmod 755 "$shared"
    write_config "$shared/etc/pexa-hostd/config.json" /run/pexa-hostd/hibernating
    chmod 644 "$shared/etc/pexa-hostd/config.json"
    bash "$(recipe_script hostd-image "$shared")" >/dev/null
    guest_run -d --name guest-of-hostd -v "$shared/run/pexa-hostd/guest:/usr/vexo/pexa:ro" \
        -v "$guest_serial:/usr/vexo/etc/vexopexa/serial:ro" "$guest_image" sleep infinity >/dev/null
    wait_for_answer pm exec guest-of-hostd
    check_guest "host service in a container" CT-GUEST-0001 no pm exec guest-of-hostd
    touch "$shared/run/pexa-hostd/hibernating"
    check "host service in a container: hibernation set" yes "$(ask pm exec guest-of-hostd vexopexa hibernation)"
    rm "$shared/run/pexa-hostd/hibernating"
    pm restart -t 5 pexa-hostd >/dev/null
    wait_for_answer pm exec guest-of-hostd
    check "host service container restarted: the guest's next query" "$host_serial" \
        "$(ask pm exec guest-of-hostd vexopexa host-serial)"
}

# wait_for_answer COMMAND...: until the host service answers the guest COMMAND
# runs in (10 s): a service just started in a container of its own.
wait_for_answer() {
    local deadline=$((SECONDS + 10))
    until "$@" vexopexa host-serial >/dev/null 2>&1; do
        ((SECONDS < deadline)) || fail "the host service did not answer within 10 s: $(ask "$@" vexopexa host-serial)"
        sleep 0.1
    done
}
