#!/usr/bin/env python3
"""What the delivery and metrics listeners cost under load, and whether POP3
keeps greeting meanwhile: the real service (corvMailPop3) with POP3, LMTP and
the /metrics endpoint on loopback, its descriptor limit set to 1024 (the usual
soft limit outside the packaged unit, which raises it).

- memory: the growth of the process's peak resident memory (VmHWM, reset
  through /proc/PID/clear_refs before each delivery) while one message of
  --size-mib MiB is delivered over LMTP: to one mailbox, to two, and to one
  recipient named twice.
- lmtp: --idle connections opened to the LMTP listener and held; how many
  were greeted (220) and refused (421), and the process's descriptors and
  threads.
- metrics: --idle connections opened to the metrics endpoint and held for
  --hold seconds without a byte sent; the process's descriptors at the most,
  and how long one scrape took meanwhile.

In the last two, a probe connects to POP3 every 250 ms from the start of the
run to its end and counts the greetings that came and those that did not
come within 2 s.

Usage: listener_bounds.py BUILD_DIR [--only memory,lmtp,metrics] [--idle N]
       [--hold S] [--size-mib M]
"""

import argparse
import http.client
import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

FD_LIMIT = 1024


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


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/%d/status" % (name, pid))


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except FileNotFoundError:
        raise RuntimeError("the service has ended") from None


