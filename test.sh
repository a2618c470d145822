#!/usr/bin/env bash
# Builds everything and runs the whole test suite; the last lines are CTest's summary.
# Extra arguments go to ctest (for example -R client or --repeat until-fail:3).
. "$(dirname "$0")/scripts/lib.sh"
lv_build
bdir=$(lv_build_dir)
lv_log "running the test suite (private network namespace, loopback only)"
cd "$LV_SRC"
lv_exec isolated ctest --test-dir "$bdir" --output-on-failure --timeout 600 -j "$(nproc)" "$@"
