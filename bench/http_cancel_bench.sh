#!/usr/bin/env bash
# How long a cancel takes to end a request that waits for a name lookup which never gets an answer
# (a DNS server in a namespace of its own that swallows every query; the lookup alone would take 10 s),
# with a second request beside it on the same handler. Needs root (a mount and network namespace).
# Runs the child of the handlers' test, which prints "after N ms" per run:
#   cmake --preset release && cmake --build --preset release --target net_tests
#   BIN=build/release/bin bash bench/http_cancel_bench.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BIN:-build/release/bin}
rounds=${1:-20}
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n' >"$conf"
for _ in $(seq "$rounds"); do
  unshare --mount --net -- "$bin/net_tests" --child cancel_while_resolving "$conf" | sed -n 's/.* after \([0-9]*\) ms/\1/p'
done | sort -n | awk '{a[NR]=$1} END {printf "cancel during the name lookup, %d runs: median %d ms, max %d ms (goal: within 100 ms)\n", NR, a[int((NR+1)/2)], a[NR]}'
