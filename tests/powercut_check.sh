#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A power cut right after a patch run: every file the run reported as
# patched holds its new code once the file system is mounted again. The cut
# is an ext4 image on a loop device shut down under the run's feet
# (`xfs_io -x -c shutdown`, without flushing its journal), so that only what
# reached the disk survives. Needs root, a loop device and xfs_io; skipped
# (77) elsewhere.
#
#   powercut_check.sh VELMORA_CLI FFMPEG
set -euo pipefail

cli=$1
ffmpeg=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (a loop device and a mount): skipped"
  exit 77
fi
for tool in xfs_io mkfs.ext4 losetup mount umount; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found: skipped (Debian packages xfsprogs, e2fsprogs, mount)"
    exit 77
  fi
done

work=$(mktemp -d)
loop=
mnt="$work/mnt"
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt" 2>/dev/null || true
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s 64M "$work/disk.img"
mkfs.ext4 -q -F "$work/disk.img"
if ! loop=$(losetup -f --show "$work/disk.img" 2>/dev/null); then
  loop=
  echo "no loop device can be had here: skipped"
  exit 77
fi
mkdir "$mnt"
if ! mount "$loop" "$mnt" 2>/dev/null; then
  echo "the image cannot be mounted here: skipped"
  exit 77
fi

"$ffmpeg" -nostdin -loglevel error -f lavfi -i testsrc=size=64x48:rate=5:duration=0.4 \
  -c:v mjpeg -pix_fmt yuvj420p -vtag qIVG "$work/model.avi"
for i in $(seq -w 1 40); do cp "$work/model.avi" "$mnt/cam$i.avi"; done
# The recordings themselves are on the disk before the run.
sync -f "$mnt"

"$cli" --preset mjpeg "$mnt" > "$work/out"
grep -q '^Patched 40 out of 40 video file(s)\.$' "$work/out" || { cat "$work/out"; echo "FAIL: not every file was patched" >&2; exit 1; }
# The cut: nothing more reaches the disk, the journal is not flushed.
xfs_io -x -c shutdown "$mnt"
umount "$mnt"
mount "$loop" "$mnt"

lost=0
while IFS= read -r line; do
  file=${line#patched: }
  file=${file%% (*}
  if ! head -c 4096 "$file" | grep -q -a MJPG; then
    echo "reported as patched, not on the disk: $file" >&2
    lost=$((lost + 1))
  fi
done < <(grep '^patched: ' "$work/out")
reported=$(grep -c '^patched: ' "$work/out")
if [ "$reported" -ne 40 ] || [ "$lost" -ne 0 ]; then
  echo "FAIL: $lost of $reported reported patches lost in the power cut" >&2
  exit 1
fi
echo "all $reported reported patches survived the power cut"
