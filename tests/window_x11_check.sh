#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The built program as a person drives it, under a real X server (Xvfb) with
# input from the X server's test extension (xdotool), so that every key and
# click takes the way a keyboard's and a mouse's take:
#
#  1. start the program with an ffmpeg-made recording tagged qIVG on its
#     command line;
#  2. Tab to "Current:", type qIVG; Tab to "New:", type m j p, which the box
#     completes to MJPG; click "Change FourCC"; close the closing box with
#     Return; the file must be the recording with MJPG in its code's four
#     bytes and nothing else changed;
#  3. click into "Current:", select all, type MJPG; click into "New:", select
#     all, type x v i (completed to XVID); click, Return; the same four bytes
#     must now read XVID;
#  4. click into "Current:", then by keyboard alone: select all, type XVID,
#     Tab, type m j p; Tab twice to the file list; the Menu key opens its
#     context menu and C starts "Change FourCC"; Return closes the box; the
#     four bytes must read MJPG again. F1 opens the information box, and so
#     do Shift+F10 and I in the list's menu;
#  5. start the program again, with a recording ffmpeg takes ten minutes
#     to convert, and give it no focus, as no window manager does: Tab six
#     times to the file list, the Menu key and M start "MP4 (new w/audio)";
#     once ffmpeg's output is there, Escape must stop the run: the closing
#     box comes, ffmpeg's output is gone and the recording is as it was; and
#     the focus is back in the list: the Menu key and I there open the
#     information box.
#
#   window_x11_check.sh PROGRAM FFMPEG FFPROBE
#
# Exits 77 (skipped) only when no X server can be started.
set -euo pipefail

if [ "${4:-}" != inner ]; then
  [ $# -eq 3 ] || { echo "usage: $0 PROGRAM FFMPEG FFPROBE" >&2; exit 2; }
  if ! command -v xvfb-run >/dev/null || ! command -v Xvfb >/dev/null; then
    echo "SKIP: xvfb-run and Xvfb are needed to start an X server"
    exit 77
  fi
  command -v xdotool >/dev/null || { echo "FAIL: xdotool is not installed" >&2; exit 1; }
  marker=$(mktemp)
  rm -f "$marker"
  status=0
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$1" "$2" "$3" inner "$marker" || status=$?
  if [ ! -e "$marker" ]; then
    echo "SKIP: no X server could be started (xvfb-run exit status $status)"
    exit 77
  fi
  rm -f "$marker"
  exit "$status"
fi

program=$(realpath "$1") ffmpeg=$2 ffprobe=$3 marker=$5
xdotool getdisplaygeometry >/dev/null
touch "$marker" # the X server answers

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits (at most $1 seconds) for a visible window matching the rest of the
# arguments and prints its id. xdotool's --sync alone would wait for ever.
wait_for_window() {
  local seconds=$1
  shift
  timeout "$seconds" xdotool search --sync --onlyvisible "$@" 2>/dev/null | head -n 1
}

# Waits (at most 30 seconds) until no visible window has the name $1.
wait_until_gone() {
  local i
  for ((i = 0; i < 300; ++i)); do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}

# Presses the Menu key and waits (at most 30 seconds) for the program to
# show one window more: the menu, which has the keys once it is there.
open_list_menu() {
  local shown i
  shown=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l)
  xdotool key Menu
  for ((i = 0; i < 300; ++i)); do
    (($(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l) > shown)) && return 0
    sleep 0.1
  done
  fail "the Menu key opened no menu"
}

program_alive() {
  kill -0 "$pid" 2>/dev/null && return 0
  local status=0
  wait "$pid" || status=$?
  pid=
  sed 's/^/  program: /' "$work/program.log" >&2
  fail "the program ended early, exit status $status"
}

clip=$work/clip.avi
"$ffmpeg" -nostdin -y -loglevel error \
  -f lavfi -i testsrc=size=64x48:rate=5:duration=1 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 \
  -c:v mjpeg -pix_fmt yuvj420p -vtag qIVG -c:a pcm_s16le "$clip"
cp "$clip" "$work/before.avi"

# Where the code sits: the first qIVG at or after the first "strf".
strf=$(LC_ALL=C grep -obUa strf "$clip" | head -n 1 | cut -d: -f1)
code=
for at in $(LC_ALL=C grep -obUa qIVG "$clip" | cut -d: -f1); do
  if ((at >= strf)); then code=$at; break; fi
done
[ -n "$strf" ] && [ -n "$code" ] && ((code + 4 <= 1025)) || fail "ffmpeg made no qIVG-tagged recording"

# The recording as it must be after a run that writes $1.
expect_code() {
  cp "$work/before.avi" "$work/expected.avi"
  printf '%s' "$1" | dd of="$work/expected.avi" bs=1 seek="$code" conv=notrunc status=none
  cmp "$work/expected.avi" "$clip" || fail "the recording is not the original with $1 at byte $code"
  local tag
  tag=$("$ffprobe" -v error -select_streams v:0 -show_entries stream=codec_tag_string \
    -of default=noprint_wrappers=1:nokey=1 "$clip" 2>/dev/null)
  [ "$tag" = "$1" ] || fail "ffprobe reads the code $tag, not $1"
}

