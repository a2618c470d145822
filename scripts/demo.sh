#!/usr/bin/env bash
# demo.sh BUILD_DIR [--seconds N] [lumavane options...]
#
# The whole system in one go, without a desktop or an LED server: a private headless
# Wayland desktop (scripts/wayland-session) showing a moving test pattern, mock-server
# saving pictures into a fresh out/demo-<time>/, and lumavane capturing the desktop
# through the portal and streaming to mock-server. Prints once a second how many
# pictures have arrived, until Ctrl-C or N seconds, then stops everything (lumavane
# first, so its clear command reaches mock-server) and says where the pictures are.
# Options other than --seconds go to lumavane (for example -s 4 or -f 1).
# LUMAVANE_DEMO_OUT puts the output folders somewhere else than out/.
# run.sh calls this inside the build root where the host lacks the packages.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
say() { printf '[demo] %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

[ $# -ge 1 ] || die "usage: demo.sh BUILD_DIR [--seconds N] [lumavane options...]"
bdir=$1; shift
seconds=0
lumavane_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) [ $# -ge 2 ] || die "--seconds needs a number"; seconds=$2; shift 2 ;;
        --seconds=*) seconds=${1#--seconds=}; shift ;;
        --demo) shift ;;
        -a | --address | --address=* | -p | --port | --port=*)
            die "the demo streams to its own mock-server on 127.0.0.1:19444; $1 is not for the demo" ;;
        *) lumavane_args+=("$1"); shift ;;
    esac
done
case "$seconds" in '' | *[!0-9]*) die "--seconds needs a whole number, not '$seconds'" ;; esac

for p in "$bdir/src/lumavane" "$bdir/tools/mock-server" "$bdir/tests/test-pattern"; do
    [ -x "$p" ] || die "$p is missing; build first (./run.sh builds)"
done

# Port 19444 is mock-server's and cannot be chosen; run.sh gives the demo a network
# namespace of its own, but a shared one may have it taken.
port_taken() { grep -qiE '^ *[0-9]+: [0-9A-F]+:4BF4 [0-9A-F]+:0000 0A ' /proc/net/tcp /proc/net/tcp6 2>/dev/null; }
port_taken && die "port 19444 is already in use here (a Hyperion server or another mock-server?)"

out=${LUMAVANE_DEMO_OUT:-$src/out}/demo-$(date +%Y%m%d-%H%M%S)
while [ -e "$out" ]; do out=$out-; done
mkdir -p "$out"
rel=${out#"$src"/}

base=$(mktemp -d "${TMPDIR:-/tmp}/lumavane-demo.XXXXXX")
session=$base/session
pattern_pid= mock_pid= lumavane_pid= lumavane_rc=
stop_pid() { # PID: SIGTERM, wait; SIGKILL after 5 s
    local pid=$1 i
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    stop_pid "$lumavane_pid"
    stop_pid "$mock_pid"
    stop_pid "$pattern_pid"
    "$here/wayland-session" stop "$session" || true
    rmdir "$base" 2>/dev/null || true
}
trap cleanup EXIT
stop_requested=0
trap 'stop_requested=1' INT TERM

say "starting a headless Wayland desktop (sway 1920x1080, pipewire, wireplumber, the portal)"
"$here/wayland-session" start "$session"
while IFS='=' read -r key value; do export "$key=$value"; done <"$session/session.env"
unset DISPLAY

"$bdir/tests/test-pattern" --animate </dev/null >"$out/test-pattern.log" 2>&1 &
pattern_pid=$!
(cd "$out" && exec "$bdir/tools/mock-server") </dev/null 2>"$out/mock-server.log" &
mock_pid=$!
for _ in $(seq 1 200); do port_taken && break; sleep 0.05; done
port_taken || die "mock-server does not listen on 19444; see $rel/mock-server.log"

say "lumavane -a 127.0.0.1 -p 19444 ${lumavane_args[*]}"
"$bdir/src/lumavane" -a 127.0.0.1 -p 19444 "${lumavane_args[@]}" </dev/null 2>"$out/lumavane.log" &
lumavane_pid=$!
if [ "$seconds" -gt 0 ]; then say "running for $seconds s (Ctrl-C stops earlier)"; else say "running until Ctrl-C"; fi

count() {
    local files
    shopt -s nullglob
    files=("$out"/received_frame_*.png)
    shopt -u nullglob
    echo ${#files[@]}
}
elapsed=0 before=0
while [ $stop_requested = 0 ]; do
    sleep 1 || true
    [ $stop_requested = 0 ] || break
    elapsed=$((elapsed + 1))
    now=$(count)
    printf '[demo] %4d s  %6d pictures  %3d per second\n' "$elapsed" "$now" $((now - before))
    before=$now
    if ! kill -0 "$lumavane_pid" 2>/dev/null; then
        wait "$lumavane_pid" && lumavane_rc=0 || lumavane_rc=$?
        lumavane_pid=
        say "lumavane ended by itself (exit code $lumavane_rc); its log: $rel/lumavane.log"
        break
    fi
    [ "$seconds" -gt 0 ] && [ $elapsed -ge "$seconds" ] && break
done

if [ -n "$lumavane_pid" ]; then
    # SIGTERM: lumavane clears the LEDs (here: sends mock-server the clear line) and exits 0.
    kill -TERM "$lumavane_pid" 2>/dev/null || true
    wait "$lumavane_pid" && lumavane_rc=0 || lumavane_rc=$?
    lumavane_pid=
    say "lumavane stopped (exit code $lumavane_rc)"
fi
total=$(count)
say "$total pictures in $rel/ (logs of lumavane, mock-server and the pattern beside them)"
[ "$total" -gt 0 ] || { say "no picture arrived; see $rel/lumavane.log"; exit 1; }
[ "$lumavane_rc" = 0 ]
