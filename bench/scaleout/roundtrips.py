#!/usr/bin/env python3
"""File-system calls and login latency of POP3 sessions, on a local mail root
and on a GlusterFS volume.

On a network file system nearly every file-system call is a round trip to
the servers, so the calls a session makes set its latency. For each mail
root this starts one real corvMailPop3 (SHARED STORE=1, LOCK MAILBOX=1, a file
user store on the same root, one mailbox of --messages messages), attaches
strace -f to it for one plain session (USER, PASS, STAT, QUIT) and one
deleting session (USER, PASS, LIST, RETR 1, DELE 1, QUIT), and counts the
calls that reach a file or folder (calls on sockets, pipes and event
descriptors are left out). Then, without strace, it times --logins logins:
from sending PASS to the "+OK" reply. The local root is measured with and
without SHARED STORE; the volume (a coherent replicated volume of two bricks,
bench/scaleout/glusterfs.py) with it.

--before OTHER/corvMailPop3 measures a second build (an older one) the same
way, on a mail root of its own beside the first; their logins take turns, so
that both meet the same load of the machine.

Needs root, strace and, for the volume, GlusterFS and FUSE (else the volume
is left out: --no-volume does so on purpose).

Usage: roundtrips.py PATH/TO/corvMailPop3 [--before OTHER/corvMailPop3]
                     [--messages 104] [--logins 200] [--no-volume] [--show-calls]
"""

import argparse
import collections
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glusterfs  # noqa: E402

PORT = 11310
# System calls that reach the file system when their descriptor (or path) is
# a file or a folder.
FS_CALLS = {
    "open", "openat", "openat2", "creat", "close", "read", "pread64", "readv", "write", "pwrite64", "writev",
    "stat", "fstat", "lstat", "newfstatat", "statx", "getdents64", "fcntl", "flock", "fsync", "fdatasync",
    "rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir",
    "fchmod", "fchmodat", "chmod", "fchown", "fchownat", "lchown", "utimensat", "lseek", "access",
    "faccessat", "faccessat2", "readlink", "readlinkat", "ftruncate", "fallocate", "symlink", "symlinkat",
}
NOT_FILES = re.compile(r"^\w+\(\d+<(socket|TCP|TCPv6|UDP|UDPv6|UNIX|NETLINK|pipe|anon_inode):")
CALL = re.compile(r"^\d+\s+(\w+)\(")


def log(text):
    print("[roundtrips %s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


class Mailroot:
    """A mail root under Base: corvaneMail.db with one account, its Inbox with
    Count messages, and the user-database lock folder beside them."""

    def __init__(self, base, count):
        self.base = base
        self.mail = os.path.join(base, "mail") + "/"
        self.locks = os.path.join(base, "locks") + "/"
        inbox = os.path.join(self.mail, "anna", "Inbox")
        os.makedirs(inbox)
        os.makedirs(self.locks)
        with open(os.path.join(self.mail, "corvaneMail.db"), "w") as f:
            for i in range(50):
                f.write("[user%02d]\r\nUSER NAME=user%02d\r\nPASSWORD=pw%02d\r\n" % (i, i, i))
            f.write("[anna]\r\nUSER NAME=anna\r\nPASSWORD=secret\r\n")
        self.inbox = inbox
        self.add(count)

    def add(self, count):
        for n in range(count):
            body = "".join("line %d of a message of about two kilobytes, as mail often is\r\n" % i for i in range(30))
            name = "%016d.bench.%d_%d.eml" % (int(time.time() * 1e6), os.getpid(), n)
            with open(os.path.join(self.inbox, name), "w") as f:
                f.write("From: bert@example.org\r\nTo: anna@example.org\r\nSubject: message %d\r\n"
                        "Message-ID: <%d.%d@bench>\r\nDate: Tue, 1 Mar 2005 12:00:00 +0000\r\n\r\n%s"
                        % (n, n, os.getpid(), body))


class Server:
    def __init__(self, program, root, shared, port):
        self.root = root
        self.port = port
        ini = os.path.join(root.base, "corvMail.ini")
        with open(ini, "w") as f:
            f.write("[GENERAL]\r\nMAILROOT=%s\r\nSHARED STORE=%d\r\n[POP3]\r\nBINDINGS=127.0.0.1=%d\r\n"
                    "LOCK MAILBOX=1\r\nLOGIN PENALTY=0\r\n" % (root.mail, 1 if shared else 0, port))
        env = dict(os.environ, CORVANE_LOCK_DIR=root.locks)
        self.proc = subprocess.Popen([program, "--config", ini, "--event-log", os.path.join(root.base, "events.log")],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise RuntimeError("corvMailPop3 does not listen")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), 30)
        self.file = self.sock.makefile("rb")
        self.line()

    def line(self):
        data = self.file.readline()
        if not data.endswith(b"\r\n"):
            raise RuntimeError("connection ended")
        return data[:-2]

    def ask(self, command, multi=False):
        self.sock.sendall(command.encode() + b"\r\n")
        reply = self.line()
        if not reply.startswith(b"+OK"):
            raise RuntimeError("%s: %r" % (command.split()[0], reply))
        if multi:
            while self.line() != b".":
                pass
        return reply

    def close(self):
        self.file.close()
        self.sock.close()


