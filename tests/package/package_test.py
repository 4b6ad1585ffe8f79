#!/usr/bin/env python3
"""The Debian package end to end, as an administrator meets it.

Builds corvanemail-pop3d with scripts/package.sh, runs lintian (no error, no
warning), installs it with apt-get (policy-rc.d in place: nothing starts),
checks the user, owners and modes the package sets, runs the unit's
ExecStart line as systemd would (as its User=, with only its ambient
capability, in a network namespace of its own so that port 110 is free),
adds an account with corvMailUsers, delivers a message with corvMailDeliver,
reads it with curl, rates the unit with systemd-analyze, and purges the
package. The purge runs whatever failed before it; the mail it leaves by
design is removed afterwards, so the machine ends as it began.

Usage: package_test.py SOURCE_DIR     (exit 77: skipped)
"""
import grp
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

PACKAGE = "corvanemail-pop3d"
USER = "corvmail"
UNIT = "/lib/systemd/system/corvanemail-pop3d.service"
MAILROOT = "/var/lib/corvaneMail"
LOGDIR = "/var/log/corvaneMail"
POLICY = "/usr/sbin/policy-rc.d"
APT = ["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q"]
MESSAGE = b"From: sender@example.org\r\nSubject: packaged\r\n\r\nDelivered to the packaged server.\r\n"

failures = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    if not condition:
        failures.append(text)


def run(args, **kwargs):
    print("$ " + " ".join(args), flush=True)
    return subprocess.run(args, **kwargs)


def installed():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True)
    return "install ok installed" in result.stdout or "config-files" in result.stdout


def unit_settings(path):
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith(("#", ";", "[")):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def owner_and_mode(path):
    st = os.stat(path)
    return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return " ".join(line.split()[1:])
    return ""


