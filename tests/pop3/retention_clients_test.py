#!/usr/bin/env python3
"""LOGIN DELAY and EXPIRE seen by real clients (curl's pop3:// URLs, Python's
poplib) against the real program: the second login of a mailbox within the
delay is refused with [LOGIN-DELAY] and costs nothing (no failed-login line,
no connection closed by MAX BAD LOGINS 1), a peer in TRUSTED NETWORKS is
never held back, and CAPA names the delay to the peers it holds for; with
EXPIRE DAYS=0 a message poplib retrieved is gone after its QUIT, and CAPA
names EXPIRE 0.

The run happens in a network namespace of its own (the script runs itself
again under `unshare -n`): port 110 is free there, and 10.9.9.9, added to
the loopback interface, is a peer address outside the trusted networks.

Usage: retention_clients_test.py PATH/TO/corvMailPop3 [unittest options]
"""

import os
import poplib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None  # corvMailPop3
UNTRUSTED_IP = "10.9.9.9"
TRUSTED_IP = "127.0.0.1"
LIMIT = 60  # seconds: only keeps a broken run from hanging, never a measure
TOO_SOON = b"login too soon: wait 300 seconds between logins"


class ProgramCase(unittest.TestCase):
    """The real program on port 110 of this namespace, LOGIN DELAY 300."""

    def start(self, extensions, more=""):
        self.root = tempfile.mkdtemp(prefix="corv-login-delay-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        mailroot = os.path.join(self.root, "mail") + "/"
        for user in ("anna", "bert", "carl"):
            os.makedirs(os.path.join(mailroot, user, "Inbox"))
        with open(os.path.join(mailroot, "anna", "Inbox", "1.eml"), "wb") as f:
            f.write(b"From: a@example.org\r\nSubject: one\r\n\r\nbody\r\n")
        with open(mailroot + "corvaneMail.db", "wb") as f:
            for user, password in (("anna", "secret"), ("bert", "Pa55"), ("carl", "c4rl")):
                f.write(b"[%s]\r\nUSER NAME=%s\r\nPASSWORD=%s\r\n" % (user.encode(), user.encode(), password.encode()))
        self.auth_log = os.path.join(self.root, "auth.log")
        self.events = os.path.join(self.root, "events.log")
        ini = os.path.join(self.root, "corvMail.ini")
        with open(ini, "w") as f:
            f.write("[GENERAL]\r\nMAILROOT=%s\r\n[POP3]\r\nBINDINGS=0.0.0.0=110\r\n" % mailroot)
            f.write("EXTENSIONS=%d\r\nLOGIN DELAY=300\r\nTRUSTED NETWORKS=127.0.0.1/32\r\n" % extensions)
            f.write("MAX BAD LOGINS=1\r\nLOGIN PENALTY=15\r\nAUTH LOG FILENAME=%s\r\n" % self.auth_log)
            f.write(more)
        self.inbox = os.path.join(mailroot, "anna", "Inbox")
        env = dict(os.environ, CORVANE_LOCK_DIR=self.root, RUNTIME_DIRECTORY=self.root)
        self.program = subprocess.Popen([PROGRAM, "--config", ini, "--event-log", self.events], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        deadline = time.monotonic() + LIMIT
        while not any("started." in e or "Service error" in e for e in self.read(self.events)):
            self.assertLess(time.monotonic(), deadline, "the program never started")
            time.sleep(0.02)
        self.assertFalse(any("Service error" in e for e in self.read(self.events)))

    def stop(self):
        if self.program.poll() is None:
            self.program.send_signal(signal.SIGTERM)
            self.assertEqual(self.program.wait(timeout=LIMIT), 0)

    @staticmethod
    def read(path):
        try:
            with open(path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def curl(self, user, password, ip):
        """curl lists the mailbox at ip; its exit status and its verbose dialogue."""
        run = subprocess.run(["curl", "-sS", "-v", "--max-time", str(LIMIT), "--user", "%s:%s" % (user, password),
                              "pop3://%s/" % ip], capture_output=True, timeout=LIMIT)
        return run.returncode, run.stdout, run.stderr


class LoginDelayTest(ProgramCase):
    def test_curl_second_login_is_refused_with_the_code(self):
        self.start(extensions=1)
        status, listing, _ = self.curl("anna", "secret", UNTRUSTED_IP)
        self.assertEqual(status, 0)
        self.assertTrue(listing.startswith(b"1 "), listing)
        status, _, dialogue = self.curl("anna", "secret", UNTRUSTED_IP)
        self.assertNotEqual(status, 0)
        self.assertIn(b"< -ERR [LOGIN-DELAY] " + TOO_SOON, dialogue)
        # From a trusted address the same mailbox logs in at once.
        status, listing, _ = self.curl("anna", "secret", TRUSTED_IP)
        self.assertEqual(status, 0)
        self.assertTrue(listing.startswith(b"1 "), listing)
        # The refusal is no failed login: the auth log (what fail2ban reads)
        # holds the two good logins and no failure.
        lines = self.read(self.auth_log)
        self.assertEqual(sum("login ok:" in line for line in lines), 2, lines)
        self.assertFalse(any("login failed" in line for line in lines), lines)

    def test_poplib_refusal_costs_no_penalty_and_trusted_peers_are_exempt(self):
        for extensions in (1, 0):
            with self.subTest(extensions=extensions):
                self.start(extensions=extensions)
                code = b"[LOGIN-DELAY] " if extensions else b""
                first = poplib.POP3(UNTRUSTED_IP, 110, timeout=LIMIT)
                self.assertEqual(first.capa().get("LOGIN-DELAY"), ["300"])
                first.user("anna")
                first.pass_("secret")
                first.quit()

                second = poplib.POP3(UNTRUSTED_IP, 110, timeout=LIMIT)
                second.user("anna")
                started = time.monotonic()
                with self.assertRaises(poplib.error_proto) as refused:
                    second.pass_("secret")
                self.assertEqual(refused.exception.args[0], b"-ERR " + code + TOO_SOON)
                self.assertLess(time.monotonic() - started, 2, "the refusal waited for a penalty")
                # MAX BAD LOGINS=1 would have closed a failed one: this
                # connection goes on, with another mailbox.
                second.user("bert")
                self.assertTrue(second.pass_("Pa55").startswith(b"+OK"))
                second.quit()

                trusted = poplib.POP3(TRUSTED_IP, 110, timeout=LIMIT)
                self.assertNotIn("LOGIN-DELAY", trusted.capa())
                trusted.user("anna")
                self.assertTrue(trusted.pass_("secret").startswith(b"+OK"))
                trusted.quit()
                self.stop()


class ExpireTest(ProgramCase):
    def test_poplib_expire_zero_removes_at_the_retrieving_quit(self):
        self.start(extensions=1, more="EXPIRE DAYS=0\r\n")
        with open(os.path.join(self.inbox, "2.eml"), "wb") as f:
            f.write(b"From: b@example.org\r\nSubject: two\r\n\r\nbody\r\n")
        # From the trusted address: LOGIN DELAY does not hold it back.
        client = poplib.POP3(TRUSTED_IP, 110, timeout=LIMIT)
        self.assertEqual(client.capa().get("EXPIRE"), ["0"])
        client.user("anna")
        client.pass_("secret")
        self.assertEqual(client.stat()[0], 2)
        client.retr(1)
        client.quit()
        self.assertEqual(sorted(n for n in os.listdir(self.inbox) if n.endswith(".eml")), ["2.eml"])
        client = poplib.POP3(TRUSTED_IP, 110, timeout=LIMIT)
        client.user("anna")
        client.pass_("secret")
        self.assertEqual(client.uidl()[1], [b"1 2"])
        client.quit()


def in_own_network():
    """Runs this script again in a network namespace of its own, unless it
    already is in one; returns only inside it."""
    if os.environ.get("CORV_LOGIN_DELAY_TEST_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", UNTRUSTED_IP + "/32", "dev", "lo"], check=True)
        return
    env = dict(os.environ, CORV_LOGIN_DELAY_TEST_NETNS="1")
    sys.exit(subprocess.run(["unshare", "-n", sys.executable, *sys.argv], env=env).returncode)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    in_own_network()
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
