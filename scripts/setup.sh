#!/usr/bin/env bash
# Installs every Debian package Ostrella needs to build, test and run.
# Idempotent: packages already present are not downloaded again.
set -euo pipefail

packages=(
  # build and test
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libcurl4-openssl-dev libpugixml-dev
  libpsl-dev publicsuffix libidn2-dev libproxy-dev libsecret-1-dev libssl-dev
  libasio-dev libsdbus-c++-dev libsdbus-c++-bin libsystemd-dev libpq-dev
  qt6-base-dev libcpp-httplib-dev libgmime-3.0-dev
  # fuzzing
  clang libfuzzer-14-dev
  # real peers in tests
  dovecot-pop3d openssl tinyproxy dbus dbus-bin gnome-keyring libsecret-tools curl socat
  postgresql nginx-light fetchmail mpop getmail6 neomutt thunderbird
  xvfb xauth trayer fonts-dejavu-core
  # the Debian package and its check in a throw-away Debian 12 root
  dpkg-dev fakeroot file lintian debootstrap librsvg2-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
