#!/usr/bin/env bash
set -euo pipefail
step "Downloading a file from a local HTTP server with pelbase http get"
served="$root/tmp/served"
mkdir -p "$served"
head -c 3000000 /dev/urandom > "$served/sample.bin"
url_file="$root/tmp/server.url"
rm -f "$url_file"
"$bin/pelbase_demo_server" --folder "$served" --port-file "$url_file" >/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$url_file" ] && break; sleep 0.05; done
url="$(cat "$url_file")/files/sample.bin"
"$bin/pelbase" http get "$url" "$root/tmp/downloaded.bin"
echo "SHA-256 served:     $(sha256sum < "$served/sample.bin" | cut -d' ' -f1)"
echo "SHA-256 downloaded: $(sha256sum < "$root/tmp/downloaded.bin" | cut -d' ' -f1)"
if "$bin/pelbase" http get "$(cat "$url_file")/files/missing.bin" "$root/tmp/downloaded.bin"; then
  echo "unexpected: a missing file downloaded" >&2
  exit 1
fi
echo "a missing file: refused, and the earlier download is still whole:"
echo "SHA-256 downloaded: $(sha256sum < "$root/tmp/downloaded.bin" | cut -d' ' -f1)"