def exercise_installed_package():
    # What the package made.
    check(pwd.getpwnam(USER).pw_shell in ("/usr/sbin/nologin", "/bin/false"), "corvmail is a system user without a shell")
    check(owner_and_mode(MAILROOT) == (USER, USER, 0o750), f"{MAILROOT} is corvmail's, 0750")
    check(owner_and_mode(LOGDIR) == (USER, USER, 0o750), f"{LOGDIR} is corvmail's, 0750")
    check(owner_and_mode(MAILROOT + "/corvaneMail.db") == (USER, USER, 0o600), "corvaneMail.db is corvmail's, 0600")
    check(owner_and_mode("/etc/corvMail.ini") == ("root", USER, 0o640), "/etc/corvMail.ini is root:corvmail, 0640")
    conffiles = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}", PACKAGE], capture_output=True, text=True).stdout
    check("/etc/corvMail.ini" in conffiles, "/etc/corvMail.ini is a conffile")
    check(os.path.exists("/etc/logrotate.d/corvanemail-pop3d"), "a logrotate file is installed")
    for conf in ("/etc/fail2ban/filter.d/corvmail-pop3.conf", "/etc/fail2ban/jail.d/corvmail-pop3.conf"):
        check(conf in conffiles, f"{conf} is a conffile")
    with open("/etc/fail2ban/jail.d/corvmail-pop3.conf") as f:
        check(re.search(r"^enabled\s*=\s*false$", f.read(), re.M) is not None, "the fail2ban jail example is off")
    for program in ("corvMailPop3", "corvMailUsers", "corvMailDeliver"):
        check(os.access("/usr/sbin/" + program, os.X_OK), f"/usr/sbin/{program} is installed")

    # The unit's rating.
    if shutil.which("systemd-analyze"):
        result = run(["systemd-analyze", "security", "--offline=true", UNIT], capture_output=True, text=True)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
        print(f"systemd-analyze security --offline=true {UNIT}: {found.group(1) if found else result.stdout}")
        check(found is not None and float(found.group(1)) <= 2.0, "the packaged unit rates at most 2.0")

    # An account and a message, as root does it.
    result = run(["/usr/sbin/corvMailUsers", "add", "alice", "--password-stdin"], input="s3cret-packaged\n",
                 capture_output=True, text=True)
    check(result.returncode == 0, "corvMailUsers adds an account: " + result.stderr.strip())
    result = run(["/usr/sbin/corvMailDeliver", "-f", "sender@example.org", "alice"], input=MESSAGE,
                 capture_output=True)
    check(result.returncode == 0, "corvMailDeliver stores a message: " + result.stderr.decode(errors="replace").strip())

    # The ExecStart line, as systemd runs it.
    settings = unit_settings(UNIT)
    exec_start = settings["ExecStart"][0].split()
    user = settings["User"][0]
    caps = settings["AmbientCapabilities"][0].split()
    check(user == USER and caps == ["CAP_NET_BIND_SERVICE"], "the unit runs as corvmail with CAP_NET_BIND_SERVICE only")
    cap_names = ",".join("+" + c.lower().removeprefix("cap_") for c in caps)
    starter = ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", f"--inh-caps={cap_names}",
               f"--ambient-caps={cap_names}", f"--bounding-set=-all,{cap_names}", "--no-new-privs", "--"]
    server = subprocess.Popen(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + starter + exec_start,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/")
    try:
        # The server is the shell's exec'd successor: its pid is the child's.
        pid = server.pid
        listing = None
        deadline = time.monotonic() + 120  # only keeps a broken run from hanging
        while time.monotonic() < deadline and server.poll() is None:
            result = subprocess.run(["nsenter", "-t", str(pid), "-n", "curl", "-s", "--max-time", "10", "-u",
                                     "alice:s3cret-packaged", "pop3://127.0.0.1/1"], capture_output=True)
            if result.returncode == 0:
                listing = result.stdout
                break
            time.sleep(0.2)
        check(listing is not None and listing.endswith(MESSAGE),
              "curl logs in on port 110 and reads the delivered message")
        cap_bind = f"{1 << 10:016x}"  # CAP_NET_BIND_SERVICE is capability 10
        uid = str(pwd.getpwnam(USER).pw_uid)
        check(server.poll() is None and proc_status(pid, "Uid") == " ".join([uid] * 4), "the server runs as corvmail")
        check(proc_status(pid, "CapEff") == cap_bind and proc_status(pid, "CapBnd") == cap_bind,
              "its one capability is CAP_NET_BIND_SERVICE")
        messages = os.listdir(MAILROOT + "/alice/Inbox")
        check(all(owner_and_mode(MAILROOT + "/alice/Inbox/" + m)[0] == USER for m in messages),
              "what the server and delivery wrote is corvmail's")
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
        try:
            out, err = server.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            server.kill()
            out, err = server.communicate()
        print(out.decode(errors="replace") + err.decode(errors="replace"))
    check(server.returncode == 0, f"the server stops on SIGTERM with 0 (got {server.returncode})")


def main():
    source = os.path.abspath(sys.argv[1])
    for tool in ("dpkg-buildpackage", "lintian", "dh", "setpriv", "nsenter", "curl"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing (scripts/setup.sh installs it)")
            return 77
    if installed():
        print(f"skipped: {PACKAGE} is installed on this machine; the test leaves it alone")
        return 77
    for path in ("/etc/corvMail.ini", MAILROOT):
        if os.path.exists(path):
            print(f"skipped: {path} exists on this machine; the test leaves it alone")
            return 77
    user_existed = subprocess.run(["getent", "passwd", USER], capture_output=True).returncode == 0
    mailroot_existed = os.path.exists(MAILROOT)

    out = tempfile.mkdtemp(prefix="corv-deb-")
    made_policy = False
    try:
        result = run(["bash", os.path.join(source, "scripts/package.sh"), out], capture_output=True, text=True)
        if result.returncode != 0:
            print(result.stdout[-4000:] + result.stderr[-4000:])
        check(result.returncode == 0, "scripts/package.sh builds the package")
        debs = [f for f in os.listdir(out) if f.startswith(PACKAGE + "_") and f.endswith(".deb")]
        if not debs:
            return 1
        deb = os.path.join(out, debs[0])
        result = run(["lintian", "--fail-on", "error,warning", "--pedantic", deb], capture_output=True, text=True)
        print(result.stdout + "".join(l for l in result.stderr.splitlines(True) if "not recommended" not in l))
        check(result.returncode == 0 and not re.search(r"^[EW]: ", result.stdout, re.M), "lintian: no error, no warning")

        if not os.path.exists(POLICY):
            with open(POLICY, "w") as f:
                f.write("#!/bin/sh\nexit 101\n")
            os.chmod(POLICY, 0o755)
            made_policy = True
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        result = run(APT + ["install", "--no-install-recommends", deb], env=env, capture_output=True, text=True)
        if result.returncode != 0:
            print(result.stdout[-4000:] + result.stderr[-4000:])
        check(result.returncode == 0, "apt-get install ./package.deb")
        if result.returncode == 0:
            exercise_installed_package()
    finally:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if installed():
            result = run(APT + ["purge", PACKAGE], env=env, capture_output=True, text=True)
            check(result.returncode == 0, "apt-get purge " + PACKAGE)
            check(not installed(), "the package is gone")
            check(subprocess.run(["getent", "passwd", USER], capture_output=True).returncode != 0 or user_existed,
                  "the purge removed the user corvmail")
            check(not os.path.exists(LOGDIR), "the purge removed the log folder")
            check(os.path.exists(MAILROOT + "/alice/Inbox") or failures, "the purge left the mail")
        if made_policy:
            os.unlink(POLICY)
        if not mailroot_existed:
            shutil.rmtree(MAILROOT, ignore_errors=True)
        if not user_existed and subprocess.run(["getent", "passwd", USER], capture_output=True).returncode == 0:
            subprocess.run(["deluser", "--quiet", "--system", USER])
        shutil.rmtree(out, ignore_errors=True)

    print("FAILED: " + "; ".join(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
