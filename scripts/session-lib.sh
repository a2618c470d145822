# Sourced, never run: by wayland-session and gnome-session (the headless desktops),
# by with-wayland and with-gnome (a command on such a desktop), by lib.sh (the build
# roots) and by the script tests. These scripts run as root and delete, unmount and
# kill; what keeps them to their own is here, once:
#   - the mount table, read whole with every octal escape decoded (lv_mounts_below),
#     and removal of a tree only while nothing is mounted at or below it, never
#     crossing into another file system (lv_remove_unmounted);
#   - a session's marker in its directory (lv_marker_write, lv_marker_read) and its
#     random id in the environment of every process it starts (lv_pids_with_id);
#   - a signal only to a PID that, checked right before it, still carries the id and
#     is not this shell (lv_signal_ours, lv_terminate): a stale list whose PID was
#     taken over by another process ends nothing of that process;
#   - the steps every desktop session takes alike (lv_session_*): DIR checked and
#     spelt one way, the directory made with its marker, pieces started and awaited,
#     and everything taken down again.
# It sets no shell options: lib.sh runs under set -euo pipefail, the tests without -e.
# Every name it defines starts with lv_ (or _lv_ for its own helpers).

# --- the mount table ---

# lv_unescape_octal STRING: sets REPLY to STRING with every \NNN (three octal
# digits) turned into its byte. The mount table writes a blank as \040, a tab as
# \011, a line break as \012 and a backslash as \134.
lv_unescape_octal() {
    local s=$1 out="" c
    while [[ $s == *\\* ]]; do
        out+=${s%%\\*}
        s=${s#*\\}
        if [[ $s =~ ^[0-7]{3} ]]; then
            # shellcheck disable=SC2059 # the format is the escape
            printf -v c "\\${s:0:3}"
            out+=$c
            s=${s:3}
        else
            out+=\\
        fi
    done
    REPLY=$out$s
}

# lv_mounts_below DIR: mount points at or below DIR (an absolute path without a
# trailing slash), deepest first, NUL-terminated. The table is read whole before
# any line of it is looked at.
lv_mounts_below() {
    local dir=$1 line point lines=()
    mapfile -t lines </proc/self/mountinfo || return 1
    for line in "${lines[@]}"; do
        # The fifth field is the mount point; the fields hold no blank of their own.
        point=${line#* * * * }
        point=${point%% *}
        lv_unescape_octal "$point"
        point=$REPLY
        if [ "$point" = "$dir" ] || [ "${point#"$dir"/}" != "$point" ]; then
            printf '%s\0' "$point"
        fi
    done | sort -rz
}

# lv_mounted_below DIR: true while anything is mounted at or below DIR.
lv_mounted_below() {
    local found
    found=$(lv_mounts_below "$1" | tr -d '\0') || return 0
    [ -n "$found" ]
}

# lv_unmount_below DIR: unmounts everything at or below DIR, deepest first (lazily
# where a plain unmount is refused); prints, NUL-terminated, what stays mounted.
lv_unmount_below() {
    local m
    while IFS= read -r -d '' m; do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || printf '%s\0' "$m"
    done < <(lv_mounts_below "$1")
}

# lv_remove_unmounted DIR: removes DIR, but only while nothing is mounted at or
# below it (exit 1, nothing removed); 2 when rm fails, 3 for a DIR that is empty,
# relative or /.
lv_remove_unmounted() {
    case "$1" in '' | / | [!/]*) return 3 ;; esac
    if lv_mounted_below "$1"; then return 1; fi
    # --one-file-system: should a mount appear after the check, it is not emptied.
    rm -rf --one-file-system -- "$1" || return 2
}

# --- the marker and the session's id ---
# Every process of a session carries the session's id, a random number that start
# writes into the marker, in its environment; everything the pieces start in turn
# inherits it. Only a descendant of the session can have it, so stop can tell the
# session's processes from any other, whatever PIDs a stale file lists.

lv_new_session_id() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

# lv_marker_write DIR NAME ID: DIR/.NAME, saying that NAME started a session at DIR.
lv_marker_write() {
    printf 'lumavane %s\ndir=%s\nid=%s\n' "$2" "$1" "$3" >"$1/.$2"
}

# lv_marker_read DIR NAME: prints the session id of NAME's marker in DIR; fails
# unless DIR is a directory (not a link) holding a marker written for DIR itself.
lv_marker_read() {
    local d=$1 f=$1/.$2 head path id
    [ -d "$d" ] && [ ! -L "$d" ] && [ -f "$f" ] && [ ! -L "$f" ] || return 1
    { IFS= read -r head && IFS= read -r path && IFS= read -r id; } <"$f" || return 1
    [ "$head" = "lumavane $2" ] && [ "$path" = "dir=$d" ] || return 1
    id=${id#id=}
    case "$id" in '' | *[!0-9a-f]*) return 1 ;; esac
    [ ${#id} -eq 32 ] || return 1
    printf '%s\n' "$id"
}

# lv_is_ours ID PID: true while PID is a process other than this shell that carries
# the session id ID.
lv_is_ours() {
    case "$2" in '' | *[!0-9]*) return 1 ;; esac
    [ -n "$1" ] && [ "$2" != $$ ] && [ "$2" != "$BASHPID" ] \
        && grep -qzxF "LUMAVANE_SESSION_ID=$1" "/proc/$2/environ" 2>/dev/null
}

# lv_pids_with_id ID: every process carrying ID, one a line, this shell left out.
lv_pids_with_id() {
    local f p
    [ -n "$1" ] || return 0
    while IFS= read -r -d '' f; do
        p=${f#/proc/}
        p=${p%/environ}
        [ "$p" = $$ ] || [ "$p" = "$BASHPID" ] || echo "$p"
    done < <(grep -lzxFZ "LUMAVANE_SESSION_ID=$1" /proc/[0-9]*/environ 2>/dev/null)
}

lv_alive() { # PID: a zombie counts as gone
    local state
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# lv_signal_ours SIG ID PIDS...: each PID is checked again right before its signal.
lv_signal_ours() {
    local sig=$1 id=$2 p
    shift 2
    for p in "$@"; do lv_is_ours "$id" "$p" && kill "-$sig" "$p" 2>/dev/null; done
    return 0
}

# lv_terminate ID PIDS...: SIGTERM, up to 5 s of grace, then SIGKILL; only to the
# processes that carry ID. Says whom it had to kill.
lv_terminate() {
    local id=$1 p i left
    shift
    [ $# -gt 0 ] || return 0
    lv_signal_ours TERM "$id" "$@"
    for i in $(seq 1 100); do
        left=()
        for p in "$@"; do lv_alive "$p" && lv_is_ours "$id" "$p" && left+=("$p"); done
        [ ${#left[@]} -eq 0 ] && return 0
        sleep 0.05
    done
    lv_say "still running after SIGTERM, killing: ${left[*]}"
    lv_signal_ours KILL "$id" "${left[@]}"
    for i in $(seq 1 40); do
        for p in "${left[@]}"; do lv_alive "$p" && lv_is_ours "$id" "$p" && { sleep 0.05; continue 2; }; done
        return 0
    done
}

# --- a desktop session ---
# A session script sources this file, calls lv_session_init with its name and
# arguments, defines session_start (and session_ACTION for each action of its own
# beyond start and stop, a - in ACTION written _) and ends with lv_session_dispatch.
# The session's state is then in these variables, which the script reads:
#   me          the script's name, which also names the marker: DIR/.$me
#   dir         DIR, resolved: one spelling for the marker, the mount table and ps
#   run         DIR/run, the pieces' XDG_RUNTIME_DIR
#   bus_addr    the address of the session's own bus, DIR/run/bus
#   timeout     seconds each piece may take to come up
#   session_id  the session's id (after lv_session_create or lv_session_open)
#   piece_env   the environment the next lv_launch gives its piece

lv_say() { printf '%s: %s\n' "$me" "$*" >&2; }
lv_usage() { lv_say "usage: $me $usage"; exit 2; }

# lv_session_init NAME USAGE DEFAULT_TIMEOUT ACTION DIR [ARG...]: checks the
# arguments and DIR and sets the variables above (ACTION in `action`; the timeout
# is LUMAVANE_SESSION_TIMEOUT or DEFAULT_TIMEOUT). Exits 2 with USAGE without ACTION
# and DIR, and for an empty DIR, one with a line break, or /. The caller then
# shifts ACTION and DIR away.
lv_session_init() {
    me=$1 usage=$2
    [ $# -ge 5 ] || lv_usage
    timeout=${LUMAVANE_SESSION_TIMEOUT:-$3} action=$4 dir=$5
    [ -n "$dir" ] || { lv_say "DIR is empty"; exit 2; }
    case "$dir" in *$'\n'*) lv_say "DIR must not contain a line break"; exit 2 ;; esac
    dir=$(realpath -m -- "$dir")
    [ "$dir" != / ] || { lv_say "DIR must not be /"; exit 2; }
    run=$dir/run
    bus_addr="unix:path=$(lv_dbus_escape "$run/bus")"
    session_id=""
    piece_env=()
}

# lv_session_create: makes DIR (it must not exist) and, before anything runs in
# it, the marker; a TERM or INT from then on takes down what is already running.
lv_session_create() {
    if [ -e "$dir" ] || [ -L "$dir" ]; then lv_say "$dir exists already"; exit 1; fi
    mkdir -p "$dir"
    session_id=$(lv_new_session_id)
    lv_marker_write "$dir" "$me" "$session_id"
    mkdir -m 700 "$run"
    : >"$dir/pids"
    # Stopped half-way (a test's time is up): take down what is already running.
    trap 'lv_session_stop || true; exit 143' TERM
    trap 'lv_session_stop || true; exit 130' INT
}

# lv_session_open: for every action but start. Exits 0 when DIR is gone already (a
# failed start cleans up after itself), 2 unless DIR holds this script's marker for
# DIR; sets session_id from it.
lv_session_open() {
    [ -e "$dir" ] || [ -L "$dir" ] || exit 0
    if [ -L "$dir" ] || [ ! -d "$dir" ] || ! session_id=$(lv_marker_read "$dir" "$me"); then
        lv_say "refusing to $action $dir: it is not a session started by $me (no valid .$me)"
        exit 2
    fi
}

# lv_session_dispatch ARG...: runs the action: start with ARG..., any other only on
# a session that start made at DIR (lv_session_open) and with no ARG.
lv_session_dispatch() {
    local fn=session_${action//-/_}
    [ "$action" = stop ] && fn=lv_session_stop
    declare -F "$fn" >/dev/null || lv_usage
    if [ "$action" != start ]; then
        [ $# -eq 0 ] || lv_usage
        lv_session_open
    fi
    "$fn" "$@"
}

# lv_session_stop: ends the session's processes (those in DIR/pids in reverse order
# of their start, then every other one carrying the id), unmounts what is left
# below DIR and removes DIR. Says what it could not clean up and then fails; a DIR
# with a mount it cannot take down is left as it is.
lv_session_stop() {
    local name pid problems=0 m left rc=0
    if [ -f "$dir/pids" ]; then
        # Clients of the bus and of the compositor first.
        while read -r name pid; do
            case "$pid" in '' | *[!0-9]*) continue ;; esac
            lv_alive "$pid" && lv_is_ours "$session_id" "$pid" && lv_terminate "$session_id" "$pid"
        done < <(tac "$dir/pids")
    fi
    # shellcheck disable=SC2046 # PIDs are digits
    lv_terminate "$session_id" $(lv_pids_with_id "$session_id")
    while IFS= read -r -d '' m; do
        lv_say "cannot unmount $m"
        problems=1
    done < <(lv_unmount_below "$dir")
    left=$(lv_pids_with_id "$session_id" | tr '\n' ' ')
    if [ -n "$left" ]; then
        lv_say "processes left: $left"
        problems=1
    fi
    lv_remove_unmounted "$dir" 2>/dev/null || rc=$?
    case $rc in
        0) ;;
        1) lv_say "still mounted below $dir; not removing it"; return 1 ;;
        *) lv_say "cannot remove $dir"; problems=1 ;;
    esac
    return $problems
}

# lv_require_programs HINT PROGRAM...: exits 1 naming the first PROGRAM that is not
# installed, after which the command HINT says where to run this instead.
lv_require_programs() {
    local hint=$1 p
    shift
    for p in "$@"; do
        command -v "$p" >/dev/null && continue
        lv_say "$p is not installed"
        $hint
        exit 1
    done
}

# lv_set_piece_env VAR=VALUE...: the environment of the pieces started next: the
# session's own, and the desktop's VAR=VALUE (env -i: nothing leaks in from the
# caller, least of all a DISPLAY or the user's own session bus). LUMAVANE_SESSION
# names the directory, for people and tests looking at ps.
lv_set_piece_env() {
    piece_env=(
        "LUMAVANE_SESSION=$dir"
        "LUMAVANE_SESSION_ID=$session_id"
        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
        "LANG=${LANG:-C.UTF-8}"
        "HOME=$dir/home"
        "XDG_RUNTIME_DIR=$run"
        "XDG_CONFIG_HOME=$dir/config"
        "XDG_DATA_HOME=$dir/data"
        "XDG_STATE_HOME=$dir/state"
        "XDG_CACHE_HOME=$dir/cache"
        "XDG_CONFIG_DIRS=/etc/xdg"
        "XDG_DATA_DIRS=/usr/local/share:/usr/share"
        "XDG_SESSION_TYPE=wayland"
        "DBUS_SESSION_BUS_ADDRESS=$bus_addr"
        "$@"
    )
}

# lv_launch NAME CMD...: starts one piece in the background, logging to
# DIR/log/NAME.log. setsid keeps a terminal's Ctrl-C away from the pieces: stop
# ends them in order.
lv_launch() {
    local name=$1
    shift
    setsid env -i "${piece_env[@]}" "$@" </dev/null >"$dir/log/$name.log" 2>&1 &
    echo "$name $!" >>"$dir/pids"
}

# lv_piece_pids NAME: every PID DIR/pids holds for NAME, in the order started (a
# piece started again, as restart-portal does, has one for each start).
lv_piece_pids() {
    awk -v n="$1" '$1 == n { print $2 }' "$dir/pids"
}

# lv_await NAME WHAT CHECK...: polls CHECK until it succeeds; fails naming the piece
# when none of its processes lives any more or the time is up.
lv_await() {
    local name=$1 what=$2 pids deadline=$((SECONDS + timeout))
    shift 2
    pids=$(lv_piece_pids "$name")
    until "$@" >/dev/null 2>&1; do
        # shellcheck disable=SC2086 # PIDs are digits
        _lv_any_alive $pids || lv_fail "$name exited before $what" "$name"
        if [ $SECONDS -ge $deadline ]; then
            lv_fail "$name: no $what within $timeout s" "$name"
        fi
        sleep 0.05
    done
}
_lv_any_alive() {
    local p
    for p in "$@"; do lv_alive "$p" && return 0; done
    return 1
}

# lv_fail MESSAGE [NAME]: says MESSAGE and the end of NAME's log, takes the session
# down and exits 1.
lv_fail() {
    lv_say "$1"
    if [ -n "${2:-}" ] && [ -s "$dir/log/$2.log" ]; then
        lv_say "last lines of $2's log:"
        tail -n 25 "$dir/log/$2.log" | sed 's/^/    /' >&2
    fi
    lv_session_stop || true
    exit 1
}

# --- the session's buses and files ---

# D-Bus addresses escape every byte outside [-0-9A-Za-z_/.*] as %xx, so a path with
# blanks or quotes still names the socket.
lv_dbus_escape() {
    local LC_ALL=C s=$1 out="" c i
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case "$c" in
            [-0-9A-Za-z_/.*]) out+=$c ;;
            *) printf -v c '%%%02x' "'$c"; out+=$c ;;
        esac
    done
    printf '%s' "$out"
}
lv_xml_escape() {
    local s=$1
    # Quoted replacements: in bash 5.2 an unquoted & stands for the match.
    s=${s//&/"&amp;"}; s=${s//</"&lt;"}; s=${s//>/"&gt;"}; s=${s//\"/"&quot;"}; s=${s//\'/"&apos;"}
    printf '%s' "$s"
}

# lv_bus_has NAME: true while NAME has an owner on the session's bus.
lv_bus_has() {
    dbus-send --bus="$bus_addr" --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

lv_wireplumber_ready() {
    # WirePlumber publishes the "default" metadata once its policy is loaded.
    env XDG_RUNTIME_DIR="$run" pw-cli -r pipewire-0 ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"'
}

lv_screencast_ready() {
    dbus-send --bus="$bus_addr" --print-reply --dest=org.freedesktop.portal.Desktop \
        /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.portal.ScreenCast string:version 2>/dev/null | grep -q uint32
}

# lv_write_bus_config TYPE ADDRESS FILE [SERVICEDIR]: a private bus (session or
# system) listening on ADDRESS; it activates only the services in SERVICEDIR.
lv_write_bus_config() {
    local services=""
    [ -z "${4:-}" ] || services="  <servicedir>$(lv_xml_escape "$4")</servicedir>"
    cat >"$3" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <keep_umask/>
  <listen>$(lv_xml_escape "$2")</listen>
  <auth>EXTERNAL</auth>
$services
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}

# lv_write_base_config: the directories every desktop's pieces use and the session
# bus's configuration (DIR/dbus.conf). A private bus: nothing is activated from the
# system's service files, so the portal runs only when the script starts it. The
# permission store is the one service the portal expects to activate; it keeps the
# screen-cast grants (restore tokens) under DIR/data.
lv_write_base_config() {
    mkdir -p "$dir/config/xdg-desktop-portal" "$dir/dbus-services" \
        "$dir/home" "$dir/data" "$dir/state" "$dir/cache" "$dir/log"
    cat >"$dir/dbus-services/org.freedesktop.impl.portal.PermissionStore.service" <<'EOF'
[D-BUS Service]
Name=org.freedesktop.impl.portal.PermissionStore
Exec=/usr/libexec/xdg-permission-store
EOF
    lv_write_bus_config session "$bus_addr" "$dir/dbus.conf" "$dir/dbus-services"
}

# lv_write_session_env VAR=VALUE...: DIR/session.env, the lines clients need: the
# session's runtime directory and bus, Wayland for Qt, and the desktop's VAR=VALUE.
# It appears whole, once the session is up.
lv_write_session_env() {
    printf '%s\n' "XDG_RUNTIME_DIR=$run" "DBUS_SESSION_BUS_ADDRESS=$bus_addr" \
        "XDG_SESSION_TYPE=wayland" "QT_QPA_PLATFORM=wayland" "$@" >"$dir/session.env.tmp"
    mv "$dir/session.env.tmp" "$dir/session.env"
}

# lv_start_portal BACKEND: xdg-desktop-portal, started once its backend (wlr,
# gnome) is on the bus; up when it offers screen casts.
lv_start_portal() {
    lv_launch xdg-desktop-portal /usr/libexec/xdg-desktop-portal
    lv_await xdg-desktop-portal "name on the bus" lv_bus_has org.freedesktop.portal.Desktop
    lv_await xdg-desktop-portal "ScreenCast interface (is the $1 backend chosen?)" lv_screencast_ready
}

# --- a command on a desktop (with-wayland, with-gnome) ---

# lv_run_on_desktop SESSION_SCRIPT NAME [START_ARG...] -- CMD...: starts a desktop
# in a fresh directory below TMPDIR (lumavane-NAME.XXXXXX), runs CMD there with the
# session's environment and no DISPLAY, takes the desktop down afterwards and exits
# with CMD's exit code.
lv_run_on_desktop() {
    local start_args=() rc=0
    _lv_desktop_script=$1
    _lv_desktop_base=$(mktemp -d "${TMPDIR:-/tmp}/lumavane-$2.XXXXXX")
    _lv_desktop_child=
    shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do start_args+=("$1"); shift; done
    shift
    trap _lv_desktop_cleanup EXIT
    trap 'exit 143' TERM
    trap 'exit 130' INT

    "$_lv_desktop_script" start "$_lv_desktop_base/session" "${start_args[@]}"
    while IFS='=' read -r key value; do export "$key=$value"; done <"$_lv_desktop_base/session/session.env"
    unset DISPLAY

    # In the background, so a SIGTERM to this script is handled at once (and passed
    # on) rather than after CMD has ended.
    exec 3<&0
    "$@" <&3 3<&- &
    _lv_desktop_child=$!
    wait "$_lv_desktop_child" || rc=$?
    _lv_desktop_child=
    exit $rc
}
_lv_desktop_cleanup() {
    [ -n "$_lv_desktop_child" ] && kill -TERM "$_lv_desktop_child" 2>/dev/null && wait "$_lv_desktop_child" 2>/dev/null
    "$_lv_desktop_script" stop "$_lv_desktop_base/session" || true
    rmdir "$_lv_desktop_base" 2>/dev/null || true
}

# lv_write_portal_choice DESKTOP BACKEND: xdg-desktop-portal asks BACKEND for
# everything on DESKTOP (XDG_CURRENT_DESKTOP, in lower case), screen casts and
# screenshots above all, and starts no other backend on this bus.
lv_write_portal_choice() {
    cat >"$dir/config/xdg-desktop-portal/$1-portals.conf" <<EOF
[preferred]
default=$2
org.freedesktop.impl.portal.ScreenCast=$2
org.freedesktop.impl.portal.Screenshot=$2
EOF
}
