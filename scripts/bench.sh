#!/usr/bin/env bash
# Builds everything and runs the frame benchmark on a private Xvfb display (OpenGL
# through llvmpipe); prints Markdown tables. Optional argument: rounds per row (15).
. "$(dirname "$0")/lib.sh"
lv_build
bdir=$(lv_build_dir)
cd "$LV_SRC"
lv_exec isolated "$LV_SRC/scripts/with-xvfb" "$bdir/bench/bench-frames" "$@"
