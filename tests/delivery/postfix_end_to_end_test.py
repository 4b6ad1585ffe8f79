#!/usr/bin/env python3
"""End to end with a real Postfix: a private Postfix instance (its own
config_directory and queue in a temporary folder, never the system's) and
the real corvMailPop3 with LMTP on, both in the network namespace the test
runs in. Mail submitted to Postfix over SMTP reaches the store through
Postfix's lmtp client (Unix socket and TCP) and through local(8) with
mailbox_command = corvMailDeliver; poplib then reads it back. Mail for a
mailbox over its quota waits in Postfix's queue until a POP3 client has
emptied the mailbox.

Usage (as root, in a fresh network namespace with lo up):
  postfix_end_to_end_test.py BUILD_DIR [unittest options]
"""

import grp
import os
import poplib
import pwd
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = None  # the build folder, from the command line

SMTP_PORT = 2525
POP3_PORT = 110
LMTP_PORT = 24
WAIT_SECONDS = 120  # a generous bound on waits for mail; never an assertion on speed

MASTER_CF = """\
127.0.0.1:{smtp} inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
smtp      unix  -       -       n       -       -       smtp
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {t}/queue
data_directory = {t}/data
maillog_file = {t}/maillog
maillog_file_prefixes = {t}
myhostname = mx.test.example
mydomain = test.example
myorigin = $myhostname
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_recipient_restrictions = permit_mynetworks, reject
smtpd_reject_unlisted_recipient = no
biff = no
readme_directory = no
smtputf8_enable = no
lmtp_host_lookup = native
smtp_host_lookup = native
alias_maps =
alias_database =
local_recipient_maps =
# Mail for example.org goes to the server's Unix socket; tcp.example.org to
# its TCP listener; local.example.org through local(8) and the command.
virtual_mailbox_domains = example.org, tcp.example.org
virtual_transport = lmtp:unix:{t}/run/lmtp.sock
transport_maps = inline:{{ tcp.example.org=lmtp:inet:127.0.0.1:{lmtp} }}
mydestination = local.example.org
mailbox_command = {t}/bin/corvMailDeliver --config {t}/corvMail.ini -f "$SENDER" "$RECIPIENT"
import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C CORVANE_LOCK_DIR={t}/lock
export_environment = TZ MAIL_CONFIG LANG CORVANE_LOCK_DIR
"""

SERVER_INI = """\
[GENERAL]
MAILROOT={t}/mail/
[SMTP]
SMTP LOCAL DOMAINS=example.org,tcp.example.org,local.example.org
[POP3]
BINDINGS=127.0.0.1={pop3}
[LMTP]
BINDINGS=127.0.0.1={lmtp}
SOCKET={t}/run/lmtp.sock
"""


