#!/usr/bin/env bash
# Builds everything and runs the whole test suite; the last lines are CTest's summary.
# Extra arguments go to ctest (for example -R client or --repeat until-fail:3).
. "$(dirname "$0")/scripts/lib.sh"
lv_build
bdir=$(lv_build_dir)
# The GNOME tests (label gnome) run on a desktop in a root of its own, made here the
# first time they are among the tests to run and handed to the suite, which has no
# network to make it with.
gnome_tests=0
if ! lv_host_is_native; then
    gnome_tests=$(lv_exec isolated ctest --test-dir "$bdir" -N -L gnome "$@" | sed -n 's/^Total Tests: //p' || true)
fi
if [ "${gnome_tests:-0}" -gt 0 ]; then
    lv_ensure_gnome_root
    LUMAVANE_GNOME_ROOT=$(lv_gnome_root_dir)
    export LUMAVANE_GNOME_ROOT
fi
# A whole desktop (sway, GNOME, or a program drawing with llvmpipe) keeps about three
# cores busy: the heavy tests get one "desktop" slot per three cores, at least one,
# and the light tests run beside them. With two cores, one desktop runs at a time.
cores=$(nproc)
desktops=$((cores / 3 > 0 ? cores / 3 : 1))
printf '{"version": {"major": 1, "minor": 0}, "local": [{"desktop": [{"id": "0", "slots": %d}]}]}\n' \
    "$desktops" >"$bdir/resources.json"
lv_log "running the test suite on $cores cores, $desktops desktop(s) at a time (private network namespace, loopback only)"
cd "$LV_SRC"
lv_exec isolated ctest --test-dir "$bdir" --output-on-failure --timeout 600 -j "$cores" \
    --resource-spec-file "$bdir/resources.json" "$@"
