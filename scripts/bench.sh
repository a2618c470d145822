#!/usr/bin/env bash
# Builds everything and runs the benchmarks (see bench/README.md); prints Markdown.
#   scripts/bench.sh [--cpus LIST] [--only frames|growth|e2e|x11|memory|gstreamer]
#                    [--size 1080p|4k] [--memory-rounds N] [--also ARGS]
#                    [--rounds N] [--seconds N] [--changes N] [rounds]
#   --cpus 0,1   everything measured runs on those CPUs only (taskset), desktops and
#                servers included; LUMAVANE_BENCH_CPUS does the same. The build uses all.
#   --only       one part: the per-frame table (frames), the cost growth (growth),
#                end to end on the headless desktop (e2e: Wayland, then X11), or end
#                to end on X11 only (x11); all by default. Both end-to-end tables
#                have rows at 120 Hz with and without the rate cap, and a GStreamer
#                pipeline measured beside it (pipewiresrc on Wayland, ximagesrc on X11).
#                memory: the memory tables (RSS, private dirty, threads, first
#                picture, CPU per picture) on Wayland and X11, at 1920x1080 for each
#                --shrink choice beside GStreamer (shrink first, and convert first),
#                at 3840x2160 the default beside GStreamer shrinking first, each with
#                the CPU ratio; about 9 minutes. gstreamer: the same tables with
#                only lumavane's default and GStreamer shrinking first (about 6
#                minutes). Everything (no --only) runs the memory tables last.
#   --size       the memory tables at one size only: 1080p or 4k (both by default).
#   --memory-rounds N   rounds of the memory tables (3), the rows in turns.
#   --also ARGS  a further lumavane row in the memory tables, with these arguments
#                (for example --also --exact-average); may be given more than once.
#   --rounds N   rounds per row of the frame tables (15; the growth table takes half).
#   --seconds N, --changes N   the e2e probe's stretch of animation (10) and its
#                number of screen changes for the latency (8); --seconds is the
#                memory tables' CPU stretch too.
. "$(dirname "$0")/lib.sh"
cpus=${LUMAVANE_BENCH_CPUS:-}
only=
size=
frames_args=()
e2e_args=()
memory_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --cpus) cpus=${2:?--cpus takes a list such as 0,1}; shift 2 ;;
        --only) only=${2:?--only takes frames, growth, e2e, x11, memory or gstreamer}; shift 2 ;;
        --size) size=${2:?--size takes 1080p or 4k}; shift 2 ;;
        --memory-rounds) memory_args+=(--rounds "${2:?--memory-rounds takes a number}"); shift 2 ;;
        --also) memory_args+=(--also "${2:?--also takes lumavane arguments}"); shift 2 ;;
        --rounds) frames_args+=("${2:?--rounds takes a number}"); shift 2 ;;
        --seconds) e2e_args+=("$1" "${2:?$1 takes a number}"); memory_args+=("$1" "$2"); shift 2 ;;
        --changes) e2e_args+=("$1" "${2:?$1 takes a number}"); shift 2 ;;
        [0-9]*) frames_args+=("$1"); shift ;;
        *) lv_die "bench.sh: not understood: $1 (see the comment at the top of scripts/bench.sh)" ;;
    esac
done
case "$only" in
    "" | e2e | x11 | memory | gstreamer) ;;
    frames | growth) frames_args+=(--only "$only") ;;
    *) lv_die "bench.sh: --only takes frames, growth, e2e, x11, memory or gstreamer, not $only" ;;
esac
case "$size" in
    "" | 1080p | 4k) ;;
    *) lv_die "bench.sh: --size takes 1080p or 4k, not $size" ;;
esac

failed=0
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
if [ -z "$only" ] || [ "$only" = frames ] || [ "$only" = growth ]; then
    lv_exec isolated "$LV_SRC/scripts/with-xvfb" "$bdir/bench/bench-frames" "${frames_args[@]}" || failed=1
    echo
fi
if [ -z "$only" ] || [ "$only" = e2e ]; then
    lv_exec isolated "$LV_SRC/scripts/with-wayland" "$LV_SRC/bench/e2e-probe.sh" "$bdir" "${e2e_args[@]}" \
        --rate-rows --gstreamer || failed=1
    echo
fi
if [ -z "$only" ] || [ "$only" = e2e ] || [ "$only" = x11 ]; then
    # The same on Xvfb: lumavane's own X11 capture, Qt's, and GStreamer's ximagesrc.
    lv_exec isolated "$LV_SRC/scripts/with-xvfb" "$LV_SRC/bench/e2e-probe.sh" "$bdir" "${e2e_args[@]}" \
        --shrink auto --qt-row --rate-rows --gstreamer || failed=1
    echo
fi
if [ -z "$only" ] || [ "$only" = memory ] || [ "$only" = gstreamer ]; then
    # Each desktop and size a table of its own: sway's output is set to the size,
    # Xvfb started with it.
    if [ "$only" = gstreamer ]; then
        rows_1080p=(--shrink auto)
    else
        rows_1080p=(--shrink auto,gpu,cpu --convert-first)
    fi
    for s in 1080p 4k; do
        [ -z "$size" ] || [ "$size" = "$s" ] || continue
        if [ "$s" = 1080p ]; then
            screen=1920x1080 rows=("${rows_1080p[@]}")
        else
            screen=3840x2160 rows=(--shrink auto)
        fi
        # A table with a failed row still prints; the others run all the same.
        lv_exec isolated "$LV_SRC/scripts/with-wayland" "$LV_SRC/bench/e2e-probe.sh" "$bdir" --memory \
            --size "$screen" "${rows[@]}" "${memory_args[@]}" || failed=1
        LUMAVANE_XVFB_SCREEN=${screen}x24 lv_exec isolated "$LV_SRC/scripts/with-xvfb" "$LV_SRC/bench/e2e-probe.sh" \
            "$bdir" --memory --size "$screen" "${rows[@]}" "${memory_args[@]}" || failed=1
    done
fi
exit "$failed"
