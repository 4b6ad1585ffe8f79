#!/usr/bin/env python3
"""corvMailImport as an administrator runs it: a real configuration, mail
root and sources (Maildirs with the old servers' UID lists, mbox files, a
passwd-file, a small POP3 server on loopback), the lines and exit codes it
gives, the mailbox lock, and crash trials (kill -9 at random moments, then
run again: every message once, none half visible).

Usage: import_command_test.py BUILD_DIR [unittest options]
"""

import fcntl
import hashlib
import os
import pty
import random
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = None  # from the command line
IMPORT = None

DOVECOT_UIDLIST = b"""3 V1797546456 N5 G254c0f07d861246ba77f000083ecc375
1 W37 :1000.M1P1.host
2 W37 :1001.M2P1.host:2,S
4 P0123-kept-uidl W40 :1003.M4P1.host
"""


def message(n, lf=True):
    text = b"From: zoe@example.org\nSubject: message %d\n\n.dot line\nbody %d\n" % (n, n)
    return text if lf else text.replace(b"\n", b"\r\n")


def stand_in(uidl, occurrence=1):
    """The name a UIDL that cannot be a file name is stored under."""
    return "x" + hashlib.sha256(b"%s\n%d" % (uidl.encode(), occurrence)).hexdigest()[:40]


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


class ImportFixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corv-import-")
        self.mailroot = os.path.join(self.root, "mail") + "/"
        os.makedirs(self.mailroot)
        os.makedirs(os.path.join(self.root, "lock"))
        self.write_accounts(["anna", "bert", "carl"])
        self.config = os.path.join(self.root, "corvMail.ini")
        with open(self.config, "w") as f:
            f.write("[GENERAL]\nMAILROOT=%s\n" % self.mailroot)
        self.env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(self.root, "lock"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write_accounts(self, users):
        with open(self.mailroot + "corvaneMail.db", "wb") as f:
            for user in users:
                f.write(b"[%s]\r\nUSER NAME=%s\r\nPASSWORD=pw\r\n" % (user.encode(), user.encode()))

    def run_import(self, args, stdin=None, timeout=300):
        return subprocess.run([IMPORT, "--config", self.config] + args, input=stdin, capture_output=True,
                              env=self.env, timeout=timeout)

    def maildir(self, path, files, uidlist=None, sizelist=None):
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(path, sub), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(path, name), "wb") as f:
                f.write(data)
        if uidlist is not None:
            with open(os.path.join(path, "dovecot-uidlist"), "wb") as f:
                f.write(uidlist)
        if sizelist is not None:
            with open(os.path.join(path, "courierpop3dsizelist"), "wb") as f:
                f.write(sizelist)
        return path

    def inbox(self, user):
        folder = os.path.join(self.mailroot, user, "Inbox")
        result = {}
        for name in sorted(os.listdir(folder)):
            if name.endswith(".eml"):
                with open(os.path.join(folder, name), "rb") as f:
                    result[name[:-4]] = f.read()
        return result

    def indexed(self, user):
        with open(os.path.join(self.mailroot, user, "Inbox", "index.db"), "rb") as f:
            lines = f.read().split(b"\r\n")[3:]
        return [line.split(b",")[1].decode()[:-4] for line in lines if line]


