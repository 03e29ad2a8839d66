#!/usr/bin/env bash
set -euo pipefail
step "Settings by property path: write, read back, delete"
"$bin/pelbase" settings set avcfg://settings/Common/WriteFullDumps 0 --type int
"$bin/pelbase" settings set avdef://config/Common/UpdateServer "https://update.example.invalid/"
echo "WriteFullDumps = $("$bin/pelbase" settings get avcfg://settings/Common/WriteFullDumps)"
echo "UpdateServer   = $("$bin/pelbase" settings get avdef://config/Common/UpdateServer)"
"$bin/pelbase" settings delete avdef://config/Common/UpdateServer
