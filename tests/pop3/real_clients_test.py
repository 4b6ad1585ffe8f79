#!/usr/bin/env python3
"""The POP3 server against the clients people run: Python's poplib, curl,
fetchmail and mpop. Each test starts the test server over a temporary mail
root with a real corvaneMail.db and compares what the client got with the
message files. The TLS tests use a CA and a server certificate made at run
time with the openssl command; each client checks the certificate.

Usage: real_clients_test.py PATH/TO/pop3_test_server [unittest options]
"""

import base64
import os
import poplib
import random
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest

SERVER = None  # path of pop3_test_server, from the command line
CERTS = None   # folder of the test CA (ca.pem) and the server's pair (server.pem, server.key)


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
            "-out", ca, "-days", "2", "-subj", "/CN=corvaneMail test CA")
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    csr = os.path.join(folder, "server.csr")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", os.path.join(folder, "server.key"), "-out", csr, "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-extfile", ext, "-out", os.path.join(folder, "server.pem"))


def split_lines(data: bytes):
    """Message file lines the way the server reads them: CR LF, a lone CR or
    a lone LF ends a line; a last line without an ending counts."""
    lines = []
    start = 0
    i = 0
    while i < len(data):
        c = data[i]
        if c in (13, 10):
            lines.append(data[start:i])
            if c == 13 and i + 1 < len(data) and data[i + 1] == 10:
                i += 1
            i += 1
            start = i
        else:
            i += 1
    if start < len(data):
        lines.append(data[start:])
    return lines


def crlf_text(data: bytes) -> bytes:
    return b"".join(line + b"\r\n" for line in split_lines(data))


def dot_message() -> bytes:
    return (b"From: anna@example.org\r\nTo: bert@example.org\r\nSubject: dots\r\n\r\n"
            b".\r\n..\r\n.leading dot\r\nmiddle . dot\r\n. \r\nlast\r\n")


def lf_message() -> bytes:
    return b"From: carl@example.org\nSubject: written with LF only\n\nline one\n.\nline three\n"


def big_message(size: int) -> bytes:
    rnd = random.Random(5)
    parts = [b"From: big@example.org\r\nSubject: big\r\n\r\n"]
    total = len(parts[0])
    n = 0
    while total < size:
        n += 1
        if n % 97 == 0:
            line = b"." + b"d" * rnd.randrange(0, 60)
        else:
            line = b"%08d " % n + bytes(rnd.choice(b"abcdefghij ") for _ in range(rnd.randrange(0, 120)))
        line += b"\r\n"
        parts.append(line)
        total += len(line)
    return b"".join(parts)


