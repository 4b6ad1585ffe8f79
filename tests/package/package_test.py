#!/usr/bin/env python3
"""The Debian package on this machine, as an administrator meets it.

Takes the package scripts/package.sh built (the package_build test), runs
lintian (no error, no warning), installs it with apt-get (policy-rc.d in
place: nothing starts; the package under a real systemd is
systemd_test.py's), checks the user, owners and modes the package sets and
the unit's rating by systemd-analyze, adds an account with corvMailUsers,
delivers a message with corvMailDeliver, and purges the package. The purge
runs whatever failed before it; the mail it leaves by design is removed
afterwards, so the machine ends as it began.

Usage: package_test.py SOURCE_DIR PACKAGE_DIR     (exit 77: skipped)
"""
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys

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


def owner_and_mode(path):
    st = os.stat(path)
    return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)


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
    # Every doc the README and the shipped ini point to, by the name it has.
    docs = "/usr/share/doc/" + PACKAGE + "/"
    for doc in ("README.md", "corvMail-ini.md", "service.md", "corvaneMail-db.md", "index-db.md", "scale-out.md"):
        check(os.path.exists(docs + doc) or os.path.exists(docs + doc + ".gz"), f"{doc} is installed")
    with open("/etc/corvMail.ini") as f:
        named = re.findall(r"/usr/share/doc/\S+", f.read())
    check(named and all(os.path.exists(path) for path in named), "the docs the shipped ini names exist: " + str(named))

    # The unit's rating.
    if shutil.which("systemd-analyze"):
        result = run(["systemd-analyze", "security", "--offline=true", UNIT], capture_output=True, text=True)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
        print(f"systemd-analyze security --offline=true {UNIT}: {found.group(1) if found else result.stdout}")
        check(found is not None and float(found.group(1)) <= 3.0, "the packaged unit rates at most 3.0")

    # An account and a message, as root does it.
    result = run(["/usr/sbin/corvMailUsers", "add", "alice", "--password-stdin"], input="s3cret-packaged\n",
                 capture_output=True, text=True)
    check(result.returncode == 0, "corvMailUsers adds an account: " + result.stderr.strip())
    result = run(["/usr/sbin/corvMailDeliver", "-f", "sender@example.org", "alice"], input=MESSAGE,
                 capture_output=True)
    check(result.returncode == 0, "corvMailDeliver stores a message: " + result.stderr.decode(errors="replace").strip())

    messages = os.listdir(MAILROOT + "/alice/Inbox")
    check(len(messages) == 1 and owner_and_mode(MAILROOT + "/alice/Inbox/" + messages[0])[0] == USER,
          "what root's corvMailDeliver wrote is corvmail's")


def main():
    source = os.path.abspath(sys.argv[1])
    package_dir = os.path.abspath(sys.argv[2])
    for tool in ("lintian", "dpkg-deb"):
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

    made_policy = False
    try:
        debs = sorted(f for f in os.listdir(package_dir) if f.startswith(PACKAGE + "_") and f.endswith(".deb"))
        check(len(debs) == 1, "scripts/package.sh built one package in " + package_dir)
        if not debs:
            return 1
        deb = os.path.join(package_dir, debs[0])
        result = run(["lintian", "--fail-on", "error,warning", "--pedantic", deb], capture_output=True, text=True)
        print(result.stdout + "".join(l for l in result.stderr.splitlines(True) if "not recommended" not in l))
        check(result.returncode == 0 and not re.search(r"^[EW]: ", result.stdout, re.M), "lintian: no error, no warning")
        # What the build needs is Build-Depends: none of the test toolchain.
        with open(os.path.join(source, "debian/control")) as f:
            control = f.read()
        build_depends = control[control.index("Build-Depends:"):control.index("\n\n")]
        for tool in ("gtest", "gmock", "slapd", "haproxy", "prometheus", "postfix", "clang", "benchmark"):
            check(tool not in build_depends, f"Build-Depends names no {tool}")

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

    print("FAILED: " + "; ".join(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
