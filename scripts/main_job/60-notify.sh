#!/usr/bin/env bash
set -euo pipefail
step "Notifications: a listener process receives what another process sends"
out="$(mktemp)"
"$bin/pelbase" notify listen SettingsSaved DefinitionsUpdated >"$out" &
listener=$!
trap 'kill "$listener" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 500); do grep -q '^listening' "$out" && break; sleep 0.01; done
"$bin/pelbase" notify send SettingsSaved
"$bin/pelbase" notify send definitionsupdated
for _ in $(seq 500); do [ "$(grep -c '^received' "$out")" -ge 2 ] && break; sleep 0.01; done
kill -TERM "$listener"
wait "$listener"
trap - EXIT
cat "$out"
received=$(grep -c '^received' "$out" || true)
rm -f "$out"
[ "$received" -eq 2 ] || { echo "the listener received $received of 2 notifications" >&2; exit 1; }
