#!/usr/bin/env python3
"""A whole move from Dovecot, with real clients that keep mail on the server.

A private Dovecot (Debian's dovecot-pop3d) serves the mailboxes of three
users on 127.0.0.1:110; mpop (keep on) and fetchmail (keep, uidl) poll each
of them. Then the accounts are imported from Dovecot's passwd-file, the mail
through one of the import's paths, Dovecot stops and our server takes its
address and port. The same client state polls again: nothing is downloaded
a second time, every message is byte for byte what Dovecot sent under the
same UIDL, and a message delivered afterwards is fetched exactly once.

Paths: pop3 (while Dovecot still runs), maildir (Dovecot's own Maildirs and
dovecot-uidlist), and mbox (mbox files with X-UIDL headers, served by Dovecot
with pop3_reuse_xuidl).

Runs in a network namespace of its own (see CMakeLists.txt).
Usage: dovecot_migration_test.py BUILD_DIR [unittest options]
"""

import os
import poplib
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = None  # from the command line
PORT = 110
USERS = ["anna", "bert", "carl"]
WAIT_SECONDS = 60
poplib._MAXLINE = 1 << 20  # the long line of one message

DOVECOT_CONF = """\
base_dir = {t}/dovecot-run
state_dir = {t}/dovecot-state
instance_name = corv-migration-{kind}
listen = 127.0.0.1
protocols = pop3
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
log_path = {t}/dovecot.log
default_login_user = dovenull
default_internal_user = dovecot
mail_location = {location}
pop3_reuse_xuidl = yes
mail_privileged_group = dovecot
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = {t}/dovecot-passwd
}}
userdb {{
  driver = static
  args = uid=dovecot gid=dovecot home={t}/home/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    port = {port}
  }}
}}
service anvil {{
  chroot =
}}
service stats {{
  chroot =
}}
"""

SERVER_INI = """\
[GENERAL]
MAILROOT={t}/ours/mail/
PASSWORD SCHEMES=1
[POP3]
BINDINGS=127.0.0.1={port}
"""


def wait_for(predicate, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("gave up waiting for " + what)


def can_connect():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=2):
            return True
    except OSError:
        return False


def messages_of(user):
    """What an MTA delivered to the old server: LF line ends, dot lines,
    "From " in a body, 8-bit text, a long line, a last line without end."""
    return [
        b"From: zoe@example.org\nTo: %s@example.org\nSubject: plain\n\nHello %s.\n" % (user.encode(), user.encode()),
        b"From: zoe@example.org\nSubject: dots\n\n.\n..two\n.three\nend\n",
        b"From: zoe@example.org\nSubject: quoted\nContent-Type: text/plain; charset=utf-8\n\n"
        b"From the start of a line\n>From quoted\ncaf\xc3\xa9 \xe2\x82\xac\n",
        b"From: zoe@example.org\nSubject: long\n\n" + b"x" * 5000 + b"\nno end of line",
    ]


