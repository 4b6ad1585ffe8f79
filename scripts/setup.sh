#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are not fetched again.
# Usage: scripts/setup.sh [--bench]   (--bench adds what the benchmarks compare against,
#                                      valgrind for bench/reliability/valgrind_session.py and
#                                      strace for bench/scaleout/roundtrips.py)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  libgmime-3.0-dev libglib2.0-dev
  libldap-dev slapd ldap-utils
  libssl-dev openssl libcrypt-dev libargon2-dev whois argon2
  libsystemd-dev libcpp-httplib-dev prometheus
  libssl-dev openssl
  python3 curl fetchmail mpop fail2ban
  postfix haproxy dovecot-pop3d
  e2fsprogs iproute2 util-linux procps
  glusterfs-server glusterfs-client
  debhelper lintian fakeroot adduser systemd
  systemd-container debootstrap
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(dovecot-ldap dovecot-lmtpd valgrind strace)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Daemons that come with packages (slapd, postfix, dovecot) must not start their own
# instances here: the tests and benchmarks start private ones.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  made_policy=1
fi
trap '[[ $made_policy -eq 1 ]] && rm -f "$policy"' EXIT

apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
