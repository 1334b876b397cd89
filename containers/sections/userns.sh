# containers/test: user namespaces: a user's own (rootless) Podman, and the
# storage drivers under a user namespace.
# shellcheck shell=bash

rootless_dir=$work/rootless
# runner's home and run directory: short paths. Under a longer home the
# socket paths of conmon grow past what a socket address holds, and each
# container's end is seen only at conmon's 20 s timeout.
rootless_home=$work/h
rootless_run=$work/r

# as_runner COMMAND...: COMMAND as the user runner (its uid in $rootless_dir/uid,
# its subordinate ids 100000..165535) with a Podman of its own: storage vfs,
# runtime runc, cgroupfs, in the namespace of own_etc.
as_runner() {
    local uid
    uid=$(cat "$rootless_dir/uid")
    own_etc "$rootless_dir/etc" setpriv --reuid "$uid" --regid "$uid" --init-groups \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$rootless_home" XDG_RUNTIME_DIR="$rootless_run" \
        CONTAINERS_CONF="$rootless_dir/containers.conf" CONTAINERS_STORAGE_CONF="$rootless_dir/storage.conf" \
        "$marker" "$@"
}

# The user runner, seen only in the namespace of own_etc: a uid and gid
# the host does not use, the subordinate ids of the README, and the group
# pexa-guests for the keep-groups case.
make_runner() {
    local uid=2000
    while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
    local etc=$rootless_dir/etc/upper
    mkdir -p "$etc" "$rootless_home" "$rootless_run"
    echo "$uid" >"$rootless_dir/uid"
    own_etc_group "$rootless_dir/etc" runner
    echo "runner:x:$uid:" >>"$etc/group"
    { grep -v '^runner:' /etc/passwd; echo "runner:x:$uid:$uid::$rootless_home:/bin/sh"; } >"$etc/passwd"
    echo "runner:100000:65536" >"$etc/subuid"
    echo "runner:100000:65536" >"$etc/subgid"
    chmod 644 "$etc"/*
    chown "$uid:$uid" "$rootless_home" "$rootless_run"
    chmod 700 "$rootless_run"
    sed -e '/^events_logfile_path =/d' "$work/podman/containers.conf" >"$rootless_dir/containers.conf"
    printf '[storage]\ndriver = "vfs"\n' >"$rootless_dir/storage.conf"
}

section_rootless() {
    command -v newuidmap >/dev/null || skip "newuidmap is not installed (Debian package uidmap)"
    make_runner
    local rootless_uid
    rootless_uid=$(cat "$rootless_dir/uid")
    local recipes=$rootless_dir/recipes
    local host=$recipes/run/pexa-hostd
    check "recipe rootless-uid: the host-side uid of uid 1000 in runner's containers" 100999 \
        "$(own_etc "$rootless_dir/etc" bash "$(recipe_script rootless-uid "$recipes")")"

    # The README's configuration, with the test's facts and the sockets'
    # paths under the test's root.
    local guest_dir=$host/guests/runner-web
    mkdir -p "$host/guest" "$guest_dir"
    chmod 755 "$recipes" "$recipes/run" "$host" "$host/guest" "$host/guests" "$guest_dir"
    recipe_text rootless-config "$recipes" >"$work/rootless-config.json"
    python3 - "$work/rootless-config.json" "$host" "$host_serial" <<'PY' >"$host/config.json"
import json, sys
config = json.load(open(sys.argv[1]))
config.update(serial=sys.argv[3], version={"major": 4, "minor": 2, "build": 1234, "smallfix": 7},
              hibernation_flag_file=sys.argv[2] + "/hibernating", threads=2)
for guest in config["guests"]:
    guest["socket"] = f"{sys.argv[2]}/guests/{guest['name']}/pexa_host.sock"
json.dump(config, sys.stdout, indent=4)
PY
    start_hostd_with "$host" --socket "$host/guest/pexa_host.sock"
    check "the guest's socket has the configuration's mode" 666 "$(stat -c %a "$guest_dir/pexa_host.sock")"

    check "recipe rootless-run: uid 1000 inside, 100999 on the host, at its own socket" "$host_serial" \
        "$(as_runner bash "$(recipe_script rootless-run "$recipes" "command podman")" 2>&1 | tail -n 1)"
    local once=(as_runner podman run --rm --network none -e "$marker")
    check_contains "rootless: root inside (runner's own uid $rootless_uid on the host) at that socket" "(code 300)" \
        "$(ask "${once[@]}" -v "$guest_dir:/usr/vexo/pexa:ro" "$guest_image" vexopexa host-serial)"
    grep -q "refused request from pid [0-9]* uid $rootless_uid gid " "$host/hostd.log" ||
        fail "the host service's log does not name runner's own uid $rootless_uid"
    echo "ok: the host service logged root of runner's container as uid $rootless_uid"
    check_contains "rootless: uid 1000 inside at the top level's socket" "(code 300)" \
        "$(ask "${once[@]}" --user 1000:1000 -v "$host/guest:/usr/vexo/pexa:ro" "$guest_image" vexopexa host-serial)"
    check_contains "rootless: uid 1001 inside (100000 + 1000 on the host) at the guest's socket" "(code 300)" \
        "$(ask "${once[@]}" --user 1001:1001 -v "$guest_dir:/usr/vexo/pexa:ro" "$guest_image" vexopexa host-serial)"
    stop_hostd "$host"

    # runner is in pexa-guests: a socket of that group, mode 0660.
    local grouped=$rootless_dir/grouped
    mkdir -p "$grouped"
    write_config "$grouped/config.json" "$grouped/hibernating"
    start_hostd "$grouped"
    local keep=("${once[@]}" --group-add keep-groups -v "$grouped/guest:/usr/vexo/pexa:ro")
    check_contains "rootless: --group-add keep-groups under runc keeps no group" \
        "permission denied on the socket" \
        "$(ask "${keep[@]}" --runtime runc "$guest_image" vexopexa host-serial)"
    local out
    if ! command -v crun >/dev/null; then
        echo "note: crun is not installed: --group-add keep-groups under crun not tried"
    elif ! out=$("${keep[@]}" --runtime crun "$guest_image" true 2>&1); then
        echo "note: crun cannot run here, --group-add keep-groups under crun not tried: $(tr '\n' ' ' <<<"$out" | cut -c1-200)"
    else
        check "rootless: --group-add keep-groups under crun keeps pexa-guests" "$host_serial" \
            "$(ask "${keep[@]}" --runtime crun "$guest_image" vexopexa host-serial)"
    fi
    stop_hostd "$grouped"
}

# Stops runner's Podman (its pause process keeps the user namespace) and
# removes its storage. Safe to call when nothing ran.
rootless_cleanup() {
    [[ -s $rootless_dir/uid ]] || return 0
    local proc rootless_uid
    rootless_uid=$(cat "$rootless_dir/uid")
    as_runner podman system reset -f >/dev/null 2>&1
    # What outlived the reset: runner's processes of this run's Podman.
    for proc in /proc/[0-9]*; do
        [[ $(stat -c %u "$proc" 2>/dev/null) == "$rootless_uid" ]] || continue
        tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -q -x -F "XDG_RUNTIME_DIR=$rootless_run" &&
            kill -KILL "${proc#/proc/}" 2>/dev/null
    done
    rm -rf --one-file-system "$rootless_dir" "$rootless_home" "$rootless_run"
    return 0
}

# A storage on an overlay file system, as on a host that is a container:
# podman's overlay driver is refused there, vfs runs a user-namespaced guest.
section_storage() {
    # Short paths: podman takes a run root of at most 50 characters, and
    # conmon's socket paths must fit a socket address (see rootless_home).
    local dir=$work/storage merged=$work/m
    mkdir -p "$dir/lower" "$dir/upper" "$dir/overlay-work" "$merged"
    local host=$work/storage-host
    mkdir -p "$host"
    write_config "$host/config.json" "$host/hibernating"
    start_hostd "$host"
    on_overlay() {
        # shellcheck disable=SC2016 # expanded by sh -c
        unshare --mount --propagation private sh -c '
            mount -t overlay overlay -o "lowerdir=$0/lower,upperdir=$0/upper,workdir=$0/overlay-work" "$1" &&
            shift && exec "$@"' "$dir" "$merged" "$@"
    }
    local out
    if out=$(on_overlay podman --root "$merged/o" --runroot "$work/so" \
        --storage-driver overlay import -q "$work/images/vexopexa-guest.tar" localhost/storage-test:1 2>&1); then
        fail "the overlay driver took a storage on an overlay file system: $out"
    fi
    check_contains "storage on overlayfs: the overlay driver" "'overlay' is not supported over overlayfs" "$out"
    local vfs=(podman --root "$merged/v" --runroot "$work/sv" --storage-driver vfs)
    on_overlay "${vfs[@]}" import -q --change 'CMD ["/usr/bin/vexopexa"]' \
        "$work/images/vexopexa-guest.tar" localhost/storage-test:1 >/dev/null
    local userns=(--uidmap 0:200000:65536 --gidmap "0:200000:$guest_gid" --gidmap "$guest_gid:$guest_gid:1"
        --gidmap "$((guest_gid + 1)):$((200000 + guest_gid + 1)):$((65536 - guest_gid - 1))" --group-add "$guest_gid")
    check "storage on overlayfs: the vfs driver, a guest in a user namespace" "$host_serial" \
        "$(ask on_overlay "${vfs[@]}" run --rm --network none -e "$marker" "${userns[@]}" \
            -v "$host/guest:/usr/vexo/pexa:ro" localhost/storage-test:1 vexopexa host-serial)"
    check_contains "a storage made with vfs refuses the overlay driver" "database configuration mismatch" \
        "$(ask on_overlay podman --root "$merged/v" --runroot "$work/sv" --storage-driver overlay images)"
    on_overlay "${vfs[@]}" system reset -f >/dev/null 2>&1
    stop_hostd "$host"
    rm -rf --one-file-system "$dir" "$merged" "$work/so" "$work/sv"
}
