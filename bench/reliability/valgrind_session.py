#!/usr/bin/env python3
"""Runs the real program corvMailPop3 (a build without sanitizers) under
valgrind --tool=memcheck through whole POP3 sessions, then stops it with
SIGTERM and reports valgrind's verdict.

  valgrind_session.py BINARY [--keep]

Sessions (Python's poplib, a real client): CAPA, a refused login, APOP, then
USER/PASS, STAT, LIST, UIDL, RETR and TOP of every message, NOOP, DELE, RSET,
DELE, QUIT (the deletion carried out, index.db rewritten), and a second login
that sees the result. The script and the program run in a network namespace
of their own (the script re-runs itself under unshare -n).
"""

import os
import poplib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PORT = 110


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    keep = "--keep" in sys.argv
    if os.environ.get("CORV_VALGRIND_NAMESPACE") != "1":
        env = dict(os.environ, CORV_VALGRIND_NAMESPACE="1")
        os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    root = tempfile.mkdtemp(prefix="corv-valgrind-")
    mail = os.path.join(root, "mail")
    inbox = os.path.join(mail, "anna", "Inbox")
    os.makedirs(inbox)
    os.makedirs(os.path.join(root, "lock"))
    with open(os.path.join(mail, "corvaneMail.db"), "w", newline="") as f:
        f.write("[anna]\r\nPASSWORD=secret\r\n")
    messages = {
        "1.eml": b"From: Bert <bert@example.org>\r\nTo: anna@example.org\r\nSubject: =?UTF-8?Q?caf=C3=A9?=\r\n"
                 b"Date: Tue, 1 Mar 2005 12:00:00 +0100\r\nMessage-ID: <1@example.org>\r\n\r\nHello.\r\n.\r\n..x\r\n",
        "2.eml": b"Subject: bare line ends\n\nline\rline\n",
        "3.eml": b"Subject: big\r\n\r\n" + b"y" * 70 + b"\r\n" * 1 + (b"z" * 78 + b"\r\n") * 20000,
    }
    for name, data in messages.items():
        with open(os.path.join(inbox, name), "wb") as f:
            f.write(data)
    ini = os.path.join(root, "corvMail.ini")
    with open(ini, "w", newline="") as f:
        f.write("[GENERAL]\r\nMAILROOT=%s/\r\n[POP3]\r\nBINDINGS=127.0.0.1=%d\r\nFORCE LOG=1\r\nLOG FILENAME=%s\r\n"
                % (mail, PORT, os.path.join(root, "pop3.log")))
    vlog = os.path.join(root, "valgrind.log")
    env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(root, "lock"))
    server = subprocess.Popen(
        ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=definite,indirect",
         "--errors-for-leak-kinds=definite,indirect", "--track-origins=yes", "--log-file=" + vlog,
         binary, "--config", ini, "--event-log", os.path.join(root, "events.log")], env=env)
    deadline = time.time() + 120
    while True:
        try:
            poplib.POP3("127.0.0.1", PORT, timeout=30).quit()
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.5)

    p = poplib.POP3("127.0.0.1", PORT, timeout=120)
    print(p.getwelcome())
    print(p.capa())
    try:
        p.user("anna")
        p.pass_("wrong")
    except poplib.error_proto as e:
        print("refused:", e)
    try:
        p.apop("anna", "secret")
    except poplib.error_proto as e:
        print("APOP:", e)
    p.quit()

    p = poplib.POP3("127.0.0.1", PORT, timeout=120)
    p.user("anna")
    print(p.pass_("secret"))
    print(p.stat(), p.list(), p.uidl())
    count = p.stat()[0]
    for n in range(1, count + 1):
        _, lines, octets = p.retr(n)
        print("RETR", n, octets, len(lines))
        print("TOP", n, len(p.top(n, 2)[1]))
    print(p.noop(), p.dele(1), p.rset(), p.dele(2))
    print(p.quit())

    p = poplib.POP3("127.0.0.1", PORT, timeout=120)
    p.user("anna")
    print(p.pass_("secret"), p.uidl())
    p.quit()

    server.send_signal(signal.SIGTERM)
    code = server.wait(timeout=300)
    report = open(vlog).read()
    summary = [l for l in report.splitlines() if "ERROR SUMMARY" in l or "definitely lost" in l
               or "indirectly lost" in l or "possibly lost" in l]
    print("\n".join(summary))
    print("exit status", code, "(99: valgrind found errors)")
    if code != 0:
        print(report)
    if not keep:
        shutil.rmtree(root, ignore_errors=True)
    else:
        print("kept", root)
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
