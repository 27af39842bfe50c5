#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A power cut during and right after a patch run: every file the run
# reported as patched holds its new code once the file system is mounted
# again. The cut is a file system image on a loop device shut down under the
# run's feet (`xfs_io -x -c shutdown`, without flushing its journal), so that
# only what reached the disk survives; an ext4 image and an xfs one (whose
# clones share their blocks). Each is cut twice: once right after a run, and
# once in the middle of a stretch, while one file's work is held (the fault
# shim) and the files of the stretch before it are written but not yet
# flushed. Needs root, a loop device and xfs_io; skipped (77) elsewhere.
#
# The check runs in a mount namespace of its own. A namespace made anywhere
# else while the image is mounted (a container started, a build in one)
# takes a copy of the mount with it, and that copy keeps the shut-down file
# system alive after our unmount: mounting the loop device again would hand
# back the same shut-down file system, whose every read fails, instead of
# what reached the disk.
#
#   powercut_check.sh VELMORA_CLI FFMPEG FAULT_SHIM
set -euo pipefail

if [ -z "${VELMORA_POWERCUT_OWN_MOUNTS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
  unshare --mount --propagation private true 2>/dev/null; then
  VELMORA_POWERCUT_OWN_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

cli=$1
ffmpeg=$2
shim=$3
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
  rm -f "$work/held"
  if mountpoint -q "$mnt" 2>/dev/null; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  fi
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  # Never through a file system still mounted there.
  rm -rf --one-file-system "$work" 2>/dev/null || true
}
trap cleanup EXIT
mkdir "$mnt"

"$ffmpeg" -nostdin -loglevel error -f lavfi -i testsrc=size=64x48:rate=5:duration=0.4 \
  -c:v mjpeg -pix_fmt yuvj420p -vtag qIVG "$work/model.avi"

# A fresh image of file system $1 mounted at $mnt; 77 where none can be had.
fresh() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  loop=
  rm -f "$work/disk.img"
  truncate -s 320M "$work/disk.img"
  case $1 in
    ext4) mkfs.ext4 -q -F "$work/disk.img" ;;
    xfs) mkfs.xfs -q -f "$work/disk.img" ;;
  esac
  if ! loop=$(losetup -f --show "$work/disk.img" 2>/dev/null); then
    loop=
    echo "no loop device can be had here: skipped"
    exit 77
  fi
  if ! mount "$loop" "$mnt" 2>/dev/null; then
    echo "the image cannot be mounted here: skipped"
    exit 77
  fi
}

# $1 recordings cam0001.avi... on the image, on the disk before the run; on
# xfs every other one a clone of the first (a backup made by a clone shares
# its blocks so).
recordings() {
  local i name
  for i in $(seq 1 "$1"); do
    name=$(printf 'cam%04d.avi' "$i")
    if [ "$fs" = xfs ] && [ $((i % 2)) -eq 0 ]; then
      cp --reflink=always "$mnt/cam0001.avi" "$mnt/$name"
    else
      cp "$work/model.avi" "$mnt/$name"
    fi
  done
  # On the disk before the run: a file every mount of the image can read.
  echo "before the run" > "$mnt/before"
  sync -f "$mnt"
}

# The cut: nothing more reaches the disk, the journal is not flushed; then
# the image mounted again.
cut() {
  xfs_io -x -c shutdown "$mnt"
}
# Mounted again through a loop device of its own, so that nothing of the
# file system that was cut can be handed back; the file written before the
# run shows that it was mounted afresh.
remount() {
  umount "$mnt"
  losetup -d "$loop"
  loop=$(losetup -f --show "$work/disk.img")
  if ! mount "$loop" "$mnt" || ! grep -qx 'before the run' "$mnt/before" 2>/dev/null; then
    echo "FAIL ($fs): the image could not be mounted afresh after the cut (is its file system still held elsewhere?)" >&2
    exit 1
  fi
}

# Every "patched:" line of $1 names a file that holds the new code; the
# number of them in $reported.
survived() {
  local line file lost=0
  while IFS= read -r line; do
    file=${line#patched: }
    file=${file%% (*}
    if ! head -c 4096 "$file" | grep -q -a MJPG; then
      echo "reported as patched, not on the disk: $file" >&2
      lost=$((lost + 1))
    fi
  done < <(grep '^patched: ' "$1")
  reported=$(grep -c '^patched: ' "$1" || true)
  [ "$lost" -eq 0 ] || { echo "FAIL ($fs, $2): $lost of $reported reported patches lost in the power cut" >&2; exit 1; }
}

filesystems=ext4
command -v mkfs.xfs >/dev/null && filesystems="ext4 xfs"
for fs in $filesystems; do
  # Right after a run.
  fresh "$fs"
  recordings 40
  "$cli" --preset mjpeg "$mnt" > "$work/out"
  grep -q '^Patched 40 out of 40 video file(s)\.$' "$work/out" || { cat "$work/out"; echo "FAIL ($fs): not every file was patched" >&2; exit 1; }
  cut
  remount
  survived "$work/out" "after the run"
  [ "$reported" -eq 40 ] || { echo "FAIL ($fs): $reported of 40 reported as patched" >&2; exit 1; }
  echo "$fs: all $reported reported patches survived a power cut after the run"

  # In the middle of a stretch: the work on one file waits while its
  # stretch's other files are written; the cut comes then. The file is one
  # well inside the run both in the folder's own order (ext4 hands out its
  # entries in the order of their names' hashes, new with every image) and
  # in name order, never among the first few files looked at one by one.
  fresh "$fs"
  recordings 600
  midway=
  place=0
  while IFS= read -r name; do
    place=$((place + 1))
    number=${name#cam}
    number=$((10#${number%.avi}))
    if [ "$place" -ge 100 ] && [ "$place" -le 500 ] && [ "$number" -ge 100 ] && [ "$number" -le 500 ]; then
      midway=$name
      break
    fi
  done < <(ls -U "$mnt" | grep '^cam[0-9]*\.avi$')
  [ -n "$midway" ] || { echo "FAIL ($fs): no file well inside the run to hold" >&2; exit 1; }
  held="$work/held"
  rm -f "$held"
  LD_PRELOAD="$shim" VELMORA_FAULT_FILE="$mnt/$midway" VELMORA_FAULT_AT=patch VELMORA_FAULT_KIND=hold \
    VELMORA_FAULT_HELD="$held" "$cli" --preset mjpeg "$mnt" > "$work/out" 2> "$work/err" &
  run=$!
  for _ in $(seq 1 3000); do [ -e "$held" ] && break; sleep 0.01; done
  [ -e "$held" ] || {
    kill "$run" 2>/dev/null
    cat "$work/err" >&2
    echo "FAIL ($fs): the run never came to its held file" >&2
    exit 1
  }
  # Time for the other threads to write the rest of the stretch.
  sleep 0.5
  cut
  rm -f "$held"
  wait "$run" || true
  remount
  survived "$work/out" "in a stretch"
  # The cut came in the middle: some files reported, not all.
  if [ "$reported" -eq 0 ] || [ "$reported" -ge 600 ]; then
    cat "$work/out" >&2
    echo "FAIL ($fs): the cut did not come in the middle of the run ($reported of 600 reported)" >&2
    exit 1
  fi
  echo "$fs: all $reported reported patches survived a power cut in the middle of a stretch"
done
