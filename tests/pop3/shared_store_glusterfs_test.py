#!/usr/bin/env python3
"""Two servers on one mail store on a real GlusterFS volume.

A coherent replicated volume of two bricks (bench/scaleout/glusterfs.py) in a
temporary folder, mounted twice through FUSE; one corvMailPop3 per mount
(SHARED STORE, LOCK MAILBOX and the extensions on, the accounts in
corvaneMail.db and the user-database lock folder on the volume), and
corvMailDeliver delivering through both mounts. It checks:

- LOCK MAILBOX holds across the mounts: a second session of one account on
  the other server hears "[IN-USE]" until the first has quit;
- under sessions and deliveries through both mounts, every login lists every
  message the previous session of its account left, no message changes its
  UID, every retrieved message equals what was delivered byte for byte, and
  at the end nothing delivered is lost;
- the volume taken away and back meanwhile gives only temporary failures
  ("-ERR [SYS/TEMP]", delivery status 75) and loses nothing;
- a delivery killed while it writes leaves no message that is not whole, and
  its temporary file, once an hour old, goes at the next login.

Everything runs in private namespaces and is torn down whatever fails.
Exit 0 when every check held, 1 otherwise, 77 (skipped) where FUSE or
glusterd cannot run.

Usage: shared_store_glusterfs_test.py PATH/TO/corvMailPop3 PATH/TO/corvMailDeliver [--seconds 40]
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "scaleout"))
import glusterfs  # noqa: E402
import pop3session  # noqa: E402
from pop3session import Cut  # noqa: E402

PORTS = (11510, 11511)  # server A on mount 1, server B on mount 2
ACCOUNTS = 12
CLIENTS = 6


def log(text):
    print("[glusterfs-test %s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, text):
        with self.lock:
            if len(self.items) < 1000:
                self.items.append(text)
            log("FAIL: " + text)


class Store:
    """The mail store on the volume as each server and delivery sees it."""

    def __init__(self, volume, work, deliver):
        self.work = work
        self.deliver_program = deliver
        self.roots = [os.path.join(m, "mail") + "/" for m in volume.mounts]
        self.locks = [os.path.join(m, "locks") + "/" for m in volume.mounts]
        os.makedirs(self.roots[0])
        os.makedirs(self.locks[0])
        self.accounts = ["user%02d" % i for i in range(ACCOUNTS)]
        self.passwords = {a: "pw-" + hashlib.sha1(a.encode()).hexdigest()[:8] for a in self.accounts}
        with open(self.roots[0] + "corvaneMail.db", "w") as f:
            for a in self.accounts:
                f.write("[%s]\r\nUSER NAME=%s\r\nPASSWORD=%s\r\n" % (a, a, self.passwords[a]))
        self.lock = threading.Lock()
        self.delivered = {a: {} for a in self.accounts}  # Message-ID -> the bytes POP3 must send
        # The same for every message handed to delivery, stored or not yet:
        # a message is listed before its delivery has exited.
        self.expected = {a: {} for a in self.accounts}
        self.counter = 0
        self.temporary = 0  # deliveries that answered 75 and were tried again
        self.configs = []
        for i, root in enumerate(self.roots):
            ini = os.path.join(work, "corvMail-%d.ini" % i)
            with open(ini, "w") as f:
                f.write("[GENERAL]\r\nMAILROOT=%s\r\nSHARED STORE=1\r\n"
                        "[SMTP]\r\nSMTP LOCAL DOMAINS=example.org\r\n"
                        "[POP3]\r\nBINDINGS=127.0.0.1=%d\r\nLOCK MAILBOX=1\r\nEXTENSIONS=1\r\n"
                        "LOGIN PENALTY=0\r\n" % (root, PORTS[i]))
            self.configs.append(ini)

    def inbox(self, account, mount=1):
        return self.roots[mount] + account + "/Inbox/"

    def message(self, account, rng, lines=None):
        with self.lock:
            self.counter += 1
            n = self.counter
        msgid = "<%d.%s@glusterfs.test>" % (n, account)
        count = lines if lines is not None else rng.randrange(3, 300)
        body = "".join("line %d of message %d %s\r\n" % (i, n, "y" * rng.randrange(0, 60)) for i in range(count))
        body += ".a line that starts with a dot\r\n"
        content = ("From: sender@example.org\r\nTo: %s@example.org\r\nMessage-ID: %s\r\n"
                   "Subject: message %d\r\n\r\n%s" % (account, msgid, n, body)).encode()
        return msgid, content

    def run_deliver(self, mount, account, content, stdin=None):
        env = dict(os.environ, CORVANE_LOCK_DIR=self.locks[mount])
        return subprocess.Popen([self.deliver_program, "--config", self.configs[mount], "-f", "sender@example.org",
                                 "%s@example.org" % account], stdin=stdin or subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)

    def deliver(self, mount, account, rng, failures, stop=None):
        """One message, tried again while delivery answers 75 (as an MTA
        would); True once stored."""
        msgid, content = self.message(account, rng)
        expected = b"Return-Path: <sender@example.org>\r\nDelivered-To: %s@example.org\r\n" % account.encode() + content
        with self.lock:
            self.expected[account][msgid] = expected
        while True:
            proc = self.run_deliver(mount, account, content)
            _, err = proc.communicate(content, timeout=120)
            if proc.returncode == 0:
                with self.lock:
                    self.delivered[account][msgid] = expected
                return True
            if proc.returncode != 75:
                failures.add("delivery through mount %d answered %d: %s" % (mount + 1, proc.returncode,
                                                                             err.decode(errors="replace").strip()))
                return False
            with self.lock:
                self.temporary += 1
            time.sleep(0.3)
            mount = 1 - mount

    def on_disk(self, account):
        """The Message-IDs of the account's message files, read through mount 2."""
        found = {}
        inbox = self.inbox(account)
        if not os.path.isdir(inbox):
            return found
        for name in os.listdir(inbox):
            if not name.endswith(".eml"):
                continue
            for attempt in range(30):
                try:
                    with open(inbox + name, "rb") as f:
                        data = f.read()
                    break
                except OSError as e:
                    # A file the volume has yet to heal after the outage.
                    if attempt == 29:
                        raise
                    log("reading %s: %s; waiting for the self-heal" % (name, e))
                    time.sleep(1)
            m = re.search(rb"^Message-ID: (\S+)\r$", data, re.M)
            if m:
                found[m.group(1).decode()] = data
        return found


