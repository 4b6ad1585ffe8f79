#!/usr/bin/env python3
"""How fast corvMailImport moves a mailbox in, beside what the same bytes cost
otherwise.

Maildir path: a Maildir of N messages of about 4 KB (LF line ends, with the
dovecot-uidlist a Dovecot would keep) is imported into an empty mail root,
every message durable; beside it a plain `cp -r` of the Maildir, without and
with a `sync` after it. A second import of the same Maildir (everything there
already) shows the cost of a resumed run.

POP3 path: a private Dovecot on 127.0.0.1 serves a Maildir of M messages;
corvMailImport pop3 reads it, and beside it mpop (keep on, delivering into a
Maildir) downloads the same mailbox from the same Dovecot.

Needs root (Dovecot runs as its own users; the POP3 part runs in a network
namespace of its own). Usage:
  bench/import/import_bench.py BUILD_DIR [--messages N] [--pop3-messages M] [--keep]
"""

import argparse
import os
import poplib
import pwd
import resource
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

PORT = 110


def make_maildir(path, count, size=4096, validity=1797546456):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub))
    line = b"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789ABC\n"
    uidlist = [b"3 V%d N%d G254c0f07d861246ba77f000083ecc375\n" % (validity, count + 1)]
    for n in range(count):
        name = "17%08d.M%dP4242.oldhost,S=%d" % (n, n, size)
        head = b"From: sender%d@example.org\nTo: anna@example.org\nSubject: message %d\n" \
               b"Message-ID: <%d@example.org>\nDate: Wed, 16 Dec 2026 10:00:00 +0000\n\n" % (n, n, n)
        body = (line * (size // len(line) + 1))[:size - len(head)]
        with open(os.path.join(path, "cur", name + ":2,S"), "wb") as f:
            f.write(head + body)
        uidlist.append(b"%d :%s\n" % (n + 1, name.encode()))
    with open(os.path.join(path, "dovecot-uidlist"), "wb") as f:
        f.writelines(uidlist)


LAST_CPU = [0.0]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(args, **kwargs):
    started, cpu = time.monotonic(), children_cpu()
    result = subprocess.run(args, capture_output=True, **kwargs)
    elapsed = time.monotonic() - started
    LAST_CPU[0] = children_cpu() - cpu
    if result.returncode != 0:
        raise SystemExit("%s failed: %s %s" % (args[0], result.stdout.decode(), result.stderr.decode()))
    return elapsed, result.stdout.decode()


def mail_root(work, name):
    root = os.path.join(work, name)
    os.makedirs(os.path.join(root, "mail"))
    os.makedirs(os.path.join(root, "lock"))
    with open(os.path.join(root, "mail", "corvaneMail.db"), "wb") as f:
        f.write(b"[anna]\r\nUSER NAME=anna\r\nPASSWORD=pw\r\n")
    with open(os.path.join(root, "corvMail.ini"), "w") as f:
        f.write("[GENERAL]\nMAILROOT=%s/mail/\n" % root)
    return os.path.join(root, "corvMail.ini"), dict(os.environ, CORVANE_LOCK_DIR=os.path.join(root, "lock"))


def row(what, count, seconds, cpu=None):
    cpu_text = "" if cpu is None else "  (CPU %.2f s)" % cpu
    print("%-48s %8d msgs %8.2f s %10.0f msgs/s%s" % (what, count, seconds, count / seconds, cpu_text), flush=True)


def maildir_part(build, work, count):
    source = os.path.join(work, "source")
    make_maildir(source, count)
    subprocess.run(["sync"], check=True)
    print("Maildir path: %d messages of 4 KB (%s); load average %.1f" % (count, work, os.getloadavg()[0]))
    seconds, _ = timed(["cp", "-r", source, os.path.join(work, "copy1")])
    row("cp -r (not durable)", count, seconds)
    started = time.monotonic()
    subprocess.run(["cp", "-r", source, os.path.join(work, "copy2")], check=True)
    subprocess.run(["sync"], check=True)
    row("cp -r, then sync", count, time.monotonic() - started)
    shutil.rmtree(os.path.join(work, "copy1"))
    shutil.rmtree(os.path.join(work, "copy2"))
    subprocess.run(["sync"], check=True)
    config, env = mail_root(work, "ours")
    importer = os.path.join(build, "corvMailImport")
    seconds, out = timed([importer, "--config", config, "maildir", "anna", source], env=env)
    assert "imported %d," % count in out, out
    row("corvMailImport maildir (every message durable)", count, seconds, LAST_CPU[0])
    seconds, out = timed([importer, "--config", config, "maildir", "anna", source], env=env)
    assert "already there %d," % count in out, out
    row("corvMailImport maildir, again (all there)", count, seconds, LAST_CPU[0])


DOVECOT_CONF = """\
base_dir = {t}/dovecot-run
state_dir = {t}/dovecot-state
instance_name = corv-import-bench
listen = 127.0.0.1
protocols = pop3
ssl = no
disable_plaintext_auth = no
log_path = {t}/dovecot.log
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = 1
mail_location = maildir:{t}/home/%u/Maildir
passdb {{
  driver = passwd-file
  args = {t}/dovecot-passwd
}}
userdb {{
  driver = static
  args = uid=dovecot gid=dovecot home={t}/home/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    port = {port}
  }}
}}
service anvil {{
  chroot =
}}
service stats {{
  chroot =
}}
"""


def pop3_part(build, work, count):
    t = os.path.join(work, "pop3")
    os.makedirs(t)
    os.chmod(t, 0o755)
    os.chmod(work, 0o755)
    for folder in ("dovecot-run", "dovecot-state"):
        os.makedirs(os.path.join(t, folder))
    maildir = os.path.join(t, "home", "anna", "Maildir")
    make_maildir(maildir, count)
    os.remove(os.path.join(maildir, "dovecot-uidlist"))  # Dovecot numbers them itself
    dovecot = pwd.getpwnam("dovecot")
    for root, dirs, files in os.walk(os.path.join(t, "home")):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.chown(name, dovecot.pw_uid, dovecot.pw_gid)
    with open(os.path.join(t, "dovecot-passwd"), "w") as f:
        f.write("anna:{PLAIN}pw::::::\n")
    conf = os.path.join(t, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(DOVECOT_CONF.format(t=t, port=PORT))
    subprocess.run(["dovecot", "-c", conf], check=True)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        print("POP3 path: %d messages of 4 KB from Dovecot on 127.0.0.1; load average %.1f" %
              (count, os.getloadavg()[0]))
        # Dovecot's first login indexes the Maildir: done once before timing.
        home = os.path.join(t, "mpop")
        os.makedirs(os.path.join(home, "Maildir", "new"))
        for sub in ("cur", "tmp"):
            os.makedirs(os.path.join(home, "Maildir", sub))
        rc = os.path.join(home, "mpoprc")
        with open(rc, "w") as f:
            f.write("account anna\nhost 127.0.0.1\nport %d\ntimeout 300\ntls off\nauth user\nuser anna\n"
                    "password pw\nkeep on\nreceived_header off\nuidls_file %s/uidls\ndelivery maildir %s/Maildir\n"
                    % (PORT, home, home))
        os.chmod(rc, stat.S_IRUSR | stat.S_IWUSR)
        warm = poplib.POP3("127.0.0.1", PORT, timeout=300)
        warm.user("anna")
        warm.pass_("pw")
        assert warm.stat()[0] == count
        warm.quit()
        config, env = mail_root(t, "ours")
        seconds, out = timed([os.path.join(build, "corvMailImport"), "--config", config, "pop3", "anna",
                              "--host", "127.0.0.1", "--port", str(PORT), "--password-stdin"],
                             input=b"pw\n", env=env)
        assert "imported %d," % count in out, out
        row("corvMailImport pop3 from Dovecot", count, seconds, LAST_CPU[0])
        seconds, _ = timed(["mpop", "--quiet", "--file=" + rc, "anna"], env=dict(os.environ, HOME=home))
        delivered = len(os.listdir(os.path.join(home, "Maildir", "new")))
        assert delivered == count, delivered
        row("mpop (keep on) from Dovecot, into a Maildir", count, seconds)
    finally:
        with open(os.path.join(t, "dovecot-run", "master.pid")) as f:
            master = int(f.read())
        subprocess.run(["doveadm", "-c", conf, "stop"], capture_output=True)
        while os.path.exists("/proc/%d" % master):
            time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--messages", type=int, default=100000)
    parser.add_argument("--pop3-messages", type=int, default=20000)
    parser.add_argument("--keep", action="store_true", help="leave the work folder")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if not args.in_namespace:
        # Port 110 for Dovecot without meeting anything else on the machine.
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                              sys.executable, os.path.abspath(__file__), build, "--messages", str(args.messages),
                              "--pop3-messages", str(args.pop3_messages), "--in-namespace"] +
                  (["--keep"] if args.keep else []))
    work = tempfile.mkdtemp(prefix="corv-import-bench-", dir=os.path.join(build))
    try:
        if args.messages > 0:
            maildir_part(build, work, args.messages)
        if args.pop3_messages > 0:
            pop3_part(build, work, args.pop3_messages)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
