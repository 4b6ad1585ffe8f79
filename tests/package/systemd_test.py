#!/usr/bin/env python3
"""The Debian package under a real systemd, as administrators deploy it.

A Debian 12 tree (debootstrap, with systemd, Postfix, fail2ban, Python and
OpenSSL, and the package's own dependencies) is made once and kept in a
cache folder; each run boots a copy of it with systemd-nspawn (systemd 252
as PID 1, journald, the unit's sandbox in force, no network) and works in
it with nsenter. There the package is installed with apt-get, and:

1. a certificate in certbot's layout (live/ and archive/ root's alone, the
   key 0600, links into archive/) is served on 995 and with STLS; after a
   renewal, `systemctl reload` serves the new one without a restart while a
   session open across the reload goes on; the worker runs as corvmail
   with no capability and cannot open the key;
2. mail sent with Postfix's sendmail reaches the POP3 mailbox through the
   LMTP socket in Postfix's private/ spool (SOCKET GROUP=postfix), which
   goes at the stop;
3. the login lines reach the journal, and the shipped fail2ban jail, on
   with backend = systemd, bans an address after failed logins, but not for
   lines another process logs under the service's identifier;
4. `systemctl start` returns once the server answers; a stopped process
   (the privileged part, then the worker) is restarted by the watchdog
   (NRestarts grows); an unreadable corvMail.ini fails the start with the
   reason in `systemctl status`;
5. the expiry timer ships disabled; its service, run as corvmail in its
   sandbox, refuses to run without [POP3] EXPIRE DAYS and with the key
   removes a retrieved message that is due, and only that one;
6. a newer build installs over it with config, mail and accounts kept and
   the service running; after a purge, another system user taking the old
   uid and a new install, the service starts and the kept account logs in.

Usage: systemd_test.py PACKAGE_DIR     (exit 77: skipped, with the reason)
The cache folder is $CORV_NSPAWN_CACHE, else /var/cache/corvanemail-tests.
"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PACKAGE = "corvanemail-pop3d"
UNIT = "corvanemail-pop3d.service"
LIMIT = 180  # seconds: only keeps a broken run from hanging, never a measure
# What the tests run inside, besides the package's own dependencies.
TEST_PACKAGES = ["systemd", "systemd-sysv", "dbus", "iproute2", "postfix", "fail2ban", "python3-systemd", "python3",
                 "openssl", "procps", "util-linux"]
CLIENT_IP = "10.9.9.9"   # a peer outside the trusted networks, for fail2ban
FAKE_IP = "10.9.9.8"     # an address only a forged log line names

failures = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    if not condition:
        failures.append(text)
    return condition


def run(args, **kwargs):
    print("$ " + " ".join(args), flush=True)
    return subprocess.run(args, **kwargs)


def apt_mirror():
    """The Debian mirror this machine's apt uses."""
    for path in ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        found = re.search(r"^URIs:\s*(\S+/debian)/?\s*$", text, re.M) or \
            re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+/debian)/?\s+bookworm\b", text, re.M)
        if found:
            return found.group(1)
    return "http://deb.debian.org/debian"


def package_depends(deb):
    """The runtime dependencies of the .deb, by name."""
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True, check=True).stdout
    names = []
    for item in depends.split(","):
        name = item.split("|")[0].strip().split(" ")[0].split(":")[0]
        if name:
            names.append(name)
    return sorted(set(names))


