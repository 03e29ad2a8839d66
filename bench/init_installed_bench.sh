#!/usr/bin/env bash
# First init + free (bench/init_tool.c) of the installed library, in a fresh Debian root where the
# packages of dist/ are installed (mmdebstrap empties /tmp, so the tool goes to /usr/local/bin),
# against the same build's library in a sandbox installation, alternating, N runs each (default
# 100). Root and the Debian archive; build the packages first:
#   PELBASE_DEB_TESTS=1 bash scripts/package.sh && sudo bash bench/init_installed_bench.sh 100
set -euo pipefail
n=${1:-100}
cd "$(dirname "$0")/.."
dist=${DIST:-$PWD/dist}
build=${BIN:-$PWD/debian/build/bin}
root=$(mktemp -d /tmp/pelbase-init-root.XXXXXX)
sandbox=$(mktemp -d /tmp/pelbase-init-sandbox.XXXXXX)
debs=$(mktemp -d /tmp/pelbase-init-debs.XXXXXX)
rm -rf "$root"
v=$(dpkg-deb -f $dist/libpelbase1_*_amd64.deb Version)
export debs tool="$PWD/bench/init_tool.c"
cp $dist/libpelbase1_${v}_amd64.deb $dist/libpelbase-dev_${v}_amd64.deb $dist/pelbase_${v}_amd64.deb "$debs"/
mmdebstrap --variant=apt --mode=root --quiet --include=gcc,libc6-dev,pkg-config \
  --customize-hook='mkdir -p "$1/tmp/debs"' --customize-hook='cp "$debs"/*.deb "$1/tmp/debs/"' \
  --customize-hook='cp "$tool" "$1/tmp/"' \
  --customize-hook='chroot "$1" sh -c "apt-get install -y -qq /tmp/debs/*.deb >/dev/null && gcc -O2 -o /usr/local/bin/init_tool /tmp/init_tool.c \$(pkg-config --cflags --libs pelbase)"' \
  bookworm "$root" "deb http://deb.debian.org/debian bookworm main" "deb http://deb.debian.org/debian-security bookworm-security main"
gcc -O2 -Iinclude -o "$sandbox/init_tool" bench/init_tool.c -L$build -lpelbase -Wl,-rpath,$build
"$build/pelbase" setup --root "$sandbox" --local-services >/dev/null
mount -t proc proc "$root/proc"
trap 'umount "$root/proc"; rm -rf "$root" "$sandbox" "$debs"' EXIT
for _ in $(seq "$n"); do
  echo "installed $(chroot "$root" /usr/local/bin/init_tool)"
  echo "sandbox $(PELBASE_ROOT="$sandbox" "$sandbox/init_tool")"
done | python3 -c '
import sys, statistics
d = {}
for l in sys.stdin:
    k, a, b = l.split()
    d.setdefault(k, []).append(float(a) + float(b))
for k, v in d.items():
    v.sort()
    print(f"{k}: init+free median {statistics.median(v):.0f} us, p90 {v[int(len(v)*0.9)]:.0f} us over {len(v)} runs")
ratio = statistics.median(d["installed"]) / statistics.median(d["sandbox"])
print(f"installed/sandbox median ratio {ratio:.2f}")
'
