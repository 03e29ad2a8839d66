#!/usr/bin/env bash
# Time from a crash to its readable report, for a process of MIB MiB (default 300): the process
# prints the time and crashes under the crash guard; vuDivo writes the dump and then the report
# beside it. The figure is the report's ctime (set when it takes its name) minus the time printed,
# split at the dump's ctime into dump and report. N runs (default 5) of a small dump and of a full
# dump each; medians.
# Build with the bench preset first:
#   cmake --preset bench && cmake --build --preset bench --target vuDivo crash_report_target
#   bash bench/crash_report_bench.sh [N] [MIB]
# (PELBASE_BENCH_BIN names another build's bin folder, e.g. a release build configured with
# -DPELBASE_BENCH=ON.)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${PELBASE_BENCH_BIN:-$PWD/build/bench/bin}
n=${1:-5}
mib=${2:-300}
work=$(mktemp -d "${TMPDIR:-/tmp}/crash_report_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
: > "$work/times"
for i in $(seq "$n"); do
  for full in 0 1; do
    dir="$work/run$i-$full"
    mkdir -p "$dir"
    start=$("$bin/crash_report_target" "$mib" "$dir" "$full" 2>/dev/null || true)
    dump=$(ls "$dir"/unp*.mdmp)
    echo "$full $start $(stat -c '%.9Z %s' "$dump") $(stat -c '%.9Z %s' "$dump.txt")" >> "$work/times"
    rm -rf "$dir"
  done
done
python3 - "$work/times" "$mib" <<'PY'
import sys, statistics
rows = {"0": [], "1": []}
for line in open(sys.argv[1]):
    full, start, dump_t, dump_size, report_t, report_size = line.split()
    start = int(start) / 1e9
    rows[full].append((float(dump_t) - start, float(report_t) - float(dump_t), float(report_t) - start,
                       int(dump_size), int(report_size)))
for full, name in (("0", "small dump"), ("1", "full dump")):
    r = rows[full]
    if not r:
        continue
    med = lambda k: statistics.median(x[k] for x in r)
    print(f"{sys.argv[2]} MiB process, {name}: crash to dump {med(0)*1000:.0f} ms, dump to report {med(1)*1000:.0f} ms, "
          f"crash to report {med(2)*1000:.0f} ms (median of {len(r)}; dump {r[0][3] >> 20} MiB, report {r[0][4]} bytes)")
PY
