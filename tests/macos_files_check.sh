#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The files macOS reads, checked without a Mac: Velmora.app's Info.plist as
# the build writes it, and the watch's launchd job beside its systemd unit.
# Each is read by plistutil (libplist, not Apple's parser, but as strict
# about the format); the launchd job's arguments are then given to the built
# velmora-cli, which must take them and watch (on the posix build too,
# through its polling source). Skipped (77) without plistutil.
#
#   macos_files_check.sh CMAKE SOURCE_DIR VERSION PLISTUTIL VELMORA_CLI
set -euo pipefail

cmake=$1 source=$2 version=$3 plistutil=$4 cli=$5
if [ -z "$plistutil" ]; then
  echo "plistutil not found: skipped (Debian package libplist-utils)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# plistutil ends with status 0 even when it cannot read its input; only a
# written output tells that it could. The XML it writes back from the binary
# form has one element a line, tab-indented by depth.
normalised() {
  rm -f "$work/plist.bin"
  "$plistutil" -i "$1" -o "$work/plist.bin" 2>&1
  [ -s "$work/plist.bin" ] || return 1
  "$plistutil" -i "$work/plist.bin" -o "$2"
}

# The element after <key>$2</key> at the top of the dictionary in file $1.
value() {
  awk -v key="$2" '
    found { sub(/^\t/, ""); print; exit }
    $0 == "\t<key>" key "</key>" { found = 1 }' "$1"
}

# --- Info.plist -------------------------------------------------------------
"$cmake" -DVERSION="$version" -DOUT="$work/Info.plist" -P "$source/cmake/WriteInfoPlist.cmake"
if grep -n '\${' "$work/Info.plist"; then
  fail "Info.plist keeps a value the build does not fill in"
fi
if ! normalised "$work/Info.plist" "$work/info.xml"; then
  fail "plistutil cannot read Info.plist"
else
  three=$(echo "$version" | cut -d. -f1-3)
  for key in CFBundleVersion CFBundleShortVersionString; do
    got=$(value "$work/info.xml" "$key")
    if ! [[ "$got" =~ ^\<string\>[0-9]+(\.[0-9]+){0,2}\</string\>$ ]]; then
      fail "$key is $got, not at most three numbers"
    elif [ "$got" != "<string>$three</string>" ]; then
      fail "$key is $got, not the first three numbers of $version"
    fi
  done
  for pair in CFBundleExecutable=Velmora CFBundleIdentifier=org.velmora.Velmora CFBundlePackageType=APPL; do
    got=$(value "$work/info.xml" "${pair%%=*}")
    [ "$got" = "<string>${pair#*=}</string>" ] || fail "${pair%%=*} is $got, not ${pair#*=}"
  done
  echo "Info.plist: CFBundleVersion $(value "$work/info.xml" CFBundleVersion)"
fi

# --- the watch's launchd job --------------------------------------------------
job=$source/src/cli/launchd/org.velmora.watch.plist
unit=$source/src/cli/systemd/velmora-watch@.service
if ! normalised "$job" "$work/job.xml"; then
  fail "plistutil cannot read the launchd job"
  exit 1
fi
arguments=()
while IFS= read -r line; do
  arguments+=("$line")
done < <(awk '
  /^\t<key>ProgramArguments<\/key>$/ { inside = 1; next }
  inside && /^\t<\/array>$/ { exit }
  inside && /^\t\t<string>/ { sub(/^\t\t<string>/, ""); sub(/<\/string>$/, ""); print }' "$work/job.xml")
if [ "${#arguments[@]}" -lt 3 ] || [ "${arguments[0]}" != /Applications/Velmora.app/Contents/MacOS/velmora-cli ]; then
  fail "the launchd job does not start velmora-cli inside the bundle: ${arguments[*]}"
  exit 1
fi
# The same watch as the systemd unit's, with its default options.
unit_options=$(sed -n 's/^Environment="VELMORA_WATCH_OPTIONS=\(.*\)"$/\1/p' "$unit")
[ "${arguments[*]:1}" = "--watch $unit_options -- ${arguments[-1]}" ] ||
  fail "the launchd job runs '${arguments[*]:1}', the systemd unit '--watch $unit_options -- FOLDER'"
# Restarted after a failure only, as the unit's Restart=on-failure, as often,
# and given as long to finish the file in hand.
[ "$(awk '/^\t<key>KeepAlive<\/key>$/ { k = 1 } k && /SuccessfulExit/ { getline; print; exit }' "$work/job.xml")" = $'\t\t<false/>' ] ||
  fail "KeepAlive does not restart the watch after a failure only"
restart=$(sed -n 's/^RestartSec=\([0-9]*\)s$/\1/p' "$unit")
[ "$(value "$work/job.xml" ThrottleInterval)" = "<integer>$restart</integer>" ] ||
  fail "ThrottleInterval is not the unit's RestartSec ($restart s)"
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)min$/\1/p' "$unit")
[ "$(value "$work/job.xml" ExitTimeOut)" = "<integer>$((stop * 60))</integer>" ] ||
  fail "ExitTimeOut is not the unit's TimeoutStopSec ($stop min)"

# velmora-cli takes the job's arguments (a folder of this machine in place of
# the Mac's) and watches until launchd's SIGTERM, then ends with status 0. A
# refused option would end it at once with status 2.
mkdir "$work/recordings"
"$cli" "${arguments[@]:1:${#arguments[@]}-2}" "$work/recordings" >"$work/out" 2>&1 &
watch=$!
for _ in $(seq 50); do
  kill -0 "$watch" 2>/dev/null || break
  sleep 0.1
done
if ! kill -TERM "$watch" 2>/dev/null; then
  wait "$watch" && status=0 || status=$?
  fail "velmora-cli ended by itself with status $status on the launchd job's arguments: $(cat "$work/out")"
else
  wait "$watch" && status=0 || status=$?
  [ "$status" -eq 0 ] || fail "velmora-cli ended with status $status on SIGTERM: $(cat "$work/out")"
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "launchd job: ${arguments[*]}"
