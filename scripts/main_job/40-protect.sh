#!/usr/bin/env bash
set -euo pipefail
step "Protecting a string for this user and reading it back"
protected="$("$bin/pelbase" protect --entropy demo-entropy "Proxy password: p@ss")"
echo "protected: ${protected:0:40}..."
"$bin/pelbase" unprotect --entropy demo-entropy "$protected"
if "$bin/pelbase" unprotect "$protected" 2>/dev/null; then
  echo "unexpected: read without its entropy" >&2
  exit 1
fi
echo "without its entropy: refused, as it should be"
"$bin/pelbase" decode "$("$bin/pelbase" encode "printable, not secret")"

step "Setting and checking the settings password"
echo "demo password" | "$bin/pelbase" password set -
echo "demo password" | "$bin/pelbase" password check -
echo "wrong guess" | "$bin/pelbase" password check - || echo "(a wrong guess does not match)"
"$bin/pelbase" password hash
"$bin/pelbase" password delete
"$bin/pelbase" password flags
