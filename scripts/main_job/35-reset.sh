#!/usr/bin/env bash
set -euo pipefail
step "Factory reset: user choices go, the installation's own values stay"
"$bin/pelbase" settings set avcfg://settings/Common/InstallTime 1700000000 --type int
"$bin/pelbase" settings set avcfg://settings/Common/UserChoice 7 --type int
"$bin/pelbase" reset --settings --components
echo "InstallTime = $("$bin/pelbase" settings get avcfg://settings/Common/InstallTime)"
echo "UserChoice  = $("$bin/pelbase" settings get avcfg://settings/Common/UserChoice 2>/dev/null || echo "(gone)")"
