#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the built tree into a temporary prefix and checks what a user gets:
# the program in a folder of its own with the ffmpeg link beside it, the link
# on the search path, the desktop entry, the metainfo and the icons; then
# starts the installed program through its bin/ link, by path and by bare
# name, from an unrelated folder, and reads FFmpegPath out of the running
# process with gdb: it must be the program's own folder, not bin/.
#
# usage: install_check.sh <build dir> <cmake> <gdb> <ffmpeg the link must point to>
set -euo pipefail

build=$1 cmake=$2 gdb=$3 system_ffmpeg=$4

# Headless, like every test.
export QT_QPA_PLATFORM=offscreen

tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }

# --- Layout -----------------------------------------------------------------
program=$prefix/lib/velmora/velmora
[[ -f $program && ! -L $program && -x $program ]] || fail "$program is not an executable file"
file -b "$program" | grep -q '^ELF' || fail "$program is not an ELF executable"

link=$prefix/lib/velmora/ffmpeg
[[ -L $link ]] || fail "$link is not a symbolic link"
[[ $(readlink "$link") == "$system_ffmpeg" ]] ||
    fail "$link points to '$(readlink "$link")', expected '$system_ffmpeg'"
"$link" -hide_banner -version >/dev/null 2>&1 || fail "$link does not run"

bin_link=$prefix/bin/velmora
[[ -L $bin_link ]] || fail "$bin_link is not a symbolic link"
[[ $(readlink "$bin_link") == ../lib/velmora/velmora ]] ||
    fail "$bin_link points to '$(readlink "$bin_link")', expected the relative '../lib/velmora/velmora'"
[[ $(readlink -f "$bin_link") == $(readlink -f "$program") ]] || fail "$bin_link does not reach the program"

# --- Desktop integration ----------------------------------------------------
entry=$prefix/share/applications/velmora.desktop
[[ -f $entry ]] || fail "no desktop entry at $entry"
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[[ -z $report ]] || fail "desktop-file-validate has remarks: $report"
# The entry must name what was installed: its command on the search path and
# its icon in the theme.
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[[ -n $exec_name && -x $prefix/bin/$exec_name ]] || fail "Exec command '$exec_name' is not installed in bin/"
grep -q '^Exec=[^ ]* %F$' "$entry" || fail "Exec does not take a list of files (%F)"
icon_name=$(sed -n 's/^Icon=//p' "$entry")
for size in 16 32 128; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon_name.png
    [[ -f $icon ]] || fail "no ${size}x${size} icon at $icon"
    file -b "$icon" | grep -q "^PNG image data, $size x $size," || fail "$icon is not a $size x $size PNG: $(file -b "$icon")"
done
[[ -f $prefix/share/icons/hicolor/scalable/apps/$icon_name.svg ]] || fail "no scalable icon"
for type in video/x-msvideo video/avi video/vnd.avi video/msvideo; do
    grep -q "^MimeType=.*$type;" "$entry" || fail "the desktop entry does not offer Velmora for $type"
done

metainfo=$prefix/share/metainfo/org.velmora.Velmora.metainfo.xml
[[ -f $metainfo ]] || fail "no metainfo at $metainfo"
report=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $report"
grep -q "<launchable type=\"desktop-id\">$(basename "$entry")</launchable>" "$metainfo" ||
    fail "the metainfo does not launch $(basename "$entry")"

# --- The installed program, started through its link --------------------------
expected=$(cd "$prefix/lib/velmora" && pwd -P)/ffmpeg
elsewhere=$tmp/elsewhere
mkdir -p "$elsewhere" "$tmp/home"

# Reads FFmpegPath of the main window from the running process into `found`:
# the window is the local VelmoraForm of main(), which waits in the event loop.
read_ffmpeg_path() {
    local out
    out=$("$gdb" -batch -nx -p "$1" \
        -ex 'set print elements unlimited' -ex 'set print repeats unlimited' \
        -ex 'thread 1' -ex 'frame function main' \
        -ex 'printf "size=%d\n", VelmoraForm.FFmpegPath.d.size' \
        -ex 'print VelmoraForm.FFmpegPath.d.ptr[0]@VelmoraForm.FFmpegPath.d.size' 2>&1) || true
    if grep -q 'ptrace: Operation not permitted' <<<"$out"; then
        fail "gdb may not attach to the program (kernel.yama.ptrace_scope); run as root"
    fi
    if grep -q 'No symbol "VelmoraForm"\|No symbol table' <<<"$out"; then
        echo "SKIP: the installed program has no debugging information; build with -g (RelWithDebInfo)" >&2
        exit 77
    fi
    grep -q '^size=[0-9]*$' <<<"$out" || { echo "$out" >&2; fail "gdb could not read FFmpegPath"; }
    found=
    grep -q '^size=0$' <<<"$out" ||
        found=$(sed -n 's/^\$[0-9]* = u"\(.*\)"$/\1/p' <<<"$out" | tail -n 1)
}

# Starts the installed program with the given command line from an unrelated
# folder, with bin/ first on the search path as an installation under /usr
# would have it, then checks that it stays up and where it looks for ffmpeg.
check_start() {
    local how=$1
    shift
    local log=$tmp/run.log
    (cd "$elsewhere" && HOME=$tmp/home PATH="$prefix/bin:$PATH" exec "$@" >"$log" 2>&1) &
    local pid=$!
    pids+=("$pid")
    sleep 2
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "started $how, the program did not stay up"; }
    [[ $(tr '\0' '\n' <"/proc/$pid/cmdline" | head -n 1) == "$1" ]] || fail "started $how, argument 0 is not '$1'"

    read_ffmpeg_path "$pid"
    [[ $found != "$prefix/bin/ffmpeg" ]] || fail "started $how, FFmpegPath is the link's folder: $found"
    [[ $found == "$expected" ]] || fail "started $how, FFmpegPath is '$found', expected '$expected'"

    kill "$pid"
    local status=0
    wait "$pid" || status=$?
    [[ $status -eq 143 ]] || { cat "$log" >&2; fail "started $how, the program ended with $status before it was stopped"; }
    echo "started $how: up for 2 s, FFmpegPath $found"
}

check_start "through the link by its path" "$bin_link"
check_start "by its bare name through the search path" velmora

echo "install check passed"
