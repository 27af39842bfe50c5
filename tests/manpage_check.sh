#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks every manual page under docs/ as man and Debian read them:
#  - groff with every warning on (-ww) must say nothing;
#  - lexgrog (man-db) must find a whatis entry "NAME - text" for the page's
#    own name, as mandb will;
#  - no two arguments of an alternating-font macro (.BR, .IR, .RB ...) may run
#    two words together: those macros drop the blanks between their
#    arguments, so ".BR \-\-watch ): the hidden file" renders as
#    "--watch):thehiddenfile", which groff does not warn about;
#  - every long option velmora-cli's --help names has an entry of its own
#    under OPTIONS in velmora-cli.1 (when the program is given);
#  - lintian's checks of manual pages (the man/groff run it makes, lexgrog,
#    spelling, section) on a small package holding just the pages, each beside
#    a program of its name; anything it says, even a pedantic remark, fails.
# A tool that is missing (empty argument) leaves its check out; the others
# still run, and the test then ends as skipped (77) if nothing failed.
#
# usage: manpage_check.sh <docs dir> <groff> <lexgrog> <lintian> <dpkg-deb> [<velmora-cli>]
set -euo pipefail

docs=$1 groff=$2 lexgrog=$3 lintian=$4 dpkgdeb=$5 cli=${6:-}

