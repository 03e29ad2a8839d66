#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is loopback, so that nothing
# it starts can send a packet beyond this machine: usage: offline.sh COMMAND [ARGS...].
# Making the namespace needs root (CI runs as root). Without it, the command runs with the machine's
# network and a note says so: a user namespace would make the tests believe they run as root, which
# changes what they test. PELBASE_OFFLINE=1 in the environment marks a command already inside one.
set -euo pipefail
if [ "${PELBASE_OFFLINE:-}" = 1 ]; then
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- env PELBASE_OFFLINE=1 bash -c 'ip link set lo up && exec "$@"' offline "$@"
fi
echo "offline.sh: cannot make a network namespace (not root): running with the machine's network" >&2
exec "$@"