class Servers:
    def __init__(self, program, store, work):
        self.procs = []
        self.events = [os.path.join(work, "events-%d.log" % i) for i in range(2)]
        for i in range(2):
            env = dict(os.environ, CORVANE_LOCK_DIR=store.locks[i])
            self.procs.append(subprocess.Popen([program, "--config", store.configs[i], "--event-log", self.events[i]],
                                               env=env, stdout=subprocess.DEVNULL,
                                               stderr=open(os.path.join(work, "stderr-%d" % i), "w")))
        for port in PORTS:
            deadline = time.time() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), 1).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise RuntimeError("a server does not listen on %d" % port)
                    time.sleep(0.05)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def Session(port):
    """A client connection to the server on port, its greeting read."""
    s = pop3session.Session("127.0.0.1", port, timeout=60)
    if not s.greeting().startswith(b"+OK"):
        s.close()
        raise Cut("no greeting")
    return s


def temporary(reply):
    return reply.startswith(b"-ERR [SYS/TEMP]")


class Account:
    """What one client knows of one account from its own sessions."""

    def __init__(self):
        self.left = set()         # UIDs the last session left for certain
        self.uid_of = {}          # Message-ID -> UID
        self.retrieved = set()    # Message-IDs retrieved whole
        self.confirmed = set()    # deleted by a QUIT answered +OK
        self.quit_sent = set()    # marked, then QUIT sent (answered or not)


