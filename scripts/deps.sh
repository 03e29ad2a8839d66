#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang pkg-config binutils
  libsqlite3-dev libssl-dev zlib1g-dev liblzma-dev libmsgsl-dev libspdlog-dev libacl1-dev libpugixml-dev
  libcurl4-openssl-dev protobuf-compiler libprotobuf-dev libjsoncpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev acl libcpp-httplib-dev tinyproxy curl time
  locales libfontconfig-dev
  libfreetype-dev fonts-dejavu-core
  libboost-dev gdb libdw-dev
  unzip python3 p7zip-full libxml2-utils
  libdeflate-dev pigz zip
  iproute2 libarchive-tools
  help2man debhelper lintian mmdebstrap systemd
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The locales of the language modules (German and English) and of the East Asian date formats the
# tests check (Simplified and Traditional Chinese, Japanese): a fresh machine has only C and POSIX.
# Generated through /etc/locale.gen so that every process finds them without LOCPATH.
need_locales=()
for l in de_DE en_US zh_CN zh_TW ja_JP; do
  locale -a 2>/dev/null | grep -qix "$l.utf-\?8" || need_locales+=("$l")
done
if ((${#need_locales[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  for l in "${need_locales[@]}"; do
    $sudo sed -i "s/^# *\($l\.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    grep -q "^$l.UTF-8 UTF-8" /etc/locale.gen || echo "$l.UTF-8 UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
  done
  $sudo locale-gen >/dev/null
fi
