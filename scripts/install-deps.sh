#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Quick when all are there; apt-get runs only for what is missing.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config ccache lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  liballegro4-dev libasound2-dev alsa-utils
  qt6-base-dev libgl-dev fonts-dejavu-core fonts-liberation2
  xvfb xauth xdotool x11-utils imagemagick libx11-dev
  dpkg-dev file man-db
  clang libclang-rt-dev bc
  libmosquitto-dev nlohmann-json3-dev mosquitto mosquitto-clients openssl
  libfftw3-dev libcpp-httplib-dev libjs-chart.js prometheus chromium librsvg2-bin libxml2-utils
  libtomlplusplus-dev libcurl4-openssl-dev libprotobuf-dev protobuf-compiler libsnappy-dev
  victoria-metrics influxdb
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
