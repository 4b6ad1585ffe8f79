#!/usr/bin/env python3
"""The program started as root with [GENERAL] RUN AS USER: a privileged part
(the process started) and a worker that serves clients as that user.

Seen from outside with real clients (poplib over TLS, smtplib.LMTP): a TLS
key that only root may read, in certbot's layout, is served and, after a
renewal and SIGHUP, replaced without a restart while a session open across
the reload goes on; the worker runs as the user without any capability and
cannot open the key; systemd's notifications come from the process started
only, and a stopped worker stops the watchdog's pings; a worker that dies
ends the service with a failure; SIGTERM to the process started stops both;
the LMTP socket gets its owner, group and mode from the privileged part,
which removes it at the stop from a folder the worker may not write. The
program runs with the capabilities the packaged unit bounds it to.

The run happens in a network namespace of its own (the script runs itself
again under `unshare -n`). Certificates are made here with openssl.

Usage: privilege_separation_test.py PATH/TO/corvMailPop3 [unittest options]
"""

import grp
import os
import poplib
import pwd
import queue
import shutil
import signal
import smtplib
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_certificates import make_certificates  # noqa: E402

PROGRAM = None
CERTS = None
LIMIT = 120  # seconds: only keeps a broken run from hanging, never a measure
USER = "nobody"
SOCKET_GROUP = "mail"
# The packaged unit's CapabilityBoundingSet=, as setpriv names them.
UNIT_CAPABILITIES = "+net_bind_service,+setuid,+setgid,+setpcap,+chown,+dac_override,+dac_read_search"
MESSAGE = b"From: sender@example.org\r\nSubject: separated\r\n\r\nDelivered over the socket.\r\n"


def der_of(name):
    with open(os.path.join(CERTS, name)) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def wait_for(condition, what):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("waited in vain for " + what)


