#!/usr/bin/env bash
# Builds the library and runs the main job on an embedded default installation in a sandbox machine
# root inside the working tree (sandbox/root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
bin=build/default/bin
root="$PWD/sandbox/root"
export PELBASE_ROOT="$root"

step() { printf '\n== %s\n' "$*"; }

step "Making the sandbox installation in $root"
"$bin/pelbase" setup --root "$root"

step "Initialising the library: identity and folders"
"$bin/pelbase" info

step "The product's values in the config store"
"$bin/pelbase" reg query 'HKLM\SOFTWARE\Norve Software\Norve'

step "Done"
