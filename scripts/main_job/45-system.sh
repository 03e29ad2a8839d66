#!/usr/bin/env bash
set -euo pipefail
step "Running a program through basExecuteAndWait and showing who we are"
out="$root/tmp/exec-demo.txt"
mkdir -p "$(dirname "$out")"
"$bin/pelbase" exec "/bin/sh -c \"echo 'written by a child process' > '$out'\""
cat "$out"
"$bin/pelbase" whoami
