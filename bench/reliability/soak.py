#!/usr/bin/env python3
"""Soak and bad-peer run of the real program corvMailPop3 (best an ASan build).

Starts the program over a temporary mail root of ACCOUNTS users, then, at the
same time:
  - CLIENTS clients doing whole sessions (USER, PASS, STAT, LIST, UIDL, RETR,
    TOP, DELE, RSET, QUIT) for SECONDS, every reply checked, RETR compared
    byte for byte with the file;
  - one client that connects and says nothing (dropped after the server's
    time-out, 300000 ms: the run must last longer to see it);
  - the misbehaving peers, one after another: a 1 MB line without CR LF, NUL
    bytes in commands, binary garbage, a client that stops reading in the
    middle of a 20 MB RETR (and closes only at the end of the run), 2,000
    connections opened at once.
Counts the server's descriptors, threads and resident memory before, during
(every SAMPLE seconds) and after, and checks that it stops cleanly (exit 0,
nothing on stderr: an ASan build reports errors and leaks there).

  soak.py BINARY [--clients 200] [--seconds 600] [--accounts 50] [--nofile N]
          [--skip-bad-peers] [--keep]

The script and the program run in a network namespace of their own (the
script re-runs itself under unshare -n), so port 110 is free.
"""

import argparse
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PORT = 110


def log(text):
    print(time.strftime("%H:%M:%S"), text, flush=True)