def make_tree(cache, deb):
    """The cached tree for this set of packages: made once (debootstrap, then
    apt-get in a chroot with services kept from starting), reused after."""
    packages = sorted(set(TEST_PACKAGES + package_depends(deb)))
    key = hashlib.sha256(" ".join(packages).encode()).hexdigest()[:12]
    tree = os.path.join(cache, "bookworm-" + key)
    if os.path.exists(os.path.join(tree, ".complete")):
        return tree
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(cache, exist_ok=True)
    building = tempfile.mkdtemp(prefix="building-", dir=cache)
    os.chmod(building, 0o755)  # the tree's "/": every user of the container walks through it
    try:
        result = run(["debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus,iproute2", "bookworm",
                      building, apt_mirror()], capture_output=True, text=True)
        if result.returncode != 0:
            print(result.stdout[-3000:] + result.stderr[-3000:])
            return None
        policy = os.path.join(building, "usr/sbin/policy-rc.d")
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
        subprocess.run(["mount", "-t", "proc", "proc", os.path.join(building, "proc")], check=True)
        try:
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LANG="C.UTF-8")
            result = run(["chroot", building, "apt-get", "install", "-y", "-q", "--no-install-recommends", *packages],
                         env=env, capture_output=True, text=True)
            if result.returncode != 0:
                print(result.stdout[-3000:] + result.stderr[-3000:])
                return None
            run(["chroot", building, "apt-get", "clean"], env=env)
        finally:
            subprocess.run(["umount", os.path.join(building, "proc")])
        # Inside the booted copies services start as on any machine.
        os.unlink(policy)
        with open(os.path.join(building, "etc/hostname"), "w") as f:
            f.write("mx1\n")
        with open(os.path.join(building, ".complete"), "w") as f:
            f.write(" ".join(packages) + "\n")
        os.rename(building, tree)
        return tree
    finally:
        shutil.rmtree(building, ignore_errors=True)


class Container:
    """A booted copy of the tree; commands run in it with nsenter."""

    def __init__(self, tree, cache):
        self.root = tempfile.mkdtemp(prefix="run-", dir=cache)
        os.rmdir(self.root)
        subprocess.run(["cp", "-a", "--reflink=auto", tree, self.root], check=True)
        self.log = open(self.root + ".console", "w")
        self.nspawn = subprocess.Popen(["systemd-nspawn", "-D", self.root, "--boot", "--private-network",
                                        "--register=no", "--keep-unit", "--console=passive", "-q"],
                                       stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = None

    def boot(self):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline and self.nspawn.poll() is None:
            try:
                with open(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children") as f:
                    children = f.read().split()
            except OSError:
                children = []
            if children:
                self.pid = int(children[0])
                state = self.run(["systemctl", "is-system-running", "--wait"], quiet=True).stdout.strip()
                if state in ("running", "degraded"):
                    return True
            time.sleep(0.2)
        return False

    def run(self, args, input=None, quiet=False, check_ok=False):
        if not quiet:
            print("# " + " ".join(args), flush=True)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive",
               "HOME": "/root"}
        result = subprocess.run(["nsenter", "-t", str(self.pid), "-a", "--", *args], input=input,
                                capture_output=True, text=isinstance(input, str) or input is None, env=env)
        if check_ok and result.returncode != 0:
            print(result.stdout, result.stderr)
        return result

    def sh(self, script, **kwargs):
        return self.run(["sh", "-c", script], **kwargs)

    def python(self, code, **kwargs):
        return self.run(["python3", "-c", code], **kwargs)

    def popen_python(self, code):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        return subprocess.Popen(["nsenter", "-t", str(self.pid), "-a", "--", "python3", "-u", "-c", code],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def write(self, inside, text, mode=0o644):
        with open(self.path(inside), "w") as f:
            f.write(text)
        os.chmod(self.path(inside), mode)

    def show(self, prop):
        return self.run(["systemctl", "show", "-p", prop, "--value", UNIT], quiet=True).stdout.strip()

    def wait(self, condition, what):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.2)
        return check(False, "waited in vain for " + what)

    def close(self):
        if self.pid is not None and self.nspawn.poll() is None:
            self.run(["systemctl", "poweroff"], quiet=True)
            try:
                self.nspawn.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
        if self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGKILL)
            self.nspawn.wait()
        if self.pid is not None:
            # The container's init outlives a killed nspawn: its end ends
            # every process of the container.
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)
        os.unlink(self.root + ".console")


# A POP3 session over TLS that stays open across a reload: it logs in and
# says which certificate it got, then answers each line on its input with
# STAT's reply; "new" makes a new connection and says its certificate.
SESSION = r"""
import poplib, ssl, sys, hashlib
context = ssl.create_default_context(cafile="/root/certs/ca.pem")
context.check_hostname = False
def fingerprint(pop):
    return hashlib.sha256(pop.sock.getpeercert(binary_form=True)).hexdigest()
old = poplib.POP3_SSL("127.0.0.1", 995, context=context, timeout=60)
old.user("anna"); old.pass_("s3cret-anna")
print("cert", fingerprint(old), flush=True)
for line in sys.stdin:
    if line.strip() == "new":
        new = poplib.POP3_SSL("127.0.0.1", 995, context=context, timeout=60)
        starttls = poplib.POP3("127.0.0.1", 110, timeout=60)
        starttls.stls(context)
        print("new", fingerprint(new), fingerprint(starttls), flush=True)
        new.quit(); starttls.quit()
    else:
        print("stat", old.stat(), flush=True)
old.quit()
"""


