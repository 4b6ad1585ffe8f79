#!/usr/bin/env python3
"""What a GlusterFS volume gives of the calls the mail store relies on.

Makes a replicated volume of two bricks (bench/scaleout/glusterfs.py), mounts
it twice, and tries each call the server and delivery make, the second mount
looking at what the first did: the table of docs/scale-out.md. --default
makes the volume and mounts with GlusterFS's own defaults instead of the
coherent settings; --hung also measures how long a lock of a client that
stops answering stays held (about a minute).

Needs root, GlusterFS and FUSE.

Usage: glusterfs_caps.py [--default] [--hung]
"""

import argparse
import ctypes
import errno
import fcntl
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glusterfs  # noqa: E402

SYS_RENAMEAT2 = 316  # x86-64
RENAME_NOREPLACE = 1
AT_FDCWD = -100
F_OFD_SETLK = 37


def errname(code):
    return errno.errorcode.get(code, str(code))


def renameat2(old, new, flags):
    libc = ctypes.CDLL(None, use_errno=True)
    rc = libc.syscall(SYS_RENAMEAT2, AT_FDCWD, old.encode(), AT_FDCWD, new.encode(), flags)
    return 0 if rc == 0 else ctypes.get_errno()


def ofd_lock(fd, kind=fcntl.F_WRLCK):
    # struct flock: short l_type, short l_whence, off_t l_start, off_t l_len, pid_t l_pid
    data = struct.pack("hhqqi4x", kind, os.SEEK_SET, 0, 0, 0)
    try:
        fcntl.fcntl(fd, F_OFD_SETLK, data)
        return 0
    except OSError as e:
        return e.errno


