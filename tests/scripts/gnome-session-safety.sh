#!/usr/bin/env bash
# scripts/gnome-session touches only what its own start made: stop, restart-portal
# and stop-sharing refuse an empty argument and a directory without start's marker,
# stop ends no process just for having its PID in the session's list, and a path
# with blanks and quotes works. Run by scripts/with-gnome, which brings it into
# GNOME's root; the sessions here are its own, beside the one with-gnome started.
. "$(dirname "$0")/testlib.sh"
gs=$SCRIPTS/gnome-session

mkdir -p "$T/cwd" && echo keep >"$T/cwd/canary"
out=$(cd "$T/cwd" && "$gs" stop "" 2>&1); rc=$?
check "stop \"\" is refused (exit $rc: $out)" [ $rc = 2 ]
check "stop \"\" leaves the current directory alone" [ -f "$T/cwd/canary" ]

mkdir -p "$T/plain" && echo keep >"$T/plain/canary"
for action in stop restart-portal stop-sharing; do
    out=$("$gs" $action "$T/plain" 2>&1); rc=$?
    check "$action of a directory without the marker is refused (exit $rc: $out)" [ $rc = 2 ]
done
check "... and the directory is untouched" [ -f "$T/plain/canary" ]

session_env=()
portal_answers() {
    env "${session_env[@]}" dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
        /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.portal.ScreenCast string:version >/dev/null
}
no_process_left() { [ -z "$(grep -lzF "LUMAVANE_SESSION=$1" /proc/[0-9]*/environ 2>/dev/null)" ]; }

# A session at an odd path, a bind mount inside it and a PID in its list that is
# not one of its processes.
s="$T/with blanks/'one' \"two\" \$three/s"
src=$T/bind-source
mkdir -p "$(dirname "$s")" "$src" && echo keep >"$src/canary"
if "$gs" start "$s" 2>"$T/start.log"; then
    ok "start at $s"
    while IFS= read -r line; do session_env+=("$line"); done <"$s/session.env"
    check "the portal answers on its bus there" portal_answers
    mkdir -p "$s/home/mnt dir" && mount --bind "$src" "$s/home/mnt dir"
    sleep 300 &
    stranger=$!
    own_pids+=("$stranger")
    echo "stranger $stranger" >>"$s/pids"
    mkdir -p "$T/copy" && echo keep >"$T/copy/canary" && cp "$s/.gnome-session" "$T/copy/"
    out=$("$gs" stop "$T/copy" 2>&1); rc=$?
    check "stop of a directory holding another session's marker is refused (exit $rc)" [ $rc = 2 ]
    check "... and that directory is untouched" [ -f "$T/copy/canary" ]
    out=$("$gs" restart-portal "$s" 2>&1); rc=$?
    check "restart-portal of the session succeeds (exit $rc: $out)" [ $rc = 0 ]
    check "... and the portal answers again" portal_answers
    out=$("$gs" stop "$s" 2>&1); rc=$?
    check "stop succeeds (exit $rc: $out)" [ $rc = 0 ]
    check "... removes the session directory" [ ! -e "$s" ]
    check "... unmounts what was mounted inside" [ -z "$(mounts_below "$(dirname "$s")")" ]
    check "... empties no bind source" [ -f "$src/canary" ]
    check "... leaves the process whose PID was in its list running" alive "$stranger"
    check "... and no process of the session is left" no_process_left "$s"
else
    cat "$T/start.log"
    not_ok "start at $s"
    "$gs" stop "$s" >/dev/null 2>&1
fi
