#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One share mounted twice through sshfs to this machine's own sshd on the
# loopback address, as two clients of a network share see it (a lock taken
# through one mount binds nobody through the other): while a conversion
# runs through the first mount, a plain run through the second leaves its
# "_conv" output alone, and the conversion ends converted. Needs root, sshd,
# ssh-keygen, sshfs and /dev/fuse; skipped (77) elsewhere.
#
#   sshfs_share_check.sh VELMORA_CLI FFMPEG
set -euo pipefail

cli=$1
ffmpeg=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (sshd, FUSE mounts): skipped"
  exit 77
fi
sshd=$(command -v sshd || echo /usr/sbin/sshd)
for tool in "$sshd" ssh-keygen sshfs fusermount; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found: skipped (Debian packages openssh-server, sshfs)"
    exit 77
  fi
done
if [ ! -c /dev/fuse ]; then
  echo "no /dev/fuse: skipped"
  exit 77
fi

work=$(mktemp -d)
share="$work/share" m1="$work/client1" m2="$work/client2"
mkdir -p "$share" "$m1" "$m2" "$work/ssh"
sshd_pid=
cleanup() {
  for m in "$m1" "$m2"; do
    mountpoint -q "$m" 2>/dev/null && fusermount -u -z "$m" 2>/dev/null || true
  done
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key"
cp "$work/ssh/client_key.pub" "$work/ssh/authorized_keys"
port=$((20000 + RANDOM % 20000))
cat > "$work/ssh/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
CONFIG
mkdir -p /run/sshd
"$sshd" -D -e -f "$work/ssh/sshd_config" 2> "$work/sshd.log" &
sshd_pid=$!
options=(-p "$port" -o "IdentityFile=$work/ssh/client_key" -o StrictHostKeyChecking=no
         -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes)
mounted=0
for _ in $(seq 1 50); do
  if sshfs "${options[@]}" "root@127.0.0.1:$share" "$m1" 2>/dev/null; then
    mounted=1
    break
  fi
  sleep 0.1
done
if [ "$mounted" -ne 1 ]; then
  cat "$work/sshd.log"
  echo "the share cannot be mounted through sshfs here: skipped"
  exit 77
fi
sshfs "${options[@]}" "root@127.0.0.1:$share" "$m2"

"$ffmpeg" -nostdin -loglevel error -f lavfi -i testsrc=size=64x48:rate=5:duration=1 \
  -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -vtag q264 -c:a pcm_s16le "$share/h1.avi"
cp "$share/h1.avi" "$work/original.avi"
# ffmpeg that takes its time, so that the other client runs meanwhile.
cat > "$work/slow-ffmpeg" <<SCRIPT
#!/bin/sh
touch "$work/started"
sleep 3
exec "$ffmpeg" "\$@"
SCRIPT
chmod +x "$work/slow-ffmpeg"

"$cli" --settle 0 --preset mp4-audio --ffmpeg "$work/slow-ffmpeg" "$m1/h1.avi" > "$work/first.out" 2>&1 &
first=$!
for _ in $(seq 1 100); do
  [ -e "$work/started" ] && break
  sleep 0.1
done
if [ ! -e "$m2/h1_conv.avi" ]; then
  echo "FAIL: the first client's conversion output is not seen through the second mount" >&2
  exit 1
fi
second=0
"$cli" --preset mjpeg "$m2" > "$work/second.out" 2> "$work/second.err" || second=$?
status=0
wait "$first" || status=$?

fail=0
if grep -q "Removed\|Set aside\|Put back" "$work/second.err"; then
  cat "$work/second.err" >&2
  echo "FAIL: the second client took away the first one's work" >&2
  fail=1
fi
if [ "$status" -ne 0 ] || ! grep -q "^converted: $m1/h1.avi\$" "$work/first.out"; then
  cat "$work/first.out" >&2
  echo "FAIL: the first client's conversion did not end converted (status $status)" >&2
  fail=1
fi
if ! cmp -s "$share/h1.avi.bak" "$work/original.avi"; then
  echo "FAIL: the recording is not kept as h1.avi.bak" >&2
  fail=1
fi
leftover=$(find "$share" -name '*_conv.avi' -o -name '.*.velmora' | head -1)
if [ -n "$leftover" ]; then
  echo "FAIL: left behind: $leftover" >&2
  fail=1
fi
[ "$fail" -eq 0 ] || exit 1
echo "the second client left the first one's conversion alone; it ended converted"
