#!/usr/bin/env python3
"""TLS on the POP3 server, seen from the wire: STLS (RFC 2595) and the TLS
listener of the test server, REQUIRE TLS, and the TLS start errors and the
SIGHUP reload of the real program. Certificates (a test CA and server pairs
signed by it) are made here at run time with the openssl command.

The whole run happens in a network namespace of its own (the script runs
itself again under `unshare -n`): fixed ports are free there, and 10.9.9.9,
added to the loopback interface, is a peer address outside the trusted
networks.

Usage: tls_test.py PATH/TO/pop3_test_server PATH/TO/corvMailPop3 [unittest options]
"""

import base64
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_certificates import make_certificates  # noqa: E402

# The test of old protocol versions must be able to ask for them.
warnings.filterwarnings("ignore", "ssl.TLSVersion.TLSv1", DeprecationWarning)

TEST_SERVER = None  # pop3_test_server
PROGRAM = None      # corvMailPop3
CERTS = None        # folder of the certificates made for this run
UNTRUSTED_IP = "10.9.9.9"
GREETING = b"+OK corvaneMail POP3 server ready ;)"
LIMIT = 120  # seconds: only keeps a broken run from hanging, never a measure


def cert(name):
    return os.path.join(CERTS, name)


def client_context(**versions):
    context = ssl.create_default_context(cafile=cert("ca.pem"))
    for key, value in versions.items():
        setattr(context, key, value)
    return context


def der_of(name):
    with open(cert(name)) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


class Conn:
    """A POP3 client on a raw socket; reads exactly what it needs, so nothing
    meant for the TLS layer is ever consumed as text."""

    def __init__(self, ip, port, tls=False):
        self.sock = socket.create_connection((ip, port), timeout=LIMIT)
        self.ip = ip
        self.buf = b""
        if tls:
            self.sock = client_context().wrap_socket(self.sock, server_hostname=ip)
        self.greeting = self.line()

    def send(self, data: bytes):
        self.sock.sendall(data)

    def line(self) -> bytes:
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                return b"<closed>"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def ask(self, command: str) -> bytes:
        self.send(command.encode() + b"\r\n")
        return self.line()

    def multi(self, command: str):
        first = self.ask(command)
        lines = []
        if first.startswith(b"+OK"):
            while True:
                line = self.line()
                if line in (b".", b"<closed>"):
                    break
                lines.append(line)
        return first, lines

    def starttls(self):
        assert self.buf == b"", self.buf
        self.sock = client_context().wrap_socket(self.sock, server_hostname=self.ip)

    def closed(self) -> bool:
        """True when the server ends the connection; what it still sends is dropped."""
        try:
            while True:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return True
        except (ConnectionResetError, ssl.SSLError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class TestServer:
    """pop3_test_server over a fresh mail root with anna (password secret)
    and one message; with a certificate it also runs a TLS listener."""

    def __init__(self, root, tls=True, bind="127.0.0.1", require_tls=False, timeout=None, log=None,
                 proxy_from=None, extensions=False, auth_log=None):
        self.mailroot = os.path.join(root, "mail-%s-%d" % (bind, id(self))) + "/"
        os.makedirs(os.path.join(self.mailroot, "anna", "Inbox"))
        os.makedirs(os.path.join(root, "lock"), exist_ok=True)
        with open(self.mailroot + "corvaneMail.db", "wb") as f:
            f.write(b"[anna]\r\nUSER NAME=anna\r\nPASSWORD=secret\r\n")
        with open(os.path.join(self.mailroot, "anna", "Inbox", "1.eml"), "wb") as f:
            f.write(b"From: bert@example.org\r\nSubject: one\r\n\r\n.dot line\r\nbody\r\n")
        args = [TEST_SERVER, self.mailroot, "--bind", bind, "--require-tls", "1" if require_tls else "0"]
        if tls:
            args += ["--tls-cert", cert("a.pem"), "--tls-key", cert("a.key")]
        if timeout is not None:
            args += ["--timeout", str(timeout)]
        if log is not None:
            args += ["--log", log]
        if proxy_from is not None:
            args += ["--proxy-from", proxy_from]
        if extensions:
            args += ["--extensions", "1"]
        if auth_log is not None:
            args += ["--auth-log", auth_log]
        env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(root, "lock"))
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.ip = bind
        self.port = int(self.process.stdout.readline())
        self.tls_port = int(self.process.stdout.readline()) if tls else None

    def connect(self, tls=False):
        return Conn(self.ip, self.tls_port if tls else self.port, tls)

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=LIMIT)
        self.process.stdout.close()
        return self.process.returncode


class TempRootCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corv-tls-")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            self.assertEqual(server.stop(), 0)
        shutil.rmtree(self.root, ignore_errors=True)

    def server(self, **options):
        server = TestServer(self.root, **options)
        self.servers.append(server)
        return server


class StlsTest(TempRootCase):
    def test_stls_state_rules(self):
        """STLS is taken only in the authorization state with no name
        pending and without TLS; refused otherwise, and the dialogue goes on."""
        server = self.server()
        cases = [
            # name, commands before, implicit TLS, STLS first, expected reply
            ("fresh connection", [], False, False, b"+OK Begin TLS negotiation"),
            ("in lower case", [], False, False, b"+OK Begin TLS negotiation"),
            ("after a refused login", ["USER anna", "PASS wrong"], False, False, b"+OK Begin TLS negotiation"),
            ("after USER", ["USER anna"], False, False, b"-ERR STLS wrong state"),
            ("in the transaction state", ["USER anna", "PASS secret"], False, False, b"-ERR STLS wrong state"),
            ("after STLS", [], False, True, b"-ERR TLS already active"),
            ("on the TLS listener", [], True, False, b"-ERR TLS already active"),
        ]
        for name, before, implicit, stls_first, expected in cases:
            with self.subTest(name):
                c = server.connect(tls=implicit)
                self.assertEqual(c.greeting, GREETING)
                for command in before:
                    c.ask(command)
                if stls_first:
                    self.assertEqual(c.ask("STLS"), b"+OK Begin TLS negotiation")
                    c.starttls()
                self.assertEqual(c.ask("stls" if name == "in lower case" else "STLS"), expected)
                if expected.startswith(b"+OK"):
                    c.starttls()
                    self.assertEqual(c.sock.version() in ("TLSv1.2", "TLSv1.3"), True)
                # Either way the dialogue goes on, over TLS when it started.
                self.assertEqual(c.ask("NOOP"), b"+OK")
                c.close()

    def test_capa_lists_stls_only_where_it_is_taken(self):
        server = self.server()
        plain = self.server(tls=False)
        cases = [
            # name, server, commands before, implicit, STLS first, STLS listed
            ("before login", server, [], False, False, True),
            ("after USER", server, ["USER anna"], False, False, False),
            ("in the transaction state", server, ["USER anna", "PASS secret"], False, False, False),
            ("after STLS", server, [], False, True, False),
            ("on the TLS listener", server, [], True, False, False),
            ("server without a certificate", plain, [], False, False, False),
        ]
        for name, srv, before, implicit, stls_first, listed in cases:
            with self.subTest(name):
                c = srv.connect(tls=implicit)
                for command in before:
                    c.ask(command)
                if stls_first:
                    c.ask("STLS")
                    c.starttls()
                first, lines = c.multi("CAPA")
                self.assertEqual(first, b"+OK Capability list follows")
                self.assertEqual(b"STLS" in lines, listed, lines)
                if listed:
                    self.assertEqual(lines[-1], b"STLS")  # after the lines offered without TLS
                c.close()

    def test_server_without_certificate_keeps_its_dialogue(self):
        c = self.server(tls=False).connect()
        self.assertEqual(c.multi("CAPA")[1][:2], [b"TOP", b"USER"])
        self.assertEqual(c.ask("STLS"), b"-ERR command unknown")
        self.assertEqual(c.ask("USER anna"), b'+OK "anna" is a valid mailbox')
        c.close()

    def test_bytes_pipelined_after_stls_are_discarded(self):
        """Whatever follows the STLS line in the same write never runs as a
        command inside TLS (the command injection of the "NO STARTTLS" study)."""
        server = self.server()
        cases = [
            # name, bytes after STLS, command inside TLS, its expected reply
            ("CAPA", b"CAPA\r\n", "NOOP", b"+OK"),
            ("a login", b"USER anna\r\nPASS secret\r\n", "PASS secret", b"-ERR PASS wrong state"),
            ("USER alone", b"USER anna\r\n", "PASS secret", b"-ERR PASS wrong state"),
            ("QUIT", b"QUIT\r\n", "NOOP", b"+OK"),
            ("half a line", b"USER an", "NOOP", b"+OK"),
        ]
        for name, tail, command, expected in cases:
            with self.subTest(name):
                c = server.connect()
                c.send(b"STLS\r\n" + tail)
                self.assertEqual(c.line(), b"+OK Begin TLS negotiation")
                c.starttls()
                self.assertEqual(c.ask(command), expected)
                self.assertEqual(c.ask("NOOP"), b"+OK")
                c.close()

    def test_anything_but_a_client_hello_closes_the_connection(self):
        """Clear text where the handshake should start ends the connection
        at once, on the ordinary listener after STLS and on the TLS one; the
        server's time-out is far longer than the wait here."""
        server = self.server(timeout=3600000)
        cases = [
            ("command after STLS", False, b"CAPA\r\n"),
            ("login on the TLS listener", True, b"USER anna\r\nPASS secret\r\n"),
            ("HTTP on the TLS listener", True, b"GET / HTTP/1.0\r\n\r\n"),
        ]
        for name, implicit, garbage in cases:
            with self.subTest(name):
                sock = socket.create_connection(("127.0.0.1", server.tls_port if implicit else server.port),
                                                timeout=LIMIT)
                received = b""
                if not implicit:
                    sock.sendall(b"STLS\r\n")
                    while received.count(b"\r\n") < 2:
                        received += sock.recv(4096)
                    self.assertEqual(received, GREETING + b"\r\n+OK Begin TLS negotiation\r\n")
                    received = b""
                sock.sendall(garbage)
                try:
                    while True:
                        chunk = sock.recv(4096)
                        if not chunk:
                            break
                        received += chunk
                except ConnectionResetError:
                    pass
                self.assertNotIn(b"+OK", received)
                sock.close()

    def test_silent_client_on_the_tls_listener_is_dropped_after_the_time_out(self):
        server = self.server(timeout=300)
        sock = socket.create_connection(("127.0.0.1", server.tls_port), timeout=LIMIT)
        self.assertEqual(sock.recv(4096), b"")  # closed by the server, nothing sent
        sock.close()

    def test_stop_wakes_connections_waiting_inside_tls(self):
        """A stop shuts the sockets down under connections blocked in a TLS
        read (the server's time-out is far longer than the wait here)."""
        server = self.server(timeout=3600000)
        stls = server.connect()
        stls.ask("STLS")
        stls.starttls()
        self.assertEqual(stls.ask("NOOP"), b"+OK")
        implicit = server.connect(tls=True)
        self.assertEqual(implicit.ask("NOOP"), b"+OK")
        self.servers.remove(server)
        self.assertEqual(server.stop(), 0)
        for c in (stls, implicit):
            self.assertTrue(c.closed())
            c.close()

    def test_client_offering_only_tls_1_0_or_1_1_is_refused(self):
        server = self.server()
        for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            for implicit in (False, True):
                with self.subTest(version=version.name, implicit=implicit):
                    context = client_context(minimum_version=version, maximum_version=version)
                    context.set_ciphers("DEFAULT:@SECLEVEL=0")
                    sock = socket.create_connection(("127.0.0.1", server.tls_port if implicit else server.port),
                                                    timeout=LIMIT)
                    if not implicit:
                        sock.recv(4096)
                        sock.sendall(b"STLS\r\n")
                        self.assertEqual(sock.recv(4096), b"+OK Begin TLS negotiation\r\n")
                    with self.assertRaises(ssl.SSLError) as caught:
                        context.wrap_socket(sock, server_hostname="127.0.0.1")
                    # Refused by the server's alert, not by our own client.
                    self.assertIn("ALERT_PROTOCOL_VERSION", str(caught.exception))
                    sock.close()

    def test_traffic_log_notes_tls_and_masks_the_password(self):
        log = os.path.join(self.root, "traffic.log")
        server = self.server(log=log)
        c = server.connect()
        c.ask("STLS")
        c.starttls()
        cipher = c.sock.cipher()[0]
        self.assertEqual(c.ask("USER anna"), b'+OK "anna" is a valid mailbox')
        self.assertTrue(c.ask("PASS secret").startswith(b"+OK"))
        self.assertEqual(c.ask("QUIT"), b"+OK")
        c.close()
        d = server.connect(tls=True)
        self.assertEqual(d.ask("QUIT"), b"+OK")
        d.close()
        self.assertEqual(server.stop(), 0)
        self.servers.remove(server)
        with open(log, "rb") as f:
            lines = [re.sub(rb"^\[[^]]*\] \[\d+\] ", b"", line.rstrip(b"\r\n")) for line in f]
        started = [line for line in lines if line.startswith(b"TLS started: ")]
        self.assertEqual(started, [b"TLS started: TLSv1.3 " + cipher.encode()] * 2)
        self.assertIn(b"PASS", lines)
        self.assertFalse(any(b"secret" in line for line in lines))
        self.assertEqual(lines.index(b"+OK Begin TLS negotiation") + 1, lines.index(started[0]))

    def test_retr_over_tls_is_byte_exact(self):
        server = self.server()
        body = b"".join(b"%06d line\r\n" % i if i % 50 else b".dot %d\r\n" % i for i in range(120000))
        with open(os.path.join(server.mailroot, "anna", "Inbox", "2.eml"), "wb") as f:
            f.write(b"Subject: big\r\n\r\n" + body)
        for implicit in (False, True):
            with self.subTest(implicit=implicit):
                c = server.connect(tls=implicit)
                if not implicit:
                    c.ask("STLS")
                    c.starttls()
                c.ask("USER anna")
                c.ask("PASS secret")
                first, lines = c.multi("RETR 2")
                self.assertTrue(first.startswith(b"+OK"), first)
                got = b"".join(line[1:] + b"\r\n" if line.startswith(b".") else line + b"\r\n" for line in lines)
                self.assertEqual(got, b"Subject: big\r\n\r\n" + body)
                c.close()