def clean_message(size: int, tail: bytes = b"") -> bytes:
    """CR LF lines only and none beginning with ".": long runs of it go out
    straight from the file; tail is appended as it is."""
    head = b"From: clean@example.org\r\nSubject: clean\r\n\r\n"
    lines = [b"%08d plain line of text, nothing to change here\r\n" % n for n in range(size // 50)]
    return head + b"".join(lines) + tail


def wire_form(data: bytes) -> bytes:
    """A RETR reply's message part: every line stuffed and ended with CR LF,
    then the terminating line."""
    return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n"
                    for line in split_lines(data)) + b".\r\n"


def raw_retr(sock_file, user, password, number):
    """The exact bytes of RETR number after its status line, read from a
    file over the connection (greeting not yet read)."""
    sock_file.readline()
    for command in (b"USER " + user, b"PASS " + password):
        sock_file.write(command + b"\r\n")
        sock_file.flush()
        assert sock_file.readline().startswith(b"+OK")
    sock_file.write(b"RETR %d\r\n" % number)
    sock_file.flush()
    status = sock_file.readline()
    lines = []
    while not lines or lines[-1] != b".\r\n":
        line = sock_file.readline()
        if not line:
            break
        lines.append(line)
    sock_file.write(b"QUIT\r\n")
    sock_file.flush()
    return status, b"".join(lines)


class ServerFixture(unittest.TestCase):
    """A mail root with accounts and a running test server."""

    accounts = {"anna": "secret", "bert": "pw2", "carl": "pw3", "dora": "pw4"}

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corv-clients-")
        self.mailroot = os.path.join(self.root, "mail") + "/"
        os.makedirs(self.mailroot)
        os.makedirs(os.path.join(self.root, "lock"))
        with open(self.mailroot + "corvaneMail.db", "wb") as f:
            for user, password in self.accounts.items():
                f.write(b"[%s]\r\nUSER NAME=%s\r\nPASSWORD=%s\r\n" % (user.encode(), user.encode(), password.encode()))
        self.env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(self.root, "lock"))
        self.server = None

    def tearDown(self):
        if self.server is not None:
            self.server.stdin.close()
            try:
                self.server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
            self.server.stdout.close()
            self.assertEqual(self.server.returncode, 0)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, tls=False, extensions=False, log=None):
        """With tls, the server offers STLS on self.port and speaks TLS from
        the first byte on self.tls_port; extensions turns on [POP3]
        EXTENSIONS; log names the traffic log."""
        args = [SERVER, self.mailroot]
        if extensions:
            args += ["--extensions", "1"]
        if log:
            args += ["--log", log]
        if tls:
            args += ["--tls-cert", os.path.join(CERTS, "server.pem"), "--tls-key", os.path.join(CERTS, "server.key")]
        self.server = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env)
        line = self.server.stdout.readline()
        self.assertTrue(line.strip().isdigit(), line)
        self.port = int(line)
        if tls:
            self.tls_port = int(self.server.stdout.readline())

    def inbox(self, user):
        return os.path.join(self.mailroot, user, "Inbox")

    def add(self, user, name, data: bytes):
        os.makedirs(self.inbox(user), exist_ok=True)
        path = os.path.join(self.inbox(user), name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def messages_left(self, user):
        return sorted(n for n in os.listdir(self.inbox(user)) if n.endswith(".eml"))


class PoplibTest(ServerFixture):
    def test_list_uidl_retr_dele_quit(self):
        files = {
            "1.eml": dot_message(),
            "2.eml": lf_message(),
            "3.eml": big_message(5 * 1024 * 1024),
        }
        for name, data in files.items():
            self.add("anna", name, data)
        self.start()

        client = poplib.POP3("127.0.0.1", self.port, timeout=60)
        self.assertEqual(client.getwelcome(), b"+OK corvaneMail POP3 server ready ;)")
        client.user("anna")
        self.assertTrue(client.pass_("secret").startswith(b'+OK "anna" mailbox has 3 messages'))
        count, octets = client.stat()
        self.assertEqual(count, 3)
        self.assertEqual(octets, sum(len(d) for d in files.values()))

        _, listing, _ = client.list()
        self.assertEqual(listing, [b"%d %d" % (i + 1, len(d)) for i, d in enumerate(files.values())])
        _, uidls, _ = client.uidl()
        self.assertEqual(uidls, [b"1 1", b"2 2", b"3 3"])

        for number, (name, data) in enumerate(files.items(), start=1):
            with self.subTest(message=name):
                first, lines, _ = client.retr(number)
                self.assertEqual(first, b"+OK %d octets" % len(data))
                expected = split_lines(data)
                self.assertEqual(len(lines), len(expected))
                for got, want in zip(lines, expected):
                    self.assertEqual(got, want)

        _, top, _ = client.top(1, 2)
        self.assertEqual(top, split_lines(dot_message())[:6])

        for number in (1, 2, 3):
            client.dele(number)
        self.assertEqual(client.quit(), b"+OK")
        self.assertEqual(self.messages_left("anna"), [])
        self.assertTrue(os.path.exists(os.path.join(self.inbox("anna"), "index.db")))

    def test_retr_of_clean_and_converted_files_is_exact_on_the_wire(self):
        # Clean files go out straight from the file in long runs; the
        # others (and the ends of the clean ones) through the line filter.
        files = [
            clean_message(3 * 1024 * 1024),
            clean_message(700 * 1024, b"last line without an end"),
            clean_message(300 * 1024, b"ends in a lone CR\r"),
            clean_message(200 * 1024) + b".dot line\r\nbare LF\n" + clean_message(200 * 1024),
            b"",
        ]
        for n, data in enumerate(files, start=1):
            self.add("bert", "%d.eml" % n, data)
        self.start()
        client = poplib.POP3("127.0.0.1", self.port, timeout=60)
        client.user("bert")
        client.pass_("pw2")
        for number, data in enumerate(files, start=1):
            with self.subTest(message=number):
                first, lines, _ = client.retr(number)
                self.assertEqual(first, b"+OK %d octets" % len(data))
                self.assertEqual(lines, split_lines(data))
                _, top, _ = client.top(number, 5)
                self.assertEqual(top, split_lines(data)[:8])
        client.quit()
        for number, data in enumerate(files, start=1):
            with self.subTest(message=number), socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
                status, body = raw_retr(s.makefile("rwb"), b"bert", b"pw2", number)
                self.assertEqual(status, b"+OK %d octets\r\n" % len(data))
                self.assertTrue(body == wire_form(data), "message %d differs on the wire" % number)

    def test_wrong_password(self):
        self.add("anna", "1.eml", dot_message())
        self.start()
        client = poplib.POP3("127.0.0.1", self.port, timeout=30)
        client.user("anna")
        with self.assertRaises(poplib.error_proto) as raised:
            client.pass_("wrong")
        self.assertEqual(str(raised.exception), str(b"-ERR invalid User/Password"))
        client.quit()
        self.assertEqual(self.messages_left("anna"), ["1.eml"])


class CurlTest(ServerFixture):
    def curl(self, path):
        result = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "60",
                                 "--user", "bert:pw2", "pop3://127.0.0.1:%d/%s" % (self.port, path)],
                                capture_output=True, timeout=90)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_list_and_retr(self):
        files = {"1.eml": dot_message(), "2.eml": lf_message(), "3.eml": big_message(300 * 1024)}
        for name, data in files.items():
            self.add("bert", name, data)
        self.start()
        listing = self.curl("")
        self.assertEqual(listing, b"".join(b"%d %d\r\n" % (i + 1, len(d)) for i, d in enumerate(files.values())))
        for number, data in enumerate(files.values(), start=1):
            with self.subTest(message=number):
                self.assertEqual(self.curl(str(number)), crlf_text(data))
        # curl never deletes: everything is still there.
        self.assertEqual(self.messages_left("bert"), sorted(files))


