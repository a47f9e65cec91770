#!/usr/bin/env python3
"""Soak run of zeld: many concurrent sessions for a long while, then a check
that nothing was lost or corrupted and that the server gave back what it took.

    bench/soak.py [--build DIR] [--minutes M] [--sessions N] [--tls-share F]
                  [--seed S] [--keep] [--json OUT]

zeld (DIR/zeld; DIR: build) is configured as an administrator would run it:
started as root, serving as nobody, a users file with several accounts each
confined to its own root, explicit TLS on the FTP port and an implicit-TLS
port, a passive range of 400 ports, limits above the load, the log file and
the transfer log on, and the time-outs short enough that stalled clients
meet them within the run.

The load: worker sessions (several client processes, threads in each; plain
FTP or explicit TLS with protected data) loop over a random mix of uploads,
downloads and compares, appends, interrupted uploads resumed with REST+STOR
or APPE, downloads from a restart offset, interrupted downloads, listings
(LIST, NLST and MLSD compared with what the worker knows), renames,
deletes, folders made and removed, and now and then a new session. Every
file's content comes from a seeded generator, so that each worker keeps a
ledger of what its files must hold (in a folder of its own). Beside them a
churn of connections dropped at every stage and a few clients that stall:
half a command line, a passive port never connected, a download never read.

Every few seconds the server's descriptors, threads and resident memory are
sampled, and the entries of its TLS session cache (`show tls` through the
operator shell on loopback). At the end the load stops, the sessions drain, and the run fails
(exit status 1) unless: every worker operation went as it should, every
file on disk matches its ledger and no other file is there, the stalled
clients were ended by the server's time-outs, descriptors and threads came
back to their values before the load, resident memory at the end of the
load and after the drain stayed within 10 % of its level after warm-up, a
new session still logs in and lists (plain and TLS), the server stops with
status 0, and its standard error holds no sanitizer report.

Run it as root (zeld gives up root for nobody; the served tree is nobody's).
Not part of the test command. ASan build: the same with --build of a
-DZELD_SANITIZE=address,undefined build and ASAN_OPTIONS=detect_leaks=1.
"""
import argparse
import ftplib
import hashlib
import io
import json
import multiprocessing
import os
import random
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "127.0.0.1"
SERVE_AS = ("nobody", "nogroup")
ACCOUNTS = 4                 # worker accounts soak1..soakN, plus "churn"
PASV_PORTS = 400
MAX_FILES = 12               # files a worker keeps at most
MAX_SIZE = 8 << 20           # appends stop growing a file beyond this
BIG_SIZE = 32 << 20          # the churn account's file: larger than any socket buffer
OP_TIMEOUT = 60              # seconds a worker waits for any reply or data
# The server's time-outs in this run: the stallers wait for them.
LOGIN_TIMEOUT = 20
READ_TIMEOUT = 10
IDLE_TIMEOUT = 60
SAMPLE_EVERY = 2.0
CHURN_PER_SECOND = 8
STALLERS_PER_KIND = 2
SETTLE_LIMIT = 90            # seconds the drain may take after the load stops
RSS_SLACK = 0.10


def log(msg):
    print(msg, flush=True)


# --- content and ledger -------------------------------------------------------

def content(seed, size):
    """The bytes of one upload segment: regenerated from its seed alone."""
    return random.Random(seed).randbytes(size)


class Entry:
    """What one file of a worker must hold: the segments it was written from
    (seed, size), its size and a running digest."""

    def __init__(self):
        self.segments = []
        self.size = 0
        self.hash = hashlib.sha256()

    def add(self, seed, data):
        self.segments.append((seed, len(data)))
        self.size += len(data)
        self.hash.update(data)

    def data(self):
        return b"".join(content(s, n) for s, n in self.segments)

    def digest(self):
        return self.hash.hexdigest()


# --- the server -----------------------------------------------------------------