def proc_status(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return " ".join(line.split()[1:])
    except FileNotFoundError:
        pass
    return ""


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


class NotifySocket:
    """systemd's notification socket, as a test stands it in: a datagram
    socket that tells each message's sending process (SO_PASSCRED), read by
    a thread of its own as systemd reads it, so that no sender ever waits."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind(path)
        self.messages = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
            except OSError:
                return
            if not data:
                return
            pid = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("iII", value[:12])[0]
            self.messages.put((pid, data.decode()))

    def receive(self, timeout=LIMIT):
        """(pid, text) of the next message, or None when none came in time."""
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            return None

    def drain(self):
        while self.receive(timeout=0.05) is not None:
            pass

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.reader.join(timeout=LIMIT)


class SeparatedProgram(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corv-privsep-")
        os.chmod(self.root, 0o755)
        self.user = pwd.getpwnam(USER)
        self.mail = os.path.join(self.root, "mail")
        os.makedirs(os.path.join(self.mail, "anna", "Inbox"))
        with open(os.path.join(self.mail, "corvaneMail.db"), "w") as f:
            f.write("[anna]\r\nUSER NAME=anna\r\nPASSWORD=secret\r\nEMAILS=anna@example.org\r\n")
        with open(os.path.join(self.mail, "anna", "Inbox", "1.eml"), "wb") as f:
            f.write(b"Subject: one\r\n\r\nThe first.\r\n")
        for folder, _, files in os.walk(self.mail):
            os.chown(folder, self.user.pw_uid, self.user.pw_gid)
            for name in files:
                os.chown(os.path.join(folder, name), self.user.pw_uid, self.user.pw_gid)
        self.lock = os.path.join(self.root, "lock")
        os.mkdir(self.lock)
        self.events = os.path.join(self.root, "events.log")
        self.ini = os.path.join(self.root, "corvMail.ini")
        self.program = None

    def tearDown(self):
        if self.program is not None and self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, keys, env=None, capabilities=None):
        text = "[GENERAL]\r\nMAILROOT=%s/\r\nRUN AS USER=%s\r\n%s" % (self.mail, USER, keys)
        with open(self.ini, "w") as f:
            f.write(text)
        os.chmod(self.ini, 0o600)  # root's alone: it may hold the LDAP password
        environment = dict(os.environ, CORVANE_LOCK_DIR=self.lock + "/")
        environment.update(env or {})
        # As the packaged unit starts it: root, with only the capabilities
        # its CapabilityBoundingSet= leaves.
        bounding = "-all," + (capabilities or UNIT_CAPABILITIES)
        self.program = subprocess.Popen(["setpriv", "--bounding-set=" + bounding, "--", PROGRAM,
                                         "--config", self.ini, "--event-log", self.events], env=environment, cwd="/")

    def entries(self):
        try:
            with open(self.events) as f:
                return [line.rstrip("\n").split(" ", 2)[2] for line in f if line.count(" ") >= 2]
        except FileNotFoundError:
            return []

    def wait_started(self):
        wait_for(lambda: any(e.endswith('"corvaneMail POP3 Server" started.') for e in self.entries()) or
                 self.program.poll() is not None, "the start")
        self.assertIsNone(self.program.poll(), "\n".join(self.entries()))
        return wait_for(lambda: (children(self.program.pid) or [None])[0], "the worker")

    def stop(self):
        self.program.send_signal(signal.SIGTERM)
        return self.program.wait(timeout=LIMIT)

    def test_root_only_key_in_certbots_layout_is_served_and_reloaded(self):
        # certbot's layout: live/ and archive/ root's alone, the key 0600,
        # live/*.pem links into archive/.
        le = os.path.join(self.root, "letsencrypt")
        live, archive = os.path.join(le, "live", "mail"), os.path.join(le, "archive", "mail")
        os.makedirs(live)
        os.makedirs(archive)
        for folder in (os.path.join(le, "live"), os.path.join(le, "archive")):
            os.chmod(folder, 0o700)

        def renew(number, pair):
            shutil.copy(os.path.join(CERTS, pair + ".pem"), os.path.join(archive, "fullchain%d.pem" % number))
            shutil.copy(os.path.join(CERTS, pair + ".key"), os.path.join(archive, "privkey%d.pem" % number))
            os.chmod(os.path.join(archive, "privkey%d.pem" % number), 0o600)
            for name in ("fullchain", "privkey"):
                link = os.path.join(live, name + ".pem")
                temporary = link + ".new"
                os.symlink("../../archive/mail/%s%d.pem" % (name, number), temporary)
                os.replace(temporary, link)

        renew(1, "a")
        key = os.path.join(live, "privkey.pem")
        self.start("[POP3]\r\nBINDINGS=127.0.0.1=110\r\nTLS CERTIFICATE=%s\r\nTLS KEY=%s\r\n"
                   "TLS BINDINGS=127.0.0.1=995\r\n" % (os.path.join(live, "fullchain.pem"), key))
        worker = self.wait_started()

        # The worker: the user alone, without any capability; the part: root.
        uid, gid = str(self.user.pw_uid), str(self.user.pw_gid)
        self.assertEqual(proc_status(worker, "Uid"), " ".join([uid] * 4))
        self.assertEqual(proc_status(worker, "Gid"), " ".join([gid] * 4))
        for field in ("CapEff", "CapPrm", "CapBnd", "CapAmb", "CapInh"):
            self.assertEqual(proc_status(worker, field), "0000000000000000", field)
        self.assertEqual(proc_status(worker, "NoNewPrivs"), "1")
        self.assertEqual(proc_status(self.program.pid, "Uid"), "0 0 0 0")
        # The part keeps of root only what it still does: read others'
        # files and remove the socket (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH).
        for field in ("CapEff", "CapPrm", "CapBnd"):
            self.assertEqual(proc_status(self.program.pid, field), "0000000000000006", field)
        self.assertEqual(proc_status(self.program.pid, "NoNewPrivs"), "1")
        # What the worker is cannot open the key.
        result = subprocess.run(["setpriv", "--reuid", uid, "--regid", gid, "--clear-groups", "cat", key],
                                capture_output=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"Permission denied", result.stderr)

        context = ssl.create_default_context(cafile=os.path.join(CERTS, "ca.pem"))
        old = poplib.POP3_SSL("127.0.0.1", 995, context=context, timeout=LIMIT)
        self.assertEqual(old.sock.getpeercert(binary_form=True), der_of("a.pem"))
        old.user("anna")
        old.pass_("secret")
        plain = poplib.POP3("127.0.0.1", 110, timeout=LIMIT)
        plain.stls(context)
        self.assertEqual(plain.sock.getpeercert(binary_form=True), der_of("a.pem"))
        plain.quit()

        # A renewal: new files in archive/, the links moved; then the reload.
        renew(2, "b")
        os.kill(self.program.pid, signal.SIGHUP)
        wait_for(lambda: "information TLS certificate reloaded from " + os.path.join(live, "fullchain.pem")
                 in self.entries(), "the reload's entry")
        new = poplib.POP3_SSL("127.0.0.1", 995, context=context, timeout=LIMIT)
        self.assertEqual(new.sock.getpeercert(binary_form=True), der_of("b.pem"))
        new.quit()
        plain = poplib.POP3("127.0.0.1", 110, timeout=LIMIT)
        plain.stls(context)
        self.assertEqual(plain.sock.getpeercert(binary_form=True), der_of("b.pem"))
        plain.quit()
        # The session open across the reload goes on, with its own pair.
        self.assertEqual(old.stat(), (1, 28))
        self.assertEqual(old.retr(1)[1], [b"Subject: one", b"", b"The first."])
        old.quit()
        self.assertEqual(children(self.program.pid), [worker], "the worker was not replaced")

        # A key that no longer loads leaves the pair in use.
        with open(os.path.join(archive, "privkey2.pem"), "w") as f:
            f.write("broken\n")
        os.kill(self.program.pid, signal.SIGHUP)
        wait_for(lambda: any(e.startswith("error Cannot load the TLS key " + key) and
                             e.endswith("the certificate loaded before stays in use") for e in self.entries()),
                 "the error entry")
        new = poplib.POP3_SSL("127.0.0.1", 995, context=context, timeout=LIMIT)
        self.assertEqual(new.sock.getpeercert(binary_form=True), der_of("b.pem"))
        new.quit()
        self.assertEqual(self.stop(), 0)
        self.assertFalse(os.path.exists("/proc/%d" % worker))

    def test_notifications_come_from_the_process_started_and_a_stopped_worker_stops_the_pings(self):
        notify = NotifySocket(os.path.join(self.root, "notify"))
        try:
            self.start("[POP3]\r\nBINDINGS=127.0.0.1=110\r\n",
                       env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "300000"})
            first = notify.receive()
            self.assertEqual(first, (self.program.pid, "READY=1"))
            worker = children(self.program.pid)[0]
            senders, pings = set(), 0
            while pings < 3:
                message = notify.receive()
                self.assertIsNotNone(message)
                senders.add(message[0])
                pings += message[1] == "WATCHDOG=1"
            self.assertEqual(senders, {self.program.pid})
            # A stopped worker sends nothing, so nothing is passed on...
            os.kill(worker, signal.SIGSTOP)
            wait_for(lambda: proc_status(worker, "State").startswith("T"), "the worker to stop")
            notify.drain()
            self.assertIsNone(notify.receive(timeout=1.5), "a ping while the worker is stopped")
            os.kill(worker, signal.SIGCONT)
            wait_for(lambda: notify.receive() == (self.program.pid, "WATCHDOG=1"), "the pings again")
            # ...and a stopped part passes nothing on.
            os.kill(self.program.pid, signal.SIGSTOP)
            wait_for(lambda: proc_status(self.program.pid, "State").startswith("T"), "the part to stop")
            notify.drain()
            self.assertIsNone(notify.receive(timeout=1.5), "a ping while the part is stopped")
            os.kill(self.program.pid, signal.SIGCONT)
            wait_for(lambda: notify.receive() == (self.program.pid, "WATCHDOG=1"), "the pings again")
            self.assertEqual(self.stop(), 0)
            messages = []
            while (message := notify.receive(timeout=1)) is not None:
                messages.append(message)
            self.assertIn((self.program.pid, "STOPPING=1"), messages)
        finally:
            notify.close()

    def test_a_worker_that_dies_ends_the_service_with_a_failure(self):
        self.start("[POP3]\r\nBINDINGS=127.0.0.1=110\r\n")
        worker = self.wait_started()
        os.kill(worker, signal.SIGKILL)
        self.assertEqual(self.program.wait(timeout=LIMIT), 1)
        self.assertEqual(self.entries()[-1],
                         "error Service error: the worker process %d ended: signal 9 (Killed)" % worker)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", 110), timeout=LIMIT)

    def test_a_worker_that_cannot_drop_fails_the_start_with_its_reason(self):
        # Without CAP_SETPCAP the worker cannot empty its bounding set: it
        # must not serve, and systemd hears why from the worker's entry.
        notify = NotifySocket(os.path.join(self.root, "notify"))
        try:
            self.start("[POP3]\r\nBINDINGS=127.0.0.1=110\r\n", env={"NOTIFY_SOCKET": notify.path},
                       capabilities=UNIT_CAPABILITIES.replace("+setpcap,", ""))
            self.assertEqual(self.program.wait(timeout=LIMIT), 1)
            reason = ('Service error: Cannot run as the user of [GENERAL] RUN AS USER: cannot clear the capability '
                      'bounding set: Operation not permitted')
            self.assertIn("error " + reason, self.entries())
            self.assertTrue(self.entries()[-1].startswith("error Service error: the worker process "))
            statuses = []
            while (message := notify.receive(timeout=1)) is not None:
                self.assertEqual(message[0], self.program.pid)
                statuses.append(message[1])
            self.assertNotIn("READY=1", statuses)
            self.assertEqual([m for m in statuses if m.startswith("STATUS=")][-1], "STATUS=" + reason)
        finally:
            notify.close()

    def test_sigterm_to_the_process_started_stops_both(self):
        self.start("[POP3]\r\nBINDINGS=127.0.0.1=110\r\n")
        worker = self.wait_started()
        session = poplib.POP3("127.0.0.1", 110, timeout=LIMIT)
        session.user("anna")
        session.pass_("secret")
        self.assertEqual(self.stop(), 0)
        session.close()
        self.assertFalse(os.path.exists("/proc/%d" % worker))
        self.assertEqual(self.entries(), ['information Starting "corvaneMail POP3 Server"',
                                          'information "corvaneMail POP3 Server" started.',
                                          'information Stopping "corvaneMail POP3 Server"',
                                          'information "corvaneMail POP3 Server" stopped.'])

    def test_lmtp_socket_gets_its_owner_group_and_mode_and_goes_at_the_stop(self):
        # A folder that, like Postfix's private/, only its owner (not the
        # service's user) may write.
        spool = os.path.join(self.root, "spool", "private")
        os.makedirs(spool)
        daemon = pwd.getpwnam("daemon")
        os.chown(spool, daemon.pw_uid, daemon.pw_gid)
        os.chmod(spool, 0o700)
        path = os.path.join(spool, "corvmail-lmtp")
        cases = [("defaults", "", self.user.pw_gid, 0o660),
                 ("group and mode", "SOCKET GROUP=%s\r\nSOCKET MODE=0620\r\n" % SOCKET_GROUP,
                  grp.getgrnam(SOCKET_GROUP).gr_gid, 0o620)]
        for name, keys, group, mode in cases:
            with self.subTest(name):
                if os.path.exists(self.events):
                    os.unlink(self.events)
                self.start("[POP3]\r\nBINDINGS=127.0.0.1=110\r\n[SMTP]\r\nSMTP LOCAL DOMAINS=example.org\r\n"
                           "[LMTP]\r\nSOCKET=%s\r\n%s" % (path, keys))
                self.wait_started()
                st = os.lstat(path)
                self.assertTrue(stat.S_ISSOCK(st.st_mode))
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (self.user.pw_uid, group, mode))
                client = smtplib.LMTP(path)
                client.sendmail("sender@example.org", ["anna@example.org"], MESSAGE)
                client.quit()
                self.assertEqual(self.stop(), 0)
                self.assertFalse(os.path.lexists(path), "the socket outlived the service")
        inbox = os.path.join(self.mail, "anna", "Inbox")
        delivered = [n for n in os.listdir(inbox) if n != "1.eml" and n.endswith(".eml")]
        self.assertEqual(len(delivered), 2)
        for name in delivered:
            self.assertEqual(os.stat(os.path.join(inbox, name)).st_uid, self.user.pw_uid)

    def test_bad_socket_keys_fail_the_start_naming_the_key(self):
        cases = [("SOCKET MODE=0999", 'error Service error: [LMTP] SOCKET MODE: "0999" is not an octal mode from 0 to 0777'),
                 ("SOCKET MODE=4755", 'error Service error: [LMTP] SOCKET MODE: "4755" is not an octal mode from 0 to 0777'),
                 ("SOCKET GROUP=no-such-group-corv", 'error Service error: [LMTP] SOCKET GROUP: no such group: '
                                                     '"no-such-group-corv"')]
        for key, entry in cases:
            with self.subTest(key):
                if os.path.exists(self.events):
                    os.unlink(self.events)
                self.start("[POP3]\r\nBINDINGS=127.0.0.1=110\r\n[LMTP]\r\nSOCKET=%s\r\n%s\r\n"
                           % (os.path.join(self.root, "lmtp.sock"), key))
                wait_for(lambda: len(self.entries()) >= 2, "the start's entries")
                self.assertEqual(self.entries()[:2], ['information Starting "corvaneMail POP3 Server"', entry])
                self.assertEqual(children(self.program.pid), [])
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", 110), timeout=LIMIT)
                self.assertEqual(self.stop(), 0)


def in_own_network():
    """Runs this script again in a network namespace of its own, unless it
    already is in one; returns only inside it."""
    if os.environ.get("CORV_PRIVSEP_TEST_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, CORV_PRIVSEP_TEST_NETNS="1")
    sys.exit(subprocess.run(["unshare", "-n", sys.executable, *sys.argv], env=env).returncode)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if os.geteuid() != 0:
        print("skipped: the privileged part needs root")
        sys.exit(77)
    in_own_network()
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    CERTS = tempfile.mkdtemp(prefix="corv-privsep-certs-")
    try:
        make_certificates(CERTS)
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(CERTS, ignore_errors=True)