class SourcesTest(ImportFixture):
    def test_maildir_uidls_from_each_source_of_them(self):
        files = {"cur/1000.M1P1.host:2,S": message(1), "new/1001.M2P1.host": message(2),
                 "cur/1003.M4P1.host:2,": message(4, lf=False), "new/1009.M9P1.host": message(9)}
        cases = [
            ("dovecot-uidlist, default format", DOVECOT_UIDLIST, None, [],
             {"000000016b2461d8": 1, "000000026b2461d8": 2, "0123-kept-uidl": 4, "1009.M9P1.host": 9},
             ["000000016b2461d8", "000000026b2461d8", "0123-kept-uidl", "1009.M9P1.host"]),
            ("dovecot-uidlist, another format", DOVECOT_UIDLIST, None, ["--uidl-format", "%v.%u"],
             {"1797546456.1": 1, "1797546456.2": 2, "0123-kept-uidl": 4, "1009.M9P1.host": 9}, None),
            ("courierpop3dsizelist", None, b"/2 10 77\n1000.M1P1.host 40 7:77\n1001.M2P1.host 40 0:0\n", [],
             {"UID7-77": 1, "1001.M2P1.host": 2, "1003.M4P1.host": 4, "1009.M9P1.host": 9}, None),
            ("file names", None, None, [],
             {"1000.M1P1.host": 1, "1001.M2P1.host": 2, "1003.M4P1.host": 4, "1009.M9P1.host": 9}, None),
        ]
        for name, uidlist, sizelist, options, expected, order in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                source = self.maildir(os.path.join(self.root, "Maildir"), files, uidlist, sizelist)
                before = {n: os.stat(os.path.join(source, n)).st_mtime_ns for n in files}
                result = self.run_import(options + ["maildir", "anna", source])
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(result.stdout.decode().splitlines(), [
                    "anna: imported 4, already there 0, renamed 0, failed 0 (maildir %s)" % source,
                    "Summary: 1 user(s), imported 4, already there 0, renamed 0, failed 0; 0 user(s) failed"])
                self.assertEqual(self.inbox("anna"), {u: crlf(message(n)) for u, n in expected.items()})
                if order:
                    self.assertEqual(self.indexed("anna"), order)
                # The source is as it was.
                self.assertEqual({n: os.stat(os.path.join(source, n)).st_mtime_ns for n in files}, before)
                again = self.run_import(options + ["maildir", "anna", source])
                self.assertEqual(again.returncode, 0, again)
                self.assertIn(b"anna: imported 0, already there 4, renamed 0, failed 0", again.stdout)

    def test_maildir_all_carries_on_past_a_failing_user(self):
        top = os.path.join(self.root, "users")
        self.maildir(os.path.join(top, "anna", "Maildir"), {"cur/1.a:2,": message(1)})
        self.maildir(os.path.join(top, "bert"), {"new/2.b": message(2), "new/3.b": message(3)})
        os.makedirs(os.path.join(top, "carl"))  # no Maildir in it
        self.maildir(os.path.join(top, "dora"), {"new/4.d": message(4)})  # no such account
        self.maildir(os.path.join(top, "e\x1b[2Jvil"), {"new/5.e": message(5)})  # nor a name to print as it is
        result = self.run_import(["maildir", "--all", top])
        self.assertEqual(result.returncode, 1, result)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0], "anna: imported 1, already there 0, renamed 0, failed 0 (maildir %s)"
                         % os.path.join(top, "anna", "Maildir"))
        self.assertEqual(lines[1], "bert: imported 2, already there 0, renamed 0, failed 0 (maildir %s)"
                         % os.path.join(top, "bert"))
        self.assertTrue(lines[2].startswith("carl: imported 0, already there 0, renamed 0, failed 0 (maildir "), lines)
        self.assertIn("stopped: ", lines[2])
        self.assertIn("is no Maildir", lines[2])
        self.assertTrue(lines[3].startswith("dora: failed: there is no account dora"), lines)
        self.assertTrue(lines[4].startswith("e?[2Jvil: failed: there is no account e?[2Jvil"), lines)
        self.assertNotIn(b"\x1b", result.stdout)
        self.assertEqual(lines[5], "Summary: 5 user(s), imported 3, already there 0, renamed 0, failed 0; "
                                   "3 user(s) failed")
        self.assertEqual(sorted(self.inbox("bert")), ["2.b", "3.b"])
        self.assertFalse(os.path.exists(os.path.join(self.mailroot, "dora")))

    def test_mbox_x_uidl_digests_and_renamed_uidls(self):
        mbox = (b"From zoe Wed Dec 16 10:00:00 2026\nSubject: one\nX-UIDL: uidl-one\nStatus: RO\n\n>From x\n\n"
                b"From zoe Wed Dec 16 10:01:00 2026\nSubject: two\nX-UIDL: bad/uidl\n\nbody\n\n"
                b"From zoe Wed Dec 16 10:02:00 2026\nSubject: three\n\nsame\n\n"
                b"From zoe Wed Dec 16 10:02:00 2026\nSubject: three\n\nsame\n")
        spool = os.path.join(self.root, "spool")
        os.makedirs(spool)
        for user in ("anna", "bert"):
            with open(os.path.join(spool, user), "wb") as f:
                f.write(mbox)
        with open(os.path.join(spool, "anna.lock"), "wb") as f:
            f.write(b"")
        for run in range(2):
            with self.subTest(run=run):
                result = self.run_import(["mbox", "--all", spool])
                self.assertEqual(result.returncode, 0, result)
                counts, total = (("imported 4, already there 0, renamed 1", "imported 8, already there 0, renamed 2")
                                 if run == 0 else
                                 ("imported 0, already there 4, renamed 0", "imported 0, already there 8, renamed 0"))
                renamed = ("; UIDLs that cannot be file names were changed, first bad/uidl as " +
                           stand_in("bad/uidl") if run == 0 else "")
                self.assertEqual(result.stdout.decode().splitlines(), [
                    "anna: %s, failed 0 (mbox %s/anna)%s" % (counts, spool, renamed),
                    "bert: %s, failed 0 (mbox %s/bert)%s" % (counts, spool, renamed),
                    "Summary: 2 user(s), %s, failed 0; 0 user(s) failed" % total])
        stored = self.inbox("anna")
        self.assertEqual(stored["uidl-one"], b"Subject: one\r\nX-UIDL: uidl-one\r\n\r\nFrom x\r\n")
        digests = [u for u, data in stored.items() if data == b"Subject: three\r\n\r\nsame\r\n"]
        self.assertEqual(len(digests), 2)
        self.assertEqual(stored[stand_in("bad/uidl")], b"Subject: two\r\nX-UIDL: bad/uidl\r\n\r\nbody\r\n")

    def test_accounts_from_a_passwd_file(self):
        hashed = subprocess.run(["mkpasswd", "-m", "sha-512", "secret-one"], capture_output=True, check=True)
        crypt = hashed.stdout.decode().strip()
        passwd = os.path.join(self.root, "passwd")
        with open(passwd, "w") as f:
            f.write("# accounts of the old server\n")
            f.write("dora:{SHA512-CRYPT}%s:1000:1000::/home/dora::\n" % crypt)
            f.write("emil:%s\n" % crypt)
            f.write("anna:{PLAIN}other::::::\n")
            f.write("fred:{NOSUCH}abc\n")
            f.write("gina:\n")
            f.write("../x:{PLAIN}a\n")
        result = self.run_import(["accounts", "passwd-file", passwd])
        self.assertEqual(result.returncode, 1, result)
        out = result.stdout.decode()
        self.assertEqual(out.splitlines(), [
            "dora: imported ({SHA512-CRYPT})",
            "emil: imported ({CRYPT})",
            "anna: already there",
            "fred: failed: the password of %s line 5 is of the scheme {NOSUCH}, which this server does not check"
            % passwd,
            "gina: failed: no password in %s line 6 (such an account could never log in)" % passwd,
            "%s line 7: failed: the user name holds a blank, \"/\" or a control character" % passwd,
            "Summary: accounts imported 2, already there 1, failed 3",
            "Advice: the imported passwords are hashes; set PASSWORD SCHEMES=1 in [GENERAL] of %s so that the "
            "server checks them (until then those accounts cannot log in)." % self.config])
        self.assertNotIn(crypt, out + result.stderr.decode())
        with open(self.mailroot + "corvaneMail.db", "rb") as f:
            db = f.read()
        self.assertIn(b"[dora]\r\n", db)
        self.assertIn(("PASSWORD={SHA512-CRYPT}%s\r\n" % crypt).encode(), db)
        self.assertIn(("PASSWORD={CRYPT}%s\r\n" % crypt).encode(), db)
        self.assertIn(b"[anna]\r\nUSER NAME=anna\r\nPASSWORD=pw\r\n", db)  # kept as it was
        # Once more: nothing new, nothing changed.
        again = self.run_import(["accounts", "passwd-file", passwd])
        self.assertIn(b"Summary: accounts imported 0, already there 3, failed 3", again.stdout)
        with open(self.mailroot + "corvaneMail.db", "rb") as f:
            self.assertEqual(f.read(), db)

    def test_wrong_command_lines_exit_2(self):
        cases = [
            [], ["nosuch"], ["maildir", "anna"], ["maildir", "--all"], ["mbox", "anna", "a", "b"],
            ["pop3", "anna"], ["pop3", "anna", "--host", "h", "--password", "x"],
            ["pop3", "anna", "--host", "h", "--port", "0"], ["maildir", "anna", "d", "--host", "h"],
            ["maildir", "anna", "d", "--uidl-format", "%m"], ["mbox", "anna", "f", "--uidl-format", "%u"],
            ["mbox", "anna", "f", "--mbox-format", "x"], ["accounts", "ldap", "f"], ["--bogus"],
            ["pop3", "--all", "list", "--host", "h", "--password-stdin"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.run_import(args)
                self.assertEqual(result.returncode, 2, result)
                self.assertTrue(result.stderr.startswith(b"corvMailImport: "), result.stderr)
                self.assertIn(b"Usage:", result.stderr)
        self.assertEqual(os.listdir(self.mailroot), ["corvaneMail.db"])


class LockAndProgressTest(ImportFixture):
    def test_a_held_mailbox_is_refused(self):
        source = self.maildir(os.path.join(self.root, "Maildir"), {"new/1.a": message(1)})
        os.makedirs(os.path.join(self.mailroot, "anna", "Inbox"))
        with open(os.path.join(self.mailroot, "anna", "pop3.lock"), "w") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX)  # as a running import or a locking POP3 session holds it
            result = self.run_import(["maildir", "anna", source])
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(b"anna: failed: the mailbox is in use", result.stdout)
        self.assertEqual(self.inbox("anna"), {})
        self.assertEqual(self.run_import(["maildir", "anna", source]).returncode, 0)

    def test_progress_bar_only_on_a_terminal(self):
        source = self.maildir(os.path.join(self.root, "Maildir"),
                              {"new/%d.a" % n: message(n) for n in range(50)})
        master, slave = pty.openpty()
        proc = subprocess.Popen([IMPORT, "--config", self.config, "maildir", "anna", source],
                                stdout=subprocess.PIPE, stderr=slave, env=self.env)
        os.close(slave)
        shown = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        out, _ = proc.communicate(timeout=60)
        os.close(master)
        self.assertEqual(proc.returncode, 0)
        self.assertRegex(shown, rb"\ranna \[#+\.*\] +\d+% \d+ msgs [\d.]+ MB \d+ msg/s ETA ")
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown[-40:])
        self.assertIn(b"anna: imported 50,", out)
        # Not a terminal: the lines only.
        again = self.run_import(["maildir", "anna", source])
        self.assertEqual(again.stderr, b"")


