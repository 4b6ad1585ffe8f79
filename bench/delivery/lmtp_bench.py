#!/usr/bin/env python3
"""Deliveries per second over LMTP: our server against Dovecot's LMTP server
(Debian dovecot-lmtpd) storing into Maildir, on the same disk, both flushing
every message to disk (ours always does; Dovecot with mail_fsync = always).

Each client connection sends LHLO once, then per message MAIL, RCPT and DATA
with the message in one write, and waits for the reply after DATA; a reply
other than 250 fails the run. C clients run at once for a fixed time, over
100 recipients; messages of 4 KB and 100 KB.

With --quotas the second server is ours again, with a quota on every mailbox
([GENERAL] DEFAULT QUOTA of 1 TB and DEFAULT QUOTA MESSAGES of 10 million,
never reached): the cost of measuring and journaling each delivery.

Usage (root): lmtp_bench.py BUILD_DIR [--seconds S] [--rounds N] [--quotas]
Both servers run privately in a temporary folder under BUILD_DIR (the same
disk as the build), and are stopped at the end.
"""

import argparse
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time

USERS = 100


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def message(size):
    head = b"From: bench@example.net\r\nSubject: bench\r\n\r\n"
    line = b"x" * 76 + b"\r\n"
    return head + line * ((size - len(head)) // len(line))


def reply(f):
    """The last line of one reply."""
    while True:
        line = f.readline()
        if not line:
            raise RuntimeError("connection closed")
        if line[3:4] != b"-":
            return line


def client(port, body, stop, counts, index, errors):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = s.makefile("rb")
        reply(f)
        s.sendall(b"LHLO bench.example\r\n")
        reply(f)
        n = 0
        while not stop.is_set():
            user = "user%03d" % ((index * 7919 + n) % USERS)
            s.sendall(b"MAIL FROM:<bench@example.net>\r\nRCPT TO:<%s@example.org>\r\nDATA\r\n" % user.encode())
            for expected in (b"250", b"250", b"354"):
                got = reply(f)
                if not got.startswith(expected):
                    raise RuntimeError("unexpected reply %r" % got)
            s.sendall(body + b".\r\n")
            got = reply(f)
            if not got.startswith(b"250"):
                raise RuntimeError("delivery refused: %r" % got)
            n += 1
            counts[index] = n
        s.sendall(b"QUIT\r\n")
        s.close()
    except Exception as e:  # reported by the caller
        errors.append(repr(e))


def cpu_ticks(pid):
    """utime + stime of a process, in clock ticks, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def run_load(server, size, concurrency, seconds):
    """Deliveries per second, and the server's CPU per delivery in ms over the
    whole load (warm-up included)."""
    port = server.port
    body = message(size)
    stop = threading.Event()
    counts = [0] * concurrency
    errors = []
    threads = [threading.Thread(target=client, args=(port, body, stop, counts, i, errors))
               for i in range(concurrency)]
    ticks = cpu_ticks(server.process.pid)
    for t in threads:
        t.start()
    time.sleep(seconds / 5)  # warm up
    start_count, start = sum(counts), time.monotonic()
    time.sleep(seconds)
    done, elapsed = sum(counts) - start_count, time.monotonic() - start
    stop.set()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(errors[0])
    if not server.cpu_measured:
        return done / elapsed, float("nan")
    cpu_ms = (cpu_ticks(server.process.pid) - ticks) * 1000.0 / os.sysconf("SC_CLK_TCK")
    return done / elapsed, cpu_ms / max(sum(counts), 1)


class Ours:
    name = "corvaneMail"
    cpu_measured = True

    def __init__(self, build, root, quota=False):
        self.root = os.path.join(root, "ours-quota" if quota else "ours")
        if quota:
            self.name = "with quotas"
        os.makedirs(os.path.join(self.root, "mail"))
        os.makedirs(os.path.join(self.root, "lock"))
        self.port = free_port()
        with open(os.path.join(self.root, "mail", "corvaneMail.db"), "w") as f:
            for i in range(USERS):
                f.write("[user%03d]\r\nPASSWORD=pw\r\n" % i)
        with open(os.path.join(self.root, "corvMail.ini"), "w") as f:
            f.write("[GENERAL]\nMAILROOT=%s/mail/\n%s[SMTP]\nSMTP LOCAL DOMAINS=example.org\n"
                    "[POP3]\nBINDINGS=127.0.0.1=%d\n[LMTP]\nBINDINGS=127.0.0.1=%d\n"
                    % (self.root, "DEFAULT QUOTA=1024G\nDEFAULT QUOTA MESSAGES=10000000\n" if quota else "",
                       free_port(), self.port))
        self.process = subprocess.Popen(
            [os.path.join(build, "corvMailPop3"), "--config", os.path.join(self.root, "corvMail.ini")],
            env=dict(os.environ, CORVANE_LOCK_DIR=os.path.join(self.root, "lock")),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)


class Dovecot:
    name = "Dovecot lmtp"
    cpu_measured = False  # its work is done in child processes

    def __init__(self, build, root):
        self.root = os.path.join(root, "dovecot")
        for d in ("base", "state", "mail"):
            os.makedirs(os.path.join(self.root, d))
        nobody = pwd.getpwnam("nobody")
        os.chown(os.path.join(self.root, "mail"), nobody.pw_uid, nobody.pw_gid)
        os.chmod(root, 0o755)
        os.chmod(self.root, 0o755)
        self.port = free_port()
        conf = os.path.join(self.root, "dovecot.conf")
        with open(conf, "w") as f:
            f.write("""\
protocols = lmtp
base_dir = {r}/base
state_dir = {r}/state
log_path = {r}/dovecot.log
ssl = no
listen = 127.0.0.1
mail_location = maildir:{r}/mail/%n/Maildir
mail_fsync = always
first_valid_uid = 1
lmtp_rcpt_check_quota = no
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={r}/mail/%n
}}
passdb {{
  driver = static
  args = nopassword=y
}}
service lmtp {{
  inet_listener lmtp {{
    address = 127.0.0.1
    port = {port}
  }}
  process_min_avail = 2
  service_count = 0
}}
""".format(r=self.root, port=self.port, uid=nobody.pw_uid, gid=nobody.pw_gid))
        self.process = subprocess.Popen(["dovecot", "-F", "-c", conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quotas", action="store_true", help="ours without and with quotas, no Dovecot")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    root = tempfile.mkdtemp(prefix="corv-lmtp-bench-", dir=build)
    servers = []
    try:
        servers = [Ours(build, root), Ours(build, root, quota=True) if args.quotas else Dovecot(build, root)]
        print("deliveries per second (median of %d rounds of %g s; the first server alternates)"
              % (args.rounds, args.seconds))
        print("load average %.2f %.2f %.2f; server CPU per delivery in ms after each rate" % os.getloadavg())
        print("%-8s %3s %14s %14s %7s %9s %9s" % ("size", "C", servers[0].name, servers[1].name, "ratio",
                                                 "cpu ms", "cpu ms"))
        for size in (4096, 102400):
            for concurrency in (1, 8):
                results = {s.name: [] for s in servers}
                cpu = {s.name: [] for s in servers}
                for r in range(args.rounds):
                    order = servers if r % 2 == 0 else list(reversed(servers))
                    for server in order:
                        rate, ms = run_load(server, size, concurrency, args.seconds)
                        results[server.name].append(rate)
                        cpu[server.name].append(ms)
                ours = statistics.median(results[servers[0].name])
                theirs = statistics.median(results[servers[1].name])
                print("%-8s %3d %14.1f %14.1f %6.2fx %9.3f %9.3f" % (
                    "%d KB" % (size // 1024), concurrency, ours, theirs, ours / theirs,
                    statistics.median(cpu[servers[0].name]), statistics.median(cpu[servers[1].name])), flush=True)
        print("load average %.2f %.2f %.2f at the end" % os.getloadavg())
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
