#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the Debian packages from the built tree (CPack only) and has lintian
# judge them as Debian would: any error or warning fails, pedantic remarks
# are shown too, and informational ones listed for the reader.
#
# usage: lintian_check.sh <build dir> <cpack> <lintian>
set -euo pipefail

build=$1 cpack=$2 lintian=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$tmp" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; echo "FAIL: cpack -G DEB failed" >&2; exit 1; }
shopt -s nullglob
debs=("$tmp"/out/*.deb)
((${#debs[@]})) || { echo "FAIL: cpack made no package" >&2; exit 1; }

# lintian's own exit status decides (--fail-on); everything it says is shown.
status=0
"$lintian" --display-info --pedantic --fail-on error,warning "${debs[@]}" >"$tmp/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$tmp/lintian.log" || true
if ((status)); then
    echo "FAIL: lintian reports errors or warnings for ${debs[*]##*/}" >&2
    exit 1
fi
echo "lintian: no errors or warnings for ${debs[*]##*/}"