@unittest.skipIf(os.environ.get("CORV_SANITIZE"), "crash trials run in the release build only")
class CrashTrialsTest(ImportFixture):
    MESSAGES = 2000

    def test_kill_at_random_moments_then_run_again(self):
        files = {"new/%06d.M%dP1.host" % (n, n): b"Subject: %d\n\n%s\n" % (n, b"x" * (n % 700))
                 for n in range(self.MESSAGES)}
        source = self.maildir(os.path.join(self.root, "Maildir"), files)
        expected = {os.path.basename(name): crlf(data) for name, data in files.items()}
        rng = random.Random(int(os.environ.get("CORV_CRASH_SEED", "33")))
        # How long one whole import takes here, to spread the kills over it.
        started = time.monotonic()
        self.assertEqual(self.run_import(["maildir", "anna", source]).returncode, 0)
        whole = time.monotonic() - started
        for trial in range(6):
            with self.subTest(trial=trial):
                shutil.rmtree(os.path.join(self.mailroot, "anna"))
                for kill in range(rng.randint(1, 3)):
                    proc = subprocess.Popen([IMPORT, "--config", self.config, "maildir", "anna", source],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
                    time.sleep(rng.uniform(0, whole))
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()
                    # Whatever is visible is whole.
                    for uidl, data in self.inbox("anna").items():
                        self.assertEqual(data, expected[uidl], uidl)
                result = self.run_import(["maildir", "anna", source])
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(self.inbox("anna"), expected)
                indexed = self.indexed("anna")
                self.assertEqual(sorted(indexed), sorted(expected))
                left = [n for n in os.listdir(os.path.join(self.mailroot, "anna", "Inbox")) if n.startswith(".")]
                self.assertEqual(left, [])


class TinyPop3Server:
    """A POP3 server of a few lines on loopback, optionally behind TLS: it
    serves fixed messages and records every command it gets."""

    def __init__(self, messages, password="right", context=None, sizes=None):
        self.messages = messages  # [(uidl, bytes with CR LF)]
        self.sizes = sizes or {}
        self.password = password
        self.context = context
        self.commands = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            try:
                if self.context:
                    conn = self.context.wrap_socket(conn, server_side=True)
                self.session(conn)
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()

    def session(self, conn):
        reader = conn.makefile("rb")
        conn.sendall(b"+OK tiny ready\r\n")
        for raw in reader:
            line = raw.rstrip(b"\r\n").decode()
            verb, _, arg = line.partition(" ")
            self.commands.append(verb if verb == "PASS" else line)
            if verb == "PASS":
                self.passwords_seen = getattr(self, "passwords_seen", []) + [arg]
                conn.sendall(b"+OK in\r\n" if arg == self.password else b"-ERR [AUTH] no\r\n")
            elif verb in ("USER", "NOOP"):
                conn.sendall(b"+OK\r\n")
            elif verb in ("UIDL", "LIST"):
                out = b"+OK\r\n"
                for n, (uidl, data) in enumerate(self.messages, start=1):
                    value = uidl.encode() if verb == "UIDL" else str(self.sizes.get(n, len(data))).encode()
                    out += b"%d %s\r\n" % (n, value)
                conn.sendall(out + b".\r\n")
            elif verb == "RETR":
                data = self.messages[int(arg) - 1][1]
                stuffed = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n"
                                   for l in data.split(b"\r\n")[:-1])
                conn.sendall(b"+OK\r\n" + stuffed + b".\r\n")
            elif verb == "QUIT":
                conn.sendall(b"+OK bye\r\n")
                return
            else:
                conn.sendall(b"-ERR unknown\r\n")

    def close(self):
        self.listener.close()


