# containers/test: the Kubernetes manifests of deploy/kubernetes, played
# with `podman kube play` on a stand-in node root, and checked against the
# Kubernetes object schemas offline.
# shellcheck shell=bash

kube_dir=$top/deploy/kubernetes
kube_pods() { /usr/bin/python3 "$top/containers/kube-pods" "$@"; }

section_kube() {
    local image
    for image in $(kube_pods images "$kube_dir"/*.yaml); do
        [[ $image == "$guest_image" || $image == "$host_image" ]] ||
            fail "the manifests name the image $image; build-images built $guest_image and $host_image"
    done
    # The node: its /run/pexa-hostd, /etc/pexa-hostd and the guest's serial.
    local node=$work/kube-node
    mkdir -p "$node/etc/pexa-hostd" "$node/var/lib/vexopexa/guests/vexopexa-guest-example"
    chmod 755 "$node"
    write_config "$node/etc/pexa-hostd/config.json" /run/pexa-hostd/hibernating
    chmod 644 "$node/etc/pexa-hostd/config.json"
    echo CT-GUEST-POD-1 >"$node/var/lib/vexopexa/guests/vexopexa-guest-example/serial"
    chmod 644 "$node/var/lib/vexopexa/guests/vexopexa-guest-example/serial"
    kube_pods pod "$kube_dir/pexa-hostd-daemonset.yaml" "$node" "$marker" >"$work/kube-host.yaml"
    kube_pods pod "$kube_dir/guest-pod.yaml" "$node" "$marker" >"$work/kube-guest.yaml"

    pm kube play --network none "$work/kube-host.yaml" >/dev/null
    pm kube play --network none "$work/kube-guest.yaml" >/dev/null
    local guest=(pm exec vexopexa-guest-example-guest)
    wait_for_answer "${guest[@]}"
    check_guest "Kubernetes guest pod" CT-GUEST-POD-1 no "${guest[@]}"
    touch "$node/run/pexa-hostd/hibernating"
    check "Kubernetes: hibernation set on the node" yes "$(ask "${guest[@]}" vexopexa hibernation)"
    rm "$node/run/pexa-hostd/hibernating"
    check "Kubernetes: hibernation cleared on the node" no "$(ask "${guest[@]}" vexopexa hibernation)"
    # Its listing at start (the host's facts there depend on whether the
    # host pod listened yet; the guest's own do not).
    check_contains "Kubernetes: the guest's listing in its log" "guest serial:     CT-GUEST-POD-1" \
        "$(pm logs vexopexa-guest-example-guest 2>&1)"
    # The host service's pod replaced (a DaemonSet's rolling update): the
    # running guest's next query.
    pm kube down "$work/kube-host.yaml" >/dev/null
    pm kube play --network none "$work/kube-host.yaml" >/dev/null
    wait_for_answer "${guest[@]}"
    check "Kubernetes: host service pod replaced, the guest's next query" "$host_serial" \
        "$(ask "${guest[@]}" vexopexa host-serial)"
    pm kube down "$work/kube-guest.yaml" >/dev/null
    pm kube down "$work/kube-host.yaml" >/dev/null
    [[ -z $(pm pod ps -q) ]] || fail "pods left after podman kube down: $(pm pod ps)"
}

# The node packages are fetched once into build/containers/kube-validate
# (package-lock.json pins them); the check itself is offline.
section_kube_schema() {
    local dir=$top/build/containers/kube-validate
    command -v node >/dev/null || skip "node is not installed"
    mkdir -p "$dir"
    cp "$kube_dir/validate/package.json" "$kube_dir/validate/package-lock.json" "$kube_dir/validate/validate.mjs" "$dir/"
    if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed" 2>/dev/null; then
        (cd "$dir" && npm ci --no-audit --no-fund --silent) >"$work/npm.log" 2>&1 ||
            skip "npm could not install kubernetes-models from the registry: $(tail -n 3 "$work/npm.log" | tr '\n' ' ')"
        cp "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"
    fi
    (cd "$work" && kube_pods json "$kube_dir"/*.yaml)
    local files=("$work"/*.yaml.json)
    node "$dir/validate.mjs" "${files[@]}" || fail "the manifests are not valid Kubernetes objects"
    # The check can fail: the same manifests with a container without a
    # name and a volume path of the wrong type.
    /usr/bin/python3 - "$work/pexa-hostd-daemonset.yaml.json" >"$work/broken.json" <<'PY'
import json, sys
docs = json.load(open(sys.argv[1]))
pod = docs[0]["spec"]["template"]["spec"]
del pod["containers"][0]["name"]
pod["volumes"][0]["hostPath"]["path"] = 42
json.dump(docs, sys.stdout)
PY
    local out
    if out=$(node "$dir/validate.mjs" "$work/broken.json"); then
        fail "a DaemonSet without a container name passed the check: $out"
    fi
    check_contains "a broken DaemonSet is refused" "must have required property" "$out"
}
