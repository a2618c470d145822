#!/usr/bin/env bash
# Builds everything and runs the benchmarks (see bench/README.md); prints Markdown.
#   scripts/bench.sh [--cpus LIST] [--only frames|growth|e2e|x11] [--rounds N] [--seconds N] [--changes N] [rounds]
#   --cpus 0,1   everything measured runs on those CPUs only (taskset), desktops and
#                servers included; LUMAVANE_BENCH_CPUS does the same. The build uses all.
#   --only       one part: the per-frame table (frames), the cost growth (growth),
#                end to end on the headless desktop (e2e: Wayland, then X11), or end
#                to end on X11 only (x11); all by default. Both end-to-end tables
#                have rows at 120 Hz with and without the rate cap; the X11 one a
#                GStreamer ximagesrc pipeline measured beside it.
#   --rounds N   rounds per row of the frame tables (15; the growth table takes half).
#   --seconds N, --changes N   the e2e probe's stretch of animation (10) and its
#                number of screen changes for the latency (8).
. "$(dirname "$0")/lib.sh"
cpus=${LUMAVANE_BENCH_CPUS:-}
only=
frames_args=()
e2e_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --cpus) cpus=${2:?--cpus takes a list such as 0,1}; shift 2 ;;
        --only) only=${2:?--only takes frames, growth, e2e or x11}; shift 2 ;;
        --rounds) frames_args+=("${2:?--rounds takes a number}"); shift 2 ;;
        --seconds | --changes) e2e_args+=("$1" "${2:?$1 takes a number}"); shift 2 ;;
        [0-9]*) frames_args+=("$1"); shift ;;
        *) lv_die "bench.sh: not understood: $1 (see the comment at the top of scripts/bench.sh)" ;;
    esac
done
case "$only" in
    "" | e2e | x11) ;;
    frames | growth) frames_args+=(--only "$only") ;;
    *) lv_die "bench.sh: --only takes frames, growth, e2e or x11, not $only" ;;
esac

lv_build >&2 # its progress is not part of the tables
bdir=$(lv_build_dir)
cd "$LV_SRC"
if [ -n "$cpus" ]; then
    # This shell and everything it starts from here on.
    taskset -p -c "$cpus" $$ >/dev/null || lv_die "bench.sh: cannot run on CPUs $cpus"
fi
echo "# Lumavane benchmarks: $(git -C "$LV_SRC" log -1 --format='%h %s' 2>/dev/null | cut -c1-80), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "CPUs: ${cpus:-all} ($(nproc) usable of $(nproc --all))"
echo
if [ "$only" != e2e ] && [ "$only" != x11 ]; then
    lv_exec isolated "$LV_SRC/scripts/with-xvfb" "$bdir/bench/bench-frames" "${frames_args[@]}"
    echo
fi
if [ -z "$only" ] || [ "$only" = e2e ]; then
    lv_exec isolated "$LV_SRC/scripts/with-wayland" "$LV_SRC/bench/e2e-probe.sh" "$bdir" "${e2e_args[@]}" --rate-rows
    echo
fi
if [ -z "$only" ] || [ "$only" = e2e ] || [ "$only" = x11 ]; then
    # The same on Xvfb: lumavane's own X11 capture, Qt's, and GStreamer's ximagesrc.
    lv_exec isolated "$LV_SRC/scripts/with-xvfb" "$LV_SRC/bench/e2e-probe.sh" "$bdir" "${e2e_args[@]}" \
        --shrink auto --qt-row --rate-rows --gstreamer
fi
