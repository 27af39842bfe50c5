#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Retakes docs/screenshot.png: starts the built program under a virtual X
# server (xvfb-run) with a few recordings handed over on its command line, as
# a file manager's "Open With" does, and grabs its window with ffmpeg's X11
# capture. Needs the Debian packages xvfb, xauth, x11-utils and ffmpeg
# (build.sh installs them) and a built tree.
#
# usage: scripts/screenshot.sh [build dir] [output PNG]
set -euo pipefail

cd "$(dirname "$0")/.."

if [[ ${1:-} == --under-xvfb ]]; then
    program=$2 out=$3
    # Paths as a camera recorder names its files. They need not exist: the
    # window lists handed-over AVI paths without opening them.
    samples=(
        "/srv/recordings/Entrance/2024-05-03 08-00-00.avi"
        "/srv/recordings/Entrance/2024-05-03 09-00-00.avi"
        "/srv/recordings/Entrance/2024-05-03 10-00-00.avi"
        "/srv/recordings/Yard/2024-05-03 08-00-00.avi"
        "/srv/recordings/Yard/2024-05-03 09-00-00.avi"
    )
    home=$(mktemp -d)
    mkdir -m 700 "$home/run"
    HOME=$home XDG_RUNTIME_DIR=$home/run "$program" "${samples[@]}" &
    pid=$!
    trap 'kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT

    # The main window is the one of class ("velmora" "Velmora") with a size.
    window=
    for _ in $(seq 50); do
        window=$(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) .*("velmora" "Velmora") *[0-9]\{2,\}x.*/\1/p' | head -n 1)
        [[ -n $window ]] && break
        kill -0 "$pid" 2>/dev/null || { echo "the program ended before its window showed" >&2; exit 1; }
        sleep 0.2
    done
    [[ -n $window ]] || { echo "no Velmora window appeared" >&2; exit 1; }
    sleep 1 # let the list fill and the window paint
    ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -window_id "$window" -i "$DISPLAY" \
        -frames:v 1 -update 1 "$out"
    exit 0
fi

build=${1:-build}
out=${2:-docs/screenshot.png}
program=$(realpath "$build/bin/velmora")
[[ -x $program ]] || { echo "no program at $build/bin/velmora: build first (./build.sh)" >&2; exit 1; }
for tool in xvfb-run xwininfo ffmpeg; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
mkdir -p "$(dirname "$out")"
out=$(realpath "$out")

# The X platform with a plain 24-bit screen; nothing of the caller's desktop.
env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    "$0" --under-xvfb "$program" "$out"
echo "wrote $out"
