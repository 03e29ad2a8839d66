#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

stage=$work/stage
DESTDIR=$stage cmake --install "$build" >"$work/install.log"
prefix=$(sed -n 's/^prefix=//p' "$build/install/pelbase.pc")
root_of_install=$stage$prefix

# Every installed binary: no path of the build or the source tree, every search path relative.
while IFS= read -r -d '' f; do
  [ "$(head -c4 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  dyn=$(readelf -d "$f")
  if grep -q -e "$build" -e "$source" <<<"$dyn"; then fail "$f names the build tree: $(grep -e RUNPATH -e RPATH <<<"$dyn")"; fi
  paths=$(grep -E 'R(UN)?PATH' <<<"$dyn" || true)
  if [ -n "$paths" ] && grep -qv '\[\$ORIGIN' <<<"$paths"; then fail "$f has an absolute search path"; fi
done < <(find "$stage" -type f -print0)
lib=$(find "$stage" -name 'libpelbase.so.1.*' | head -1)
[ -n "$lib" ] || fail "no libpelbase.so.1.* installed"
# Read whole before matching: grep -q leaves early, and with pipefail its writer's broken pipe would
# count as a failure.
dyn=$(readelf -d "$lib")
grep -q 'Library soname: \[libpelbase.so.1\]' <<<"$dyn" || fail "SONAME of $lib"
syms=$(readelf --dyn-syms -W "$lib")
grep -q 'basInitLibraryExt@@PELBASE_1' <<<"$syms" || fail "basInitLibraryExt has no version node"
[ -L "$(dirname "$lib")/libpelbase.so" ] || fail "no development link"
if [ -n "$(find "$stage" -path '*/include/pelbase/internal*')" ]; then fail "the host's internal header was installed"; fi

# The consumer, both ways.
cp -r "$source/examples/consumer" "$work/consumer"
libdir=$(dirname "$lib")
PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 make -s -C "$work/consumer" >/dev/null
cmake -S "$work/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$root_of_install" >"$work/cmake.log" \
  || { cat "$work/cmake.log"; fail "the CMake package"; }
cmake --build "$work/consumer-cmake" >"$work/cmake-build.log" || { cat "$work/cmake-build.log"; fail "CMake build"; }

# A sandbox installation made by the installed host, from its program folder.
host=$(find "$stage" -type f -name pelbase -perm -u+x | head -1)
# A staged library folder is not on the loader's path as the system's own would be.
LD_LIBRARY_PATH=$libdir "$host" setup --root "$work/root" --local-services >/dev/null
for consumer in "$work/consumer/consumer" "$work/consumer-cmake/consumer"; do
  out=$(PELBASE_ROOT=$work/root LD_LIBRARY_PATH=$libdir "$consumer") || fail "$consumer failed: $out"
  grep -qx 'language: 1033' <<<"$out" || fail "$consumer: $out"
  grep -qx '1536 bytes: 1.5 KB' <<<"$out" || fail "$consumer: $out"
done

# The crash guard of an installed library leaves a dump in the installation's log folder.
log="$work/root/var/lib/Norve Software/Norve/log"
(PELBASE_ROOT=$work/root LD_LIBRARY_PATH=$libdir "$work/consumer/consumer" crash) >/dev/null 2>&1 && fail "no crash"
dumps=$(ls "$log")
grep -q 'dmp$' <<<"$dumps" || fail "no dump in the log folder: $dumps"
echo "installed files, consumer and crash dump: fine"
