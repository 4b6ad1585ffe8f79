#!/usr/bin/env bash
# Sets up, builds and runs the server on a demo mail store, in the foreground.
#
# The demo lives in build/demo/ (created on the first run):
#   build/demo/corvMail.ini        the configuration (rewritten at every run)
#   build/demo/mail/               the mail root
#   build/demo/mail/corvaneMail.db the user database: one account, "demo"
#   build/demo/mail/demo/Inbox/    three messages (created only when absent)
#   build/demo/pop3.log            the POP3 traffic log (passwords never in it)
# The server listens on 127.0.0.1, port $PORT (default 1110: no root needed),
# and writes its event-log entries to the terminal. Ctrl-C stops it.
#
# Variables: PORT (1110), DEMO_PASSWORD (the demo account's password, "demo";
# it is demo data, only used when the user database is first created).
# Arguments are passed on to the server (for example --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
cmake --build build -j"$(nproc)" --target corvMailPop3

port="${PORT:-1110}"
password="${DEMO_PASSWORD:-demo}"
demo="$PWD/build/demo"
mail="$demo/mail"
mkdir -p "$mail/demo/Inbox" "$demo/lock"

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

printf '; Written by scripts/run.sh at every run: change its variables instead.\r\n[GENERAL]\r\nMAILROOT=%s/\r\nSTORE USERS IN=0\r\n[POP3]\r\nBINDINGS=127.0.0.1=%s\r\nFORCE LOG=1\r\nLOG FILENAME=%s/pop3.log\r\n' \
  "$mail" "$port" "$demo" > "$demo/corvMail.ini"

cat <<INFO
corvaneMail POP3 Server demo: mail root $mail/, account "demo".
Try it from another terminal:
  curl --user demo:$password pop3://127.0.0.1:$port/      # list the demo mailbox
  curl --user demo:$password pop3://127.0.0.1:$port/1     # read message 1
Traffic log: $demo/pop3.log. Stop the server with Ctrl-C.
INFO

export CORVANE_LOCK_DIR="$demo/lock"
exec ./build/corvMailPop3 --config "$demo/corvMail.ini" --event-log /dev/stdout "$@"
