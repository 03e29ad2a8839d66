#!/usr/bin/env bash
# Installs the packages of dist/ (scripts/package.sh) into a fresh, minimal Debian root that holds
# none of the build's packages, and checks them there as a user of the machine would: the installed
# host runs, the consumer example builds against the development package (pkg-config and CMake), the
# dumper service runs socket-activated and writes the dump of a crashing consumer, the units pass
# systemd-analyze verify, and a purge leaves nothing of the packages behind. Needs root and the
# Debian archive.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "install_check.sh: skipped, it needs root (mmdebstrap into a folder, chroot)" >&2
  exit 0
fi
ls dist/*.deb >/dev/null
root=$(mktemp -d /tmp/pelbase-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
rm -rf "$root"
mkdir -p build
cp -r examples/consumer bench/init_tool.c dist/
cp scripts/install_check_inside.sh dist/
mmdebstrap --variant=apt --mode=root --quiet \
  --customize-hook='mkdir -p "$1/tmp/dist"' \
  --customize-hook='sync-in dist /tmp/dist' \
  --customize-hook='chroot "$1" bash /tmp/dist/install_check_inside.sh' \
  bookworm "$root" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main"
rm -rf dist/consumer dist/init_tool.c dist/install_check_inside.sh
echo "Installed, used and purged in a fresh root."
