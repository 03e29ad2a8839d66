#!/usr/bin/env bash
set -euo pipefail
step "Submitting a sample and reading back the container it wrote"
sample="$root/tmp/sample.txt"
mkdir -p "$(dirname "$sample")"
printf 'A harmless sample written by the main job.\n' > "$sample"
"$bin/pelbase" submit "$sample" --type "main job" --prop NOTE=demo
spool="$root/var/lib/Norve Software/Norve/spool/suspic"
container=$(ls -t "$spool"/*.suspic | head -1)
"$bin/pelbase" submit inspect "$container"
