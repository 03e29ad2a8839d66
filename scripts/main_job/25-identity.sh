#!/usr/bin/env bash
set -euo pipefail
step "Product identity, install GUID and edition"
"$bin/pelbase" info | grep -E '^(Brand|Company|Product id|Registry key|Install GUID|Edition) '

step "Expanding a path template"
USER="${USER:-$(id -un)}" "$bin/pelbase" expand '%QmoDataDirectory%/log/%USER%-x.log'