@unittest.skipUnless(shutil.which("fetchmail"), "fetchmail is not installed")
class FetchmailTest(ServerFixture):
    def fetchmail(self, user, extra_options):
        home = os.path.join(self.root, "home-" + user)
        outbox = os.path.join(self.root, "delivered-" + user)
        os.makedirs(home, exist_ok=True)
        os.makedirs(outbox, exist_ok=True)
        rcfile = os.path.join(home, ".fetchmailrc")
        with open(rcfile, "w") as f:
            f.write('poll 127.0.0.1 with protocol POP3 and port %d and timeout 60 auth password:\n' % self.port)
            f.write('  user "%s" there with password "%s" is "root" here\n' % (user, self.accounts[user]))
            # One file per message; the shell's process id keeps them apart.
            # The server offers no TLS; without this fetchmail tries STLS anyway.
            f.write("  options no rewrite sslproto '' mda \"cat > %s/msg.$$\"\n" % outbox)
        os.chmod(rcfile, stat.S_IRUSR | stat.S_IWUSR)
        env = dict(self.env, HOME=home, FETCHMAILHOME=home)
        result = subprocess.run(["fetchmail", "--nosyslog", "-v", "--fetchmailrc", rcfile,
                                 "--pidfile", os.path.join(home, "fetchmail.pid")] + extra_options,
                                capture_output=True, env=env, timeout=120)
        delivered = []
        for name in sorted(os.listdir(outbox)):
            with open(os.path.join(outbox, name), "rb") as f:
                delivered.append(f.read())
        return result, delivered

    def assert_arrived_intact(self, delivered, originals):
        # fetchmail hands each message to the MDA with LF line ends and its own
        # Received header in front; the original must follow it unchanged.
        wanted = sorted(b"".join(line + b"\n" for line in split_lines(data)) for data in originals)
        bodies = []
        for message in delivered:
            match = [w for w in wanted if message.endswith(w)]
            self.assertEqual(len(match), 1, message[:400])
            bodies.append(match[0])
        self.assertEqual(sorted(bodies), wanted)

    def test_fetch_all_then_deleted(self):
        originals = [dot_message(), lf_message(), big_message(200 * 1024)]
        for n, data in enumerate(originals, start=1):
            self.add("carl", "%d.eml" % n, data)
        self.start()
        result, delivered = self.fetchmail("carl", ["--all"])
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(len(delivered), 3, result.stderr.decode(errors="replace"))
        self.assert_arrived_intact(delivered, originals)
        self.assertEqual(self.messages_left("carl"), [])

    def test_keep_with_uidl_fetches_nothing_new_the_second_time(self):
        originals = [dot_message(), lf_message()]
        for n, data in enumerate(originals, start=1):
            self.add("dora", "%d.eml" % n, data)
        self.start()
        result, delivered = self.fetchmail("dora", ["--keep", "--uidl"])
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assert_arrived_intact(delivered, originals)
        result, delivered_again = self.fetchmail("dora", ["--keep", "--uidl"])
        self.assertEqual(result.returncode, 1, result.stderr.decode(errors="replace"))  # 1: no new mail
        self.assertEqual(len(delivered_again), 2)
        self.assertEqual(self.messages_left("dora"), ["1.eml", "2.eml"])


