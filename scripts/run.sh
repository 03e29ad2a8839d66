#!/usr/bin/env bash
# Builds the library and runs the main job on an embedded default installation in a sandbox machine
# root inside the working tree (sandbox/root). The job's steps are scripts/main_job/*.sh, run in
# name order; each subsystem adds its own step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
export bin="$PWD/build/default/bin"
export root="$PWD/sandbox/root"
export PELBASE_ROOT="$root"
step() { printf '\n== %s\n' "$*"; }
export -f step
# The job runs in a network namespace with only loopback (scripts/offline.sh): the installation's
# outside services point at this machine, and nothing may send a packet beyond it.
bash scripts/offline.sh bash -c 'set -e; for part in scripts/main_job/*.sh; do bash "$part"; done'
step "Done"
