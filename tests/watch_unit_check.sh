#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The unit for `velmora-cli --watch` runs sandboxed: systemd-analyze rates an
# instance of it (read from its file, not from a running system) at an
# exposure of 2.5 or less. Skipped (77) where systemd-analyze or its offline
# review is missing.
#
#   watch_unit_check.sh UNIT_TEMPLATE
set -euo pipefail

template=$1
analyze=$(command -v systemd-analyze || true)
if [ -z "$analyze" ]; then
  echo "systemd-analyze not found: skipped (Debian package systemd)"
  exit 77
fi
if ! "$analyze" security --help 2>/dev/null | grep -q -- '--offline'; then
  echo "this systemd-analyze cannot review a unit file offline: skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# An instance for a folder below /srv, as `systemd-escape --path` names it.
unit="$work/velmora-watch@srv-recordings.service"
cp "$template" "$unit"

out=$("$analyze" security --offline=yes --threshold=25 "$unit" 2>&1) && status=0 || status=$?
echo "$out" | grep -v '✓' || true
if [ "$status" -ne 0 ]; then
  echo "FAIL: exposure above 2.5" >&2
  exit 1
fi
exposure=$(echo "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
if [ -z "$exposure" ]; then
  echo "FAIL: no overall exposure level in the review" >&2
  exit 1
fi
echo "exposure $exposure (at most 2.5)"