class RequireTlsTest(TempRootCase):
    def test_login_needs_tls_from_an_untrusted_address(self):
        untrusted = self.server(bind=UNTRUSTED_IP, require_tls=True)
        trusted = self.server(bind="127.0.0.1", require_tls=True)
        refused = b"-ERR TLS required first: use STLS or the TLS port"
        cases = [
            # name, server, how TLS starts (None, "stls", "implicit"), login works
            ("untrusted, no TLS", untrusted, None, False),
            ("untrusted, after STLS", untrusted, "stls", True),
            ("untrusted, TLS listener", untrusted, "implicit", True),
            ("loopback, no TLS", trusted, None, True),
        ]
        for name, server, how, works in cases:
            with self.subTest(name):
                c = server.connect(tls=how == "implicit")
                if how == "stls":
                    c.ask("STLS")
                    c.starttls()
                self.assertEqual(b"USER" in c.multi("CAPA")[1], works)
                if works:
                    self.assertEqual(c.ask("USER anna"), b'+OK "anna" is a valid mailbox')
                    self.assertTrue(c.ask("PASS secret").startswith(b'+OK "anna" mailbox has 1'))
                else:
                    self.assertEqual(c.ask("USER anna"), refused)
                    self.assertEqual(c.ask("PASS secret"), b"-ERR PASS wrong state")
                    self.assertEqual(c.ask("STAT"), b"-ERR STAT wrong state")
                c.close()

    def test_auth_needs_tls_from_an_untrusted_address(self):
        auth_log = os.path.join(self.root, "auth.log")
        untrusted = self.server(bind=UNTRUSTED_IP, require_tls=True, extensions=True, auth_log=auth_log)
        trusted = self.server(bind="127.0.0.1", require_tls=True, extensions=True, auth_log=auth_log)
        refused = b"-ERR TLS required first: use STLS or the TLS port"
        plain = "AUTH PLAIN " + base64.b64encode(b"\0anna\0secret").decode()
        cases = [
            # name, server, how TLS starts, login works, the login line's TLS field
            ("untrusted, no TLS", untrusted, None, False, None),
            ("untrusted, after STLS", untrusted, "stls", True, "yes"),
            ("untrusted, TLS listener", untrusted, "implicit", True, "yes"),
            ("loopback, no TLS", trusted, None, True, "no"),
        ]
        expected_lines = []
        for name, server, how, works, tls in cases:
            with self.subTest(name):
                c = server.connect(tls=how == "implicit")
                if how == "stls":
                    c.ask("STLS")
                    c.starttls()
                capa = c.multi("CAPA")[1]
                self.assertEqual(b"SASL PLAIN LOGIN" in capa, works)
                self.assertIn(b"RESP-CODES", capa)
                if works:
                    self.assertTrue(c.ask(plain).startswith(b'+OK "anna" mailbox has 1'))
                    expected_lines.append("login ok: address=%s port=%d user=anna method=PLAIN tls=%s"
                                          % (server.ip, c.sock.getsockname()[1], tls))
                else:
                    self.assertEqual(c.ask(plain), refused)
                    self.assertEqual(c.ask("AUTH"), refused)
                    self.assertEqual(c.ask("STAT"), b"-ERR STAT wrong state")
                c.close()
        for server in (untrusted, trusted):
            self.assertEqual(server.stop(), 0)
        self.servers = []
        with open(auth_log) as f:
            texts = [line.split("]: ", 1)[1] for line in f.read().splitlines()]
        self.assertEqual([t for t in texts if not t.startswith("session end: ")], expected_lines)
        # Each session that logged in closed with its line, with the same TLS field.
        self.assertEqual(sorted(re.search(r" tls=(\S+) ", t).group(1) for t in texts if t.startswith("session end: ")),
                         sorted(line.rsplit("tls=", 1)[1] for line in expected_lines))