def bindable(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((HOST, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def pick_ports(rng):
    """An FTP port, an implicit-TLS port, a passive range of PASV_PORTS and
    the operator shell's port, all bindable, below the ephemeral range
    (clients' own ports never take them)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(200):
        base = rng.randrange(10000, low - PASV_PORTS - 10)
        ports = list(range(base, base + 3 + PASV_PORTS))
        if all(bindable(p) for p in ports):
            return base, base + 1, (base + 2, base + 1 + PASV_PORTS), base + 2 + PASV_PORTS
    raise SystemExit("soak: no free port range below %d" % low)


def zeld_run(zeld, ini, args, stdin=None):
    r = subprocess.run([zeld, "-q", "-c", ini] + args, input=stdin, text=True, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise SystemExit("soak: zeld %s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


class Setup:
    """The scratch directory, the served tree, the accounts and the
    configuration of one run."""

    def __init__(self, args, rng):
        self.args = args
        self.zeld = os.path.join(args.build, "zeld")
        if not os.access(self.zeld, os.X_OK):
            raise SystemExit("soak: no zeld at %s (build it first)" % self.zeld)
        self.work = tempfile.mkdtemp(prefix="zeld-soak-")
        os.chmod(self.work, 0o755)
        self.srv = os.path.join(self.work, "srv")
        self.uid = int(subprocess.run(["id", "-u", SERVE_AS[0]], capture_output=True, text=True).stdout)
        self.gid = int(subprocess.run(["getent", "group", SERVE_AS[1]], capture_output=True,
                                      text=True).stdout.split(":")[2])
        self.port, self.ftps_port, self.pasv, self.shell_port = pick_ports(rng)
        self.key = os.path.join(self.work, "zeld.key")
        self.crt = os.path.join(self.work, "zeld.crt")
        self.users = os.path.join(self.work, "users.ini")
        self.ini = os.path.join(self.work, "zeld.ini")
        self.logfile = os.path.join(self.work, "log", "zeld.log")
        self.xferlog = os.path.join(self.work, "log", "xfer.log")
        self.stderr = os.path.join(self.work, "zeld.stderr")
        self.accounts = {}  # name -> (password, root)
        self.make()

    def make(self):
        os.makedirs(self.srv)
        os.makedirs(os.path.dirname(self.logfile))
        with open(self.ini, "w") as f:
            f.write("[zeld]\nusers_file=%s\nftps_key_file=%s\nftps_crt_file=%s\n" % (self.users, self.key, self.crt))
        zeld_run(self.zeld, self.ini, ["-s", "new_key_x509_file=1"])
        rng = random.Random(self.args.seed)
        names = ["soak%d" % i for i in range(1, ACCOUNTS + 1)] + ["churn"]
        for name in names:
            pw = "%s-%08x" % (name, rng.getrandbits(32))
            root = os.path.join(self.srv, name)
            os.makedirs(root)
            self.accounts[name] = (pw, root)
            zeld_run(self.zeld, self.ini, ["-s", "user_add=" + name], stdin=pw + "\n")
        # each account's own root and rights under its section
        with open(self.users, encoding="utf-8-sig") as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            out.append(line)
            sect = line.strip()
            if sect.startswith("[") and sect.endswith("]") and sect[1:-1] in self.accounts:
                out += ["root_dir=" + self.accounts[sect[1:-1]][1], "rights=all"]
        with open(self.users, "w") as f:
            f.write("\n".join(out) + "\n")
        # the churn account's big file, read by churn and stalled downloads
        big = content("%s:big" % self.args.seed, BIG_SIZE)
        self.big_digest = hashlib.sha256(big).hexdigest()
        with open(os.path.join(self.accounts["churn"][1], "big.bin"), "wb") as f:
            f.write(big)
        for dirpath, dirnames, filenames in os.walk(self.srv):
            for n in [dirpath] + [os.path.join(dirpath, x) for x in filenames]:
                os.chown(n, self.uid, self.gid)
        os.chown(self.srv, 0, 0)
        # what a reload reads again, readable by the account zeld serves as
        for n in (self.users, self.key):
            os.chown(n, self.uid, self.gid)
        lo, hi = self.pasv
        with open(self.ini, "w") as f:
            f.write(f"""[zeld]
ftp_server_addr={HOST}
ftp_server_port={self.port}
ftps_server_addr={HOST}
ftps_server_port={self.ftps_port}
ftps_crt_file={self.crt}
ftps_key_file={self.key}
ftps_explicit=1
users_file={self.users}
run_as_user={SERVE_AS[0]}
run_as_group={SERVE_AS[1]}
root_dir={self.srv}
readonly=0
max_clients={self.args.sessions * 3 + 200}
max_per_ip={self.args.sessions * 3 + 200}
login_timeout={LOGIN_TIMEOUT}
read_timeout={READ_TIMEOUT}
idle_session_timeout={IDLE_TIMEOUT}
passive_begin_port={lo}
passive_end_port={hi}

[login]
login_fail_count=5

[debug]
shell_server_addr={HOST}
shell_server_port={self.shell_port}
http_server_port=0

[log]
level=info
file={self.logfile}
file_size=256M
xferlog_file={self.xferlog}
""")


class Server:
    def __init__(self, setup, env):
        self.s = setup
        self.errf = open(setup.stderr, "wb")
        self.proc = subprocess.Popen([setup.zeld, "-q", "-c", setup.ini], stdin=subprocess.DEVNULL,
                                     stdout=self.errf, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("soak: zeld ended at start with status %d (see %s)" %
                                 (self.proc.returncode, setup.stderr))
            if greets(setup.port) and greets(setup.ftps_port, tls=True, setup=setup):
                return
            time.sleep(0.2)
        self.proc.kill()
        raise SystemExit("soak: zeld did not answer within 60 s")

    def sample(self):
        """(descriptors, sockets, threads, RSS KiB) of the server, or None."""
        pid = self.proc.pid
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
            socks = 0
            for fd in fds:
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                        socks += 1
                except OSError:
                    pass
            threads = rss = 0
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("Threads:"):
                        threads = int(line.split()[1])
                    elif line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
            return len(fds), socks, threads, rss
        except OSError:
            return None

    def tls_cache(self):
        """(entries, bound) of the server's TLS session cache from the
        operator shell's `show tls`, or None."""
        try:
            with socket.create_connection((HOST, self.s.shell_port), timeout=5) as c:
                c.sendall(b"show tls\0")
                data = b""
                while not data.endswith(b"\0"):
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            return None
        for line in data.decode(errors="replace").splitlines():
            if line.startswith("session cache "):
                kv = dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)
                try:
                    return int(kv["entries"]), int(kv["max"])
                except (KeyError, ValueError):
                    return None
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            rc = None
        self.errf.close()
        return rc


def tls_context(setup):
    ctx = ssl.create_default_context(cafile=setup.crt)
    ctx.check_hostname = False
    return ctx


def greets(port, tls=False, setup=None):
    try:
        s = socket.create_connection((HOST, port), timeout=5)
        if tls:
            s = tls_context(setup).wrap_socket(s)
        with s:
            f = s.makefile("rb")
            line = f.readline()
            ok = line.startswith(b"220")
            s.sendall(b"QUIT\r\n")
            f.readline()
            return ok
    except (OSError, ssl.SSLError):
        return False


# --- statistics -------------------------------------------------------------------

class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.ops = {}        # kind -> [ok, failed]
        self.errors = {}     # kind -> count
        self.examples = {}   # kind -> first messages
        self.notes = {}      # counted outcomes that are no failure
        self.up = 0
        self.down = 0

    def op(self, kind, ok=True):
        with self.lock:
            c = self.ops.setdefault(kind, [0, 0])
            c[0 if ok else 1] += 1

    def error(self, kind, msg):
        with self.lock:
            self.errors[kind] = self.errors.get(kind, 0) + 1
            ex = self.examples.setdefault(kind, [])
            if len(ex) < 5:
                ex.append(msg[:300])

    def note(self, kind, n=1):
        with self.lock:
            self.notes[kind] = self.notes.get(kind, 0) + n

    def moved(self, up=0, down=0):
        with self.lock:
            self.up += up
            self.down += down

    def dump(self):
        with self.lock:
            return {"ops": self.ops, "errors": self.errors, "examples": self.examples, "notes": self.notes,
                    "bytes_up": self.up, "bytes_down": self.down}

    def merge(self, d):
        for k, (a, b) in d["ops"].items():
            c = self.ops.setdefault(k, [0, 0])
            c[0] += a
            c[1] += b
        for k, n in d["errors"].items():
            self.errors[k] = self.errors.get(k, 0) + n
        for k, ex in d["examples"].items():
            mine = self.examples.setdefault(k, [])
            mine += ex[:5 - len(mine)]
        for k, n in d["notes"].items():
            self.notes[k] = self.notes.get(k, 0) + n
        self.up += d["bytes_up"]
        self.down += d["bytes_down"]


class OpFailed(Exception):
    """A worker operation whose outcome was wrong (not a transport error)."""


# --- workers ----------------------------------------------------------------------

class Worker:
    """One session's loop in a folder of its own, with its ledger."""

    def __init__(self, wid, cfg, stats):
        self.wid = wid
        self.cfg = cfg
        self.stats = stats
        self.rng = random.Random("%s:w%d" % (cfg["seed"], wid))
        self.tls = wid in cfg["tls_workers"]
        self.account = "soak%d" % (wid % ACCOUNTS + 1)
        self.password = cfg["accounts"][self.account][0]
        self.folder = "w%03d" % wid
        self.files = {}       # name -> Entry
        self.dirs = set()
        self.uncertain = set()  # names whose content an error left unknown
        self.counter = 0
        self.ftp = None

    # session
    def connect(self):
        if self.tls:
            ctx = ssl.create_default_context(cafile=self.cfg["crt"])
            ctx.check_hostname = False
            f = ftplib.FTP_TLS(context=ctx, timeout=OP_TIMEOUT)
        else:
            f = ftplib.FTP(timeout=OP_TIMEOUT)
        f.connect(HOST, self.cfg["port"])
        f.login(self.account, self.password)
        if self.tls:
            f.prot_p()
        f.voidcmd("TYPE I")
        try:
            f.cwd("/" + self.folder)
        except ftplib.error_perm:
            f.mkd("/" + self.folder)
            f.cwd("/" + self.folder)
        self.ftp = f
        self.stats.op("login")

    def drop(self):
        if self.ftp is not None:
            try:
                self.ftp.close()
            except OSError:
                pass
            self.ftp = None

    def quit(self):
        if self.ftp is not None:
            try:
                self.ftp.quit()
            except (OSError, ftplib.Error, EOFError):
                pass
            self.drop()

    def new_name(self):
        self.counter += 1
        return "f%05d.bin" % self.counter, "%s:%d:%d" % (self.cfg["seed"], self.wid, self.counter)

    def size(self):
        # mostly small files, now and then a few MiB (log-uniform 1 KiB .. 4 MiB)
        return int(2 ** self.rng.uniform(10, 22))

    def pick(self):
        names = sorted(self.files)
        return self.rng.choice(names) if names else None

    # operations; each returns normally or raises
    def op_stor(self):
        name, seed = self.new_name()
        data = content(seed, self.size())
        self.uncertain.add(name)
        self.ftp.storbinary("STOR " + name, io.BytesIO(data), 65536)
        e = Entry()
        e.add(seed, data)
        self.files[name] = e
        self.uncertain.discard(name)
        self.stats.moved(up=len(data))

    def fetch(self, name, rest=None):
        h = hashlib.sha256()
        n = [0]

        def got(b):
            h.update(b)
            n[0] += len(b)
        self.ftp.retrbinary("RETR " + name, got, 65536, rest=rest)
        self.stats.moved(down=n[0])
        return h.hexdigest(), n[0]

    def op_retr(self):
        name = self.pick()
        if name is None:
            return self.op_stor()
        e = self.files[name]
        digest, n = self.fetch(name)
        if digest != e.digest():
            self.stats.error("digest_mismatch", "%s/%s: got %d bytes %s, want %d %s" %
                             (self.folder, name, n, digest, e.size, e.digest()))
            raise OpFailed("digest mismatch")

    def op_rest_retr(self):
        name = self.pick()
        if name is None:
            return self.op_stor()
        e = self.files[name]
        off = self.rng.randrange(e.size)
        digest, n = self.fetch(name, rest=off)
        want = hashlib.sha256(e.data()[off:]).hexdigest()
        if digest != want:
            self.stats.error("digest_mismatch", "%s/%s from %d: got %d bytes, want %d" %
                             (self.folder, name, off, n, e.size - off))
            raise OpFailed("digest mismatch")

    def op_appe(self):
        name = self.pick()
        if name is None or self.files[name].size > MAX_SIZE:
            return self.op_stor()
        _, seed = self.new_name()
        data = content(seed, self.size())
        self.uncertain.add(name)
        self.ftp.storbinary("APPE " + name, io.BytesIO(data), 65536)
        self.files[name].add(seed, data)
        self.uncertain.discard(name)
        self.stats.moved(up=len(data))

    def op_resume_stor(self):
        """An upload whose data connection drops part-way (a clean close or a
        reset), then the rest from where the server's SIZE says it got to:
        REST+STOR or APPE."""
        name, seed = self.new_name()
        data = content(seed, max(self.size(), 4096))
        cut = self.rng.randrange(1, len(data))
        how = self.rng.choice(("close", "reset"))
        self.uncertain.add(name)
        conn = self.ftp.transfercmd("STOR " + name)
        try:
            conn.sendall(data[:cut])
            if how == "close" and isinstance(conn, ssl.SSLSocket):
                conn = conn.unwrap()
            if how == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        finally:
            conn.close()
        try:
            resp = self.ftp.voidresp()
        except ftplib.error_temp as e:
            resp = str(e)
        code = resp[:3]
        # a reset may also cut a TLS data connection's handshake (425), before
        # the file is opened
        if code not in ("226", "425", "426", "451") or (how == "close" and code != "226"):
            raise OpFailed("interrupted STOR (%s) answered %r" % (how, resp))
        try:
            got = self.ftp.size(name)
        except ftplib.error_perm:
            if code != "425":
                raise
            got = 0
        if got is None or got > cut or (how == "close" and got != cut):
            raise OpFailed("interrupted STOR (%s) of %d bytes left %r" % (how, cut, got))
        self.stats.note("resume_stor_%s_%s" % (how, code))
        if self.rng.random() < 0.5:
            self.ftp.storbinary("STOR " + name, io.BytesIO(data[got:]), 65536, rest=got)
        else:
            self.ftp.storbinary("APPE " + name, io.BytesIO(data[got:]), 65536)
        e = Entry()
        e.add(seed, data)
        self.files[name] = e
        self.uncertain.discard(name)
        self.stats.moved(up=cut + len(data) - got)

    def op_cut_retr(self):
        """A download whose data connection the client closes part-way."""
        name = self.pick()
        if name is None:
            return self.op_stor()
        conn = self.ftp.transfercmd("RETR " + name)
        try:
            got = conn.recv(self.rng.randrange(1, 65536))
            self.stats.moved(down=len(got))
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        finally:
            conn.close()
        try:
            resp = self.ftp.voidresp()
        except (ftplib.error_temp, ftplib.error_perm) as e:
            resp = str(e)
        if resp[:3] not in ("226", "426", "451"):
            raise OpFailed("interrupted RETR answered %r" % resp)
        self.stats.note("cut_retr_" + resp[:3])
        self.ftp.voidcmd("NOOP")

    def expected_names(self):
        return set(self.files) | self.dirs | self.uncertain

    def op_list(self):
        kind = self.rng.choice(("LIST", "NLST", "MLSD"))
        if kind == "LIST":
            lines = []
            self.ftp.retrlines("LIST", lines.append)
            names = {ln.split(None, 8)[-1] for ln in lines if ln.strip()}
        elif kind == "NLST":
            names = {os.path.basename(n) for n in self.ftp.nlst()}
        else:
            names = set()
            for n, facts in self.ftp.mlsd(facts=["type", "size"]):
                if facts.get("type") in ("cdir", "pdir"):
                    continue
                names.add(n)
                e = self.files.get(n)
                if e is not None and int(facts.get("size", -1)) != e.size:
                    raise OpFailed("MLSD size of %s is %s, want %d" % (n, facts.get("size"), e.size))
        names.discard(".")
        names.discard("..")
        want = set(self.files) | self.dirs
        # a name an earlier error left unknown may or may not be there
        if names - self.uncertain != want - self.uncertain:
            raise OpFailed("%s shows %s, want %s" % (kind, sorted(names ^ want), "the ledger"))
        self.stats.note("listed_" + kind)

    def op_rename(self):
        name = self.pick()
        if name is None:
            return self.op_stor()
        self.counter += 1
        new = "r%05d.bin" % self.counter
        self.uncertain |= {name, new}
        self.ftp.rename(name, new)
        self.files[new] = self.files.pop(name)
        self.uncertain -= {name, new}

    def op_dele(self):
        name = self.pick()
        if name is None:
            return self.op_stor()
        self.uncertain.add(name)
        self.ftp.delete(name)
        del self.files[name]
        self.uncertain.discard(name)

    def op_dir(self):
        if self.dirs and self.rng.random() < 0.5:
            d = sorted(self.dirs)[0]
            self.uncertain.add(d)
            self.ftp.rmd(d)
            self.dirs.discard(d)
            self.uncertain.discard(d)
        else:
            self.counter += 1
            d = "d%05d" % self.counter
            self.uncertain.add(d)
            self.ftp.mkd(d)
            self.dirs.add(d)
            self.uncertain.discard(d)

    def op_reconnect(self):
        self.quit()
        self.connect()

    OPS = [("stor", op_stor, 14), ("retr", op_retr, 14), ("rest_retr", op_rest_retr, 6), ("appe", op_appe, 8),
           ("resume_stor", op_resume_stor, 6), ("cut_retr", op_cut_retr, 4), ("list", op_list, 12),
           ("rename", op_rename, 6), ("dele", op_dele, 8), ("dir", op_dir, 4), ("reconnect", op_reconnect, 2)]

    def choose(self):
        if len(self.files) >= MAX_FILES and self.rng.random() < 0.5:
            return "dele", Worker.op_dele
        kinds = [(k, fn) for k, fn, _ in self.OPS]
        weights = [w for _, _, w in self.OPS]
        return self.rng.choices(kinds, weights)[0]

    def run(self, deadline):
        fails = 0
        while time.monotonic() < deadline:
            if self.ftp is None:
                try:
                    self.connect()
                except Exception as e:  # noqa: BLE001 - every failure is counted
                    self.stats.error("connect:" + error_kind(e), "w%d: %r" % (self.wid, e))
                    self.drop()
                    fails += 1
                    time.sleep(min(5, fails))
                    continue
            time.sleep(min(self.rng.expovariate(1 / self.cfg["think"]), 5) if self.cfg["think"] > 0 else 0)
            kind, fn = self.choose()
            try:
                fn(self)
                self.stats.op(kind)
                fails = 0
            except Exception as e:  # noqa: BLE001
                self.stats.op(kind, ok=False)
                self.stats.error(kind + ":" + error_kind(e), "w%d: %r" % (self.wid, e))
                # the control connection may be out of step: a new session
                self.drop()
                fails += 1
                time.sleep(min(5, fails))
        self.quit()

    def ledger(self):
        return {"account": self.account, "folder": self.folder,
                "files": {n: {"size": e.size, "sha256": e.digest()} for n, e in self.files.items()},
                "dirs": sorted(self.dirs), "uncertain": sorted(self.uncertain)}


def error_kind(e):
    if isinstance(e, ftplib.Error):
        return "reply_" + str(e)[:3]
    if isinstance(e, OpFailed):
        return "wrong_outcome"
    return type(e).__name__


def worker_process(ids, cfg, out):
    """One client process: a thread per worker, its stats and ledgers
    written to `out` at the end."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    stats = Stats()
    workers = [Worker(i, cfg, stats) for i in ids]
    threads = []
    for w in workers:
        t = threading.Thread(target=w.run, args=(cfg["deadline"],), daemon=True)
        t.start()
        threads.append(t)
        time.sleep(0.01)   # a gentle ramp: not every login in one instant
    for t in threads:
        t.join(max(1.0, cfg["deadline"] + OP_TIMEOUT * 3 - time.monotonic()))
    stuck = sum(t.is_alive() for t in threads)
    if stuck:
        stats.error("worker_stuck", "%d worker threads did not end" % stuck)
    with open(out, "w") as f:
        json.dump({"stats": stats.dump(), "ledgers": [w.ledger() for w in workers]}, f)
    os._exit(0)


# --- churn and stallers -------------------------------------------------------------

class Churn:
    """Connections that drop at every stage, at a bounded rate."""

    KINDS = ("before_greeting", "after_greeting", "after_user", "mid_retr", "tls_auth_dropped", "implicit_tls",
             "reset")

    def __init__(self, setup, stats, rng):
        self.s = setup
        self.stats = stats
        self.rng = rng
        self.ctx = tls_context(setup)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2

    def one(self, kind):
        s = socket.create_connection((HOST, self.s.port if kind != "implicit_tls" else self.s.ftps_port),
                                     timeout=OP_TIMEOUT)
        try:
            if kind == "before_greeting":
                return
            if kind == "reset":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if kind == "implicit_tls":
                s = self.ctx.wrap_socket(s)
            f = s.makefile("rb")
            if not f.readline().startswith(b"220"):
                raise OpFailed("no greeting")
            if kind in ("after_greeting", "implicit_tls"):
                return
            if kind == "tls_auth_dropped":
                s.sendall(b"AUTH TLS\r\n")
                if not f.readline().startswith(b"234"):
                    raise OpFailed("AUTH TLS refused")
                s.sendall(b"\x16\x03\x01\x00")   # the start of a record, then nothing
                return
            s.sendall(b"USER churn\r\n")
            if not f.readline().startswith(b"331"):
                raise OpFailed("USER not answered 331")
            if kind == "after_user":
                return
            s.sendall(b"PASS %s\r\nTYPE I\r\nPASV\r\n" % self.s.accounts["churn"][0].encode())
            replies = [f.readline() for _ in range(3)]
            if not replies[0].startswith(b"230") or not replies[2].startswith(b"227"):
                raise OpFailed("login/PASV: %r" % replies)
            d = socket.create_connection(pasv_addr(replies[2]), timeout=OP_TIMEOUT)
            try:
                s.sendall(b"RETR big.bin\r\n")
                if not f.readline().startswith(b"150"):
                    raise OpFailed("RETR not started")
                d.recv(self.rng.randrange(1, 200000))
                d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            finally:
                d.close()
        finally:
            s.close()

    def run(self, deadline):
        while time.monotonic() < deadline:
            kind = self.rng.choice(self.KINDS)
            try:
                self.one(kind)
                self.stats.note("churn_" + kind)
            except OpFailed as e:
                self.stats.error("churn_" + kind, repr(e))
            except (OSError, ssl.SSLError) as e:
                # a connection refused means the server no longer accepts
                if isinstance(e, ConnectionRefusedError):
                    self.stats.error("churn_refused", repr(e))
                else:
                    self.stats.note("churn_transient_" + type(e).__name__)
            time.sleep(self.rng.expovariate(CHURN_PER_SECOND))


def pasv_addr(reply):
    nums = reply[reply.index(b"(") + 1:reply.index(b")")].split(b",")
    n = [int(x) for x in nums]
    return "%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5]


class Staller:
    """A client that stalls and waits for the server's time-out to end it."""

    def __init__(self, setup, stats, kind):
        self.s = setup
        self.stats = stats
        self.kind = kind

    def login(self):
        s = socket.create_connection((HOST, self.s.port), timeout=OP_TIMEOUT)
        f = s.makefile("rb")
        f.readline()
        s.sendall(b"USER churn\r\nPASS %s\r\nTYPE I\r\nPASV\r\n" % self.s.accounts["churn"][0].encode())
        replies = [f.readline() for _ in range(4)]
        if not replies[1].startswith(b"230") or not replies[3].startswith(b"227"):
            s.close()
            raise OpFailed("login/PASV: %r" % replies)
        return s, f, pasv_addr(replies[3])

    def wait_end(self, s, f, bound):
        """The next reply line, or b"" at the close, within `bound` seconds;
        else None."""
        s.settimeout(bound)
        try:
            return f.readline()
        except socket.timeout:
            return None

    def once(self):
        t0 = time.monotonic()
        if self.kind == "half_line":
            s = socket.create_connection((HOST, self.s.port), timeout=OP_TIMEOUT)
            with s:
                f = s.makefile("rb")
                f.readline()
                s.sendall(b"USER chu")
                line = self.wait_end(s, f, LOGIN_TIMEOUT + 30)
                # a 421 or a close ends it
                if line is None or (line and not line.startswith(b"421")):
                    raise OpFailed("half line not ended by the login time-out: %r" % line)
        elif self.kind == "pasv_unconnected":
            s, f, _ = self.login()
            with s:
                s.sendall(b"RETR big.bin\r\n")
                line = self.wait_end(s, f, READ_TIMEOUT * 3 + 30)
                if line is None or not line[:1] in (b"4", b"5"):
                    raise OpFailed("passive port never connected: RETR answered %r" % line)
                s.sendall(b"QUIT\r\n")
        elif self.kind == "pasv_idle":
            s, f, _ = self.login()
            with s:
                line = self.wait_end(s, f, IDLE_TIMEOUT + 30)
                if line is None or (line and not line.startswith(b"421")):
                    raise OpFailed("idle session with a passive port not ended: %r" % line)
        else:  # retr_unread
            s, f, addr = self.login()
            with s:
                d = socket.create_connection(addr, timeout=OP_TIMEOUT)
                with d:
                    s.sendall(b"RETR big.bin\r\n")
                    first = self.wait_end(s, f, OP_TIMEOUT)
                    line = first if first and not first.startswith(b"150") else self.wait_end(
                        s, f, READ_TIMEOUT * 3 + 30)
                    if line is None or not line[:1] in (b"4",):
                        raise OpFailed("unread download not ended by the data time-out: %r" % line)
                s.sendall(b"QUIT\r\n")
        return time.monotonic() - t0

    def run(self, deadline):
        waits = []
        while time.monotonic() < deadline:
            try:
                waits.append(self.once())
                self.stats.note("stall_" + self.kind)
            except OpFailed as e:
                self.stats.error("stall_" + self.kind, repr(e))
            except (OSError, ssl.SSLError) as e:
                self.stats.error("stall_" + self.kind + ":" + type(e).__name__, repr(e))
                time.sleep(1)
        if waits:
            self.stats.note("stall_%s_max_s" % self.kind, 0)
            with self.stats.lock:
                key = "stall_%s_max_s" % self.kind
                self.stats.notes[key] = max(self.stats.notes.get(key, 0), round(max(waits), 1))


# --- checks -------------------------------------------------------------------------

def check_disk(setup, ledgers, stats):
    """Every file of every ledger on disk with its digest; nothing else."""
    checked = 0
    for lg in ledgers:
        root = os.path.join(setup.accounts[lg["account"]][1], lg["folder"])
        try:
            present = set(os.listdir(root))
        except FileNotFoundError:
            present = set()
        for name, want in lg["files"].items():
            path = os.path.join(root, name)
            h = hashlib.sha256()
            try:
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
            except OSError as e:
                stats.error("disk_missing", "%s: %s" % (path, e))
                continue
            checked += 1
            if h.hexdigest() != want["sha256"]:
                stats.error("disk_mismatch", "%s: size %d, want %d" % (path, os.path.getsize(path), want["size"]))
        for d in lg["dirs"]:
            if not os.path.isdir(os.path.join(root, d)):
                stats.error("disk_missing", os.path.join(root, d))
        extra = present - set(lg["files"]) - set(lg["dirs"]) - set(lg["uncertain"])
        for name in sorted(extra):
            stats.error("disk_unexpected", os.path.join(root, name))
        if lg["uncertain"]:
            stats.note("disk_uncertain", len(lg["uncertain"]))
    h = hashlib.sha256()
    with open(os.path.join(setup.accounts["churn"][1], "big.bin"), "rb") as f:
        h.update(f.read())
    if h.hexdigest() != setup.big_digest:
        stats.error("disk_mismatch", "churn/big.bin changed")
    extra = set(os.listdir(setup.accounts["churn"][1])) - {"big.bin"}
    for name in sorted(extra):
        stats.error("disk_unexpected", "churn/" + name)
    return checked


def final_session(setup, tls):
    ctx = tls_context(setup)
    f = ftplib.FTP_TLS(context=ctx, timeout=30) if tls else ftplib.FTP(timeout=30)
    f.connect(HOST, setup.port)
    pw = setup.accounts["soak1"][0]
    f.login("soak1", pw)
    if tls:
        f.prot_p()
    f.voidcmd("NOOP")
    lines = []
    f.retrlines("LIST", lines.append)
    f.quit()
    return len(lines)


def sanitizer_reports(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    # a leak check that could not run counts as a report too
    marks = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
             "ERROR: UndefinedBehaviorSanitizer", "LeakSanitizer has encountered a fatal error")
    return sum(text.count(m) for m in marks), text


def log_counts(path):
    """Lines of the server's log by level (the third field of a record)."""
    counts = {}
    try:
        with open(path, "rb") as f:
            for line in f:
                parts = line.split(None, 3)
                if len(parts) > 2 and parts[2].isalpha() and parts[2].isupper():
                    k = parts[2].decode()
                    counts[k] = counts.get(k, 0) + 1
    except OSError:
        pass
    return counts


def sanitized(build):
    """The sanitizers a build directory was configured with, or ""."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("ZELD_SANITIZE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def median_of(samples, key, t0, t1):
    vals = [s[key] for s in samples if t0 <= s["t"] < t1 and s.get(key) is not None]
    return statistics.median(vals) if vals else None


def median_between(samples, t0, t1):
    return median_of(samples, "rss_kib", t0, t1)


# --- main ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="build directory with zeld (default build)")
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--tls-share", type=float, default=0.5, help="share of sessions on explicit TLS")
    ap.add_argument("--processes", type=int, default=4, help="client processes (default 4)")
    ap.add_argument("--think", type=float, default=0.5,
                    help="mean pause of a session between its operations, seconds (default 0.5)")
    ap.add_argument("--seed", default=None)
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--json", default=None, help="write the figures to this file")
    ap.add_argument("--linger", type=float, default=0,
                    help="seconds to leave the drained server running before the stop (to look at it)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("soak: run it as root (zeld serves as %s)" % SERVE_AS[0])
    if args.seed is None:
        args.seed = "%08x" % random.SystemRandom().getrandbits(32)
    args.build = os.path.join(ROOT, args.build)
    rng = random.Random(args.seed)
    duration = args.minutes * 60
    warm = min(60.0, duration * 0.25)    # warm-up: the first minute (a quarter of a short run)
    window = min(60.0, duration * 0.25)  # the spans whose median RSS is compared
    log("soak: seed %s, %d sessions (%d%% TLS), %.1f minutes, build %s" %
        (args.seed, args.sessions, round(args.tls_share * 100), args.minutes, args.build))

    setup = Setup(args, rng)
    log("soak: scratch %s, FTP port %d, FTPS port %d, passive %d-%d" %
        (setup.work, setup.port, setup.ftps_port, *setup.pasv))
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    server = Server(setup, env)
    failures = []
    stats = Stats()
    samples = []
    cache_bound = None
    result = {}
    try:
        time.sleep(2)
        base = server.sample()
        log("soak: before the load: %d descriptors, %d threads, %d KiB resident" % (base[0], base[2], base[3]))

        tls_n = round(args.sessions * args.tls_share)
        ids = list(range(args.sessions))
        tls_workers = set(random.Random(args.seed + ":tls").sample(ids, tls_n))
        t_start = time.monotonic()
        deadline = t_start + duration
        cfg = {"seed": args.seed, "port": setup.port, "crt": setup.crt, "deadline": deadline,
               "accounts": setup.accounts, "tls_workers": tls_workers, "think": args.think}
        resdir = os.path.join(setup.work, "results")
        os.makedirs(resdir)
        nproc = max(1, min(args.processes, args.sessions))
        mp = multiprocessing.get_context("fork")
        procs = []
        for p in range(nproc):
            out = os.path.join(resdir, "p%d.json" % p)
            proc = mp.Process(target=worker_process, args=(ids[p::nproc], cfg, out))
            proc.start()
            procs.append((proc, out))

        side = [Churn(setup, stats, random.Random(args.seed + ":churn"))]
        for kind in ("half_line", "pasv_unconnected", "pasv_idle", "retr_unread"):
            side += [Staller(setup, stats, kind) for _ in range(STALLERS_PER_KIND)]
        side_threads = [threading.Thread(target=x.run, args=(deadline,), daemon=True) for x in side]
        for t in side_threads:
            t.start()

        next_report = t_start + 60
        while True:
            now = time.monotonic()
            if now >= deadline and not any(p.is_alive() for p, _ in procs) and \
                    not any(t.is_alive() for t in side_threads):
                break
            if now > deadline + OP_TIMEOUT * 3 + IDLE_TIMEOUT + 60:
                failures.append("the load did not stop within its bound")
                for p, _ in procs:
                    p.kill()
                break
            if server.proc.poll() is not None:
                failures.append("zeld ended during the load with status %s" % server.proc.returncode)
                break
            smp = server.sample()
            # the shell's own connection after the count of descriptors
            cache = server.tls_cache() if now < deadline else None
            if cache:
                cache_bound = cache[1]
            if smp:
                samples.append({"t": round(now - t_start, 1), "fds": smp[0], "sockets": smp[1],
                                "threads": smp[2], "rss_kib": smp[3], "load": now < deadline,
                                "tls_cache": cache and cache[0]})
            if now >= next_report and now < deadline and smp:
                next_report += 60
                log("soak: %4.0f s: %d descriptors (%d sockets), %d threads, %d KiB resident, "
                    "TLS session cache %s" % (now - t_start, smp[0], smp[1], smp[2], smp[3],
                                              cache and "%d of %d" % cache))
            time.sleep(SAMPLE_EVERY)
        t_stop = time.monotonic()
        for p, _ in procs:
            p.join(10)
        ledgers = []
        for p, out in procs:
            try:
                with open(out) as f:
                    d = json.load(f)
                stats.merge(d["stats"])
                ledgers += d["ledgers"]
            except (OSError, ValueError) as e:
                failures.append("client process %s left no results (%s)" % (out, e))
        log("soak: load stopped after %.0f s; waiting for the sessions to drain" % (t_stop - t_start))

        # drain: descriptors and threads back to their start values
        drained = None
        settle_end = time.monotonic() + SETTLE_LIMIT
        while time.monotonic() < settle_end and server.proc.poll() is None:
            smp = server.sample()
            if smp and smp[0] <= base[0] and smp[2] <= base[2]:
                drained = smp
                break
            time.sleep(1)
        after = server.sample() if server.proc.poll() is None else None
        settle_s = time.monotonic() - t_stop
        if drained is None:
            failures.append("descriptors/threads not back to %d/%d within %d s: %s" %
                            (base[0], base[2], SETTLE_LIMIT, after and "%d/%d" % (after[0], after[2])))
        # idle workers and spare records go after their wait: give RSS that long too
        time.sleep(12)
        after = server.sample() if server.proc.poll() is None else after

        warm_rss = median_between(samples, warm, warm + window)
        end_rss = median_between(samples, duration - window, duration)
        peak = max(samples, key=lambda s: s["rss_kib"]) if samples else None
        # a sanitizer's allocator keeps freed blocks in quarantine (256 MiB
        # under AddressSanitizer) and its shadow beside them: its RSS is
        # reported, not judged
        judged = failures if not sanitized(args.build) else []
        if warm_rss and end_rss and end_rss > warm_rss * (1 + RSS_SLACK):
            judged.append("resident memory at the end of the load %d KiB > warm-up level %d KiB + 10 %%" %
                            (end_rss, warm_rss))
        if warm_rss and after and after[3] > warm_rss * (1 + RSS_SLACK):
            judged.append("resident memory after the drain %d KiB > warm-up level %d KiB + 10 %%" %
                            (after[3], warm_rss))

        final = {}
        for tls in (False, True):
            try:
                final["tls" if tls else "plain"] = final_session(setup, tls)
            except (OSError, ftplib.Error, EOFError, ssl.SSLError) as e:
                failures.append("final %s session failed: %r" % ("TLS" if tls else "plain", e))
        checked = check_disk(setup, ledgers, stats)
        if args.linger > 0:
            log("soak: zeld (pid %d) stays up for %.0f s" % (server.proc.pid, args.linger))
            time.sleep(args.linger)
    finally:
        rc = server.stop()
    if rc != 0:
        failures.append("zeld stopped with status %s" % rc)
    reports, errtext = sanitizer_reports(setup.stderr)
    if reports:
        failures.append("%d sanitizer reports in %s" % (reports, setup.stderr))
    for kind, n in stats.errors.items():
        failures.append("%d x %s, e.g. %s" % (n, kind, stats.examples.get(kind, [""])[0]))
    ops_ok = sum(a for a, _ in stats.ops.values())

    # --- summary ---
    def row(k, v):
        log("  %-44s %s" % (k, v))
    log("")
    log("soak summary (seed %s)" % args.seed)
    row("duration of the load", "%.0f s, %d sessions, %d on TLS, %d client processes" %
        (t_stop - t_start, args.sessions, tls_n, nproc))
    for k in sorted(stats.ops):
        a, b = stats.ops[k]
        row("op " + k, "%d ok, %d failed" % (a, b))
    row("bytes up / down", "%.1f MiB / %.1f MiB" % (stats.up / 2 ** 20, stats.down / 2 ** 20))
    for k in sorted(stats.notes):
        row(k, stats.notes[k])
    row("files checked on disk", checked)
    row("descriptors: start / peak / end", "%d / %d / %s" % (base[0], max(s["fds"] for s in samples),
                                                           after and after[0]))
    row("threads: start / peak / end", "%d / %d / %s" % (base[2], max(s["threads"] for s in samples),
                                                       after and after[2]))
    row("RSS KiB: start / warm-up / load end / peak", "%d / %s / %s / %d" %
        (base[3], warm_rss, end_rss, peak["rss_kib"] if peak else 0))
    row("RSS KiB after the drain", after and after[3])
    cached = [s["tls_cache"] for s in samples if s.get("tls_cache") is not None]
    row("TLS session cache: warm-up / load end / peak / bound", "%s / %s / %s / %s" %
        (median_of(samples, "tls_cache", warm, warm + window), median_of(samples, "tls_cache", duration - window, duration),
         max(cached) if cached else None, cache_bound))
    if sanitized(args.build):
        row("RSS judged", "no (a %s build)" % sanitized(args.build))
    row("drain took", "%.1f s" % settle_s)
    row("final sessions (LIST lines)", final)
    row("server log lines by level", log_counts(setup.logfile))
    row("sanitizer reports", reports)
    row("errors", stats.errors or "none")
    log("")
    if failures:
        log("soak: FAILED")
        for f in failures:
            log("  - " + f)
    else:
        log("soak: passed (%d operations)" % ops_ok)
    result = {"seed": args.seed, "sessions": args.sessions, "tls_sessions": tls_n, "minutes": args.minutes,
              "build": args.build, "load_s": round(t_stop - t_start, 1), "ops": stats.ops,
              "bytes_up": stats.up, "bytes_down": stats.down, "notes": stats.notes, "errors": stats.errors,
              "examples": stats.examples, "files_checked": checked,
              "start": {"fds": base[0], "threads": base[2], "rss_kib": base[3]},
              "after_drain": after and {"fds": after[0], "threads": after[2], "rss_kib": after[3]},
              "rss_warm_kib": warm_rss, "rss_load_end_kib": end_rss, "drain_s": round(settle_s, 1),
              "tls_cache_bound": cache_bound,
              "final_sessions": final, "sanitizer_reports": reports, "log_levels": log_counts(setup.logfile),
              "samples": samples, "failures": failures, "passed": not failures}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    if reports:
        log(errtext[-4000:])
    if args.keep or failures:
        log("soak: scratch kept in %s" % setup.work)
    else:
        shutil.rmtree(setup.work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        traceback.print_exc()
        sys.exit(130)