def in_child(function):
    """Runs function in a child process; its exit status (an errno or 0)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = function()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.WEXITSTATUS(status)


class Holder:
    """A child that holds a lock on Path taken by Take until told to stop."""

    def __init__(self, path, take):
        self.read, self.write = os.pipe()
        ready_r, ready_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
            code = take(fd)
            os.write(ready_w, bytes([code]))
            os.read(self.read, 1)
            os._exit(0)
        self.code = os.read(ready_r, 1)[0]
        os.close(ready_r)
        os.close(ready_w)

    def stop(self):
        os.write(self.write, b"x")
        os.waitpid(self.pid, 0)
        os.close(self.read)
        os.close(self.write)


def probe(volume, rows, hung):
    a, b = [m + "/caps/" for m in volume.mounts]
    os.makedirs(a)

    def row(call, use, result):
        rows.append((call, use, result))
        print("%-44s %s" % (call, result), flush=True)

    # Replacing a file by rename, read through the other mount at once.
    with open(a + "f", "w") as f:
        f.write("old")
    with open(a + "f.new", "w") as f:
        f.write("new")
    held = os.open(b + "f", os.O_RDONLY)
    os.rename(a + "f.new", a + "f")
    try:
        with open(b + "f") as f:
            seen = f.read()
        replaced = "the new file at once" if seen == "new" else "the OLD file (%r)" % seen
    except OSError as e:
        replaced = "FAILS with %s" % errname(e.errno)
    try:
        old = os.read(held, 10).decode()
        stale = "the old file still reads (%r)" % old
    except OSError as e:
        stale = "FAILS with %s" % errname(e.errno)
    finally:
        try:
            os.close(held)
        except OSError as e:
            stale += "; its close fails with %s" % errname(e.errno)
    row("rename over a name, read on the other mount", "index.db, corvaneMail.db", replaced)
    row("read of a file the other mount replaced", "index.db open while replaced", stale)

    with open(a + "g", "w") as f:
        f.write("x")
    code = renameat2(a + "g", a + "h", RENAME_NOREPLACE)
    row("renameat2(RENAME_NOREPLACE)", "placing a delivered message",
        "works" if code == 0 else "fails with %s" % errname(code))
    if code == 0:
        os.rename(a + "h", a + "g")
    with open(a + "taken", "w") as f:
        f.write("y")
    try:
        os.link(a + "g", a + "taken")
        taken = "REPLACES the name"
    except OSError as e:
        taken = "fails with %s" % errname(e.errno)
    os.link(a + "g", a + "placed")
    os.unlink(a + "g")
    row("link to a free name, then unlink", "the fallback for placing a message",
        "works, seen on the other mount" if os.path.exists(b + "placed") else "NOT SEEN on the other mount")
    row("link to a taken name", "placing a message never replaces one", taken)

    # A name missing on one mount, created on the other.
    missing = os.path.exists(b + "late")
    with open(a + "late", "w") as f:
        f.write("z")
    row("a file created after the other mount missed it", "new messages at the next login",
        "seen at once" if not missing and os.path.exists(b + "late") else "NOT seen at once")

    for name, take, use in (("F_OFD_SETLK (fcntl)", ofd_lock, "pop3.lock, index.db.lock, SHARED STORE's user lock"),
                            ("flock", lambda fd: flock_code(fd), "the user-database lock without SHARED STORE")):
        holder = Holder(a + "lock", take)
        other = in_child(lambda: take(os.open(b + "lock", os.O_RDWR)))
        holder.stop()
        row("%s held on one mount, tried on the other" % name, use,
            "refused (%s): the lock holds across mounts" % errname(other) if other else "GRANTED: no exclusion")

    os.symlink("placed", a + "link")
    try:
        os.close(os.open(b + "link", os.O_RDONLY | os.O_NOFOLLOW))
        nofollow = "FOLLOWED"
    except OSError as e:
        nofollow = "refused (%s)" % errname(e.errno)
    row("O_NOFOLLOW on a symbolic link", "every file opened in a mailbox", nofollow)

    types = {}
    fd = os.open(b, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for entry in os.scandir(b):
            types[entry.name] = entry.is_symlink() and "link" or entry.is_file(follow_symlinks=False) and "file" or "?"
    finally:
        os.close(fd)
    row("the type of each entry in a listing", "the listing at login",
        "given" if types.get("placed") == "file" and types.get("link") == "link" else "missing: looked up per entry")

    fd = os.open(a + "placed", os.O_RDWR)
    os.fsync(fd)
    os.close(fd)
    fd = os.open(a, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
        dirsync = "works"
    except OSError as e:
        dirsync = "fails with %s" % errname(e.errno)
    os.close(fd)
    row("fsync of a file and of its folder", "every file written", dirsync)

    # Locks and a restart of the bricks.
    holder = Holder(a + "lock", ofd_lock)
    volume.stop_volume()
    volume.start_volume()
    other = in_child(lambda: ofd_lock(os.open(b + "lock", os.O_RDWR)))
    holder.stop()
    row("a lock while the bricks restart", "LOCK MAILBOX, the index lock",
        "DROPPED: the other mount takes it" if other == 0 else "kept (%s)" % errname(other))

    if hung:
        holder = Holder(b + "lock", ofd_lock)
        client = fuse_client(volume.mounts[1])
        os.kill(client, signal.SIGSTOP)
        freed = seconds_until_free(a + "lock", 180, 1)
        os.kill(client, signal.SIGCONT)
        holder.stop()
        row("a lock of a client that stops answering", "LOCK MAILBOX of a hung machine",
            "freed after %.0f s" % freed if freed is not None else "still held after 180 s")

    # Last, as it leaves the second mount dead: a client that dies.
    holder = Holder(b + "lock", ofd_lock)
    os.kill(fuse_client(volume.mounts[1]), signal.SIGKILL)
    freed = seconds_until_free(a + "lock", 120, 0.5)
    holder.stop()
    row("a lock of a client that dies", "LOCK MAILBOX of a crashed machine's mount",
        "freed after %.1f s" % freed if freed is not None else "still held after 120 s")


def seconds_until_free(path, limit, pause):
    """How long until another process takes the lock on path; None when it
    stays held for limit seconds."""
    started = time.time()
    while time.time() - started < limit:
        if in_child(lambda: ofd_lock(os.open(path, os.O_RDWR))) == 0:
            return time.time() - started
        time.sleep(pause)
    return None


def flock_code(fd):
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return 0
    except OSError as e:
        return e.errno


def fuse_client(mount):
    """The process id of the FUSE client of mount (started here, in this namespace)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if args and args[0].endswith(b"glusterfs") and mount.encode() in args:
            return int(pid)
    raise RuntimeError("no FUSE client for " + mount)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--default", action="store_true", help="GlusterFS's own defaults, not the coherent settings")
    parser.add_argument("--hung", action="store_true", help="also measure how long a hung client's lock holds")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="corv-glusterfs-caps-")
    volume = glusterfs.Volume(work, mounts=2, coherent=not args.default)
    rows = []
    try:
        volume.start()
        print("GlusterFS, a replicated volume of two bricks, %s settings\n"
              % ("default" if args.default else "coherent"), flush=True)
        probe(volume, rows, args.hung)
    except glusterfs.Unavailable as e:
        print("skipped: %s" % e)
        return glusterfs.SKIP
    finally:
        volume.teardown()
        subprocess.run(["rm", "-rf", work])
    print("\n| call | used for | on the volume |\n|---|---|---|")
    for call, use, result in rows:
        print("| %s | %s | %s |" % (call, use, result))
    return 0


if __name__ == "__main__":
    glusterfs.enter_private_namespaces()
    sys.exit(main())
