#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache mold
  clang libclang-rt-14-dev
  libboost1.81-dev
  libturbojpeg0-dev
  libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  gstreamer1.0-libav
  libtomlplusplus-dev libfmt-dev
  libssl-dev libzstd-dev
  libzip-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  openssl procps iproute2 net-tools util-linux
  valgrind  # scripts/idle-code-order.sh profiles the idle daemon with it
  chromium  # plays the development server's WebRTC test page in the whole-path test
  openssh-server openssh-client  # the terminal and transfer benchmarks compare with ssh and scp to a private sshd
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
