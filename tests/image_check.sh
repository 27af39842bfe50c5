#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The image of the watch (Dockerfile, its entrypoint and health check,
# compose.yaml), built by podman from this source and run over temporary
# folders as a test user, as a NAS's container manager runs it.
#
# No image registry is reached: the base is made here by debootstrap from
# Debian's packages and imported under the name the Dockerfile starts from,
# into a storage root of the test's own (so it never stands in for the real
# image elsewhere), with a containers.conf of its own (runc; no default
# ulimits, which cannot be raised here). The base and the storage are kept in
# the work folder, so that a second run builds only what changed.
#
# usage: image_check.sh <source dir> <work folder> <ffmpeg> <ffprobe>
# Skips (77) where it is not root or podman, runc or debootstrap is missing,
# or where podman cannot run a container here.
set -euo pipefail

source=$1 work=$2 ffmpeg=$3 ffprobe=$4
user=4242 group=4242
image=localhost/velmora-watch:check
base_name=docker.io/library/debian:bookworm-slim

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[[ $(id -u) == 0 ]] || skip "needs root (podman with its own storage root, files of a test user)"
for tool in podman runc debootstrap setpriv; do
    command -v "$tool" >/dev/null || skip "$tool is missing (build.sh installs it)"
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
exec 9>"$work/lock"
flock 9

# Podman's own state and events, and networks too (podman-compose makes one
# per project), are kept in the work folder, away from the machine's.
mkdir -p "$work/networks"
cat >"$work/containers.conf" <<EOF
[containers]
default_ulimits = []
[engine]
runtime = "runc"
tmp_dir = "$work/run/libpod"
[network]
network_config_dir = "$work/networks"
EOF
export CONTAINERS_CONF=$work/containers.conf
# The run root holds only what lives as long as the containers; a fresh one
# each run, the storage kept.
rm -rf "$work/run"
pm() { podman --root "$work/store" --runroot "$work/run" "$@"; }
# podman-compose runs this as its podman: the same storage, every argument
# as podman-compose gives it.
cat >"$work/podman" <<EOF
#!/bin/bash
exec podman --root "$work/store" --runroot "$work/run" "\$@"
EOF
chmod +x "$work/podman"

