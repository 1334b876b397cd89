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
guest_template=$(find "$dest" -name 'pexa-hostd-guest@.socket')
if [ -z "$service" ] || [ -z "$socket_unit" ] || [ -z "$guest_template" ]; then
    echo "FAIL: the units were not installed"
    exit 1
fi
for file in sysusers.d tmpfiles.d; do
    [ -f "$dest$prefix/lib/$file/pexa-hostd.conf" ] || fail "lib/$file/pexa-hostd.conf was not installed"
done
[ -f "$dest$prefix/share/doc/pexa-hostd/config.example.json" ] || fail "the example configuration was not installed"

exec_start=$(sed -n 's/^ExecStart=//p' "$service")
[ "$exec_start" = "$prefix/sbin/pexa-hostd" ] || fail "ExecStart=$exec_start, expected $prefix/sbin/pexa-hostd"
# A template is verified as one of its instances, beside the service it names.
guest_socket=$(dirname "$service")/pexa-hostd-guest@web-7.socket
cp "$guest_template" "$guest_socket"
if ! systemd-analyze verify "$service" "$socket_unit" "$guest_socket" >"$scratch/verify" 2>&1 ||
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
# A guest's socket is where the daemon puts it by default, and is named
# after the guest.
grep -qx 'ListenStream=/run/pexa-hostd/guests/%i/pexa_host.sock' "$guest_template" ||
    fail "the guest socket is not the daemon's default /run/pexa-hostd/guests/NAME/pexa_host.sock"
grep -qx 'FileDescriptorName=%i' "$guest_template" || fail "the guest socket is not named after its guest"
grep -qx 'Service=pexa-hostd.service' "$guest_template" || fail "the guest socket does not start pexa-hostd"
group=$(sed -n 's/^SocketGroup=//p' "$socket_unit")
user=$(sed -n 's/^User=//p' "$service")
# The daemon makes its admin socket itself, so under ProtectSystem=strict its
# directory must be one the service may write.
default_admin=$(printf '%s\n' "$help" | sed -n 's/.*--admin-socket .*(default \([^)]*\)).*/\1/p')
admin_dir=$(dirname "${default_admin:-/unknown}")
sed -n 's/^ReadWritePaths=//p' "$service" | tr ' ' '\n' | sed 's/^-//' | grep -qx "$admin_dir" ||
    fail "the admin socket's directory $admin_dir is not among the service's ReadWritePaths="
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
    for dir in "$(dirname "$listen")" "$(dirname "$default_flag")" "$admin_dir"; do
        [ -d "$root$dir" ] || fail "tmpfiles.d makes no $dir"
    done
    # The daemon runs as $user and must be able to make its socket there.
    owner=$(stat -c %u "$root$admin_dir" 2>/dev/null || true)
    [ "$owner" = "$(awk -F: -v u="$user" '$1 == u { print $3 }' "$root/etc/passwd")" ] ||
        fail "tmpfiles.d does not give $admin_dir to $user"
    # The socket's directory holds nothing else, so a guest can bind it.
    [ "$(dirname "$listen")" != "$(dirname "$default_flag")" ] ||
        fail "the socket shares its directory with the hibernation flag"
else
    echo "note: not root, sysusers.d and tmpfiles.d not applied"
fi
[ $status -eq 0 ] && echo "units verified, exposure $exposure"
exit $status
