# Sourced by run.sh and test.sh. Decides whether to build natively (the host has
# Qt 6.8+) or inside a Debian root made with mmdebstrap, creates that root when
# needed and runs commands inside it.
set -euo pipefail

LV_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The Debian release of the build root: testing (forky), or with
# LUMAVANE_SUITE=trixie Debian 13, the stable release with its Qt 6.8. Each has a
# root and a build directory of its own, so both can be used side by side.
case "${LUMAVANE_SUITE:-forky}" in
    forky | testing) LV_SUITE=forky ;;
    trixie | 13) LV_SUITE=trixie ;;
    *) printf '[lumavane] error: LUMAVANE_SUITE=%s: the build roots are Debian forky (testing, the default) and trixie (13)\n' \
        "$LUMAVANE_SUITE" >&2; exit 1 ;;
esac
# The packages of every root, plus those a release names otherwise or needs
# besides (scripts/root-packages-SUITE.txt, where there is one).
LV_PACKAGES_FILE=$LV_SRC/scripts/root-packages.txt
LV_SUITE_PACKAGES_FILE=$LV_SRC/scripts/root-packages-$LV_SUITE.txt
# Everything builds with Qt 6.8 (Debian 13) and later.
LV_MIN_QT=6.8
# shellcheck source=session-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/session-lib.sh"

lv_log() { printf '[lumavane] %s\n' "$*" >&2; }
lv_die() { printf '[lumavane] error: %s\n' "$*" >&2; exit 1; }

lv_version_ge() { # A >= B for dotted versions
    [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]
}

# True when the host can build the project itself: Qt 6.8+ with Multimedia,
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
    # The mirror is always the one this host's apt already uses; without one there is
    # nothing sensible to guess.
    [ -n "$m" ] || lv_die "no Debian mirror found in this host's apt sources; set LUMAVANE_MIRROR to one"
    echo "$m"
}

lv_roots_dir() { echo "${LUMAVANE_ROOTS:-${XDG_CACHE_HOME:-$HOME/.cache}/lumavane}"; }

# How mmdebstrap makes the root. The downloaded packages, the essential ones too,
# stay in the root's apt cache: the package test bootstraps a fresh root from them,
# offline, as the suite has no network.
LV_ROOT_OPTS=(--variant=apt --aptopt='Acquire::Check-Valid-Until "false"'
    --skip=cleanup/apt/cache --skip=essential/unlink)

# lv_root_packages: the build root's packages, one a line.
lv_root_packages() {
    grep -v '^\s*$' "$LV_PACKAGES_FILE"
    [ ! -f "$LV_SUITE_PACKAGES_FILE" ] || grep -v '^\s*$' "$LV_SUITE_PACKAGES_FILE"
}

# The root is keyed by its suite, package list and making: a change makes a new root.
lv_root_dir() {
    local key
    key=$( (echo "$LV_SUITE"; lv_root_packages; echo "${LV_ROOT_OPTS[*]}") | sha256sum | cut -c1-16)
    echo "$(lv_roots_dir)/root-$LV_SUITE-$key"
}

# lv_remove_tree DIR: unmounts whatever is mounted at or below DIR (deepest first)
# and then removes DIR without crossing into any other file system. A leftover root
# of a killed build can still hold proc, sys, devpts or a bind of the host's
# /dev/shm; deleting through those would reach the host's files. Fails, removing
# nothing, while anything stays mounted there.
lv_remove_tree() {
    local dir rc=0
    dir=$(realpath -e -- "$1" 2>/dev/null) || return 0
    [ "$dir" != / ] || lv_die "refusing to remove /"
    lv_unmount_below "$dir" >/dev/null
    lv_remove_unmounted "$dir" || rc=$?
    [ $rc != 1 ] || lv_log "cannot unmount $(lv_mounts_below "$dir" | tr '\0' ' '); leaving $dir as it is"
    return $rc
}

# lv_own_mounts CMD...: runs CMD in mount and PID namespaces of its own. Whatever it
# mounts is never visible outside, and it all goes when CMD or this call is killed,
# even with SIGKILL: the namespace's first process is killed with it
# (--kill-child), and the kernel then ends everything else inside.
lv_own_mounts() {
    local prop=private
    # Inside a chroot (the script tests) / is no mount point and keeps its propagation.
    unshare --mount --propagation private true 2>/dev/null || prop=unchanged
    unshare --mount --propagation "$prop" --pid --fork --kill-child --mount-proc "$@"
}

