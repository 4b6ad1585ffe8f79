#!/usr/bin/env python3
"""The administrator's view against a running server: poplib clients hold
sessions, corvMailAdmin lists them (who), ends one (kick: its DELE is not
applied, its client finds the connection gone) and prints the counters
(stats); a user that is neither root nor the server's own is refused. Every
logged-in session leaves one "session end:" line in the auth log, with the
reason it ended (quit, timeout, disconnect; a kicked session ends as a
disconnect), and the fail2ban filter passes over those lines.

Usage: control_socket_test.py PATH/TO/pop3_test_server PATH/TO/corvMailAdmin
       PATH/TO/packaging/fail2ban [unittest options]
"""

import os
import poplib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVER = None
ADMIN = None
PACKAGING = None
COMMON_CONF = "/etc/fail2ban/filter.d/common.conf"

SESSION_END = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d corvaneMailPOP3Server\[\d+\]: session end: user=(?P<user>\S+) "
    r"address=(?P<address>\S+) method=(?P<method>USER|PLAIN|LOGIN) tls=(?P<tls>yes|no) "
    r"retr=(?P<retr>\d+)/(?P<retr_bytes>\d+) top=(?P<top>\d+) dele=(?P<dele>\d+) "
    r"deleted=(?P<deleted>\d+)/(?P<deleted_bytes>\d+) size_after=(?P<size_after>\d+) "
    r"duration=(?P<duration>\d+) reason=(?P<reason>quit|timeout|disconnect|error)$")

MESSAGE_1 = b"From: a@example.org\r\nSubject: one\r\n\r\nfirst\r\n"
MESSAGE_2 = b"From: b@example.org\r\nSubject: two\r\n\r\nsecond message\r\n"


class ControlSocketTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corv-admin-")
        os.chmod(self.root, 0o755)  # nobody may reach the socket's folder; the socket decides
        self.mailroot = os.path.join(self.root, "mail") + "/"
        os.makedirs(os.path.join(self.root, "lock"))
        os.makedirs(self.mailroot)
        with open(self.mailroot + "corvaneMail.db", "wb") as f:
            f.write(b"[anna]\r\nUSER NAME=anna\r\nPASSWORD=secret\r\n"
                    b"[bert]\r\nUSER NAME=bert\r\nPASSWORD=pw2\r\n")
        for user in ("anna", "bert"):
            inbox = os.path.join(self.mailroot, user, "Inbox")
            os.makedirs(inbox)
            for name, data in (("1.eml", MESSAGE_1), ("2.eml", MESSAGE_2)):
                with open(os.path.join(inbox, name), "wb") as f:
                    f.write(data)
        self.socket = os.path.join(self.root, "control.sock")
        self.auth_log = os.path.join(self.root, "auth.log")
        self.env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(self.root, "lock"))
        self.server = None
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            try:
                client.close()
            except OSError:
                pass
        if self.server:
            self.server.stdin.close()
            self.server.wait(timeout=60)
            self.server.stdout.close()
            self.assertEqual(self.server.returncode, 0)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, timeout_ms=300000):
        self.server = subprocess.Popen(
            [SERVER, self.mailroot, "--control-socket", self.socket, "--auth-log", self.auth_log,
             "--timeout", str(timeout_ms)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env)
        line = self.server.stdout.readline()
        self.assertTrue(line.strip().isdigit(), line)
        self.port = int(line)

    def login(self, user, password):
        client = poplib.POP3("127.0.0.1", self.port, timeout=60)
        client.user(user)
        client.pass_(password)
        self.clients.append(client)
        return client

    def admin(self, *args, user=None):
        return subprocess.run([ADMIN, "--socket", self.socket, *args], capture_output=True, text=True,
                              timeout=60, user=user)

    def session_ends(self, count):
        """The auth log's session end lines, waiting (bounded) until there are count."""
        deadline = time.monotonic() + 60
        while True:
            with open(self.auth_log) as f:
                lines = [line.rstrip("\n") for line in f if ": session end: " in line]
            if len(lines) >= count or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        matches = [SESSION_END.match(line) for line in lines]
        for line, match in zip(lines, matches):
            self.assertIsNotNone(match, line)
        return [m.groupdict() for m in matches]

    def test_who_kick_and_stats_against_held_sessions(self):
        self.start()
        anna = self.login("anna", "secret")
        anna.dele(1)
        bert = self.login("bert", "pw2")
        bert.retr(2)

        who = self.admin("who")
        self.assertEqual(who.returncode, 0, who.stderr)
        rows = [line.split() for line in who.stdout.splitlines()]
        self.assertEqual(rows[0], ["USER", "ADDRESS", "STATE", "SINCE", "BYTES-SENT"])
        self.assertEqual([(r[0], r[1], r[2]) for r in rows[1:]],
                         [("anna", "127.0.0.1", "transaction"), ("bert", "127.0.0.1", "transaction")])
        for row in rows[1:]:
            self.assertRegex(row[3], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # The bytes sent count live: another RETR of bert's shows at once.
        before = int(rows[2][4])
        bert.retr(1)
        after = int(self.admin("who").stdout.splitlines()[2].split()[4])
        self.assertGreaterEqual(after - before, len(MESSAGE_1) + len(b".\r\n"))

        kick = self.admin("kick", "anna")
        self.assertEqual(kick.returncode, 0, kick.stderr)
        self.assertEqual(kick.stdout, "Ended 1 session of anna.\n")
        # anna's connection is gone: a QUIT now cannot apply her DELE.
        with self.assertRaises((poplib.error_proto, OSError, EOFError)):
            anna.quit()
        self.assertTrue(os.path.exists(os.path.join(self.mailroot, "anna", "Inbox", "1.eml")))

        ends = self.session_ends(1)
        self.assertEqual(len(ends), 1)
        self.assertEqual((ends[0]["user"], ends[0]["reason"], ends[0]["dele"], ends[0]["deleted"]),
                         ("anna", "disconnect", "1", "0"))
        who = self.admin("who")
        self.assertEqual([line.split()[0] for line in who.stdout.splitlines()[1:]], ["bert"])

        none = self.admin("kick", "carl")
        self.assertEqual(none.returncode, 1)
        self.assertIn("no session of carl is open", none.stderr)

        stats = self.admin("stats")
        self.assertEqual(stats.returncode, 0, stats.stderr)
        counters = dict(line.rsplit(" ", 1) for line in stats.stdout.splitlines())
        self.assertEqual(counters['corvmail_pop3_logins_total{method="USER",result="ok"}'], "2")
        self.assertFalse(any(line.startswith("#") for line in stats.stdout.splitlines()))

        self.assertEqual(bert.quit(), b"+OK")

    def test_a_user_neither_root_nor_the_servers_is_refused(self):
        self.start()
        # The program where nobody may run it.
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        admin = os.path.join(bin_dir, "corvMailAdmin")
        shutil.copy(ADMIN, admin)
        os.chmod(bin_dir, 0o755)
        os.chmod(admin, 0o755)
        run = lambda: subprocess.run([admin, "--socket", self.socket, "who"], capture_output=True, text=True,
                                     timeout=60, user="nobody", group="nogroup", extra_groups=[])
        self.assertEqual(os.stat(self.socket).st_mode & 0o777, 0o600)
        denied = run()
        self.assertEqual(denied.returncode, 1)
        self.assertIn("Permission denied", denied.stderr)
        # Were the socket's mode loosened, the peer's credentials still keep nobody out.
        os.chmod(self.socket, 0o666)
        refused = run()
        self.assertEqual(refused.returncode, 1)
        self.assertIn("the service refused: not allowed", refused.stderr)

    def test_session_end_lines_for_quit_timeout_and_disconnect(self):
        self.start(timeout_ms=1500)
        # quit: a RETR, a TOP, a DELE undone by RSET and one applied.
        quitter = self.login("anna", "secret")
        quitter.retr(1)
        quitter.top(2, 0)
        quitter.dele(2)
        quitter.rset()
        quitter.dele(1)
        self.assertEqual(quitter.quit(), b"+OK")
        # disconnect: the client goes without QUIT; its DELE stays undone.
        gone = self.login("bert", "pw2")
        gone.dele(1)
        gone.close()
        # timeout: logged in, then silent past the time-out.
        silent = self.login("bert", "pw2")
        ends = self.session_ends(3)
        self.assertEqual(len(ends), 3)
        by_reason = {end["reason"]: end for end in ends}
        quit_end, gone_end, silent_end = by_reason["quit"], by_reason["disconnect"], by_reason["timeout"]
        self.assertEqual(
            {k: quit_end[k] for k in ("user", "address", "method", "tls", "retr", "retr_bytes", "top", "dele",
                                      "deleted", "deleted_bytes", "size_after", "reason")},
            {"user": "anna", "address": "127.0.0.1", "method": "USER", "tls": "no", "retr": "1",
             "retr_bytes": str(len(MESSAGE_1)), "top": "1", "dele": "2", "deleted": "1",
             "deleted_bytes": str(len(MESSAGE_1)), "size_after": str(len(MESSAGE_2)), "reason": "quit"})
        self.assertEqual((gone_end["user"], gone_end["reason"], gone_end["dele"], gone_end["deleted"],
                          gone_end["size_after"]), ("bert", "disconnect", "1", "0", str(len(MESSAGE_1) + len(MESSAGE_2))))
        self.assertEqual((silent_end["user"], silent_end["reason"]), ("bert", "timeout"))
        self.assertGreaterEqual(int(silent_end["duration"]), 1)
        self.assertTrue(os.path.exists(os.path.join(self.mailroot, "bert", "Inbox", "1.eml")))

        # No session end line for a connection that never logged in.
        never = poplib.POP3("127.0.0.1", self.port, timeout=60)
        never.user("anna")
        with self.assertRaises(poplib.error_proto):
            never.pass_("wrong")
        never.quit()
        # ... and the fail2ban filter counts the failure alone.
        filter_dir = os.path.join(self.root, "filter.d")
        os.makedirs(filter_dir)
        shutil.copy(COMMON_CONF, filter_dir)
        shutil.copy(os.path.join(PACKAGING, "filter.d", "corvmail-pop3.conf"), filter_dir)
        result = subprocess.run(["fail2ban-regex", "-o", "ip", self.auth_log,
                                 os.path.join(filter_dir, "corvmail-pop3.conf")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["127.0.0.1"])
        self.assertEqual(len(self.session_ends(3)), 3)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    SERVER, ADMIN, PACKAGING = sys.argv[1], sys.argv[2], sys.argv[3]
    del sys.argv[1:4]
    unittest.main()
