#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the test peers need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # testing, benchmarks, fuzzing and the format check
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format
  # libraries the product links or includes (TCLAP, RapidXml and tl::expected are header-only)
  libssl-dev zlib1g-dev libexpat1-dev libfmt-dev nlohmann-json3-dev libjsoncpp-dev libicu-dev
  libboost1.81-dev libboost-url1.81-dev libtclap-dev libprotobuf-c-dev protobuf-c-compiler
  qtbase5-dev qtdeclarative5-dev
  libpcsclite-dev libxrandr-dev librapidxml-dev libexpected-dev
  # for the USB subsystem, not built yet: nothing links it today
  libusb-1.0-0-dev
  # test peers and oracles
  openssl ca-certificates gnutls-bin socat nginx-light curl iproute2 faketime idn2 libidn2-dev locales
  crudini jq libxml2-utils ffmpeg python3 python3-cryptography
  pcscd vsmartcard-vpcd xvfb x11-xserver-utils xcvt edid-decode
  python3-jwt python3-bitstring protobuf-compiler iperf3
)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