class ProxyHeaderTest(TempRootCase):
    def test_header_comes_before_the_handshake_on_the_tls_listener(self):
        # From a balancer in PROXY FROM the header is read first, then the
        # handshake; the client it names (outside loopback) needs TLS for a
        # login, which the TLS listener gives.
        server = self.server(require_tls=True, proxy_from="127.0.0.1", timeout=2000)
        v2 = (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c" + bytes([192, 0, 2, 7, 127, 0, 0, 1]) +
              (4000).to_bytes(2, "big") + (995).to_bytes(2, "big"))
        cases = [
            # name, header, the greeting arrives
            ("v1 header, then TLS", b"PROXY TCP4 192.0.2.7 127.0.0.1 4000 995\r\n", True),
            ("v2 header, then TLS", v2, True),
            ("TLS without a header", b"", False),
        ]
        for name, header, served in cases:
            with self.subTest(name):
                raw = socket.create_connection((server.ip, server.tls_port), timeout=LIMIT)
                raw.sendall(header)
                if served:
                    c = Conn.__new__(Conn)
                    c.ip, c.buf = server.ip, b""
                    c.sock = client_context().wrap_socket(raw, server_hostname=server.ip)
                    self.assertEqual(c.line(), b"+OK corvaneMail POP3 server ready ;)")
                    self.assertEqual(c.ask("USER anna"), b'+OK "anna" is a valid mailbox')
                    self.assertTrue(c.ask("PASS secret").startswith(b'+OK "anna" mailbox has 1'))
                    self.assertEqual(c.ask("QUIT"), b"+OK")
                    c.close()
                else:
                    # The ClientHello is no PROXY header: closed before any handshake.
                    with self.assertRaises((ssl.SSLError, ConnectionResetError, OSError)):
                        client_context().wrap_socket(raw, server_hostname=server.ip)
                    raw.close()


