#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the benchmarks if needed, runs them all and prints one table of
# ratios, each measured against its baseline in the same run.
#
#   bench/run.sh [--quick]
#
# VELMORA_BUILD_DIR names the build folder (default: build), VELMORA_BENCH_DIR
# the folder for the generated data (default: <build>/bench-data; it needs a
# few GB free and should be on the disk people keep recordings on, not a
# tmpfs). --quick runs small sizes, to see that everything works. Run as root
# for the cold-cache rows of bench_cold; as anyone else they are skipped.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
data=${VELMORA_BENCH_DIR:-$build/bench-data}
quick=0
[ "${1:-}" = "--quick" ] && quick=1

# The benchmarks are off in a build unless asked for; this asks.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_BENCH=ON
else
  cmake -S "$root" -B "$build" -DVELMORA_BUILD_BENCH=ON
fi
cmake --build "$build" -j2 --target bench_patch bench_patch_x11 bench_intake bench_backup bench_backuprun bench_convert bench_mp4copy bench_startup bench_cold bench_watch bench_flush
mkdir -p "$data"

if ((quick)); then
  patch_args=(--files 1000 --rounds 3 --big-files 3 --big-mib 20 --big-rounds 2)
  patch_x11_args=(--files 1000 --rounds 3)
  intake_args=(--folders 100 --files-per-folder 100 --rounds 3)
  backup_args=(--files 2 --size-mib 128 --rounds 2)
  backuprun_args=(--files 200 --rounds 2)
  convert_args=(--files 16 --short-seconds 2 --long-seconds 20 --rounds 2)
  mp4copy_args=(--files 16 --seconds 5 --rounds 2)
  cold_args=(--files 2000 --folders 20 --rounds 2)
  watch_args=(--files 2000 --folders 20 --rounds 2 --churn-rounds 2 --churn-files 500)
  flush_args=(--files 2000 --rounds 2)
  startup_runs=5
else
  patch_args=(--files 20000 --rounds 15 --big-files 20 --big-mib 50 --big-rounds 3)
  patch_x11_args=(--files 20000 --rounds 9)
  intake_args=(--folders 1000 --files-per-folder 100 --rounds 11)
  backup_args=(--files 4 --size-mib 768 --rounds 3)
  backuprun_args=(--files 2000 --rounds 5)
  convert_args=(--files 200 --short-seconds 5 --long-seconds 60 --rounds 3)
  mp4copy_args=(--files 64 --seconds 30 --rounds 3)
  cold_args=(--files 20000 --folders 200 --rounds 5 --sweep 4,8,32,64)
  watch_args=(--files 100000 --folders 1000 --rounds 3 --churn-rounds 20 --churn-files 10000)
  flush_args=(--files 20000 --rounds 5)
  startup_runs=20
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
bench() { "$@" | tee -a "$log"; }

export QT_QPA_PLATFORM=offscreen QT_QPA_OFFSCREEN_NO_GLX=1
# The patch runs against their floors on all processors and on two.
two=()
command -v taskset >/dev/null && two=(taskset -c 0,1)
bench "$build/bench/bench_patch" --dir "$data" "${patch_args[@]}"
((${#two[@]})) && bench "${two[@]}" "$build/bench/bench_patch" --dir "$data" "${patch_args[@]}" --big-files 0
# The patch run through the real window on an X server, driven by xdotool.
if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
  bench xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    "$build/bench/bench_patch_x11" --dir "$data" "${patch_x11_args[@]}"
  # The same on two processors.
  ((${#two[@]})) && bench "${two[@]}" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    "$build/bench/bench_patch_x11" --dir "$data" "${patch_x11_args[@]}"
else
  echo "xvfb-run or xdotool missing: the patch run under X is left out" >&2
fi
bench "$build/bench/bench_intake" --dir "$data" "${intake_args[@]}"
bench "$build/bench/bench_backup" --dir "$data" "${backup_args[@]}"
bench "$build/bench/bench_backuprun" --dir "$data" "${backuprun_args[@]}"
bench "$build/bench/bench_convert" --dir "$data" "${convert_args[@]}"
bench "$build/bench/bench_mp4copy" --dir "$data" "${mp4copy_args[@]}"
# Cold-cache rows need root (the page cache is dropped before each run).
bench "$build/bench/bench_cold" --dir "$data" "${cold_args[@]}"
bench "$build/bench/bench_watch" --dir "$data" "${watch_args[@]}"
# The patch run's flush of each file, on the pool's threads and one at a time.
bench "$build/bench/bench_flush" --dir "$data" "${flush_args[@]}"
bench "$build/bench/bench_flush" --dir "$data" "${flush_args[@]}" --jobs 1
bench "$build/bench/bench_startup" --runs "$startup_runs"
if command -v xvfb-run >/dev/null; then
  QT_QPA_PLATFORM=xcb bench xvfb-run -a "$build/bench/bench_startup" --runs "$startup_runs"
fi

echo
echo "Date: $(date)"
echo "Cores: $(nproc)"
echo "Memory:"
free -h | sed 's/^/    /'
echo
echo "| Measure | Velmora | Baseline | Ratio | Target | Met |"
echo "|---|---|---|---|---|---|"
grep '^ROW|' "$log" | sed 's/^ROW//; s/$/|/'