def make_mailroot(root, accounts, big_mb):
    """Accounts user0..userN-1 with password pw<n>, five messages each; user0
    also holds a message of big_mb megabytes. Returns {user: {id: bytes}}."""
    mail = os.path.join(root, "mail")
    os.makedirs(mail)
    db = []
    messages = {}
    rnd = random.Random(7)
    for n in range(accounts):
        user = "user%d" % n
        db.append("[%s]\r\nPASSWORD=pw%d\r\n" % (user, n))
        inbox = os.path.join(mail, user, "Inbox")
        os.makedirs(inbox)
        messages[user] = {}
        for m in range(5):
            lines = ["From: sender%d@example.org" % m, "Subject: message %d of %s" % (m, user), ""]
            for i in range(rnd.randint(5, 2000)):
                pick = rnd.random()
                lines.append("." if pick < 0.05 else ("..x" if pick < 0.1 else "line %d %s" % (i, "y" * rnd.randint(0, 70))))
            data = ("\r\n".join(lines) + "\r\n").encode()
            with open(os.path.join(inbox, "%d.eml" % m), "wb") as f:
                f.write(data)
            messages[user][str(m)] = data
    if big_mb > 0:
        line = b"x" * 78 + b"\r\n"
        with open(os.path.join(mail, "user0", "Inbox", "big.eml"), "wb") as f:
            f.write(b"Subject: big\r\n\r\n")
            f.write(line * (big_mb * 1024 * 1024 // len(line)))
    with open(os.path.join(mail, "corvaneMail.db"), "w", newline="") as f:
        f.write("".join(db))
    return mail, messages


class Server:
    def __init__(self, binary, root, mail, nofile):
        self.root = root
        self.mail = mail
        ini = os.path.join(root, "corvMail.ini")
        with open(ini, "w", newline="") as f:
            f.write("[GENERAL]\r\nMAILROOT=%s/\r\n[POP3]\r\nBINDINGS=127.0.0.1=%d\r\n" % (mail, PORT))
        os.makedirs(os.path.join(root, "lock"))
        env = dict(os.environ, CORVANE_LOCK_DIR=os.path.join(root, "lock"),
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1"),
                   UBSAN_OPTIONS=os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"))
        self.stderr = open(os.path.join(root, "stderr"), "wb")

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen([binary, "--config", ini, "--event-log", os.path.join(root, "events.log")],
                                     env=env, stdout=self.stderr, stderr=self.stderr, preexec_fn=limit)
        self.pid = self.proc.pid
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                self.connect(timeout=2).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the server does not listen")

    def connect(self, timeout=60):
        return socket.create_connection(("127.0.0.1", PORT), timeout=timeout)

    def resources(self):
        fds = len(os.listdir("/proc/%d/fd" % self.pid))
        status = open("/proc/%d/status" % self.pid).read()
        threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
        rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) // 1024
        return fds, threads, rss

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=600)
        self.stderr.close()
        return code, open(os.path.join(self.root, "stderr"), "rb").read()


class Client:
    def __init__(self, sock):
        self.s = sock
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.s.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def cmd(self, text):
        self.s.sendall(text + b"\r\n")
        return self.line()

    def multi(self):
        lines = []
        while True:
            line = self.line()
            if line == b".":
                return lines
            lines.append(line[1:] if line.startswith(b"..") else line)


def server_holds(client_port):
    """True while the server has a connection from client_port. A server that
    gives up a peer whose window stays shut sends it nothing, so the peer
    itself cannot tell."""
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            for line in f.readlines()[1:]:
                local, remote = line.split()[1:3]
                if int(local.split(":")[1], 16) == PORT and int(remote.split(":")[1], 16) == client_port:
                    return True
    return False


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def session(server, user, password, messages, rnd):
    c = Client(server.connect())
    try:
        expect(c.line().startswith(b"+OK"), "greeting")
        expect(c.cmd(b"USER " + user.encode()).startswith(b"+OK"), "USER")
        expect(c.cmd(b"PASS " + password.encode()).startswith(b"+OK"), "PASS")
        stat = c.cmd(b"STAT")
        expect(stat.startswith(b"+OK"), "STAT " + repr(stat))
        expect(c.cmd(b"LIST").startswith(b"+OK"), "LIST")
        sizes = dict(l.split() for l in c.multi())
        expect(c.cmd(b"UIDL").startswith(b"+OK"), "UIDL")
        ids = dict(l.split() for l in c.multi())
        number = rnd.choice(sorted(n for n in ids if ids[n].decode() in messages))
        reply = c.cmd(b"RETR " + number)
        expect(reply == b"+OK " + sizes[number] + b" octets", "RETR " + repr(reply))
        body = b"".join(l + b"\r\n" for l in c.multi())
        expect(body == messages[ids[number].decode()], "RETR content of %s %s" % (user, ids[number]))
        expect(c.cmd(b"TOP " + number + b" 3").startswith(b"+OK"), "TOP")
        c.multi()
        expect(c.cmd(b"DELE " + number).startswith(b"+OK"), "DELE")
        expect(c.cmd(b"RSET").startswith(b"+OK"), "RSET")
        expect(c.cmd(b"QUIT") == b"+OK", "QUIT")
        expect(c.s.recv(1) == b"", "closed after QUIT")
    finally:
        c.s.close()


def load(server, messages, clients, seconds, counters, stop):
    users = sorted(messages)

    def run(k):
        rnd = random.Random(k)
        while not stop.is_set():
            n = rnd.randrange(len(users))
            user = users[n]
            try:
                session(server, user, "pw" + user[4:], messages[user], rnd)
                counters["sessions"] += 1
            except Exception as e:  # noqa: BLE001 - every failure counts
                counters["errors"] += 1
                if counters["errors"] <= 10:
                    log("client error: %r" % (e,))

    threads = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(clients)]
    for t in threads:
        t.start()
    return threads


def silent_client(server, results):
    s = server.connect(timeout=None)
    results["silent socket"] = s
    start = time.time()
    c = Client(s)
    c.line()  # the greeting
    try:
        s.settimeout(900)
        while s.recv(4096):
            pass
        results["silent seconds"] = time.time() - start
    except OSError as e:
        results["silent seconds"] = time.time() - start
        results["silent error"] = repr(e)


