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

SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)
# The mount table and the session's marker and id, as the scripts under test read them.
# shellcheck source=../../scripts/session-lib.sh
. "$SCRIPTS/session-lib.sh"
T=$(mktemp -d "${TMPDIR:-/tmp}/lv-script-test.XXXXXX")
failures=0
own_pids=()

ok() { printf 'ok     %s\n' "$*"; }
not_ok() { printf 'FAILED %s\n' "$*"; failures=$((failures + 1)); }
# check WHAT CMD...: CMD must succeed.
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; fi; }


nothing_mounted_below() { ! lv_mounted_below "$1"; }
# No process of the session at DIR (by the name its pieces carry) is left.
no_process_left() { [ -z "$(grep -lzF "LUMAVANE_SESSION=$1" /proc/[0-9]*/environ 2>/dev/null)" ]; }

# add_stranger DIR: starts a process that is none of the session's and puts its PID
# in the session's list, as a stale list whose PID was taken over; sets stranger.
add_stranger() {
    sleep 300 &
    stranger=$!
    own_pids+=("$stranger")
    echo "stranger $stranger" >>"$1/pids"
}

# check_stopped SCRIPT DIR [BIND_SOURCE [STRANGER]]: `SCRIPT stop DIR` succeeds,
# removes DIR, unmounts what was mounted inside, empties no bind source, leaves
# STRANGER running and no process of the session.
check_stopped() {
    local s=$1 d=$2 src=${3:-} stranger=${4:-} out rc
    out=$("$s" stop "$d" 2>&1); rc=$?
    check "stop succeeds (exit $rc: $out)" [ $rc = 0 ]
    check "... removes the session directory" [ ! -e "$d" ]
    check "... unmounts what was mounted inside" nothing_mounted_below "$(dirname "$d")"
    [ -z "$src" ] || check "... empties no bind source" [ -f "$src/canary" ]
    [ -z "$stranger" ] || check "... leaves the process whose PID was in its list running" lv_alive "$stranger"
    check "... and no process of the session is left" no_process_left "$d"
}

# Processes come and go while the table is read; a vanished one is skipped.
children() {
    local f pid comm state ppid rest
    for f in /proc/[0-9]*/stat; do
        read -r pid comm state ppid rest 2>/dev/null <"$f" || continue
        [ "$ppid" = "$1" ] && echo "$pid"
    done
}
descendants() { local c; for c in $(children "$1"); do echo "$c"; descendants "$c"; done; }

finish() {
    local p
    # What the test started, and what those started in turn.
    for p in "${own_pids[@]}"; do kill -KILL $(descendants "$p") "$p" 2>/dev/null; done
    for p in "${own_pids[@]}"; do wait "$p" 2>/dev/null; done
    # What a session below T left running, should its stop have failed.
    for p in $(grep -lzF "LUMAVANE_SESSION=$T/" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/||; s|/environ$||'); do
        [ "$p" = $$ ] || kill -KILL "$p" 2>/dev/null
    done
    lv_unmount_below "$T" >/dev/null
    lv_remove_unmounted "$T" || echo "could not remove $T"
    if [ "$failures" -gt 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}
trap finish EXIT
