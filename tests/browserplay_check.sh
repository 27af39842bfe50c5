#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The copies velmora-cli --mp4 makes play in a browser: recordings from
# both kinds of recorder ("q264" H.264 with G.726 sound, "qIVG" MJPEG with
# mu-law sound) get their copies, and a page with <video> elements in
# headless Chromium decodes their frames at the recordings' size and paints
# a picture that is not blank. The recording itself is the control: the
# browser refuses the AVI file, so the page does tell the two apart.
# Chromium reads the page from a file: nothing goes over the network, and
# its background fetches are turned off. Skipped (77) without Chromium.
#
# usage: browserplay_check.sh <velmora-cli> <ffmpeg> <chromium or empty>
set -euo pipefail

cli=$1 ffmpeg=$2 chromium=${3:-}
if [ -z "$chromium" ] || [ ! -x "$chromium" ]; then
  echo "SKIP: Chromium is not installed (Debian package chromium)"
  exit 77
fi

tmp=$(mktemp -d)
browser=
cleanup() {
  if [ -n "$browser" ]; then
    kill "$browser" 2>/dev/null || true
    wait "$browser" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
rec=$tmp/recordings
mkdir "$rec"

make() { "$ffmpeg" -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=10:duration=2 \
  -f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 "$@"; }
make -c:v libx264 -preset ultrafast -pix_fmt yuv420p -vtag q264 -c:a g726 -b:a 32k -ac 1 "$rec/h264.avi"
make -c:v mjpeg -pix_fmt yuvj422p -vtag qIVG -c:a pcm_mulaw -ac 1 "$rec/mjpeg.avi"

"$cli" --mp4 "$rec" >"$tmp/cli.out"
grep -qx "made a playable copy: $rec/h264.avi -> $rec/h264.mp4 (video copied, sound to AAC)" "$tmp/cli.out"
grep -qx "made a playable copy: $rec/mjpeg.avi -> $rec/mjpeg.mp4 (video re-encoded to H.264, sound to AAC)" \
  "$tmp/cli.out"

# Each video plays to its end (or fails); then its frame counts, its size
# and the brightness of a picture drawn from it at its last frame are told
# on the console, which Chromium logs to standard error.
cat >"$rec/page.html" <<'EOF'
<!doctype html>
<html><body>
<script>
for (const name of ['h264.mp4', 'mjpeg.mp4', 'h264.avi']) {
  const v = document.createElement('video');
  v.muted = true;
  v.src = name;
  document.body.appendChild(v);
  const tell = (text) => console.log('PLAYED ' + name + ' ' + text);
  v.addEventListener('error', () => tell('error ' + (v.error ? v.error.code : '?')));
  v.addEventListener('ended', () => {
    const c = document.createElement('canvas');
    c.width = v.videoWidth || 1;
    c.height = v.videoHeight || 1;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    // The mean of the red, green and blue values: test bars, not black.
    const px = g.getImageData(0, 0, c.width, c.height).data;
    let light = 0;
    for (let i = 0; i < px.length; i += 4) light += px[i] + px[i + 1] + px[i + 2];
    tell('size=' + v.videoWidth + 'x' + v.videoHeight + ' decoded=' + v.webkitDecodedFrameCount +
         ' light=' + (light / (c.width * c.height * 3) > 16 ? 'yes' : 'no'));
  });
  v.play().catch((e) => tell('error ' + e.name));
}
</script>
</body></html>
EOF

sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
"$chromium" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$tmp/profile" \
  --autoplay-policy=no-user-gesture-required --allow-file-access-from-files \
  --enable-logging=stderr --v=0 "file://$rec/page.html" >/dev/null 2>"$tmp/chromium.log" &
browser=$!
# A bound on the wait (60 s), not a measure of speed.
for _ in $(seq 600); do
  [ "$(grep -c 'PLAYED ' "$tmp/chromium.log" || true)" -ge 3 ] && break
  kill -0 "$browser" 2>/dev/null || break
  sleep 0.1
done
kill "$browser" 2>/dev/null || true
wait "$browser" 2>/dev/null || true
browser=

played() { grep -o "PLAYED $1 [^\"]*" "$tmp/chromium.log" | head -1; }
failed=0
for copy in h264.mp4 mjpeg.mp4; do
  line=$(played "$copy")
  decoded=$(sed -n 's/.* decoded=\([0-9]*\).*/\1/p' <<<"$line")
  if [[ "$line" != "PLAYED $copy size=320x240 decoded="*" light=yes" ]] || [ "${decoded:-0}" -lt 1 ]; then
    echo "FAIL: $copy did not show its picture: ${line:-(nothing said)}" >&2
    failed=1
  else
    echo "ok: $line"
  fi
done
line=$(played h264.avi)
if [[ "$line" != "PLAYED h264.avi error"* ]]; then
  echo "FAIL: the page did not tell the AVI recording from its copy: ${line:-(nothing said)}" >&2
  failed=1
else
  echo "ok (control): $line"
fi
if [ "$failed" -ne 0 ]; then
  grep -v 'dbus\|DBus' "$tmp/chromium.log" | tail -20 >&2 || true
fi
exit "$failed"