def session(port, deleting=False):
    """One whole session; returns the seconds from PASS to its reply."""
    c = Client(port)
    try:
        c.ask("USER anna")
        started = time.perf_counter()
        c.ask("PASS secret")
        took = time.perf_counter() - started
        if deleting:
            c.ask("LIST", multi=True)
            c.ask("RETR 1", multi=True)
            c.ask("DELE 1")
        else:
            c.ask("STAT")
        c.ask("QUIT")
        return took
    finally:
        c.close()


def traced(pid, action, keep):
    """Runs action with strace -f attached to process pid; the file-system
    calls it made, by name."""
    out = os.path.join(tempfile.gettempdir(), "corv-roundtrips-%d.trace" % os.getpid())
    tracer = subprocess.Popen(["strace", "-f", "-y", "-qq", "-o", out, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Every thread of the server is traced once its TracerPid says so.
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
            if all("TracerPid:\t0\n" not in open("/proc/%d/task/%s/status" % (pid, t)).read() for t in tasks):
                break
        except OSError:
            pass
        time.sleep(0.02)
    action()
    time.sleep(0.5)  # the session's thread ends after its last reply
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    counts = collections.Counter()
    lines = []
    with open(out) as f:
        for line in f:
            m = CALL.match(line)
            if not m or m.group(1) not in FS_CALLS:
                continue
            body = line.split(None, 1)[1]
            if NOT_FILES.match(body):
                continue
            counts[m.group(1)] += 1
            lines.append(body.rstrip())
    os.unlink(out)
    if keep:
        for line in lines:
            print("    " + line[:160])
    return counts


def measure(builds, base, label, shared, args):
    """Each build's server on a mail root of its own: the calls of one plain
    and one deleting session each, then logins to the servers in turn, so
    that every build meets the same load of the machine."""
    servers = []
    try:
        for i, (name, program) in enumerate(builds):
            root = Mailroot("%s-%d" % (base, i), args.messages)
            servers.append((name, Server(program, root, shared, PORT + i)))
        results = []
        for name, server in servers:
            session(server.port)  # the first login numbers the folder and writes index.db
        time.sleep(3)  # file stamps settle (what SHARED STORE=0 waits for)
        for name, server in servers:
            session(server.port)
            plain = traced(server.proc.pid, lambda: session(server.port), args.show_calls)
            deleting = traced(server.proc.pid, lambda: session(server.port, deleting=True), args.show_calls)
            server.root.add(1)  # the deleted message's place is taken again
            session(server.port)
            results.append({"label": label, "shared": shared, "build": name, "plain": plain, "deleting": deleting,
                            "times": []})
        for _ in range(args.logins):
            for result, (name, server) in zip(results, servers):
                result["times"].append(session(server.port))
    finally:
        for _, server in servers:
            server.stop()
    for r in results:
        times = sorted(r.pop("times"))
        r["median"] = statistics.median(times) * 1000
        r["p90"] = times[int(len(times) * 0.9)] * 1000
    return results


def breakdown(counts):
    return ", ".join("%d %s" % (n, name) for name, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--before", help="another build of corvMailPop3 to measure beside this one")
    parser.add_argument("--messages", type=int, default=104)
    parser.add_argument("--logins", type=int, default=200)
    parser.add_argument("--no-volume", action="store_true")
    parser.add_argument("--show-calls", action="store_true", help="print every counted call")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        log("strace is missing")
        return 77
    builds = [("this build", os.path.abspath(args.program))]
    if args.before:
        builds.append(("before", os.path.abspath(args.before)))
    work = tempfile.mkdtemp(prefix="corv-roundtrips-")
    results = []
    volume = None

    try:
        results += measure(builds, os.path.join(work, "local0"), "local disk", False, args)
        results += measure(builds, os.path.join(work, "local1"), "local disk", True, args)
        if not args.no_volume:
            volume = glusterfs.Volume(os.path.join(work, "gluster"), mounts=1)
            try:
                volume.start()
            except glusterfs.Unavailable as e:
                log("volume left out: %s" % e)
                volume.teardown()
                volume = None
            if volume:
                results += measure(builds, os.path.join(volume.mounts[0], "bench"), "GlusterFS volume", True, args)
    finally:
        if volume:
            volume.teardown()
        shutil.rmtree(work, ignore_errors=True)
    load = os.getloadavg()
    print()
    print("%d messages in the mailbox, %d logins timed; load average %.1f %.1f %.1f"
          % (args.messages, args.logins, *load))
    print("| mail root | SHARED STORE | build | plain session: calls | deleting session: calls | login median | login p90 |")
    print("|---|---|---|---|---|---|---|")
    for r in results:
        print("| %s | %d | %s | %d | %d | %.2f ms | %.2f ms |"
              % (r["label"], r["shared"], r["build"], sum(r["plain"].values()), sum(r["deleting"].values()),
                 r["median"], r["p90"]))
    print()
    for r in results:
        print("%s, SHARED STORE=%d, %s" % (r["label"], r["shared"], r["build"]))
        print("  plain:    " + breakdown(r["plain"]))
        print("  deleting: " + breakdown(r["deleting"]))
    return 0


if __name__ == "__main__":
    if "--no-volume" not in sys.argv:
        glusterfs.enter_private_namespaces()
    sys.exit(main())
