#!/usr/bin/env bash
# Run by package-install.sh as root inside the fresh root, in namespaces of its own:
# installs the package, runs what it installed, purges it. Prints ok/FAILED lines.
set -uo pipefail
cd /root/package-test
failures=0
ok() { printf 'ok     %s\n' "$*"; }
not_ok() { printf 'FAILED %s\n' "$*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; return 1; fi; }
has() { grep -qxF -- "$1" "$2"; }

apt-get update -qq >apt.log 2>&1
apt-get install -y --no-install-recommends ./lumavane_*.deb >>apt.log 2>&1
rc=$?
check "apt-get install ./lumavane_*.deb (exit $rc)" [ $rc = 0 ] || { tail -30 apt.log; exit 1; }
echo "--     installed with it: $(grep -c '^Setting up' apt.log) packages"

# --- the programs ---
version=$(lumavane --version 2>&1)
check "lumavane --version says \"$version\"" [ "$version" = "Lumavane 0.2" ]
lumavane --help >help.txt 2>&1
check "lumavane --help lists --config and --transform" grep -q -- '--config <path>' help.txt
check "... and --transform" grep -q -- '--transform <value>' help.txt
check "lumavane is in /usr/bin, found on PATH" [ "$(command -v lumavane)" = /usr/bin/lumavane ]
for tool in mock-server capture-probe capture-preview; do
    check "$tool is in /usr/libexec/lumavane, not on PATH" \
        bash -c '[ -x "/usr/libexec/lumavane/$1" ] && ! command -v "$1" >/dev/null' lv "$tool"
done

# --- what dpkg says it installed ---
dpkg -L lumavane >files.txt
for f in /usr/bin/lumavane /usr/lib/systemd/user/lumavane.service /usr/share/man/man1/lumavane.1.gz \
    /usr/share/doc/lumavane/examples/lumavane.conf /usr/share/doc/lumavane/README.md \
    /usr/share/bash-completion/completions/lumavane /usr/libexec/lumavane/mock-server; do
    check "dpkg -L lists $f" has "$f" files.txt
done
check "the manual page has the settings file" bash -c 'zcat /usr/share/man/man1/lumavane.1.gz | grep -q "^\.SH \"SETTINGS FILE\""'
check "the unit starts /usr/bin/lumavane" grep -qx 'ExecStart=/usr/bin/lumavane' /usr/lib/systemd/user/lumavane.service

# --- the user unit ---
mkdir -m 700 -p /tmp/user-run
XDG_RUNTIME_DIR=/tmp/user-run systemd-analyze --user verify /usr/lib/systemd/user/lumavane.service >verify.log 2>&1
rc=$?
check "systemd-analyze --user verify accepts the unit (exit $rc)" [ $rc = 0 ] || cat verify.log
check "... and says nothing against it" [ ! -s verify.log ] || cat verify.log

# --- the completion: options from the installed program ---
words=$(bash -c '. /usr/share/bash-completion/completions/lumavane
    COMP_WORDS=(lumavane --con); COMP_CWORD=1; _lumavane; echo "${COMPREPLY[*]}"' 2>/dev/null)
check "bash completes --con to --config (got \"$words\")" [ "$words" = --config ]

# --- a short run on the headless desktop, configured by the example settings only ---
export HOME=/root/package-test/home
mkdir -p "$HOME/.config/lumavane" frames
sed -e 's/^#address = .*/address = 127.0.0.1/' -e 's/^#port = .*/port = 19444/' \
    /usr/share/doc/lumavane/examples/lumavane.conf >"$HOME/.config/lumavane/lumavane.conf"
cat >desktop-run.sh <<'EOF'
set -u
(cd frames && exec /usr/libexec/lumavane/mock-server) >mock.log 2>&1 &
mock=$!
for _ in $(seq 1 100); do grep -q 'listening' mock.log && break; sleep 0.1; done
# The pattern moves once told to: a still screen sends no frames on Wayland.
mkfifo pattern.in
./test-pattern <pattern.in >pattern.log 2>&1 &
pat=$!
exec 4>pattern.in
echo animate >&4
lumavane >lumavane.log 2>&1 &
lv=$!
n=0
for _ in $(seq 1 600); do
    n=$(ls frames | grep -c '^received_frame_.*\.png$')
    [ "$n" -ge 5 ] && break
    kill -0 $lv 2>/dev/null || break
    sleep 0.1
done
echo "pictures=$n"
t0=$(date +%s%N)
kill -TERM $lv
wait $lv
echo "lumavane_exit=$?"
echo "stop_ms=$(( ($(date +%s%N) - t0) / 1000000 ))"
exec 4>&-
kill -TERM $pat $mock
wait $pat $mock 2>/dev/null
exit 0
EOF
./scripts/with-wayland bash desktop-run.sh >desktop.out 2>desktop.err
rc=$?
cat desktop.out
n=$(sed -n 's/^pictures=//p' desktop.out)
check "the desktop ran (exit $rc)" [ $rc = 0 ] || tail -20 desktop.err
check "lumavane streamed pictures to mock-server with only the settings file (${n:-0})" [ "${n:-0}" -ge 5 ] \
    || { echo "-- lumavane.log"; tail -20 lumavane.log; echo "-- mock.log"; tail -5 mock.log;
         echo "-- pattern.log"; tail -5 pattern.log; }
check "lumavane ended with 0 on SIGTERM" grep -qx 'lumavane_exit=0' desktop.out
ms=$(sed -n 's/^stop_ms=//p' desktop.out)
check "... within 2.5 s (${ms:-?} ms)" [ "${ms:-99999}" -lt 2500 ]
check "its log has no per-picture lines" bash -c '! grep -qi "sent picture\|image command" lumavane.log'

# --- and away again ---
grep -v '^/\.$' files.txt >owned.txt
apt-get purge -y lumavane >purge.log 2>&1
rc=$?
check "apt-get purge lumavane (exit $rc)" [ $rc = 0 ] || tail -20 purge.log
status=$(dpkg-query -W -f '${db:Status-Abbrev}' lumavane 2>/dev/null)
check "dpkg knows it no more (\"$status\")" [ -z "$status" ] || [ "${status:0:2}" = "un" ] || [ "${status:0:2}" = "pn" ]
left=""
while IFS= read -r f; do
    [ -d "$f" ] && [ ! -L "$f" ] && continue # shared directories such as /usr/bin stay
    [ -e "$f" ] || [ -L "$f" ] && left+=" $f"
done <owned.txt
check "none of its files is left${left:+:$left}" [ -z "$left" ]
for d in /usr/libexec/lumavane /usr/share/doc/lumavane; do
    check "$d is gone" [ ! -e "$d" ]
done
# /var/cache/man holds what man-db formatted when the unit's check read the page;
# man-db's own, not the package's, and renewed or dropped by man-db.
found=$(find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /root/package-test -o -path /tmp \
    -o -path /var/cache/man \) -prune \
    -o -iname '*lumavane*' -print 2>/dev/null)
check "no path with lumavane in its name is left${found:+: $found}" [ -z "$found" ]

[ "$failures" = 0 ] || { echo "$failures check(s) failed inside"; exit 1; }
