#!/usr/bin/env python3
"""corvMailDeliver as an MTA runs it: a real configuration file and mail root,
the message on standard input; checks the exit code (sysexits.h), the one
line on standard error and what is left in the mail root.

Usage: deliver_command_test.py PATH/TO/corvMailDeliver [unittest options]
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

DELIVER = None  # from the command line

EX_OK, EX_USAGE, EX_DATAERR, EX_NOUSER, EX_CANTCREAT, EX_TEMPFAIL = 0, 64, 65, 67, 73, 75


class DeliverCommandTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corv-deliver-")
        self.mailroot = os.path.join(self.root, "mail") + "/"
        os.makedirs(self.mailroot)
        os.makedirs(os.path.join(self.root, "lock"))
        with open(self.mailroot + "corvaneMail.db", "wb") as f:
            f.write(b"[anna]\r\nUSER NAME=anna\r\nPASSWORD=pw\r\nEMAILS=anna.berg@example.net\r\n")
        self.config = os.path.join(self.root, "corvMail.ini")
        self.write_config("")
        self.env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(self.root, "lock"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write_config(self, extra):
        with open(self.config, "w") as f:
            f.write("[GENERAL]\nMAILROOT=%s\n[SMTP]\nSMTP LOCAL DOMAINS=example.org,example.net\n%s" %
                    (self.mailroot, extra))

    def run_deliver(self, args, message, prefix=()):
        return subprocess.run(list(prefix) + [DELIVER, "--config", self.config] + args, input=message,
                              capture_output=True, env=self.env, timeout=60)

    def inbox(self):
        folder = self.mailroot + "anna/Inbox"
        if not os.path.isdir(folder):
            return []
        result = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                result.append((name, f.read()))
        return result

    def test_stores_with_headers_and_crlf(self):
        cases = [
            ("user name", ["-f", "zoe@example.com", "anna"], b"Subject: a\r\n\r\nbody\r\n",
             b"Return-Path: <zoe@example.com>\r\nDelivered-To: anna\r\nSubject: a\r\n\r\nbody\r\n"),
            ("address, LF lines and an envelope line", ["-f", "<zoe@example.com>", "ANNA@example.org"],
             b"From zoe@example.com Wed Dec 16 10:00:00 2026\nSubject: b\n\n.\nend",
             b"Return-Path: <zoe@example.com>\r\nDelivered-To: ANNA@example.org\r\nSubject: b\r\n\r\n.\r\nend\r\n"),
            ("delivery lines an MTA put first", ["-f", "zoe@example.com", "anna"],
             b"Return-Path: <zoe@example.com>\nX-Original-To: anna\nDelivered-To: anna\nDelivered-To: other\n"
             b"Subject: d\nReturn-Path: <kept@example.com>\n\nx\n",
             b"Return-Path: <zoe@example.com>\r\nDelivered-To: anna\r\nX-Original-To: anna\r\nDelivered-To: other\r\n"
             b"Subject: d\r\nReturn-Path: <kept@example.com>\r\n\r\nx\r\n"),
            ("an account's EMAILS, no sender", ["anna.berg@example.net"], b"Subject: c\r\n\r\n",
             b"Return-Path: <>\r\nDelivered-To: anna.berg@example.net\r\nSubject: c\r\n\r\n"),
        ]
        expected = []
        for name, args, message, stored in cases:
            with self.subTest(name):
                result = self.run_deliver(args, message)
                self.assertEqual((result.returncode, result.stderr), (EX_OK, b""))
                expected.append(stored)
                # Each message is a new file, listed after the ones before.
                self.assertEqual([data for _, data in self.inbox()], expected)
        for name, _ in self.inbox():
            self.assertTrue(name.endswith(".eml") and len(name) <= 70, name)

    def test_failures_exit_with_sysexits_codes_and_leave_nothing(self):
        def db_is_a_folder():
            os.rename(self.mailroot + "corvaneMail.db", self.mailroot + "moved.db")
            os.makedirs(self.mailroot + "corvaneMail.db")

        def inbox_is_a_file():
            os.makedirs(self.mailroot + "anna")
            with open(self.mailroot + "anna/Inbox", "wb") as f:
                f.write(b"in the way")

        def small_limit():
            self.write_config("[LMTP]\nMAX MESSAGE SIZE=100\n")

        cases = [
            ("no recipient", [], None, EX_USAGE),
            ("two recipients", ["anna", "bert"], None, EX_USAGE),
            ("unknown option", ["-x", "anna"], None, EX_USAGE),
            ("unknown user", ["bert@example.org"], None, EX_NOUSER),
            ("not a local domain", ["anna@elsewhere.example"], None, EX_NOUSER),
            ("local part climbs", ["../anna"], None, EX_DATAERR),
            ("local part with a slash", ["an/na@example.org"], None, EX_DATAERR),
            ("sender with a line break", ["-f", "a@b\r\nX-Evil: 1", "anna"], None, EX_DATAERR),
            ("message over the limit", ["anna"], small_limit, EX_DATAERR),
            ("user store unreadable", ["anna"], db_is_a_folder, EX_TEMPFAIL),
            ("inbox cannot be created", ["anna"], inbox_is_a_file, EX_CANTCREAT),
        ]
        for name, args, prepare, code in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                if prepare:
                    prepare()
                result = self.run_deliver(args, b"Subject: x\r\n\r\n" + b"y" * 200 + b"\r\n")
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertTrue(result.stderr.startswith(b"corvMailDeliver: "), result.stderr)
                if code != EX_USAGE:
                    self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertEqual(self.inbox(), [])

    def test_mail_root_or_user_store_away_is_a_temporary_failure(self):
        # The mail root on a file system that is not mounted (the lock folder
        # lies elsewhere): the MTA must keep the mail and try again.
        def empty_mount_point():
            os.rename(self.mailroot, self.root + "/mail-away")
            os.makedirs(self.mailroot)

        def no_mail_root():
            os.rename(self.mailroot, self.root + "/mail-away")

        def file_as_mail_root():
            os.rename(self.mailroot, self.root + "/mail-away")
            with open(self.mailroot.rstrip("/"), "wb") as f:
                f.write(b"not a folder")

        cases = [
            ("an empty mount point", ["anna"], empty_mount_point,
             b"corvMailDeliver: cannot read the user store: %scorvaneMail.db is missing\n"),
            ("an empty mount point, by address", ["anna.berg@example.net"], empty_mount_point,
             b"corvMailDeliver: cannot read the user store: %scorvaneMail.db is missing\n"),
            ("no mail root", ["anna"], no_mail_root,
             b"corvMailDeliver: cannot deliver into the mail root: Cannot read the folder %s: "
             b"No such file or directory\n"),
            ("a file in place of the mail root", ["anna"], file_as_mail_root,
             b"corvMailDeliver: cannot deliver into the mail root: Cannot read the folder %s: "
             b"Not a directory\n"),
        ]
        for name, args, prepare, stderr in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                prepare()
                result = self.run_deliver(args, b"Subject: x\r\n\r\nkept\r\n")
                self.assertEqual((result.returncode, result.stderr), (EX_TEMPFAIL, stderr % self.mailroot.encode()))
                if os.path.isdir(self.mailroot):
                    self.assertEqual(os.listdir(self.mailroot), [])
        # A store that was read and lacks the name is the one permanent answer.
        self.tearDown()
        self.setUp()
        self.assertEqual(self.run_deliver(["bert"], b"x\r\n").returncode, EX_NOUSER)

    def test_mail_root_the_caller_may_not_read_is_a_temporary_failure(self):
        # Run as nobody (as an MTA runs the command as the recipient's user),
        # from a copy of the program that nobody can reach.
        nobody = pwd.getpwnam("nobody")
        os.chmod(self.root, 0o755)
        os.chmod(self.config, 0o644)
        program = os.path.join(self.root, "corvMailDeliver")
        shutil.copy(DELIVER, program)
        os.chmod(self.mailroot, 0o700)

        def drop():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        result = subprocess.run([program, "--config", self.config, "anna"], input=b"x\r\n", capture_output=True,
                                env=self.env, timeout=60, preexec_fn=drop)
        self.assertEqual(result.returncode, EX_TEMPFAIL, result.stderr)
        self.assertEqual(result.stderr, b"corvMailDeliver: cannot deliver into the mail root: Cannot read the folder "
                                        b"%s: Permission denied\n" % self.mailroot.encode())
        self.assertEqual(self.inbox(), [])

    def test_full_disk_is_a_temporary_failure_and_leaves_nothing(self):
        # The user's folder on a tiny file system of its own, in a private
        # mount namespace: the write fails with ENOSPC half way.
        if shutil.which("unshare") is None:
            self.skipTest("unshare is missing")
        os.makedirs(self.mailroot + "anna/Inbox")
        script = 'mount -t tmpfs -o size=16k tmpfs "$1" && exec "$@"'
        result = self.run_deliver(["anna"], b"Subject: big\r\n\r\n" + b"z" * 200000 + b"\r\n",
                                  prefix=["unshare", "-m", "sh", "-c", script.replace('"$1"', '"%s"' %
                                          (self.mailroot + "anna/Inbox")), "sh"])
        self.assertEqual(result.returncode, EX_TEMPFAIL, result.stderr)
        self.assertIn(b"No space left", result.stderr)
        self.assertEqual(self.inbox(), [])


if __name__ == "__main__":
    DELIVER = sys.argv.pop(1)
    unittest.main()
