#!/usr/bin/env bash
# Download throughput and peak memory of basHttpGet and of "pelbase http get" against "curl -o",
# all fetching the same 256 MiB body from the same local server in the same run, alternating so
# that the noise of a shared machine falls on all three alike. Build with the bench preset first:
#   cmake --preset bench && cmake --build --preset bench && bash bench/http_get_bench.sh [ROUNDS] [MIB]
# The target file is flushed to disk before it takes its name (curl leaves that to the system), so
# the figures depend on the disk as well as on the loopback.
# OUT_DIR=/dev/shm puts the downloaded file on tmpfs (the flush then costs nothing); BIN=build/release/bin
# takes the binaries of another optimised build.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BIN:-build/bench/bin}
rounds=${1:-5}
size=$((${2:-256} * 1024 * 1024))
work=$(mktemp -d)
"$bin/pelbase" setup --root "$work/root" >/dev/null
export PELBASE_ROOT="$work/root"
"$bin/pelbase_demo_server" --port-file "$work/url" >/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
url="$(cat "$work/url")/bytes/$size"

# One run: "<seconds> <peak RSS in KiB>", and the file checked for its size.
out_dir=$(mktemp -d "${OUT_DIR:-$work}/http-get-bench.XXXXXX")
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work" "$out_dir"' EXIT
measure() {
  local out="$out_dir/out.bin"
  rm -f "$out" "$out.partial" "$out.partial.note"
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" "$out" >/dev/null 2>&1
  [ "$(stat -c %s "$out")" -eq "$size" ] || { echo "short download by: $*" >&2; exit 1; }
  cat "$work/time"
}
tools="curl curl+sync pelbase"
# The C caller of basHttpGet is built by the bench preset only.
[ -x "$bin/http_get_tool" ] && tools="curl curl+sync basHttpGet pelbase"
declare -A secs mem
for tool in $tools; do secs[$tool]=""; mem[$tool]=0; done
for r in $(seq "$rounds"); do
  for tool in $tools; do
    case $tool in
      curl) line=$(measure curl -s --noproxy '*' "$url" -o) ;;
      # The same durability as ours: the file on disk before the command ends.
      curl+sync) line=$(measure sh -c 'curl -s --noproxy "*" "$0" -o "$1" && sync "$1"' "$url") ;;
      basHttpGet) line=$(measure "$bin/http_get_tool" "$url") ;;
      pelbase) line=$(measure "$bin/pelbase" http get "$url") ;;
    esac
    read -r s m <<<"$line"
    secs[$tool]+="$s "
    (( m > mem[$tool] )) && mem[$tool]=$m
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
curl_s=$(median <<<"${secs[curl]}")
echo "$((size >> 20)) MiB over loopback into $(df --output=fstype "$out_dir" | tail -1) ($out_dir), $rounds rounds, median wall time and the highest peak RSS:"
for tool in $tools; do
  s=$(median <<<"${secs[$tool]}")
  awk -v t="$tool" -v s="$s" -v c="$curl_s" -v m="${mem[$tool]}" -v size="$size" 'BEGIN {
    printf "  %-11s %6.3f s  %7.1f MiB/s  throughput vs curl %.3f  peak RSS %6.1f MiB\n",
           t, s, size / 1048576 / s, c / s, m / 1024 }'
done
