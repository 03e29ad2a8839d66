#!/usr/bin/env bash
set -euo pipefail
step "Crashing a program that initialised the library, and reading its dump with gdb"
log="$root/var/lib/Norve Software/Norve/log"
set +e
"$bin/pelbase" crash segv
status=$?
set -e
echo "pelbase crash segv ended with status $status (128 + 11: SIGSEGV)"
dump=$(ls -t "$log"/unp*.mdmp | head -1)
echo "The dump it left in the dump folder:"
ls -l "$dump"
echo "The crashing thread's stack, read from the dump by gdb:"
gdb -batch -nx -ex "set debuginfod enabled off" -ex "bt" "$bin/pelbase" "$dump" 2>/dev/null | awk '/signal/ || (/^#/ && !seen[$0]++)'
