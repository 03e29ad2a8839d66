#!/usr/bin/env bash
set -euo pipefail
step "Making the sandbox installation in $root"
"$bin/pelbase" setup --root "$root" --local-services
