#!/usr/bin/env bash
set -euo pipefail
step "Languages installed, and one error text in English and in German"
"$bin/pelbase" lang list
"$bin/pelbase" error 2 --lang 1033
"$bin/pelbase" error 2 --lang 1031
"$bin/pelbase" error 42016 --lang 1031

step "Switching the installation to German and back"
"$bin/pelbase" lang set 1031
"$bin/pelbase" lang get
"$bin/pelbase" lang set 1033
