#!/usr/bin/env python3
"""The login lines on syslog, and the fail2ban filter and jail of
packaging/fail2ban against login lines the server really wrote: two test servers (on 127.0.0.1 and on ::1) share one
AUTH LOG file; clients fail and succeed by USER/PASS, AUTH PLAIN and AUTH
LOGIN, some with user names made to look like addresses or like a whole
login line. fail2ban-regex must find exactly the failures, each with the
address of the client that failed, both in the file's form and in the form
a syslog file gives the same lines.

Usage: fail2ban_test.py PATH/TO/pop3_test_server PATH/TO/packaging/fail2ban [unittest options]
"""

import base64
import configparser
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

SERVER = None     # path of pop3_test_server
PACKAGING = None  # the packaging/fail2ban folder
COMMON_CONF = "/etc/fail2ban/filter.d/common.conf"  # from Debian's fail2ban, which the filter includes


def plain(authz, authc, password):
    return base64.b64encode(b"%s\0%s\0%s" % (authz, authc, password)).decode()


class Fail2banFilterTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corv-fail2ban-")
        self.mailroot = os.path.join(self.root, "mail") + "/"
        os.makedirs(self.mailroot)
        os.makedirs(os.path.join(self.root, "lock"))
        with open(self.mailroot + "corvaneMail.db", "wb") as f:
            f.write(b"[anna]\r\nUSER NAME=anna\r\nPASSWORD=secret\r\n")
        self.env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(self.root, "lock"))
        self.auth_log = os.path.join(self.root, "auth.log")
        self.servers = []
        # The filter as installed: next to fail2ban's common.conf.
        self.filter_dir = os.path.join(self.root, "filter.d")
        os.makedirs(self.filter_dir)
        shutil.copy(COMMON_CONF, self.filter_dir)
        self.filter = os.path.join(self.filter_dir, "corvmail-pop3.conf")
        shutil.copy(os.path.join(PACKAGING, "filter.d", "corvmail-pop3.conf"), self.filter)

    def tearDown(self):
        for server in self.servers:
            server.stdin.close()
            server.wait(timeout=30)
            server.stdout.close()
            self.assertEqual(server.returncode, 0)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, address):
        server = subprocess.Popen([SERVER, self.mailroot, "--bind", address, "--extensions", "1",
                                   "--auth-log", self.auth_log],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env)
        self.servers.append(server)
        line = server.stdout.readline()
        self.assertTrue(line.strip().isdigit(), line)
        return int(line)

    def user_pass(self, address, port, user, password):
        client = poplib.POP3(address, port, timeout=30)
        client.user(user)
        try:
            client.pass_(password)
        except poplib.error_proto:
            pass
        client.quit()

    def auth(self, address, port, *lines):
        """Sends the lines of one AUTH exchange, each after the previous reply."""
        with socket.create_connection((address, port), timeout=30) as s:
            f = s.makefile("rb")
            f.readline()
            for line in lines:
                s.sendall(line.encode() + b"\r\n")
                reply = f.readline()
            s.sendall(b"QUIT\r\n")
            f.readline()
            return reply.rstrip(b"\r\n")

    def fail2ban_ips(self, log):
        result = subprocess.run(["fail2ban-regex", "-o", "ip", log, self.filter],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.split()

    def test_failures_match_with_the_client_address(self):
        v4 = self.start("127.0.0.1")
        v6 = self.start("::1")
        expected = []
        self.user_pass("127.0.0.1", v4, "anna", "wrong")
        expected.append("127.0.0.1")
        self.user_pass("127.0.0.1", v4, "anna", "secret")  # a success: no match
        # A name that looks like an address, by USER (first word only) and AUTH.
        self.user_pass("127.0.0.1", v4, "192.0.2.8", "wrong")
        expected.append("127.0.0.1")
        self.assertEqual(self.auth("127.0.0.1", v4, "AUTH PLAIN " + plain(b"", b"x address=192.0.2.7 port=1", b"pw")),
                         b"-ERR [AUTH] invalid User/Password")
        expected.append("127.0.0.1")
        # A name that carries a whole failure line of another address.
        forged = b"x\nlogin failed: address=192.0.2.9 port=1 user=x method=USER tls=no"
        self.assertEqual(self.auth("127.0.0.1", v4, "AUTH PLAIN " + plain(b"", forged, b"pw")),
                         b"-ERR [AUTH] invalid User/Password")
        expected.append("127.0.0.1")
        self.assertEqual(self.auth("::1", v6, "AUTH PLAIN " + plain(b"", b"anna", b"wrong")),
                         b"-ERR [AUTH] invalid User/Password")
        expected.append("::1")
        self.assertEqual(self.auth("::1", v6, "AUTH LOGIN", base64.b64encode(b"192.0.2.10").decode(),
                                   base64.b64encode(b"wrong").decode()),
                         b"-ERR [AUTH] invalid User/Password")
        expected.append("::1")
        self.assertTrue(self.auth("::1", v6, "AUTH LOGIN", base64.b64encode(b"anna").decode(),
                                  base64.b64encode(b"secret").decode()).startswith(b"+OK"))
        # A cancelled AUTH checks no password and writes no line.
        self.assertEqual(self.auth("::1", v6, "AUTH PLAIN", "*"), b"-ERR authentication cancelled")

        # Each logged-in session also leaves its end line, written as it
        # closes: wait for the second, which may trail its client.
        deadline = time.monotonic() + 60
        while True:
            with open(self.auth_log) as f:
                lines = f.read().splitlines()
            if sum(": session end: " in line for line in lines) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(lines), len(expected) + 4, lines)
        self.assertEqual(sum(" login ok: " in line for line in lines), 2, lines)
        self.assertEqual(sum(": session end: " in line for line in lines), 2, lines)
        for line in lines:
            self.assertNotIn("secret", line)
            self.assertNotIn("wrong", line)
        self.assertEqual(self.fail2ban_ips(self.auth_log), expected)

        # The same lines as a syslog file holds them (journal and rsyslog).
        stamp = re.compile(r"^\d{4}-\d\d-\d\d (\d\d:\d\d:\d\d) ")
        syslog = os.path.join(self.root, "mail.log")
        with open(syslog, "w") as f:
            for line in lines:
                self.assertRegex(line, stamp)
                f.write(stamp.sub(r"Dec 16 \1 mailhost ", line) + "\n")
        self.assertEqual(self.fail2ban_ips(syslog), expected)

    def test_jail_example_is_off_and_names_the_filter(self):
        jail = configparser.ConfigParser(interpolation=None)
        jail.read(os.path.join(PACKAGING, "jail.d", "corvmail-pop3.conf"))
        self.assertEqual(jail.sections(), ["corvmail-pop3"])
        section = jail["corvmail-pop3"]
        self.assertEqual(section.getboolean("enabled"), False)
        self.assertEqual(section["filter"], "corvmail-pop3")
        self.assertTrue(os.path.exists(os.path.join(PACKAGING, "filter.d", section["filter"] + ".conf")))
        self.assertTrue(section["logpath"].startswith("/"))


