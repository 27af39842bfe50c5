#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets up a Debian 12 machine for Velmora, builds it, and then either starts
# the program (`./build.sh run`: only what the window and velmora-cli need is
# installed, and only those two are built, into build/bin) or runs the whole
# test suite (`./build.sh test`: the suite's packages too, everything built):
# once on the normal build, once on the generic POSIX build (what macOS gets),
# once built with the sanitizers, then the fuzz targets for a bounded time,
# then velmora-cli built by clang with libc++ under the tests that run it.
set -euo pipefail

cd "$(dirname "$0")"
mode=${1:-run}
build_dir=${VELMORA_BUILD_DIR:-build}

# What building and running the window and velmora-cli needs, and making
# their Debian packages (`cmake --build build --target package`): this is all
# that `./build.sh run` installs.
packages=(
  build-essential cmake ninja-build
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # The window's icons are drawn from their SVG sources when it is built.
  librsvg2-bin
  # What the conversion and the MP4 copy run.
  ffmpeg
  # `man -l docs/velmora-cli.1` before the packages are installed.
  groff-base man-db
  # CPack reads the programs' library dependencies with these.
  dpkg-dev file
)
# What the whole test suite needs besides (`./build.sh test`).
test_packages=(
  pkg-config git util-linux binutils
  appstream desktop-file-utils gdb xvfb xauth x11-utils xdotool
  bash-completion lintian
  # systemd-analyze reviews the sandbox of the watch's unit file.
  systemd
  # test_showinfolder gives the window a session bus of its own.
  dbus-daemon
  # Headless Chromium plays the MP4 copies in a page (test_browserplay).
  chromium
  # test_image builds and runs the watch's image: podman (with runc), a base
  # made by debootstrap, compose.yaml run by podman-compose.
  podman runc debootstrap podman-compose
  # xfs_io shuts a file system down under a run (the power-cut test).
  xfsprogs
  # sshd on the loopback address and sshfs: one share mounted twice.
  openssh-server sshfs
  # Debian's default clang and the runtime that goes with it (libFuzzer and
  # the sanitizers), whichever version that is.
  clang libclang-rt-dev
  # clang with LLVM's C++ library, the one macOS has: the core and velmora-cli
  # are built against it as well.
  libc++-dev libc++abi-dev
  # Reads the property lists macOS reads (the bundle's, the watch's launchd job).
  libplist-utils
  # clang's Mach-O linker and lipo: a program carrying the version block is
  # linked for macOS and read back.
  lld llvm
)
case "$mode" in
  run) ;;
  test) packages+=("${test_packages[@]}") ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  # Through env, so the setting reaches apt-get past sudo.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# One build folder for both commands: `run` builds in it only the two
# programs (into $build_dir/bin), `test` goes on from there with the rest.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

case "$mode" in
  run)
    cmake --build "$build_dir" --target velmora velmora-cli
    exec "$build_dir/bin/velmora" "${@:2}"
    ;;
  test)
    # 1. The suite on the build that ships.
    cmake --build "$build_dir"
    ctest --test-dir "$build_dir" --output-on-failure --timeout 900 "${@:2}"

    # 2. The generic POSIX side of src/core/system (what macOS and the BSDs
    #    build), with the names of Linux's own interfaces poisoned in every
    #    other source, under the same suite; a case that needs one of Linux's
    #    interfaces skips and names it (docs/development.md lists them).
    cmake -S . -B "$build_dir-posix" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_PLATFORM=posix
    cmake --build "$build_dir-posix"
    ctest --test-dir "$build_dir-posix" --output-on-failure --timeout 900 "${@:2}"

    # 3. The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
    #    the first finding fails its test.
    cmake -S . -B "$build_dir-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON \
      -DVELMORA_BUILD_BENCH=OFF
    cmake --build "$build_dir-asan"
    ctest --test-dir "$build_dir-asan" --output-on-failure --timeout 900 "${@:2}"

    # 4. The libFuzzer targets (clang), a bounded session each; docs/development.md
    #    tells how to run a longer one.
    cmake -S . -B "$build_dir-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_FUZZ=ON -DVELMORA_FUZZ_SECONDS="${VELMORA_FUZZ_SECONDS:-30}"
    cmake --build "$build_dir-fuzz"
    ctest --test-dir "$build_dir-fuzz" --output-on-failure --timeout 900 --parallel 2 "${@:2}"

    # 5. The core and velmora-cli built by clang against LLVM's libc++ (the
    #    C++ library of macOS), then run by the tests that drive velmora-cli.
    #    Those tests link Qt, which is built against GCC's library, so they are
    #    built apart by the default compiler and handed the libc++ program.
    cmake -S . -B "$build_dir-libcxx" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
      -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DVELMORA_BUILD_GUI=OFF -DBUILD_TESTING=OFF
    cmake --build "$build_dir-libcxx" --target velmora-cli
    libcxx_cli="$(cd "$build_dir-libcxx/bin" && pwd)/velmora-cli"
    if ! readelf -d "$libcxx_cli" | grep -q 'libc++\.so'; then
      echo "$libcxx_cli does not use libc++" >&2
      exit 1
    fi
    cmake -S . -B "$build_dir-libcxx-tests" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELMORA_BUILD_GUI=OFF -DVELMORA_CLI_UNDER_TEST="$libcxx_cli"
    cmake --build "$build_dir-libcxx-tests"
    ctest --test-dir "$build_dir-libcxx-tests" --output-on-failure --timeout 900 -L velmora-cli "${@:2}"
    ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
