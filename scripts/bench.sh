#!/usr/bin/env bash
# Side-by-side benchmark of the POP3 server against Dovecot's POP3 server on
# this machine: installs Dovecot (setup.sh --bench; its own instance is never
# started), builds the server and the load client, writes the mail corpus once
# (build/bench-corpus) and prints the table. Needs root.
# Usage: scripts/bench.sh [--rounds N] [--scale F] [--before PATH]
#        [--only logins,ldap,retr,download,delete,logintime,memory,tls | cpu | memory1k]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --bench
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORV_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)" --target corvMailPop3 pop3load pop3tls
exec python3 bench/compare/run.py "$@"
