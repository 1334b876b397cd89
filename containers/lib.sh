# Shared functions of containers/test (sourced; $top, $work, $marker and $tag set).
# shellcheck shell=bash

guest_image=localhost/vexopexa-guest:$tag
host_image=localhost/pexa-hostd:$tag

# ---- podman with a storage, run directory and configuration of its own
mkdir -p "$work/podman"
cat >"$work/podman/containers.conf" <<EOF
[containers]
default_ulimits = []

[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$work/podman/events.log"
runtime = "runc"
EOF
export CONTAINERS_CONF=$work/podman/containers.conf
pm() {
    command podman --root "$work/podman/root" --runroot "$work/podman/runroot" --tmpdir "$work/podman/tmp" --storage-driver vfs \
        --runtime runc "$@"
}
podman_cleanup() {
    [[ -d $work/podman/root ]] || return 0
    pm pod rm -a -f -t 0 >/dev/null 2>&1
    pm rm -a -f -t 0 >/dev/null 2>&1
    pm rmi -a -f >/dev/null 2>&1
    pm system reset -f >/dev/null 2>&1 || true
    # What the storage mounted under $work.
    grep -F -- " $work/" /proc/self/mountinfo | awk '{print $5}' | sort -r | while read -r m; do
        umount -l "$m" 2>/dev/null
    done
    return 0
}
# `pm run` for a guest: no network, the test's marker in its environment.
guest_run() { pm run --network none -e "$marker" "$@"; }

skip() {
    echo "$*" >"$reason_file"
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
check() {
    local what=$1 expected=$2 actual=$3
    [[ $actual == "$expected" ]] || fail "$what: expected [$expected], got [$actual]"
    echo "ok: $what: $actual"
}
check_contains() {
    local what=$1 expected=$2 actual=$3
    [[ $actual == *"$expected"* ]] || fail "$what: expected [...$expected...], got [$actual]"
    if [[ $actual == *$'\n'* ]]; then
        echo "ok: $what: has [$expected]"
    else
        echo "ok: $what: $actual"
    fi
}

# ---- pexa-hostd on the host, from its package
host_pkg=$work/pkg
mkdir -p "$host_pkg"
for package in pexa-hostd vexocore-standin; do
    dpkg-deb -x "$(compgen -G "$top/build/debs/${package}_*.deb" | head -n1)" "$host_pkg"
done
hostd_bin=$host_pkg/usr/sbin/pexa-hostd

# What every test host reports.
host_serial=CT-HOST-0042
host_version=4.2.1234.7
# The group that may use the socket ("pexa-guests" on a real host).
guest_gid=4242

# write_config FILE FLAG_FILE [ALLOWED_UIDS_JSON [MORE_MEMBERS_JSON]]
# MORE_MEMBERS_JSON: further top-level members, e.g. '"guests": [...]'.
write_config() {
    local file=$1 flag=$2 uids=${3:-[]} more=${4:+,
    $4}
    cat >"$file.new" <<EOF
{
    "serial": "$host_serial",
    "version": {"major": 4, "minor": 2, "build": 1234, "smallfix": 7},
    "hibernation_flag_file": "$flag",
    "allowed_uids": $uids,
    "threads": 2$more
}
EOF
    mv "$file.new" "$file"
}

# start_hostd DIR: serves DIR/guest/pexa_host.sock with DIR/config.json,
# socket group $guest_gid, mode 0660; returns once it listens.
start_hostd() {
    local dir=$1
    mkdir -p "$dir/guest"
    chmod 755 "$dir" "$dir/guest"
    start_hostd_with "$dir" --socket "$dir/guest/pexa_host.sock" --socket-mode 0660 --socket-group "$guest_gid"
}
# start_hostd_with DIR OPTION...: serves with DIR/config.json and OPTIONs
# (its ready, pid and log files in DIR); returns once it listens.
start_hostd_with() {
    local dir=$1
    shift
    : >"$dir/ready"
    "$hostd_bin" --config "$dir/config.json" "$@" --ready-fd 3 3>"$dir/ready" 2>>"$dir/hostd.log" &
    echo $! >"$dir/pid"
    echo $! >>"$work/pids"
    wait_for_line "$dir/ready" READY 1
}
# wait_for_line FILE LINE COUNT: until FILE holds COUNT lines LINE (10 s).
wait_for_line() {
    local file=$1 line=$2 count=$3 deadline=$((SECONDS + 10))
    while (($(grep -c -x "$line" "$file") < count)); do
        ((SECONDS < deadline)) || { cat "${file%/*}/hostd.log" >&2; fail "no $line from pexa-hostd within 10 s"; }
        kill -0 "$(cat "${file%/*}/pid")" 2>/dev/null || { cat "${file%/*}/hostd.log" >&2; fail "pexa-hostd ended"; }
        sleep 0.05
    done
}
stop_hostd() {
    local dir=$1 pid
    pid=$(cat "$dir/pid")
    kill -TERM "$pid"
    wait "$pid" || fail "pexa-hostd exited with $?"
}
# reload_hostd DIR: SIGHUP, and wait for its RELOADED.
reload_hostd() {
    local dir=$1 n
    n=$(grep -c -x RELOADED "$dir/ready" || true)
    kill -HUP "$(cat "$dir/pid")"
    wait_for_line "$dir/ready" RELOADED $((n + 1))
}

# Every process the test started by itself, and every container, pod and
# CDI file of the section.
section_cleanup() {
    local pid
    if [[ -s $work/pids ]]; then
        while read -r pid; do
            kill -TERM "$pid" 2>/dev/null
        done <"$work/pids"
        while read -r pid; do
            while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
        done <"$work/pids"
        : >"$work/pids"
    fi
    [[ -d $work/podman/root ]] && {
        pm pod rm -a -f -t 0 >/dev/null 2>&1
        pm rm -a -f -t 0 >/dev/null 2>&1
    }
    [[ $(type -t docker_cleanup) == function ]] && docker_cleanup
    [[ $(type -t rootless_cleanup) == function ]] && rootless_cleanup
    cdi_cleanup
    return 0
}
# note_absent PATH...: of these, the ones that do not exist now are removed
# by remove_made_outside (files, or directories once empty).
note_absent() {
    local path
    for path in "$@"; do
        [[ -e $path ]] || echo "$path" >>"$work/made-outside"
    done
}
remove_made_outside() {
    [[ -s $work/made-outside ]] || return 0
    local path
    while read -r path; do
        if [[ -d $path && ! -L $path ]]; then rmdir "$path" 2>/dev/null; else rm -f "$path"; fi
    done < <(sort -r -u "$work/made-outside")
    return 0
}

cdi_file=/run/cdi/vexo.local-pexa.json
cdi_cleanup() {
    if [[ -e $work/cdi-written ]]; then
        rm -f "$cdi_file" "$work/cdi-written"
    fi
    if [[ -e $work/cdi-dir-made ]]; then
        rmdir /run/cdi 2>/dev/null
        rm -f "$work/cdi-dir-made"
    fi
    return 0
}

# The guest's facts, as KEY=VALUE lines, from a shell inside the guest:
# each fact through the tool, and the age of the guest's own process 1
# computed here the way a reader of /proc would.
# shellcheck disable=SC2016
facts_script='
for c in host-serial host-version hibernation serial privileged docker; do
    printf "%s=%s\n" "$c" "$(vexopexa "$c" 2>&1 | tr "\n" " " | sed "s/ *$//")"
done
printf "uptime=%s\n" "$(vexopexa uptime 2>&1)"
read -r up _ </proc/uptime
start=$(sed "s/.*) //" /proc/1/stat | cut -d" " -f20)
printf "pid1_age=%s\n" $(( ${up%.*} - start / $(getconf CLK_TCK) ))
printf "pid1_comm=%s\n" "$(cat /proc/1/comm)"
'
# fact FACTS KEY
fact() { sed -n "s/^$2=//p" <<<"$1"; }

# check_guest WHAT EXPECTED_GUEST_SERIAL EXPECTED_HIBERNATION COMMAND...:
# every fact of the guest COMMAND runs a shell in.
check_guest() {
    local what=$1 serial=$2 hibernation=$3
    shift 3
    local facts uptime age host_age
    facts=$("$@" sh -c "$facts_script") || fail "$what: cannot run a shell in the guest"
    check "$what: host serial" "$host_serial" "$(fact "$facts" host-serial)"
    check "$what: host version" "$host_version" "$(fact "$facts" host-version)"
    check "$what: host hibernating" "$hibernation" "$(fact "$facts" hibernation)"
    check "$what: guest serial" "$serial" "$(fact "$facts" serial)"
    check "$what: privileged" yes "$(fact "$facts" privileged)"
    check "$what: docker" no "$(fact "$facts" docker)"
    uptime=$(fact "$facts" uptime)
    uptime=${uptime%% *}
    age=$(fact "$facts" pid1_age)
    [[ $uptime =~ ^[0-9]+$ ]] || fail "$what: uptime is [$(fact "$facts" uptime)]"
    ((uptime >= age - 1 && uptime <= age + 1)) ||
        fail "$what: uptime $uptime s, but the guest's process 1 ($(fact "$facts" pid1_comm)) is $age s old"
    # Not the host's: the host's process 1 is older than any guest here.
    host_age=$(( $(cut -d. -f1 /proc/uptime) - $(sed 's/.*) //' /proc/1/stat | cut -d' ' -f20) / $(getconf CLK_TCK) ))
    if ((host_age > uptime + 5)); then
        echo "ok: $what: uptime $uptime s is the guest's own process 1's age ($age s; the host's process 1: $host_age s)"
    else
        echo "note: $what: uptime $uptime s; the host's process 1 is too young ($host_age s) to tell the two apart"
    fi
}

# ---- the recipes of containers/README.md, run as they stand
# recipe_text NAME ROOT: the fenced block after "<!-- recipe: NAME -->",
# with the host's paths under ROOT and the tag the packages' version.
recipe_text() {
    local name=$1 root=$2 text
    text=$(awk -v marker="<!-- recipe: $name -->" '
        { line = $0; sub(/^[ \t]+/, "", line) }
        !found && line == marker { found = 1; next }
        found && !inside && line ~ /^```/ { inside = 1; indent = length($0) - length(line); next }
        inside && line ~ /^```/ { exit }
        inside { print substr($0, indent + 1) }' "$top/containers/README.md")
    [[ -n $text ]] || fail "containers/README.md has no recipe $name"
    sed -E -e "s#(^|[[:space:]=\"'(])(/run/pexa-hostd|/etc/pexa-hostd|/etc/vexopexa)#\\1$root\\2#g" \
        -e "s#:1\\.0\\.0-1([^0-9.]|\$)#:$tag\\1#g" <<<"$text"
}
# recipe_script NAME ROOT [PODMAN]: a bash script running the recipe as a
# shell at a prompt would (no -e), in the directory of the image tarballs,
# with the test's podman and docker (their own storage and daemon, no
# network, the test's marker in the container). PODMAN: the command
# `podman` stands for (default pm, the test's storage).
recipe_script() {
    local file=$work/recipe-$1.sh podman=${3:-pm}
    {
        declare -p work docker_dir marker
        declare -f pm dk
        # shellcheck disable=SC2016
        echo "podman() { if [[ \$1 == run ]]; then shift; $podman run --network none -e \"\$marker\" \"\$@\"; else $podman \"\$@\"; fi; }"
        # shellcheck disable=SC2016
        echo 'docker() { if [[ $1 == run ]]; then shift; dk run --network none -e "$marker" "$@"; else dk "$@"; fi; }'
        echo "cd $work/images"
        recipe_text "$1" "$2"
    } >"$file"
    echo "$file"
}
# own_etc DIR COMMAND...: COMMAND in a mount namespace of its own whose
# /etc is the host's with the files of DIR/upper over it (an overlay), for
# a group or user the host lacks. The host's /etc is not changed.
own_etc() {
    local dir=$1
    shift
    mkdir -p "$dir/upper" "$dir/overlay-work"
    # shellcheck disable=SC2016 # expanded by sh -c
    unshare --mount --propagation private sh -c '
        mount --make-rshared / &&
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$0/upper,workdir=$0/overlay-work" /etc &&
        exec "$@"' "$dir" "$@"
}
# own_etc_group DIR [MEMBERS]: DIR/upper/group, the host's with the group
# pexa-guests as $guest_gid (MEMBERS: its members, comma-separated).
own_etc_group() {
    local dir=$1 members=${2:-}
    mkdir -p "$dir/upper"
    grep -v '^pexa-guests:' /etc/group >"$dir/upper/group"
    echo "pexa-guests:x:$guest_gid:$members" >>"$dir/upper/group"
    chmod 644 "$dir/upper/group"
}

for section in "$top"/containers/sections/*.sh; do
    # shellcheck source=/dev/null
    source "$section"
done
