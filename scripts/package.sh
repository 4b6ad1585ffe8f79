#!/usr/bin/env bash
# Builds the Debian package corvanemail-pop3d (debian/) with dpkg-buildpackage
# from a copy of the source tree, so that nothing is written beside the
# checkout, and leaves the .deb (with its .buildinfo and .changes) in OUTDIR.
# What the build needs is the package's Build-Depends (debian/control) and
# build-essential, installed with apt-get build-dep when missing (as root);
# nothing the tests need.
# Usage: scripts/package.sh [OUTDIR]     (default: build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
out=${1:-build/package}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# dpkg-checkbuilddeps says what of Build-Depends is missing (nothing: exit 0).
if ! command -v dpkg-checkbuilddeps >/dev/null || ! dpkg-checkbuilddeps 2>/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "package: the build dependencies of debian/control are missing and installing them needs root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends dpkg-dev build-essential
  apt-get build-dep -y -q --no-install-recommends "$source_dir"
fi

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
