#!/usr/bin/env bash
set -euo pipefail
step "Support: what the support job of this host would collect, by category"
"$bin/pelbase" support list

step "Support: the report tree of this machine (first levels), and the report file"
"$bin/pelbase" support tree --depth 2 | head -n 60
"$bin/pelbase" support tree "$root/tmp/xmltree.xml"
echo "report file: $(stat -c %s "$root/tmp/xmltree.xml") bytes, starts with $(head -c 2 "$root/tmp/xmltree.xml" | od -An -tx1 | tr -d ' ')"
