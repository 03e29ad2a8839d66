#!/usr/bin/env bash
# First basInitLibraryExt + basFreeLibraryExt in a fresh process: median and 90th percentile over
# N runs (default 200), in a sandbox installation. Build with the bench preset first:
#   cmake --preset bench && cmake --build --preset bench && bash bench/init_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/bin
n=${1:-200}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
"$bin/pelbase" setup --root "$root" >/dev/null
export PELBASE_ROOT="$root"
for _ in $(seq "$n"); do "$bin/init_tool"; done | python3 -c '
import sys, statistics
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
total = sorted(a + b for a, b in rows)
init = statistics.median(a for a, _ in rows)
free = statistics.median(b for _, b in rows)
print(f"runs {len(rows)}: init+free median {statistics.median(total):.0f} us, "
      f"p90 {total[int(len(total) * 0.9)]:.0f} us (init median {init:.0f} us, free median {free:.0f} us)")
'
