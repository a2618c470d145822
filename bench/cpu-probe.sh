#!/usr/bin/env bash
# CPU time per picture end to end: lumavane streams a moving pattern to mock-server
# for SECONDS with each --shrink choice; prints pictures, CPU seconds (user+system of
# lumavane, from /proc) and milliseconds of CPU per picture. Run it on a desktop of
# its own, inside the build root:
#   bash -c '. scripts/lib.sh; lv_exec isolated scripts/with-wayland bench/cpu-probe.sh build/root 10'
set -euo pipefail
bdir=$(cd "${1:?build directory}" && pwd)
seconds=${2:-10}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
"$bdir/tests/test-pattern" --animate >/dev/null 2>"$work/pattern.log" &
sleep 1
tick=$(getconf CLK_TCK)
for shrink in ${SHRINKS:-gpu cpu}; do
    out=$work/$shrink
    mkdir -p "$out"
    (cd "$out" && exec "$bdir/tools/mock-server" >"$out/mock.log" 2>&1) &
    mock=$!
    sleep 0.5
    "$bdir/src/lumavane" -a 127.0.0.1 -p 19444 --shrink "$shrink" "${@:3}" 2>"$out/lv.log" &
    lv=$!
    sleep 2 # start-up is not what is measured
    read -r -a s0 </proc/$lv/stat
    n0=$(find "$out" -name 'received_frame_*.png' | wc -l)
    sleep "$seconds"
    read -r -a s1 </proc/$lv/stat
    n1=$(find "$out" -name 'received_frame_*.png' | wc -l)
    kill -TERM $lv; wait $lv || true
    kill -TERM $mock; wait $mock || true
    cpu=$(( (s1[13] + s1[14]) - (s0[13] + s0[14]) ))
    pictures=$(( n1 - n0 ))
    awk -v s="$shrink" -v n="$pictures" -v c="$cpu" -v t="$tick" -v d="$seconds" 'BEGIN {
        printf "cpu-probe: --shrink %s: %d pictures in %d s (%.1f/s), %.2f s of CPU, %.1f ms of CPU per picture\n",
               s, n, d, n / d, c / t, n ? 1000 * c / t / n : 0 }'
done
