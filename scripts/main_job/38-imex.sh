#!/usr/bin/env bash
set -euo pipefail
step "Settings package: export the main settings and the firewall, change them, import them back"
data="$("$bin/pelbase" info | sed -n 's/^Data folder *//p')"
mkdir -p "$data/fw" && echo '<rules/>' > "$data/fw/rules.xml"
"$bin/pelbase" settings set avcfg://settings/Common/ExportedChoice 5 --type int
"$bin/pelbase" imex export "$root/tmp/settings.pkg" --mask 0x4001 --version 7
"$bin/pelbase" settings set avcfg://settings/Common/ExportedChoice 9 --type int
echo '<rules changed/>' > "$data/fw/rules.xml"
rm -rf "$root/tmp/unpacked"  # unpack wants a new or empty folder
"$bin/pelbase" imex unpack "$root/tmp/settings.pkg" "$root/tmp/unpacked"
"$bin/pelbase" imex import "$root/tmp/unpacked" --mask 0x4001
echo "ExportedChoice = $("$bin/pelbase" settings get avcfg://settings/Common/ExportedChoice)"
echo "fw/rules.xml   = $(cat "$data/fw/rules.xml")"
