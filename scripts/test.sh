#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; builds
# the optimised configuration that users get, as the Debian packages, and runs every test there
# twice, since a fault of timing or ordering often shows in one build only; installs the packages
# into a fresh Debian root and uses them there; then a short run of each fuzz target.
# Tests run in a network namespace with only loopback (scripts/offline.sh): nothing they start may
# send a packet beyond this machine. Packages are installed before, outside it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
offline() { bash scripts/offline.sh "$@"; }
# intercept_tls_get_addr=0: the leak checker guesses the bounds of a module's dynamic thread-local
# block from a header that this C library no longer writes, and where the guess reads garbage (it
# depends only on where the block happens to lie) its thread-stopping tracer crashes at exit. The
# modules' thread-locals hold no owning pointers, so nothing is lost by not scanning them.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
cmake --preset asan >/dev/null
cmake --build --preset asan
offline ctest --preset asan

# The optimised build is the Debian packages' own (dpkg-buildpackage with the distribution's
# hardening flags, scripts/package.sh, which also runs lintian on them), built with the tests: the
# suite runs twice on the very binaries that are packaged. Then the packages are installed into a
# fresh Debian root and used there (scripts/install_check.sh).
PELBASE_DEB_TESTS=1 bash scripts/package.sh
offline ctest --test-dir debian/build --output-on-failure -j2 --timeout 300 --repeat until-fail:2
bash scripts/install_check.sh

# Fuzz targets: a short run each, as a smoke test of the parsers under the sanitizers.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for f in build/fuzz/bin/*_fuzz; do
  [ -x "$f" ] || continue
  echo "fuzzing $(basename "$f") for ${FUZZ_SECONDS:-5}s"
  offline "$f" -max_total_time="${FUZZ_SECONDS:-5}" -print_final_stats=0 -artifact_prefix=build/fuzz/ >/dev/null 2>"build/fuzz/$(basename "$f").log" \
    || { tail -50 "build/fuzz/$(basename "$f").log"; exit 1; }
done
echo "All tests passed."
