#!/usr/bin/env bash
# Builds the Debian packages of a source tree with dpkg-buildpackage and checks
# them with lintian.
#
#   build-packages.sh SOURCE_DIR WORK_DIR DIST_DIR
#
# The tree (what git tracks, and new files it does not ignore) is copied to
# WORK_DIR/orlivex-VERSION with packaging/debian as its debian/; VERSION is the
# project() version of CMakeLists.txt, the one place it is written, and the
# changelog is made from it. The .deb files go to DIST_DIR (emptied first) and
# lintian's report to DIST_DIR/lintian.txt; an error of lintian fails the build.
# Environment: JOBS (parallel jobs, default: every core).
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
dist=$3

version=$(sed -n 's/^project(Orlivex VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[[ -n $version ]] || { echo "build-packages: no project() version in $src/CMakeLists.txt" >&2; exit 1; }
maintainer=$(sed -n 's/^Maintainer: //p' "$src/packaging/debian/control")

rm -rf "$work"
tree=$work/orlivex-$version
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -cf -) | tar -C "$tree" -xf -
    describe=$(git -C "$src" describe --always --dirty 2>/dev/null || echo unknown)
    epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
else
    tar -C "$src" --exclude='./build*' --exclude=./dist --exclude=./.git -cf - . | tar -C "$tree" -xf -
    describe="a tree without git"
    epoch=$(date +%s)
fi
rm -rf "$tree/debian"
cp -r "$src/packaging/debian" "$tree/debian"
cat >"$tree/debian/changelog" <<CHANGELOG
orlivex ($version) unstable; urgency=medium

  * Built from the source tree ($describe).

 -- $maintainer  $(LC_ALL=C date -R -u -d "@$epoch")
CHANGELOG

echo "== dpkg-buildpackage: orlivex $version ($describe) in $work"
log=$work/build.log
# Debug symbols stay out of dist/: the packages are for installing.
if ! (cd "$tree" && DEB_BUILD_OPTIONS="noautodbgsym parallel=${JOBS:-$(nproc)}" \
        dpkg-buildpackage -b -us -uc) >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "build-packages: dpkg-buildpackage failed (the whole log: $log)" >&2
    exit 1
fi

rm -rf "$dist"
mkdir -p "$dist"
changes=$(ls "$work"/*.changes)
echo "== lintian"
status=0
lintian --info --display-info --pedantic --tag-display-limit 0 --fail-on error "$changes" \
    >"$dist/lintian.txt" 2>&1 || status=$?
mv "$work"/*.deb "$dist"/
cat "$dist/lintian.txt"
if [[ $status -ne 0 ]]; then
    echo "build-packages: lintian reports errors (see above)" >&2
    exit 1
fi
echo "   lintian: $(grep -c '^E:' "$dist/lintian.txt" || true) errors," \
     "$(grep -c '^W:' "$dist/lintian.txt" || true) warnings ($dist/lintian.txt)"
ls -l "$dist"/*.deb
