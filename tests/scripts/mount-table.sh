#!/usr/bin/env bash
# The mount table as session-lib.sh reads it: the kernel writes a blank, a tab, a
# line break and a backslash in a mount point as \040, \011, \012 and \134, and
# lv_mounts_below gives back every mount point at or below a directory as it is
# spelt on disk, deepest first, and none beside it. lib.sh's lv_remove_tree then
# takes such mounts down and removes the tree without emptying what they showed.
. "$(dirname "$0")/testlib.sh"

m=$T/mounts
points=(
    "$m/blank here"
    "$m/tab"$'\t'"here"
    "$m/back\\slash"
    "$m/line"$'\n'"break"
    "$m/ends in a line break"$'\n'
    "$m/all"$'\t'" \\"$'\n'"\\134 mixed"
    "$m/all"$'\t'" \\"$'\n'"\\134 mixed/inner"$'\t'"one"
)
mkdir -p "$T/bind source" "$m-beside" && echo keep >"$T/bind source/canary"
for p in "${points[@]}"; do
    mkdir -p "$p" && mount -t tmpfs tmpfs "$p" || not_ok "mount at $(printf %q "$p")"
done
# A bind of a folder with files, at a point that needs every escape.
bound=$m/bound$'\t'"\\"$'\n'" x"
mkdir -p "$bound" && mount --bind "$T/bind source" "$bound" && points+=("$bound")
# Beside the directory, with its name as a prefix: not below it.
mount -t tmpfs tmpfs "$m-beside"

expected=$T/expected seen=$T/seen
printf '%s\0' "${points[@]}" | sort -rz >"$expected"
lv_mounts_below "$m" >"$seen"
what="every mount point below the directory comes back as spelt, deepest first"
if cmp -s "$expected" "$seen"; then
    ok "$what"
else
    not_ok "$what"
    echo "expected:"; tr '\0' '\n' <"$expected" | cat -A
    echo "seen:"; tr '\0' '\n' <"$seen" | cat -A
fi
check "... the one beside it with the same prefix is not among them" \
    eval '! grep -qzxF "$m-beside" "$seen"'
check "a tree with nothing mounted inside has none" nothing_mounted_below "$T/bind source"
check "lv_mounted_below sees them" lv_mounted_below "$m"

out=$(bash -c '. "$1/lib.sh"; lv_remove_tree "$2"' lv "$SCRIPTS" "$m" 2>&1); rc=$?
check "lib.sh's lv_remove_tree takes them down and removes the tree (exit $rc: $out)" eval '[ $rc = 0 ] && [ ! -e "$m" ]'
check "... leaving nothing mounted there" nothing_mounted_below "$m"
check "... and the bound folder's files in place" [ -f "$T/bind source/canary" ]
check "... and the mount beside it" lv_mounted_below "$m-beside"
