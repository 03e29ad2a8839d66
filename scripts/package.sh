#!/usr/bin/env bash
# Builds the Debian packages from this tree into dist/ (libpelbase1, libpelbase-dev, pelbase and
# their debug symbols) and checks them with lintian, which must report no error and no warning that
# the packages' override files do not explain.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
rm -rf dist
mkdir -p dist
# dpkg-buildpackage writes beside the source tree: the files of this build are moved into dist/.
version=$(dpkg-parsechangelog -S Version)
if [ -n "${PACKAGE_INCREMENTAL:-}" ]; then
  # Keeps debian/build from the last run and builds only what changed (for working on the packaging).
  rm -f debian/debhelper-build-stamp
  dpkg-buildpackage -b -us -uc -nc -j"${JOBS:-2}"
else
  dpkg-buildpackage -b -us -uc -j"${JOBS:-2}"
fi
for f in ../pelbase_"$version"_*.* ../libpelbase1_"$version"_*.* ../libpelbase-dev_"$version"_*.* \
         ../libpelbase1-dbgsym_"$version"_*.* ../pelbase-dbgsym_"$version"_*.*; do
  [ -e "$f" ] && mv "$f" dist/
done
ls -l dist
changes=$(ls dist/*.changes)
# Errors and warnings fail; the lower levels are shown.
lintian --fail-on error,warning --display-info --suppress-tags-from-file /dev/null "$changes"
echo "Packages in dist/ and lintian clean."