def fingerprint(container, pem):
    der = container.run(["openssl", "x509", "-in", pem, "-outform", "DER"], input=b"", quiet=True).stdout
    return hashlib.sha256(der).hexdigest()


def make_certificates(c):
    c.sh("""set -e
mkdir -p /root/certs && cd /root/certs
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=test CA" 2>/dev/null
for n in 1 2; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key$n.pem -out req$n.pem \
    -subj "/CN=mail.example.org" 2>/dev/null
  printf 'subjectAltName=DNS:mail.example.org,IP:127.0.0.1\n' > ext.cnf
  openssl x509 -req -in req$n.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
    -out cert$n.pem 2>/dev/null
  cat cert$n.pem ca.pem > fullchain$n.pem
done
""", check_ok=True)


def renew(c, n):
    """certbot's layout and its renewal: files in archive/, live/ links moved."""
    c.sh(f"""set -e
mkdir -p /etc/letsencrypt/live/mail.example.org /etc/letsencrypt/archive/mail.example.org
chmod 0700 /etc/letsencrypt/live /etc/letsencrypt/archive
cd /etc/letsencrypt/archive/mail.example.org
cp /root/certs/fullchain{n}.pem fullchain{n}.pem
install -m 0600 /root/certs/key{n}.pem privkey{n}.pem
cd /etc/letsencrypt/live/mail.example.org
ln -sfn ../../archive/mail.example.org/fullchain{n}.pem fullchain.pem
ln -sfn ../../archive/mail.example.org/privkey{n}.pem privkey.pem
""", check_ok=True)


def ini(extra):
    return ("[GENERAL]\r\nMAILROOT=/var/lib/corvaneMail/\r\nSTORE USERS IN=0\r\nPASSWORD SCHEMES=1\r\n"
            "RUN AS USER=corvmail\r\n[POP3]\r\nLOG FILENAME=/var/log/corvaneMail/pop3.log\r\nLOGIN PENALTY=0\r\n"
            "MAX BAD LOGINS=0\r\n" + extra)


def main_pid(c):
    return int(c.show("MainPID") or 0)


def children(c, pid):
    """The child processes of pid, by the container's process ids."""
    return [int(p) for p in c.sh(f"cat /proc/{pid}/task/{pid}/children", quiet=True).stdout.split()]


def status_fields(c, pid):
    """/proc/PID/status inside the container, field by field."""
    text = c.sh(f"cat /proc/{pid}/status", quiet=True).stdout
    return {k: v.strip() for k, v in (line.split(":", 1) for line in text.splitlines() if ":" in line)}


def login(c, user, password, source=None):
    """A USER/PASS login on 110 (from source); the PASS reply."""
    code = f"""
import socket, poplib
s = socket.create_connection(("127.0.0.1", 110), timeout=60, source_address={(source, 0) if source else None!r})
p = poplib.POP3.__new__(poplib.POP3)
p.host, p.port, p._tls_established, p.sock = "127.0.0.1", 110, False, s
p.file = s.makefile("rb"); p._debugging = 0; p.welcome = p._getresp()
p.user({user!r})
try:
    print(p.pass_({password!r}).decode())
except poplib.error_proto as e:
    print(e.args[0].decode())
p.quit()
"""
    return c.python(code, quiet=True).stdout.strip()


