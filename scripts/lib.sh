# Sourced by run.sh and test.sh. Decides whether to build natively (the host has
# Qt 6.9+) or inside a Debian testing root made with mmdebstrap, creates that root
# when needed and runs commands inside it.
set -euo pipefail

LV_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LV_SUITE=forky
LV_PACKAGES_FILE=$LV_SRC/scripts/root-packages.txt
LV_MIN_QT=6.9

lv_log() { printf '[lumavane] %s\n' "$*" >&2; }
lv_die() { printf '[lumavane] error: %s\n' "$*" >&2; exit 1; }

lv_version_ge() { # A >= B for dotted versions
    [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]
}

# True when the host can build the project itself: Qt 6.9+ with Multimedia,
# CMake and Ninja. LUMAVANE_NATIVE=1 or 0 overrides the guess.
lv_host_is_native() {
    case "${LUMAVANE_NATIVE:-}" in 1) return 0 ;; 0) return 1 ;; esac
    command -v cmake >/dev/null 2>&1 && command -v ninja >/dev/null 2>&1 || return 1
    local q v libs
    for q in qtpaths6 qmake6 /usr/lib/qt6/bin/qtpaths qtpaths qmake; do
        command -v "$q" >/dev/null 2>&1 || continue
        v=$("$q" -query QT_VERSION 2>/dev/null) || continue
        case "$v" in 6.*) ;; *) continue ;; esac
        lv_version_ge "$v" "$LV_MIN_QT" || continue
        libs=$("$q" -query QT_INSTALL_LIBS 2>/dev/null) || continue
        [ -d "$libs/cmake/Qt6Multimedia" ] && return 0
    done
    return 1
}

lv_mirror() {
    [ -n "${LUMAVANE_MIRROR:-}" ] && { echo "$LUMAVANE_MIRROR"; return; }
    local m=""
    if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
        m=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
            /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    fi
    if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
        m=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
            /etc/apt/sources.list || true)
    fi
    echo "${m:-http://deb.debian.org/debian}"
}

lv_roots_dir() { echo "${LUMAVANE_ROOTS:-${XDG_CACHE_HOME:-$HOME/.cache}/lumavane}"; }

# The root is keyed by its suite and package list: a changed list makes a new root.
lv_root_dir() {
    local key
    key=$( (echo "$LV_SUITE"; grep -v '^\s*$' "$LV_PACKAGES_FILE") | sha256sum | cut -c1-16)
    echo "$(lv_roots_dir)/root-$LV_SUITE-$key"
}

lv_ensure_root() {
    local dir tmp roots mirror pkgs
    dir=$(lv_root_dir)
    [ -f "$dir/.lumavane-complete" ] && return 0
    [ "$(id -u)" = 0 ] || lv_die "this host has no Qt $LV_MIN_QT+; install it (see README) or run as root so a build root can be made"
    roots=$(lv_roots_dir)
    mkdir -p "$roots"
    exec 9>"$roots/.lock"
    flock 9
    # Another run may have finished it while we waited for the lock.
    if [ ! -f "$dir/.lumavane-complete" ]; then
        if ! command -v mmdebstrap >/dev/null 2>&1; then
            lv_log "installing mmdebstrap on the host"
            apt-get update -qq >/dev/null && apt-get install -y -qq mmdebstrap >/dev/null \
                || lv_die "could not install mmdebstrap"
        fi
        # Leftovers of interrupted builds are never reused.
        rm -rf "$dir".tmp.* 2>/dev/null || true
        tmp=$dir.tmp.$$
        mirror=$(lv_mirror)
        pkgs=$(grep -v '^\s*$' "$LV_PACKAGES_FILE" | paste -sd, -)
        lv_log "creating the build root (Debian $LV_SUITE from $mirror; about a minute, later runs reuse it)"
        lv_log "  $dir"
        : >"$dir.log"
        mmdebstrap --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
            --include="$pkgs" "$LV_SUITE" "$tmp" "$mirror" >"$dir.log" 2>&1 &
        local pid=$!
        # Show mmdebstrap's few progress lines, not apt's pages.
        tail --pid="$pid" -n +1 -f "$dir.log" 2>/dev/null \
            | grep --line-buffered -E '^(I: (downloading|extracting|installing|cleaning|success)|E: )' \
            | sed -u 's/^/[lumavane]   /' >&2 || true
        if ! wait "$pid" || [ ! -x "$tmp/usr/bin/cmake" ]; then
            rm -rf "$tmp"
            lv_die "creating the build root failed; see $dir.log"
        fi
        date -u +%FT%TZ >"$tmp/.lumavane-complete"
        mv "$tmp" "$dir"
        lv_log "build root ready"
    fi
    flock -u 9
    exec 9>&-
}

