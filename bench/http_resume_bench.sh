#!/usr/bin/env bash
# A download of MIB MiB (default 256) interrupted at half and continued, against the same download
# uninterrupted, with "pelbase http get" and a local server that honours ranges validated by its
# entity tag (If-Range). Reports the median wall time of the uninterrupted download, of the
# continuing one (which fetches only the second half) and of both halves together.
#   cmake --preset release && cmake --build --preset release --target pelbase_cli
#   BIN=build/release/bin bash bench/http_resume_bench.sh [ROUNDS] [MIB]
# OUT_DIR chooses the folder of the downloaded file (default: a temporary folder on the disk).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BIN:-build/bench/bin}
rounds=${1:-5}
mib=${2:-256}
work=$(mktemp -d)
out_dir=$(mktemp -d "${OUT_DIR:-$work}/http-resume-bench.XXXXXX")
"$bin/pelbase" setup --root "$work/root" >/dev/null
export PELBASE_ROOT="$work/root"
python3 - "$work/port" "$mib" <<'PY' &
import http.server, socketserver, sys
port_file, mib = sys.argv[1], int(sys.argv[2])
size = mib << 20
block = bytes(range(256)) * 4096  # 1 MiB
tag = '"bench-1"'
state = {"cut": False}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        if self.path in ("/cut", "/whole"):
            state["cut"] = self.path == "/cut"
            self.send_response(204); self.send_header("Content-Length", "0"); self.end_headers(); return
        start, end = 0, size
        rng, if_range = self.headers.get("Range", ""), self.headers.get("If-Range")
        partial = rng.startswith("bytes=") and (if_range is None or if_range == tag)
        if partial:
            start = int(rng[6:].split("-")[0])
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        else:
            self.send_response(200)
        self.send_header("ETag", tag)
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        stop = size // 2 if state["cut"] else size
        pos = start
        while pos < stop:
            n = min(len(block) - pos % len(block), stop - pos)
            self.wfile.write(block[pos % len(block):pos % len(block) + n])
            pos += n
        if state["cut"]:
            self.close_connection = True
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = Server(("127.0.0.1", 0), Handler)
open(port_file + ".tmp", "w").write(str(s.server_address[1])); __import__("os").rename(port_file + ".tmp", port_file)
s.serve_forever()
PY
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work" "$out_dir"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/port")"
url="$base/file.bin"
out="$out_dir/out.bin"
now() { date +%s.%N; }
whole="" first="" second=""
for _ in $(seq "$rounds"); do
  rm -f "$out" "$out.partial" "$out.partial.note"
  curl -s "$base/whole" >/dev/null
  t0=$(now); "$bin/pelbase" http get "$url" "$out" >/dev/null; t1=$(now)
  whole+="$(echo "$t1 - $t0" | bc) "
  rm -f "$out"
  curl -s "$base/cut" >/dev/null
  t0=$(now); "$bin/pelbase" http get "$url" "$out" >/dev/null 2>&1 || true; t1=$(now)
  first+="$(echo "$t1 - $t0" | bc) "
  curl -s "$base/whole" >/dev/null
  t0=$(now); said=$("$bin/pelbase" http get "$url" "$out"); t1=$(now)
  second+="$(echo "$t1 - $t0" | bc) "
  grep -q "resumed at" <<<"$said" || { echo "the download was not continued: $said" >&2; exit 1; }
  cmp -s "$out" <(python3 -c "import sys; b=bytes(range(256))*4096; [sys.stdout.buffer.write(b) for _ in range($mib)]") ||
    { echo "the continued file differs from the served one" >&2; exit 1; }
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
w=$(median <<<"$whole"); f=$(median <<<"$first"); s=$(median <<<"$second")
echo "$mib MiB over loopback into $(df --output=fstype "$out_dir" | tail -1), $rounds rounds, median wall time:"
awk -v w="$w" -v f="$f" -v s="$s" 'BEGIN {
  printf "  uninterrupted            %6.3f s\n", w
  printf "  first half (then cut)    %6.3f s\n", f
  printf "  continued second half    %6.3f s  (%.2f of the uninterrupted)\n", s, s / w
  printf "  both halves              %6.3f s  (%.2f of the uninterrupted)\n", f + s, (f + s) / w }'