class Pop3Test(ImportFixture):
    MESSAGES = [("uidl-1", b"Subject: a\r\n\r\n.starts with a dot\r\n..two dots\r\n"),
                ("uidl-2", b"Subject: b\r\n\r\nbody\r\n"),
                ("uidl-3", b"Subject: c\r\n\r\nsize lies\r\n")]

    def test_imports_checks_sizes_and_never_deletes(self):
        server = TinyPop3Server(self.MESSAGES, sizes={3: 999})
        self.addCleanup(server.close)
        args = ["pop3", "anna", "--host", "127.0.0.1", "--port", str(server.port), "--password-stdin"]
        result = self.run_import(args, stdin=b"right\n")
        self.assertEqual(result.returncode, 1, result)
        out = result.stdout.decode()
        self.assertIn("anna: imported 2, already there 0, renamed 0, failed 1 (pop3 127.0.0.1:%d); first failure: "
                      "message 3 (UIDL uidl-3): LIST said 999 octets, RETR sent 25" % server.port, out)
        self.assertEqual(self.inbox("anna"), dict(self.MESSAGES[:2]))
        self.assertNotIn("right", out + result.stderr.decode())
        # Only reading commands, and the second run fetches only what is missing.
        server.commands.clear()
        server.sizes = {}
        again = self.run_import(args, stdin=b"right\n")
        self.assertEqual(again.returncode, 0, again)
        self.assertIn(b"imported 1, already there 2", again.stdout)
        self.assertEqual(server.commands, ["USER anna", "PASS", "UIDL", "LIST", "RETR 3", "QUIT"])
        self.assertEqual(self.inbox("anna"), dict(self.MESSAGES))

    def test_a_message_longer_than_listed_is_read_to_its_end_and_refused(self):
        # A server that sends more than LIST announced: the dialogue stays in
        # step, the message is refused with its true length, the next comes.
        long_message = ("uidl-4", b"Subject: d\r\n\r\n" + b"x" * 70 + b"\r\n" * 20000)
        server = TinyPop3Server([long_message] + self.MESSAGES[1:2], sizes={1: 40})
        self.addCleanup(server.close)
        args = ["pop3", "anna", "--host", "127.0.0.1", "--port", str(server.port), "--password-stdin"]
        result = self.run_import(args, stdin=b"right\n")
        self.assertEqual(result.returncode, 1, result)
        self.assertIn("message 1 (UIDL uidl-4): LIST said 40 octets, RETR sent %d" % len(long_message[1]),
                      result.stdout.decode())
        self.assertEqual(self.inbox("anna"), dict(self.MESSAGES[1:2]))

    def test_wrong_password_and_pop3_all_list(self):
        server = TinyPop3Server(self.MESSAGES[:2])
        self.addCleanup(server.close)
        listing = os.path.join(self.root, "accounts.txt")
        with open(listing, "w") as f:
            f.write("# user password\nanna right\nbert wrong one\n\ncarl right\n")
        result = self.run_import(["pop3", "--all", listing, "--host", "127.0.0.1", "--port", str(server.port)])
        self.assertEqual(result.returncode, 1, result)
        lines = result.stdout.decode().splitlines()
        self.assertTrue(lines[0].startswith("anna: imported 2,"), lines)
        self.assertIn("bert: imported 0, already there 0, renamed 0, failed 0", lines[1])
        self.assertIn('stopped: the server answered PASS with "-ERR [AUTH] no"', lines[1])
        self.assertTrue(lines[2].startswith("carl: imported 2,"), lines)
        self.assertEqual(server.passwords_seen, ["right", "wrong one", "right"])
        self.assertNotIn("wrong one", result.stdout.decode() + result.stderr.decode())

    def test_tls_verifies_the_server(self):
        certs = os.path.join(self.root, "certs")
        os.makedirs(certs)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", os.path.join(certs, "key.pem"), "-out", os.path.join(certs, "cert.pem")],
                       check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(certs, "cert.pem"), os.path.join(certs, "key.pem"))
        server = TinyPop3Server(self.MESSAGES[:1], context=context)
        self.addCleanup(server.close)
        base = ["pop3", "anna", "--port", str(server.port), "--tls", "--password-stdin"]
        cases = [
            ("trusted, by address", ["--host", "127.0.0.1", "--ca-file", os.path.join(certs, "cert.pem")], 0, b""),
            ("trusted, by name", ["--host", "localhost", "--ca-file", os.path.join(certs, "cert.pem")], 0, b""),
            ("not trusted", ["--host", "127.0.0.1"], 1, b"failed: self-signed certificate"),
        ]
        for name, extra, code, said in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.mailroot, "anna"), ignore_errors=True)
                result = self.run_import(base + extra, stdin=b"right\n")
                self.assertEqual(result.returncode, code, result)
                self.assertIn(said, result.stdout)
                self.assertEqual(len(self.inbox("anna")), 1 if code == 0 else 0)


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    IMPORT = os.path.join(BUILD, "corvMailImport")
    unittest.main()
