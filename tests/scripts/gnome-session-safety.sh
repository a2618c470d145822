#!/usr/bin/env bash
# scripts/gnome-session on a real GNOME desktop: a session at a path with blanks and
# quotes works, restart-portal brings its portal back, and stop ends no process just
# for having its PID in the session's list. Run by scripts/with-gnome, which brings
# it into GNOME's root; the sessions here are its own, beside the one with-gnome
# started. The refusals and the rest of what both desktops' stop shares are checked
# without a desktop by session-safety.sh.
. "$(dirname "$0")/testlib.sh"
gs=$SCRIPTS/gnome-session

session_env=()
portal_answers() {
    env "${session_env[@]}" dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
        /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.portal.ScreenCast string:version >/dev/null
}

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
    add_stranger "$s"
    mkdir -p "$T/copy" && echo keep >"$T/copy/canary" && cp "$s/.gnome-session" "$T/copy/"
    out=$("$gs" stop "$T/copy" 2>&1); rc=$?
    check "stop of a directory holding another session's marker is refused (exit $rc)" [ $rc = 2 ]
    check "... and that directory is untouched" [ -f "$T/copy/canary" ]
    out=$("$gs" restart-portal "$s" 2>&1); rc=$?
    check "restart-portal of the session succeeds (exit $rc: $out)" [ $rc = 0 ]
    check "... and the portal answers again" portal_answers
    check_stopped "$gs" "$s" "$src" "$stranger"
else
    cat "$T/start.log"
    not_ok "start at $s"
    "$gs" stop "$s" >/dev/null 2>&1
fi
