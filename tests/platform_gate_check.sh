#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Only src/core/system/linux/ may name an interface that Linux alone has.
# First the gate itself: each name that src/core/system/posix/withoutlinux.h
# poisons must be an error in a compile that forces that header, and code
# that names none must compile with it. Then every source of the program
# outside system/linux/ is compiled once more as this build compiles it, with
# the header forced (syntax only), and must not name /proc or /sys either.
# The posix build compiles everything with the header anyway; this brings
# the same gate to the Linux build's suite.
#
#   platform_gate_check.sh CXX HEADER SOURCE_DIR COMPILE_COMMANDS [LEFT_OUT...]
# LEFT_OUT: sources the posix build leaves out, not yet behind the seam.
set -euo pipefail

cxx=$1 header=$2 source=$3 commands=$4
shift 4
left_out=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

names=$(sed -n 's/^#pragma GCC poison //p' "$header" | tr -s ' ' '\n' | sed '/^$/d')
[ -n "$names" ] || fail "$header poisons no name"
printf 'int main() { return 0; }\n' >"$work/clean.cpp"
"$cxx" -std=c++20 -fsyntax-only -include "$header" "$work/clean.cpp" || fail "code that names nothing of Linux's does not compile with $header"
for name in $names; do
  printf 'void velmoraProbe() { (void)%s; }\n' "$name" >"$work/use.cpp"
  if "$cxx" -std=c++20 -fsyntax-only -include "$header" "$work/use.cpp" 2>"$work/err"; then
    fail "$name compiles with $header forced"
  elif ! grep -q poisoned "$work/err"; then
    fail "$name fails for another reason than the poison: $(head -3 "$work/err")"
  fi
done
echo "$(echo "$names" | wc -l) names poisoned"

# compile_commands.json as CMake writes it: "directory", "command" and
# "file" lines for each entry, in that order, strings escaped as in JSON.
unescape() { sed -e 's/^[^:]*: "//' -e 's/",\{0,1\}$//' -e 's/\\"/"/g' -e 's/\\\\/\\/g'; }
paste -d '\t' <(grep '^  "directory":' "$commands" | unescape) \
              <(grep '^  "command":' "$commands" | unescape) \
              <(grep '^  "file":' "$commands" | unescape) >"$work/entries"
checked=0
: >"$work/jobs"
while IFS=$'\t' read -r dir command file; do
  case "$file" in
    "$source"/src/*|"$source"/tools/*) ;;
    *) continue ;;
  esac
  case "$file" in "$source"/src/core/system/linux/*) continue ;; esac
  skip=0
  for out in "${left_out[@]}"; do
    [ "$file" = "$out" ] && skip=1
  done
  [ "$skip" -eq 0 ] || { echo "left out of the posix build, not checked: ${file#"$source"/}"; continue; }
  if grep -n '"/\(proc\|sys\)/' "$file"; then
    fail "${file#"$source"/} names /proc or /sys"
  fi
  # The object file is not written: syntax only.
  printf '%s\0%s -fsyntax-only -include %s\0' "$dir" "$command" "$header" >>"$work/jobs"
  checked=$((checked + 1))
done <"$work/entries"
[ "$checked" -gt 0 ] || fail "no source of the program found in $commands"

if ! xargs -0 -n 2 -P "${VELMORA_GATE_JOBS:-2}" sh -c 'cd "$1" && eval "$2"' sh <"$work/jobs" >"$work/compiles" 2>&1; then
  grep -E 'poisoned|error' "$work/compiles" | head -40 >&2
  fail "a source outside src/core/system/linux/ names an interface only Linux has"
fi
echo "$checked sources checked"
[ "$failures" -eq 0 ]
