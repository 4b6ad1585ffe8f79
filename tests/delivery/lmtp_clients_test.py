#!/usr/bin/env python3
"""The LMTP server against Python's smtplib.LMTP (TCP and a Unix socket) and
raw sockets, over a temporary mail root with a real corvaneMail.db; what was
delivered is read back through POP3 with poplib and from the files.

Usage: lmtp_clients_test.py PATH/TO/delivery_test_server [unittest options]
"""

import os
import poplib
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVER = None  # path of delivery_test_server, from the command line

NAME = re.compile(rb"^[0-9]{16}\.[A-Za-z0-9-]+\.[0-9]+_[0-9]+\.eml$")


class DeliveryFixture(unittest.TestCase):
    """A mail root with accounts and a running delivery test server."""

    accounts = {
        "anna": ("secret", ""),
        "bert": ("pw2", "b.alias@example.org"),
        "Carl": ("pw3", ""),
    }
    server_args = []

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corv-lmtp-")
        self.mailroot = os.path.join(self.root, "mail") + "/"
        os.makedirs(self.mailroot)
        os.makedirs(os.path.join(self.root, "lock"))
        with open(self.mailroot + "corvaneMail.db", "wb") as f:
            for user, (password, emails) in self.accounts.items():
                f.write(b"[%s]\r\nUSER NAME=%s\r\nPASSWORD=%s\r\nEMAILS=%s\r\n"
                        % (user.encode(), user.encode(), password.encode(), emails.encode()))
        self.socket_path = os.path.join(self.root, "lmtp.sock")
        self.env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(self.root, "lock"))
        self.server = subprocess.Popen(
            [SERVER, self.mailroot, "--socket", self.socket_path, "--timeout", "20000"] + self.server_args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        line = self.server.stdout.readline().split()
        self.assertEqual(len(line), 2, line)
        self.pop3_port, self.lmtp_port = int(line[0]), int(line[1])

    def stop_server(self):
        """Stops the server (once) and returns what it wrote to standard
        error: one line per event-log entry."""
        if self.server.stdin.closed:
            return self.server_errors
        self.server.stdin.close()
        try:
            self.server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server.stdout.close()
        self.server_errors = self.server.stderr.read()
        self.server.stderr.close()
        self.assertEqual(self.server.returncode, 0)
        self.assertFalse(os.path.exists(self.socket_path), "socket file left behind")
        return self.server_errors

    def tearDown(self):
        self.stop_server()
        shutil.rmtree(self.root, ignore_errors=True)

    def lmtp(self, unix=False):
        client = smtplib.LMTP(self.socket_path) if unix else smtplib.LMTP("127.0.0.1", self.lmtp_port)
        code, _ = client.ehlo("client.example")  # smtplib.LMTP sends LHLO
        self.assertEqual(code, 250)
        return client

    def inbox_files(self, user):
        """Every entry of the user's Inbox: messages and anything else."""
        folder = os.path.join(self.mailroot, user, "Inbox")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def messages(self, user):
        folder = os.path.join(self.mailroot, user, "Inbox")
        result = []
        for name in self.inbox_files(user):
            self.assertRegex(name.encode(), NAME)
            with open(os.path.join(folder, name), "rb") as f:
                result.append(f.read())
        return result

    def retr_all(self, user, password):
        client = poplib.POP3("127.0.0.1", self.pop3_port, timeout=30)
        client.user(user)
        client.pass_(password)
        count, _ = client.stat()
        bodies = []
        for n in range(1, count + 1):
            _, lines, _ = client.retr(n)
            bodies.append(b"".join(line + b"\r\n" for line in lines))
        client.quit()
        return bodies


def deliver(client, sender, recipients, message):
    """MAIL, RCPT for each recipient, DATA: the RCPT replies and one reply per
    accepted recipient after DATA (smtplib reads only the first itself)."""
    code, _ = client.mail(sender)
    assert code == 250, code
    rcpt = [client.rcpt(r) for r in recipients]
    accepted = sum(1 for code, _ in rcpt if code == 250)
    data = []
    if accepted:
        data.append(client.data(message))
        for _ in range(accepted - 1):
            data.append(client.getreply())
    return rcpt, data


def raw_dialogue(port, payload, timeout=20):
    """Sends payload in one piece and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return received
            received += chunk


def read_reply(f):
    """The last line of one reply, read from a file over the connection."""
    while True:
        line = f.readline()
        if line[3:4] != b"-":
            return line


def reply_codes(text):
    """The reply codes of a dialogue, one per reply (the last line of each)."""
    return [line[:3].decode() for line in text.split(b"\r\n") if len(line) >= 4 and line[3:4] == b" "]


class LmtpDeliveryTest(DeliveryFixture):
    def test_mixed_recipients_get_one_reply_each_and_only_the_accepted_get_mail(self):
        message = b"From: zoe@example.net\r\nSubject: mixed\r\n\r\nHello all.\r\n"
        recipients = [
            ("anna@example.org", 250, "2.1.5"),
            ("ANNA@EXAMPLE.ORG", 250, "2.1.5"),        # a user name ignoring case
            ("b.alias@example.org", 250, "2.1.5"),     # an account's EMAILS
            ("carl@example.org", 250, "2.1.5"),        # folder created as the account spells it
            ("nobody@example.org", 550, "5.1.1"),
            ("anna@elsewhere.example", 550, "5.1.2"),
            ("../anna@example.org", 501, "5.1.3"),
            ("a..b@example.org", 501, "5.1.3"),
        ]
        client = self.lmtp()
        rcpt, data = deliver(client, "zoe@example.net", [r for r, _, _ in recipients], message)
        for (address, code, enhanced), (got_code, got_text) in zip(recipients, rcpt):
            with self.subTest(address=address):
                self.assertEqual(got_code, code)
                self.assertTrue(got_text.startswith(enhanced.encode()), got_text)
        self.assertEqual([code for code, _ in data], [250, 250, 250, 250])
        self.assertTrue(all(text.startswith(b"2.0.0") for _, text in data))
        client.quit()

        # Both spellings name one mailbox: one file, for the first of them.
        self.assertEqual(self.messages("anna"),
                         [b"Return-Path: <zoe@example.net>\r\nDelivered-To: anna@example.org\r\n" + message])
        self.assertEqual(self.messages("bert"),
                         [b"Return-Path: <zoe@example.net>\r\nDelivered-To: b.alias@example.org\r\n" + message])
        self.assertEqual(len(self.messages("Carl")), 1)
        self.assertEqual(sorted(os.listdir(self.mailroot)), ["Carl", "anna", "bert", "corvaneMail.db"])
        for folder in ("anna", "anna/Inbox"):
            self.assertEqual(os.stat(self.mailroot + folder).st_mode & 0o7777, 0o700)

    def test_unix_socket_delivers_and_has_mode_0660(self):
        self.assertEqual(os.stat(self.socket_path).st_mode & 0o7777, 0o660)
        client = self.lmtp(unix=True)
        rcpt, data = deliver(client, "", ["anna@example.org"], b"Subject: by socket\r\n\r\nbody\r\n")
        self.assertEqual([c for c, _ in rcpt], [250])
        self.assertEqual([c for c, _ in data], [250])
        client.quit()
        self.assertEqual(self.messages("anna"),
                         [b"Return-Path: <>\r\nDelivered-To: anna@example.org\r\nSubject: by socket\r\n\r\nbody\r\n"])

    def test_dot_stuffed_body_and_missing_final_line_end_come_back_byte_for_byte(self):
        bodies = [
            b"Subject: dots\r\n\r\n.\r\n..\r\n.leading dot\r\nmiddle . dot\r\n. \r\n8 bit \xc3\xa4\r\nlast\r\n",
            b"Subject: no final line end\r\n\r\nfirst\r\nlast without end",
            "Subject: written with LF\n\nline\n.\nend\n",  # smtplib sends a text with CR LF
        ]
        client = self.lmtp()
        for body in bodies:
            _, data = deliver(client, "s@example.net", ["anna@example.org"], body)
            self.assertEqual([c for c, _ in data], [250])
        client.quit()

        stored = self.messages("anna")
        self.assertEqual(len(stored), len(bodies))
        self.assertEqual(stored[1], b"Return-Path: <s@example.net>\r\nDelivered-To: anna@example.org\r\n"
                                    b"Subject: no final line end\r\n\r\nfirst\r\nlast without end\r\n")
        self.assertEqual(stored[2], b"Return-Path: <s@example.net>\r\nDelivered-To: anna@example.org\r\n"
                                    b"Subject: written with LF\r\n\r\nline\r\n.\r\nend\r\n")
        # Stored in arrival order, and POP3 gives back exactly the stored bytes.
        self.assertIn(b"Subject: dots", stored[0])
        self.assertEqual(self.retr_all("anna", "secret"), stored)

    def test_size_limit_in_mail_from_and_in_data(self):
        client = self.lmtp()
        code, _ = client.mail("s@example.net", ["SIZE=52428801"])
        self.assertEqual(code, 552)
        client.rset()
        # Exactly the limit is announced as fine.
        code, _ = client.mail("s@example.net", ["SIZE=52428800"])
        self.assertEqual(code, 250)
        client.rset()
        # A message larger than announced is read to its end and refused for
        # every recipient; the connection goes on.
        big = b"Subject: big\r\n\r\n" + (b"x" * 998 + b"\r\n") * 53000
        rcpt, data = deliver(client, "s@example.net", ["anna@example.org", "bert@example.org"], big)
        self.assertEqual([c for c, _ in rcpt], [250, 250])
        self.assertEqual([c for c, _ in data], [552, 552])
        self.assertTrue(all(text.startswith(b"5.3.4") for _, text in data))
        self.assertEqual(client.noop()[0], 250)
        _, data = deliver(client, "s@example.net", ["anna@example.org"], b"Subject: small\r\n\r\nok\r\n")
        self.assertEqual([c for c, _ in data], [250])
        client.quit()
        self.assertEqual(len(self.messages("anna")), 1)
        self.assertEqual(self.inbox_files("bert"), [])

    def test_pipelined_commands_get_their_replies_in_order(self):
        payload = (b"LHLO pipe.example\r\nMAIL FROM:<p@example.net> BODY=8BITMIME\r\n"
                   b"RCPT TO:<anna@example.org>\r\nRCPT TO:<ghost@example.org>\r\nRCPT TO:<bert@example.org>\r\n"
                   b"DATA\r\nSubject: pipelined\r\n\r\nbody\r\n.\r\nRSET\r\nNOOP\r\nQUIT\r\n")
        received = raw_dialogue(self.lmtp_port, payload)
        self.assertEqual(reply_codes(received),
                         ["220", "250", "250", "250", "550", "250", "354", "250", "250", "250", "250", "221"])
        lhlo = received.split(b"\r\n")[1:6]
        self.assertEqual([l[4:] for l in lhlo[1:]], [b"PIPELINING", b"ENHANCEDSTATUSCODES", b"8BITMIME", b"SIZE 52428800"])
        self.assertEqual(len(self.messages("anna")), 1)
        self.assertEqual(len(self.messages("bert")), 1)

    def test_order_of_commands_and_bad_syntax(self):
        cases = [
            ("MAIL before LHLO", b"MAIL FROM:<a@example.net>\r\nQUIT\r\n", ["220", "503", "221"]),
            ("HELO is not LMTP", b"HELO x\r\nEHLO x\r\nQUIT\r\n", ["220", "500", "500", "221"]),
            ("RCPT before MAIL", b"LHLO x\r\nRCPT TO:<anna@example.org>\r\nQUIT\r\n", ["220", "250", "503", "221"]),
            ("DATA without recipients", b"LHLO x\r\nMAIL FROM:<a@example.net>\r\nDATA\r\nQUIT\r\n",
             ["220", "250", "250", "554", "221"]),
            ("second MAIL", b"LHLO x\r\nMAIL FROM:<a@b>\r\nMAIL FROM:<a@b>\r\nQUIT\r\n", ["220", "250", "250", "503", "221"]),
            ("MAIL without brackets", b"LHLO x\r\nMAIL FROM:a@b\r\nQUIT\r\n", ["220", "250", "501", "221"]),
            ("unknown parameter", b"LHLO x\r\nMAIL FROM:<a@b> AUTH=<>\r\nQUIT\r\n", ["220", "250", "555", "221"]),
            ("LHLO without a name", b"LHLO\r\nQUIT\r\n", ["220", "501", "221"]),
            ("unknown command", b"VRFY anna\r\n\r\nQUIT\r\n", ["220", "500", "500", "221"]),
        ]
        for name, payload, codes in cases:
            with self.subTest(name):
                self.assertEqual(reply_codes(raw_dialogue(self.lmtp_port, payload)), codes)
        self.assertEqual(self.inbox_files("anna"), [])

    def test_client_vanishing_mid_data_stores_nothing(self):
        partial = (b"LHLO x\r\nMAIL FROM:<v@example.net>\r\nRCPT TO:<anna@example.org>\r\nDATA\r\n"
                   b"Subject: cut off\r\n\r\n" + b"half a message\r\n" * 1000)
        for cut in (b"", b"no line end at the cut", b".\r"):
            with self.subTest(cut=cut):
                with socket.create_connection(("127.0.0.1", self.lmtp_port), timeout=20) as s:
                    s.sendall(partial + cut)
                    # Wait for the 354 so the server is inside DATA, then go.
                    seen = b""
                    while b"354 " not in seen:
                        chunk = s.recv(4096)
                        self.assertTrue(chunk)
                        seen += chunk
        # A whole delivery afterwards is the only message there is.
        client = self.lmtp()
        _, data = deliver(client, "v@example.net", ["anna@example.org"], b"Subject: whole\r\n\r\nok\r\n")
        self.assertEqual([c for c, _ in data], [250])
        client.quit()
        stored = self.messages("anna")
        self.assertEqual(len(stored), 1)
        self.assertIn(b"Subject: whole", stored[0])

    def test_recipient_named_again_gets_its_reply_and_no_second_file(self):
        message = b"Subject: twice\r\n\r\nonce is enough\r\n"
        client = self.lmtp()
        rcpt, data = deliver(client, "s@example.net",
                             ["bert@example.org", "anna@example.org", "b.alias@example.org", "anna@example.org",
                              "bert@example.org"], message)
        self.assertEqual([c for c, _ in rcpt], [250] * 5)
        self.assertEqual([c for c, _ in data], [250] * 5)
        self.assertEqual([t.split(b" ")[1] for _, t in data],
                         [b"<bert@example.org>", b"<anna@example.org>", b"<b.alias@example.org>",
                          b"<anna@example.org>", b"<bert@example.org>"])
        client.quit()
        self.assertEqual(self.messages("anna"),
                         [b"Return-Path: <s@example.net>\r\nDelivered-To: anna@example.org\r\n" + message])
        self.assertEqual(self.messages("bert"),
                         [b"Return-Path: <s@example.net>\r\nDelivered-To: bert@example.org\r\n" + message])

    def test_over_long_line_refuses_the_message_per_recipient_and_the_dialogue_goes_on(self):
        head = b"LHLO x\r\nMAIL FROM:<v@example.net>\r\nRCPT TO:<anna@example.org>\r\nRCPT TO:<bert@example.org>\r\nDATA\r\n"
        after = b"MAIL FROM:<v@example.net>\r\nRCPT TO:<anna@example.org>\r\nDATA\r\nSubject: fine\r\n\r\nok\r\n.\r\nQUIT\r\n"
        cases = [
            ("one byte over the limit", b"Subject: x\r\n\r\n" + b"y" * 8193 + b"\r\nrest\r\n"),
            ("a megabyte without a line end", b"Subject: x\r\n\r\n" + b"z" * (1 << 20) + b"\r\n"),
            ("right before the final dot", b"a\r\n" + b".." + b"w" * 9000 + b"\r\n"),
            ("after a line that would end the message", b"Subject: x\r\n\r\n" + b"v" * 9000 + b"\r\n.\r\n"),
        ]
        for name, body in cases:
            with self.subTest(name):
                received = raw_dialogue(self.lmtp_port, head + body + b".\r\n" + after)
                # When the message ended at the first ".", the second is an
                # unknown command.
                extra = ["500"] if body.endswith(b"\r\n.\r\n") else []
                self.assertEqual(reply_codes(received),
                                 ["220", "250", "250", "250", "250", "354", "500", "500"] + extra +
                                 ["250", "250", "354", "250", "221"])
                lines = received.split(b"\r\n")
                self.assertEqual([l for l in lines if l.startswith(b"500 5.5.6")],
                                 [b"500 5.5.6 Message line longer than 8192 bytes"] * 2)
        # Only the messages after the refused ones were stored, whole.
        self.assertEqual([m.endswith(b"Delivered-To: anna@example.org\r\nSubject: fine\r\n\r\nok\r\n")
                          for m in self.messages("anna")], [True] * len(cases))
        self.assertEqual(self.inbox_files("bert"), [])
        # A line of exactly the limit is a line like any other.
        client = self.lmtp()
        _, data = deliver(client, "v@example.net", ["bert@example.org"], b"x" * 8192 + b"\r\n")
        self.assertEqual([c for c, _ in data], [250])
        client.quit()
        self.assertEqual(self.messages("bert"),
                         [b"Return-Path: <v@example.net>\r\nDelivered-To: bert@example.org\r\n" + b"x" * 8192 + b"\r\n"])
        log = self.stop_server().decode()
        self.assertEqual(log.count("LMTP: refused a message from <v@example.net> for 2 recipient(s): "
                                   "a line is longer than 8192 bytes\n"), 4, log)

    def test_message_goes_to_disk_as_it_arrives_and_shows_only_when_whole(self):
        chunk = (b"x" * 998 + b"\r\n") * 1024  # 1 MB
        with socket.create_connection(("127.0.0.1", self.lmtp_port), timeout=20) as s:
            f = s.makefile("rb")
            s.sendall(b"LHLO x\r\nMAIL FROM:<s@example.net>\r\nRCPT TO:<anna@example.org>\r\nDATA\r\n")
            self.assertEqual([read_reply(f)[:3] for _ in range(5)], [b"220", b"250", b"250", b"250", b"354"])
            s.sendall(b"Subject: streamed\r\n\r\n" + chunk * 4)
            # The bytes reach a temporary file while the message goes on;
            # no message file is there yet.
            folder = os.path.join(self.mailroot, "anna", "Inbox")
            deadline = time.monotonic() + 20
            while True:
                entries = self.inbox_files("anna")
                written = sum(os.path.getsize(os.path.join(folder, e)) for e in entries)
                if written >= 3 * len(chunk) or time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            self.assertEqual(len(entries), 1, entries)
            self.assertTrue(entries[0].startswith(".") and entries[0].endswith(".eml.tmp"), entries)
            self.assertGreaterEqual(written, 3 * len(chunk))
            s.sendall(chunk + b".\r\nQUIT\r\n")
            self.assertEqual([read_reply(f)[:3] for _ in range(2)], [b"250", b"221"])
        self.assertEqual(self.messages("anna"),
                         [b"Return-Path: <s@example.net>\r\nDelivered-To: anna@example.org\r\n"
                          b"Subject: streamed\r\n\r\n" + chunk * 5])

    def test_store_failures_are_temporary_and_leave_nothing(self):
        # The Inbox cannot be made (a file is in its place): 452 4.3.1.
        os.makedirs(self.mailroot + "anna")
        with open(self.mailroot + "anna/Inbox", "wb") as f:
            f.write(b"in the way")
        client = self.lmtp()
        rcpt, data = deliver(client, "s@example.net", ["anna@example.org", "bert@example.org"],
                             b"Subject: one fails\r\n\r\nx\r\n")
        self.assertEqual([c for c, _ in data], [452, 250])
        self.assertTrue(data[0][1].startswith(b"4.3.1"), data[0][1])
        self.assertEqual(sorted(os.listdir(self.mailroot + "anna")), ["Inbox"])
        self.assertEqual(len(self.messages("bert")), 1)

        # The user store cannot be read: 451 4.3.0, so the sender retries.
        os.rename(self.mailroot + "corvaneMail.db", self.mailroot + "moved.db")
        os.makedirs(self.mailroot + "corvaneMail.db")
        code, text = client.mail("s@example.net")
        self.assertEqual(code, 250)
        code, text = client.rcpt("bert@example.org")
        self.assertEqual((code, text[:5]), (451, b"4.3.0"))
        client.quit()


class MailrootAwayTest(DeliveryFixture):
    """A mail root on a file system that is not mounted: the MTA is told to
    try again, and nothing is written where the mail root should be."""

    def test_missing_or_unreadable_mail_root_or_user_store_is_a_temporary_failure(self):
        away = self.root + "/mail-away"

        def empty_mount_point():
            os.rename(self.mailroot, away)
            os.makedirs(self.mailroot)

        def no_mail_root():
            os.rename(self.mailroot, away)

        def file_as_mail_root():
            os.rename(self.mailroot, away)
            with open(self.mailroot.rstrip("/"), "wb") as f:
                f.write(b"not a folder")

        def restore():
            if os.path.isdir(self.mailroot):
                shutil.rmtree(self.mailroot)
            elif os.path.exists(self.mailroot.rstrip("/")):
                os.remove(self.mailroot.rstrip("/"))
            os.rename(away, self.mailroot)

        cases = [
            ("an empty mount point", empty_mount_point, b"451 4.3.0 User store unavailable, try again later",
             "LMTP: cannot read the user store: %scorvaneMail.db is missing\n" % self.mailroot),
            ("no mail root", no_mail_root, b"451 4.3.0 Mail store unavailable, try again later",
             "LMTP: cannot deliver into the mail root: Cannot read the folder %s: No such file or directory\n"
             % self.mailroot),
            ("a file in place of the mail root", file_as_mail_root, b"451 4.3.0 Mail store unavailable, try again later",
             "LMTP: cannot deliver into the mail root: Cannot read the folder %s: Not a directory\n" % self.mailroot),
        ]
        client = self.lmtp()
        for name, prepare, reply, _ in cases:
            with self.subTest(name):
                prepare()
                self.assertEqual(client.mail("s@example.net")[0], 250)
                for address in ("anna@example.org", "nobody@example.org", "b.alias@example.org"):
                    code, text = client.rcpt(address)
                    self.assertEqual(b"%d %s" % (code, text), reply, address)
                client.rset()
                if name == "an empty mount point":
                    self.assertEqual(os.listdir(self.mailroot), [])
                restore()
        # Mounted again: delivered, and a name the store lacks is unknown for good.
        rcpt, data = deliver(client, "s@example.net", ["anna@example.org", "nobody@example.org"], b"Subject: back\r\n\r\nx\r\n")
        self.assertEqual([c for c, _ in rcpt], [250, 550])
        self.assertEqual([c for c, _ in data], [250])
        client.quit()
        self.assertEqual(len(self.messages("anna")), 1)
        log = self.stop_server().decode()
        for name, _, _, entry in cases:
            self.assertEqual(log.count(entry), 3, name + ": " + log)


class ConnectionCapTest(DeliveryFixture):
    server_args = ["--max-connections", "2"]

    def test_connection_past_the_cap_is_told_to_come_back_and_closed(self):
        first, second = self.lmtp(), self.lmtp(unix=True)
        with socket.create_connection(("127.0.0.1", self.lmtp_port), timeout=20) as s:
            received = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                received += chunk
        self.assertEqual(received, b"421 4.3.2 %s too many connections, try again later\r\n"
                         % socket.gethostname().encode())
        # Those in are served as ever; once one goes, a new one is taken.
        _, data = deliver(first, "s@example.net", ["anna@example.org"], b"Subject: in\r\n\r\nx\r\n")
        self.assertEqual([c for c, _ in data], [250])
        first.quit()
        deadline = time.monotonic() + 20
        while True:
            with socket.create_connection(("127.0.0.1", self.lmtp_port), timeout=20) as s:
                greeting = s.recv(4096)
            if greeting.startswith(b"220") or time.monotonic() > deadline:
                break
            time.sleep(0.05)  # the first connection's thread may not have ended yet
        self.assertTrue(greeting.startswith(b"220 "), greeting)
        second.quit()


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
