#!/usr/bin/env bash
# mdns-lan.sh start DIR [--no-client-avahi] | run DIR client|server CMD... | stop DIR
#             | avahi DIR client|server stop|start
#
# A small local network of two machines for the discovery tests: two network
# namespaces ("client" and "server"), each with a mount namespace of its own (a
# private /run, where avahi-daemon keeps its pid file and socket, and an empty
# /etc/avahi/services), joined by a veth pair with link-local addresses and a
# multicast route. Each side has a private system bus (its socket in DIR) and its
# own avahi-daemon on that bus, which sees only the veth.
#
# `run` executes CMD inside a side, with DBUS_SYSTEM_BUS_ADDRESS naming that side's
# bus, in the caller's working directory; it execs, so the caller's process is CMD
# and the caller ends it. `stop` ends what `start` started (by the PIDs it wrote
# into DIR) and nothing else; the namespaces go with their last process. `avahi`
# stops or starts one side's avahi-daemon, as a restart of the resolver does.
set -euo pipefail

die() { echo "mdns-lan.sh: $*" >&2; exit 1; }
[ $# -ge 2 ] || die "usage: mdns-lan.sh start|run|stop DIR ..."
action=$1
dir=$2
shift 2
[ -d "$dir" ] || die "$dir is not a directory"
dir=$(cd "$dir" && pwd)

# Link-local addresses only, inside the namespaces made here.
CLIENT_ADDR=169.254.77.1
SERVER_ADDR=169.254.77.2

holder() { cat "$dir/$1/holder.pid"; }

enter() {
    local side=$1
    shift
    nsenter -t "$(holder "$side")" -n -m -r env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/$side/bus" "$@"
}

start_side() {
    local side=$1 ifname=$2 avahi=$3
    mkdir -p "$dir/$side"
    # The holder keeps the namespaces alive; everything else of the side joins it.
    # (No mount here is shared, so what it mounts stays its own.)
    unshare --net --mount --propagation unchanged sh -c '
        mount -t tmpfs lv-run /run && mount -t tmpfs lv-services /etc/avahi/services &&
        ip link set lo up && exec sleep infinity' &
    echo $! >"$dir/$side/holder.pid"
    for _ in $(seq 1 100); do
        nsenter -t "$(holder "$side")" -m -r sh -c 'grep -q " /etc/avahi/services tmpfs" /proc/self/mounts' 2>/dev/null && break
        sleep 0.05
    done
    cat >"$dir/$side/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/$side/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    enter "$side" dbus-daemon --config-file="$dir/$side/bus.conf" --nofork --nopidfile \
        >"$dir/$side/bus.log" 2>&1 &
    echo $! >"$dir/$side/bus.pid"
    for _ in $(seq 1 200); do
        [ -S "$dir/$side/bus" ] && break
        sleep 0.05
    done
    [ -S "$dir/$side/bus" ] || die "the $side bus did not start: $(cat "$dir/$side/bus.log")"
    [ "$avahi" = yes ] || return 0
    cat >"$dir/$side/avahi.conf" <<EOF
[server]
host-name=lv-$side
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$ifname
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
EOF
    start_avahi "$side"
}

start_avahi() {
    enter "$1" avahi-daemon -f "$dir/$1/avahi.conf" --no-drop-root --no-chroot --no-rlimits \
        >>"$dir/$1/avahi.log" 2>&1 &
    echo $! >"$dir/$1/avahi.pid"
}

# Ends the process whose PID the file holds (SIGTERM, SIGKILL after 5 s), and the file.
stop_pid() {
    local f=$1 pid
    [ -f "$f" ] || return 0
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
}

case $action in
start)
    client_avahi=yes
    [ "${1:-}" = --no-client-avahi ] && client_avahi=no
    start_side client vc "$client_avahi"
    start_side server vs yes
    nsenter -t "$(holder client)" -n ip link add vc type veth peer name vs netns "$(holder server)"
    nsenter -t "$(holder client)" -n sh -c "ip addr add $CLIENT_ADDR/16 dev vc && ip link set vc up &&
        ip route add 224.0.0.0/4 dev vc"
    nsenter -t "$(holder server)" -n sh -c "ip addr add $SERVER_ADDR/16 dev vs && ip link set vs up &&
        ip route add 224.0.0.0/4 dev vs"
    ;;
run)
    side=${1:?client or server}
    shift
    exec nsenter -t "$(holder "$side")" -n -m -r --wd="$PWD" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/$side/bus" "$@"
    ;;
avahi)
    side=${1:?client or server}
    case ${2:-} in
    stop) stop_pid "$dir/$side/avahi.pid" ;;
    start) [ -f "$dir/$side/avahi.pid" ] || start_avahi "$side" ;;
    *) die "avahi DIR SIDE stop|start" ;;
    esac
    ;;
stop)
    for side in client server; do
        for what in avahi bus holder; do
            stop_pid "$dir/$side/$what.pid"
        done
    done
    ;;
*) die "unknown action $action" ;;
esac