# lv_install_root TMP DIR: renames the finished root into place. rename(2) with -T
# never moves TMP inside an existing DIR; an existing DIR is refused instead.
lv_install_root() {
    local tmp=$1 dir=$2
    if [ -e "$dir" ] || [ -L "$dir" ]; then
        lv_log "$dir exists already; not replacing it"
        return 1
    fi
    mv -T -- "$tmp" "$dir"
}

# lv_lock_roots DIR: takes the lock on the roots folder on fd 9. When another run
# holds it, says once what it waits for, then waits.
lv_lock_roots() {
    local dir=$1 roots holder=""
    roots=$(dirname "$dir")
    exec 9>>"$roots/.lock"
    if ! flock -n 9; then
        holder=$(cat "$roots/.lock.owner" 2>/dev/null || true)
        lv_log "waiting for another run to finish creating the build root${holder:+ ($holder)}; lock: $roots/.lock"
        flock 9
    fi
    printf 'PID %s, creating %s\n' "$$" "$(basename "$dir")" >"$roots/.lock.owner"
}

lv_unlock_roots() {
    rm -f "$(lv_roots_dir)/.lock.owner"
    flock -u 9
    exec 9>&-
}

lv_ensure_root() {
    local dir tmp roots mirror pkgs old
    dir=$(lv_root_dir)
    [ -f "$dir/.lumavane-complete" ] && return 0
    [ "$(id -u)" = 0 ] || lv_die "this host has no Qt $LV_MIN_QT+; install it (see README) or run as root so a build root can be made"
    roots=$(lv_roots_dir)
    mkdir -p "$roots"
    lv_lock_roots "$dir"
    # Another run may have finished it while we waited for the lock.
    if [ ! -f "$dir/.lumavane-complete" ]; then
        if [ -e "$dir" ] || [ -L "$dir" ]; then
            lv_die "$dir exists but is not a complete build root (no .lumavane-complete); move it away or remove it, then run again"
        fi
        if ! command -v mmdebstrap >/dev/null 2>&1; then
            lv_log "installing mmdebstrap on the host"
            apt-get update -qq >/dev/null && apt-get install -y -qq mmdebstrap >/dev/null \
                || lv_die "could not install mmdebstrap"
        fi
        # Leftovers of interrupted builds are never reused. No other run can be
        # writing one: we hold the lock.
        for old in "$dir".tmp.*; do
            [ -e "$old" ] || continue
            lv_log "removing the leftover $old"
            lv_remove_tree "$old" || lv_die "could not remove $old"
        done
        tmp=$dir.tmp.$$
        mirror=$(lv_mirror)
        pkgs=$(lv_root_packages | paste -sd, -)
        lv_log "creating the build root (Debian $LV_SUITE from $mirror; one to three minutes and about 2 GB, once: later runs reuse it)"
        lv_log "  $dir"
        : >"$dir.log"
        lv_own_mounts mmdebstrap "${LV_ROOT_OPTS[@]}" \
            --include="$pkgs" "$LV_SUITE" "$tmp" "$mirror" >"$dir.log" 2>&1 &
        local pid=$!
        # Show mmdebstrap's few progress lines, not apt's pages.
        tail --pid="$pid" -n +1 -f "$dir.log" 2>/dev/null \
            | grep --line-buffered -E '^(I: (downloading|extracting|installing|cleaning|success)|E: )' \
            | sed -u 's/^/[lumavane]   /' >&2 || true
        if ! wait "$pid" || [ ! -x "$tmp/usr/bin/cmake" ]; then
            lv_remove_tree "$tmp" || true
            lv_die "creating the build root failed; see $dir.log"
        fi
        date -u +%FT%TZ >"$tmp/.lumavane-complete"
        lv_install_root "$tmp" "$dir" || lv_die "could not move the new root into place"
        lv_log "build root ready"
    fi
    lv_unlock_roots
}

# lv_exec NET CMD...: run CMD with the work tree as current directory, natively or
# inside the root. NET=isolated gives it a private network namespace with only
# loopback up; NET=host keeps the host's network. Inside the root the command runs
# in private mount and PID namespaces, so nothing stays mounted or running after it.
# It gets a clean environment plus what a user sets for this project: every
# LUMAVANE_* variable, QT_LOGGING_RULES and TMPDIR. The build directory, TMPDIR and
# an existing LUMAVANE_DEMO_OUT are bind-mounted at their own paths when they lie
# outside the work tree, so they may be anywhere on the host.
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
    lv_exec_in "$(lv_root_dir)" "$net" "$@"
}