@unittest.skipUnless(shutil.which("mpop"), "mpop is not installed")
class MpopTest(ServerFixture):
    """mpop believes CAPA: it remembers what it fetched only where CAPA lists
    UIDL, and otherwise fetches a kept mailbox whole at every poll."""

    def setUp(self):
        super().setUp()
        self.maildir = os.path.join(self.root, "maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub))

    def mpop(self, keep):
        rcfile = os.path.join(self.root, "mpoprc")
        with open(rcfile, "w") as f:
            f.write("account anna\nhost 127.0.0.1\nport %d\ntimeout 60\ntls off\nauth user\n" % self.port)
            f.write("user anna\npassword %s\n" % self.accounts["anna"])
            f.write("keep %s\nreceived_header off\n" % ("on" if keep else "off"))
            f.write("uidls_file %s\ndelivery maildir %s\n" % (os.path.join(self.root, "uidls"), self.maildir))
        os.chmod(rcfile, stat.S_IRUSR | stat.S_IWUSR)
        result = subprocess.run(["mpop", "--quiet", "--file=" + rcfile, "anna"], capture_output=True,
                                env=dict(self.env, HOME=self.root), timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        # What this poll delivered: the maildir files it added.
        new = [os.path.join(self.maildir, "new", n) for n in os.listdir(os.path.join(self.maildir, "new"))]
        delivered = []
        for path in new:
            with open(path, "rb") as f:
                delivered.append(f.read())
            os.rename(path, os.path.join(self.maildir, "cur", os.path.basename(path)))
        return sorted(delivered)

    @staticmethod
    def as_delivered(data):
        return b"".join(line + b"\n" for line in split_lines(data))

    def test_keep_fetches_each_message_once_and_keep_off_deletes(self):
        originals = [dot_message(), lf_message(), big_message(100 * 1024)]
        for n, data in enumerate(originals, start=1):
            self.add("anna", "%d.eml" % n, data)
        self.start()
        self.assertEqual(self.mpop(keep=True), sorted(self.as_delivered(d) for d in originals))
        self.assertEqual(self.mpop(keep=True), [])
        late = b"From: late@example.org\r\nSubject: late\r\n\r\narrived between two polls\r\n"
        self.add("anna", "4.eml", late)
        self.assertEqual(self.mpop(keep=True), [self.as_delivered(late)])
        self.assertEqual(self.messages_left("anna"), ["1.eml", "2.eml", "3.eml", "4.eml"])
        # keep off: nothing new to deliver, and everything on the server goes.
        self.assertEqual(self.mpop(keep=False), [])
        self.assertEqual(self.messages_left("anna"), [])


class ExtensionsClientsTest(ServerFixture):
    """The clients against EXTENSIONS=1: what CAPA offers, AUTH PLAIN and
    LOGIN as each client sends them. The traffic log shows which command
    logged in (and that no credentials reached it)."""

    def setUp(self):
        super().setUp()
        self.originals = [dot_message(), lf_message()]
        for user in ("anna", "bert", "carl"):
            for n, data in enumerate(self.originals, start=1):
                self.add(user, "%d.eml" % n, data)
        self.log = os.path.join(self.root, "pop3.log")
        self.start(extensions=True, log=self.log)

    def logged_commands(self):
        """The client lines of the traffic log, without stamps."""
        with open(self.log, "rb") as f:
            lines = [line.split(b"] ", 2)[-1] for line in f.read().split(b"\r\n") if line]
        for secret in (b"secret", b"pw2", b"pw3"):
            self.assertFalse(any(secret in line for line in lines), lines)
        return [line for line in lines if not line.startswith((b"+", b"-", b"."))]

    def test_poplib_capa_and_auth_plain_with_initial_response(self):
        client = poplib.POP3("127.0.0.1", self.port, timeout=30)
        capa = client.capa()
        self.assertEqual(capa["SASL"], ["PLAIN", "LOGIN"])
        for name in ("USER", "TOP", "UIDL", "RESP-CODES", "AUTH-RESP-CODE", "PIPELINING"):
            self.assertEqual(capa[name], [], name)
        wrong = base64.b64encode(b"\0anna\0nope").decode()
        with self.assertRaises(poplib.error_proto) as raised:
            client._shortcmd("AUTH PLAIN " + wrong)
        self.assertEqual(str(raised.exception), str(b"-ERR [AUTH] invalid User/Password"))
        right = base64.b64encode(b"\0anna\0secret").decode()
        self.assertTrue(client._shortcmd("AUTH PLAIN " + right).startswith(b'+OK "anna" mailbox has 2 messages'))
        self.assertEqual(client.stat(), (2, sum(len(d) for d in self.originals)))
        self.assertEqual(client.quit(), b"+OK")

    def test_curl_auth_plain_and_login(self):
        for mechanism, user, password in (("PLAIN", "anna", "secret"), ("LOGIN", "bert", "pw2")):
            with self.subTest(mechanism):
                result = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "60",
                                         "--login-options", "AUTH=" + mechanism, "--user", user + ":" + password,
                                         "pop3://127.0.0.1:%d/2" % self.port], capture_output=True, timeout=90)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, crlf_text(self.originals[1]))
                self.assertIn(b"AUTH " + mechanism.encode(), self.logged_commands())
        self.assertFalse(any(line.upper().startswith(b"USER ") for line in self.logged_commands()))

    @unittest.skipUnless(shutil.which("mpop"), "mpop is not installed")
    def test_mpop_auth_plain(self):
        maildir = os.path.join(self.root, "maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        rcfile = os.path.join(self.root, "mpoprc")
        with open(rcfile, "w") as f:
            f.write("account anna\nhost 127.0.0.1\nport %d\ntimeout 60\ntls off\nauth plain\n" % self.port)
            f.write("user anna\npassword secret\nkeep on\nreceived_header off\n")
            f.write("uidls_file %s\ndelivery maildir %s\n" % (os.path.join(self.root, "uidls"), maildir))
        os.chmod(rcfile, stat.S_IRUSR | stat.S_IWUSR)
        result = subprocess.run(["mpop", "--quiet", "--file=" + rcfile, "anna"], capture_output=True,
                                env=dict(self.env, HOME=self.root), timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(len(os.listdir(os.path.join(maildir, "new"))), 2)
        self.assertIn(b"AUTH PLAIN", self.logged_commands())

    @unittest.skipUnless(shutil.which("fetchmail"), "fetchmail is not installed")
    def test_fetchmail_auth_password(self):
        home = os.path.join(self.root, "home")
        outbox = os.path.join(home, "delivered")
        os.makedirs(outbox)
        rcfile = os.path.join(home, ".fetchmailrc")
        with open(rcfile, "w") as f:
            f.write("poll 127.0.0.1 with protocol POP3 and port %d and timeout 60 auth password:\n" % self.port)
            f.write('  user "carl" there with password "pw3" is "root" here\n')
            f.write("  options keep no rewrite sslproto '' mda \"cat > %s/msg.$$\"\n" % outbox)
        os.chmod(rcfile, stat.S_IRUSR | stat.S_IWUSR)
        env = dict(self.env, HOME=home, FETCHMAILHOME=home)
        result = subprocess.run(["fetchmail", "--nosyslog", "-v", "--all", "--fetchmailrc", rcfile,
                                 "--pidfile", os.path.join(home, "fetchmail.pid")],
                                capture_output=True, env=env, timeout=120)
        log = result.stderr.decode(errors="replace") + result.stdout.decode(errors="replace")
        self.assertEqual(result.returncode, 0, log)
        self.assertEqual(len(os.listdir(outbox)), 2, log)
        # "auth password" with SASL PLAIN on offer: Debian 12's fetchmail
        # still takes USER/PASS; one that chose AUTH PLAIN would do as well.
        commands = self.logged_commands()
        self.assertTrue(b"USER carl" in commands or b"AUTH PLAIN" in commands, commands)


class TlsClientsTest(ServerFixture):
    """Each client with STLS on the ordinary port and with TLS from the
    first byte, checking the server's certificate against the test CA."""

    def setUp(self):
        super().setUp()
        self.originals = [dot_message(), lf_message(), big_message(3 * 1024 * 1024)]
        for n, data in enumerate(self.originals, start=1):
            self.add("anna", "%d.eml" % n, data)
        self.start(tls=True)
        self.ca = os.path.join(CERTS, "ca.pem")

    def context(self):
        return ssl.create_default_context(cafile=self.ca)

    def check_poplib_session(self, client):
        client.user("anna")
        self.assertTrue(client.pass_("secret").startswith(b'+OK "anna" mailbox has 3 messages'))
        self.assertEqual(client.uidl()[1], [b"1 1", b"2 2", b"3 3"])
        for number, data in enumerate(self.originals, start=1):
            first, lines, _ = client.retr(number)
            self.assertEqual(first, b"+OK %d octets" % len(data))
            self.assertEqual(lines, split_lines(data))
        self.assertEqual(client.quit(), b"+OK")

    def test_poplib_stls(self):
        client = poplib.POP3("localhost", self.port, timeout=60)
        self.assertIn("STLS", client.capa())
        self.assertEqual(client.stls(context=self.context()), b"+OK Begin TLS negotiation")
        self.assertNotIn("STLS", client.capa())
        self.check_poplib_session(client)

    def test_poplib_pop3_ssl(self):
        client = poplib.POP3_SSL("localhost", self.tls_port, timeout=60, context=self.context())
        self.assertEqual(client.getwelcome(), b"+OK corvaneMail POP3 server ready ;)")
        self.assertIn(client.sock.version(), ("TLSv1.2", "TLSv1.3"))
        self.check_poplib_session(client)

    def test_poplib_pop3_ssl_clean_file_in_large_blocks(self):
        data = clean_message(3 * 1024 * 1024, b"no end")
        self.add("bert", "1.eml", data)
        client = poplib.POP3_SSL("localhost", self.tls_port, timeout=60, context=self.context())
        client.user("bert")
        client.pass_("pw2")
        first, lines, _ = client.retr(1)
        self.assertEqual(first, b"+OK %d octets" % len(data))
        self.assertEqual(lines, split_lines(data))
        client.quit()
        with self.context().wrap_socket(socket.create_connection(("localhost", self.tls_port), timeout=60),
                                        server_hostname="localhost") as s:
            status, body = raw_retr(s.makefile("rwb"), b"bert", b"pw2", 1)
        self.assertEqual(status, b"+OK %d octets\r\n" % len(data))
        self.assertTrue(body == wire_form(data))

    def test_poplib_refuses_a_certificate_of_another_ca(self):
        other = ssl.create_default_context()  # the system's CAs do not know ours
        with self.assertRaises(ssl.SSLCertVerificationError):
            poplib.POP3_SSL("localhost", self.tls_port, timeout=60, context=other)

    def test_curl(self):
        cases = [("pop3s://", [], "pop3s://localhost:%d/" % self.tls_port),
                 ("pop3:// with --ssl-reqd", ["--ssl-reqd"], "pop3://localhost:%d/" % self.port)]
        for name, options, url in cases:
            for number, data in enumerate(self.originals, start=1):
                with self.subTest(name, message=number):
                    result = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "60", "--cacert",
                                             self.ca, "--user", "anna:secret", "--resolve",
                                             "localhost:%d:127.0.0.1" % (self.tls_port if options == [] else self.port)]
                                            + options + [url + str(number)],
                                            capture_output=True, timeout=90)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, crlf_text(data))

    @unittest.skipUnless(shutil.which("fetchmail"), "fetchmail is not installed")
    def test_fetchmail(self):
        cases = [("ssl on the TLS port", self.tls_port, "ssl"),
                 ("STLS with sslproto tls1.2+", self.port, "sslproto tls1.2+")]
        for name, port, option in cases:
            with self.subTest(name):
                home = os.path.join(self.root, "home-" + str(port))
                outbox = os.path.join(home, "delivered")
                os.makedirs(outbox)
                rcfile = os.path.join(home, ".fetchmailrc")
                with open(rcfile, "w") as f:
                    f.write("poll localhost via 127.0.0.1 with protocol POP3 and port %d and timeout 60 "
                            "auth password:\n" % port)
                    f.write('  user "anna" there with password "secret" is "root" here\n')
                    f.write('  options keep no rewrite %s sslcertck sslcertfile "%s" sslcommonname "localhost" mda "cat > %s/msg.$$"\n'
                            % (option, self.ca, outbox))
                os.chmod(rcfile, stat.S_IRUSR | stat.S_IWUSR)
                env = dict(self.env, HOME=home, FETCHMAILHOME=home)
                result = subprocess.run(["fetchmail", "--nosyslog", "-v", "--all", "--fetchmailrc", rcfile,
                                         "--pidfile", os.path.join(home, "fetchmail.pid")],
                                        capture_output=True, env=env, timeout=120)
                log = result.stderr.decode(errors="replace") + result.stdout.decode(errors="replace")
                self.assertEqual(result.returncode, 0, log)
                self.assertIn("TLS", log)
                self.assertEqual(len(os.listdir(outbox)), 3, log)

    @unittest.skipUnless(shutil.which("mpop"), "mpop is not installed")
    def test_mpop_checks_the_certificate_and_keeps_uidls(self):
        cases = [("TLS port", self.tls_port, "off"), ("STLS", self.port, "on")]
        for name, port, starttls in cases:
            with self.subTest(name):
                home = os.path.join(self.root, "mpop-" + str(port))
                os.makedirs(home)
                mbox = os.path.join(home, "mbox")
                open(mbox, "wb").close()
                conf = os.path.join(home, "mpoprc")
                with open(conf, "w") as f:
                    f.write("account test\nhost localhost\nport %d\ntimeout 60\nuser anna\npassword secret\n"
                            "auth user\ntls on\ntls_starttls %s\ntls_trust_file %s\nkeep on\n"
                            "uidls_file %s\ndelivery mbox %s\n"
                            % (port, starttls, self.ca, os.path.join(home, "uidls"), mbox))
                os.chmod(conf, stat.S_IRUSR | stat.S_IWUSR)
                runs = []
                for _ in range(2):
                    result = subprocess.run(["mpop", "-C", conf, "test"], capture_output=True, timeout=120,
                                            env=dict(self.env, HOME=home))
                    runs.append(result)
                    self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
                with open(mbox, "rb") as f:
                    delivered = f.read()
                # Three messages the first time; the UIDLs stop the second run.
                self.assertEqual(delivered.count(b"\nFrom "), 2, delivered[:300])
                self.assertTrue(delivered.startswith(b"From "))
                self.assertIn(b"Subject: dots", delivered)
                self.assertEqual(self.messages_left("anna"), ["1.eml", "2.eml", "3.eml"])
                self.assertTrue(os.path.getsize(os.path.join(home, "uidls")) > 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv.pop(1))
    CERTS = tempfile.mkdtemp(prefix="corv-clients-certs-")
    try:
        make_certificates(CERTS)
        unittest.main()
    finally:
        shutil.rmtree(CERTS, ignore_errors=True)
