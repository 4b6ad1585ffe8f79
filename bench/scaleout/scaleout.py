#!/usr/bin/env python3
"""Several corvMailPop3 servers behind a real HAProxy on one shared mail root.

Three server processes, each in a network namespace of its own with its own
address (a veth pair each), serve one mail root (a local folder standing in
for NFSv4 or CephFS: SHARED STORE=1, LOCK MAILBOX=1, the user-database lock
folder on it) with the accounts in one file store or, with --ldap, in one
private slapd. HAProxy (private configuration, send-proxy-v2, balance
leastconn, tcp-check expecting "+OK") listens on a loopback address in front;
the servers take the PROXY header from the veth side (PROXY FROM).

Clients, each from a loopback address of its own and each keeping the UIDs it
has downloaded, run whole sessions (USER/PASS, UIDL, LIST, RETR of every new
message checked byte for byte, DELE of about half, QUIT) while a deliverer
adds messages the way delivery does (temporary name, rename). A third into the
run one server is killed with SIGKILL; two thirds in it is started again.
Sessions cut by the kill are retried. Every login must list every message the
previous session of its account left (through whichever server). At the end it
counts sessions completed and cut, messages lost, messages deleted without a QUIT (a kill that cuts off
the reply to a QUIT the server has carried out is no fault, and is counted
apart), messages a
UID-keeping client downloaded twice, the spread of sessions over the servers,
and whether every relayed session in the servers' traffic logs names the real
client address; then two clients of one account through two different servers
(a pinned frontend each): the second must hear "-ERR mailbox in use".

Runs in a network namespace of its own (it starts itself again under
`unshare -n`); needs root, iproute2 and haproxy. Exit status 0 when every
count that must be 0 is 0 and every check held; 77 when haproxy is missing.

Usage: scaleout.py PATH/TO/corvMailPop3 [--seconds 180] [--clients 24]
                   [--accounts 48] [--ldap] [--quick]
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pop3session import Cut  # noqa: E402
import pop3session  # noqa: E402

SERVERS = 3
HAPROXY_IP = "127.0.0.1"
HAPROXY_PORT = 1110
PIN_PORT = 1120  # + server number: a frontend with that server alone
NS_PREFIX = "corvso%d_" % os.getpid()


def log(text):
    print("[scaleout %s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


def run(*command):
    subprocess.run(command, check=True)


class Store:
    """The shared mail root and what was put in it."""

    def __init__(self, root, accounts):
        self.root = root
        self.mail = os.path.join(root, "mail") + "/"
        self.locks = os.path.join(root, "mail", ".locks") + "/"
        os.makedirs(self.locks)
        self.accounts = ["user%03d" % i for i in range(accounts)]
        self.passwords = {a: "pw-" + a for a in self.accounts}
        self.lock = threading.Lock()
        self.delivered = {a: {} for a in self.accounts}  # Message-ID -> bytes
        self.counter = 0
        with open(os.path.join(self.mail, "corvaneMail.db"), "w") as f:
            for a in self.accounts:
                f.write("[%s]\r\nUSER NAME=%s\r\nPASSWORD=%s\r\n" % (a, a, self.passwords[a]))

    def inbox(self, account):
        return os.path.join(self.mail, account, "Inbox") + "/"

    def deliver(self, account, rng):
        with self.lock:
            self.counter += 1
            n = self.counter
        msgid = "<%d.%s@scaleout.test>" % (n, account)
        body = "".join("line %d of message %d %s\r\n" % (i, n, "x" * rng.randrange(0, 70))
                       for i in range(rng.randrange(5, 400)))
        body += ".a line that starts with a dot\r\n"
        content = ("From: sender@example.org\r\nTo: %s@example.org\r\nMessage-ID: %s\r\n"
                   "Subject: message %d\r\n\r\n%s" % (account, msgid, n, body)).encode()
        inbox = self.inbox(account)
        os.makedirs(inbox, exist_ok=True)
        name = "%016d.scaleout.%d_%d.eml" % (int(time.time() * 1e6), os.getpid(), n)
        temp = inbox + "." + name + ".tmp"
        with open(temp, "wb") as f:
            f.write(content)
            f.flush()
            os.fsync(f.fileno())
        with self.lock:
            self.delivered[account][msgid] = content
        os.rename(temp, inbox + name)

    def on_disk(self, account):
        found = set()
        inbox = self.inbox(account)
        if not os.path.isdir(inbox):
            return found
        for name in os.listdir(inbox):
            if name.endswith(".eml"):
                with open(inbox + name, "rb") as f:
                    m = re.search(rb"^Message-ID: (\S+)\r$", f.read(), re.M)
                if m:
                    found.add(m.group(1).decode())
        return found


class Cluster:
    """The servers in their namespaces and HAProxy in front."""

    def __init__(self, root, program, ldap_url=None):
        self.root = root
        self.program = program
        self.ldap_url = ldap_url
        self.procs = [None] * SERVERS
        self.haproxy = None

    def ns(self, i):
        return NS_PREFIX + str(i)

    def address(self, i):
        return "10.77.%d.2" % (i + 1)

    def setup_network(self):
        run("ip", "link", "set", "lo", "up")
        for i in range(SERVERS):
            run("ip", "netns", "add", self.ns(i))
            run("ip", "link", "add", "cso%d" % i, "type", "veth", "peer", "name", "cso%dp" % i,
                "netns", self.ns(i))
            run("ip", "addr", "add", "10.77.%d.1/24" % (i + 1), "dev", "cso%d" % i)
            run("ip", "link", "set", "cso%d" % i, "up")
            for command in (["ip", "link", "set", "lo", "up"],
                            ["ip", "addr", "add", self.address(i) + "/24", "dev", "cso%dp" % i],
                            ["ip", "link", "set", "cso%dp" % i, "up"]):
                run("ip", "netns", "exec", self.ns(i), *command)

    def teardown_network(self):
        for i in range(SERVERS):
            subprocess.run(["ip", "netns", "del", self.ns(i)], stderr=subprocess.DEVNULL)

    def traffic_log(self, i):
        return os.path.join(self.root, "pop3-%d.log" % i)

    def write_config(self, i, store):
        ini = os.path.join(self.root, "corvMail-%d.ini" % i)
        with open(ini, "w") as f:
            f.write("[GENERAL]\r\nMAILROOT=%s\r\nSHARED STORE=1\r\n" % store.mail)
            if self.ldap_url:
                host, port = self.ldap_url
                f.write("STORE USERS IN=1\r\n[LDAP]\r\nHOST=%s\r\nPORT=%d\r\nBASE DN=dc=scaleout,dc=test\r\n"
                        "USER DN=cn=admin,dc=scaleout,dc=test\r\nPASSWORD=%s\r\n" % (host, port, self.ldap_password))
            f.write("[POP3]\r\nBINDINGS=%s=110\r\nPROXY FROM=10.77.0.0/16\r\nLOCK MAILBOX=1\r\n"
                    "FORCE LOG=1\r\nLOG FILENAME=%s\r\n" % (self.address(i), self.traffic_log(i)))
        return ini

    def start(self, i, store):
        ini = self.write_config(i, store)
        # Each server's control socket in a runtime folder of its own, as systemd gives each unit.
        runtime = os.path.join(self.root, "run-%d" % i)
        os.makedirs(runtime, exist_ok=True)
        env = dict(os.environ, CORVANE_LOCK_DIR=store.locks, RUNTIME_DIRECTORY=runtime)
        self.procs[i] = subprocess.Popen(
            ["ip", "netns", "exec", self.ns(i), self.program, "--config", ini,
             "--event-log", os.path.join(self.root, "events-%d.log" % i)],
            env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.root, "stderr-%d" % i), "a"))
        self.wait_listening(i)

    def wait_listening(self, i):
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.procs[i].poll() is not None:
                raise RuntimeError("server %d ended: see %s" % (i, self.root))
            done = subprocess.run(["ip", "netns", "exec", self.ns(i), "ss", "-Htln", "sport = :110"],
                                  capture_output=True, text=True).stdout
            if done.strip():
                return
            time.sleep(0.05)
        raise RuntimeError("server %d does not listen" % i)

    def kill(self, i):
        self.procs[i].send_signal(signal.SIGKILL)
        self.procs[i].wait()

    def stop_all(self):
        for p in self.procs:
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
        if self.haproxy and self.haproxy.poll() is None:
            self.haproxy.terminate()
            self.haproxy.wait()

    def start_haproxy(self):
        lines = ["global", "    maxconn 4000", "defaults", "    mode tcp", "    timeout connect 2s",
                 "    timeout client 60s", "    timeout server 60s", "    retries 3", "    option redispatch",
                 "listen pop3", "    bind %s:%d" % (HAPROXY_IP, HAPROXY_PORT), "    balance leastconn",
                 "    timeout check 2s", "    option tcp-check", "    tcp-check expect string +OK"]
        for i in range(SERVERS):
            lines.append("    server s%d %s:110 send-proxy-v2 check check-send-proxy inter 500 fall 2 rise 2"
                         % (i, self.address(i)))
        for i in range(SERVERS):
            lines += ["listen pin%d" % i, "    bind %s:%d" % (HAPROXY_IP, PIN_PORT + i),
                      "    server s%d %s:110 send-proxy-v2" % (i, self.address(i))]
        config = os.path.join(self.root, "haproxy.cfg")
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.haproxy = subprocess.Popen(["haproxy", "-db", "-f", config], stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(self.root, "haproxy.err"), "w"))
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection((HAPROXY_IP, HAPROXY_PORT), 1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("haproxy does not listen")


def Session(source, port):
    """A client connection through HAProxy from the loopback address source."""
    return pop3session.Session(HAPROXY_IP, port, source=source)


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.completed = 0
        self.cut = 0
        self.in_use = 0
        self.retrieved = 0
        self.mismatched = 0
        self.twice = 0
        self.errors = []
        self.cut_reasons = {}

    def add(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, getattr(self, k) + v)


class Client(threading.Thread):
    """One mail client for its accounts: keeps the UIDs it has downloaded."""

    def __init__(self, number, accounts, store, counts, stop):
        super().__init__(daemon=True)
        self.source = "127.0.%d.%d" % (1 + number // 200, 10 + number % 200)
        self.accounts = accounts
        self.store = store
        self.counts = counts
        self.stop = stop
        self.kept = {a: set() for a in accounts}        # UIDs downloaded
        self.downloaded = {a: set() for a in accounts}  # Message-IDs downloaded
        self.confirmed = {a: set() for a in accounts}   # deleted with +OK to QUIT
        self.quit_sent = {a: set() for a in accounts}   # marked, then QUIT sent
        self.left = {a: set() for a in accounts}        # UIDs the last session left

    def run(self):
        while not self.stop.is_set():
            for account in self.accounts:
                if self.stop.is_set():
                    return
                try:
                    self.session(account)
                except Cut as e:
                    self.counts.add(cut=1)
                    with self.counts.lock:
                        reason = str(e)
                        self.counts.cut_reasons[reason] = self.counts.cut_reasons.get(reason, 0) + 1
                    # A client retries after a short pause, not in a tight loop.
                    self.stop.wait(0.2)
                except Exception as e:  # a wrong reply: recorded, the run goes on
                    with self.counts.lock:
                        self.counts.errors.append("%s: %r" % (account, e))

    def session(self, account):
        s = Session(self.source, HAPROXY_PORT)
        try:
            greeting = s.greeting()
            if not greeting.startswith(b"+OK"):
                raise RuntimeError("greeting %r" % greeting)
            s.ask("USER " + account)
            reply = s.ask("PASS " + self.store.passwords[account])
            if reply == b"-ERR mailbox in use":
                self.counts.add(in_use=1)
                s.ask("QUIT")
                return
            if not reply.startswith(b"+OK"):
                raise RuntimeError("PASS %r" % reply)
            if not s.ask("UIDL").startswith(b"+OK"):
                raise RuntimeError("UIDL")
            uids = dict(line.decode().split(" ", 1) for line in s.multi())
            # Every login lists every message the previous session of the
            # account left, whichever server either went through.
            missing = self.left[account] - set(uids.values())
            if missing:
                raise RuntimeError("%d messages the last session left are not listed" % len(missing))
            self.left[account] = set(uids.values())  # nothing goes before a QUIT
            if not s.ask("LIST").startswith(b"+OK"):
                raise RuntimeError("LIST")
            sizes = dict(line.decode().split(" ", 1) for line in s.multi())
            if set(sizes) != set(uids):
                raise RuntimeError("LIST and UIDL differ")
            pending = set()
            marked = set()
            for number, uid in sorted(uids.items(), key=lambda kv: int(kv[0])):
                if uid in self.kept[account]:
                    continue
                if not s.ask("RETR " + number).startswith(b"+OK"):
                    raise RuntimeError("RETR %s" % number)
                content = b"".join(line + b"\r\n" for line in s.multi())
                m = re.search(rb"^Message-ID: (\S+)\r$", content, re.M)
                msgid = m.group(1).decode() if m else ""
                with self.store.lock:
                    expected = self.store.delivered[account].get(msgid)
                if content != expected:
                    self.counts.add(mismatched=1)
                if msgid in self.downloaded[account]:
                    self.counts.add(twice=1)
                self.counts.add(retrieved=1)
                self.downloaded[account].add(msgid)
                self.kept[account].add(uid)
                if int(hashlib.md5(msgid.encode()).hexdigest(), 16) % 2 == 0:
                    if not s.ask("DELE " + number).startswith(b"+OK"):
                        raise RuntimeError("DELE %s" % number)
                    pending.add(msgid)
                    marked.add(uid)
            # Once QUIT is sent the marks may be carried out, even when a kill
            # cuts the connection before the reply.
            self.quit_sent[account] |= pending
            self.left[account] = set(uids.values()) - marked
            if s.ask("QUIT") != b"+OK":
                raise RuntimeError("QUIT")
            self.confirmed[account] |= pending
            self.counts.add(completed=1)
        finally:
            s.close()


def lock_mailbox_check(store):
    """Two clients of one account through two different servers."""
    account = store.accounts[0]
    first = Session("127.0.9.1", PIN_PORT + 0)
    second = Session("127.0.9.2", PIN_PORT + 2)
    first.greeting()
    second.greeting()
    a, b, c = pop3session.lock_mailbox_replies(first, second, account, store.passwords[account])
    log("LOCK MAILBOX: first %r, second %r, second after the first's QUIT %r" % (a, b, c))
    return a.startswith(b"+OK") and b == b"-ERR mailbox in use" and c.startswith(b"+OK")


def start_slapd(root, store):
    """A private slapd holding the accounts (userPassword in clear)."""
    d = os.path.join(root, "slapd")
    os.makedirs(os.path.join(d, "db"))
    port = 1389
    password = "scaleout-" + hashlib.sha1(os.urandom(16)).hexdigest()[:12]
    schema = "/etc/ldap/schema"
    with open(os.path.join(d, "slapd.conf"), "w") as f:
        f.write("include %s/core.schema\ninclude %s/cosine.schema\ninclude %s/inetorgperson.schema\n"
                "pidfile %s/slapd.pid\nargsfile %s/slapd.args\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                "database mdb\nsuffix \"dc=scaleout,dc=test\"\nrootdn \"cn=admin,dc=scaleout,dc=test\"\n"
                "rootpw %s\ndirectory %s/db\nmaxsize 104857600\nindex objectClass eq\nindex cn eq\n"
                % (schema, schema, schema, d, d, password, d))
    ldif = ["dn: dc=scaleout,dc=test\nobjectClass: dcObject\nobjectClass: organization\no: scaleout\ndc: scaleout\n"]
    for a in store.accounts:
        ldif.append("dn: cn=%s,dc=scaleout,dc=test\nobjectClass: inetOrgPerson\ncn: %s\nsn: %s\n"
                    "mail: %s@example.org\nuserPassword: %s\n" % (a, a, a, a, store.passwords[a]))
    with open(os.path.join(d, "data.ldif"), "w") as f:
        f.write("\n".join(ldif))
    run("slapadd", "-q", "-f", os.path.join(d, "slapd.conf"), "-l", os.path.join(d, "data.ldif"))
    proc = subprocess.Popen(["slapd", "-d", "0", "-f", os.path.join(d, "slapd.conf"), "-h",
                             "ldap://10.77.0.1:%d/" % port], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            socket.create_connection(("10.77.0.1", port), 1).close()
            return proc, ("10.77.0.1", port), password
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("slapd does not listen")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--clients", type=int, default=24)
    parser.add_argument("--accounts", type=int, default=48)
    parser.add_argument("--ldap", action="store_true")
    parser.add_argument("--quick", action="store_true", help="the CI size: a few seconds, few clients")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs, mail root)")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.clients, args.accounts = 6, 6, 12
    if shutil.which("haproxy") is None:
        log("haproxy is missing: skipped")
        return 77
    root = tempfile.mkdtemp(prefix="corv-scaleout-")
    store = Store(root, args.accounts)
    cluster = Cluster(root, os.path.abspath(args.program))
    slapd = None
    ok = True
    try:
        cluster.setup_network()
        if args.ldap:
            # The directory on an address of the host side that every server reaches.
            run("ip", "addr", "add", "10.77.0.1/32", "dev", "lo")
            for i in range(SERVERS):
                run("ip", "netns", "exec", cluster.ns(i), "ip", "route", "add", "10.77.0.1/32", "via", "10.77.%d.1" % (i + 1))
            slapd, cluster.ldap_url, cluster.ldap_password = start_slapd(root, store)
        rng = random.Random(20)
        for account in store.accounts:
            for _ in range(rng.randrange(2, 6)):
                store.deliver(account, rng)
        for i in range(SERVERS):
            cluster.start(i, store)
        cluster.start_haproxy()
        log("%d servers, HAProxy on %s:%d, %d clients, %d accounts, %.0f s%s"
            % (SERVERS, HAPROXY_IP, HAPROXY_PORT, args.clients, args.accounts, args.seconds,
               ", accounts in slapd" if args.ldap else ", accounts in corvaneMail.db"))
        counts = Counts()
        stop = threading.Event()
        clients = [Client(n, store.accounts[n::args.clients], store, counts, stop) for n in range(args.clients)]
        for c in clients:
            c.start()

        def deliverer():
            r = random.Random(7)
            while not stop.wait(0.02):
                store.deliver(r.choice(store.accounts), r)

        delivery = threading.Thread(target=deliverer, daemon=True)
        delivery.start()
        started = time.time()
        victim = 1
        time.sleep(args.seconds / 3)
        log("SIGKILL to server %d" % victim)
        cluster.kill(victim)
        time.sleep(max(0.0, started + 2 * args.seconds / 3 - time.time()))
        log("server %d started again" % victim)
        cluster.start(victim, store)
        time.sleep(max(0.0, started + args.seconds - time.time()))
        stop.set()
        delivery.join()
        for c in clients:
            c.join(120)
        elapsed = time.time() - started

        lost = deleted_without_quit = quit_unanswered = 0
        for account in store.accounts:
            delivered = set(store.delivered[account])
            gone = delivered - store.on_disk(account)
            confirmed = set().union(*(c.confirmed.get(account, set()) for c in clients))
            quit_sent = set().union(*(c.quit_sent.get(account, set()) for c in clients))
            downloaded = set().union(*(c.downloaded.get(account, set()) for c in clients))
            for msgid in gone - confirmed:
                if msgid in quit_sent:
                    quit_unanswered += 1
                elif msgid in downloaded:
                    deleted_without_quit += 1
                else:
                    lost += 1
        spread = []
        relayed_ok = True
        for i in range(SERVERS):
            text = open(cluster.traffic_log(i), errors="replace").read() if os.path.exists(cluster.traffic_log(i)) else ""
            relayed = re.findall(r"Connection from (\S+):\d+ via (\S+):\d+", text)
            spread.append(len(relayed))
            if any(not client.startswith("127.0.") or not via.startswith("10.77.") for client, via in relayed):
                relayed_ok = False
        in_use_ok = lock_mailbox_check(store)

        log("run of %.0f s: sessions completed %d, cut %d (retried), refused in use %d"
            % (elapsed, counts.completed, counts.cut, counts.in_use))
        log("messages delivered %d, retrieved %d (%.1f sessions/s), byte mismatches %d"
            % (sum(len(d) for d in store.delivered.values()), counts.retrieved, counts.completed / elapsed,
               counts.mismatched))
        log("messages lost %d, deleted without a QUIT %d (after a QUIT whose reply was cut off %d), "
            "downloaded twice by a UID-keeping client %d" % (lost, deleted_without_quit, quit_unanswered, counts.twice))
        log("relayed sessions per server (traffic logs): %s; all name the real client address: %s"
            % (", ".join("s%d %d" % (i, n) for i, n in enumerate(spread)), "yes" if relayed_ok else "NO"))
        for reason, n in sorted(counts.cut_reasons.items(), key=lambda kv: -kv[1])[:5]:
            log("cut: %d x %s" % (n, reason))
        for e in counts.errors[:10]:
            log("error: " + e)
        ok = (lost == 0 and deleted_without_quit == 0 and counts.mismatched == 0 and counts.twice == 0
              and not counts.errors and relayed_ok and in_use_ok and all(n > 0 for n in spread)
              and counts.completed > 0)
    finally:
        cluster.stop_all()
        if slapd:
            slapd.terminate()
            slapd.wait()
        cluster.teardown_network()
    if ok and not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    else:
        log("kept for a look: " + root)
    log("PASS" if ok else "FAIL")
    return 0 if ok else 1


def in_own_network():
    if os.environ.get("CORV_SCALEOUT_NETNS") == "1":
        return
    env = dict(os.environ, CORV_SCALEOUT_NETNS="1")
    sys.exit(subprocess.run(["unshare", "-n", sys.executable, *sys.argv], env=env).returncode)


if __name__ == "__main__":
    in_own_network()
    sys.exit(main())
