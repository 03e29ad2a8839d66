#!/usr/bin/env bash
set -euo pipefail
step "Network diagnostics on this machine's loopback, and the catalog check"
"$bin/pelbase" diag ping 127.0.0.1
"$bin/pelbase" diag trace 127.0.0.1
echo "localhost resolves to:"
"$bin/pelbase" diag resolve localhost
echo "The sockets provider catalogs of the installation:"
"$bin/pelbase" netfix --check

# A catalog in a scratch machine root of its own, with one provider whose library was deleted: the
# check shows the repair, the repair makes it, and a second check finds nothing left.
demo="$root/tmp/netfix-demo"
rm -rf "$demo"
mkdir -p "$demo/usr/lib/providers"
: > "$demo/usr/lib/providers/first.so"
: > "$demo/usr/lib/providers/third.so"
params='HKLM\System\CurrentControlSet\Services\Winsock2\Parameters'
reg() { "$bin/pelbase" --root "$demo" reg add "$@" >/dev/null; }
reg "$params" --value Current_Protocol_Catalog --data Protocol_Catalog9
reg "$params" --value Current_NameSpace_Catalog --data NameSpace_Catalog5
for n in 1 2 3; do
  lib=(first second third)
  reg "$params\\NameSpace_Catalog5\\Catalog_Entries64\\00000000000$n" --value LibraryPath \
    --data "$demo/usr/lib/providers/${lib[$((n - 1))]}.so"
done
reg "$params\\NameSpace_Catalog5" --value Num_Catalog_Entries64 --type REG_DWORD --data 3
echo "A scratch catalog whose second provider is gone, checked:"
"$bin/pelbase" --root "$demo" netfix --check
echo "repaired:"
"$bin/pelbase" --root "$demo" netfix
echo "and checked again:"
"$bin/pelbase" --root "$demo" netfix --check
