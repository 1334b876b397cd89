# containers/test: LXC (lxc-execute with lxc.mount.entry) and
# systemd-nspawn (--bind-ro), each on a root file system unpacked from the
# guest image.
# shellcheck shell=bash

# A root for the runtimes that take a directory: the guest image's files.
guest_root() {
    local root=$1
    mkdir -p "$root"
    tar -C "$root" -xf "$work/images/vexopexa-guest.tar"
}

# nspawn_run COMMAND...: COMMAND in the nspawn guest. Where /run is not a
# file system of its own, nspawn at its exit warns that it leaves its empty
# propagation directory (removed by the test): that line is left out.
nspawn=()
nspawn_run() {
    "${nspawn[@]}" "$@" 2> >(grep -v -F 'Attempted to remove disk file system under "/run/systemd/nspawn/propagate/' >&2)
}

section_nspawn() {
    command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (Debian package systemd-container)"
    local host=$work/nspawn-host serial=$work/nspawn-serial root=$work/nspawn-root id=${work##*.}
    mkdir -p "$host"
    write_config "$host/config.json" "$host/hibernating"
    echo CT-GUEST-NSPAWN-1 >"$serial"
    chmod 644 "$serial"
    guest_root "$root"
    start_hostd "$host"
    # What nspawn keeps under /run/systemd/nspawn.
    note_absent /run/systemd /run/systemd/nspawn /run/systemd/nspawn/propagate /run/systemd/nspawn/locks \
        "/run/systemd/nspawn/propagate/vexopexa-test-$id"
    # Without systemd as process 1 (no system bus) nspawn can neither
    # register the machine nor make a scope unit: --register=no --keep-unit.
    nspawn=(systemd-nspawn --quiet --pipe --register=no --keep-unit --machine "vexopexa-test-$id"
        --private-network --setenv="$marker" -D "$root"
        --bind-ro="$host/guest:/usr/vexo/pexa" --bind-ro="$serial:/usr/vexo/etc/vexopexa/serial" --)
    local out
    if ! out=$(nspawn_run true 2>&1); then
        skip "systemd-nspawn cannot run here: $(tr '\n' ' ' <<<"$out" | cut -c1-300)"
    fi
    check_guest "systemd-nspawn guest" CT-GUEST-NSPAWN-1 no nspawn_run
    touch "$host/hibernating"
    check "systemd-nspawn: hibernation set on the host" yes "$(ask nspawn_run vexopexa hibernation)"
    rm "$host/hibernating"
    stop_hostd "$host"
}

section_lxc() {
    command -v lxc-execute >/dev/null || skip "lxc-execute is not installed (Debian package lxc)"
    local host=$work/lxc-host serial=$work/lxc-serial root=$work/lxc-root id=${work##*.}
    mkdir -p "$host" "$work/lxc"
    write_config "$host/config.json" "$host/hibernating"
    echo CT-GUEST-LXC-1 >"$serial"
    chmod 644 "$serial"
    guest_root "$root"
    start_hostd "$host"
    printf '%s\n' \
        "lxc.uts.name = vexopexa-test" \
        "lxc.rootfs.path = dir:$root" \
        "lxc.net.0.type = empty" \
        "lxc.apparmor.profile = unconfined" \
        "lxc.mount.auto = proc:mixed sys:ro" \
        "lxc.mount.entry = $host/guest usr/vexo/pexa none bind,ro,create=dir 0 0" \
        "lxc.mount.entry = $serial usr/vexo/etc/vexopexa/serial none bind,ro,create=file 0 0" \
        "lxc.environment = PATH=/usr/sbin:/usr/bin:/sbin:/bin" \
        "lxc.environment = $marker" >"$work/lxc.conf"
    # lxc's lock directory for the container path $work/lxc, and its parents.
    note_absent /run/lxc /run/lxc/lock
    local parent=/run/lxc/lock part parts
    IFS=/ read -r -a parts <<<"${work#/}/lxc"
    for part in "${parts[@]}"; do
        parent=$parent/$part
        note_absent "$parent"
    done
    local lxc=(lxc-execute -n "vexopexa-test-$id" -P "$work/lxc" -f "$work/lxc.conf" --)
    local out
    if ! out=$("${lxc[@]}" true 2>&1); then
        skip "lxc-execute cannot run here: $(tr '\n' ' ' <<<"$out" | cut -c1-300)"
    fi
    check_guest "LXC guest" CT-GUEST-LXC-1 no "${lxc[@]}"
    touch "$host/hibernating"
    check "LXC: hibernation set on the host" yes "$(ask "${lxc[@]}" vexopexa hibernation)"
    rm "$host/hibernating"
    stop_hostd "$host"
}
