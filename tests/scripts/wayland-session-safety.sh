#!/usr/bin/env bash
# scripts/wayland-session on a real desktop: a session started at an odd path (blanks,
# quotes and other characters) works there, and its stop ends every process of it,
# none that only has its PID in the session's list, unmounts what was mounted inside
# and removes the directory. The refusals and the rest of what both desktops' stop
# shares are checked without a desktop by session-safety.sh.
. "$(dirname "$0")/testlib.sh"
ws=$SCRIPTS/wayland-session

# --- a real session, and a PID in its list that is not one of its processes ---
a=$T/session-a
"$ws" start "$a" --no-portal 2>"$T/start-a.log" || { cat "$T/start-a.log"; not_ok "start session A"; exit 1; }
add_stranger "$a"
# Its marker copied into another directory does not make that one a session.
mkdir -p "$T/copy" && echo keep >"$T/copy/canary" && cp "$a/.wayland-session" "$T/copy/"
out=$("$ws" stop "$T/copy" 2>&1); rc=$?
check "stop of a directory holding another session's marker is refused (exit $rc)" [ $rc = 2 ]
check "... and that directory is untouched" [ -f "$T/copy/canary" ]
check_stopped "$ws" "$a" "" "$stranger"

# --- blanks, quotes and other odd characters in the path; a mount inside ---
odd_session() {
    local odd=$1 src=$2 line
    mkdir -p "$(dirname "$odd")" "$src" && echo keep >"$src/canary"
    if ! "$ws" start "$odd" 2>"$T/start-odd.log"; then
        cat "$T/start-odd.log"
        not_ok "start at $odd"
        "$ws" stop "$odd" >/dev/null 2>&1
        return
    fi
    ok "start at $odd"
    env=()
    while IFS= read -r line; do env+=("$line"); done <"$odd/session.env"
    check "sway answers there" sway_answers
    check "the portal answers on its bus there" portal_answers
    mkdir -p "$odd/home/mnt dir" && mount --bind "$src" "$odd/home/mnt dir"
    check "a bind mount inside the session is there" [ -f "$odd/home/mnt dir/canary" ]
    check_stopped "$ws" "$odd" "$src"
}
sway_answers() { env "${env[@]}" swaymsg -t get_version >/dev/null; }
portal_answers() {
    env "${env[@]}" dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
        /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.portal.ScreenCast string:version >/dev/null
}
odd_session "$T/with blanks/s e s" "$T/bind source 1"
odd_session "$T/odd 'one' \"two\" \$three &four <five>/s" "$T/bind source 2"
