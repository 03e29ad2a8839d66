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
for _ in $(seq "$n"); do "$bin/init_tool"; done | awk '
  { init[NR] = $1; free[NR] = $2; total[NR] = $1 + $2 }
  END {
    n = asort(total); asort(init); asort(free)
    printf "runs %d: init+free median %.0f us, p90 %.0f us (init median %.0f us, free median %.0f us)\n",
           n, total[int(n/2)+1], total[int(n*0.9)], init[int(n/2)+1], free[int(n/2)+1]
  }'