def wait_for(predicate, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("gave up waiting for " + what)


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


class PostfixEndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = t = tempfile.mkdtemp(prefix="corv-postfix-")
        os.chmod(t, 0o755)  # Postfix's lmtp client and local(8)'s command run as other users
        nobody = pwd.getpwnam("nobody")
        for folder in ("etc", "queue", "data", "run", "bin", "mail", "lock"):
            os.makedirs(os.path.join(t, folder))
        os.chown(os.path.join(t, "data"), pwd.getpwnam("postfix").pw_uid, -1)
        # The mail root belongs to the account that local(8) runs the command
        # as; the server, as root, makes new folders with the same owner.
        os.chown(os.path.join(t, "mail"), nobody.pw_uid, nobody.pw_gid)
        os.chmod(os.path.join(t, "mail"), 0o700)
        # The users-database lock, usable by both the server and the command.
        lock = os.path.join(t, "lock", "CORVANE_MAIL_SERVER_USERS_DB")
        open(lock, "w").close()
        os.chmod(lock, 0o666)
        shutil.copy(os.path.join(BUILD, "corvMailDeliver"), os.path.join(t, "bin"))
        with open(os.path.join(t, "mail", "corvaneMail.db"), "wb") as f:
            for user in ("anna", "bert", "nobody", "carl"):
                f.write(b"[%s]\r\nUSER NAME=%s\r\nPASSWORD=pw-%s\r\n" % ((user.encode(),) * 3))
        # Quotas for the test of a full mailbox; the other tests' mail fits.
        cls.set_quota(t, {"carl": b"2K", "nobody": b"2K"})
        os.chmod(os.path.join(t, "mail", "corvaneMail.db"), 0o644)
        with open(os.path.join(t, "corvMail.ini"), "w") as f:
            f.write(SERVER_INI.format(t=t, pop3=POP3_PORT, lmtp=LMTP_PORT))
        with open(os.path.join(t, "etc", "main.cf"), "w") as f:
            f.write(MAIN_CF.format(t=t, lmtp=LMTP_PORT))
        with open(os.path.join(t, "etc", "master.cf"), "w") as f:
            f.write(MASTER_CF.format(smtp=SMTP_PORT))

        # The control socket in a runtime folder of the test's own, as systemd would give one.
        env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(t, "lock"), RUNTIME_DIRECTORY=t)
        cls.server = subprocess.Popen(
            [os.path.join(BUILD, "corvMailPop3"), "--config", os.path.join(t, "corvMail.ini"),
             "--event-log", os.path.join(t, "event.log")], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.postfix_started = False
        try:
            wait_for(lambda: can_connect(POP3_PORT) and can_connect(LMTP_PORT), "the server")
            sock = os.path.join(t, "run", "lmtp.sock")
            # Postfix's lmtp client reaches the socket through its group.
            os.chown(sock, -1, grp.getgrnam("postfix").gr_gid)
            started = subprocess.run(["postfix", "-c", os.path.join(t, "etc"), "start"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if started.returncode != 0:
                raise AssertionError("postfix start failed: " + started.stdout.decode(errors="replace"))
            cls.postfix_started = True
            wait_for(lambda: can_connect(SMTP_PORT), "Postfix")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.postfix_started:
                with open(os.path.join(cls.t, "queue", "pid", "master.pid")) as f:
                    master = int(f.read().split()[0])
                subprocess.run(["postfix", "-c", os.path.join(cls.t, "etc"), "stop"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_for(lambda: not os.path.exists("/proc/%d" % master), "Postfix to stop")
        finally:
            cls.server.terminate()
            cls.server.wait(timeout=60)
            shutil.rmtree(cls.t, ignore_errors=True)

    @staticmethod
    def set_quota(t, quotas):
        path = os.path.join(t, "mail", "corvaneMail.db")
        with open(path, "rb") as f:
            text = f.read()
        for user, quota in quotas.items():
            section = b"[%s]\r\n" % user.encode()
            text = text.replace(section, section + b"QUOTA=" + quota + b"\r\n")
        with open(path, "wb") as f:
            f.write(text)

    def postqueue(self, *args):
        return subprocess.run(["postqueue", "-c", os.path.join(self.t, "etc")] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout

    def maillog(self):
        try:
            with open(os.path.join(self.t, "maillog"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def inbox(self, user):
        folder = os.path.join(self.t, "mail", user, "Inbox")
        if not os.path.isdir(folder):
            return []
        return sorted(n for n in os.listdir(folder) if n.endswith(".eml"))

    def submit(self, recipient, subject, filler=0):
        message = ("From: zoe@sender.example\r\nTo: %s\r\nSubject: %s\r\n\r\nHello through Postfix.\r\n"
                   ".leading dot\r\n" % (recipient, subject)).encode() + (b"f" * 70 + b"\r\n") * (filler // 72)
        with smtplib.SMTP("127.0.0.1", SMTP_PORT, timeout=60) as client:
            refused = client.sendmail("zoe@sender.example", [recipient], message)
        self.assertEqual(refused, {})
        return message

    def fetch_with_poplib(self, user, subject):
        """Waits until a message with Subject is in the user's Inbox, then
        returns it as RETR gives it and as the file holds it."""
        def find():
            for name in self.inbox(user):
                path = os.path.join(self.t, "mail", user, "Inbox", name)
                with open(path, "rb") as f:
                    data = f.read()
                if b"Subject: " + subject.encode() in data:
                    return name, data
            return None
        name, stored = wait_for(find, "%s in %s's Inbox (log: %s)" % (subject, user, self.maillog()[-2000:]))
        client = poplib.POP3("127.0.0.1", POP3_PORT, timeout=60)
        client.user(user)
        client.pass_("pw-" + user)
        uids = [line.split()[1] for line in client.uidl()[1]]
        position = uids.index(name[:-len(".eml")].encode()) + 1
        _, lines, _ = client.retr(position)
        client.quit()
        return b"".join(line + b"\r\n" for line in lines), stored

    def test_virtual_transport_over_the_unix_socket(self):
        self.submit("anna@example.org", "by socket")
        retrieved, stored = self.fetch_with_poplib("anna", "by socket")
        self.assertEqual(retrieved, stored)
        self.assertTrue(stored.startswith(b"Return-Path: <zoe@sender.example>\r\nDelivered-To: anna@example.org\r\n"),
                        stored[:200])
        self.assertIn(b"\r\n.leading dot\r\n", stored)

    def test_transport_over_tcp(self):
        self.submit("bert@tcp.example.org", "by tcp")
        retrieved, stored = self.fetch_with_poplib("bert", "by tcp")
        self.assertEqual(retrieved, stored)
        self.assertTrue(stored.startswith(b"Return-Path: <zoe@sender.example>\r\nDelivered-To: bert@tcp.example.org\r\n"),
                        stored[:200])

    def test_mailbox_command(self):
        self.submit("nobody@local.example.org", "by command")
        retrieved, stored = self.fetch_with_poplib("nobody", "by command")
        self.assertEqual(retrieved, stored)
        self.assertTrue(stored.startswith(b"Return-Path: <zoe@sender.example>\r\n"
                                          b"Delivered-To: nobody@local.example.org\r\n"), stored[:300])
        # What local(8) put before the message is not doubled.
        self.assertEqual(stored.count(b"\r\nReturn-Path:"), 0, stored[:300])
        self.assertEqual(stored.count(b"Delivered-To: nobody@local.example.org"), 1, stored[:300])
        self.assertIn(b"\r\nX-Original-To: nobody@local.example.org\r\n", stored)

    def test_full_mailbox_waits_in_the_queue_until_it_is_emptied(self):
        # carl over LMTP, nobody through mailbox_command, each with a quota of
        # 2 KB: a message of 1.5 KB fits, one more of 1 KB does not.
        for user, address in (("carl", "carl@example.org"), ("nobody", "nobody@local.example.org")):
            with self.subTest(user):
                self.submit(address, "fills " + user, filler=1500)
                self.fetch_with_poplib(user, "fills " + user)
                self.submit(address, "waits for " + user, filler=1000)
                queue = wait_for(lambda: (b"Mailbox full" in self.postqueue("-p") or
                                          b"is full" in self.postqueue("-p")) and address.encode() in
                                 self.postqueue("-p") and self.postqueue("-p"),
                                 "the deferred message in the queue (log: %s)" % self.maillog()[-2000:])
                self.assertIn(address.encode(), queue)
                self.assertIn(b"status=deferred", self.maillog())
                self.assertNotIn(b"status=bounced", self.maillog())
                self.assertEqual(len(self.inbox(user)), 1)

                # The user empties the mailbox with a POP3 client; a flush of
                # the queue then delivers the waiting message.
                client = poplib.POP3("127.0.0.1", POP3_PORT, timeout=60)
                client.user(user)
                client.pass_("pw-" + user)
                count, _ = client.stat()
                self.assertEqual(count, 1)
                client.dele(1)
                client.quit()
                self.postqueue("-f")
                retrieved, stored = self.fetch_with_poplib(user, "waits for " + user)
                self.assertEqual(retrieved, stored)
                wait_for(lambda: address.encode() not in self.postqueue("-p"), "an empty queue for " + address)
                self.assertEqual(len(self.inbox(user)), 1)

    def test_unknown_recipient_is_bounced_with_the_servers_code(self):
        self.submit("ghost@example.org", "to nobody known")
        log = wait_for(lambda: b"ghost@example.org" in self.maillog() and b"status=bounced" in self.maillog()
                       and self.maillog(), "the bounce in the log")
        self.assertIn(b"5.1.1", log)


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
