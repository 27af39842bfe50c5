#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the Debian packages from the built tree (CPack only, nothing is
# compiled) into a temporary folder and checks their control fields, the
# files each installs under /usr, that velmora-cli needs no Qt, and what
# lintian says about them.
#
# usage: package_check.sh <build dir> <cpack> <version> <readelf> <changelog>
#                         [<built window program>]
# Without the window program only velmora-cli is expected.
set -euo pipefail

build=$1 cpack=$2 version=$3 readelf=$4 changelog=$5 built_program=${6:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

arch=$(dpkg --print-architecture)
(cd "$tmp" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }
shopt -s nullglob
made=("$tmp"/out/*.deb)
expected=("velmora-cli_${version}_$arch.deb")
[[ -n $built_program ]] && expected+=("velmora_${version}_$arch.deb")
[[ $(printf '%s\n' "${made[@]##*/}" | sort) == $(printf '%s\n' "${expected[@]}" | sort) ]] ||
    fail "expected ${expected[*]}, cpack made: ${made[*]##*/}"

# The changelog the packages carry starts with this version.
[[ $(head -n 1 "$changelog") == "velmora ($version) "* ]] ||
    fail "the first entry of $changelog is not for $version: $(head -n 1 "$changelog")"

# "type path" per entry; links as "l path -> target".
contents_of() {
    dpkg-deb -c "$1" | awk '{ t = substr($1, 1, 1); $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print t " " $0 }'
}

# check_common <deb> <package>: fields and files both packages have.
check_common() {
    local deb=$1 package=$2
    field() { dpkg-deb -f "$deb" "$1"; }
    [[ $(field Package) == "$package" ]] || fail "Package is '$(field Package)', expected $package"
    [[ $(field Version) == "$version" ]] || fail "$package: Version is '$(field Version)', expected '$version'"
    [[ $(field Source) == velmora ]] || fail "$package: Source is '$(field Source)'"
    [[ $(field Section) == video ]] || fail "$package: Section is '$(field Section)'"
    [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
        fail "$package: Maintainer '$(field Maintainer)' is not 'name <address>'"
    depends=$(field Depends)
    contents=$(contents_of "$deb")
    # Everything lies below /usr; nothing of the build machine comes along.
    local outside
    outside=$(awk '{ print $2 }' <<<"$contents" | grep -v '^\./usr/' | grep -vx '\./' || true)
    [[ -z $outside ]] || fail "$package installs outside /usr: $outside"
    expect "- ./usr/share/doc/$package/copyright"
    expect "- ./usr/share/doc/$package/changelog.gz"
    # Every link is relative (Debian wants links within /usr relative).
    local absolute
    absolute=$(grep '^l ' <<<"$contents" | grep ' -> /' || true)
    [[ -z $absolute ]] || fail "$package has absolute links: $absolute"
}
# Whole package names: "ffmpeg", not "libffmpeg-something".
has_dependency() { grep -Eq "(^|, )$1( \(|,|$)" <<<"$depends"; }
expect() { grep -Fxq -- "$1" <<<"$contents" || fail "the package lacks '$1'; it holds:"$'\n'"$contents"; }

# --- velmora-cli ----------------------------------------------------------------
cli_deb=$tmp/out/velmora-cli_${version}_$arch.deb
check_common "$cli_deb" velmora-cli
cli_contents=$contents
for package in ffmpeg libc6 'libstdc\+\+6'; do
    has_dependency "$package" || fail "velmora-cli: Depends lacks $package: $depends"
done
grep -Eiq 'qt|libx|libgl|wayland' <<<"$depends" && fail "velmora-cli depends on graphical libraries: $depends"
expect "- ./usr/libexec/velmora/velmora-cli"
expect "l ./usr/bin/velmora-cli -> ../libexec/velmora/velmora-cli"
expect "l ./usr/libexec/velmora/ffmpeg -> ../../bin/ffmpeg"
expect "- ./usr/share/man/man1/velmora-cli.1.gz"
expect "- ./usr/share/bash-completion/completions/velmora-cli"
dpkg-deb -x "$cli_deb" "$tmp/cli"
cli=$tmp/cli/usr/libexec/velmora/velmora-cli
file -b "$cli" | grep -q 'not stripped' && fail "the packaged velmora-cli is not stripped"
needed=$("$readelf" -d "$cli" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -iq qt <<<"$needed" && fail "the packaged velmora-cli links Qt: $needed"
# The link reaches /usr/bin/ffmpeg once the package is installed under /usr.
[[ $(cd "$tmp/cli/usr/libexec/velmora" && realpath -m "$(readlink ffmpeg)") == "$tmp/cli/usr/bin/ffmpeg" ]] ||
    fail "the packaged ffmpeg link does not lead to /usr/bin/ffmpeg"
echo "velmora-cli: Depends: $depends"
expect "- ./usr/lib/systemd/system/velmora-watch@.service"

debs=("$cli_deb")
if [[ -n $built_program ]]; then
    # --- velmora ------------------------------------------------------------------
    deb=$tmp/out/velmora_${version}_$arch.deb
    debs+=("$deb")
    check_common "$deb" velmora
    for package in libqt6widgets6 libqt6gui6 libqt6core6 libc6; do
        has_dependency "$package" || fail "velmora: Depends lacks $package: $depends"
    done
    # The window's ffmpeg is the link velmora-cli installs in the shared
    # program folder.
    grep -Eq "(^|, )velmora-cli \(= $version\)(,|$)" <<<"$depends" ||
        fail "velmora does not depend on velmora-cli (= $version): $depends"
    expect "- ./usr/libexec/velmora/velmora"
    expect "l ./usr/bin/velmora -> ../libexec/velmora/velmora"
    expect "- ./usr/share/man/man1/velmora.1.gz"
    expect "- ./usr/share/applications/velmora.desktop"
    expect "- ./usr/share/metainfo/org.velmora.Velmora.metainfo.xml"
    for size in 16 32 128; do
        expect "- ./usr/share/icons/hicolor/${size}x${size}/apps/velmora.png"
    done
    expect "- ./usr/share/icons/hicolor/scalable/apps/velmora.svg"
    # No file in both packages (dpkg would refuse the second).
    both=$(comm -12 <(grep -v '^d ' <<<"$cli_contents" | awk '{ print $2 }' | sort) \
                    <(grep -v '^d ' <<<"$contents" | awk '{ print $2 }' | sort))
    [[ -z $both ]] || fail "files in both packages: $both"

    # The packaged program is stripped, and stripping left its version block
    # (the source of the window caption) as it was built.
    dpkg-deb -x "$deb" "$tmp/root"
    program=$tmp/root/usr/libexec/velmora/velmora
    [[ -x $program ]] || fail "the packaged program is not executable"
    file -b "$program" | grep -q 'not stripped' && fail "the packaged program is not stripped"
    block() { "$readelf" --hex-dump=velmora_version "$1" 2>&1 | grep '^ *0x'; }
    [[ -n $(block "$built_program") ]] || fail "the built program has no velmora_version section"
    [[ $(block "$program") == $(block "$built_program") ]] || fail "the packaged program's version block differs from the built one"
    report=$(desktop-file-validate "$tmp/root/usr/share/applications/velmora.desktop" 2>&1) ||
        fail "desktop-file-validate: $report"
    echo "velmora: Depends: $depends"
fi

echo "package check passed: ${debs[*]##*/}"
