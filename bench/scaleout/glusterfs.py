"""A private GlusterFS volume for the shared-store test and benchmarks.

GlusterFS runs by hand here: glusterd with a working directory of its own, a
replicated volume of two bricks in a temporary folder, mounted through FUSE as
often as asked. Everything runs inside private namespaces (network, mount and
PID, see enter_private_namespaces), so glusterd's fixed ports, its run and log
folders and the mounts are seen by nobody else, and whatever happens to the
caller, the kernel ends every GlusterFS process and drops every mount when
the namespace's first process ends.

The volume is made coherent and safe the way docs/scale-out.md tells: the
volume options that let a mount answer from stale caches are off, the mounts
keep no entry, attribute or negative cache, and writes need the quorum of
bricks (coherent=False leaves GlusterFS's defaults).
"""

import os
import shutil
import subprocess
import sys
import time

# The address glusterd and the bricks use: glusterd refuses loopback
# addresses for bricks, so one more address goes on the namespace's lo.
HOST = "10.88.0.1"

# What makes a volume coherent between mounts (see docs/scale-out.md).
COHERENT_OPTIONS = [
    ("performance.quick-read", "off"),
    ("performance.stat-prefetch", "off"),
    ("performance.open-behind", "off"),
]
COHERENT_MOUNT = "entry-timeout=0,attribute-timeout=0,negative-timeout=0"
# Writes only while the first brick is up: with two bricks, a file written
# while one is down and another while only the other is up is in split
# brain (reads fail with EIO) once both are back.
QUORUM_OPTIONS = [("cluster.quorum-type", "auto")]

SKIP = 77  # CTest's skip status


class Unavailable(Exception):
    """GlusterFS cannot run here (no FUSE, no glusterd, no namespaces)."""


