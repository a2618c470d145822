#!/usr/bin/env bash
# Builds lumavane (inside the build root where the host has no Qt 6.9+) and runs it
# with the given arguments, for example: ./run.sh -a 192.168.1.20 -p 19444
. "$(dirname "$0")/scripts/lib.sh"
lv_build
bdir=$(lv_build_dir)
cd "$LV_SRC"
lv_exec host "$bdir/src/lumavane" "$@"
