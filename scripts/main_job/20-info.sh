#!/usr/bin/env bash
set -euo pipefail
step "Initialising the library: identity and folders"
"$bin/pelbase" info

step "The product's values in the config store"
"$bin/pelbase" reg query 'HKLM\SOFTWARE\Norve Software\Norve'