def certbot_keys(c):
    make_certificates(c)
    renew(c, 1)
    c.write("/etc/corvMail.ini", ini("TLS CERTIFICATE=/etc/letsencrypt/live/mail.example.org/fullchain.pem\r\n"
                                     "TLS KEY=/etc/letsencrypt/live/mail.example.org/privkey.pem\r\n"
                                     "TLS BINDINGS=0.0.0.0=995,::=995\r\n"), 0o640)
    check(c.run(["systemctl", "restart", UNIT]).returncode == 0, "the service starts with certbot's keys")
    pid = main_pid(c)
    workers = children(c, pid)
    check(len(workers) == 1, "the privileged part has one child, the worker")
    uid = c.run(["id", "-u", "corvmail"], quiet=True).stdout.strip()
    part = status_fields(c, pid)
    worker = status_fields(c, workers[0]) if workers else {}
    check(part.get("Uid", "").split() == ["0"] * 4, "the process systemd started is root")
    check(part.get("CapEff") == "0000000000000006" and part.get("CapBnd") == "0000000000000006",
          "it keeps CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH only, once the worker runs")
    check(worker.get("Uid", "").split() == [uid] * 4, "the worker runs as corvmail")
    check(worker.get("CapEff") == "0000000000000000" and worker.get("CapBnd") == "0000000000000000",
          "the worker has no capability (CapEff, CapBnd 0)")
    denied = c.run(["setpriv", "--reuid", "corvmail", "--regid", "corvmail", "--init-groups", "cat",
                    "/etc/letsencrypt/live/mail.example.org/privkey.pem"], quiet=True)
    check(denied.returncode != 0 and "Permission denied" in denied.stderr, "corvmail cannot open the key")

    c.run(["corvMailUsers", "add", "anna", "--email", "anna@example.org", "--password-stdin"], input="s3cret-anna\n")
    session = c.popen_python(SESSION)
    try:
        first = session.stdout.readline().split()
        check(first == ["cert", fingerprint(c, "/root/certs/cert1.pem")], "port 995 serves certbot's certificate")
        renew(c, 2)
        check(c.run(["systemctl", "reload", UNIT]).returncode == 0, "systemctl reload")
        c.wait(lambda: "TLS certificate reloaded from" in
               c.run(["journalctl", "-u", UNIT, "-o", "cat", "--no-pager"], quiet=True).stdout, "the reload's entry")
        session.stdin.write("new\n")
        session.stdin.flush()
        new = session.stdout.readline().split()
        second = fingerprint(c, "/root/certs/cert2.pem")
        check(new == ["new", second, second], "after the reload 995 and STLS serve the renewed certificate")
        session.stdin.write("stat\n")
        session.stdin.flush()
        check(session.stdout.readline().startswith("stat "), "the session open across the reload goes on")
    finally:
        session.stdin.close()
        session.wait(timeout=LIMIT)
    check(main_pid(c) == pid and c.show("NRestarts") == "0", "the reload restarted nothing")
    analysis = c.run(["systemd-analyze", "security", "--no-pager", UNIT], quiet=True).stdout
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", analysis)
    print("systemd-analyze security " + UNIT + " (loaded): " + (level.group(1) if level else "?"))
    check(level is not None and float(level.group(1)) <= 3.0, "the unit rates at most 3.0 with systemd-analyze")


def postfix_socket(c):
    c.write("/etc/corvMail.ini", ini("[SMTP]\r\nSMTP LOCAL DOMAINS=example.org\r\n[LMTP]\r\n"
                                     "SOCKET=/var/spool/postfix/private/corvmail-lmtp\r\nSOCKET GROUP=postfix\r\n"), 0o640)
    c.sh("postconf -e 'myhostname = mx1.example.net' 'mydestination = localhost' 'inet_interfaces = loopback-only' "
         "'virtual_mailbox_domains = example.org' 'virtual_transport = lmtp:unix:private/corvmail-lmtp' "
         "'relayhost =' && systemctl restart postfix", check_ok=True)
    check(c.run(["systemctl", "restart", UNIT]).returncode == 0, "the service starts with the socket in Postfix's spool")
    socket_path = c.path("/var/spool/postfix/private/corvmail-lmtp")
    st = os.lstat(socket_path) if os.path.lexists(socket_path) else None
    owner = c.sh("stat -c '%U:%G %a %F' /var/spool/postfix/private/corvmail-lmtp", quiet=True).stdout.strip()
    check(st is not None and owner == "corvmail:postfix 660 socket", "the socket is corvmail:postfix 0660: " + owner)
    before = message_count(c)
    c.run(["/usr/sbin/sendmail", "-f", "sender@example.net", "anna@example.org"],
          input="Subject: through Postfix\n\nDelivered by Postfix over LMTP.\n")
    c.wait(lambda: message_count(c) == before + 1, "the message in anna's mailbox")
    retr = c.python(f"""
import poplib
p = poplib.POP3("127.0.0.1", 110, timeout=60); p.user("anna"); p.pass_("s3cret-anna")
print(b"\\n".join(p.retr({before + 1})[1]).decode()); p.quit()
""", quiet=True).stdout
    check("Subject: through Postfix" in retr and "Delivered by Postfix over LMTP." in retr,
          "mail sent with Postfix's sendmail reaches the POP3 mailbox")
    c.run(["systemctl", "stop", UNIT])
    check(not os.path.lexists(socket_path), "the socket is removed at the stop")


