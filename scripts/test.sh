#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, then a
# short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# intercept_tls_get_addr=0: the leak checker guesses the bounds of a module's dynamic thread-local
# block from a header that this C library no longer writes, and where the guess reads garbage (it
# depends only on where the block happens to lie) its thread-stopping tracer crashes at exit. The
# modules' thread-locals hold no owning pointers, so nothing is lost by not scanning them.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

# Fuzz targets: a short run each, as a smoke test of the parsers under the sanitizers.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for f in build/fuzz/bin/*_fuzz; do
  [ -x "$f" ] || continue
  echo "fuzzing $(basename "$f") for ${FUZZ_SECONDS:-10}s"
  "$f" -max_total_time="${FUZZ_SECONDS:-10}" -print_final_stats=0 -artifact_prefix=build/fuzz/ >/dev/null 2>"build/fuzz/$(basename "$f").log" \
    || { tail -50 "build/fuzz/$(basename "$f").log"; exit 1; }
done
echo "All tests passed."
