#!/usr/bin/env bash
# What a desktop does in a day, timed: lumavane streams a moving pattern to
# mock-server while the test makes the portal hang, starts lumavane again and again,
# or freezes the desktop as a suspend does. Prints one line per figure.
#   hung-portal        xdg-desktop-portal-wlr stopped (SIGSTOP) before lumavane starts:
#                      seconds to the warning, warnings meanwhile, seconds from SIGCONT
#                      to the first picture
#   quick-starts [N]   N starts in a row (default 50), each ended by SIGTERM after its
#                      first picture: time to the first picture, first, last, worst
#   sleep [S] [F]      lumavane and sway stopped S s (default 60) while mock-server
#                      restarts, then continued; then sway alone stopped F s (default
#                      30): seconds to the first picture after each, and any warning
#                      said twice
# Run it on a desktop of its own, inside the build root:
#   bash -c '. scripts/lib.sh; lv_exec isolated scripts/with-wayland bench/desktop-events.sh build/root sleep'
set -euo pipefail
bdir=$(cd "${1:?build directory}" && pwd)
what=${2:?hung-portal, quick-starts or sleep}
work=$(mktemp -d)
stopped=()
cleanup() {
    for p in "${stopped[@]}"; do kill -CONT "$p" 2>/dev/null || true; done
    kill $(jobs -p) 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ms() { date +%s%3N; }
# The session's own piece whose program is $1: its environment has this desktop's
# runtime directory, so no other desktop's process is ever stopped.
piece() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(tr '\0' '\n' <"$p/cmdline" 2>/dev/null | head -n 1)" = "$1" ] || continue
        tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" || continue
        basename "$p"
        return 0
    done
    return 1
}
start_mock() {
    (cd "$work" && exec "$bdir/tools/mock-server" >>"$work/mock.log" 2>&1) &
    mock=$!
    sleep 0.5
}
pictures() { grep -c "Received and saved image" "$work/mock.log" || true; }
# Milliseconds from $1 (ms) until pictures exceed $2; -1 after $3 seconds.
until_picture() {
    local since=$1 before=$2 deadline=$(( $(ms) + $3 * 1000 ))
    while [ "$(pictures)" -le "$before" ]; do
        [ "$(ms)" -lt $deadline ] || { echo -1; return; }
        sleep 0.05
    done
    echo $(( $(ms) - since ))
}
start_lumavane() {
    "$bdir/src/lumavane" -a 127.0.0.1 -p 19444 >/dev/null 2>>"$work/lv.log" &
    lv=$!
}
stop_lumavane() { kill -TERM "$lv"; wait "$lv" || true; find "$work" -name '*.png' -delete; }

start_mock
"$bdir/tests/test-pattern" --animate >/dev/null 2>"$work/pattern.log" &
sleep 1

case "$what" in
hung-portal)
    xdpw=$(piece /usr/libexec/xdg-desktop-portal-wlr)
    kill -STOP "$xdpw"; stopped+=("$xdpw")
    t0=$(ms)
    start_lumavane
    until grep -q "Screen capture failed" "$work/lv.log"; do sleep 0.05; [ $(( $(ms) - t0 )) -lt 60000 ] || break; done
    echo "hung portal: warning after $(( $(ms) - t0 )) ms: $(grep -m1 'Screen capture failed' "$work/lv.log" || echo none)"
    sleep 20
    echo "hung portal: $(grep -c 'Screen capture failed' "$work/lv.log") warnings in the $(( ($(ms) - t0) / 1000 )) s it hung"
    before=$(pictures)
    t1=$(ms)
    kill -CONT "$xdpw"
    echo "hung portal: first picture $(until_picture "$t1" "$before" 30) ms after SIGCONT"
    stop_lumavane
    ;;
quick-starts)
    n=${3:-50}
    times=()
    for ((i = 1; i <= n; i++)); do
        before=$(pictures)
        t0=$(ms)
        start_lumavane
        t=$(until_picture "$t0" "$before" 30)
        times+=("$t")
        stop_lumavane
        [ "$t" -ge 0 ] || { echo "quick starts: start $i got no picture in 30 s (wedged)"; break; }
    done
    sorted=$(printf '%s\n' "${times[@]}" | sort -n)
    echo "quick starts: ${#times[@]} starts, first picture after ${times[0]} ms (first start), ${times[-1]} ms (last), median $(echo "$sorted" | sed -n "$(( (${#times[@]} + 1) / 2 ))p") ms, worst $(echo "$sorted" | tail -n 1) ms"
    ;;
sleep)
    s=${3:-60} f=${4:-30}
    sway=$(piece sway)
    start_lumavane
    until_picture "$(ms)" "$(pictures)" 30 >/dev/null
    kill -STOP "$lv" "$sway"; stopped+=("$lv" "$sway")
    kill -TERM "$mock"; wait "$mock" || true
    sleep 2
    start_mock
    sleep "$s"
    before=$(pictures)
    t0=$(ms)
    kill -CONT "$sway" "$lv"
    echo "sleep: first picture $(until_picture "$t0" "$before" 30) ms after lumavane and sway were continued ($s s stopped, the server restarted meanwhile)"
    sleep 3
    kill -STOP "$sway"
    sleep "$f"
    before=$(pictures)
    t0=$(ms)
    kill -CONT "$sway"
    echo "freeze: first picture $(until_picture "$t0" "$before" 30) ms after sway was continued ($f s stopped)"
    sleep 2
    stop_lumavane
    twice=$(grep -v '^\(libEGL\|MESA\|$\)' "$work/lv.log" | sort | uniq -d)
    echo "sleep: warnings said more than once: ${twice:-none}"
    ;;
*) echo "unknown: $what" >&2; exit 2 ;;
esac
