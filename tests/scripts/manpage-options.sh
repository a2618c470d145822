#!/usr/bin/env bash
# manpage-options.sh LUMAVANE MANPAGE: every option that `lumavane --help` lists is
# in the manual page's OPTIONS section, and every option of the program's own (not
# Qt's help and version) also under OPTION VALUES with its range and default.
set -uo pipefail
bin=$1 page=$2
failures=0
[ -s "$page" ] || { echo "FAILED no manual page at $page"; exit 1; }

help=$(QT_QPA_PLATFORM=offscreen "$bin" --help) || { echo "FAILED $bin --help"; exit 1; }
mapfile -t options < <(grep -oE '^ +(-[a-z], )?--[a-z][a-z-]*' <<<"$help" | grep -oE -- '--[a-z][a-z-]*')
[ "${#options[@]}" -ge 10 ] || { echo "FAILED only ${#options[@]} options found in --help"; exit 1; }

# The page's text with roff's escaped dashes as plain ones, one section at a time.
section() { sed -n "/^\.SH \"\{0,1\}$1\"\{0,1\}\$/,/^\.SH /p" "$page" | sed 's/\\-/-/g'; }
opts_section=$(section OPTIONS)
values_section=$(section 'OPTION VALUES')

for o in "${options[@]}"; do
    if grep -qE -- "(^|[^a-z-])$o([^a-z-]|\$)" <<<"$opts_section"; then
        echo "ok     $o in OPTIONS"
    else
        echo "FAILED $o is in --help but not in the manual page's OPTIONS"; failures=$((failures + 1))
    fi
    case $o in --help | --help-all | --version) continue ;; esac
    if grep -qE -- "(^|[^a-z-])$o([^a-z-]|\$)" <<<"$values_section"; then
        echo "ok     $o in OPTION VALUES"
    else
        echo "FAILED $o has no range and default under OPTION VALUES (packaging/lumavane.h2m)"
        failures=$((failures + 1))
    fi
done
[ "$failures" = 0 ] && echo "all ${#options[@]} options documented" || { echo "$failures check(s) failed"; exit 1; }