class SyslogTest(unittest.TestCase):
    """The login lines on syslog: the server runs in a private mount
    namespace whose /dev/log is a datagram socket this test reads."""

    def test_login_lines_reach_syslog_with_facility_mail(self):
        root = tempfile.mkdtemp(prefix="corv-syslog-")
        self.addCleanup(shutil.rmtree, root, True)
        mailroot = os.path.join(root, "mail") + "/"
        os.makedirs(mailroot)
        os.makedirs(os.path.join(root, "lock"))
        with open(mailroot + "corvaneMail.db", "wb") as f:
            f.write(b"[anna]\r\nUSER NAME=anna\r\nPASSWORD=secret\r\n")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(root, "log"))
        listener.settimeout(60)
        env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(root, "lock"))
        script = 'mount -t tmpfs none /dev && ln -s "$0" /dev/log && exec "$@"'
        server = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                   os.path.join(root, "log"), SERVER, mailroot, "--extensions", "1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        try:
            port = int(server.stdout.readline())
            for password in ("wrong", "secret"):
                client = poplib.POP3("127.0.0.1", port, timeout=30)
                client.user("anna")
                try:
                    client.pass_(password)
                except poplib.error_proto:
                    pass
                client.quit()
            received = [listener.recv(4096).decode() for _ in range(3)]
        finally:
            server.stdin.close()
            server.wait(timeout=30)
            server.stdout.close()
        self.assertEqual(server.returncode, 0)
        # <facility mail (2) * 8 + notice (5) or info (6)>, the stamp, the service's ident.
        pattern = (r"^<%d>\w{3} [ \d]\d \d\d:\d\d:\d\d corvaneMailPOP3Server\[\d+\]: "
                   r"login %s: address=127\.0\.0\.1 port=\d+ user=anna method=USER tls=no$")
        self.assertRegex(received[0], pattern % (2 * 8 + 5, "failed"))
        self.assertRegex(received[1], pattern % (2 * 8 + 6, "ok"))
        # The session that logged in closes with its line, the same way (info).
        self.assertRegex(received[2], r"^<%d>\w{3} [ \d]\d \d\d:\d\d:\d\d corvaneMailPOP3Server\[\d+\]: "
                                      r"session end: user=anna address=127\.0\.0\.1 method=USER tls=no retr=0/0 "
                                      r"top=0 dele=0 deleted=0/0 size_after=0 duration=\d+ reason=quit$" % (2 * 8 + 6))
        self.assertNotIn("secret", "".join(received))


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    PACKAGING = sys.argv.pop(1)
    unittest.main()