# Clicks the default button of the box titled $1 (the closing box unless
# given) with Return and waits for it to go.
close_box_with_return() {
  local box title=${1:-Velmora - Done}
  box=$(wait_for_window 120 --name "^$title\$") || true
  [ -n "$box" ] || { program_alive; fail "no box \"$title\" within 120 s"; }
  # No window manager runs under Xvfb; xdotool gives the box the focus, as one would.
  xdotool windowfocus --sync "$box"
  xdotool key Return
  wait_until_gone "^$title\$" || fail "Return did not close the box \"$title\""
}

cd "$work"
QT_QPA_PLATFORM=xcb "$program" "$clip" >"$work/program.log" 2>&1 &
pid=$!

window=$(wait_for_window 120 --pid "$pid") || true
[ -n "$window" ] || { program_alive; fail "the program showed no window within 120 s"; }
xdotool windowfocus --sync "$window"
xdotool mousemove --window "$window" 300 200

# Positions inside the window at its first size, from the stored layout: the
# middle of "Current:", of "New:" and of "Change FourCC".
current_box=(134 256)
new_box=(134 280)
change_button=(101 317)

# Run 1, by keyboard: the window opens with the focus on "Select Video
# Files"; Tab twice reaches "Current:" and selects its text.
xdotool key Tab Tab
xdotool type --delay 50 qIVG
xdotool key Tab
xdotool type --delay 50 mjp
xdotool mousemove --window "$window" "${change_button[@]}" click 1
close_box_with_return
program_alive
expect_code MJPG

# Run 2, by mouse into the boxes: the typed current code must count, and
# x v i completes to XVID.
xdotool windowfocus --sync "$window"
xdotool mousemove --window "$window" "${current_box[@]}" click 1
xdotool key ctrl+a
xdotool type --delay 50 MJPG
xdotool mousemove --window "$window" "${new_box[@]}" click 1
xdotool key ctrl+a
xdotool type --delay 50 xvi
xdotool mousemove --window "$window" "${change_button[@]}" click 1
close_box_with_return
program_alive
expect_code XVID

# Run 4, from the keyboard once the focus is in "Current:".
xdotool windowfocus --sync "$window"
xdotool mousemove --window "$window" "${current_box[@]}" click 1
xdotool key ctrl+a
xdotool type --delay 50 XVID
xdotool key Tab
xdotool type --delay 50 mjp
xdotool key Tab Tab
xdotool key Menu
sleep 0.5 # the menu maps its window
xdotool key c
close_box_with_return
program_alive
expect_code MJPG

xdotool windowfocus --sync "$window"
xdotool key F1
close_box_with_return 'Velmora - Info'
xdotool windowfocus --sync "$window"
xdotool key shift+F10
sleep 0.5
xdotool key i
close_box_with_return 'Velmora - Info'
program_alive
expect_code MJPG

# Run 5: Escape stops a conversion started from the list's menu. ffmpeg,
# found on PATH by a copy of the program that has none beside it, reads its
# input no faster than it plays: ten minutes, unless Escape breaks it off.
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
mkdir "$work/alone" "$work/path" "$work/long"
cp "$program" "$work/alone/velmora"
printf '#!/bin/sh\nexec %q -readrate 1 "$@"\n' "$(command -v "$ffmpeg")" >"$work/path/ffmpeg"
chmod +x "$work/path/ffmpeg"
long=$work/long/long.avi
"$ffmpeg" -nostdin -y -loglevel error \
  -f lavfi -i testsrc=size=64x48:rate=5:duration=600 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=600 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -vtag q264 -c:a pcm_s16le "$long"
cp "$long" "$work/long-before.avi"
PATH="$work/path:$PATH" QT_QPA_PLATFORM=xcb "$work/alone/velmora" "$long" >"$work/program.log" 2>&1 &
pid=$!
window=$(wait_for_window 120 --pid "$pid") || true
[ -n "$window" ] || { program_alive; fail "the program showed no window within 120 s"; }
# No window manager, no click: the window is never made active, and X gives
# the keys to it as the window under the pointer.
xdotool mousemove --window "$window" 300 200
xdotool key Tab Tab Tab Tab Tab Tab
open_list_menu
xdotool key m
for ((i = 0; i < 1200; ++i)); do
  [ -e "$work/long/long_conv.avi" ] && break
  program_alive
  sleep 0.1
done
[ -e "$work/long/long_conv.avi" ] || fail "M in the list's menu started no conversion"
xdotool key Escape
box=$(wait_for_window 120 --name '^Velmora - Done$') || true
[ -n "$box" ] || { program_alive; fail "Escape did not stop the conversion started from the list's menu"; }
[ ! -e "$work/long/long_conv.avi" ] || fail "the conversion broken off by Escape left its output"
cmp "$work/long-before.avi" "$long" || fail "the recording is not as it was after Escape"
close_box_with_return
# The focus is in the list again: its menu opens on the Menu key.
open_list_menu
xdotool key i
close_box_with_return 'Velmora - Info'
program_alive

echo "PASS: typed and clicked under X: qIVG -> MJPG (m j p completed), MJPG -> XVID (x v i completed);" \
  "by keyboard: XVID -> MJPG through the list's menu (Menu key, C), the information box by F1 and by Shift+F10, I;" \
  "Escape stopped a conversion started by M in the list's menu, and the focus came back to the list"
