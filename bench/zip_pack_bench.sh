#!/usr/bin/env bash
# "pelbase support pack" against "zip -6 -r -q" and "tar | pigz -6" on the shared benchmark corpus,
# alternating in the same run so that the noise of a shared machine falls on all of them alike:
# median wall time, CPU time, archive size and peak RSS, and where our writer's time went (read,
# deflate, write; its --stats line of the last round). Then the peak RSS of packing one sparse
# entry of 64 MiB and of 1 GiB: memory must not grow with the entry. Build with the bench preset:
#   cmake --preset bench && cmake --build --preset bench && bash bench/zip_pack_bench.sh [ROUNDS] [CORPUS]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bench/bin
rounds=${1:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=${2:-}
if [ -z "$corpus" ]; then
  corpus=$work/corpus
  python3 /work/shared/bench/gencorpus.py "$corpus" >/dev/null
fi
for tool in zip pigz tar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done
input=$(du -sb "$corpus" | cut -f1)
parent=$(dirname "$corpus")
base=$(basename "$corpus")

# One run: "<wall s> <user+sys s> <peak RSS KiB> <archive bytes>".
measure() {
  local out=$1
  shift
  rm -f "$out"
  (cd "$parent" && /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" 2>"$work/stderr" >/dev/null) || {
    cat "$work/stderr" >&2
    exit 1
  }
  read -r e u s m <"$work/time"
  echo "$e $(awk -v u="$u" -v s="$s" 'BEGIN{print u+s}') $m $(stat -c %s "$out")"
}
declare -A secs cpu mem size
tools="pelbase zip pigz"
for t in $tools; do secs[$t]=""; cpu[$t]=""; mem[$t]=0; size[$t]=0; done
for _ in $(seq "$rounds"); do
  for t in $tools; do
    case $t in
      pelbase) line=$(measure "$work/p.zip" "$bin/pelbase" support pack "$work/p.zip" "$base" --stats)
               grep '^read' "$work/stderr" >"$work/split" ;;
      zip) line=$(measure "$work/z.zip" zip -6 -r -q "$work/z.zip" "$base") ;;
      pigz) line=$(measure "$work/t.tgz" sh -c 'tar cf - "$0" | pigz -6 >"$1"' "$base" "$work/t.tgz") ;;
    esac
    read -r e c m z <<<"$line"
    secs[$t]+="$e "
    cpu[$t]+="$c "
    (( m > mem[$t] )) && mem[$t]=$m
    size[$t]=$z
  done
done
unzip -tq "$work/p.zip" >/dev/null || { echo "unzip -t failed on our archive" >&2; exit 1; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
zip_s=$(median <<<"${secs[zip]}")
echo "corpus $corpus: $input bytes in $(find "$corpus" -type f | wc -l) files; $(nproc) processors; $rounds rounds"
echo "median wall and CPU time, archive size, highest peak RSS:"
for t in $tools; do
  s=$(median <<<"${secs[$t]}")
  c=$(median <<<"${cpu[$t]}")
  awk -v t="$t" -v s="$s" -v c="$c" -v zs="$zip_s" -v z="${size[$t]}" -v zz="${size[zip]}" -v m="${mem[$t]}" 'BEGIN {
    printf "  %-8s %7.3f s wall (zip/this %.2f)  %7.3f s CPU  %10d bytes (this/zip %.4f)  peak RSS %6.1f MiB\n",
           t, s, zs / s, c, z, z / zz, m / 1024 }'
done
echo "pelbase time split of the last round: $(cat "$work/split")"

echo "one sparse entry, peak RSS of pelbase support pack:"
for mib in 64 1024; do
  truncate -s "${mib}M" "$work/sparse.bin"
  line=$(cd "$work" && /usr/bin/time -f "%e %M" "$bin/pelbase" support pack "$work/s.zip" sparse.bin 2>&1 >/dev/null | tail -1)
  read -r e m <<<"$line"
  awk -v mib="$mib" -v e="$e" -v m="$m" 'BEGIN { printf "  %5d MiB entry: %6.2f s, peak RSS %6.1f MiB\n", mib, e, m / 1024 }'
  rm -f "$work/sparse.bin" "$work/s.zip"
done
