#!/usr/bin/env bash
# Peak memory of `pelbase imex unpack` against the content of the package: packages of zeros that
# inflate to 8 MiB and to SIZE MiB (default 512), unpacked under a bound that lets them through. The
# reader streams entries to disk, so the peak should not grow with the content; the ratio of the two
# peaks is printed. Build with the bench preset first (or pass another bin folder as $2):
#   cmake --preset bench && cmake --build --preset bench && bash bench/imex_unpack_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-512}
bin=${2:-build/bench/bin}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
"$bin/pelbase" setup --root "$root" >/dev/null
export PELBASE_ROOT="$root"
"$bin/pelbase" settings set avcfg://settings/Common/MaxSettingsPackageSize 1073741824 >/dev/null
peak_kib() {  # package MiB -> peak resident KiB of the unpack
  python3 - "$root/p$1.pkg" "$1" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("settings.manifest", "[Settings]\nScan_Tasks=x\n")
    with z.open("norve5.ini", "w", force_zip64=False) as f:
        block = b"\0" * (1 << 20)
        for _ in range(int(sys.argv[2])):
            f.write(block)
PY
  /usr/bin/time -f '%M' "$bin/pelbase" imex unpack "$root/p$1.pkg" "$root/out$1" 2>&1 >/dev/null | tail -1
  rm -rf "$root/out$1"
}
small=$(peak_kib 8)
large=$(peak_kib "$size_mib")
python3 -c "s, l = $small, $large; print(f'peak RSS: 8 MiB content {s} KiB, $size_mib MiB content {l} KiB, ratio {l / s:.2f}')"
