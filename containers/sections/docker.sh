# containers/test: Docker, against a dockerd of the test's own (its own data
# and exec roots, socket, containerd and containerd namespace), stopped by
# its pid.
# shellcheck shell=bash

docker_dir=$work/docker
dk() { /usr/bin/docker -H "unix://$docker_dir/docker.sock" "$@"; }

section_docker() {
    [[ -x /usr/sbin/dockerd && -x /usr/bin/docker ]] ||
        skip "dockerd is not installed (Debian package docker.io)"
    local id=${work##*.}
    mkdir -p "$docker_dir/data" "$docker_dir/exec"
    # The daemon's trust key, otherwise /etc/docker/key.json.
    printf '{"deprecated-key-path": "%s"}\n' "$docker_dir/key.json" >"$docker_dir/daemon.json"
    # What dockerd and containerd's shims make outside their roots: noted
    # here, removed after if they were not there before.
    local path
    for path in /etc/docker /etc/docker/key.json /run/containerd /run/containerd/s; do
        [[ -e $path ]] || echo "$path" >>"$docker_dir/made"
    done
    # setsid: the daemon and the containerd it starts are a process group of
    # their own, so that nothing of the test's terminal reaches them.
    setsid /usr/sbin/dockerd --config-file "$docker_dir/daemon.json" \
        --data-root "$docker_dir/data" --exec-root "$docker_dir/exec" \
        --pidfile "$docker_dir/dockerd.pid" --host "unix://$docker_dir/docker.sock" \
        --iptables=false --ip6tables=false --ip-forward=false --ip-masq=false --bridge=none \
        --storage-driver=vfs --exec-opt native.cgroupdriver=cgroupfs \
        --containerd-namespace "vexopexa-test-$id" --containerd-plugins-namespace "vexopexa-test-$id-plugins" \
        </dev/null >"$docker_dir/dockerd.log" 2>&1 &
    local pid=$!
    echo "$pid" >"$docker_dir/pid"
    echo "$pid" >>"$work/pids"
    local deadline=$((SECONDS + 60))
    until dk version >/dev/null 2>&1; do
        if ! kill -0 "$pid" 2>/dev/null; then
            skip "dockerd cannot run here: $(grep -v '^$' "$docker_dir/dockerd.log" | tail -n 2 | tr '\n' ' ' | cut -c1-300)"
        fi
        ((SECONDS < deadline)) || fail "dockerd did not answer within 60 s: $(tail -n 5 "$docker_dir/dockerd.log")"
        sleep 0.2
    done
    echo "dockerd $(dk version -f '{{.Server.Version}}') runs as pid $pid"

    # The README's recipes: the import, then a guest on the image's own command.
    local recipes=$work/docker-recipes
    local host=$recipes/run/pexa-hostd serial=$recipes/etc/vexopexa/guests/g1/serial
    bash "$(recipe_script docker-import "$recipes")" >/dev/null
    local image format='{{json .Config.Entrypoint}} {{json .Config.Cmd}} {{json .Config.Env}}'
    for image in vexopexa-guest pexa-hostd; do
        check "recipe docker-import: $image's entry point, command and environment, as build-images gives them" \
            "$(pm image inspect -f "$format" "localhost/$image:$tag" | sed 's/\bnull\b/[]/g')" \
            "$(dk image inspect -f "$format" "$image:$tag" | sed 's/\bnull\b/[]/g')"
    done
    mkdir -p "$host" "${serial%/*}"
    write_config "$host/config.json" "$host/hibernating"
    echo CT-GUEST-DOCKER-1 >"$serial"
    chmod 644 "$serial"
    start_hostd "$host"
    local listing
    listing=$(bash "$(recipe_script docker-run "$recipes")" 2>&1)
    check_contains "recipe docker-run: the listing's host serial" "host serial:      $host_serial" "$listing"
    check_contains "recipe docker-run: the listing's guest serial" "guest serial:     CT-GUEST-DOCKER-1" "$listing"
    dk run -d --name guest --network none -e "$marker" -v "$host/guest:/usr/vexo/pexa:ro" \
        -v "$serial:/usr/vexo/etc/vexopexa/serial:ro" "vexopexa-guest:$tag" sleep infinity >/dev/null ||
        fail "docker run: $(tail -n 5 "$docker_dir/dockerd.log")"
    check_guest "Docker guest" CT-GUEST-DOCKER-1 no dk exec guest
    touch "$host/hibernating"
    check "Docker: hibernation set on the host" yes "$(ask dk exec guest vexopexa hibernation)"
    rm "$host/hibernating"
    stop_hostd "$host"
    start_hostd "$host"
    check "Docker: host service restarted, the guest's next query" "$host_serial" \
        "$(ask dk exec guest vexopexa host-serial)"
    check "Docker: uid 1000 with the socket's group" "$host_serial" \
        "$(ask dk run --rm --network none -e "$marker" --user 1000:1000 --group-add "$guest_gid" \
            -v "$host/guest:/usr/vexo/pexa:ro" "vexopexa-guest:$tag" vexopexa host-serial)"
    stop_hostd "$host"
}

# Removes the containers and images, stops dockerd by its pid (its
# containerd with it) and removes its state. Safe to call when nothing ran.
docker_cleanup() {
    [[ -e $docker_dir/pid ]] || return 0
    local pid proc deadline
    pid=$(cat "$docker_dir/pid")
    if kill -0 "$pid" 2>/dev/null; then
        local ids
        mapfile -t ids < <(dk ps -a -q)
        ((${#ids[@]})) && dk rm -f "${ids[@]}" >/dev/null 2>&1
        mapfile -t ids < <(dk images -q)
        ((${#ids[@]})) && dk rmi -f "${ids[@]}" >/dev/null 2>&1
        kill -TERM "$pid"
        deadline=$((SECONDS + 30))
        while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
    fi
    # Whatever of its containerd outlived it: processes naming its state.
    for proc in /proc/[0-9]*; do
        if tr '\0' '\n' 2>/dev/null <"$proc/cmdline" | grep -q -F -- "$docker_dir"; then
            kill -KILL "${proc#/proc/}" 2>/dev/null
        fi
    done
    grep -F -- " $docker_dir/" /proc/self/mountinfo | awk '{print $5}' | sort -r | while read -r m; do
        umount -l "$m" 2>/dev/null
    done
    if [[ -e $docker_dir/made ]]; then
        local made
        while read -r made; do
            if [[ -d $made ]]; then rmdir "$made" 2>/dev/null; else rm -f "$made"; fi
        done < <(sort -r "$docker_dir/made")
    fi
    rm -rf --one-file-system "$docker_dir"
    return 0
}