def message_count(c):
    """The number of messages in anna's mailbox, by POP3's STAT; -1 when the login fails."""
    out = c.python("""
import poplib
p = poplib.POP3("127.0.0.1", 110, timeout=60); p.user("anna"); p.pass_("s3cret-anna")
print(p.stat()[0]); p.quit()
""", quiet=True).stdout.strip()
    return int(out) if out.isdigit() else -1


def journal_and_fail2ban(c):
    c.write("/etc/corvMail.ini", ini(""), 0o640)
    c.run(["ip", "addr", "add", CLIENT_IP + "/32", "dev", "lo"])
    check(c.run(["systemctl", "restart", UNIT]).returncode == 0, "the service starts")
    c.write("/etc/fail2ban/jail.d/zz-test.local",
            "[sshd]\nenabled = false\n\n"  # Debian's own default: no sshd here
            "[corvmail-pop3]\nenabled = true\nbackend = systemd\nbanaction = dummy\nignoreself = false\n"
            "ignoreip = 127.0.0.1/8 ::1\nmaxretry = 3\n")
    check(c.run(["systemctl", "restart", "fail2ban"]).returncode == 0, "fail2ban starts with the jail on")
    c.wait(lambda: c.run(["fail2ban-client", "status", "corvmail-pop3"], quiet=True).returncode == 0, "the jail")
    # Lines that any local user may log under the service's identifier.
    for _ in range(5):
        c.run(["logger", "-p", "mail.notice", "-t", "corvaneMailPOP3Server",
               f"login failed: address={FAKE_IP} port=1 user=x method=USER tls=no"], quiet=True)
    for _ in range(5):
        login(c, "anna", "wrong", CLIENT_IP)
    journal = c.run(["journalctl", "-u", UNIT, "-o", "cat", "--no-pager"], quiet=True).stdout
    check(f"login failed: address={CLIENT_IP}" in journal, "the login lines reach the journal under the unit")
    c.wait(lambda: CLIENT_IP in banned(c), "fail2ban to ban " + CLIENT_IP)
    check(CLIENT_IP in banned(c), "fail2ban-client status corvmail-pop3 lists " + CLIENT_IP)
    check(FAKE_IP not in banned(c), "a line another process logged under the identifier bans nobody")
    c.run(["systemctl", "stop", "fail2ban"])


def banned(c):
    status = c.run(["fail2ban-client", "status", "corvmail-pop3"], quiet=True).stdout
    found = re.search(r"Banned IP list:\s*(.*)$", status, re.M)
    return found.group(1).split() if found else []


def readiness_watchdog_restart(c):
    c.write("/etc/corvMail.ini", ini(""), 0o640)
    check(c.run(["systemctl", "restart", UNIT]).returncode == 0, "systemctl restart")
    # Type=notify: when start returns, the server answers at once.
    greeting = c.python("import socket; s = socket.create_connection(('127.0.0.1', 110), timeout=60); "
                        "print(s.recv(100).decode().strip())", quiet=True).stdout.strip()
    check(greeting.startswith("+OK"), "systemctl start returns once the listeners accept: " + greeting)

    os.makedirs(c.path(f"/etc/systemd/system/{UNIT}.d"), exist_ok=True)
    c.write(f"/etc/systemd/system/{UNIT}.d/watchdog.conf", "[Service]\nWatchdogSec=3\nRestartSec=1\n")
    c.run(["systemctl", "daemon-reload"])
    c.run(["systemctl", "restart", UNIT])
    for which in ("the privileged part", "the worker"):
        before = int(c.show("NRestarts") or 0)
        pid = main_pid(c)
        target = pid if which == "the privileged part" else children(c, pid)[0]
        c.run(["kill", "-STOP", str(target)])
        c.wait(lambda: int(c.show("NRestarts") or 0) > before and c.show("ActiveState") == "active" and
               main_pid(c) not in (0, pid), "the watchdog's restart")
        check(int(c.show("NRestarts") or 0) > before,
              f"{which} stopped with SIGSTOP is killed and restarted by the watchdog (NRestarts {before} -> "
              f"{c.show('NRestarts')})")
    os.unlink(c.path(f"/etc/systemd/system/{UNIT}.d/watchdog.conf"))
    c.run(["systemctl", "daemon-reload"])

    # A corvMail.ini that cannot be read: a folder in its place.
    os.rename(c.path("/etc/corvMail.ini"), c.path("/etc/corvMail.ini.kept"))
    os.mkdir(c.path("/etc/corvMail.ini"))
    check(c.run(["systemctl", "restart", UNIT]).returncode != 0, "the start fails")
    status = c.run(["systemctl", "status", "--no-pager", UNIT], quiet=True).stdout
    print(status)
    check('Status: "Service error: Cannot read configuration file "/etc/corvMail.ini": Is a directory"' in status,
          "systemctl status shows the reason")
    os.rmdir(c.path("/etc/corvMail.ini"))
    os.rename(c.path("/etc/corvMail.ini.kept"), c.path("/etc/corvMail.ini"))
    c.run(["systemctl", "reset-failed", UNIT])
    check(c.run(["systemctl", "restart", UNIT]).returncode == 0, "and starts again with a readable one")


