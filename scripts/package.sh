#!/usr/bin/env bash
# Builds the Debian package corvanemail-pop3d (debian/) with dpkg-buildpackage
# from a copy of the source tree, so that nothing is written beside the
# checkout, and leaves the .deb (with its .buildinfo and .changes) in OUTDIR.
# Usage: scripts/package.sh [OUTDIR]     (default: build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
out=${1:-build/package}
mkdir -p "$out"
out=$(cd "$out" && pwd)

bash scripts/setup.sh

work=$(mktemp -d /tmp/corv-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corvanemail-pop3d"
# The tracked tree and what is not yet committed, without builds or git.
tar -C "$source_dir" --exclude=./.git --exclude='./build*' --exclude=./debian/build \
  --exclude='./debian/.debhelper' --exclude='./debian/corvanemail-pop3d' -cf - . |
  tar -C "$work/corvanemail-pop3d" -xf -

(cd "$work/corvanemail-pop3d" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b)
cp "$work"/corvanemail-pop3d*_*.deb "$work"/corvanemail-pop3d_*.buildinfo "$work"/corvanemail-pop3d_*.changes "$out"/
ls "$out"/corvanemail-pop3d_*.deb