class Client(threading.Thread):
    def __init__(self, number, accounts, store, failures, stop, outage):
        super().__init__(daemon=True)
        self.number = number
        self.accounts = {a: Account() for a in accounts}
        self.store = store
        self.failures = failures
        self.stop = stop
        self.outage = outage
        self.rng = random.Random(number)
        self.sessions = 0
        self.refused = 0
        self.cut = 0

    def run(self):
        server = self.number % 2
        while not self.stop.is_set():
            for account in self.accounts:
                if self.stop.is_set():
                    return
                try:
                    self.session(account, server)
                except Cut:
                    self.cut += 1
                    if not self.outage.is_set():
                        # Only the volume going away cuts sessions.
                        self.failures.add("%s: session through server %d cut" % (account, server))
                    self.stop.wait(0.2)
                except Exception as e:  # a wrong reply: recorded, the run goes on
                    self.failures.add("%s: %r" % (account, e))
                server = 1 - server

    def refused_for_now(self, account, what, reply):
        if temporary(reply):
            self.refused += 1
            if not self.outage.is_set():
                self.failures.add("%s: %s answered %r with the volume in place" % (account, what, reply))
            self.stop.wait(0.1)  # a client tries again a little later
            return
        raise RuntimeError("%s answered %r" % (what, reply))

    def session(self, account, server):
        state = self.accounts[account]
        s = Session(PORTS[server])
        try:
            s.ask("USER " + account)
            reply = s.ask("PASS " + self.store.passwords[account])
            if not reply.startswith(b"+OK"):
                self.refused_for_now(account, "PASS", reply)
                s.ask("QUIT")
                return
            reply = s.ask("UIDL")
            if not reply.startswith(b"+OK"):
                raise RuntimeError("UIDL %r" % reply)
            listed = dict(line.decode().split(" ", 1) for line in s.multi())  # number -> UID
            uids = set(listed.values())
            missing = state.left - uids
            if missing:
                raise RuntimeError("server %d listed %d messages; %d that the last session left are missing"
                                   % (server, len(uids), len(missing)))
            known = {uid: msgid for msgid, uid in state.uid_of.items()}
            fetched = {}
            marked = set()
            for number, uid in sorted(listed.items(), key=lambda kv: int(kv[0])):
                if uid in known:
                    continue
                reply = s.ask("RETR " + number)
                if not reply.startswith(b"+OK"):
                    self.refused_for_now(account, "RETR", reply)
                    continue
                content = b"".join(line + b"\r\n" for line in s.multi())
                m = re.search(rb"^Message-ID: (\S+)\r$", content, re.M)
                msgid = m.group(1).decode() if m else ""
                fetched[uid] = (msgid, content)
                if self.rng.random() < 0.5:
                    if not s.ask("DELE " + number).startswith(b"+OK"):
                        raise RuntimeError("DELE %s" % number)
                    marked.add(uid)
            # Checked once the session has gone on after each transfer: a
            # transfer cut short ends the connection and is no message.
            if not s.ask("NOOP").startswith(b"+OK"):
                raise RuntimeError("NOOP")
            for uid, (msgid, content) in fetched.items():
                with self.store.lock:
                    expected = self.store.expected[account].get(msgid)
                if content != expected:
                    raise RuntimeError("UID %s (%s): not the bytes delivered" % (uid, msgid or "no Message-ID"))
                if msgid in state.uid_of and state.uid_of[msgid] != uid:
                    raise RuntimeError("%s changed its UID from %s to %s" % (msgid, state.uid_of[msgid], uid))
                state.uid_of[msgid] = uid
                state.retrieved.add(msgid)
            marked_ids = {fetched[uid][0] for uid in marked}
            state.quit_sent |= marked_ids
            state.left = uids - marked
            reply = s.ask("QUIT")
            if reply == b"+OK":
                state.confirmed |= marked_ids
            elif not temporary(reply) and reply != b"-ERR some deleted messages not removed":
                raise RuntimeError("QUIT %r" % reply)
            self.sessions += 1
        finally:
            s.close()


def lock_mailbox_check(store, failures):
    account = store.accounts[0]
    a, b, c = pop3session.lock_mailbox_replies(Session(PORTS[0]), Session(PORTS[1]), account,
                                               store.passwords[account])
    log("LOCK MAILBOX across the mounts: first %r, second %r, second after the first's QUIT %r" % (a, b, c))
    if not (a.startswith(b"+OK") and b == b"-ERR [IN-USE] mailbox in use" and c.startswith(b"+OK")):
        failures.add("LOCK MAILBOX did not hold across the mounts")


def killed_delivery_check(store, failures):
    """A delivery killed while it writes its file."""
    account = store.accounts[-1]
    inbox = store.inbox(account)
    rng = random.Random(5)
    msgid, content = store.message(account, rng, lines=400000)  # about 30 MB
    before = {n for n in os.listdir(inbox) if n.startswith(".") and n.endswith(".eml.tmp")}
    proc = store.run_deliver(0, account, content, stdin=subprocess.PIPE)
    feeder = threading.Thread(target=lambda: (proc.stdin.write(content), proc.stdin.close()), daemon=True)
    feeder.start()
    seen = None
    deadline = time.time() + 120
    while time.time() < deadline and proc.poll() is None and seen is None:
        fresh = {n for n in os.listdir(inbox) if n.startswith(".") and n.endswith(".eml.tmp")} - before
        seen = next(iter(fresh), None)
        time.sleep(0.005)
    proc.kill()
    proc.wait()
    feeder.join(10)
    if seen is None:
        log("the delivery ended before its temporary file was seen (status %s): nothing to kill" % proc.returncode)
    else:
        log("delivery killed while it wrote %s" % seen)
    # Every message either server lists is whole; the killed one, when it made
    # it, is whole too.
    for server in (0, 1):
        s = Session(PORTS[server])
        try:
            s.ask("USER " + account)
            reply = s.ask("PASS " + store.passwords[account])
            if not reply.startswith(b"+OK"):
                failures.add("login after the killed delivery: %r" % reply)
                continue
            s.ask("UIDL")
            numbers = [line.decode().split(" ", 1)[0] for line in s.multi()]
            for number in numbers:
                s.ask("RETR " + number)
                data = b"".join(line + b"\r\n" for line in s.multi())
                m = re.search(rb"^Message-ID: (\S+)\r$", data, re.M)
                got = m.group(1).decode() if m else ""
                with store.lock:
                    expected = store.expected[account].get(got)
                if got == msgid:
                    expected = (b"Return-Path: <sender@example.org>\r\nDelivered-To: %s@example.org\r\n"
                                % account.encode() + content)
                if data != expected:
                    failures.add("server %d lists message %s of %d bytes that is not whole" % (server, got, len(data)))
            s.ask("QUIT")
        finally:
            s.close()
    if seen is None or not os.path.exists(inbox + seen):
        return
    # The leftover, an hour old, goes at the next login.
    old = time.time() - 2 * 3600
    os.utime(inbox + seen, (old, old))
    s = Session(PORTS[1])
    try:
        s.ask("USER " + account)
        s.ask("PASS " + store.passwords[account])
        s.ask("QUIT")
    finally:
        s.close()
    if os.path.exists(store.inbox(account, 0) + seen):
        failures.add("the killed delivery's temporary file, an hour old, stayed after a login")
    else:
        log("its temporary file, made an hour old, went at the next login")


