#!/usr/bin/env bash
# A full dump of a 300 MiB process: vuDivo against gcore and against the floor of reading the same
# mappings with process_vm_readv into a file (plain, and flushed to the disk as vuDivo flushes its
# dumps), in the same run, each N times (default 5) in turn.
# Build with the bench preset first:
#   cmake --preset bench && cmake --build --preset bench --target vuDivo dump_target vm_read_floor
#   bash bench/dump_bench.sh [N] [MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bench/bin
n=${1:-5}
mib=${2:-300}
work=$(mktemp -d "${TMPDIR:-/tmp}/dump_bench.XXXXXX")
target_pid=""
cleanup() {
  [ -n "$target_pid" ] && kill "$target_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
coproc TARGET { exec "$bin/dump_target" "$mib"; }
target_pid=$TARGET_PID
read -r _ <&"${TARGET[0]}"
echo "target: pid $target_pid, $mib MiB written ($(grep VmRSS /proc/$target_pid/status | tr -s ' '))"

timed() {  # prints the seconds the command took
  python3 -c 'import subprocess, sys, time
t = time.perf_counter()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print(time.perf_counter() - t)' "$@"
}
: > "$work/times"
for i in $(seq "$n"); do
  rm -f "$work"/*.core*
  echo "floor $(timed "$bin/vm_read_floor" "$target_pid" "$work/floor.core")" >> "$work/times"
  rm -f "$work"/*.core*
  echo "floor+sync $(timed "$bin/vm_read_floor" "$target_pid" "$work/floor.core" --sync)" >> "$work/times"
  rm -f "$work"/*.core*
  echo "vuDivo $(timed "$bin/vuDivo" --pid "$target_pid" --exception_ptr 0 --thread_id "$target_pid" --dump_level 1 \
      --handle_data 1 --dump_file "$work/vudivo.core" --comment bench)" >> "$work/times"
  size_vudivo=$(stat -c %s "$work/vudivo.core")
  rm -f "$work"/*.core*
  echo "gcore $(timed gcore -o "$work/gcore.core" "$target_pid")" >> "$work/times"
  size_gcore=$(stat -c %s "$work"/gcore.core.* 2>/dev/null || echo 0)
done
echo "dump sizes: vuDivo $size_vudivo bytes, gcore $size_gcore bytes"
python3 - "$work/times" <<'PY'
import sys, statistics
t = {}
for line in open(sys.argv[1]):
    name, secs = line.split()
    t.setdefault(name, []).append(float(secs))
med = {k: statistics.median(v) for k, v in t.items()}
for k in ("floor", "floor+sync", "vuDivo", "gcore"):
    print(f"{k:10s} median {med[k]*1000:8.1f} ms over {len(t[k])} runs (min {min(t[k])*1000:.1f} ms)")
print(f"vuDivo / floor = {med['vuDivo'] / med['floor']:.2f}   gcore / floor = {med['gcore'] / med['floor']:.2f}   "
      f"vuDivo / gcore = {med['vuDivo'] / med['gcore']:.2f}")
# vuDivo flushes the dump to the disk before naming it (a dump never appears half-written, even
# after a power failure); gcore and the plain floor leave it in the page cache.
print(f"vuDivo / (floor+sync) = {med['vuDivo'] / med['floor+sync']:.2f}")
PY