# lv_exec_in [--kill-child] ROOT NET CMD...: what lv_exec does inside a root, for
# any root: ROOT gets proc, sys, dev, a fresh /run and /tmp, the work tree and the
# directories lv_exec binds (and LUMAVANE_GNOME_ROOT, so the GNOME desktop's root can
# be entered from inside the build root), and CMD runs there with lv_exec's clean
# environment. --kill-child ends the whole PID namespace when this call is killed;
# lv_exec itself runs without it, as it always has.
lv_exec_in() {
    local kill=()
    if [ "$1" = --kill-child ]; then kill=(--kill-child); shift; fi
    local root=$1 net=$2; shift 2
    local cwd=$PWD
    local prop=private
    # Inside a chroot (the build root entering the GNOME one) / is no mount point and
    # keeps its propagation; the mounts made below stay private all the same.
    unshare --mount --propagation private true 2>/dev/null || prop=unchanged
    local uflags=(--mount --pid --fork "${kill[@]}" --propagation "$prop") passenv=() binds=() v p
    [ "$net" = isolated ] && uflags+=(--net)
    while IFS= read -r -d '' v; do
        case "$v" in LUMAVANE_*=* | QT_LOGGING_RULES=* | TMPDIR=*) passenv+=("$v") ;; esac
    done < <(env -0)
    for p in "$(lv_build_dir)" "${TMPDIR:-}" "${LUMAVANE_DEMO_OUT:-}" "${LUMAVANE_GNOME_ROOT:-}"; do
        [ -n "$p" ] && [ -d "$p" ] || continue
        p=$(realpath -e -- "$p")
        case "$p" in
            "$LV_SRC" | "$LV_SRC"/* | /tmp) continue ;; # visible inside anyway
            / | /proc | /proc/* | /sys | /sys/* | /dev | /dev/*)
                lv_die "$p cannot be used inside the build root; choose a directory of its own" ;;
        esac
        binds+=("$p")
    done
    unshare "${uflags[@]}" bash -c '
        set -e
        R=$1 SRC=$2 NET=$3 CWD=$4 NENV=$5; shift 5
        ENVS=("${@:1:NENV}"); shift "$NENV"
        NBIND=$1; shift
        BINDS=("${@:1:NBIND}"); shift "$NBIND"
        mount -t proc proc "$R/proc"
        mount --rbind /dev "$R/dev"; mount --make-rslave "$R/dev"
        mount --rbind /sys "$R/sys"; mount --make-rslave "$R/sys"
        mount -t tmpfs -o mode=755 tmpfs "$R/run"
        mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
        mkdir -p "$R$SRC"; mount --bind "$SRC" "$R$SRC"
        for B in "${BINDS[@]}"; do mkdir -p "$R$B"; mount --bind "$B" "$R$B"; done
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
            "${ENVS[@]}" \
            /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$CWD" "$@"
    ' lv "$root" "$LV_SRC" "$net" "$cwd" "${#passenv[@]}" "${passenv[@]}" "${#binds[@]}" "${binds[@]}" "$@"
}

# The build directory: LUMAVANE_BUILD_DIR (anywhere on the host), or build/root
# (build/root-trixie for LUMAVANE_SUITE=trixie) or build/native in the work tree,
# with -PRESET for LUMAVANE_PRESET (for example LUMAVANE_PRESET=asan: the suite
# built with AddressSanitizer and UBSan; tsan: with ThreadSanitizer).
lv_build_dir() {
    if [ -n "${LUMAVANE_BUILD_DIR:-}" ]; then realpath -m -- "$LUMAVANE_BUILD_DIR"; return; fi
    local kind=root
    [ "$LV_SUITE" = forky ] || kind=root-$LV_SUITE
    lv_host_is_native && kind=native
    echo "$LV_SRC/build/$kind${LUMAVANE_PRESET:+-$LUMAVANE_PRESET}"
}

# Configure (once) and build everything, warnings as errors, showing ninja's
# progress. LUMAVANE_PRESET picks a configure preset of CMakePresets.json.
lv_build() {
    local bdir
    bdir=$(lv_build_dir)
    mkdir -p "$bdir"
    lv_log "building in ${bdir#"$LV_SRC"/}${LUMAVANE_PRESET:+ (preset $LUMAVANE_PRESET)}"
    lv_exec host bash -c '
        B=$1 PRESET=$2
        if [ ! -f "$B/build.ninja" ]; then
            if [ -n "$PRESET" ]; then
                set -- --preset "$PRESET" -B "$B"
            else
                set -- -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAVANE_WERROR=ON
            fi
            cmake "$@" >"$B/configure.log" 2>&1 || { cat "$B/configure.log" >&2; exit 1; }
        fi
        cmake --build "$B"
    ' lv "$bdir" "${LUMAVANE_PRESET:-}"
}

# --- the GNOME desktop's root ---
# GNOME needs many packages that nothing else uses, so its desktop gets a root of
# its own and the build root stays lean. It is a copy of the build root with the
# packages of scripts/gnome-packages.txt added: the programs built in the build root
# run in it unchanged, against the very same Qt. It is keyed by the build root's key
# and its own package list, and made the first time a GNOME test or
# scripts/with-gnome needs it.
LV_GNOME_PACKAGES_FILE=$LV_SRC/scripts/gnome-packages.txt

lv_gnome_root_dir() {
    local key
    key=$( (basename "$(lv_root_dir)"; grep -v '^\s*$' "$LV_GNOME_PACKAGES_FILE"; echo "copy of the build root, apt --no-install-recommends") \
        | sha256sum | cut -c1-16)
    echo "$(lv_roots_dir)/root-$LV_SUITE-gnome-$key"
}

# lv_root_qt ROOT: the version of the Qt libraries in ROOT (/ for here), e.g. 6.11.2;
# empty without Qt.
lv_root_qt() {
    local f
    for f in "${1%/}"/usr/lib/*/libQt6Core.so.6 "${1%/}"/usr/lib/libQt6Core.so.6 "${1%/}"/usr/lib64/libQt6Core.so.6; do
        [ -e "$f" ] || continue
        f=$(readlink -f -- "$f")
        f=${f##*/libQt6Core.so.}
        echo "$f"
        return 0
    done
}