def run(args, work):
    failures = Failures()
    volume = glusterfs.Volume(os.path.join(work, "gluster"), mounts=2)
    servers = None
    clients = []
    stop = threading.Event()
    try:
        try:
            volume.start()
        except glusterfs.Unavailable as e:
            log("skipped: %s" % e)
            return glusterfs.SKIP
        log("volume of two bricks mounted at %s" % ", ".join(volume.mounts))
        store = Store(volume, work, os.path.abspath(args.deliver))
        rng = random.Random(11)
        for i, account in enumerate(store.accounts):
            for _ in range(3):
                store.deliver(i % 2, account, rng, failures)
        servers = Servers(os.path.abspath(args.program), store, work)
        lock_mailbox_check(store, failures)

        outage = threading.Event()
        per_client = [store.accounts[n::CLIENTS] for n in range(CLIENTS)]
        clients = [Client(n, per_client[n], store, failures, stop, outage) for n in range(CLIENTS)]
        for c in clients:
            c.start()
        delivered = [0]

        def deliverer(number):
            r = random.Random(100 + number)
            mount = number % 2
            while not stop.wait(0.05):
                if store.deliver(mount, r.choice(store.accounts), r, failures, stop):
                    delivered[0] += 1
                mount = 1 - mount

        deliverers = [threading.Thread(target=deliverer, args=(n,), daemon=True) for n in range(2)]
        for d in deliverers:
            d.start()
        third = args.seconds / 3
        time.sleep(third)
        log("taking the volume away (every brick stops)")
        outage.set()
        volume.stop_volume()
        time.sleep(min(8.0, third / 2))
        volume.start_volume()
        log("the volume is back")
        time.sleep(3)  # sessions that began in the outage end
        outage.clear()
        time.sleep(third)
        stop.set()
        for d in deliverers:
            d.join(180)
        for c in clients:
            c.join(180)

        # A last login per account lists what its client's last session left,
        # and nothing delivered is lost.
        lost = 0
        for c in clients:
            for account, state in c.accounts.items():
                try:
                    c.session(account, 0)
                except Exception as e:
                    failures.add("%s: last session: %r" % (account, e))
                on_disk = store.on_disk(account)
                for msgid, expected in store.delivered[account].items():
                    if msgid in on_disk:
                        if on_disk[msgid] != expected:
                            failures.add("%s: %s on disk is not what was delivered" % (account, msgid))
                    elif msgid not in state.quit_sent:
                        lost += 1
                        failures.add("%s: %s is lost" % (account, msgid))
        log("sessions %d (cut %d, refused for now %d), messages delivered %d (tried again after 75: %d), "
            "retrieved %d, lost %d"
            % (sum(c.sessions for c in clients), sum(c.cut for c in clients), sum(c.refused for c in clients),
               sum(len(d) for d in store.delivered.values()), store.temporary,
               sum(len(a.retrieved) for c in clients for a in c.accounts.values()), lost))
        if sum(c.sessions for c in clients) < CLIENTS:
            failures.add("hardly any session completed")

        killed_delivery_check(store, failures)
    finally:
        stop.set()
        if servers:
            servers.stop()
            for events in servers.events:
                if os.path.exists(events):
                    with open(events, errors="replace") as f:
                        lines = [line.rstrip() for line in f if " error " in line]
                    for line in lines[:5]:
                        log("event log: " + line)
        volume.teardown()
    for text in failures.items[:20]:
        log("failure: " + text)
    log("PASS" if not failures.items else "FAIL (%d)" % len(failures.items))
    return 0 if not failures.items else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("deliver")
    parser.add_argument("--seconds", type=float, default=40)
    args = parser.parse_args()
    work = os.environ.get("CORV_GLUSTER_WORK") or tempfile.mkdtemp(prefix="corv-glusterfs-")
    try:
        return run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    glusterfs.enter_private_namespaces()
    sys.exit(main())
