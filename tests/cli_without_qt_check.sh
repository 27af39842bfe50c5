#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Configures this source without the window and without tests, as on a
# server that has no Qt, builds velmora-cli alone, installs the component
# velmora-cli as its package does, and checks that Qt was never looked for
# and that nothing installed needs it.
#
# usage: cli_without_qt_check.sh <source dir> <work folder> <cmake> <generator> <readelf>
set -euo pipefail

source=$1 work=$2 cmake=$3 generator=$4 readelf=$5

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Below the build folder rather than in /tmp: a compiler cache keyed on
# folders below a common base then serves the second and later runs.
rm -rf "$work"
mkdir -p "$work"
build=$work/build prefix=$work/prefix

# Qt made unfindable: a look for it would fail the configure (REQUIRED) or
# leave its folder in the cache (optional).
"$cmake" -S "$source" -B "$build" -G "$generator" -DVELMORA_BUILD_GUI=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt5=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Qt=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configure without the window failed"; }
looked=$(grep -E '^(Qt[0-9]*|QT)[A-Za-z0-9_]*_DIR' "$build/CMakeCache.txt" || true)
[[ -z $looked ]] || fail "the configure looked for Qt: $looked"

"$cmake" --build "$build" --target velmora-cli >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "velmora-cli did not build without Qt"; }
grep -rEq 'Qt6|libQt' "$build" --include=build.ninja --include=Makefile --include=*.make && fail "the build files name Qt: $(grep -rEhom 3 '[^ ]*(Qt6|libQt)[^ ]*' "$build" --include=build.ninja --include=Makefile --include=*.make)"

# All that the component installs is built by the default target; build it
# too (no Qt there either), then install the component alone.
"$cmake" --build "$build" >>"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the build without the window failed"; }
DESTDIR=$work/root "$cmake" --install "$build" --component cli --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install --component cli failed"; }
root=$work/root/usr
cli=$root/libexec/velmora/velmora-cli
[[ -x $cli ]] || fail "velmora-cli was not installed: $(cat "$work/install.log")"
needed=$("$readelf" -d "$cli" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -iq qt <<<"$needed" && fail "velmora-cli links Qt: $needed"
[[ $(readlink "$root/bin/velmora-cli") == ../libexec/velmora/velmora-cli ]] || fail "no bin/velmora-cli link"
[[ $(readlink "$root/libexec/velmora/ffmpeg") == ../../bin/ffmpeg ]] ||
    fail "the component's ffmpeg link is '$(readlink "$root/libexec/velmora/ffmpeg")'"
[[ -f $root/share/man/man1/velmora-cli.1.gz ]] || fail "no manual page"
[[ ! -e $root/libexec/velmora/velmora && ! -e $root/share/applications ]] || fail "parts of the window were installed"
"$cli" --version >/dev/null || fail "the installed velmora-cli does not run"
rm -rf "$work"
echo "velmora-cli built and installed without Qt; it needs: $(tr '\n' ' ' <<<"$needed")"