EXPIRE_UNIT = "corvanemail-pop3d-expire.service"
EXPIRE_TIMER = "corvanemail-pop3d-expire.timer"


def expiry_timer(c):
    check(c.run(["systemctl", "is-enabled", EXPIRE_TIMER], quiet=True).stdout.strip() == "disabled",
          "the expiry timer is installed and disabled")
    c.write("/etc/corvMail.ini", ini(""), 0o640)
    check(c.run(["systemctl", "start", EXPIRE_UNIT]).returncode != 0, "without EXPIRE DAYS the expiry run fails")
    journal = c.run(["journalctl", "-u", EXPIRE_UNIT, "-o", "cat", "--no-pager"], quiet=True).stdout
    check("[POP3] EXPIRE DAYS is not set" in journal, "and its journal says why")
    c.run(["systemctl", "reset-failed", EXPIRE_UNIT])

    # The last message is retrieved in a session that ends with QUIT, under a
    # policy that keeps it a day; once the policy is 0 days, it is due.
    c.write("/etc/corvMail.ini", ini("EXPIRE DAYS=1\r\n"), 0o640)
    check(c.run(["systemctl", "restart", UNIT]).returncode == 0, "the service starts with EXPIRE DAYS=1")
    for n in (1, 2):
        c.run(["setpriv", "--reuid", "corvmail", "--regid", "corvmail", "--init-groups", "corvMailDeliver", "anna"],
              input=f"Subject: kept or expired {n}\n\nbody\n", check_ok=True)
    before = message_count(c)
    c.python(f"""
import poplib
p = poplib.POP3("127.0.0.1", 110, timeout=60); p.user("anna"); p.pass_("s3cret-anna")
p.retr({before}); p.quit()
""", check_ok=True)
    check(before >= 2 and message_count(c) == before, f"a day's policy keeps the retrieved message ({before})")
    c.write("/etc/corvMail.ini", ini("EXPIRE DAYS=0\r\n"), 0o640)
    check(c.run(["systemctl", "enable", "--now", EXPIRE_TIMER]).returncode == 0, "the timer can be enabled")
    check(EXPIRE_TIMER in c.run(["systemctl", "list-timers", "--all", "--no-pager"], quiet=True).stdout,
          "systemctl list-timers shows it")
    check(c.run(["systemctl", "start", EXPIRE_UNIT]).returncode == 0, "the expiry run succeeds in its sandbox")
    check(message_count(c) == before - 1, "it removed the retrieved message only")
    uid = c.run(["id", "-u", "corvmail"], quiet=True).stdout.strip()
    owners = c.sh("find /var/lib/corvaneMail/anna -printf '%U\\n' | sort -u", quiet=True).stdout.split()
    check(owners == [uid], f"the mailbox's files stay corvmail's ({owners})")
    c.run(["systemctl", "disable", "--now", EXPIRE_TIMER])


