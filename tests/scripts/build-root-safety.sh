#!/usr/bin/env bash
# scripts/lib.sh makes and replaces build roots as root: its leftovers are removed
# without reaching through their mounts, mmdebstrap's mounts stay in a namespace of
# its own, a new root never lands inside an existing directory, and a run that waits
# for the lock says so once.
. "$(dirname "$0")/testlib.sh"
lib=$SCRIPTS/lib.sh
# inlib FUNCTION ARGS...: one of lib.sh's functions, in a shell of its own.
inlib() { bash -c '. "$1"; shift; "$@"' lv "$lib" "$@"; }
# insh CODE ARGS...: shell code that uses lib.sh's functions; ARGS are $1... Run in
# the background: the shell replaces the function's subshell, so $! is the shell that
# holds the lock on every bash (5.2 would run it as a child, beyond the reach of kill $!).
insh() { local code=$1; shift; exec bash -c ". \"\$LV_LIB\"; $code" lv "$@"; }
export LV_LIB=$lib

# --- a leftover root with live mounts: proc-like and a bind of a host folder ---
left=$T/roots/root-x.tmp.123
mkdir -p "$left/proc" "$left/dev/shm" "$left/usr/bin" "$T/host shm"
echo keep >"$T/host shm/canary"
touch "$left/usr/bin/cmake"
mount -t tmpfs tmpfs "$left/proc"
mount --bind "$T/host shm" "$left/dev/shm"
out=$(inlib lv_remove_tree "$left" 2>&1); rc=$?
check "a leftover with mounts is removed (exit $rc: $out)" [ $rc = 0 ]
check "... and is gone" [ ! -e "$left" ]
check "... after its mounts were taken down" nothing_mounted_below "$T/roots"
check "... and the bind source keeps its files" [ -f "$T/host shm/canary" ]

# --- what mmdebstrap mounts stays in its own namespace and goes with it ---
target=$T/roots/root-y.tmp.456
mkdir -p "$target/dev/shm" "$T/host shm 2"
echo keep >"$T/host shm 2/canary"
token=lv-own-mounts-$$-$RANDOM
inlib lv_own_mounts bash -c 'mount --bind "$1" "$2/dev/shm"; : >"$2/up"; exec -a "$3" sleep 300' \
    lv "$T/host shm 2" "$target" "$token" 2>/dev/null &
runner=$!
own_pids+=("$runner")
for _ in $(seq 1 100); do [ -e "$target/up" ] && break; sleep 0.05; done
check "the command in its own namespace ran" [ -e "$target/up" ]
check "... and its mount is not visible outside" nothing_mounted_below "$T/roots"
# Killed outright, as a user's kill -9 or a CI time-out would: the shells and the
# namespace's keeper (unshare), not what runs inside; that must go by itself.
outside=("$runner")
for p in $(descendants "$runner"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = sleep ] || outside+=("$p")
done
check "the keeper of the namespace is among them" grep -qx unshare < <(for p in "${outside[@]}"; do cat "/proc/$p/comm"; done)
kill -KILL "${outside[@]}" 2>/dev/null
wait "$runner" 2>/dev/null
gone() { # no process whose name (argv[0]) is the token
    local f
    for f in /proc/[0-9]*/cmdline; do
        [ "$(head -zn1 "$f" 2>/dev/null | tr -d '\0')" = "$token" ] && return 1
    done
    return 0
}
for _ in $(seq 1 100); do gone && break; sleep 0.05; done
check "... nothing of it runs on once it is killed" gone
out=$(inlib lv_remove_tree "$target" 2>&1); rc=$?
check "its half-made root is removed (exit $rc: $out)" [ $rc = 0 ]
check "... and is gone" [ ! -e "$target" ]
check "... and the folder it had bound keeps its files" [ -f "$T/host shm 2/canary" ]

# --- the finished root is renamed into place, never into an existing directory ---
mkdir -p "$T/roots/new.tmp.1/usr" "$T/roots/existing" && echo keep >"$T/roots/existing/canary"
out=$(inlib lv_install_root "$T/roots/new.tmp.1" "$T/roots/existing" 2>&1); rc=$?
check "an existing directory is not replaced (exit $rc: $out)" [ $rc != 0 ]
check "... nothing was moved into it" [ ! -e "$T/roots/existing/new.tmp.1" ]
check "... and what it holds stays" [ -f "$T/roots/existing/canary" ]
check "... and the new root is still where it was" [ -d "$T/roots/new.tmp.1/usr" ]
out=$(inlib lv_install_root "$T/roots/new.tmp.1" "$T/roots/fresh" 2>&1); rc=$?
check "into a free name it is renamed (exit $rc: $out)" [ $rc = 0 ]
check "... and is there" [ -d "$T/roots/fresh/usr" ]

# --- a root directory without its completion mark is left alone ---
export LUMAVANE_ROOTS=$T/cache
dir=$(inlib lv_root_dir)
mkdir -p "$dir" && echo keep >"$dir/canary"
out=$(inlib lv_ensure_root 2>&1); rc=$?
check "an incomplete root of the same name stops the run (exit $rc)" [ $rc != 0 ]
check "... saying why ($out)" grep -q "not a complete build root" <<<"$out"
check "... and it is untouched" [ -f "$dir/canary" ]
check "... with no half-made root made beside it" [ -z "$(compgen -G "$dir.tmp.*")" ]

# --- waiting for the lock is said once, with what it waits for ---
mkdir -p "$T/cache"
insh 'lv_lock_roots "$1/root-holder"; : >"$1/held"; exec sleep 300' "$T/cache" 2>/dev/null &
holder=$!
own_pids+=("$holder")
for _ in $(seq 1 100); do [ -e "$T/cache/held" ] && break; sleep 0.05; done
insh 'lv_lock_roots "$1/root-waiter"; : >"$1/got"' "$T/cache" 2>"$T/waiter.err" &
waiter=$!
own_pids+=("$waiter")
for _ in $(seq 1 40); do [ -s "$T/waiter.err" ] && break; sleep 0.05; done
sleep 0.5 # a while longer: it must go on waiting, and say nothing more
check "the second run waits while the lock is held" [ ! -e "$T/cache/got" ]
check "... says so in one line ($(tr '\n' '|' <"$T/waiter.err"))" [ "$(wc -l <"$T/waiter.err")" = 1 ]
check "... naming the run it waits for and the lock" grep -q "PID $holder, creating root-holder.*$T/cache/.lock" "$T/waiter.err"
kill -KILL "$holder"
wait "$holder" 2>/dev/null
for _ in $(seq 1 100); do [ -e "$T/cache/got" ] && break; sleep 0.05; done
check "... and goes on once the lock is free" [ -e "$T/cache/got" ]
