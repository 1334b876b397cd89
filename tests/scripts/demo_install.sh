#!/usr/bin/env bash
# demo/run installs only the packages that are missing and never upgrades
# one that is installed: apt-get and dpkg-query are stand-ins that record
# what they were asked; the build is skipped, so the run ends after the
# packages with "pexa-hostd was not built".
#
#   demo_install.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
if ((EUID != 0)); then
    echo "skipped: demo/run needs root"
    exit 77
fi
work=$(mktemp -d -p /var/tmp demo-install-test.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/build"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# The last argument is the package; installed when listed in FAKE_INSTALLED.
package=${!#}
if [[ " $FAKE_INSTALLED " == *" $package "* ]]; then printf installed; else printf not-installed; fi
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
printf '%s\n' "$*" >>"$FAKE_APT_LOG"
STUB
chmod 0755 "$work/bin/dpkg-query" "$work/bin/apt-get"

# The demo's own list, from the script itself.
packages=$(sed -n '/^readonly PACKAGES=(/,/)/p' "$source_dir/demo/run" | tr -d '()\\' | sed 's/readonly PACKAGES=//' |
    tr -s ' \n' ' ')
read -ra all <<<"$packages"
((${#all[@]} > 2)) || { echo "FAIL: cannot read the package list of demo/run"; exit 1; }

status=0
run() {  # FAKE_INSTALLED value
    : >"$work/apt.log"
    FAKE_INSTALLED=$1 FAKE_APT_LOG=$work/apt.log PATH=$work/bin:$PATH \
        "$source_dir/demo/run" --no-build --build-dir "$work/build" >"$work/out" 2>&1
    grep -q "pexa-hostd was not built" "$work/out" || { echo "FAIL: unexpected end:"; cat "$work/out"; status=1; }
}

# All but the first two installed: only those two are installed, not upgraded.
run "${all[*]:2}"
expected="update
install -y --no-upgrade ${all[0]} ${all[1]}"
if [[ $(cat "$work/apt.log") != "$expected" ]]; then
    echo "FAIL: with ${all[0]} and ${all[1]} missing, apt-get was asked:"
    cat "$work/apt.log"
    status=1
fi

# Everything installed: apt-get is not run at all.
run "${all[*]}"
if [[ -s $work/apt.log ]]; then
    echo "FAIL: with everything installed, apt-get was asked:"
    cat "$work/apt.log"
    status=1
fi
((status)) || echo "ok"
exit "$status"
