#!/usr/bin/env python3
"""Side-by-side benchmark: the corvaneMail POP3 server against Dovecot's.

Started by scripts/bench.sh, which installs Dovecot's POP3 server and builds
corvMailPop3 and pop3load first. This script writes the corpus once
(build/bench-corpus), lays a fresh working copy of both mail stores
(build/bench-run), starts both servers and the client's trivial responder on
127.0.0.1 ports of their own, runs every scenario ROUNDS times with the two
servers taking turns round by round, and prints the table.

Dovecot runs as a private foreground instance (dovecot -F -c CONF) with its
own base_dir, state_dir and log; the system's Dovecot instance is never
touched.
"""
import argparse
import base64
import hashlib
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))


def log(text):
    print(text, file=sys.stderr, flush=True)


def load_average():
    return open("/proc/loadavg").read().split()[0]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, what, proc, seconds=20):
    limit = time.time() + seconds
    while time.time() < limit:
        if proc.poll() is not None:
            sys.exit("bench: %s exited at start (code %s)" % (what, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("bench: %s does not listen on port %d" % (what, port))


def process_tree(pid):
    """pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kb(pids):
    """Summed Rss and Pss (kB) of the processes, from smaps_rollup."""
    rss = pss = 0
    for pid in pids:
        try:
            for line in open("/proc/%d/smaps_rollup" % pid):
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def cpu_ticks(pids, ended=False):
    """utime + stime of the processes (clock ticks); with ended, also the
    cutime + cstime of each: the time of its children that ended and were
    reaped (Dovecot's processes that exit during a load)."""
    total = 0
    for pid in pids:
        try:
            fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
            if ended:
                total += int(fields[13]) + int(fields[14])
        except (OSError, IndexError):
            pass
    return total


CLOCK_TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, name, kind, port):
        self.name, self.kind, self.port = name, kind, port
        self.proc = None
        self.mail_folder = None  # folder of the dele1000 mailbox's messages
        self.mailroot = None  # our store's MAILROOT
        self.tls_port = None

    def pids(self):
        return process_tree(self.proc.pid)

    def cpu_ms(self):
        """CPU time used so far by the server's whole process tree, the
        processes that ended during the run included."""
        return cpu_ticks(self.pids(), ended=True) * CLOCK_TICK_MS

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.join(ROOT, "build")
        self.corpus = os.path.join(self.build, "bench-corpus")
        self.work = os.path.join(self.build, "bench-run")
        self.client = os.path.join(self.build, "bench", "compare", "pop3load")
        self.tls_client = os.path.join(self.build, "bench", "compare", "pop3tls")
        self.tls = os.path.join(self.work, "tls")  # the CA and the pair both servers use
        self.results = {}  # (scenario, server) -> list of (value, extra dict, load)
        self.servers = []
        self.accounts = {}  # user -> (message count, total octets)
        self.before = self.ours = self.dovecot = self.responder = self.tls_responder = None

    def contenders(self):
        """The servers compared: ours before the change (--before), ours, Dovecot."""
        return [s for s in (self.before, self.ours, self.dovecot) if s]

    # ---- setting up ----

    def prepare(self):
        log("bench: corpus in %s (written once)" % self.corpus)
        subprocess.check_call([sys.executable, os.path.join(HERE, "make_corpus.py"), self.corpus])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        # Working copies: message files are hard links (no server rewrites a
        # message file), every index is made here by the servers.
        subprocess.check_call(["cp", "-al", os.path.join(self.corpus, "ours", "mailroot"),
                               os.path.join(self.work, "mailroot")])
        subprocess.check_call(["cp", "-al", os.path.join(self.corpus, "dovecot", "mail"),
                               os.path.join(self.work, "dovecot-mail")])
        if self.args.before:
            subprocess.check_call(["cp", "-al", os.path.join(self.corpus, "ours", "mailroot"),
                                   os.path.join(self.work, "mailroot-before")])
        self.chown_dovecot(os.path.join(self.work, "dovecot-mail"))
        self.make_certificate()
        with open(os.path.join(self.corpus, "accounts.tsv")) as f:
            for line in f:
                user, _, count, total = line.split("\t")
                self.accounts[user] = (int(count), int(total))

    def make_certificate(self):
        """One ECDSA P-256 pair for localhost, signed by a CA made here, for both servers."""
        os.makedirs(self.tls)

        def openssl(*args):
            subprocess.check_call(["openssl"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t = lambda name: os.path.join(self.tls, name)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                t("ca.key"), "-out", t("ca.pem"), "-days", "2", "-subj", "/CN=bench CA")
        with open(t("ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", t("server.key"),
                "-out", t("server.csr"), "-subj", "/CN=localhost")
        openssl("x509", "-req", "-in", t("server.csr"), "-CA", t("ca.pem"), "-CAkey", t("ca.key"), "-CAcreateserial",
                "-days", "2", "-extfile", t("ext.cnf"), "-out", t("server.pem"))
        # Dovecot's login processes read the key after dropping root.
        os.chmod(self.tls, 0o755)

    def chown_dovecot(self, folder):
        # Dovecot's mail processes run as nobody (the passwd-file's uid):
        # they need to write the folders, never the message files.
        for dirpath, dirnames, _ in os.walk(folder):
            os.chown(dirpath, 65534, 65534)

    def start_ours(self, ldap=None, before=False):
        """ldap: (slapd port, AUTH BIND) to log in against the directory.
        before: the build given with --before, on a store of its own."""
        port = free_port()
        tls_port = free_port()
        tag = "-before" if before else ""
        lock = os.path.join(self.work, "lock" + tag)
        os.makedirs(lock, exist_ok=True)
        mailroot = os.path.join(self.work, "mailroot" + tag)
        ini = os.path.join(self.work, ("corvMail-ldap%s.ini" if ldap else "corvMail%s.ini") % tag)
        with open(ini, "w", newline="") as f:
            f.write("[GENERAL]\r\nMAILROOT=%s/\r\nSTORE USERS IN=%d\r\n[POP3]\r\nBINDINGS=127.0.0.1=%d\r\n"
                    % (mailroot, 1 if ldap else 0, port))
            f.write("TLS CERTIFICATE=%s\r\nTLS KEY=%s\r\nTLS BINDINGS=127.0.0.1=%d\r\n"
                    % (os.path.join(self.tls, "server.pem"), os.path.join(self.tls, "server.key"), tls_port))
            # The idle-connection scenario holds 10,000 clients at once, past
            # the default cap of connections open together.
            f.write("MAX CONNECTIONS=100000\r\n")
            if ldap:
                f.write("[LDAP]\r\nHOST=127.0.0.1\r\nPORT=%d\r\nUSER DN=%s\r\nPASSWORD=%s\r\nBASE DN=%s\r\n"
                        "AUTH BIND=%d\r\n" % (ldap[0], LDAP_SERVICE_DN, LDAP_SERVICE_PW, LDAP_BASE, ldap[1]))
        env = dict(os.environ, CORVANE_LOCK_DIR=lock)
        s = Server("before" if before else "ours", "ours", port)
        s.tls_port = tls_port
        binary = os.path.abspath(self.args.before) if before else os.path.join(self.build, "corvMailPop3")
        s.proc = subprocess.Popen([binary, "--config", ini, "--event-log",
                                   os.path.join(self.work, "events%s.log" % tag)], env=env, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(self.work, "ours%s.err" % tag), "w"))
        wait_port(port, "corvMailPop3" + tag, s.proc)
        wait_port(tls_port, "corvMailPop3%s (TLS)" % tag, s.proc)
        s.mailroot = mailroot
        s.mail_folder = os.path.join(mailroot, "dele1000", "Inbox")
        self.servers.append(s)
        return s

    def start_dovecot(self, ldap=None):
        """ldap: (slapd port, auth_bind) for an LDAP passdb, without the auth cache."""
        port = free_port()
        tls_port = free_port()
        # A second instance beside the file-store one: its own folders.
        d = os.path.join(self.work, "dovecot-ldap" if ldap else "dovecot")
        for sub in ("run", "state"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        conf = os.path.join(d, "dovecot.conf")
        with open(conf, "w") as f:
            text = DOVECOT_CONF % dict(base=os.path.join(d, "run"), state=os.path.join(d, "state"),
                                      log=os.path.join(d, "dovecot.log"), port=port, tls_port=tls_port,
                                      cert=os.path.join(self.tls, "server.pem"),
                                      key=os.path.join(self.tls, "server.key"),
                                      passwd=os.path.join(self.corpus, "dovecot", "passwd"),
                                      mail=os.path.join(self.work, "dovecot-mail"))
            if ldap:
                ldap_conf = os.path.join(d, "dovecot-ldap.conf.ext")
                with open(ldap_conf, "w") as g:
                    g.write(DOVECOT_LDAP_CONF % dict(port=ldap[0], dn=LDAP_SERVICE_DN, pw=LDAP_SERVICE_PW,
                                                     base=LDAP_BASE, bind="yes" if ldap[1] else "no",
                                                     attrs="cn=user" if ldap[1] else
                                                     "cn=user,userPassword=password"))
                text = text.replace("""passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%%u %s
}""" % os.path.join(self.corpus, "dovecot", "passwd"), "passdb {\n  driver = ldap\n  args = %s\n}" % ldap_conf)
                text = text.replace("auth_cache_size = 10M", "auth_cache_size = 0")
            f.write(text)
        s = Server("Dovecot", "dovecot", port)
        s.tls_port = tls_port
        s.proc = subprocess.Popen(["dovecot", "-F", "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(d, "dovecot.err"), "w"))
        wait_port(port, "dovecot", s.proc)
        wait_port(tls_port, "dovecot (TLS)", s.proc)
        s.mail_folder = os.path.join(self.work, "dovecot-mail", "dele1000", "Maildir")
        self.servers.append(s)
        return s

    def start_slapd(self):
        """A private slapd holding the corpus's 1,000 accounts ({SSHA} passwords)
        and 9,000 more entries, read by an ordinary bind DN: 10,000 entries,
        past slapd's default size limit of 500."""
        d = os.path.join(self.work, "slapd")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(os.path.join(d, "db"))
        port = free_port()
        with open(os.path.join(d, "slapd.conf"), "w") as f:
            f.write(SLAPD_CONF % dict(dir=d, base=LDAP_BASE, service=LDAP_SERVICE_DN))
        entries = ["dn: %s\nobjectClass: dcObject\nobjectClass: organization\no: Bench\ndc: bench\n" % LDAP_BASE,
                   "dn: %s\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: pop3\n"
                   "userPassword: %s\n" % (LDAP_SERVICE_DN, LDAP_SERVICE_PW)]

        def ssha(password):
            salt = os.urandom(8)
            return "{SSHA}" + base64.b64encode(hashlib.sha1(password.encode() + salt).digest() + salt).decode()
        with open(os.path.join(self.corpus, "accounts.tsv")) as f:
            accounts = [line.rstrip("\n").split("\t")[:2] for line in f if line.strip()]
        for i, (user, password) in enumerate(accounts + [("filler%05d" % n, "x%d" % n)
                                                          for n in range(10000 - len(accounts))]):
            entries.append("dn: cn=%s,%s\nobjectClass: inetOrgPerson\ncn: %s\nsn: S%d\nmail: %s@example.org\n"
                           "userPassword: %s\n" % (user, LDAP_BASE, user, i, user, ssha(password)))
        with open(os.path.join(d, "data.ldif"), "w") as f:
            f.write("\n".join(entries))
        subprocess.check_call(["slapadd", "-q", "-f", os.path.join(d, "slapd.conf"), "-l",
                               os.path.join(d, "data.ldif")])
        s = Server("slapd", "slapd", port)
        s.proc = subprocess.Popen(["slapd", "-f", os.path.join(d, "slapd.conf"), "-h",
                                   "ldap://127.0.0.1:%d/" % port, "-d", "0"],
                                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "slapd.err"), "w"))
        wait_port(port, "slapd", s.proc)
        self.servers.append(s)
        return s

    def start_responder(self):
        port = free_port()
        s = Server("responder", "responder", port)
        s.proc = subprocess.Popen([self.client, "responder", "--corpus", self.corpus, "--port", str(port)],
                                  stdout=subprocess.PIPE, text=True)
        if s.proc.stdout.readline().strip() != "READY":
            sys.exit("bench: the responder did not start")
        self.servers.append(s)
        return s

    def start_tls_responder(self):
        """The TLS ceiling: pop3tls's one-thread epoll server, the same certificate."""
        port = free_port()
        s = Server("responder", "responder", port)
        s.tls_port = port
        s.proc = subprocess.Popen([self.tls_client, "responder", "--corpus", self.corpus, "--port", str(port),
                                   "--cert", os.path.join(self.tls, "server.pem"), "--key",
                                   os.path.join(self.tls, "server.key")], stdout=subprocess.PIPE, text=True)
        if s.proc.stdout.readline().strip() != "READY":
            sys.exit("bench: the TLS responder did not start")
        self.servers.append(s)
        return s

    # ---- running the client ----

    def client_run(self, server, command, *options, stdin=None, check=True):
        argv = [self.client, command, "--corpus", self.corpus, "--kind", server.kind] + (
            ["--port", str(server.port)] if server else []) + [str(o) for o in options]
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, input=stdin)
        result = None
        for line in p.stdout.splitlines():
            if line.startswith("RESULT "):
                result = dict(kv.split("=", 1) for kv in line.split()[1:])
        if p.returncode != 0 or result is None:
            msg = "bench: %s %s on %s failed:\n%s" % (command, " ".join(map(str, options)), server.name,
                                                     p.stderr.strip())
            if check:
                sys.exit(msg)
            log(msg)
        return result, p.stderr

    def record(self, scenario, server, value, **extra):
        self.results.setdefault((scenario, server.name), []).append((float(value), extra, load_average()))

    def measured(self, server, run):
        """run()'s result and the CPU ms the server used meanwhile."""
        before = server.cpu_ms()
        result = run()
        return result, server.cpu_ms() - before

    def rounds(self, servers, body):
        """Runs body(server, round) for every round, the servers taking turns
        and the first of them alternating."""
        for r in range(self.args.rounds):
            order = servers if r % 2 == 0 else list(reversed(servers))
            for s in order:
                body(s, r)

    # ---- scenarios ----

    def warm_up(self):
        log("bench: first login to every mailbox (builds the indexes), load %s" % load_average())
        for s in self.contenders():
            self.client_run(s, "logins", "--clients", 4, "--count", 1000)
            for user in ("big1000", "huge", "big10k", "dele1000", "dots"):
                self.client_run(s, "logintime", "--user", user, "--count", 2)

    # Loads are sized so that even the ceiling spends a few hundred ms of CPU
    # on each: /proc counts in clock ticks (10 ms).
    LOGIN_COUNTS = {1: 4000, 8: 5000, 64: 5000}
    RETR_REPEAT = 50
    DOWNLOAD_REPEAT = 10

    def logins(self):
        for c in (1, 8, 64):
            count = int(self.LOGIN_COUNTS[c] * self.args.scale)
            name = "logins C=%d" % c
            log("bench: %s, load %s" % (name, load_average()))

            def body(s, r):
                (res, _), cpu = self.measured(s, lambda: self.client_run(s, "logins", "--clients", c, "--count", count))
                self.record(name, s, res["value"])
                self.record(name + ", CPU ms per login", s, cpu / int(res["ok"]))
            self.rounds(self.contenders() + [self.responder], body)

    def ldap_logins(self):
        """Logins against the same slapd: ours with the LDAP store, Dovecot
        with its LDAP passdb (auth cache off, so both ask the directory at
        every login), reading the password and binding as the entry."""
        slapd = self.start_slapd()
        for bind in (0, 1):
            mode = "AUTH BIND" if bind else "password read"
            servers = ([self.start_ours(ldap=(slapd.port, bind), before=True)] if self.args.before else []) + [
                self.start_ours(ldap=(slapd.port, bind)), self.start_dovecot(ldap=(slapd.port, bind))]
            for s in servers:
                self.client_run(s, "logins", "--clients", 4, "--count", 1000)
            for c in (1, 8):
                count = {1: 600, 8: 3000}[c] * self.args.scale
                name = "LDAP logins, %s, C=%d" % (mode, c)
                log("bench: %s, load %s" % (name, load_average()))

                def body(s, r):
                    res, _ = self.client_run(s, "logins", "--clients", c, "--count", int(count))
                    self.record(name, s, res["value"])
                self.rounds(servers, body)
            for s in servers:
                s.stop()
                self.servers.remove(s)

    def retr(self):
        """RETR of the 20 MB messages: "huge" (a few lines begin with ".")
        and "dots" (about half of them do); MB/s of each transfer, and the
        server's CPU per MB over all of them."""
        repeat = max(1, int(self.RETR_REPEAT * self.args.scale))
        for user, name in (("huge", "RETR 20 MB"), ("dots", "RETR 20 MB dot-dense")):
            log("bench: %s, load %s" % (name, load_average()))
            mb = repeat * self.accounts[user][1] / 1e6

            def body(s, r):
                if s is self.responder and user == "huge":
                    res, _ = self.client_run(s, "loopback", "--repeat", 3)
                    self.record(name, Server("loopback", "", 0), res["value"])
                (res, _), cpu = self.measured(s, lambda: self.client_run(s, "retr", "--user", user, "--repeat", repeat))
                self.record(name, s, res["value"])
                self.record(name + ", CPU ms per MB", s, cpu / mb)
            self.rounds(self.contenders() + [self.responder], body)

    def download(self):
        log("bench: 1,000-message download, load %s" % load_average())
        repeat = max(1, int(self.DOWNLOAD_REPEAT * self.args.scale))
        messages = repeat * self.accounts["big1000"][0]

        def body(s, r):
            (res, _), cpu = self.measured(s, lambda: self.client_run(s, "download", "--repeat", repeat))
            self.record("download 1,000", s, res["value"])
            self.record("download 1,000, CPU us per message", s, cpu * 1000 / messages)
        self.rounds(self.contenders() + [self.responder], body)

    def delete(self):
        log("bench: DELE all + QUIT, load %s" % load_average())
        pristine = os.path.join(self.corpus, "ours", "mailroot", "dele1000")

        def restore(s):
            if s.kind == "ours":
                target = os.path.join(s.mailroot, "dele1000")
                source = pristine
            else:
                target = os.path.join(self.work, "dovecot-mail", "dele1000")
                source = os.path.join(self.corpus, "dovecot", "mail", "dele1000")
            shutil.rmtree(target)
            subprocess.check_call(["cp", "-al", source, target])
            if s.kind == "dovecot":
                self.chown_dovecot(target)
            # One login brings the index up to date before the measured one.
            self.client_run(s, "logintime", "--user", "dele1000", "--count", 1)

        def body(s, r):
            restore(s)
            res, _ = self.client_run(s, "delete", "--folder", s.mail_folder)
            self.record("QUIT after DELE x1000", s, res["value"], empty=res["empty_ms"])
        self.rounds(self.contenders(), body)
        for s in self.contenders():
            restore(s)

    def login_time(self):
        log("bench: login time on 10,000 messages, load %s" % load_average())

        def body(s, r):
            res, _ = self.client_run(s, "logintime", "--user", "big10k", "--count", int(100 * self.args.scale))
            self.record("login 10,000 msgs (median)", s, res["value"])
            self.record("login 10,000 msgs (p99)", s, res["p99"])
        self.rounds(self.contenders(), body)

    def idle_cpu(self, s, seconds=5):
        pids = s.pids()
        before = cpu_ticks(pids)
        time.sleep(seconds)
        return (cpu_ticks(pids) - before) * 1000.0 / os.sysconf("SC_CLK_TCK")  # ms of CPU

    def memory(self, counts):
        for n in counts:
            for s in self.contenders():
                log("bench: %s holding %d idle connections, load %s" % (s.name, n, load_average()))
                time.sleep(1)
                base_rss, base_pss = memory_kb(s.pids())
                argv = [self.client, "hold", "--corpus", self.corpus, "--kind", s.kind, "--port", str(s.port),
                        "--clients", str(n), "--parallel", "32", "--seconds", "900",
                        "--open-seconds", str(self.args.open_seconds)]
                p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
                line = p.stdout.readline().split()
                if not line or line[0] != "HELD":
                    p.kill()
                    sys.exit("bench: hold on %s failed: %s" % (s.name, p.stderr.read()))
                held = int(line[1])
                log("bench: %s" % " ".join(line))
                time.sleep(2)
                rss, pss = memory_kb(s.pids())
                cpu_ms = self.idle_cpu(s) if n == 1000 else None
                out, err = p.communicate("\n", timeout=600)
                result = [l for l in out.splitlines() if l.startswith("RESULT")]
                failed = int(dict(kv.split("=", 1) for kv in result[0].split()[1:])["failed"]) if result else -1
                if held == 0:
                    sys.exit("bench: hold on %s: none held, %d failed\n%s" % (s.name, failed, err))
                if failed != 0:
                    log("bench: hold on %s: %d dialogues failed:\n%s" % (s.name, failed, err.strip()))
                name = "idle connection, %d held" % n
                self.record(name + " (RSS KiB)", s, (rss - base_rss) / held, held=held)
                self.record(name + " (PSS KiB)", s, (pss - base_pss) / held, held=held)
                if cpu_ms is not None:
                    self.record("CPU over 5 s, 1,000 idle held (ms)", s, cpu_ms)
                log("bench: %s: %d held, RSS %+.0f KiB, PSS %+.0f KiB in all" % (s.name, held, rss - base_rss,
                                                                                  pss - base_pss))
        for s in self.contenders():
            time.sleep(2)
            self.record("CPU over 5 s, no client (ms)", s, self.idle_cpu(s))

    def tls_run(self, server, command, *options):
        argv = [self.tls_client, command, "--corpus", self.corpus, "--port", str(server.tls_port), "--ca",
                os.path.join(self.tls, "ca.pem")] + [str(o) for o in options]
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        result = None
        for line in p.stdout.splitlines():
            if line.startswith("RESULT "):
                result = dict(kv.split("=", 1) for kv in line.split()[1:])
        if p.returncode != 0 or result is None:
            sys.exit("bench: TLS %s on %s failed:\n%s" % (command, server.name, p.stderr.strip()))
        return result

    def tls_logins(self, resumed=True):
        """Logins over TLS from the first byte, full handshakes (and, with
        resumed, each client thread offering its previous session), beside
        the TLS responder."""
        for c in (8, 64):
            for resume in (False, True) if resumed else (False,):
                name = "TLS logins C=%d (%s)" % (c, "resumed" if resume else "full")
                log("bench: %s, load %s" % (name, load_average()))
                count = int({8: 2000, 64: 3000}[c] * self.args.scale)

                def body(s, r):
                    res, cpu = self.measured(s, lambda: self.tls_run(s, "logins", "--clients", c, "--count", count,
                                                                     *(["--resume"] if resume else [])))
                    self.record(name, s, res["value"], resumed=res["resumed"])
                    self.record(name + ", CPU ms per login", s, cpu / count)
                self.rounds(self.contenders() + [self.tls_responder], body)

    def tls_retr(self):
        """RETR over TLS beside RETR in clear and the cipher's speed on one core."""
        log("bench: RETR 20 MB over TLS, load %s" % load_average())
        ciphers = {}

        def retr(s, r):
            res = self.tls_run(s, "retr", "--repeat", 3)
            ciphers[s.name] = res["cipher"]
            self.record("TLS RETR 20 MB", s, res["value"])
            res, _ = self.client_run(s, "retr", "--repeat", 3)
            self.record("RETR 20 MB in clear (same run)", s, res["value"])
        self.rounds(self.contenders(), retr)
        log("bench: ciphers negotiated: %s" % ciphers)
        for evp in ("aes-128-gcm", "aes-256-gcm"):
            out = subprocess.run(["taskset", "-c", "0", "openssl", "speed", "-evp", evp, "-bytes", "16384",
                                  "-seconds", "3"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True).stdout
            line = [l for l in out.splitlines() if l.lower().startswith(evp)]
            if line:
                kbytes = float(line[-1].split()[-1].rstrip("k"))
                self.record("openssl speed %s 16 KiB, 1 core" % evp, Server("ours", "", 0), kbytes * 1000 / 1e6)

    def tls_memory(self, counts):
        """Memory per idle TLS connection."""
        for n in counts:
            for s in self.contenders():
                log("bench: %s holding %d idle TLS connections, load %s" % (s.name, n, load_average()))
                time.sleep(1)
                base_rss, base_pss = memory_kb(s.pids())
                argv = [self.tls_client, "hold", "--corpus", self.corpus, "--port", str(s.tls_port), "--ca",
                        os.path.join(self.tls, "ca.pem"), "--clients", str(n), "--open-seconds",
                        str(self.args.open_seconds)]
                p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
                line = p.stdout.readline().split()
                if not line or line[0] != "HELD":
                    p.kill()
                    sys.exit("bench: TLS hold on %s failed: %s" % (s.name, p.stderr.read()))
                held = int(line[1])
                time.sleep(2)
                rss, pss = memory_kb(s.pids())
                p.communicate("\n", timeout=600)
                name = "idle TLS connection, %d held" % n
                self.record(name + " (RSS KiB)", s, (rss - base_rss) / max(held, 1), held=held)
                self.record(name + " (PSS KiB)", s, (pss - base_pss) / max(held, 1), held=held)
                log("bench: %s: %d TLS held, RSS %+.0f KiB, PSS %+.0f KiB in all" % (s.name, held, rss - base_rss,
                                                                                      pss - base_pss))

    # ---- the table ----

    def table(self, commit):
        scenarios = []
        for (scenario, _) in self.results:
            if scenario not in scenarios:
                scenarios.append(scenario)

        def cell(name, scenario):
            values = [v for v, _, _ in self.results.get((scenario, name), [])]
            if not values:
                return None, ""
            med = statistics.median(values)
            if len(values) > 1:
                return med, "%.4g (%.4g-%.4g)" % (med, min(values), max(values))
            return med, "%.4g" % med

        def ratio(a, b):
            return "%.2f" % (a / b) if a is not None and b else ""

        names = (["before"] if self.args.before else []) + ["ours", "Dovecot"]
        out = ["", "corvaneMail POP3 vs Dovecot %s, commit %s, %d rounds, %s" % (
            dovecot_version(), commit, self.args.rounds, time.strftime("%Y-%m-%d %H:%M")),
               "median (min-max); load = 1-minute load average during the scenario (each round's below)"]
        if self.args.before:
            out.append("before = %s" % os.path.abspath(self.args.before))
        out.append("")
        columns = names + ["client ceiling", "ours/Dovecot", "ours/ceiling"] + (
            ["before/ceiling", "ours/before"] if self.args.before else []) + ["load"]
        widths = [26] * len(names) + [28, 12, 12] + ([14, 11] if self.args.before else []) + [0]
        fmt = "%-44s " + " ".join("%%-%ds" % w if w else "%s" for w in widths)
        header = fmt % tuple(["scenario"] + columns)
        out.append(header)
        out.append("-" * len(header))
        for scenario in scenarios:
            values = {name: cell(name, scenario) for name in names}
            ceiling, ceiling_text = cell("responder", scenario)
            lo = cell("loopback", scenario)[1]
            if lo:
                ceiling_text = (ceiling_text + "; TCP " + lo) if ceiling_text else "TCP " + lo
            o = values["ours"][0]
            row = [values[name][1] for name in names] + [ceiling_text, ratio(o, values["Dovecot"][0]),
                                                         ratio(o, ceiling)]
            if self.args.before:
                row += [ratio(values["before"][0], ceiling), ratio(o, values["before"][0])]
            loads = [l for name in names + ["responder"] for _, _, l in self.results.get((scenario, name), [])]
            extra = ""
            held = [e.get("held") for _, e, _ in self.results.get((scenario, "Dovecot"), []) if e.get("held")]
            if held:
                extra = " (Dovecot held %s)" % held[0]
            empties = [(name, statistics.median(float(e["empty"]) for _, e, _ in self.results[(scenario, name)]))
                       for name in names if (scenario, name) in self.results and
                       "empty" in self.results[(scenario, name)][0][1]]
            if empties:
                extra = " (emptied after: " + ", ".join("%s %.1f ms" % e for e in empties) + ")"
            row.append(("%s-%s" % (min(loads, key=float), max(loads, key=float)) if loads else "") + extra)
            out.append(fmt % tuple([scenario] + row))
        units = ["", "units: logins/s; RETR MB/s (10^6 bytes); download messages/s; QUIT and login ms; "
                     "TLS logins/s over TLS from the first byte, the same certificate (ECDSA P-256) for both; "
                     "openssl speed MB/s of one core; "
                     "memory KiB per held connection (server total with N held minus without, / N), "
                     "summed over every Dovecot process; CPU ms used in 5 idle seconds",
                 "CPU rows: utime + stime of the server's whole process tree from /proc (processes that ended "
                 "during the load included; %.0f ms ticks) over the load, divided by its logins, its downloaded "
                 "messages or its MB (10^6 bytes) sent by RETR" % CLOCK_TICK_MS,
                 "", "each round, value @ load:"]
        for scenario in scenarios:
            units.append(scenario)
            for name in names + ["responder", "loopback"]:
                rounds = self.results.get((scenario, name))
                if rounds:
                    units.append("  %-10s %s" % ("ceiling" if name == "responder" else name,
                                                 "  ".join("%.4g @ %s" % (v, l) for v, _, l in rounds)))
        return "\n".join(out + units)


LDAP_BASE = "dc=bench,dc=example"
LDAP_SERVICE_DN = "cn=pop3," + LDAP_BASE
LDAP_SERVICE_PW = "bench-bind-pw"

# userPassword readable by the service DN only; binds as any entry allowed.
SLAPD_CONF = """include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile %(dir)s/slapd.pid
argsfile %(dir)s/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
maxsize 268435456
suffix "%(base)s"
directory %(dir)s/db
index objectClass eq
index cn eq
access to attrs=userPassword by anonymous auth by dn.exact="%(service)s" read by * none
access to * by * read
"""

DOVECOT_LDAP_CONF = """hosts = 127.0.0.1:%(port)d
ldap_version = 3
dn = %(dn)s
dnpass = %(pw)s
base = %(base)s
scope = subtree
auth_bind = %(bind)s
default_pass_scheme = SSHA
pass_filter = (&(objectClass=inetOrgPerson)(cn=%%u))
pass_attrs = %(attrs)s
"""

DOVECOT_CONF = """# Written by bench/compare/run.py: a private Dovecot for the benchmark.
base_dir = %(base)s
state_dir = %(state)s
log_path = %(log)s
instance_name = corvbench
protocols = pop3
listen = 127.0.0.1
# TLS with the same ECDSA P-256 pair as ours, TLS 1.2 and 1.3.
ssl = yes
ssl_cert = <%(cert)s
ssl_key = <%(key)s
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain
default_internal_user = dovecot
default_login_user = dovenull
login_greeting = Dovecot ready.
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%%u %(passwd)s
}
userdb {
  driver = passwd-file
  args = username_format=%%u %(passwd)s
  default_fields = home=%(mail)s/%%u
}
mail_location = maildir:~/Maildir
# Speed settings from Dovecot's performance-tuning and POP3 documentation:
# no \\Seen flag updates on RETR, cached passdb/userdb look-ups, login
# processes that serve many clients (high-performance mode), POP3 processes
# reused for 100 sessions, processes kept ready, Maildir file names carry
# S= and W= sizes, and only Dovecot changes the folders.
pop3_no_flag_updates = yes
auth_cache_size = 10M
maildir_very_dirty_syncs = yes
# Limits raised for the idle-connection scenario (10,000 clients).
mail_max_userip_connections = 100000
default_process_limit = 12000
default_client_limit = 30000
default_vsz_limit = 512M
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = %(port)d
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = %(tls_port)d
    ssl = yes
  }
  service_count = 0
  process_min_avail = 2
  client_limit = 12000
}
service pop3 {
  service_count = 100
  process_min_avail = 2
  process_limit = 12000
}
service anvil {
  client_limit = 30000
}
"""


def dovecot_version():
    try:
        return "v" + subprocess.run(["dovecot", "--version"], stdout=subprocess.PIPE, text=True).stdout.split()[0]
    except OSError:
        return ""


SCENARIOS = "logins,ldap,retr,download,delete,logintime,memory,tls"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies the dialogue counts")
    ap.add_argument("--open-seconds", type=float, default=240,
                    help="time given to open the idle connections of the memory scenario")
    ap.add_argument("--only", default=SCENARIOS,
                    help="comma-separated scenarios (default: all): %s; or the quick selections cpu (logins, "
                         "RETR, download and full TLS logins with their CPU per operation and ceilings) and "
                         "memory1k (idle connections, plain and TLS, at 1,000 clients only)" % SCENARIOS)
    ap.add_argument("--before", metavar="PATH",
                    help="a second corvMailPop3 (e.g. built from an earlier commit), run beside ours in every "
                         "round on a store of its own")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: run as root (Dovecot's private instance needs it)")
    # As the service does (LimitNOFILE): room for 10,000 connections in the
    # server and in the client.
    # (up to the hard limit where the machine does not let it be raised).
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (65536, max(hard, 65536)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    b = Bench(args)
    b.prepare()
    commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], stdout=subprocess.PIPE,
                            text=True).stdout.strip()
    only = set(args.only.split(","))
    unknown = only - set(SCENARIOS.split(",")) - {"cpu", "memory1k"}
    if unknown:
        sys.exit("bench: unknown scenario %s" % ",".join(sorted(unknown)))
    try:
        if args.before:
            b.before = b.start_ours(before=True)
        b.ours = b.start_ours()
        b.dovecot = b.start_dovecot()
        b.responder = b.start_responder()
        if only & {"tls", "cpu"}:
            b.tls_responder = b.start_tls_responder()
        b.warm_up()
        if only & {"logins", "cpu"}:
            b.logins()
        if "ldap" in only:
            b.ldap_logins()
        if only & {"retr", "cpu"}:
            b.retr()
        if only & {"download", "cpu"}:
            b.download()
        if "delete" in only:
            b.delete()
        if "logintime" in only:
            b.login_time()
        # TLS logins before the idle connections: a server still ending the
        # processes of 10,000 clients would charge that to the logins.
        if "tls" in only:
            b.tls_logins()
            b.tls_retr()
        elif "cpu" in only:
            b.tls_logins(resumed=False)
        if "memory" in only:
            b.memory((1000, 10000))
        elif "memory1k" in only:
            b.memory((1000,))
        if "tls" in only:
            b.tls_memory((1000, 10000))
        elif "memory1k" in only:
            b.tls_memory((1000,))
    finally:
        for s in reversed(b.servers):
            s.stop()
    print(b.table(commit))


if __name__ == "__main__":
    main()
