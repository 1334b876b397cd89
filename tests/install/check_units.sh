#!/bin/sh
# The installed systemd units, sysusers.d and tmpfiles.d files: the service
# names the installed binary for the prefix of the install (not DESTDIR),
# both units pass `systemd-analyze verify`, the service's exposure is at
# most 1.0, and the socket, its group and its directory agree with the
# daemon's defaults.
#
#   check_units.sh BUILD_DIR
set -eu
build_dir=$1
command -v systemd-analyze >/dev/null || { echo "SKIPPED: systemd-analyze is not installed"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

# Staged below DESTDIR for a prefix that does not exist yet; a link then puts
# the tree where the unit expects it, as a package install would.
prefix=$scratch/prefix
dest=$scratch/dest
DESTDIR=$dest cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log"
ln -s "$dest$prefix" "$prefix"
service=$(find "$dest" -name pexa-hostd.service)
socket_unit=$(find "$dest" -name pexa-hostd.socket)
if [ -z "$service" ] || [ -z "$socket_unit" ]; then
    echo "FAIL: the units were not installed"
    exit 1
fi
for file in sysusers.d tmpfiles.d; do
    [ -f "$dest$prefix/lib/$file/pexa-hostd.conf" ] || fail "lib/$file/pexa-hostd.conf was not installed"
done
[ -f "$dest$prefix/share/doc/pexa-hostd/config.example.json" ] || fail "the example configuration was not installed"

exec_start=$(sed -n 's/^ExecStart=//p' "$service")
[ "$exec_start" = "$prefix/sbin/pexa-hostd" ] || fail "ExecStart=$exec_start, expected $prefix/sbin/pexa-hostd"
if ! systemd-analyze verify "$service" "$socket_unit" >"$scratch/verify" 2>&1 ||
    [ -s "$scratch/verify" ]; then
    fail "systemd-analyze verify:"
    cat "$scratch/verify"
fi

exposure=$(systemd-analyze security --offline=yes "$service" 2>&1 |
    sed -n 's/.*Overall exposure level for pexa-hostd\.service: \([0-9.]*\).*/\1/p')
if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }'; then
    fail "exposure level ${exposure:-unknown}, at most 1.0 wanted:"
    systemd-analyze security --offline=yes "$service" 2>&1 | grep -v '✓' || true
fi

# The daemon's defaults, as it states them.
help=$("$prefix/sbin/pexa-hostd" --help)
default_socket=$(printf '%s\n' "$help" | sed -n 's/.*socket path (default \([^)]*\)).*/\1/p')
default_flag=$(printf '%s\n' "$help" | sed -n 's/.*exists (default \([^)]*\)).*/\1/p')
[ "$default_socket" = /run/pexa-hostd/guest/pexa_host.sock ] ||
    fail "the daemon's default socket is ${default_socket:-unknown}"
listen=$(sed -n 's/^ListenStream=//p' "$socket_unit")
[ "$listen" = "$default_socket" ] || fail "ListenStream=$listen is not the daemon's default $default_socket"
grep -qx 'SocketMode=0660' "$socket_unit" || fail "the socket is not SocketMode=0660"
group=$(sed -n 's/^SocketGroup=//p' "$socket_unit")
user=$(sed -n 's/^User=//p' "$service")
# The daemon makes its admin socket and the other guests' sockets itself, so
# under ProtectSystem=strict their directories must be ones the service may
# write.
default_admin=$(printf '%s\n' "$help" | sed -n 's/.*--admin-socket .*(default \([^)]*\)).*/\1/p')
admin_dir=$(dirname "${default_admin:-/unknown}")
guests_dir=/run/pexa-hostd/guests
for dir in "$admin_dir" "$guests_dir"; do
    sed -n 's/^ReadWritePaths=//p' "$service" | tr ' ' '\n' | sed 's/^-//' | grep -qx "$dir" ||
        fail "$dir is not among the service's ReadWritePaths="
done
# A file that cannot be used stops the start before the daemon runs, fails a
# reload before the daemon is told, and waits to be mended without a restart
# storm; the guests' sockets the daemon made survive its restarts.
[ "$(sed -n 's/^ExecStartPre=//p' "$service")" = "$prefix/sbin/pexa-hostd --check-config" ] ||
    fail "ExecStartPre= does not check the configuration"
[ "$(sed -n 's/^ExecReload=//p' "$service" | head -n1)" = "$prefix/sbin/pexa-hostd --check-config" ] ||
    fail "ExecReload= does not check the configuration first"
[ "$(sed -n 's/^ExecReload=//p' "$service" | tail -n1)" = "$prefix/sbin/pexa-hostd reload" ] ||
    fail "ExecReload= does not wait for the reload through pexa-hostd reload"
grep -qx 'RestartSec=[1-9][0-9]*s' "$service" || fail "RestartSec= of a second or more wanted"
store=$(sed -n 's/^FileDescriptorStoreMax=//p' "$service")
[ "${store:-0}" -gt 0 ] || fail "the service has no descriptor store for its guests' sockets"
if [ -z "$group" ] || [ -z "$user" ] || [ "$user" = root ]; then
    fail "User=$user, SocketGroup=$group: a user of its own and a socket group wanted"
fi

# Users and directories as systemd-sysusers and systemd-tmpfiles make them
# at boot, in a scratch root (owners can only be set by root).
if [ "$(id -u)" = 0 ]; then
    root=$scratch/root
    mkdir -p "$root/etc"
    systemd-sysusers --root="$root" "$dest$prefix/lib/sysusers.d/pexa-hostd.conf" >/dev/null 2>&1
    grep -q "^$user:" "$root/etc/passwd" || fail "sysusers.d makes no user $user"
    grep -q "^$group:" "$root/etc/group" || fail "sysusers.d makes no group $group"
    systemd-tmpfiles --root="$root" --create "$dest$prefix/lib/tmpfiles.d/pexa-hostd.conf"
    for dir in "$(dirname "$listen")" "$(dirname "$default_flag")" "$admin_dir" "$guests_dir"; do
        [ -d "$root$dir" ] || fail "tmpfiles.d makes no $dir"
    done
    # The daemon runs as $user and must be able to make its sockets there.
    for dir in "$admin_dir" "$guests_dir"; do
        owner=$(stat -c %u "$root$dir" 2>/dev/null || true)
        [ "$owner" = "$(awk -F: -v u="$user" '$1 == u { print $3 }' "$root/etc/passwd")" ] ||
            fail "tmpfiles.d does not give $dir to $user"
    done
    # The guests' sockets the daemon makes are of the socket unit's group
    # from the start: the filter allows no chown.
    [ "$(sed -n 's/^Group=//p' "$service")" = "$group" ] ||
        fail "the service's group is not $group, the group of the guests' sockets"
    # The socket's directory holds nothing else, so a guest can bind it.
    [ "$(dirname "$listen")" != "$(dirname "$default_flag")" ] ||
        fail "the socket shares its directory with the hibernation flag"
else
    echo "note: not root, sysusers.d and tmpfiles.d not applied"
fi
[ $status -eq 0 ] && echo "units verified, exposure $exposure"
exit $status
