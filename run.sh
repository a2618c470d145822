#!/usr/bin/env bash
# Builds lumavane (inside the build root where the host has no Qt 6.8+) and runs it
# with the given arguments, for example: ./run.sh -a 192.168.1.20 -p 19444
#
# With no desktop session (no WAYLAND_DISPLAY, no DISPLAY) and no server given, or
# with --demo, it runs the demo instead (scripts/demo.sh): a headless Wayland desktop
# with a moving test pattern, mock-server and lumavane streaming to it, until Ctrl-C
# or --seconds N.
. "$(dirname "$0")/scripts/lib.sh"

demo=0
if [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${DISPLAY:-}" ]; then demo=1; fi
for arg in "$@"; do
    case "$arg" in
        --demo | --seconds | --seconds=*) demo=1; break ;;
    esac
done
for arg in "$@"; do
    case "$arg" in
        -a | --address | --address=* | -h | --help | --help-all | -v | --version) demo=0 ;;
    esac
done

lv_build
bdir=$(lv_build_dir)
cd "$LV_SRC"
if [ $demo = 1 ]; then
    # Its own network namespace: the demo's mock-server takes port 19444, which a
    # Hyperion server on this machine may be using.
    lv_exec isolated "$LV_SRC/scripts/demo.sh" "$bdir" "$@"
else
    lv_exec host "$bdir/src/lumavane" "$@"
fi
