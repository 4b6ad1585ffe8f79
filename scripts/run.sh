#!/usr/bin/env bash
# Sets up, builds and runs the server on a demo mail store, in the foreground.
#
# The demo lives in build/demo/ (created on the first run):
#   build/demo/corvMail.ini        the configuration (rewritten at every run)
#   build/demo/mail/               the mail root
#   build/demo/mail/corvaneMail.db the user database: one account, "demo"
#   build/demo/mail/demo/Inbox/    three messages (created only when absent)
#   build/demo/pop3.log            the POP3 traffic log (passwords never in it)
#   build/demo/tls/                a self-signed certificate for localhost and
#                                  its key (made with openssl on the first run)
# The server listens on 127.0.0.1, port $PORT (default 1110: no root needed),
# where it offers STLS, and with TLS from the first byte on port $TLS_PORT
# (default 1995). It writes its event-log entries to the terminal. Ctrl-C
# stops it; SIGHUP reloads the certificate.
#
# Variables: PORT (1110), TLS_PORT (1995), DEMO_PASSWORD (the demo account's
# password, "demo"; it is demo data, only used when the user database is
# first created).
# Arguments are passed on to the server (for example --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
cmake --build build -j"$(nproc)" --target corvMailPop3

port="${PORT:-1110}"
tls_port="${TLS_PORT:-1995}"
password="${DEMO_PASSWORD:-demo}"
demo="$PWD/build/demo"
mail="$demo/mail"
mkdir -p "$mail/demo/Inbox" "$demo/lock" "$demo/tls"

# A self-signed certificate for the demo only (clients must be told to accept
# it: curl -k). A real server takes its pair from an ACME client (README).
if [[ ! -e "$demo/tls/key.pem" || ! -e "$demo/tls/cert.pem" ]]; then
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$demo/tls/key.pem" -out "$demo/tls/cert.pem" 2>/dev/null)
fi

if [[ ! -e "$mail/corvaneMail.db" ]]; then
  printf '[demo]\r\nUSER NAME=demo\r\nPASSWORD=%s\r\nFIRST NAME=Demo\r\nLAST NAME=User\r\nEMAILS=demo@localhost\r\n' \
    "$password" > "$mail/corvaneMail.db"
  chmod 600 "$mail/corvaneMail.db"
fi

# message FILE SUBJECT BODY: writes a message unless FILE exists.
message() {
  local file="$mail/demo/Inbox/$1"
  [[ -e "$file" ]] && return 0
  printf 'From: corvaneMail <postmaster@localhost>\r\nTo: Demo User <demo@localhost>\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: <demo-%s.%s@localhost>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n' \
    "$2" "$(LC_ALL=C date -R)" "${1%.eml}" "$$" "$3" > "$file"
}
message 1.eml "Welcome to corvaneMail" "This message was put here by scripts/run.sh."
message 2.eml "A second message" "Try RETR, TOP, DELE and QUIT with any POP3 client."
message 3.eml "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=" "The subject of this one is an RFC 2047 encoded word."

printf '; Written by scripts/run.sh at every run: change its variables instead.\r\n[GENERAL]\r\nMAILROOT=%s/\r\nSTORE USERS IN=0\r\n[POP3]\r\nBINDINGS=127.0.0.1=%s\r\nFORCE LOG=1\r\nLOG FILENAME=%s/pop3.log\r\nTLS CERTIFICATE=%s\r\nTLS KEY=%s\r\nTLS BINDINGS=127.0.0.1=%s\r\n' \
  "$mail" "$port" "$demo" "$demo/tls/cert.pem" "$demo/tls/key.pem" "$tls_port" > "$demo/corvMail.ini"

cat <<INFO
corvaneMail POP3 Server demo: mail root $mail/, account "demo".
Try it from another terminal:
  curl --user demo:$password pop3://127.0.0.1:$port/      # list the demo mailbox
  curl --user demo:$password pop3://127.0.0.1:$port/1     # read message 1
  curl -k --user demo:$password pop3s://127.0.0.1:$tls_port/          # the same over TLS
  curl -k --ssl-reqd --user demo:$password pop3://127.0.0.1:$port/    # STLS, then the same
Traffic log: $demo/pop3.log. Stop the server with Ctrl-C.
INFO

export CORVANE_LOCK_DIR="$demo/lock"
exec ./build/corvMailPop3 --config "$demo/corvMail.ini" --event-log - "$@"
