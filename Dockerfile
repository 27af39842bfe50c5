# SPDX-License-Identifier: GPL-3.0-or-later
# velmora-cli's watch for a NAS's container manager: built from this source
# alone, by docker or podman:
#
#   docker build -t velmora-watch .
#   podman build --format docker -t velmora-watch .   (keeps the HEALTHCHECK)
#
# docs/nas.md tells how to run it; compose.yaml is an example to start from.

# The first stage builds velmora-cli without the window (no Qt) and installs
# it as the Debian package lays it out, stripped, into /out.
FROM debian:bookworm-slim AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build \
 && apt-get clean && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELMORA_BUILD_GUI=OFF -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON \
 && cmake --build /build \
 && DESTDIR=/out cmake --install /build --component cli --prefix /usr --strip \
 && install -D -m 0755 packaging/image/entrypoint /out/usr/libexec/velmora/image-entrypoint \
 && install -D -m 0755 packaging/image/healthcheck /out/usr/libexec/velmora/image-healthcheck

# The image that runs: Debian's ffmpeg without its recommended packages, tini
# as the first process (it hands SIGTERM on to the watch and reaps), tzdata
# for TZ. util-linux's setpriv, which drops to PUID:PGID, is in the base.
#
# Left out as dpkg installs them: the graphics drivers that ffmpeg's
# libraries pull in (Mesa's DRI, VA-API and VDPAU drivers) and the LLVM and
# Z3 that only those drivers load. Nothing links them; they are opened with
# dlopen to run filters and codecs on a GPU, which a container here has none
# of and no conversion or copy uses. The libraries ffmpeg links directly load
# at each start, and stay.
FROM debian:bookworm-slim
RUN printf 'path-exclude %s\n' '/usr/lib/*/dri/*' '/usr/lib/*/vdpau/*' '/usr/lib/*/libLLVM*' \
      '/usr/lib/*/libz3.so*' >/etc/dpkg/dpkg.cfg.d/velmora-no-gpu-drivers \
 && apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ffmpeg tini tzdata \
 && apt-get clean && rm -rf /var/lib/apt/lists/*
COPY --from=build /out/ /
# The folder of the recordings is mounted here. No VOLUME: without a mount the
# entrypoint refuses to start instead of watching an empty folder of its own.
RUN mkdir /recordings
ENV PUID=1000 PGID=1000 UMASK=022 TZ=Etc/UTC VELMORA_PRESET=auto VELMORA_OPTIONS=
# Healthy while the watch runs and still follows the folder mounted at
# /recordings (see the script).
HEALTHCHECK --interval=60s --timeout=10s --start-period=20s --retries=2 \
  CMD ["/usr/libexec/velmora/image-healthcheck"]
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/tini", "--", "/usr/libexec/velmora/image-entrypoint"]