def upgrade_purge_reinstall(c, deb):
    # A newer build: the same package under a higher version.
    c.sh("set -e; rm -rf /root/newer && dpkg-deb -R /root/package.deb /root/newer && "
         "sed -i 's/^Version: .*/&+1/' /root/newer/DEBIAN/control && dpkg-deb -b /root/newer /root/newer.deb "
         ">/dev/null", check_ok=True)
    ini_before = open(c.path("/etc/corvMail.ini")).read()
    pid = main_pid(c)
    result = c.run(["apt-get", "install", "-y", "-q", "/root/newer.deb"])
    check(result.returncode == 0, "apt-get install of a newer build")
    version = c.run(["dpkg-query", "-W", "-f=${Version}", PACKAGE], quiet=True).stdout
    check(version.endswith("+1"), "the newer build is installed: " + version)
    check(c.show("ActiveState") == "active", "the service runs after the upgrade")
    check(open(c.path("/etc/corvMail.ini")).read() == ini_before, "corvMail.ini is kept")
    check(login(c, "anna", "s3cret-anna").startswith("+OK"), "the account logs in after the upgrade")
    del pid

    old_uid = c.run(["id", "-u", "corvmail"], quiet=True).stdout.strip()
    check(c.run(["apt-get", "purge", "-y", "-q", PACKAGE]).returncode == 0, "apt-get purge")
    check(c.run(["getent", "passwd", "corvmail"], quiet=True).returncode != 0, "the purge removed corvmail")
    check(os.path.exists(c.path("/var/lib/corvaneMail/corvaneMail.db")), "the purge kept the mail and accounts")
    c.run(["adduser", "--system", "--quiet", "--uid", old_uid, "--no-create-home", "taker"])
    check(c.run(["id", "-u", "taker"], quiet=True).stdout.strip() == old_uid, "another system user has the old uid")
    check(c.run(["apt-get", "install", "-y", "-q", "/root/package.deb"]).returncode == 0, "a new install")
    new_uid = c.run(["id", "-u", "corvmail"], quiet=True).stdout.strip()
    owners = c.sh("find /var/lib/corvaneMail -printf '%U\\n' | sort -u", quiet=True).stdout.split()
    check(new_uid != old_uid and owners == [new_uid],
          f"the kept mail root, its files and corvaneMail.db belong to the new corvmail ({owners} vs {new_uid})")
    check(c.show("ActiveState") == "active", "the service starts after the reinstall")
    check(login(c, "anna", "s3cret-anna").startswith("+OK"), "the kept account logs in")


def main():
    package_dir = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("skipped: booting a container needs root")
        return 77
    for tool in ("systemd-nspawn", "debootstrap", "nsenter", "dpkg-deb"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing (scripts/setup.sh installs it)")
            return 77
    debs = sorted(f for f in os.listdir(package_dir) if f.startswith(PACKAGE + "_") and f.endswith(".deb"))
    if not debs:
        print("no package in " + package_dir)
        return 1
    deb = os.path.join(package_dir, debs[-1])
    cache = os.environ.get("CORV_NSPAWN_CACHE") or "/var/cache/corvanemail-tests"
    tree = make_tree(cache, deb)
    if tree is None:
        print("skipped: the Debian 12 tree cannot be made here (debootstrap or apt-get failed)")
        return 77
    container = Container(tree, cache)
    try:
        shutil.copy(deb, container.path("/root/package.deb"))
        if not container.boot():
            with open(container.root + ".console") as f:
                print(f.read()[-3000:])
            print("skipped: systemd-nspawn cannot boot the tree on this machine")
            return 77
        result = container.run(["apt-get", "install", "-y", "-q", "/root/package.deb"])
        print(result.stdout[-2000:] + result.stderr[-2000:])
        if not check(result.returncode == 0, "apt-get install inside the container"):
            return 1
        check(container.show("ActiveState") == "active", "the installed service runs")
        for step in (certbot_keys, postfix_socket, journal_and_fail2ban, readiness_watchdog_restart, expiry_timer):
            print(f"--- {step.__name__}", flush=True)
            step(container)
        print("--- upgrade_purge_reinstall", flush=True)
        upgrade_purge_reinstall(container, deb)
    finally:
        if failures:
            print(container.run(["journalctl", "--no-pager", "-n", "200"], quiet=True).stdout)
        container.close()
    print("FAILED: " + "; ".join(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    # A test stopped from outside still powers the container off and
    # removes its copy.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
