#!/usr/bin/env bash
set -euo pipefail
step "Support package of the sandbox installation, with a planted crash dump and log"
log="$root/var/lib/Norve Software/Norve/log"
out="$root/tmp/support"
mkdir -p "$log" "$out"
head -c 200000 /dev/urandom > "$log/unp4242x-i-1.mdmp"
printf 'planted log line %s\n' {1..200} > "$log/planted.log"
rm -f "$out/package.zip"
"$bin/pelbase" support build "$out/package.zip" --flags 0x37 --hidden
echo "Entries and their sizes:"
echo "  original   packed     name"
unzip -lv "$out/package.zip" | awk 'NR > 3 && NF >= 8 && $1 ~ /^[0-9]+$/ {
  name = $8; for (i = 9; i <= NF; i++) name = name " " $i
  printf "  %-10s %-10s %s\n", $1, $3, name }'
unzip -tq "$out/package.zip"

step "Support package with the package password (every entry encrypted)"
rm -f "$out/protected.zip"
"$bin/pelbase" support build "$out/protected.zip" --flags 0x4 --password
unzip -tq -P 'wrelo!BintakMozzqa' "$out/protected.zip"

step "Support information file of a request"
"$bin/pelbase" support info "$out/support_info.txt" --email user@example.org --comment "Scans are slow" --subject "Performance" --type 2
iconv -f UTF-16LE -t UTF-8 "$out/support_info.txt" | tr -d '\r'
