#!/usr/bin/env bash
set -euo pipefail
step "Formatted texts in English and German: a byte count and a definition label"
for lang in 1033 1031; do
  "$bin/pelbase" lang set "$lang" >/dev/null
  echo "[$lang] $("$bin/pelbase" text bytes 1536)  $("$bin/pelbase" text label 1a2b-4d --time 1709294400)"
done
"$bin/pelbase" lang set 1033 >/dev/null