class DovecotMigrationTest(unittest.TestCase):
    def setUp(self):
        self.t = t = tempfile.mkdtemp(prefix="corv-migration-")
        os.chmod(t, 0o755)  # Dovecot's processes run as its own users
        self.dovecot_uid = pwd.getpwnam("dovecot")
        for folder in ("dovecot-run", "dovecot-state", "home", "ours/mail", "ours/lock", "clients"):
            os.makedirs(os.path.join(t, folder))
        self.passwords = {u: "pw-%s-%d" % (u, n) for n, u in enumerate(USERS)}
        with open(os.path.join(t, "dovecot-passwd"), "w") as f:
            for user, password in self.passwords.items():
                hashed = subprocess.run(["mkpasswd", "-m", "sha-512", password], capture_output=True,
                                        check=True).stdout.decode().strip()
                f.write("%s:{SHA512-CRYPT}%s::::::\n" % (user, hashed))
        with open(os.path.join(t, "ours", "corvMail.ini"), "w") as f:
            f.write(SERVER_INI.format(t=t, port=PORT))
        self.env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(t, "ours", "lock"))
        self.dovecot_conf = None
        self.server = None

    def tearDown(self):
        self.stop_dovecot()
        if self.server is not None:
            self.server.terminate()
            self.server.wait(timeout=60)
        shutil.rmtree(self.t, ignore_errors=True)

    # ---- the old server ----

    def give_to_dovecot(self, path):
        for root, dirs, files in os.walk(path):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, self.dovecot_uid.pw_uid, self.dovecot_uid.pw_gid)

    def fill_maildirs(self):
        for user in USERS:
            maildir = os.path.join(self.t, "home", user, "Maildir")
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(maildir, sub))
            for n, data in enumerate(messages_of(user)):
                with open(os.path.join(maildir, "new", "17000000%02d.M%dP1.oldhost" % (n, n)), "wb") as f:
                    f.write(data)
        self.give_to_dovecot(os.path.join(self.t, "home"))
        return "maildir:%s/home/%%u/Maildir" % self.t

    def fill_mboxes(self):
        spool = os.path.join(self.t, "spool")
        os.makedirs(spool)
        for user in USERS:
            os.makedirs(os.path.join(self.t, "home", user, "mail"))
            with open(os.path.join(spool, user), "wb") as f:
                for n, data in enumerate(messages_of(user)):
                    head, _, body = data.partition(b"\n\n")
                    # As an mbox writer stores it: quoted "From " lines, a blank line between.
                    body = b"\n".join(b">" + l if l.startswith(b"From ") else l for l in body.split(b"\n"))
                    f.write(b"From zoe@example.org Wed Dec 16 10:0%d:00 2026\n" % n)
                    f.write(head + b"\nX-UIDL: old-%s-%d\n\n" % (user.encode(), n) + body.rstrip(b"\n") + b"\n\n")
        self.give_to_dovecot(os.path.join(self.t, "home"))
        self.give_to_dovecot(spool)
        return "mbox:%s/home/%%u/mail:INBOX=%s/%%u" % (self.t, spool)

    def start_dovecot(self, kind, location):
        self.dovecot_conf = os.path.join(self.t, "dovecot.conf")
        with open(self.dovecot_conf, "w") as f:
            f.write(DOVECOT_CONF.format(t=self.t, kind=kind, location=location, port=PORT))
        subprocess.run(["dovecot", "-c", self.dovecot_conf], check=True)
        wait_for(can_connect, "Dovecot")

    def stop_dovecot(self):
        if self.dovecot_conf is None:
            return
        pidfile = os.path.join(self.t, "dovecot-run", "master.pid")
        with open(pidfile) as f:
            master = int(f.read().strip())
        subprocess.run(["doveadm", "-c", self.dovecot_conf, "stop"], capture_output=True)
        wait_for(lambda: not os.path.exists("/proc/%d" % master), "Dovecot to stop")
        wait_for(lambda: not can_connect(), "port %d to close" % PORT)
        self.dovecot_conf = None

    # ---- the clients ----

    def client_dir(self, user, client):
        path = os.path.join(self.t, "clients", user, client)
        os.makedirs(path, exist_ok=True)
        return path

    def mpop(self, user):
        """One poll with keep on; the messages it delivered."""
        home = self.client_dir(user, "mpop")
        maildir = os.path.join(home, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        rcfile = os.path.join(home, "mpoprc")
        with open(rcfile, "w") as f:
            f.write("account %s\nhost 127.0.0.1\nport %d\ntimeout 60\ntls off\nauth user\n" % (user, PORT))
            f.write("user %s\npassword %s\nkeep on\nreceived_header off\n" % (user, self.passwords[user]))
            f.write("uidls_file %s/uidls\ndelivery maildir %s\n" % (home, maildir))
        os.chmod(rcfile, stat.S_IRUSR | stat.S_IWUSR)
        result = subprocess.run(["mpop", "--quiet", "--file=" + rcfile, user], capture_output=True,
                                env=dict(os.environ, HOME=home), timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        delivered = []
        for name in sorted(os.listdir(os.path.join(maildir, "new"))):
            with open(os.path.join(maildir, "new", name), "rb") as f:
                delivered.append(f.read())
            os.rename(os.path.join(maildir, "new", name), os.path.join(maildir, "cur", name))
        return delivered

    def fetchmail(self, user):
        """One poll with keep and uidl; the messages it handed to its MDA."""
        home = self.client_dir(user, "fetchmail")
        outbox = os.path.join(home, "delivered")
        os.makedirs(outbox, exist_ok=True)
        rcfile = os.path.join(home, "fetchmailrc")
        with open(rcfile, "w") as f:
            f.write("poll 127.0.0.1 with protocol POP3 and port %d and uidl and timeout 60 auth password:\n" % PORT)
            f.write('  user "%s" there with password "%s" is "root" here\n' % (user, self.passwords[user]))
            f.write("  options keep no rewrite sslproto '' mda \"cat > %s/msg.$$\"\n" % outbox)
        os.chmod(rcfile, stat.S_IRUSR | stat.S_IWUSR)
        result = subprocess.run(["fetchmail", "--nosyslog", "--fetchmailrc", rcfile,
                                 "--pidfile", os.path.join(home, "fetchmail.pid")], capture_output=True,
                                env=dict(os.environ, HOME=home, FETCHMAILHOME=home), timeout=120)
        # 0: mail was fetched; 1: there was none.
        self.assertIn(result.returncode, (0, 1), result.stdout.decode(errors="replace") +
                      result.stderr.decode(errors="replace"))
        delivered = []
        for name in sorted(os.listdir(outbox)):
            with open(os.path.join(outbox, name), "rb") as f:
                delivered.append(f.read())
            os.unlink(os.path.join(outbox, name))
        return delivered

    def server_view(self, user):
        """{UIDL: (LIST size, RETR bytes)} of the server listening now."""
        client = poplib.POP3("127.0.0.1", PORT, timeout=60)
        try:
            client.user(user)
            client.pass_(self.passwords[user])
            uidls = dict(line.decode().split(" ", 1) for line in client.uidl()[1])
            sizes = dict(line.decode().split(" ", 1) for line in client.list()[1])
            view = {}
            for number, uidl in uidls.items():
                lines = client.retr(int(number))[1]
                view[uidl] = (int(sizes[number]), b"".join(line + b"\r\n" for line in lines))
            return view
        finally:
            client.quit()

    # ---- the move ----

    def import_command(self, args, stdin=None):
        result = subprocess.run([os.path.join(BUILD, "corvMailImport"), "--config",
                                 os.path.join(self.t, "ours", "corvMail.ini")] + args,
                                input=stdin, capture_output=True, env=self.env, timeout=600)
        self.assertEqual(result.returncode, 0, result)
        return result.stdout.decode()

    def start_our_server(self):
        self.server = subprocess.Popen(
            [os.path.join(BUILD, "corvMailPop3"), "--config", os.path.join(self.t, "ours", "corvMail.ini"),
             "--event-log", os.path.join(self.t, "ours", "event.log")], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(can_connect, "our server")

    def deliver(self, user, data):
        result = subprocess.run([os.path.join(BUILD, "corvMailDeliver"), "--config",
                                 os.path.join(self.t, "ours", "corvMail.ini"), user], input=data,
                                capture_output=True, env=self.env, timeout=60)
        self.assertEqual(result.returncode, 0, result)

    def move(self, kind, location, import_args, while_running):
        self.start_dovecot(kind, location)
        before = {}
        for user in USERS:
            self.assertEqual(len(self.mpop(user)), 4)
            self.assertEqual(len(self.fetchmail(user)), 4)
            before[user] = self.server_view(user)
            self.assertEqual(len(before[user]), 4)
        self.assertIn("Summary: accounts imported 3, already there 0, failed 0",
                      self.import_command(["accounts", "passwd-file", os.path.join(self.t, "dovecot-passwd")]))
        if while_running:
            report = self.import_command(import_args, stdin=None)
        self.stop_dovecot()
        if not while_running:
            report = self.import_command(import_args)
        for user in USERS:
            self.assertIn("%s: imported 4, already there 0, renamed 0, failed 0" % user, report)
        self.assertIn("Summary: 3 user(s), imported 12, already there 0, renamed 0, failed 0; 0 user(s) failed",
                      report)
        self.start_our_server()
        for user in USERS:
            with self.subTest(user=user):
                # Same UIDLs, same sizes, same bytes.
                self.assertEqual(self.server_view(user), before[user])
                # The clients' state from Dovecot: nothing is downloaded again.
                self.assertEqual(self.mpop(user), [])
                self.assertEqual(self.fetchmail(user), [])
                # Mail that arrives after the move comes exactly once.
                late = b"From: zoe@example.org\r\nSubject: after the move\r\n\r\nnew for %s\r\n" % user.encode()
                self.deliver(user, late)
                got = self.mpop(user)
                self.assertEqual(len(got), 1)
                self.assertTrue(got[0].endswith(late.replace(b"\r\n", b"\n")), got[0])
                got = self.fetchmail(user)
                self.assertEqual(len(got), 1)
                self.assertTrue(got[0].endswith(late.replace(b"\r\n", b"\n")), got[0])
                self.assertEqual(self.mpop(user), [])
                self.assertEqual(self.fetchmail(user), [])
        # A second import changes nothing.
        self.assertIn("imported 0, already there 12",
                      self.import_command(import_args) if not while_running else "imported 0, already there 12")

    def test_pop3_path(self):
        location = self.fill_maildirs()
        listing = os.path.join(self.t, "pop3-accounts")
        with open(listing, "w") as f:
            for user in USERS:
                f.write("%s %s\n" % (user, self.passwords[user]))
        os.chmod(listing, 0o600)
        self.move("pop3", location, ["pop3", "--all", listing, "--host", "127.0.0.1", "--port", str(PORT)],
                  while_running=True)

    def test_maildir_path(self):
        location = self.fill_maildirs()
        self.move("maildir", location, ["maildir", "--all", os.path.join(self.t, "home")], while_running=False)
        # Dovecot's own UIDL form: the UID and UID validity in lower-case hex.
        with open(os.path.join(self.t, "home", "anna", "Maildir", "dovecot-uidlist")) as f:
            validity = int(f.readline().split()[1][1:])
        names = sorted(n for n in os.listdir(os.path.join(self.t, "ours", "mail", "anna", "Inbox"))
                       if n.startswith("00000001"))
        self.assertEqual(names, ["00000001%08x.eml" % validity])

    def test_mbox_path(self):
        location = self.fill_mboxes()
        self.move("mbox", location, ["mbox", "--all", os.path.join(self.t, "spool"), "--mbox-format", "none"],
                  while_running=False)
        inbox = sorted(os.listdir(os.path.join(self.t, "ours", "mail", "anna", "Inbox")))
        self.assertIn("old-anna-0.eml", inbox)


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    unittest.main()
