#!/usr/bin/env bash
# package-install.sh BUILD_DIR TEST_PATTERN: the Debian package as a user meets it.
# Builds it with cpack, bootstraps a fresh Debian root, installs the package there
# with `apt-get install ./lumavane_*.deb`, checks what it installed, streams from a
# headless desktop inside that root to the installed mock-server, with no option
# but the settings file, verifies the user unit, then purges the package and looks
# for anything left of it.
#
# The suite runs without network, so the fresh root comes from the packages the
# build root was made from (its apt cache, indexed as a local repository): the same
# Debian testing packages the programs were built against.
. "$(dirname "$0")/testlib.sh"
. "$SCRIPTS/lib.sh"
set +e
build=$(realpath -e -- "$1") pattern=$(realpath -e -- "$2")
archives=/var/cache/apt/archives
started=$SECONDS
phase() { echo "--     $* ($((SECONDS - started)) s)"; }

# Natively (no build root) there is nothing to bootstrap from; in the build root a
# missing piece is a failure, not a reason to skip.
missing=""
[ "$(id -u)" = 0 ] || missing+=" root"
for p in cpack mmdebstrap dpkg-scanpackages dpkg-shlibdeps; do command -v $p >/dev/null || missing+=" $p"; done
compgen -G "$archives/*.deb" >/dev/null || missing+=" $archives/*.deb"
if [ -n "$missing" ]; then
    [ -f /.lumavane-complete ] || { echo "SKIP: needs the build root (missing:$missing)"; exit 77; }
    not_ok "the build root lacks:$missing"
    exit 1
fi

# --- the package ---
phase "building the package"
cpack --config "$build/CPackConfig.cmake" -B "$T/cpack" >"$T/cpack.log" 2>&1
debs=("$T"/cpack/lumavane_*.deb)
if ! [ "${#debs[@]}" = 1 ] || ! [ -f "${debs[0]}" ]; then
    not_ok "cpack wrote no package"; cat "$T/cpack.log"; exit 1
fi
ok "cpack wrote the package"
deb=${debs[0]}
echo "--     $(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"
depends=$(dpkg-deb -f "$deb" Depends)
echo "--     Depends: $depends"
check "its dependencies were computed (libQt6 among them)" grep -q 'libqt6core6' <<<"$depends"

# --- a local repository: a copy of the build root's packages, which stay untouched ---
phase "indexing the local repository"
repo=$T/repo
mkdir -p "$repo/archives"
cp --reflink=auto "$archives"/*.deb "$repo/archives/"
(cd "$repo" && dpkg-scanpackages -m archives >Packages 2>scan.log)
. /etc/os-release
{
    echo "Origin: lumavane-package-test"
    echo "Suite: ${VERSION_CODENAME:-testing}"
    echo "Codename: ${VERSION_CODENAME:-testing}"
    echo "Date: $(date -Ru)"
    echo "Architectures: $(dpkg --print-architecture) all"
    echo "SHA256:"
    echo " $(sha256sum "$repo/Packages" | cut -d' ' -f1) $(stat -c %s "$repo/Packages") Packages"
} >"$repo/Release"
source_line="deb [trusted=yes] file://$repo ./"

# --- the fresh root: Debian with a desktop to capture, but no Qt and no lumavane ---
phase "bootstrapping a fresh root"
fresh=$T/fresh
desktop=dbus-daemon,dbus-bin,sway,swaybg,pipewire,pipewire-bin,wireplumber,xdg-desktop-portal,xdg-desktop-portal-wlr
desktop+=,libgl1-mesa-dri,fonts-dejavu-core,procps,systemd,man-db
lv_own_mounts mmdebstrap --variant=apt --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --include="$desktop" "${VERSION_CODENAME:-testing}" "$fresh" "$source_line" >"$T/mmdebstrap.log" 2>&1
rc=$?
if [ $rc != 0 ]; then
    not_ok "mmdebstrap made no fresh root (exit $rc)"; tail -30 "$T/mmdebstrap.log"; exit 1
fi
ok "mmdebstrap made the fresh root"
check "... without Qt or lumavane in it" bash -c '! chroot "$1" dpkg -l "libqt6core6*" "lumavane" 2>/dev/null | grep -q "^ii"' lv "$fresh"

# What the run inside needs: the package, the desktop scripts, the test pattern.
work=$fresh/root/package-test
mkdir -p "$work"
cp "$deb" "$work/"
cp -r "$SCRIPTS" "$work/scripts"
cp "$pattern" "$work/test-pattern"
cp "$(dirname "$0")/package-inside.sh" "$work/"

# --- inside: in mount and PID namespaces of its own, so all it starts ends with it,
# and a network of its own, so its mock-server's port 19444 meets no other test's ---
phase "installing, running and purging inside the fresh root"
lv_own_mounts unshare --net bash -c '
    F=$1 REPO=$2
    ip link set lo up
    mount -t proc proc "$F/proc"
    mount --rbind /dev "$F/dev"; mount --make-rslave "$F/dev"
    mount --rbind /sys "$F/sys"; mount --make-rslave "$F/sys"
    mount -t tmpfs -o mode=755 tmpfs "$F/run"
    mount -t tmpfs -o mode=1777 tmpfs "$F/tmp"
    mkdir -p "$F$REPO"; mount --bind "$REPO" "$F$REPO"
    chroot "$F" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 \
        bash /root/package-test/package-inside.sh
' lv "$fresh" "$repo" >"$T/inside.log" 2>&1 &
own_pids+=("$!")
wait "$!"
rc=$?
cat "$T/inside.log"
check "the run inside the fresh root passed (exit $rc)" [ $rc = 0 ]
phase "done"

# The fresh root goes before testlib's own clean-up, which then finds no mount left.
lv_remove_tree "$fresh" || not_ok "could not remove the fresh root"