class ProgramTest(TempRootCase):
    """The real program on ports 110 and 995 of this namespace."""

    def run_program(self, pop3_keys):
        mailroot = os.path.join(self.root, "mail") + "/"
        os.makedirs(os.path.join(mailroot, "anna", "Inbox"), exist_ok=True)
        with open(mailroot + "corvaneMail.db", "wb") as f:
            f.write(b"[anna]\r\nUSER NAME=anna\r\nPASSWORD=secret\r\n")
        self.ini = os.path.join(self.root, "corvMail.ini")
        self.events = os.path.join(self.root, "events.log")
        with open(self.ini, "w") as f:
            f.write("[GENERAL]\r\nMAILROOT=%s\r\n[POP3]\r\nBINDINGS=127.0.0.1=110\r\n" % mailroot)
            for key, value in pop3_keys.items():
                f.write("%s=%s\r\n" % (key, value))
        # The control socket in a runtime folder of the test's own, as systemd would give one.
        env = dict(os.environ, CORVANE_LOCK_DIR=self.root, RUNTIME_DIRECTORY=self.root)
        self.program = subprocess.Popen([PROGRAM, "--config", self.ini, "--event-log", self.events], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_program)
        self.wait_for(lambda: any("started." in e or "Service error" in e for e in self.entries()))

    def stop_program(self):
        if self.program.poll() is None:
            self.program.send_signal(signal.SIGTERM)
            self.assertEqual(self.program.wait(timeout=LIMIT), 0)

    def entries(self):
        try:
            with open(self.events) as f:
                return [line.rstrip("\n")[20:] for line in f]
        except FileNotFoundError:
            return []

    def wait_for(self, condition):
        deadline = time.monotonic() + LIMIT
        while not condition():
            self.assertLess(time.monotonic(), deadline, "condition never held")
            time.sleep(0.02)

    @staticmethod
    def refused(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=LIMIT).close()
            return False
        except ConnectionRefusedError:
            return True

    def test_bad_certificate_or_key_is_a_start_error(self):
        junk = os.path.join(self.root, "junk.pem")
        with open(junk, "w") as f:
            f.write("not a certificate\n")
        missing = os.path.join(self.root, "missing.pem")
        cases = [
            # name, keys, expected error entry after "Service error: "
            ("certificate missing", {"TLS CERTIFICATE": missing, "TLS KEY": cert("a.key")},
             "Cannot load the TLS certificate %s: No such file or directory" % missing),
            ("certificate not PEM", {"TLS CERTIFICATE": junk, "TLS KEY": cert("a.key")},
             "Cannot load the TLS certificate %s: no start line" % junk),
            ("key missing", {"TLS CERTIFICATE": cert("a.pem"), "TLS KEY": missing},
             "Cannot load the TLS key %s: No such file or directory" % missing),
            ("key of another certificate", {"TLS CERTIFICATE": cert("a.pem"), "TLS KEY": cert("b.key")},
             "Cannot load the TLS key %s: key values mismatch" % cert("b.key")),
            ("key file without a key", {"TLS CERTIFICATE": cert("a.pem"), "TLS KEY": cert("a.pem")},
             "Cannot load the TLS key %s: " % cert("a.pem")),
            ("TLS listener without a certificate", {"TLS BINDINGS": "127.0.0.1=995"},
             "TLS BINDINGS 127.0.0.1=995 need a TLS CERTIFICATE and a TLS KEY"),
        ]
        for name, keys, expected in cases:
            with self.subTest(name):
                keys.setdefault("TLS BINDINGS", "127.0.0.1=995")
                self.run_program(keys)
                errors = [e for e in self.entries() if e.startswith("error ")]
                self.assertEqual(len(errors), 1, self.entries())
                self.assertTrue(errors[0].startswith("error Service error: " + expected), errors[0])
                self.assertTrue(self.refused(110) and self.refused(995))
                self.stop_program()
                os.remove(self.events)

    def test_sighup_reload_serves_new_handshakes_and_keeps_old_sessions(self):
        live_cert = os.path.join(self.root, "live.pem")
        live_key = os.path.join(self.root, "live.key")
        shutil.copy(cert("a.pem"), live_cert)
        shutil.copy(cert("a.key"), live_key)
        self.run_program({"TLS CERTIFICATE": live_cert, "TLS KEY": live_key, "TLS BINDINGS": "127.0.0.1=995"})
        self.assertIn('information "corvaneMail POP3 Server" started.', self.entries())
        old = Conn("127.0.0.1", 995, tls=True)
        self.assertEqual(old.sock.getpeercert(binary_form=True), der_of("a.pem"))

        # A renewal: the new pair goes in place, then SIGHUP.
        shutil.copy(cert("b.pem"), live_cert)
        shutil.copy(cert("b.key"), live_key)
        self.program.send_signal(signal.SIGHUP)
        self.wait_for(lambda: "information TLS certificate reloaded from " + live_cert in self.entries())
        for implicit in (True, False):
            new = Conn("127.0.0.1", 995 if implicit else 110, tls=implicit)
            if not implicit:
                self.assertEqual(new.ask("STLS"), b"+OK Begin TLS negotiation")
                new.starttls()
            self.assertEqual(new.sock.getpeercert(binary_form=True), der_of("b.pem"))
            new.close()
        # The connection made before goes on with its own session.
        self.assertEqual(old.ask("USER anna"), b'+OK "anna" is a valid mailbox')
        self.assertTrue(old.ask("PASS secret").startswith(b"+OK"))
        self.assertEqual(old.sock.getpeercert(binary_form=True), der_of("a.pem"))

        # A pair that does not load leaves the one in use.
        with open(live_key, "w") as f:
            f.write("broken\n")
        self.program.send_signal(signal.SIGHUP)
        self.wait_for(lambda: any(e.startswith("error Cannot load the TLS key " + live_key) for e in self.entries()))
        self.assertTrue(any(e.endswith("the certificate loaded before stays in use") for e in self.entries()))
        new = Conn("127.0.0.1", 995, tls=True)
        self.assertEqual(new.sock.getpeercert(binary_form=True), der_of("b.pem"))
        self.assertEqual(new.ask("QUIT"), b"+OK")
        new.close()
        self.assertEqual(old.ask("QUIT"), b"+OK")
        old.close()


def in_own_network():
    """Runs this script again in a network namespace of its own, unless it
    already is in one; returns only inside it."""
    if os.environ.get("CORV_TLS_TEST_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", UNTRUSTED_IP + "/32", "dev", "lo"], check=True)
        return
    env = dict(os.environ, CORV_TLS_TEST_NETNS="1")
    sys.exit(subprocess.run(["unshare", "-n", sys.executable, *sys.argv], env=env).returncode)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    in_own_network()
    TEST_SERVER = os.path.abspath(sys.argv.pop(1))
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    CERTS = tempfile.mkdtemp(prefix="corv-tls-certs-")
    try:
        make_certificates(CERTS, ("127.0.0.1", UNTRUSTED_IP))
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(CERTS, ignore_errors=True)