lv_ensure_gnome_root() {
    local dir base tmp pkgs old qt_base qt_new start
    dir=$(lv_gnome_root_dir)
    [ -f "$dir/.lumavane-complete" ] && return 0
    [ "$(id -u)" = 0 ] || lv_die "the GNOME desktop's root can only be made as root"
    lv_ensure_root
    base=$(lv_root_dir)
    lv_lock_roots "$dir"
    if [ ! -f "$dir/.lumavane-complete" ]; then
        if [ -e "$dir" ] || [ -L "$dir" ]; then
            lv_die "$dir exists but is not a complete root (no .lumavane-complete); move it away or remove it, then run again"
        fi
        for old in "$dir".tmp.*; do
            [ -e "$old" ] || continue
            lv_log "removing the leftover $old"
            lv_remove_tree "$old" || lv_die "could not remove $old"
        done
        tmp=$dir.tmp.$$
        pkgs=$(grep -v '^\s*$' "$LV_GNOME_PACKAGES_FILE" | tr '\n' ' ')
        start=$SECONDS
        lv_log "creating the GNOME desktop's root: a copy of the build root plus GNOME (a minute or a few and about 2 GB, once: later runs reuse it)"
        lv_log "  $dir"
        : >"$dir.log"
        cp -a --reflink=auto -- "$base" "$tmp" || { lv_remove_tree "$tmp" || true; lv_die "could not copy $base"; }
        # The build root's downloaded packages serve the package test only.
        rm -f -- "$tmp/.lumavane-complete" "$tmp"/var/cache/apt/archives/*.deb
        qt_base=$(lv_root_qt "$base")
        # shellcheck disable=SC2086
        if ! (cd "$LV_SRC" && lv_exec_in --kill-child "$tmp" host bash -c '
                export DEBIAN_FRONTEND=noninteractive
                apt-get update && apt-get install -y --no-install-recommends "$@" && apt-get clean
            ' lv $pkgs) >"$dir.log" 2>&1 || [ ! -x "$tmp/usr/bin/gnome-shell" ]; then
            lv_remove_tree "$tmp" || true
            lv_die "creating the GNOME desktop's root failed; see $dir.log"
        fi
        qt_new=$(lv_root_qt "$tmp")
        if [ "$qt_new" != "$qt_base" ]; then
            lv_remove_tree "$tmp" || true
            lv_die "installing GNOME would change the build root's Qt $qt_base to $qt_new (Debian testing has moved on); remove $base so that both roots are made anew from today's packages, and build/ with it"
        fi
        date -u +%FT%TZ >"$tmp/.lumavane-complete"
        echo "$(basename "$base")" >"$tmp/.lumavane-gnome"
        lv_install_root "$tmp" "$dir" || lv_die "could not move the new root into place"
        lv_log "GNOME desktop's root ready after $((SECONDS - start)) s ($(du -sh --one-file-system "$dir" | cut -f1))"
    fi
    lv_unlock_roots
}
