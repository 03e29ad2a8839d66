#!/usr/bin/env bash
# Runs inside the fresh root of install_check.sh, with the packages and the consumer in /tmp/dist.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
fail() { echo "FAIL: $*" >&2; exit 1; }
cd /tmp/dist
version=$(dpkg-deb -f libpelbase1_*.deb Version)
program="/opt/Norve Software/Norve"

echo "== packages"
for p in libpelbase1 libpelbase-dev pelbase; do
  f=$(ls ${p}_"$version"_*.deb)
  printf '%-16s %8s bytes, installed %6s KiB\n' "$p" "$(stat -c %s "$f")" "$(dpkg-deb -f "$f" Installed-Size)"
done

echo "== install into the minimal root (only the packages' own dependencies)"
start=$(date +%s%N)
apt-get install -y -qq ./libpelbase1_"$version"_*.deb ./libpelbase-dev_"$version"_*.deb ./pelbase_"$version"_*.deb >/tmp/apt.log \
  || { cat /tmp/apt.log; fail "apt-get install"; }
echo "apt-get install: $(( ($(date +%s%N) - start) / 1000000 )) ms"

echo "== the installed host"
pelbase --version
pelbase info
[ -f /var/lib/pelbase/registry.db ] || fail "the first install made no installation"
"$program/vuDivo" --version

echo "== tools for the rest (compiler, CMake, pkg-config, systemd, man)"
apt-get install -y -qq --no-install-recommends gcc libc6-dev make cmake pkg-config systemd man-db >/tmp/apt-tools.log \
  || { cat /tmp/apt-tools.log; fail "installing the tools"; }

echo "== the units"
systemd-analyze verify /lib/systemd/system/pelbase-dumper.socket /lib/systemd/system/pelbase-dumper.service
systemd-analyze security --offline=true /lib/systemd/system/pelbase-dumper.service 2>/dev/null | tail -1 || true

echo "== the consumer against the development package"
cp -r consumer /tmp/consumer
make -s -C /tmp/consumer
cmake -S /tmp/consumer -B /tmp/consumer-cmake >/dev/null
cmake --build /tmp/consumer-cmake >/dev/null
for c in /tmp/consumer/consumer /tmp/consumer-cmake/consumer; do
  out=$("$c")
  echo "$c: $(tr '\n' ' ' <<<"$out")"
  grep -qx 'language: 1033' <<<"$out" || fail "$c: $out"
done

echo "== first init of the installed library (init_tool, 50 runs)"
gcc -O2 -o /tmp/init_tool init_tool.c $(pkg-config --cflags --libs pelbase)
for _ in $(seq 50); do /tmp/init_tool; done | awk '{ print $1 + $2 }' | sort -n \
  | awk '{ a[NR] = $1 } END { print "init+free median " a[int((NR + 1) / 2)] " us over " NR " runs" }'

echo "== the dumper service, socket-activated, and a crashing consumer"
address=$("$program/vuDivo" --address)
grep -qF "ListenSequentialPacket=@$address" /lib/systemd/system/pelbase-dumper.socket || fail "socket unit names another socket"
systemd-socket-activate --seqpacket -l "@$address" "$program/vuDivo" --serve >/tmp/service.log 2>&1 &
activator=$!
# The service must not outlive the check, whatever way it ends.
trap 'kill "$activator" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q "Listening on" /tmp/service.log && break; sleep 0.1; done
log="/var/lib/Norve Software/Norve/log"
/tmp/consumer/consumer crash >/dev/null 2>&1 && fail "the consumer did not crash"
for _ in $(seq 100); do [ -n "$(find "$log" -name '*dmp')" ] && break; sleep 0.1; done
kill "$activator" 2>/dev/null || true
wait "$activator" 2>/dev/null || true
cat /tmp/service.log
grep -q "dumped process" /tmp/service.log || fail "the service wrote no dump"
ls -l "$log" | grep 'dmp$' || fail "no dump in $log"

echo "== remove keeps the data, purge leaves nothing"
arch=$(dpkg --print-architecture)
dpkg --remove pelbase "libpelbase-dev:$arch" "libpelbase1:$arch" >/dev/null
[ -f /var/lib/pelbase/registry.db ] || fail "remove took the config store"
[ -d "$log" ] || fail "remove took the log folder"
dpkg --purge pelbase "libpelbase-dev:$arch" "libpelbase1:$arch" >/dev/null
dpkg -l | grep -q pelbase && fail "packages still known to dpkg: $(dpkg -l | grep pelbase)"
# Users' own data in their home folders is theirs, not the packages'; man-db keeps its own cache of
# formatted pages (systemd-analyze verify read vuDivo(8)).
left=$(find / -xdev \( -path /tmp -o -path /proc -o -path /root -o -path /home -o -path /var/cache/apt -o -path /var/lib/apt \
                       -o -path /var/cache/man \) -prune -o \
            \( -iname '*pelbase*' -o -name '*Norve*' -o -name '*vuDivo*' \) -print)
[ -z "$left" ] || fail "left after purge: $left"
echo "nothing left after purge"
