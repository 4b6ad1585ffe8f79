#!/usr/bin/env python3
"""The metrics endpoint scraped by a real Prometheus: the service runs a few
POP3 sessions, then a private Prometheus (its own configuration and data
folder under a temporary folder, on loopback, scraping every second) stores
what the endpoint says, and the values it answers through its HTTP API must
match the sessions run. promtool must accept the endpoint's text.

Usage: prometheus_scrape_test.py PATH/TO/corvMailPop3 [unittest options]
Skipped where the prometheus package is not installed.
"""

import json
import os
import poplib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

SERVICE = None  # path of corvMailPop3, from the command line
PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
# Generous bounds that only keep a broken run from hanging; never a measure.
LIMIT = 120.0

MESSAGE = b"From: a@example.org\r\nSubject: one\r\n\r\nbody\r\n"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what: str):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("gave up waiting for " + what)


def http_get(url: str):
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return response.read().decode()
    except OSError:
        return None


@unittest.skipUnless(PROMETHEUS and PROMTOOL, "the prometheus package is not installed")
class PrometheusScrapeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corv-prom-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        mail = os.path.join(self.dir, "mail")
        os.makedirs(os.path.join(mail, "alice", "Inbox"))
        os.makedirs(os.path.join(self.dir, "lock"))
        with open(os.path.join(mail, "corvaneMail.db"), "wb") as f:
            f.write(b"[alice]\r\nUSER NAME=alice\r\nPASSWORD=secret\r\n")
        for n in (1, 2, 3):
            with open(os.path.join(mail, "alice", "Inbox", "%d.eml" % n), "wb") as f:
                f.write(MESSAGE)
        self.pop3_port = free_port()
        self.metrics_port = free_port()
        ini = os.path.join(self.dir, "corvMail.ini")
        with open(ini, "w") as f:
            f.write("[GENERAL]\r\nMAILROOT=%s/\r\n[POP3]\r\nBINDINGS=127.0.0.1=%d\r\n"
                    "METRICS BINDING=127.0.0.1=%d\r\n" % (mail, self.pop3_port, self.metrics_port))
        env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(self.dir, "lock") + "/")
        env.pop("NOTIFY_SOCKET", None)
        self.service = subprocess.Popen([SERVICE, "--config", ini], env=env)
        self.addCleanup(self.stop, self.service)
        wait_for(lambda: http_get("http://127.0.0.1:%d/metrics" % self.metrics_port), "the metrics endpoint")
        # The endpoint may answer before the POP3 listener accepts.
        wait_for(lambda: self.pop3_greets(), "the POP3 greeting")

    def pop3_greets(self) -> bool:
        try:
            with socket.create_connection(("127.0.0.1", self.pop3_port), timeout=LIMIT) as s:
                return s.recv(64).startswith(b"+OK")
        except OSError:
            return False

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def sessions(self):
        """Three logins (one RETR, one TOP, one DELE) and one wrong password."""
        client = poplib.POP3("127.0.0.1", self.pop3_port, timeout=LIMIT)
        client.user("alice")
        client.pass_("secret")
        self.retr_lines = client.retr(1)[1]
        client.quit()
        client = poplib.POP3("127.0.0.1", self.pop3_port, timeout=LIMIT)
        client.user("alice")
        client.pass_("secret")
        client.top(2, 0)
        client.dele(3)
        client.quit()
        client = poplib.POP3("127.0.0.1", self.pop3_port, timeout=LIMIT)
        client.user("alice")
        with self.assertRaises(poplib.error_proto):
            client.pass_("wrong")
        client.quit()
        client = poplib.POP3("127.0.0.1", self.pop3_port, timeout=LIMIT)
        client.user("alice")
        client.pass_("secret")
        self.assertEqual(client.stat()[0], 2)
        client.quit()

    def start_prometheus(self) -> int:
        port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: corvmail\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % self.metrics_port)
        log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.addCleanup(log.close)
        prometheus = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
             "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"],
            stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(self.stop, prometheus)
        return port

    def query(self, port: int, expression: str):
        """The one value Prometheus answers for an instant query, or None."""
        text = http_get("http://127.0.0.1:%d/api/v1/query?query=%s" % (port, urllib.parse.quote(expression)))
        if text is None:
            return None
        answer = json.loads(text)
        if answer.get("status") != "success" or len(answer["data"]["result"]) != 1:
            return None
        return answer["data"]["result"][0]["value"][1]

    def test_stored_counters_match_the_sessions(self):
        self.sessions()
        port = self.start_prometheus()
        # Everything was counted before Prometheus started: any scrape it
        # stored holds the final values.
        wait_for(lambda: self.query(port, 'up{job="corvmail"}') == "1", "a stored scrape")
        retr_bytes = len(b"+OK 43 octets\r\n") + len(MESSAGE) + len(b".\r\n")
        cases = [
            # The sessions and the greeting setUp waited for.
            ("corvmail_pop3_connections_accepted_total", 5),
            ("corvmail_pop3_connections_open", 0),
            ('corvmail_pop3_logins_total{method="USER",result="ok"}', 3),
            ('corvmail_pop3_logins_total{method="USER",result="wrong"}', 1),
            ('corvmail_pop3_commands_total{command="USER"}', 4),
            ('corvmail_pop3_commands_total{command="RETR"}', 1),
            ('corvmail_pop3_commands_total{command="TOP"}', 1),
            ('corvmail_pop3_commands_total{command="QUIT"}', 4),
            ('corvmail_pop3_sent_bytes_total{command="RETR"}', retr_bytes),
            ("corvmail_pop3_quit_deleted_messages_total", 1),
            ("corvmail_pop3_quit_failures_total", 0),
            ("corvmail_pop3_login_seconds_count", 4),
            ('corvmail_pop3_login_seconds_bucket{le="+Inf"}', 4),
            ("corvmail_index_load_seconds_count", 3),
            ('corvmail_tls_handshakes_total{result="ok"}', 0),
            ("corvmail_build_info", 1),
        ]
        for expression, expected in cases:
            with self.subTest(expression):
                self.assertEqual(self.query(port, expression), str(expected))
        self.assertEqual(len(MESSAGE), 43)

    def test_promtool_accepts_the_text(self):
        self.sessions()
        text = http_get("http://127.0.0.1:%d/metrics" % self.metrics_port)
        result = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True)
        self.assertEqual(result.returncode, 0, result.stdout.decode() + result.stderr.decode())


if __name__ == "__main__":
    SERVICE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
