#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the Debian package from the built tree (CPack only, nothing is
# compiled) into a temporary folder and checks its control fields and the
# files it installs under /usr.
#
# usage: package_check.sh <build dir> <cpack> <version> <built program> <readelf>
set -euo pipefail

build=$1 cpack=$2 version=$3 built_program=$4 readelf=$5

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

(cd "$tmp" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }
shopt -s nullglob
debs=("$tmp"/out/velmora_*.deb)
[[ ${#debs[@]} -eq 1 ]] || fail "expected one velmora_*.deb, found: ${debs[*]:-none}"
deb=${debs[0]}
[[ $(basename "$deb") == "velmora_${version}_$(dpkg --print-architecture).deb" ]] ||
    fail "unexpected package file name $(basename "$deb")"

# --- Control fields -----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == velmora ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', expected '$version'"
[[ $(field Section) == video ]] || fail "Section is '$(field Section)'"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)' is not 'name <address>'"
depends=$(field Depends)
# Whole package names: "ffmpeg", not "libffmpeg-something".
has_dependency() { grep -Eq "(^|, )$1( \(|,|$)" <<<"$depends"; }
for package in ffmpeg libqt6widgets6 libqt6gui6 libqt6core6 libc6; do
    has_dependency "$package" || fail "Depends lacks $package: $depends"
done

# --- Contents -----------------------------------------------------------------
# "type path" per entry; links as "l path -> target".
contents=$(dpkg-deb -c "$deb" | awk '{ t = substr($1, 1, 1); $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print t " " $0 }')
expect() { grep -Fxq -- "$1" <<<"$contents" || fail "the package lacks '$1'; it holds:"$'\n'"$contents"; }
expect "- ./usr/lib/velmora/velmora"
expect "l ./usr/lib/velmora/ffmpeg -> /usr/bin/ffmpeg"
expect "l ./usr/bin/velmora -> ../lib/velmora/velmora"
expect "- ./usr/share/applications/velmora.desktop"
expect "- ./usr/share/metainfo/org.velmora.Velmora.metainfo.xml"
for size in 16 32 128; do
    expect "- ./usr/share/icons/hicolor/${size}x${size}/apps/velmora.png"
done
expect "- ./usr/share/icons/hicolor/scalable/apps/velmora.svg"
expect "- ./usr/lib/systemd/system/velmora-watch@.service"
# Everything lies below /usr; nothing of the build machine comes along.
outside=$(awk '{ print $2 }' <<<"$contents" | grep -v '^\./usr/' | grep -vx '\./' || true)
[[ -z $outside ]] || fail "the package installs outside /usr: $outside"

# The packaged program is stripped, and stripping left its version block (the
# source of the window caption) as it was built.
dpkg-deb -x "$deb" "$tmp/root"
program=$tmp/root/usr/lib/velmora/velmora
[[ -x $program ]] || fail "the packaged program is not executable"
file -b "$program" | grep -q 'not stripped' && fail "the packaged program is not stripped"
block() { "$readelf" --hex-dump=velmora_version "$1" 2>&1 | grep '^ *0x'; }
[[ -n $(block "$built_program") ]] || fail "the built program has no velmora_version section"
[[ $(block "$program") == $(block "$built_program") ]] || fail "the packaged program's version block differs from the built one"
report=$(desktop-file-validate "$tmp/root/usr/share/applications/velmora.desktop" 2>&1) ||
    fail "desktop-file-validate: $report"

echo "package check passed: $(basename "$deb")"
echo "Depends: $depends"
