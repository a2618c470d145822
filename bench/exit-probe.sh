#!/usr/bin/env bash
# Exit times under load: several lumavane instances on one desktop stream a moving
# pattern to mock-server, and all get the same signal at the same moment, ROUNDS
# times; the rounds take SIGTERM, SIGINT and SIGHUP in turn.
# Prints each round's worst time from the signal to the exit, and the exit codes.
# Run it on a desktop of its own, inside the build root:
#   bash -c '. scripts/lib.sh; lv_exec isolated scripts/with-wayland bench/exit-probe.sh build/root 50 4'
# On two CPUs, as a loaded small machine: put `taskset -c 0,1` before scripts/with-wayland.
set -euo pipefail
bdir=$(cd "${1:?build directory}" && pwd)
rounds=${2:-50}
instances=${3:-4}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
(cd "$work" && exec "$bdir/tools/mock-server" >"$work/mock.log" 2>&1) &
"$bdir/tests/test-pattern" --animate >/dev/null 2>"$work/pattern.log" &
sleep 1
worst=0 crashes=0 slow=0
signals=(TERM INT HUP)
declare -A worstOf=([TERM]=0 [INT]=0 [HUP]=0)
for ((r = 1; r <= rounds; r++)); do
    sig=${signals[$(( (r - 1) % 3 ))]}
    pids=()
    for ((i = 0; i < instances; i++)); do
        "$bdir/src/lumavane" -a 127.0.0.1 -p 19444 >/dev/null 2>"$work/lv.$i.log" &
        pids+=($!)
    done
    # Anywhere from start-up to streaming (from 0.2 s on: a signal before main() runs
    # meets no handler at all).
    sleep "$(( RANDOM % 3 )).$(( RANDOM % 8 + 2 ))"
    t0=$(date +%s%N)
    kill -"$sig" "${pids[@]}"
    round=0
    for p in "${pids[@]}"; do
        code=0
        wait "$p" || code=$?
        ms=$(( ($(date +%s%N) - t0) / 1000000 ))
        (( ms > round )) && round=$ms
        if (( code != 0 )); then crashes=$((crashes + 1)); echo "round $r: exit code $code"; fi
    done
    (( round > worst )) && worst=$round
    (( round > ${worstOf[$sig]} )) && worstOf[$sig]=$round
    (( round > 1000 )) && slow=$((slow + 1))
    echo "round $r: SIG$sig: all $instances ended within $round ms"
done
pictures=$(find "$work" -maxdepth 1 -name 'received_frame_*.png' | wc -l)
echo "exit-probe: mock-server saved $pictures pictures"
echo "exit-probe: $rounds rounds x $instances instances: worst ${worst} ms from the signal to the exit (SIGTERM ${worstOf[TERM]}, SIGINT ${worstOf[INT]}, SIGHUP ${worstOf[HUP]} ms), $slow rounds over 1 s, $crashes non-zero exits"