class Service:
    """corvMailPop3 over a temporary mail root with accounts anna and bert."""

    def __init__(self, build, root):
        self.root = root
        mail = os.path.join(root, "mail")
        os.makedirs(mail)
        os.makedirs(os.path.join(root, "lock"))
        with open(os.path.join(mail, "corvaneMail.db"), "w") as f:
            f.write("[anna]\r\nPASSWORD=pw\r\n[bert]\r\nPASSWORD=pw\r\n")
        self.pop3, self.lmtp, self.metrics = free_port(), free_port(), free_port()
        config = os.path.join(root, "corvMail.ini")
        with open(config, "w") as f:
            f.write("[GENERAL]\nMAILROOT=%s/\n[SMTP]\nSMTP LOCAL DOMAINS=example.org\n"
                    "[POP3]\nBINDINGS=127.0.0.1=%d\nMETRICS BINDING=127.0.0.1=%d\n"
                    "[LMTP]\nBINDINGS=127.0.0.1=%d\n" % (mail, self.pop3, self.metrics, self.lmtp))

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (FD_LIMIT, FD_LIMIT))

        self.process = subprocess.Popen(
            [os.path.join(build, "corvMailPop3"), "--config", config,
             "--event-log", os.path.join(root, "event.log")],
            env=dict(os.environ, CORVANE_LOCK_DIR=os.path.join(root, "lock")), preexec_fn=limit,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in (self.pop3, self.lmtp, self.metrics):
            wait_port(port)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Pop3Probe:
    """Connects to POP3 every 250 ms and counts the greetings."""

    def __init__(self, port):
        self.port = port
        self.greeted = 0
        self.missed = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    if s.recv(512).startswith(b"+OK"):
                        self.greeted += 1
                    else:
                        self.missed += 1
            except OSError:
                self.missed += 1
            self.stop.wait(0.25)

    def end(self):
        self.stop.set()
        self.thread.join()
        return "POP3 greeted %d of %d probes" % (self.greeted, self.greeted + self.missed)


def read_reply(f):
    while True:
        line = f.readline()
        if not line:
            raise RuntimeError("connection closed")
        if line[3:4] != b"-":
            return line


def deliver(port, recipients, body):
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        f = s.makefile("rb")
        read_reply(f)
        s.sendall(b"LHLO bench.example\r\nMAIL FROM:<bench@example.net>\r\n" +
                  b"".join(b"RCPT TO:<%s>\r\n" % r.encode() for r in recipients) + b"DATA\r\n")
        for _ in range(3 + len(recipients)):  # LHLO, MAIL, each RCPT, DATA
            read_reply(f)
        s.sendall(body + b".\r\n")
        replies = [read_reply(f) for _ in recipients]
        s.sendall(b"QUIT\r\n")
        read_reply(f)
    if not all(r.startswith(b"250") for r in replies):
        raise RuntimeError("delivery refused: %r" % replies)


def measure_memory(service, size_mib):
    line = b"x" * 76 + b"\r\n"
    head = b"Subject: bench\r\n\r\n"
    body = head + line * ((size_mib * 1024 * 1024 - len(head)) // len(line))  # within MAX MESSAGE SIZE
    deliver(service.lmtp, ["anna@example.org"], b"Subject: warm\r\n\r\nup\r\n")
    pid = service.process.pid
    print("memory: peak resident growth during one LMTP delivery of %d MiB" % size_mib)
    for name, recipients in (("one mailbox", ["anna@example.org"]),
                             ("two mailboxes", ["anna@example.org", "bert@example.org"]),
                             ("one recipient named twice", ["anna@example.org", "anna@example.org"])):
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        base = status_field(pid, "VmRSS")
        deliver(service.lmtp, recipients, body)
        peak = status_field(pid, "VmHWM")
        print("  %-27s %7.1f MB" % (name, (peak - base) * 1024 / 1e6), flush=True)


def measure_lmtp(service, idle):
    probe = Pop3Probe(service.pop3)
    held, greeted, refused, silent = [], 0, 0, 0
    for _ in range(idle):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", service.lmtp))
            first = s.recv(512)
        except OSError:
            first = b""
        if first.startswith(b"220"):
            greeted += 1
        elif first.startswith(b"421"):
            refused += 1
        else:
            silent += 1
        held.append(s)
    pid = service.process.pid
    fds, threads = descriptors(pid), status_field(pid, "Threads")
    time.sleep(2)
    for s in held:
        s.close()
    print("lmtp: %d idle connections: %d greeted, %d refused with 421, %d got nothing; "
          "process: %d descriptors, %d threads; %s" % (idle, greeted, refused, silent, fds, threads, probe.end()),
          flush=True)


def measure_metrics(service, idle, hold):
    probe = Pop3Probe(service.pop3)
    pid = service.process.pid
    most = [descriptors(pid)]
    done = threading.Event()

    def sample():
        while not done.wait(0.1):
            most[0] = max(most[0], descriptors(pid))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    start = time.monotonic()
    held = []
    for _ in range(idle):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", service.metrics))
        except BlockingIOError:
            # As fast as the listener takes them, without waiting long for one it does not take.
            waiter = select.poll()
            waiter.register(s, select.POLLOUT)
            waiter.poll(20)
        held.append(s)
    asked = time.monotonic()
    try:
        client = http.client.HTTPConnection("127.0.0.1", service.metrics, timeout=hold)
        client.request("GET", "/metrics")
        status = client.getresponse().status
        scrape = "%d after %.1f s" % (status, time.monotonic() - asked)
        client.close()
    except OSError as e:
        scrape = "no answer within %.1f s (%s)" % (time.monotonic() - asked, e.__class__.__name__)
    time.sleep(max(0.0, hold - (time.monotonic() - start)))
    done.set()
    sampler.join()
    for s in held:
        s.close()
    print("metrics: %d idle connections held %d s: process descriptors at most %d (limit %d); "
          "a scrape meanwhile: %s; %s" % (idle, hold, most[0], FD_LIMIT, scrape, probe.end()), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--only", default="memory,lmtp,metrics")
    parser.add_argument("--idle", type=int, default=1100)
    parser.add_argument("--hold", type=int, default=40)
    parser.add_argument("--size-mib", type=int, default=50)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    wanted = set(args.only.split(","))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * args.idle + 256)), hard))
    for part, run in (("memory", lambda s: measure_memory(s, args.size_mib)),
                      ("lmtp", lambda s: measure_lmtp(s, args.idle)),
                      ("metrics", lambda s: measure_metrics(s, args.idle, args.hold))):
        if part not in wanted:
            continue
        # A fresh service for each part, so that one's leftovers cannot touch another.
        root = tempfile.mkdtemp(prefix="corv-bounds-", dir=build)
        service = None
        try:
            service = Service(build, root)
            run(service)
        finally:
            if service is not None:
                service.stop()
            if service is not None and service.process.returncode not in (0, None):
                print("the service ended with %d; its event log:" % service.process.returncode)
                with open(os.path.join(root, "event.log"), errors="replace") as f:
                    print(f.read()[-2000:])
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