shopt -s nullglob
pages=("$docs"/*.[1-9])
((${#pages[@]})) || { echo "FAIL: no manual page under $docs" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export LC_ALL=C.UTF-8

failed=0 missing=()
fail() { echo "FAIL: $*" >&2; failed=1; }

# Words run together by an alternating-font macro. Arguments are split as
# troff splits them (blanks, "quoted" with "" for a quote, \ escapes kept
# whole, \" ends the line); font changes and \& are invisible, so they are
# dropped before looking at where one argument ends and the next begins.
glued=$(perl -ne '
    next unless /^[.\x27]\s*(BR|RB|BI|IB|IR|RI)\s+(.*)$/;
    my ($macro, $rest) = ($1, $2);
    my @args; my $cur; my $i = 0; my $n = length $rest;
    while ($i < $n) {
        my $c = substr($rest, $i, 1);
        if (!defined $cur) {
            if ($c eq " " || $c eq "\t") { $i++; next }
            if (substr($rest, $i, 2) eq "\\\"") { last }
            if ($c eq "\"") {
                $i++; $cur = "";
                while ($i < $n) {
                    if (substr($rest, $i, 2) eq "\"\"") { $cur .= "\""; $i += 2; next }
                    last if substr($rest, $i, 1) eq "\"";
                    $cur .= substr($rest, $i, 1); $i++;
                }
                $i++; push @args, $cur; undef $cur; next;
            }
            $cur = "";
        }
        if ($c eq " " || $c eq "\t") { push @args, $cur; undef $cur; $i++; next }
        if ($c eq "\\") {
            last if substr($rest, $i + 1, 1) eq "\"";
            $cur .= substr($rest, $i, 2); $i += 2; next;
        }
        $cur .= $c; $i++;
    }
    push @args, $cur if defined $cur;
    for (@args) {
        s/\\f(\[[^\]]*\]|\(..|.)//g;
        s/\\[&c|^]//g;
        s/\\[ ~0]/ /g;
        s/\\-/-/g;
        s/\\(\[[^\]]*\]|\(..|.)/\x{1}/g;   # any other escape: a symbol
    }
    for my $k (1 .. $#args) {
        if ($args[$k - 1] =~ /[[:alnum:].,;:!?)\]]\z/ && $args[$k] =~ /\A[[:alnum:]]/) {
            print "$ARGV:$.: .$macro runs \"$args[$k-1]\" and \"$args[$k]\" together\n";
        }
    }
} continue { close ARGV if eof' "${pages[@]}")
[ -z "$glued" ] || fail "words run together (quote the text, or put it on a line of its own):"$'\n'"$glued"

# The options' entries: the first line after each .TP, as man shows it.
if [ -n "$cli" ] && [ -f "$docs/velmora-cli.1" ]; then
    entries=$(awk 'after { print; after = 0 } /^\.TP/ { after = 1 }' "$docs/velmora-cli.1" |
        sed 's/\\-/-/g' | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
    for option in $("$cli" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
        grep -qx -- "$option" <<<"$entries" || fail "velmora-cli.1 has no entry for $option, which --help names"
    done
fi

if [ -n "$groff" ]; then
    for page in "${pages[@]}"; do
        "$groff" -ww -z -Tutf8 -man "$page" >"$tmp/groff.log" 2>&1 || fail "groff could not format $page"
        if [ -s "$tmp/groff.log" ]; then
            cat "$tmp/groff.log" >&2
            fail "groff warns about $page"
        fi
    done
else
    missing+=("groff (Debian package groff-base)")
fi

if [ -n "$lexgrog" ]; then
    for page in "${pages[@]}"; do
        name=$(basename "$page"); name=${name%.*}
        if ! entry=$("$lexgrog" "$page" 2>&1); then
            echo "$entry" >&2
            fail "lexgrog finds no whatis entry in $page"
        elif ! [[ $entry == "$page: \"$name - "?*\" ]]; then
            fail "the whatis entry of $page does not name $name: $entry"
        fi
    done
else
    missing+=("lexgrog (Debian package man-db)")
fi

if [ -n "$lintian" ] && [ -n "$dpkgdeb" ]; then
    pkg=$tmp/pkg
    mkdir -p "$pkg/DEBIAN" "$pkg/usr/bin"
    for page in "${pages[@]}"; do
        name=$(basename "$page") section=${page##*.}
        mkdir -p "$pkg/usr/share/man/man$section"
        gzip -9n <"$page" >"$pkg/usr/share/man/man$section/$name.gz"
        # A program of the page's name, so that the page is not taken for
        # one that documents nothing in the package.
        printf '#!/bin/sh\n' >"$pkg/usr/bin/${name%.*}"
        chmod 755 "$pkg/usr/bin/${name%.*}"
    done
    cat >"$pkg/DEBIAN/control" <<'EOF'
Package: velmora-manual-pages
Version: 1.0
Architecture: all
Maintainer: Velmora <velmora@example.org>
Description: Velmora's manual pages, for a check of them alone
 Only the manual pages and programs of their names.
EOF
    "$dpkgdeb" --root-owner-group -b "$pkg" "$tmp/pages.deb" >"$tmp/dpkg-deb.log" 2>&1 ||
        { cat "$tmp/dpkg-deb.log" >&2; fail "dpkg-deb could not make the package of the pages"; }
    if [ -f "$tmp/pages.deb" ]; then
        status=0
        "$lintian" --display-info --pedantic --check-part documentation/manual \
            --fail-on error,warning,info,pedantic "$tmp/pages.deb" >"$tmp/lintian.log" 2>&1 || status=$?
        grep -v '^running with root privileges' "$tmp/lintian.log" >&2 || true
        ((status == 0)) || fail "lintian has remarks on the manual pages"
    fi
else
    missing+=("lintian and dpkg-deb (Debian packages lintian, dpkg)")
fi

# velmora-cli's JSON records: every member its report writes is described in
# the page's JSON OUTPUT section.
report="$docs/../src/cli/report.cpp" cli_page="$docs/velmora-cli.1"
if [ -f "$report" ] && [ -f "$cli_page" ]; then
    section=$(sed -n '/^\.SH JSON OUTPUT/,/^\.SH [^J]/p' "$cli_page")
    for member in $(grep -o '\\"[A-Za-z]*\\":' "$report" | tr -d '\\":' | sort -u); do
        grep -Eq "(^\.BR? $member( |\$)|\"$member\")" <<<"$section" ||
            fail "velmora-cli.1 does not describe the JSON member \"$member\""
    done
fi

((failed == 0)) || exit 1
if ((${#missing[@]})); then
    printf 'SKIP: not found: %s\n' "${missing[@]}"
    exit 77
fi
echo "manual pages: no remarks for ${pages[*]##*/}"