def bad_peers(server, results, stop):
    """Each misbehaving peer in turn; the load goes on meanwhile."""
    # A 1 MB line without CR LF: dropped once the line passes 8192 bytes.
    s = server.connect()
    Client(s).line()
    try:
        s.sendall(b"A" * (1 << 20))
    except OSError:
        pass
    s.settimeout(30)
    try:
        rest = s.recv(4096)
        results["1 MB line"] = "closed by the server" if rest == b"" else "replied %r" % rest[:60]
    except OSError as e:
        results["1 MB line"] = "connection ended: %r" % (e,)
    s.close()

    # NUL bytes inside commands: ordinary replies, the dialogue goes on.
    c = Client(server.connect())
    c.line()
    replies = [c.cmd(b"US\0ER user0"), c.cmd(b"USER us\0er0"), c.cmd(b"PASS pw0"), c.cmd(b"\0"), c.cmd(b"NOOP")]
    results["NUL in commands"] = " | ".join(r.decode("latin-1") for r in replies)
    c.cmd(b"QUIT")
    c.s.close()

    # Binary garbage: in lines short enough to be read (each gets its -ERR and
    # the dialogue goes on), then without any line end (dropped at 8192 bytes).
    rnd = random.Random(3)
    garbage = b"\r\n".join(bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 200))) for _ in range(2000))
    for name, data in (("binary garbage in lines", garbage + b"\r\nNOOP\r\n"),
                       ("binary garbage without line ends", garbage.replace(b"\r\n", b"--") + b"\r\nNOOP\r\n")):
        c = Client(server.connect())
        c.line()
        got = b""
        try:
            c.s.sendall(data)
            c.s.settimeout(60)
            while not got.endswith(b"+OK\r\n"):
                more = c.s.recv(65536)
                if not more:
                    break
                got += more
            state = "NOOP answered +OK, connection open" if got.endswith(b"+OK\r\n") else "closed by the server"
        except OSError as e:
            state = "connection ended: %r" % (e,)
        results[name] = "%d reply lines; %s" % (got.count(b"\r\n"), state)
        c.s.close()

    # A client that stops reading in the middle of a 20 MB RETR and stays.
    c = Client(server.connect())
    c.line()
    c.cmd(b"USER user0")
    c.cmd(b"PASS pw0")
    c.cmd(b"UIDL")
    ids = dict(l.split() for l in c.multi())
    big = [n for n, i in ids.items() if i == b"big"][0]
    c.s.sendall(b"RETR " + big + b"\r\n")
    c.start = c.buf + c.s.recv(256 * 1024)
    results["stalled RETR"] = c  # read again and closed at the end of the run
    results["stalled since"] = time.time()
    before = server.resources()
    time.sleep(5)
    results["server fds, threads, RSS MB as the RETR stalls, then 5 s later"] = (before, server.resources())

    # 2,000 connections at once, each must get its greeting.
    socks = []
    opened = 0
    errors = 0
    lock = threading.Lock()

    def opener(n):
        nonlocal opened, errors
        mine = []
        try:
            for _ in range(n):
                try:
                    mine.append(socket.create_connection(("127.0.0.1", PORT), timeout=120))
                except OSError:
                    with lock:
                        errors += 1
        finally:
            with lock:
                socks.extend(mine)
                opened += len(mine)

    start = time.time()
    openers = [threading.Thread(target=opener, args=(100,)) for _ in range(20)]
    for t in openers:
        t.start()
    for t in openers:
        t.join()
    greeted = 0
    for s in socks:
        s.settimeout(300)
        try:
            if Client(s).line().startswith(b"+OK"):
                greeted += 1
        except OSError:
            pass
    peak = server.resources()
    results["2000 at once"] = "%d connected, %d refused, %d greeted in %.1f s; server fds/threads/RSS MB %s" % (
        opened, errors, greeted, time.time() - start, peak)
    for s in socks:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--accounts", type=int, default=50)
    ap.add_argument("--sample", type=int, default=30)
    ap.add_argument("--nofile", type=int, default=65536)
    ap.add_argument("--big-mb", type=int, default=20)
    ap.add_argument("--skip-bad-peers", action="store_true")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    if os.environ.get("CORV_SOAK_NAMESPACE") != "1":
        env = dict(os.environ, CORV_SOAK_NAMESPACE="1")
        os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    args.nofile = min(args.nofile, hard)

    root = tempfile.mkdtemp(prefix="corv-soak-")
    mail, messages = make_mailroot(root, args.accounts, args.big_mb)
    server = Server(os.path.abspath(args.binary), root, mail, args.nofile)
    time.sleep(1)
    idle = server.resources()
    log("server %d idle: fds %d, threads %d, RSS %d MB" % ((server.pid,) + idle))

    results = {}
    counters = {"sessions": 0, "errors": 0}
    stop = threading.Event()
    silent = threading.Thread(target=silent_client, args=(server, results), daemon=True)
    silent.start()
    time.sleep(0.5)
    threads = load(server, messages, args.clients, args.seconds, counters, stop)
    if not args.skip_bad_peers:
        threading.Thread(target=bad_peers, args=(server, results, stop), daemon=True).start()

    start = time.time()
    samples = []
    while time.time() - start < args.seconds:
        time.sleep(min(args.sample, max(0.1, args.seconds - (time.time() - start))))
        fds, nthreads, rss = server.resources()
        samples.append(rss)
        stalled = results.get("stalled RETR")
        if isinstance(stalled, Client) and "stalled dropped" not in results and \
                not server_holds(stalled.s.getsockname()[1]):
            results["stalled dropped"] = time.time() - results["stalled since"]
        log("%4.0f s: %d sessions, %d errors; fds %d, threads %d, RSS %d MB" % (
            time.time() - start, counters["sessions"], counters["errors"], fds, nthreads, rss))
    stop.set()
    for t in threads:
        t.join()
    stalled = results.get("stalled RETR")
    if isinstance(stalled, Client):
        # Read what the server still has for it: all of it, or what it had
        # sent before it gave the stalled peer up.
        stalled.s.settimeout(10)
        received, ended = [stalled.start], False
        try:
            while True:
                data = stalled.s.recv(1 << 20)
                if not data:
                    ended = True
                    break
                received.append(data)
        except OSError:
            pass
        stalled.s.close()
        # Whatever arrived must be the start of the reply, never the reply
        # going on after a dropped piece.
        with open(os.path.join(server.mail, "user0", "Inbox", "big.eml"), "rb") as f:
            body = f.read()
        reply = b"+OK %d octets\r\n" % len(body) + body + b".\r\n"
        got = b"".join(received)
        results["stalled RETR"] = "got %d of the reply's %d bytes (%s), then %s" % (
            len(got), len(reply), "its start" if reply.startswith(got) else "NOT its start: bytes dropped",
            "the end of the connection" if ended else "nothing more")
        if "stalled dropped" in results:
            results["stalled RETR"] += "; the server gave it up within %.0f s of the stall" % results["stalled dropped"]
        else:
            results["stalled RETR"] += "; the server still held it at the end of the run"
        if not reply.startswith(got):
            counters["errors"] += 1
    results.pop("stalled since", None)
    results.pop("stalled dropped", None)
    if "silent seconds" in results:
        results["silent"] = "dropped by the server after %.0f s" % results["silent seconds"]
    else:
        results["silent"] = "still connected at the end of the run (%.0f s)" % (time.time() - start)
        # shutdown wakes the thread blocked in recv; close alone would not end
        # the connection while that thread holds the socket.
        results["silent socket"].shutdown(socket.SHUT_RDWR)
        results["silent socket"].close()
    for key in ("silent socket", "silent seconds"):
        results.pop(key, None)
    time.sleep(3)
    after = server.resources()
    log("after the run: fds %d, threads %d, RSS %d MB (idle before: %s)" % (after + (idle,)))
    code, stderr = server.stop()

    for key, value in list(results.items()):
        if not key.startswith("silent "):
            log("%s: %s" % (key, value))
    log("sessions %d, errors %d in %d s with %d clients; RSS samples MB %s" % (
        counters["sessions"], counters["errors"], args.seconds, args.clients, samples))
    log("exit %d; stderr %d bytes%s" % (code, len(stderr), (":\n" + stderr.decode("latin-1")[:4000]) if stderr else ""))
    ok = code == 0 and not stderr and counters["errors"] == 0 and after[0] == idle[0] and after[1] == idle[1]
    log("PASS" if ok else "FAIL")
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
