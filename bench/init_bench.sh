#!/usr/bin/env bash
# First basInitLibraryExt + basFreeLibraryExt in a fresh process: median and 90th percentile over
# N runs (default 200), in a sandbox installation. Beside it, in the same runs, the floor any such
# initialisation pays: the config store opened and one value read, and the three sibling modules
# loaded, in a fresh process with nothing else (init_floor_tool). Build with the bench preset first:
#   cmake --preset bench && cmake --build --preset bench && bash bench/init_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/bin
n=${1:-200}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
"$bin/pelbase" setup --root "$root" >/dev/null
export PELBASE_ROOT="$root"
for _ in $(seq "$n"); do
  "$bin/init_tool"
  "$bin/init_floor_tool" "$root/var/lib/pelbase/registry.db" "$bin" | sed 's/^/floor /'
done | python3 -c '
import sys, statistics
lines = [l.split() for l in sys.stdin if l.strip()]
rows = [tuple(map(float, l)) for l in lines if l[0] != "floor"]
floor = [tuple(map(float, l[1:])) for l in lines if l[0] == "floor"]
total = sorted(a + b for a, b in rows)
init = statistics.median(a for a, _ in rows)
free = statistics.median(b for _, b in rows)
print(f"runs {len(rows)}: init+free median {statistics.median(total):.0f} us, "
      f"p90 {total[int(len(total) * 0.9)]:.0f} us (init median {init:.0f} us, free median {free:.0f} us)")
store = statistics.median(a for a, _ in floor)
modules = statistics.median(b for _, b in floor)
both = statistics.median(a + b for a, b in floor)
print(f"floor: config store open and one read + three modules loaded, median {both:.0f} us "
      f"(store {store:.0f} us, modules {modules:.0f} us)")
'