def log(text):
    print("[glusterfs %s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


def missing_parts():
    """Why GlusterFS cannot run on this machine, or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("glusterd", "gluster", "mount.glusterfs", "unshare", "ip"):
        if shutil.which(tool) is None:
            return "%s is not installed (Debian glusterfs-server, glusterfs-client)" % tool
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing: FUSE cannot run here"
    return None


def enter_private_namespaces(marker="CORV_GLUSTER_NAMESPACE"):
    """Runs this script again in private network, mount and PID namespaces
    and exits with its status; returns in the copy that runs inside. The
    copy's end (however it ends) ends every process it started there.
    Exits 77 (skipped) when the namespaces cannot be made."""
    if os.environ.get(marker) == "1":
        mount_private()
        return
    reason = missing_parts()
    if reason:
        log("skipped: " + reason)
        sys.exit(SKIP)
    env = dict(os.environ, **{marker: "1"})
    command = ["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "--kill-child",
               sys.executable, *sys.argv]
    try:
        status = subprocess.run(command, env=env).returncode
    except KeyboardInterrupt:
        status = 130
    if status < 0 or status == 255:
        # unshare itself failed, or the namespace's first process was killed.
        log("the private namespaces ended with status %d" % status)
        status = 1 if status < 0 else status
    sys.exit(status)


def mount_private():
    """Inside the namespaces: mounts stay here, loopback is up, and HOST is
    one of this namespace's addresses."""
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", HOST + "/32", "dev", "lo"], check=True)


class Volume:
    """glusterd, one replicated volume of two bricks under Root, and Mounts
    FUSE mounts of it (Root/mount1, Root/mount2, ...). Only inside
    enter_private_namespaces."""

    def __init__(self, root, mounts=2, name="corvmail", coherent=True):
        self.root = root
        self.name = name
        self.coherent = coherent
        self.work = os.path.join(root, "glusterd")
        self.bricks = [os.path.join(root, "brick%d" % i) for i in (1, 2)]
        self.mounts = [os.path.join(root, "mount%d" % i) for i in range(1, mounts + 1)]
        self.pidfile = os.path.join(root, "glusterd.pid")
        self.logs = os.path.join(root, "glusterfs-logs")
        self.started = False
        self.mounted = []

    def gluster(self, *args, check=True, timeout=120):
        done = subprocess.run(["gluster", "--mode=script", *args], capture_output=True, text=True,
                              timeout=timeout)
        if check and done.returncode != 0:
            raise RuntimeError("gluster %s: %s%s" % (" ".join(args), done.stdout, done.stderr))
        return done.stdout

    def start(self):
        """glusterd, the volume, its options and the mounts. Unavailable
        when glusterd or FUSE cannot run here."""
        for d in [self.work, self.logs, os.path.join(self.root, "run")] + self.bricks + self.mounts:
            os.makedirs(d, exist_ok=True)
        # glusterd's own state, run folder and logs: private to this run.
        for part in ("groups", "hooks"):
            source = os.path.join("/var/lib/glusterd", part)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(self.work, part), symlinks=True, dirs_exist_ok=True)
        for private, public in ((os.path.join(self.root, "run"), "/run/gluster"), (self.logs, "/var/log/glusterfs")):
            os.makedirs(public, exist_ok=True)
            subprocess.run(["mount", "--bind", private, public], check=True)
        config = os.path.join(self.root, "glusterd.vol")
        with open("/etc/glusterfs/glusterd.vol") as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("/var/lib/glusterd", self.work))
        done = subprocess.run(["glusterd", "-f", config, "-p", self.pidfile], capture_output=True, text=True)
        if done.returncode != 0:
            raise Unavailable("glusterd does not start: %s%s" % (done.stdout, done.stderr))
        self.started = True
        deadline = time.time() + 30
        while subprocess.run(["gluster", "pool", "list"], capture_output=True).returncode != 0:
            if time.time() > deadline:
                raise Unavailable("glusterd does not answer")
            time.sleep(0.2)
        self.gluster("volume", "create", self.name, "replica", "2",
                     *["%s:%s" % (HOST, b) for b in self.bricks], "force")
        if self.coherent:
            for key, value in COHERENT_OPTIONS + QUORUM_OPTIONS:
                self.gluster("volume", "set", self.name, key, value)
        self.gluster("volume", "start", self.name)
        for m in self.mounts:
            self.mount(m)

    def mount(self, path):
        options = ["-o", COHERENT_MOUNT] if self.coherent else []
        done = subprocess.run(["mount", "-t", "glusterfs", *options, "%s:/%s" % (HOST, self.name), path],
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0 or not os.path.ismount(path):
            raise Unavailable("cannot mount the volume through FUSE: %s%s" % (done.stdout, done.stderr))
        self.mounted.append(path)

    def stop_volume(self):
        """Takes the volume away from its mounts: every brick stops, the
        mounts stay and fail until start_volume."""
        self.gluster("volume", "stop", self.name, "force")

    def start_volume(self):
        self.gluster("volume", "start", self.name, "force")
        # The mounts reconnect to the bricks on their own; wait until both
        # see the volume again.
        deadline = time.time() + 60
        while time.time() < deadline:
            if all(self.reachable(m) for m in self.mounts):
                return
            time.sleep(0.2)
        raise RuntimeError("the mounts do not see the volume again")

    @staticmethod
    def reachable(mount):
        try:
            os.listdir(mount)
            return True
        except OSError:
            return False

    def teardown(self):
        """Unmounts, stops and deletes the volume and ends glusterd; never
        raises. The namespace's end makes sure of whatever this misses."""
        for m in reversed(self.mounted):
            subprocess.run(["umount", "-l", m], capture_output=True)
        self.mounted = []
        if self.started:
            for args in (("volume", "stop", self.name, "force"), ("volume", "delete", self.name)):
                try:
                    self.gluster(*args, check=False, timeout=60)
                except subprocess.TimeoutExpired:
                    pass
            try:
                with open(self.pidfile) as f:
                    os.kill(int(f.read().strip()), 15)
            except (OSError, ValueError):
                pass
            self.started = False
        # Bricks and the self-heal daemon that a failed stop left running:
        # each wrote its process id into this run's private run folder.
        for folder, _, files in os.walk(os.path.join(self.root, "run")):
            for name in files:
                if name.endswith(".pid"):
                    try:
                        with open(os.path.join(folder, name)) as f:
                            os.kill(int(f.read().strip()), 15)
                    except (OSError, ValueError):
                        pass
