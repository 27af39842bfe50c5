#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the built tree into a temporary prefix, as one installs it for this
# machine (`cmake --install`, every component), and checks what a user gets:
# velmora-cli in the program folder under libexec with the ffmpeg link beside
# it, its command link, manual page and bash completion; with the window also
# the window's program, its desktop entry, metainfo and icons. Then it starts
# the installed window through its bin/ link, by path and by bare name, from
# an unrelated folder, and reads FFmpegPath out of the running process with
# gdb: it must be the program's own folder, not bin/.
#
# usage: install_check.sh <build dir> <cmake> <window built: ON|OFF>
#                         <ffmpeg the link must point to> [<gdb>]
set -euo pipefail

build=$1 cmake=$2 gui=$3 system_ffmpeg=$4 gdb=${5:-}
case $gui in ON | on | TRUE | true | 1 | YES | yes) gui=1 ;; *) gui=0 ;; esac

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

# "<link> points to <target> (as written) and reaches <file>"
check_link() {
    [[ -L $1 ]] || fail "$1 is not a symbolic link"
    [[ $(readlink "$1") == "$2" ]] || fail "$1 points to '$(readlink "$1")', expected '$2'"
    [[ $(readlink -f "$1") == $(readlink -f "$3") ]] || fail "$1 does not reach $3"
}

check_executable() {
    [[ -f $1 && ! -L $1 && -x $1 ]] || fail "$1 is not an executable file"
    file -b "$1" | grep -q '^ELF' || fail "$1 is not an ELF executable"
}

check_manpage() {
    [[ -f $1 ]] || fail "no manual page at $1"
    gzip -t "$1" || fail "$1 is not a gzip file"
    local name
    name=$(basename "$1" .1.gz)
    MANWIDTH=80 man -l "$1" 2>&1 | grep -q "^NAME" || fail "man cannot show $1"
    zcat "$1" | grep -qF -- "$name \\- " || fail "$1 does not name $name"
}

# --- velmora-cli --------------------------------------------------------------
programdir=$prefix/libexec/velmora
cli=$programdir/velmora-cli
check_executable "$cli"
check_link "$prefix/bin/velmora-cli" ../libexec/velmora/velmora-cli "$cli"
# An installation for this machine links the ffmpeg the build found; the
# packages carry a relative link instead (package_check.sh).
check_link "$programdir/ffmpeg" "$system_ffmpeg" "$system_ffmpeg"
"$programdir/ffmpeg" -hide_banner -version >/dev/null 2>&1 || fail "$programdir/ffmpeg does not run"
"$prefix/bin/velmora-cli" --version >"$tmp/version" 2>&1 || { cat "$tmp/version" >&2; fail "velmora-cli --version failed"; }
check_manpage "$prefix/share/man/man1/velmora-cli.1.gz"
for doc in copyright changelog.gz; do
    [[ -f $prefix/share/doc/velmora-cli/$doc ]] || fail "no $doc in share/doc/velmora-cli"
done

# The completion, loaded as bash-completion loads it, offers the options and
# the preset names.
completion=$prefix/share/bash-completion/completions/velmora-cli
[[ -f $completion ]] || fail "no bash completion at $completion"
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
    complete_words() {
        bash -c '
            source /usr/share/bash-completion/bash_completion
            source "$1"; shift
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
            COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
            _velmora_cli velmora-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
            printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$@"
    }
    [[ $(complete_words velmora-cli --pre) == --preset ]] || fail "--pre does not complete to --preset"
    [[ $(complete_words velmora-cli --preset '' | tr '\n' ' ') == "auto auto-audio mjpeg mp4 mp4-audio " ]] ||
        fail "--preset offers: $(complete_words velmora-cli --preset '')"
    for option in --dry-run --watch --handler --json --jobs --backup --list --ffmpeg; do
        grep -qx -- "$option" <<<"$(complete_words velmora-cli --)" || fail "the completion lacks $option"
    done
    mkdir -p "$tmp/files/sub"
    touch "$tmp/files/clip.avi" "$tmp/files/CLIP2.AVI" "$tmp/files/notes.txt"
    offered=$(cd "$tmp/files" && complete_words velmora-cli --backup '' | tr '\n' ' ')
    [[ $offered == "CLIP2.AVI clip.avi sub " ]] || fail "for a path the completion offers '$offered'"
else
    echo "bash-completion is not installed: the completion's offers are not checked"
fi

if ((!gui)); then
    [[ ! -e $prefix/bin/velmora && ! -e $programdir/velmora ]] || fail "a build without the window installed it"
    echo "install check passed (velmora-cli only)"
    exit 0
fi

# --- The window ---------------------------------------------------------------
program=$programdir/velmora
check_executable "$program"
bin_link=$prefix/bin/velmora
check_link "$bin_link" ../libexec/velmora/velmora "$program"
check_manpage "$prefix/share/man/man1/velmora.1.gz"
for doc in copyright changelog.gz; do
    [[ -f $prefix/share/doc/velmora/$doc ]] || fail "no $doc in share/doc/velmora"
done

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
if [[ -z $gdb ]]; then
    echo "SKIP: gdb not found; everything but where the running window looks for ffmpeg was checked" >&2
    exit 77
fi
expected=$(cd "$programdir" && pwd -P)/ffmpeg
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