# lv_exec NET CMD...: run CMD with the work tree as current directory, natively or
# inside the root. NET=isolated gives it a private network namespace with only
# loopback up; NET=host keeps the host's network. Inside the root the command runs
# in private mount and PID namespaces, so nothing stays mounted or running after it.
lv_exec() {
    local net=$1; shift
    local cwd=$PWD
    if lv_host_is_native; then
        if [ "$net" = isolated ]; then
            local uflags=(--net)
            [ "$(id -u)" = 0 ] || uflags=(--net --map-current-user)
            if unshare "${uflags[@]}" true 2>/dev/null; then
                unshare "${uflags[@]}" bash -c 'ip link set lo up 2>/dev/null || true; exec "$@"' lv "$@"
                return
            fi
            lv_log "warning: no private network namespace available; tests share the host's network"
        fi
        "$@"
        return
    fi
    lv_ensure_root
    local root uflags=(--mount --pid --fork --propagation private)
    root=$(lv_root_dir)
    [ "$net" = isolated ] && uflags+=(--net)
    unshare "${uflags[@]}" bash -c '
        set -e
        R=$1 SRC=$2 NET=$3 CWD=$4; shift 4
        mount -t proc proc "$R/proc"
        mount --rbind /dev "$R/dev"; mount --make-rslave "$R/dev"
        mount --rbind /sys "$R/sys"; mount --make-rslave "$R/sys"
        mount -t tmpfs -o mode=755 tmpfs "$R/run"
        mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
        mkdir -p "$R$SRC"; mount --bind "$SRC" "$R$SRC"
        if [ "$NET" = isolated ]; then
            ip link set lo up
        elif [ -e /etc/resolv.conf ]; then
            touch "$R/etc/resolv.conf" 2>/dev/null || true
            mount --bind "$(readlink -f /etc/resolv.conf)" "$R/etc/resolv.conf" 2>/dev/null || true
        fi
        # Let a program started from a real desktop reach it.
        if [ -d /tmp/.X11-unix ]; then mkdir -p "$R/tmp/.X11-unix"; mount --bind /tmp/.X11-unix "$R/tmp/.X11-unix"; fi
        if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
            mkdir -p "$R$XDG_RUNTIME_DIR"; mount --bind "$XDG_RUNTIME_DIR" "$R$XDG_RUNTIME_DIR"
        fi
        # Not exec: this shell is the PID namespace'\''s init, and everything left
        # inside goes with it when the command ends.
        chroot "$R" /usr/bin/env -i \
            HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 \
            TERM="${TERM:-dumb}" CI="${CI:-}" \
            ${DISPLAY:+DISPLAY="$DISPLAY"} ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY="$WAYLAND_DISPLAY"} \
            ${XDG_RUNTIME_DIR:+XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR"} \
            ${DBUS_SESSION_BUS_ADDRESS:+DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"} \
            ${LUMAVANE_TEST_REPEAT:+LUMAVANE_TEST_REPEAT="$LUMAVANE_TEST_REPEAT"} \
            /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$CWD" "$@"
    ' lv "$root" "$LV_SRC" "$net" "$cwd" "$@"
}

lv_build_dir() {
    if [ -n "${LUMAVANE_BUILD_DIR:-}" ]; then echo "$LUMAVANE_BUILD_DIR"; return; fi
    if lv_host_is_native; then echo "$LV_SRC/build/native"; else echo "$LV_SRC/build/root"; fi
}

# Configure (once) and build everything, warnings as errors.
lv_build() {
    local bdir
    bdir=$(lv_build_dir)
    lv_log "building in ${bdir#$LV_SRC/}"
    mkdir -p "$LV_SRC/build"
    lv_exec host bash -c '
        B=$1
        if [ ! -f "$B/build.ninja" ]; then
            cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAVANE_WERROR=ON >"$B.configure.log" 2>&1 \
                || { cat "$B.configure.log" >&2; exit 1; }
        fi
        cmake --build "$B" -- --quiet
    ' lv "$bdir"
}
