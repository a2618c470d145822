# Sourced by the script tests. Each test runs as root in a mount namespace of its
# own (a user namespace makes a normal user root there), so the mounts it makes
# cannot outlive it; everything it creates lies in one scratch directory, and it
# ends only processes it started itself.
set -uo pipefail

if [ -z "${LV_TEST_PRIVATE:-}" ]; then
    export LV_TEST_PRIVATE=1
    ns=(--mount)
    [ "$(id -u)" = 0 ] || ns=(--user --map-root-user --mount)
    # Inside a chroot / is no mount point and its propagation cannot be set; the
    # namespace around the chroot is private already.
    for prop in private unchanged; do
        unshare "${ns[@]}" --propagation $prop true 2>/dev/null && exec unshare "${ns[@]}" --propagation $prop "$0" "$@"
    done
    echo "SKIP: no private mount namespace"
    exit 77
fi

SCRIPTS=$(cd "$(dirname "$0")/../../scripts" && pwd)
T=$(mktemp -d "${TMPDIR:-/tmp}/lv-script-test.XXXXXX")
failures=0
own_pids=()

ok() { printf 'ok     %s\n' "$*"; }
not_ok() { printf 'FAILED %s\n' "$*"; failures=$((failures + 1)); }
# check WHAT CMD...: CMD must succeed.
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; fi; }

alive() { [ -e "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# Mount points at or below DIR in this namespace, one a line (as the table writes them).
mounts_below() {
    awk -v d="$1" '{ m = $5; gsub(/\\040/, " ", m); if (m == d || index(m, d "/") == 1) print m }' /proc/self/mountinfo
}

# Processes come and go while the table is read; a vanished one is skipped.
children() {
    local f pid comm state ppid rest
    for f in /proc/[0-9]*/stat; do
        read -r pid comm state ppid rest <"$f" 2>/dev/null || continue
        [ "$ppid" = "$1" ] && echo "$pid"
    done
}
descendants() { local c; for c in $(children "$1"); do echo "$c"; descendants "$c"; done; }

finish() {
    local p m
    # What the test started, and what those started in turn.
    for p in "${own_pids[@]}"; do kill -KILL $(descendants "$p") "$p" 2>/dev/null; done
    for p in "${own_pids[@]}"; do wait "$p" 2>/dev/null; done
    while IFS= read -r m; do umount -l "$m" 2>/dev/null; done < <(mounts_below "$T" | sort -r)
    rm -rf --one-file-system "$T"
    if [ "$failures" -gt 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}
trap finish EXIT
