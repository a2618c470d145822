#!/usr/bin/env bash
# End to end under animation, for each --shrink choice: lumavane's CPU time per
# picture, pictures per second, the latency from a change on the screen to the
# picture at mock-server, and stale pictures; prints a Markdown table (bench-e2e).
# Needs a desktop of its own (Wayland or X11), inside the build root:
#   bash -c '. scripts/lib.sh; lv_exec isolated scripts/with-wayland bench/e2e-probe.sh build/root'
# Further arguments go to bench-e2e: --seconds N (10), --changes N (8),
# --shrink auto,gpu,cpu, --rate-rows (two more rows at 120 Hz: the default cap and
# --max-rate 0), --gstreamer (a GStreamer pipeline beside it, shrinking first:
# ximagesrc on X11, pipewiresrc on a portal session of its own on Wayland),
# --qt-row (a row with --capture qt), --size WxH (sway's output set to it; Xvfb
# takes LUMAVANE_XVFB_SCREEN). --memory prints the memory table instead: RSS,
# private dirty, threads, first picture and CPU per picture beside GStreamer, with
# --rounds N (3), --convert-first, --also "ARGS" (see bench/README.md).
# scripts/bench.sh runs it for you, under scripts/with-wayland and scripts/with-xvfb.
set -euo pipefail
bdir=$(cd "${1:?build directory}" && pwd)
shift
[ -x "$bdir/bench/bench-e2e" ] || { echo "e2e-probe: no $bdir/bench/bench-e2e (built with the test suite)" >&2; exit 1; }
[ -n "${WAYLAND_DISPLAY:-}${DISPLAY:-}" ] || { echo "e2e-probe: no desktop: run it under scripts/with-wayland" >&2; exit 1; }
exec "$bdir/bench/bench-e2e" "$@"
