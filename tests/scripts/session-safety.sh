#!/usr/bin/env bash
# session-safety.sh SCRIPT ACTION...: a desktop's session script (wayland-session or
# gnome-session) touches only what its own start made, whatever the desktop. Each
# ACTION (stop, and the script's other actions on a running session) refuses an
# empty DIR, a DIR with a line break and a directory without start's marker for that
# path; stop ends the session's processes but none that only has its PID in the
# session's list, copes with blanks, quotes, backslashes and tabs in the path,
# unmounts what is mounted inside and never removes through a mount it could not
# take down.
#
# The sessions here are made as start makes them (session-lib.sh's marker, a piece
# launched with the session's id and a process that piece started in turn), without
# a desktop, so the checks run for GNOME's script too where GNOME is not installed.
. "$(dirname "$0")/testlib.sh"
name=$1
shift
actions=("$@")
s=$SCRIPTS/$name

# --- DIR arguments refused before anything is looked at ---
mkdir -p "$T/cwd" && echo keep >"$T/cwd/canary"
nl=$T/line$'\n'break
mkdir -p "$nl" && echo keep >"$nl/canary"
mkdir -p "$T/plain" && echo keep >"$T/plain/canary"
for action in "${actions[@]}"; do
    # An empty DIR used to mean the current directory, which was deleted.
    out=$(cd "$T/cwd" && "$s" "$action" "" 2>&1); rc=$?
    check "$action \"\" is refused (exit $rc: $out)" [ $rc = 2 ]
    out=$("$s" "$action" "$nl" 2>&1); rc=$?
    check "$action of a DIR with a line break is refused as such (exit $rc: $out)" \
        eval '[ $rc = 2 ] && [[ $out == *"must not contain a line break"* ]]'
    out=$("$s" "$action" "$T/plain" 2>&1); rc=$?
    check "$action of a directory without the marker is refused (exit $rc: $out)" [ $rc = 2 ]
done
check "... and the current directory is untouched" [ -f "$T/cwd/canary" ]
check "... as is the one with the line break" [ -f "$nl/canary" ]
check "... and the one without the marker" [ -f "$T/plain/canary" ]

# make_session DIR: a session at DIR as start leaves it: the marker, DIR/pids naming
# one piece, and that piece's own child, which no list names; all carry the id.
make_session() {
    (
        lv_session_init "$name" "(test)" 30 start "$1"
        lv_session_create
        mkdir -p "$dir/log" "$dir/home"
        lv_set_piece_env
        lv_launch piece bash -c 'sleep 300 & exec sleep 301'
    )
}
session_processes() { # DIR: how many processes carry the session's id
    lv_pids_with_id "$(lv_marker_read "$1" "$name")" | wc -l
}
wait_for_processes() { # DIR N
    for _ in $(seq 1 100); do [ "$(session_processes "$1")" -ge "$2" ] && return 0; sleep 0.05; done
    return 1
}

# --- another session's marker copied into a directory does not make it one ---
a=$T/session-a
make_session "$a"
mkdir -p "$T/copy" && echo keep >"$T/copy/canary" && cp "$a/.$name" "$T/copy/"
for action in "${actions[@]}"; do
    out=$("$s" "$action" "$T/copy" 2>&1); rc=$?
    check "$action of a directory holding another session's marker is refused (exit $rc)" [ $rc = 2 ]
done
check "... and that directory is untouched" [ -f "$T/copy/canary" ]
check "... and the session whose marker it is still runs" wait_for_processes "$a" 2

# --- odd paths; a PID in the list that is not the session's; mounts inside ---
# session_at DIR BIND_SOURCE: stop ends the session at DIR, unmounts what is bound
# inside it (at a point whose name needs the mount table's escapes), removes DIR,
# and leaves alone a process whose PID the list names but which is not the session's.
session_at() {
    local d=$1 src=$2 m out rc stranger
    m="$d/home/mnt dir"$'\t'"back\\slash"$'\n'line
    mkdir -p "$(dirname "$d")" "$src" && echo keep >"$src/canary"
    make_session "$d" || { not_ok "a session at $d"; return; }
    check "a session at $d runs its piece and the piece's child" wait_for_processes "$d" 2
    mkdir -p "$m" && mount --bind "$src" "$m"
    check "a bind mount inside the session is there" [ -f "$m/canary" ]
    add_stranger "$d"

    # A mount that stays: stop says so and removes nothing.
    mkdir -p "$T/no-umount" && printf '#!/bin/sh\nexit 1\n' >"$T/no-umount/umount" && chmod +x "$T/no-umount/umount"
    out=$(PATH=$T/no-umount:$PATH "$s" stop "$d" 2>&1); rc=$?
    check "stop with a mount it cannot take down fails (exit $rc: $out)" [ $rc != 0 ]
    check "... saying so" grep -qF "still mounted below $d; not removing it" <<<"$out"
    check "... and leaves the session directory" [ -d "$d" ]
    check "... and the bind source's files" [ -f "$src/canary" ]

    check_stopped "$s" "$d" "$src" "$stranger"
}
session_at "$T/with blanks/s e s" "$T/bind source 1"
session_at "$T/odd 'one' \"two\" \$three &four <five> back\\slash"$'\t'"tab/s" "$T/bind source 2"

check_stopped "$s" "$a"
