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
lv_log "running the test suite (private network namespace, loopback only)"
cd "$LV_SRC"
lv_exec isolated ctest --test-dir "$bdir" --output-on-failure --timeout 600 -j "$(nproc)" "$@"