# The recordings, and what the test user copies in, live in a folder of the
# test's own under the system's temporary folder: the build folder may lie
# in a folder that only its owner may enter (a home, a mktemp folder), which
# the test user could not pass through.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-image-check.XXXXXX")
chmod 755 "$tmp" # the test user reads its recordings from here
containers=() mounts=()
cleanup() {
    for c in "${containers[@]}"; do pm rm -f -t 0 "$c" >/dev/null 2>&1 || true; done
    for ((m = ${#mounts[@]} - 1; m >= 0; m--)); do umount -l "${mounts[m]}" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# --- the base ----------------------------------------------------------------

# Debian's mirror as this machine's apt has it.
mirror=
if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    mirror=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
fi
if [[ -z $mirror && -f /etc/apt/sources.list ]]; then
    mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list)
fi
mirror=${mirror:-http://deb.debian.org/debian}

base_tar=$work/bookworm-minbase.tar
# A week old at most, so that the packages the build installs on top match
# the lists it fetches.
if [[ ! -s $base_tar || -n $(find "$base_tar" -mtime +6) ]]; then
    rootfs=$tmp/rootfs
    debootstrap --variant=minbase bookworm "$rootfs" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        skip "debootstrap could not make the base from $mirror (see $work/debootstrap.log)"
    # As Debian's slim image is: documentation, manual pages and translations
    # left out of what apt installs later too, no package lists or caches.
    cat >"$rootfs/etc/dpkg/dpkg.cfg.d/docker" <<'EOF'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/groff/*
path-exclude /usr/share/info/*
path-exclude /usr/share/lintian/*
path-exclude /usr/share/linda/*
path-exclude /usr/share/locale/*
path-include /usr/share/locale/locale.alias
EOF
    find "$rootfs/usr/share/doc" -mindepth 1 ! -type d ! -name copyright -delete
    find "$rootfs/usr/share/locale" -mindepth 1 -maxdepth 1 ! -name locale.alias -exec rm -rf {} +
    rm -rf "$rootfs"/usr/share/{man,groff,info,lintian,linda}/* "$rootfs"/var/lib/apt/lists/* \
        "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/cache/apt/*.bin
    # The apt sources of this machine (Debian's alone), as the real image
    # carries Debian's.
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        rm -f "$rootfs/etc/apt/sources.list"
        cp /etc/apt/sources.list.d/debian.sources "$rootfs/etc/apt/sources.list.d/debian.sources"
    fi
    tar -C "$rootfs" --numeric-owner -cf "$base_tar.part" .
    mv "$base_tar.part" "$base_tar"
    rm -rf "$rootfs"
fi
stamp=$(stat -c %Y "$base_tar")
if [[ $(cat "$work/imported" 2>/dev/null) != "$stamp" ]] || ! pm image exists "$base_name"; then
    pm import "$base_tar" "$base_name" >"$work/import.log" 2>&1 ||
        skip "podman cannot import an image here (see $work/import.log)"
    echo "$stamp" >"$work/imported"
fi
pm run --rm --network=none "$base_name" true >"$work/probe.log" 2>&1 ||
    skip "podman cannot run a container here (see $work/probe.log)"

# --- the image ---------------------------------------------------------------

# From the repository alone: no registry (--pull=never), Debian's packages
# through the host's network, docker's format for the HEALTHCHECK.
build() {
    pm build --pull=never --network=host --format docker -f "$source/Dockerfile" "$@" "$source" \
        >>"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; fail "podman build $* failed"; }
}
: >"$work/build.log"
build -t "$image"
build --target build -t localhost/velmora-watch:check-build-stage
# What the build was sent: the sources, no build folder nor git's files.
sent=$(pm run --rm --network=none localhost/velmora-watch:check-build-stage ls -A /src 2>/dev/null)
grep -qx CMakeLists.txt <<<"$sent" || fail "the build stage has no sources: $sent"
if leaked=$(grep -xE 'build.*|\.git' <<<"$sent" | grep -vx build.sh); then
    fail "the build was sent what .dockerignore should keep out: $leaked"
fi

size() { pm image inspect -f '{{.Size}}' "$1"; }
image_size=$(size "$image") base_size=$(size "$base_name")
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
echo "image: $(mb "$image_size"), base: $(mb "$base_size"), added to the base: $(mb $((image_size - base_size)))"
echo "its layers:"
pm history --format '{{.Size}}  {{.CreatedBy}}' "$image" | grep -v '^0 B' | cut -c1-110 | sed 's/^/  /'
echo "the largest packages it adds (installed size):"
pm run --rm --network=none --entrypoint= "$image" \
    dpkg-query -W -f '${Installed-Size} ${Package}\n' 2>/dev/null | sort -k2 >"$tmp/image.pkgs"
pm run --rm --network=none "$base_name" \
    dpkg-query -W -f '${Installed-Size} ${Package}\n' 2>/dev/null | sort -k2 >"$tmp/base.pkgs"
join -1 2 -2 2 -v 1 "$tmp/image.pkgs" "$tmp/base.pkgs" | awk '{print $2, $1}' | sort -rn >"$tmp/added.pkgs"
awk '{ sum += $1 } END { printf "  %d packages, %.1f MiB\n", NR, sum / 1024 }' "$tmp/added.pkgs"
head -12 "$tmp/added.pkgs" | awk '{ printf "  %7.1f MiB  %s\n", $1 / 1024, $2 }'
# Left out as dpkg installed them: the graphics drivers and the LLVM they
# load, which only dlopen reaches. Everything ffmpeg links is there.
inside() { pm run --rm --network=none --entrypoint= "$image" sh -c "$1" 2>/dev/null; }
left=$(inside 'ls -d /usr/lib/*/dri/* /usr/lib/*/vdpau/* /usr/lib/*/libLLVM* /usr/lib/*/libz3.so* 2>/dev/null' || true)
[[ -z $left ]] || fail "the image holds what only graphics drivers use: $left"
unresolved=$(inside 'ldd /usr/bin/ffmpeg /usr/bin/velmora-cli | grep "not found"' || true)
[[ -z $unresolved ]] || fail "libraries that ffmpeg or velmora-cli link are missing: $unresolved"
(((image_size - base_size) <= 350 * 1000 * 1000)) ||
    fail "the image adds $(mb $((image_size - base_size))) to the base, more than 350 MB"

# --- helpers -----------------------------------------------------------------

make_avi() { # PATH ENCODER... TAG (the sound: $sound, PCM unless set)
    local path=$1 tag=${*: -1}
    "$ffmpeg" -nostdin -y -loglevel error -f lavfi -i testsrc=size=64x48:rate=5:duration=1 \
        -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 "${@:2:$#-2}" -vtag "$tag" \
        -c:a "${sound:-pcm_s16le}" "$path" || fail "ffmpeg could not make $path"
}
codec_of() { # FILE STREAM (v or a)
    "$ffprobe" -v error -select_streams "$2:0" -show_entries stream=codec_name \
        -of default=noprint_wrappers=1:nokey=1 "$1"
}
video_tag() {
    "$ffprobe" -v error -select_streams v:0 -show_entries stream=codec_tag_string \
        -of default=noprint_wrappers=1:nokey=1 "$1"
}
make_avi "$tmp/old.avi" -c:v mjpeg -pix_fmt yuvj420p qIVG
make_avi "$tmp/new.avi" -c:v libx264 -preset ultrafast -pix_fmt yuv420p q264
sound=pcm_mulaw make_avi "$tmp/new-mulaw.avi" -c:v libx264 -preset ultrafast -pix_fmt yuv420p q264
sound=g726 make_avi "$tmp/hevc.avi" -c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p HEVC

# A folder for the recordings, owned by the test user.
recordings() {
    local d
    d=$(mktemp -d "$tmp/rec.XXXXXX")
    chown "$user:$group" "$d"
    echo "$d"
}
as_user() { setpriv --reuid="$user" --regid="$group" --clear-groups -- "$@"; }
# Copied in as a camera would write it: by the files' owner, then renamed
# into place in one step.
copy_in() { # FILE FOLDER NAME
    as_user cp "$1" "$2/.$3.part"
    as_user mv "$2/.$3.part" "$2/$3"
}
start() { # NAME FOLDER [podman run options...]
    local name=$1 folder=$2
    containers+=("$name")
    pm rm -f -t 0 "$name" >/dev/null 2>&1 || true
    pm run -d --name "$name" --network=none -e PUID=$user -e PGID=$group -v "$folder:/recordings${propagation:-}" \
        "${@:3}" "$image" >/dev/null 2>>"$work/run.log" || fail "$name did not start"
    wait_log "$name" "velmora: watching /recordings as user $user:$group"
}
# The container's log, each line without the time it starts with (the
# entrypoint's and the watch's lines go to a pipe).
readonly time_re='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}'
raw_logs() { pm logs "$1" 2>&1; }
logs() { raw_logs "$1" | sed -E "s/^${time_re}[+-][0-9]{2}:[0-9]{2} //"; }
# Every line of the log starts with the local time, to the second, with the
# offset (a pattern) of the zone it runs in.
times_ok() { # NAME OFFSET
    local bad
    bad=$(raw_logs "$1" | grep -vE "^${time_re}$2 " || true)
    [[ -z $bad ]] || fail "$1 logged lines without the time at offset $2: $bad"
}
# Waits (two minutes at most, for a loaded machine) for a line of the
# container's log that holds TEXT.
wait_log() { # NAME TEXT
    local i
    for ((i = 0; i < 600; i++)); do
        logs "$1" | grep -qF -- "$2" && return 0
        [[ $(pm inspect -f '{{.State.Running}}' "$1" 2>/dev/null) == true ]] ||
            fail "$1 ended before it logged '$2': $(logs "$1")"
        sleep 0.2
    done
    fail "$1 did not log '$2': $(logs "$1")"
}
# The one line of the log about FILE.
line_of() { # NAME FILE
    local lines
    lines=$(logs "$1" | grep -F -- "/recordings/$2" || true)
    [[ $(grep -c . <<<"$lines") == 1 ]] || fail "$1 logged not one line for $2: $(logs "$1")"
    echo "$lines"
}
owner_is_user() { # PATH...
    local f
    for f; do
        [[ $(stat -c %u:%g "$f") == "$user:$group" ]] || fail "$f belongs to $(stat -c %u:%g "$f"), not $user:$group"
    done
}
health() { pm healthcheck run "$1" >/dev/null 2>&1; }
health_said() { pm inspect -f '{{range .State.Health.Log}}{{.Output}}{{end}}' "$1" 2>/dev/null; }
exit_code() { pm inspect -f '{{.State.ExitCode}}' "$1"; }
only_these() { # FOLDER NAME...: the folder holds these entries alone, nothing hidden
    local have want
    have=$(ls -A "$1" | sort)
    want=$(printf '%s\n' "${@:2}" | sort)
    [[ $have == "$want" ]] || fail "$1 holds [${have//$'\n'/ }], not [${want//$'\n'/ }]"
}

# --- the watch, re-tag alone (the default) -----------------------------------

rec=$(recordings)
start velmora-check-auto "$rec"
health velmora-check-auto || fail "the health check fails on a watch that follows its folder: $(health_said velmora-check-auto)"
copy_in "$tmp/old.avi" "$rec" old.avi
copy_in "$tmp/new.avi" "$rec" new.avi
wait_log velmora-check-auto "/recordings/old.avi"
wait_log velmora-check-auto "/recordings/new.avi"
[[ $(line_of velmora-check-auto old.avi) == 'patched: /recordings/old.avi ("qIVG" at byte '*' -> "MJPG"'* ]] ||
    fail "old.avi: $(line_of velmora-check-auto old.avi)"
[[ $(line_of velmora-check-auto new.avi) == 'patched: /recordings/new.avi ("q264" at byte '*' -> "H264"'* ]] ||
    fail "new.avi: $(line_of velmora-check-auto new.avi)"
[[ $(video_tag "$rec/old.avi") == MJPG && $(video_tag "$rec/new.avi") == H264 ]] ||
    fail "the recordings read as $(video_tag "$rec/old.avi") and $(video_tag "$rec/new.avi")"
owner_is_user "$rec/old.avi" "$rec/new.avi"
only_these "$rec" old.avi new.avi
times_ok velmora-check-auto '[+]00:00'

# The folder removed on the NAS while the watch runs: the mount keeps the
# dead folder in place and the watch would sit on it.
rm -rf "$rec"
if health velmora-check-auto; then
    fail "the health check passes with the watched folder removed"
fi
[[ $(health_said velmora-check-auto) == *"/recordings was removed"* ]] ||
    fail "the health check said: $(health_said velmora-check-auto)"

# A share mounted over the folder after the watch started (the NAS's volume
# unlocked late), with the mount passed on into the container: the folder at
# /recordings is another one now, still linked, and the watch follows the one
# beneath it.
rec=$(recordings)
if mount --bind "$rec" "$rec" 2>/dev/null && mounts+=("$rec") && mount --make-shared "$rec" 2>/dev/null; then
    propagation=:rslave start velmora-check-mounted "$rec"
    health velmora-check-mounted ||
        fail "the health check fails on a watch that follows its folder: $(health_said velmora-check-mounted)"
    mount -t tmpfs -o mode=0755 velmora-check "$rec" || fail "cannot mount a tmpfs over $rec"
    mounts+=("$rec")
    if health velmora-check-mounted; then
        fail "the health check passes with another folder mounted over the watched one"
    fi
    [[ $(health_said velmora-check-mounted) == *"no longer follows /recordings"* ]] ||
        fail "the health check said: $(health_said velmora-check-mounted)"
else
    echo "cannot make a shared mount here: the health check was not tried with a folder mounted over"
fi

# --- a conversion asked for, and a clean stop ---------------------------------

rec=$(recordings)
start velmora-check-mp4 "$rec" -e VELMORA_PRESET=mp4-audio
copy_in "$tmp/new.avi" "$rec" new.avi
wait_log velmora-check-mp4 "/recordings/new.avi"
[[ $(line_of velmora-check-mp4 new.avi) == *'converted'*'"q264" at byte '*' -> "H264"'* ]] ||
    fail "new.avi: $(line_of velmora-check-mp4 new.avi)"
[[ $(video_tag "$rec/new.avi") == H264 ]] || fail "the converted recording reads as $(video_tag "$rec/new.avi")"
cmp -s "$tmp/new.avi" "$rec/new.avi.bak" || fail "new.avi.bak is not the recording as it was"
owner_is_user "$rec/new.avi" "$rec/new.avi.bak"
pm stop -t 10 velmora-check-mp4 >/dev/null 2>&1
[[ $(exit_code velmora-check-mp4) == 0 ]] || fail "stopped, the watch ended with $(exit_code velmora-check-mp4): $(logs velmora-check-mp4)"
only_these "$rec" new.avi new.avi.bak

# Backups asked for, with a umask and a time zone of the owner's.
rec=$(recordings)
start velmora-check-backup "$rec" -e VELMORA_OPTIONS=--backup -e TZ=Europe/Berlin -e UMASK=027
logs velmora-check-backup | grep -qF "(umask 027, TZ Europe/Berlin)" || fail "the start line: $(logs velmora-check-backup)"
copy_in "$tmp/old.avi" "$rec" old.avi
wait_log velmora-check-backup "/recordings/old.avi"
[[ $(line_of velmora-check-backup old.avi) == 'backed up: /recordings/old.avi -> /recordings/old_bak.avi'*'"qIVG" at byte '*' -> "MJPG"'* ]] ||
    fail "old.avi: $(line_of velmora-check-backup old.avi)"
cmp -s "$tmp/old.avi" "$rec/old_bak.avi" || fail "old_bak.avi is not the recording as it was"
owner_is_user "$rec/old.avi" "$rec/old_bak.avi"
# The umask reached the watch: the backup copy is not for others.
[[ $(($(stat -c 0%a "$rec/old_bak.avi") & 07)) == 0 ]] ||
    fail "old_bak.avi is $(stat -c %a "$rec/old_bak.avi") under umask 027"
pm stop -t 10 velmora-check-backup >/dev/null 2>&1
[[ $(exit_code velmora-check-backup) == 0 ]] || fail "stopped, the watch ended with $(exit_code velmora-check-backup)"
times_ok velmora-check-backup '[+]0[12]:00' # Berlin, winter or summer
only_these "$rec" old.avi old_bak.avi

# Stopped while ffmpeg is at work on a recording: a stand-in ffmpeg writes the
# start of its output and then waits, so that the stop comes at that moment.
cat >"$tmp/ffmpeg" <<'EOF'
#!/bin/sh
for last; do :; done
printf 'RIFF' >"${last#file:}"
: >/probe/started
exec sleep 600
EOF
chmod 755 "$tmp/ffmpeg"
mkdir "$tmp/probe" && chown "$user:$group" "$tmp/probe"
rec=$(recordings)
start velmora-check-stop "$rec" -e VELMORA_PRESET=mp4-audio \
    -v "$tmp/ffmpeg:/usr/bin/ffmpeg:ro" -v "$tmp/probe:/probe"
copy_in "$tmp/new.avi" "$rec" new.avi
for ((i = 0; i < 600; i++)); do
    [[ -e $tmp/probe/started ]] && break
    sleep 0.2
done
[[ -e $tmp/probe/started ]] || fail "the stand-in ffmpeg was never run: $(logs velmora-check-stop)"
pm stop -t 10 velmora-check-stop >/dev/null 2>&1
[[ $(exit_code velmora-check-stop) == 0 ]] ||
    fail "stopped amid a conversion, the watch ended with $(exit_code velmora-check-stop) (137: killed after the 10 s): $(logs velmora-check-stop)"
only_these "$rec" new.avi
cmp -s "$tmp/new.avi" "$rec/new.avi" || fail "the recording was changed by the conversion that the stop broke off"
owner_is_user "$rec/new.avi"

# --- settings from the environment are checked, never run --------------------

rec=$(recordings)
refusals=(
    # variable=value | what the refusal says
    "PUID=1000;id|PUID must be a number"
    "PGID=-1|PGID must be a number"
    "UMASK=0999|UMASK must be three octal digits"
    "TZ=../../../etc/passwd|TZ must name a time zone"
    "TZ=:/etc/localtime|TZ must name a time zone"
    "VELMORA_PRESET=auto --backup|VELMORA_PRESET must be a preset name"
    'VELMORA_OPTIONS=--backup $(touch /recordings/ran)|is not one'
    'VELMORA_OPTIONS=--backup `touch /recordings/ran`|is not one'
    "VELMORA_OPTIONS=--backup /|is not one"
    "VELMORA_OPTIONS=--jobs 2|'2' is not one"
    "VELMORA_OPTIONS=--restore|cannot hold --restore"
    "VELMORA_OPTIONS=--ffm=/recordings/x|cannot hold --ffm (--ffmpeg)"
    "VELMORA_OPTIONS=--preset=mp4|set VELMORA_PRESET"
)
# Runs the image once, detached, so that one which does not refuse cannot hold
# the test up: waits until it says something (what until_said holds, where
# set) or ends (two minutes at most),
# notes whether it still runs then (paused), and stops it. Sets status, out
# paused, and raw (the log as written, with its times).
run_once() { # podman run options... [-- command...]
    local name=velmora-check-once i options=()
    while (($#)) && [[ $1 != -- ]]; do
        options+=("$1")
        shift
    done
    (($#)) && shift
    containers+=("$name")
    pm rm -f -t 0 "$name" >/dev/null 2>&1 || true
    pm run -d --name "$name" --network=none "${options[@]}" "$image" "$@" >/dev/null 2>>"$work/run.log" ||
        fail "$name did not start"
    paused=
    for ((i = 0; i < 600; i++)); do
        if [[ $(pm inspect -f '{{.State.Running}}' "$name") != true ]]; then
            break
        elif [[ -n $(raw_logs "$name") && $(logs "$name") == *"${until_said:-}"* ]]; then
            sleep 0.2 # its last word said: past it, a refusal pauses for a minute
            [[ $(pm inspect -f '{{.State.Running}}' "$name") == true ]] && paused=yes
            break
        fi
        sleep 0.2
    done
    # A refusal's pause ends at once on SIGTERM, with the refusal's status
    # (137 would mean it was killed after the 10 s).
    pm stop -t 10 "$name" >/dev/null 2>&1 || true
    status=$(exit_code "$name") out=$(logs "$name") raw=$(raw_logs "$name")
    pm rm -f "$name" >/dev/null 2>&1 || true
}
# Each refusal: one line, then a pause before the container ends, so that a
# restart policy starts it again about once a minute.
for case in "${refusals[@]}"; do
    setting=${case%%|*} said=${case#*|}
    until_said=$said run_once -e "$setting" -v "$rec:/recordings"
    [[ $status == 2 && $out == *"$said"* && $(grep -c . <<<"$out") == 1 ]] ||
        fail "$setting: status $status, said: $out"
    [[ -n $paused ]] || fail "$setting: the container ended at once after its refusal: $out"
    grep -qE "^${time_re}[+]00:00 velmora: " <<<"$raw" || fail "$setting: the refusal has no time: $raw"
done
# A value that passes the entrypoint reaches velmora-cli as one word, which
# judges it: nothing in it is run. Its refusal ends the container after the
# same pause.
until_said="--settle takes a number" run_once -e 'VELMORA_OPTIONS=--settle=1;touch${IFS}/recordings/ran' -v "$rec:/recordings"
[[ $status == 2 && $out == *"--settle takes a number"* && -n $paused ]] ||
    fail "--settle=1;touch...: status $status, paused: ${paused:-no}, said: $out"
only_these "$rec"
# Without a volume at /recordings there is nothing to watch.
run_once
[[ $status == 2 && $out == *"nothing is mounted at /recordings"* && -n $paused ]] ||
    fail "without a volume: status $status, paused: ${paused:-no}, said: $out"
# Given a command, the image runs it instead of the watch, as PUID:PGID.
copy_in "$tmp/old.avi" "$rec" old.avi
run_once -e PUID=$user -e PGID=$group -v "$rec:/recordings" -- velmora-cli --backup --preset mjpeg /recordings
[[ $status == 0 && $out == *'patched: /recordings/old.avi'* ]] || fail "velmora-cli as the command: status $status, said: $out"
owner_is_user "$rec/old.avi" "$rec/old_bak.avi"
rm -f "$rec/old.avi" "$rec/old_bak.avi"
# A refusal before a command given to the image ends it at once: nothing
# restarts a command.
containers+=(velmora-check-command)
pm rm -f -t 0 velmora-check-command >/dev/null 2>&1 || true
status=0
timeout 50 podman --root "$work/store" --runroot "$work/run" run --name velmora-check-command --network=none \
    -e PUID=x -v "$rec:/recordings" "$image" velmora-cli --version >"$tmp/command.out" 2>&1 || status=$?
[[ $status == 2 && $(<"$tmp/command.out") == *"PUID must be a number"* ]] ||
    fail "a refusal before a command: status $status (124: it paused), said: $(<"$tmp/command.out")"
# Started as another user than root, it cannot become PUID:PGID.
run_once --user 4242:4242 -v "$rec:/recordings"
[[ $status == 2 && $out == *"leave the container's user unset"* && -n $paused ]] ||
    fail "as --user 4242:4242: status $status, paused: ${paused:-no}, said: $out"

# --- compose.yaml, run by podman-compose --------------------------------------

if ! command -v podman-compose >/dev/null; then
    echo "podman-compose is missing (build.sh installs it): compose.yaml was not run"
    exit 0
fi
# As a NAS owner runs it: compose.yaml with a .env beside it, which sets
# every setting docs/nas.md names; each is seen to take effect. No
# network_mode: the container is on a network of its own that leads
# nowhere.
rec=$(recordings)
project=velmora-check
containers+=(velmora-watch)
mkdir "$tmp/compose"
cp "$source/compose.yaml" "$tmp/compose/compose.yaml"
cat >"$tmp/compose/.env" <<EOF
RECORDINGS=$rec
PUID=$user
PGID=$group
TZ=Asia/Kolkata
UMASK=027
VELMORA_PRESET=auto-audio
VELMORA_OPTIONS=--backup --mp4
EOF
compose() {
    (cd "$tmp/compose" && env -u RECORDINGS -u PUID -u PGID -u TZ -u UMASK -u VELMORA_PRESET -u VELMORA_OPTIONS \
        podman-compose --podman-path "$work/podman" -p $project "$@") >>"$work/compose.log" 2>&1
}
: >"$work/compose.log"
# The image that `build: .` would make, under compose.yaml's name for it.
pm tag "$image" localhost/velmora-watch:latest
# Recordings there before the start (the first pass), and one after: every
# kind of conversion and copy inside the image (MJPEG re-tagged and
# encoded to H.264 for its copy, H.264 with a recorder's sound converted
# and copied, H.265 copied).
copy_in "$tmp/old.avi" "$rec" before.avi
copy_in "$tmp/new-mulaw.avi" "$rec" new.avi
copy_in "$tmp/hevc.avi" "$rec" hevc.avi
compose up -d || fail "podman-compose up failed: $(tail -20 "$work/compose.log")"
wait_log velmora-watch "velmora: watching /recordings as user $user:$group (umask 027, TZ Asia/Kolkata): velmora-cli --watch --preset=auto-audio --backup --mp4 -- /recordings"
copy_in "$tmp/old.avi" "$rec" after.avi
for f in before.avi new.avi hevc.avi after.avi; do
    wait_log velmora-watch "/recordings/$f"
done
for f in before.avi after.avi; do
    [[ $(line_of velmora-watch $f) == "backed up: /recordings/$f -> /recordings/${f%.avi}_bak.avi; patched (\"qIVG\" at byte "*' -> "MJPG"); made a playable copy'*'(video re-encoded to H.264, sound to AAC)' ]] ||
        fail "compose: $f: $(line_of velmora-watch $f)"
    cmp -s "$tmp/old.avi" "$rec/${f%.avi}_bak.avi" || fail "compose: ${f%.avi}_bak.avi is not the recording as it was"
    [[ $(video_tag "$rec/$f") == MJPG ]] || fail "compose: $f reads as $(video_tag "$rec/$f")"
done
[[ $(line_of velmora-watch new.avi) == 'converted: /recordings/new.avi; '*'"q264" at byte '*' -> "H264"'*'video copied, sound to AAC)' ]] ||
    fail "compose: new.avi: $(line_of velmora-watch new.avi)"
cmp -s "$tmp/new-mulaw.avi" "$rec/new.avi.bak" || fail "compose: new.avi.bak is not the recording as it was"
[[ $(video_tag "$rec/new.avi") == H264 && $(codec_of "$rec/new.avi" a) != pcm_mulaw ]] ||
    fail "compose: new.avi reads as $(video_tag "$rec/new.avi") with $(codec_of "$rec/new.avi" a) sound"
[[ $(line_of velmora-watch hevc.avi) == *'made a playable copy'*'(H.265 video copied, sound to AAC)' ]] ||
    fail "compose: hevc.avi: $(line_of velmora-watch hevc.avi)"
for copy in before:h264 after:h264 new:h264 hevc:hevc; do
    mp4=$rec/${copy%%:*}.mp4
    [[ $(codec_of "$mp4" v) == "${copy#*:}" && $(codec_of "$mp4" a) == aac ]] ||
        fail "compose: $mp4 holds $(codec_of "$mp4" v) and $(codec_of "$mp4" a)"
done
owner_is_user "$rec"/*
# UMASK reached the watch: what it makes is not for others.
for made in "$rec"/*_bak.avi "$rec"/*.mp4; do
    (($(stat -c 0%a "$made") & 07)) && fail "compose: $made is $(stat -c %a "$made") under umask 027"
done
# TZ: every line's time is India's.
times_ok velmora-watch '[+]05:30'
# Off the network: on the project's internal network, with no way out.
[[ $(pm network inspect -f '{{.Internal}}' ${project}_offline 2>/dev/null) == true ]] ||
    fail "compose: the network ${project}_offline is not internal: $(pm network inspect ${project}_offline 2>&1 | head -20)"
routes=$(pm exec velmora-watch cat /proc/net/route) || fail "compose: cannot read the container's routes"
awk 'NR > 1 && $2 == "00000000" { found = 1 } END { exit !found }' <<<"$routes" &&
    fail "compose: the container has a default route: $routes"
compose stop || fail "podman-compose stop failed: $(tail -20 "$work/compose.log")"
[[ $(exit_code velmora-watch) == 0 ]] || fail "compose: stopped, the watch ended with $(exit_code velmora-watch)"
# Each file told of once, also counting what the stop printed.
for f in before.avi new.avi hevc.avi after.avi; do
    line_of velmora-watch $f >/dev/null
done
compose down || fail "podman-compose down failed: $(tail -20 "$work/compose.log")"
only_these "$rec" before.avi before_bak.avi before.mp4 after.avi after_bak.avi after.mp4 new.avi new.avi.bak new.mp4 \
    hevc.avi hevc.mp4
echo "PASS"
