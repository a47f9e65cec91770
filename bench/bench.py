#!/usr/bin/env python3
"""Side-by-side benchmark of zeld (build/zeld, or DIR/zeld with --build DIR)
against vsftpd and pure-ftpd.

Started by bench/run.sh, which builds zeld and the benchmark client and
unpacks the peers' Debian packages into build/bench/root (DIR/bench/root).
Every server runs on 127.0.0.1 with equivalent settings; the rounds are
interleaved (each round runs every server once per scenario, in a rotating
order) and the table shows the medians over the rounds.
"""
import argparse
import json
import os
import pwd
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Set from --build in main(): the build directory with zeld, and its bench/
# with the client, the peers and the results.
BENCH = PEERS = CLIENT = ZELD = ""
# From --baseline: a second zeld (an earlier build) that runs as "zeld-base"
# beside the first, so that a change is measured in the same rounds as the
# peers.
ZELD_BASE = ""


def set_build(build):
    global BENCH, PEERS, CLIENT, ZELD
    build = os.path.join(ROOT, build)
    BENCH = os.path.join(build, "bench")
    PEERS = os.path.join(BENCH, "root")
    CLIENT = os.path.join(BENCH, "ftpbench")
    ZELD = os.path.join(build, "zeld")


USER = "zbench"
PASSWORD = "zbench-pw42"
IPERF_PORT = 21299
LIST_SMALL = 10          # entries of the directory that concurrent sessions list
SMALL_SIZE = 4096
# Protected transfers: the tls_ rows pin TLS 1.2 and one cipher suite in the
# client, so that every server does the same work per byte (--tls-ciphers ""
# leaves the TLS 1.2 suite to the client and the servers); the tls13_ rows
# take curl's defaults and insist on TLS 1.3. The handshake row lets the
# client and each server agree on the version (--handshake-tls pins one) and
# offers the key-exchange groups in OpenSSL's own order, X25519 first: this
# machine's system-wide OpenSSL configuration puts P-384 first, whose key
# exchange costs client and server several times X25519's.
TLS_MAX = "1.2"
TLS_CIPHERS = "ECDHE-RSA-AES128-GCM-SHA256"
HANDSHAKE_CLIENTS = 8    # client processes of the handshake row, one session at a time each
HANDSHAKE_GROUPS = "X25519:P-256:P-384"

HIGHER, LOWER = "higher", "lower"

# Rows of the table: key, label, unit, which way is better, whether a ratio
# makes sense.
ROWS = [
    ("retr_big_curl", "retr_big, curl", "MB/s", HIGHER, True),
    ("retr_big_light", "retr_big, light client", "MB/s", HIGHER, True),
    ("stor_big_curl", "stor_big, curl", "MB/s", HIGHER, True),
    ("stor_big_light", "stor_big, light client", "MB/s", HIGHER, True),
    # How busy curl itself was over the transfer (its user and system time
    # over its run time): near 100 % the row measures curl's own limit, and
    # no server can move it further.
    ("retr_big_curl_cpu", "retr_big, curl's own CPU use", "%", HIGHER, False),
    ("stor_big_curl_cpu", "stor_big, curl's own CPU use", "%", HIGHER, False),
    ("tls_retr_big", "tls_retr_big, curl, explicit TLS 1.2, PROT P", "MB/s", HIGHER, True),
    ("tls_stor_big", "tls_stor_big, curl, explicit TLS 1.2, PROT P", "MB/s", HIGHER, True),
    ("tls13_retr_big", "tls13_retr_big, curl, explicit TLS 1.3, PROT P", "MB/s", HIGHER, True),
    ("tls13_stor_big", "tls13_stor_big, curl, explicit TLS 1.3, PROT P", "MB/s", HIGHER, True),
    ("tls_retr_big_cpu", "tls_retr_big, curl's own CPU use", "%", HIGHER, False),
    ("tls_stor_big_cpu", "tls_stor_big, curl's own CPU use", "%", HIGHER, False),
    ("tls13_retr_big_cpu", "tls13_retr_big, curl's own CPU use", "%", HIGHER, False),
    ("tls13_stor_big_cpu", "tls13_stor_big, curl's own CPU use", "%", HIGHER, False),
    ("tls_handshake", "tls_handshake, connect+AUTH TLS+login+QUIT, {hs} clients", "sessions/s", HIGHER, True),
    # How busy the handshake row's client processes were (processor time over
    # processes x run time): near 100 % the client, not the server, is the bound.
    ("tls_handshake_cpu", "tls_handshake, client processes' own CPU use", "%", HIGHER, False),
    ("tls_handshake_failed", "tls_handshake, failed sessions", "count", LOWER, False),
    # Several passes over the files: one pass took some 70 ms, a run short
    # enough for a moment's hold-up of the machine to decide it.
    ("small_retr", "small_retr, {passes} x {small} x 4 KiB, 1 session", "ops/s", HIGHER, True),
    ("list_10k", "list_{list} (LIST time)", "s", LOWER, True),
    # zeld serves a confined root (root_dir), every path resolved beneath it;
    # pure-ftpd serves the same directory as it is (a chroot costs its
    # listing nothing per entry); vsftpd has no MLSD.
    ("mlsd_2k", "mlsd_{mlsd}, MLSD of {mlsd} entries, zeld under a confined root (median of 5)", "s", LOWER, True),
    ("c50_rate", "concurrent 50", "sessions/s", HIGHER, True),
    ("c50_p99", "concurrent 50, p99 latency", "ms", LOWER, True),
    ("c50_failed", "concurrent 50, failed sessions", "count", LOWER, False),
    ("c200_rate", "concurrent 200", "sessions/s", HIGHER, True),
    ("c200_p99", "concurrent 200, p99 latency", "ms", LOWER, True),
    ("c200_failed", "concurrent 200, failed sessions", "count", LOWER, False),
    # Which side is the bound in the many-session rows: the client's
    # processor time over the run time (100 % = one processor busy), and
    # zeld's beside it (one process; a forking peer's session processes
    # leave no such account).
    ("c200_client_cpu", "concurrent 200, client's own CPU use (100 % = one processor)", "%", LOWER, False),
    ("c200_server_cpu", "concurrent 200, zeld's own CPU use (100 % = one processor)", "%", LOWER, False),
    ("login_rate", "login_rate", "logins/s", HIGHER, True),
    # the same logins against an account of zeld's users file whose password
    # is a yescrypt hash (libxcrypt's default cost): one hash check each, by
    # design; zeld only (the peers' account keeps its SHA-512 hash)
    ("login_rate_users", "login_rate, users-file account, yescrypt hash (zeld only)", "logins/s", HIGHER, False),
    ("idle_pss", "idle_mem, PSS per session ({idle} sessions)", "KiB", LOWER, True),
    ("idle_rss", "idle_mem, RSS per session ({idle} sessions)", "KiB", LOWER, True),
    ("sessions_held", "sessions held and answering NOOP (of {sessions})", "count", HIGHER, True),
    ("sessions_pss", "sessions, PSS per session", "KiB", LOWER, True),
    # Held from 127.0.0.2 and up (loopback has one range of ephemeral ports
    # per source address) by epoll client processes; zeld only: the peers
    # fork a process per session.
    ("scale_held", "scale, sessions held and answering NOOP (of {scale})", "count", HIGHER, True),
    ("scale_pss", "scale, PSS per session", "KiB", LOWER, True),
    ("scale_noop", "scale, one NOOP from every session, until the last reply", "ms", LOWER, True),
    ("scale_closed", "scale, stop: from SIGTERM until the server closed every connection", "s", LOWER, True),
    ("scale_exit", "scale, stop: from SIGTERM until the server process ended", "s", LOWER, True),
]

SCENARIOS = {
    "retr_big": ["retr_big_curl", "retr_big_light", "retr_big_curl_cpu"],
    "stor_big": ["stor_big_curl", "stor_big_light", "stor_big_curl_cpu"],
    "tls_retr_big": ["tls_retr_big", "tls_retr_big_cpu"],
    "tls_stor_big": ["tls_stor_big", "tls_stor_big_cpu"],
    "tls13_retr_big": ["tls13_retr_big", "tls13_retr_big_cpu"],
    "tls13_stor_big": ["tls13_stor_big", "tls13_stor_big_cpu"],
    "tls_handshake": ["tls_handshake", "tls_handshake_cpu", "tls_handshake_failed"],
    "small_retr": ["small_retr"],
    "list_10k": ["list_10k"],
    "mlsd_2k": ["mlsd_2k"],
    "concurrent_50": ["c50_rate", "c50_p99", "c50_failed"],
    "concurrent_200": ["c200_rate", "c200_p99", "c200_failed", "c200_client_cpu", "c200_server_cpu"],
    "login_rate": ["login_rate"],
    "login_users": ["login_rate_users"],
    "idle_mem": ["idle_pss", "idle_rss"],
    "sessions": ["sessions_held", "sessions_pss"],
    "scale": ["scale_held", "scale_pss", "scale_noop", "scale_closed", "scale_exit"],
}


# The scenarios whose servers listen with explicit TLS, required before login.
TLS_SCENARIOS = {"tls_retr_big", "tls_stor_big", "tls13_retr_big", "tls13_stor_big", "tls_handshake"}
# The scenarios in which zeld serves the data directory as a confined root.
CONFINED_SCENARIOS = {"mlsd_2k"}
# The scenarios in which zeld's account lives in a users file (zeld only).
USERS_SCENARIOS = {"login_users"}
MLSD_ENTRIES = 2000
MLSD_REPEAT = 5
BIG_SCENARIOS = {"retr_big", "stor_big", "tls_retr_big", "tls_stor_big", "tls13_retr_big", "tls13_stor_big"}


# A row a server has no value for by its nature (its cell shows "-").
NOT_MEASURED = object()


class Failed(Exception):
    """A scenario run that did not complete; the rows it feeds count as failed."""


def log(msg):
    print(msg, flush=True)


def peer_env():
    env = dict(os.environ)
    libs = [os.path.join(PEERS, "usr/lib/x86_64-linux-gnu"), os.path.join(PEERS, "lib/x86_64-linux-gnu")]
    env["LD_LIBRARY_PATH"] = ":".join(libs + ([env["LD_LIBRARY_PATH"]] if env.get("LD_LIBRARY_PATH") else []))
    return env


def port_free(port):
    # Address reuse, as the servers' own listeners use it: connections of an
    # earlier run that linger in TIME_WAIT do not make the port busy.
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def read_reply(f):
    """One FTP reply (single or multi-line) from a file object; its code."""
    line = f.readline()
    if len(line) < 4:
        raise OSError("no reply")
    code = line[:3]
    if line[3:4] == b"-":
        while True:
            more = f.readline()
            if not more:
                raise OSError("reply cut")
            if more[:3] == code and more[3:4] == b" ":
                break
    return int(code)


def answers(port, timeout=2.0):
    """True when an FTP server on port sends its 220 banner (and takes QUIT)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            f = s.makefile("rb")
            if read_reply(f) != 220:
                return False
            s.sendall(b"QUIT\r\n")
            read_reply(f)
            return True
    except OSError:
        return False


def processes():
    """(pid, name, state, parent pid) of every process in /proc."""
    for e in os.listdir("/proc"):
        if not e.isdigit():
            continue
        try:
            with open(f"/proc/{e}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat.rpartition(")")[2].split()
        yield int(e), stat[stat.find("(") + 1:stat.rfind(")")], fields[0], int(fields[1])


def process_cpu(pid):
    """Processor time (user and system, seconds) of a running process and
    its waited-for children, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return None
    # utime, stime, cutime, cstime: fields 14 to 17 of the line
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def process_tree(root):
    """root and all its descendants, from the parent links in /proc."""
    children = {}
    for pid, _, _, ppid in processes():
        children.setdefault(ppid, []).append(pid)
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def running(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def become_subreaper():
    """Orphaned session processes of a server come to this process, which
    reaps them, rather than lingering as zombies under the machine's init."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        return
    threading.Thread(target=reap_orphans, daemon=True).start()


# Session processes of the forking servers, by the name the kernel gives them,
# and the servers' own processes, which their Server object waits for.
ORPHAN_NAMES = {"vsftpd", "pure-ftpd"}
SERVER_PIDS = set()


def reap_orphans():
    """Reaps the ended session processes that came to this process while a
    scenario runs. A forking server ends thousands of sessions a second in
    the concurrent scenarios; left as zombies until the server stops, they
    would use up the machine's process numbers. Only processes of the
    servers' names are reaped: the status of everything this process started
    itself stays for its own wait."""
    me = os.getpid()
    while True:
        time.sleep(0.1)
        for pid, name, state, ppid in processes():
            if state != "Z" or ppid != me or name not in ORPHAN_NAMES or pid in SERVER_PIDS:
                continue
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


class Server:
    name = ""
    port = 0
    pasv = (0, 0)

    def __init__(self, work, tls=None):
        self.work = work
        self.tls = tls          # (certificate file, key file): explicit TLS on the port, forced
        self.proc = None
        self.logf = None

    def command(self):
        raise NotImplementedError

    def env(self):
        return peer_env()

    def start(self, logpath):
        if not port_free(self.port):
            raise Failed(f"port {self.port} is already in use")
        self.logf = open(logpath, "ab")
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=self.logf,
                                     stderr=subprocess.STDOUT, env=self.env(), start_new_session=True)
        SERVER_PIDS.add(self.proc.pid)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failed(f"{self.name} exited at start with status {self.proc.returncode} (log: {logpath})")
            if answers(self.port):
                return
            time.sleep(0.1)
        raise Failed(f"{self.name} did not answer on port {self.port} within 20 s (log: {logpath})")

    def signal_group(self, sig, timeout):
        """Signals the server's process group (it leads it); True once the server has ended."""
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.proc is None:
            return
        # Forking servers put session processes in sessions of their own,
        # out of reach of a signal to the server's group: note them first.
        tree = process_tree(self.proc.pid)[1:]
        # SIGTERM first; then SIGKILL to the group and to every session
        # process still there.
        if not self.signal_group(signal.SIGTERM, 10):
            log(f"  {self.name} did not stop within 10 s of SIGTERM: killing it")
        self.signal_group(signal.SIGKILL, 10)
        for pid in tree:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        left = set(tree)
        while left and time.monotonic() < deadline:
            for pid in list(left):
                try:
                    done, _ = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:  # not ours to reap: done once it is dead
                    done = 0 if running(pid) else pid
                if done:
                    left.discard(pid)
            if left:
                time.sleep(0.05)
        SERVER_PIDS.discard(self.proc.pid)
        self.proc = None
        if self.logf:
            self.logf.close()
            self.logf = None


class Zeld(Server):
    name = "zeld"
    port = 21210
    pasv = (24000, 24999)
    root_dir = None     # the served root of a confined scenario
    users_file = None   # the users file of a users-file scenario

    def command(self):
        ini = os.path.join(self.work, f"{self.name}.ini")
        tls = ""
        if self.tls:
            tls = f"""ftps_explicit=1
ftps_required=1
tls_session_reuse=require
ftps_crt_file={self.tls[0]}
ftps_key_file={self.tls[1]}
"""
        with open(ini, "w") as f:
            f.write(f"""[zeld]
ftp_server_addr=127.0.0.1
ftp_server_port={self.port}
ftps_server_port=0
user={USER}
passwd={PASSWORD}
readonly=0
max_clients=0
read_timeout=30
idle_session_timeout=600
upload_max_rate=0
download_max_rate=0
passive_begin_port={self.pasv[0]}
passive_end_port={self.pasv[1]}
{f"root_dir={self.root_dir}" if self.root_dir else ""}
{f"users_file={self.users_file}" if self.users_file else ""}
{tls}
[login]
login_fail_count=0
login_file=

[debug]
shell_server_port=0
http_server_port=0

[log]
level=warn
""")
        return [self.binary(), "-q", "-c", ini]

    def binary(self):
        return ZELD

    def env(self):
        return dict(os.environ)


class Vsftpd(Server):
    name = "vsftpd"
    port = 21220
    pasv = (25000, 25999)

    def command(self):
        empty = os.path.join(self.work, "vsftpd-empty")
        os.makedirs(empty, exist_ok=True)
        os.chmod(empty, 0o755)
        conf = os.path.join(self.work, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write(f"""listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={self.port}
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
pasv_enable=YES
pasv_min_port={self.pasv[0]}
pasv_max_port={self.pasv[1]}
max_clients=0
max_per_ip=0
secure_chroot_dir={empty}
pam_service_name=zeld-bench
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
tcp_wrappers=NO
xferlog_enable=NO
dirmessage_enable=NO
session_support=NO
""")
            if self.tls:
                f.write(f"""ssl_enable=YES
rsa_cert_file={self.tls[0]}
rsa_private_key_file={self.tls[1]}
force_local_logins_ssl=YES
force_local_data_ssl=YES
require_ssl_reuse=YES
ssl_ciphers=HIGH
""")
        os.chmod(conf, 0o600)
        # pam_service_name names no file under /etc/pam.d, so PAM takes its
        # "other" stack, the same one pure-ftpd gets: a system-wide vsftpd's
        # own PAM file would refuse an account without a login shell.
        return [os.path.join(PEERS, "usr/sbin/vsftpd"), conf]


class PureFtpd(Server):
    name = "pure-ftpd"
    port = 21230
    pasv = (26000, 26999)

    def command(self):
        tls = []
        if self.tls:
            # 3: logins and data connections only over TLS.
            tls = ["-Y", "3", "-2", f"{self.tls[0]},{self.tls[1]}"]
        return [os.path.join(PEERS, "usr/sbin/pure-ftpd"),
                "-S", f"127.0.0.1,{self.port}",
                "-l", "pam",            # the same PAM stack as vsftpd
                "-E",                   # no anonymous logins
                "-H",                   # no reverse DNS
                "-p", f"{self.pasv[0]}:{self.pasv[1]}",
                "-c", "20000", "-C", "20000",
                "-L", "20000:8",        # list directories of up to 20,000 entries
                "-U", "022:022",
                "-I", "60"] + tls


class ZeldBase(Zeld):
    name = "zeld-base"
    port = 21240
    pasv = (28000, 28999)

    def binary(self):
        return ZELD_BASE


SERVERS = {"zeld": Zeld, "vsftpd": Vsftpd, "pure-ftpd": PureFtpd, "zeld-base": ZeldBase}
ZELDS = {"zeld", "zeld-base"}


# The kernel's limits on tasks and memory maps that a hundred thousand
# sessions of one process reach (a thread and a few maps each): raised for
# the scale scenario as far as it needs, put back after it.
KERNEL_LIMITS = ("kernel/pid_max", "kernel/threads-max", "vm/max_map_count")


class kernel_limits:
    def __init__(self, sessions):
        need = sessions + 20000
        self.want = {"kernel/pid_max": min(need * 2, 4194304), "kernel/threads-max": need * 2,
                     "vm/max_map_count": 65530 + sessions * 4}
        self.saved = {}

    def __enter__(self):
        for key in KERNEL_LIMITS:
            path = "/proc/sys/" + key
            try:
                with open(path) as f:
                    old = int(f.read())
                if old < self.want[key]:
                    with open(path, "w") as f:
                        f.write(str(self.want[key]))
                    self.saved[path] = old
            except (OSError, ValueError) as e:
                log(f"  {key}: not raised ({e})")
        return self

    def __exit__(self, *exc):
        for path, old in self.saved.items():
            try:
                with open(path, "w") as f:
                    f.write(str(old))
            except OSError as e:
                log(f"  {path}: not put back to {old} ({e})")
        return False


def client(srv, args, timeout):
    """Runs ftpbench against srv; returns its key=value result line as a dict."""
    cmd = [CLIENT, "-P", str(srv.port), "-u", USER, "-p", PASSWORD, "-t", "15"] + [str(a) for a in args]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failed(f"client timed out after {timeout:.0f} s: {' '.join(args[:1])}")
    lines = p.stdout.strip().splitlines()
    if not lines:
        raise Failed(f"client printed nothing (status {p.returncode}): {p.stderr.strip()[:200]}")
    res = {}
    last = lines[-1]
    head, sep, err = last.partition(" error=")
    for kv in head.split():
        k, _, v = kv.partition("=")
        res[k] = v
    if sep:
        res["error"] = err
    if "errors" in res:
        res["errors"] = res["errors"].replace("_", " ")
    return res


def curl(args, timeout, stderr=False, cpu=None):
    """Runs curl; the words it printed (-w), and with stderr=True its
    standard error output too. With a list as cpu, appends the share of
    curl's run time (in per cent) that it kept a processor busy, user and
    system time together."""
    cmd = ["curl", "-sS", "--connect-timeout", "10", "--max-time", str(int(timeout)), "--ftp-method", "nocwd",
           "--user", f"{USER}:{PASSWORD}"] + args
    # curl's output goes to files and curl is waited for by its own number,
    # which gives the processor time of curl alone (the harness also reaps
    # the forking servers' orphans, whose time a count over all children
    # would take in).
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        t0 = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, text=True)
        late = threading.Event()

        def kill():
            late.set()
            proc.kill()

        timer = threading.Timer(timeout + 10, kill)
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.monotonic() - t0
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        if late.is_set():
            raise Failed("curl timed out")
        out.seek(0)
        err.seek(0)
        p = subprocess.CompletedProcess(cmd, proc.returncode, out.read(), err.read())
    if cpu is not None:
        cpu.append(100 * (usage.ru_utime + usage.ru_stime) / max(wall, 1e-6))
    if p.returncode != 0:
        err = p.stderr.strip()
        if stderr:  # verbose output: its last lines say what went wrong
            err = " | ".join(err.splitlines()[-3:])
        raise Failed(f"curl status {p.returncode}: {err[:300]}")
    return (p.stdout.split(), p.stderr) if stderr else p.stdout.split()


def tls_connections(verbose):
    """The "version / cipher" of every TLS connection in curl's verbose
    output, and on how many of them curl offered an earlier session."""
    used = re.findall(r"^\* SSL connection using (\S+) / (\S+)", verbose, re.M)
    resumed = len(re.findall(r"^\* SSL re-using session ID", verbose, re.M))
    return [f"{v} / {c}" for v, c in used], resumed


def url(srv, path):
    return f"ftp://127.0.0.1:{srv.port}/%2F{path.lstrip('/')}"


class Bench:
    def __init__(self, a):
        self.a = a
        self.work = None
        self.results = {r[0]: {} for r in ROWS}   # row -> server -> [value or None]
        self.errors = {r[0]: {} for r in ROWS}    # row -> server -> [text]
        self.loopback = []
        self.logdir = None
        self.tls = None        # (certificate, key) for the protected scenarios
        self.negotiated = {}   # server -> {"version / cipher": connections}

    # ---- data ----

    def prepare(self):
        base = self.a.dir or None
        self.work = tempfile.mkdtemp(prefix="zeld-bench-", dir=base)
        os.chmod(self.work, 0o755)
        d = self.data = os.path.join(self.work, "data")
        os.makedirs(os.path.join(d, "small"))
        os.makedirs(os.path.join(d, "tiny"))
        os.makedirs(os.path.join(d, "list"))
        up = os.path.join(d, "up")
        os.makedirs(up)
        pw = pwd.getpwnam(USER)
        os.chown(up, pw.pw_uid, pw.pw_gid)
        rnd = random.Random(9)
        need = set(self.a.only)
        if need & BIG_SCENARIOS:
            block = rnd.randbytes(1 << 20)
            with open(os.path.join(d, "big.bin"), "wb") as f:
                for _ in range(self.a.big_mib):
                    f.write(block)
        nsmall = self.a.small if "small_retr" in need else 2
        for i in range(nsmall):
            with open(os.path.join(d, "small", f"f{i:05d}"), "wb") as f:
                f.write(rnd.randbytes(SMALL_SIZE))
        for i in range(LIST_SMALL):
            with open(os.path.join(d, "tiny", f"t{i:02d}"), "wb") as f:
                f.write(b"x" * 100)
        if "mlsd_2k" in need:
            os.makedirs(os.path.join(d, "mlsd"))
            for i in range(MLSD_ENTRIES):
                open(os.path.join(d, "mlsd", f"entry-{i:05d}.dat"), "wb").close()
        if "list_10k" in need:
            for i in range(self.a.list):
                open(os.path.join(d, "list", f"entry-{i:05d}.dat"), "wb").close()
        for root, dirs, files in os.walk(d):
            for n in dirs:
                os.chmod(os.path.join(root, n), 0o755)
        if need & TLS_SCENARIOS:
            self.make_certificate()
        # The data just written is on its way to the disk: the kernel's
        # writeback of it would otherwise run beside whichever server happens
        # to be measured then (it halved some uploads).
        os.sync()

    def make_certificate(self):
        """One RSA key and self-signed certificate (PEM) for every server of
        the run, outside the directory the servers serve."""
        d = os.path.join(self.work, "tls")
        os.makedirs(d, mode=0o700)
        crt, key = os.path.join(d, "server.crt"), os.path.join(d, "server.key")
        p = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                            "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", crt],
                           capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit(f"bench: openssl req failed: {p.stderr.strip()[:300]}")
        os.chmod(key, 0o600)
        self.tls = (crt, key)

    def cleanup(self):
        if self.work and not self.a.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    # ---- scenarios: each returns {row: value} or raises Failed ----

    def big_size(self):
        return self.a.big_mib << 20

    def sc_retr_big(self, srv):
        path = os.path.join(self.data, "big.bin")
        t = self.a.big_mib / 5 + 60  # no slower than 5 MiB/s
        busy = []
        out = curl(["-o", "/dev/null", "-w", "%{size_download} %{time_total} %{time_pretransfer}",
                    url(srv, path)], t, cpu=busy)
        size, total, pre = int(out[0]), float(out[1]), float(out[2])
        if size != self.big_size():
            raise Failed(f"curl got {size} bytes of {self.big_size()}")
        curl_mbps = size / max(total - pre, 1e-6) / 1e6
        res = {"retr_big_curl": curl_mbps, "retr_big_curl_cpu": busy[0]}
        r = client(srv, ["retr", path], t)
        if r.get("ok") != "1":
            res["retr_big_light"] = Failed(r.get("error", "?"))
        elif int(r["bytes"]) != self.big_size():
            res["retr_big_light"] = Failed(f"got {r['bytes']} bytes")
        else:
            res["retr_big_light"] = float(r["mbps"])
        return res

    def uploaded(self, path):
        try:
            size = os.stat(path).st_size
        except OSError:
            size = -1
        try:
            os.unlink(path)
        except OSError:
            pass
        return size

    def sc_stor_big(self, srv):
        src = os.path.join(self.data, "big.bin")
        dst = os.path.join(self.data, "up", f"{srv.name}.bin")
        t = self.a.big_mib / 5 + 60
        out = {}
        self.uploaded(dst)
        try:
            busy = []
            w = curl(["-T", src, "-w", "%{size_upload} %{time_total} %{time_pretransfer}", url(srv, dst)], t,
                     cpu=busy)
            size = self.uploaded(dst)
            out["stor_big_curl_cpu"] = busy[0]
            if size != self.big_size():
                out["stor_big_curl"] = Failed(f"file on disk has {size} bytes after curl upload")
            else:
                out["stor_big_curl"] = int(w[0]) / max(float(w[1]) - float(w[2]), 1e-6) / 1e6
        except Failed as e:
            self.uploaded(dst)
            out["stor_big_curl"] = out["stor_big_curl_cpu"] = e
        r = client(srv, ["stor", dst, self.big_size()], t)
        size = self.uploaded(dst)
        if r.get("ok") != "1":
            out["stor_big_light"] = Failed(r.get("error", "?"))
        elif size != self.big_size():
            out["stor_big_light"] = Failed(f"file on disk has {size} bytes after upload")
        else:
            out["stor_big_light"] = float(r["mbps"])
        return out

    def tls_curl(self, srv, args, timeout, tls13=False, cpu=None):
        """curl over explicit TLS (AUTH TLS, PBSZ 0, PROT P): TLS 1.2 with the
        pinned cipher suite, or with tls13 TLS 1.3 and curl's own suites; the
        words of its -w. Fails unless the control and the data connection
        were both TLS and every connection used the same version and suite;
        over TLS 1.2 also unless curl offered the control connection's
        session on the data connection (over TLS 1.3 curl can only offer a
        ticket the server sent: without one the data connection makes a full
        handshake, which the table notes); notes what was negotiated. cpu:
        as for curl()."""
        if tls13:
            pin = ["--tlsv1.3"]
            if self.a.tls13_ciphers:
                pin += ["--tls13-ciphers", self.a.tls13_ciphers]
        else:
            pin = ["--tls-max", TLS_MAX]
            if self.a.tls_ciphers:
                pin += ["--ciphers", self.a.tls_ciphers]
        words, verbose = curl(["-v", "--ssl-reqd", "-k"] + pin + args, timeout, stderr=True, cpu=cpu)
        used, resumed = tls_connections(verbose)
        if len(used) < 2:
            raise Failed(f"curl reports {len(used)} TLS connection(s), not control and data")
        if len(set(used)) != 1:
            raise Failed(f"connections negotiated differently: {', '.join(used)}")
        if resumed < 1 and not tls13:
            raise Failed("curl did not offer the control connection's TLS session on the data connection")
        if not used[0].startswith("TLSv1.3" if tls13 else "TLSv1.2"):
            raise Failed(f"negotiated {used[0]}")
        self.note_tls(srv, "curl" if resumed else "curl, no session offered on the data connection", used[0],
                      len(used))
        return words

    def note_tls(self, srv, who, params, count):
        seen = self.negotiated.setdefault(srv.name, {})
        key = (who, params)
        seen[key] = seen.get(key, 0) + count

    def tls_retr(self, srv, tls13):
        """(MB/s, curl's own CPU use) of one protected download."""
        path = os.path.join(self.data, "big.bin")
        t = self.a.big_mib / 5 + 60
        busy = []
        out = self.tls_curl(srv, ["-o", "/dev/null", "-w", "%{size_download} %{time_total} %{time_pretransfer}",
                                  url(srv, path)], t, tls13, busy)
        size, total, pre = int(out[0]), float(out[1]), float(out[2])
        if size != self.big_size():
            raise Failed(f"curl got {size} bytes of {self.big_size()}")
        return size / max(total - pre, 1e-6) / 1e6, busy[0]

    def tls_stor(self, srv, tls13):
        """(MB/s, curl's own CPU use) of one protected upload."""
        src = os.path.join(self.data, "big.bin")
        dst = os.path.join(self.data, "up", f"{srv.name}.bin")
        t = self.a.big_mib / 5 + 60
        self.uploaded(dst)
        busy = []
        try:
            w = self.tls_curl(srv, ["-T", src, "-w", "%{size_upload} %{time_total} %{time_pretransfer}",
                                    url(srv, dst)], t, tls13, busy)
        finally:
            size = self.uploaded(dst)
        if size != self.big_size():
            raise Failed(f"file on disk has {size} bytes after the upload")
        return int(w[0]) / max(float(w[1]) - float(w[2]), 1e-6) / 1e6, busy[0]

    def sc_tls_retr_big(self, srv):
        mbps, busy = self.tls_retr(srv, False)
        return {"tls_retr_big": mbps, "tls_retr_big_cpu": busy}

    def sc_tls_stor_big(self, srv):
        mbps, busy = self.tls_stor(srv, False)
        return {"tls_stor_big": mbps, "tls_stor_big_cpu": busy}

    def sc_tls13_retr_big(self, srv):
        mbps, busy = self.tls_retr(srv, True)
        return {"tls13_retr_big": mbps, "tls13_retr_big_cpu": busy}

    def sc_tls13_stor_big(self, srv):
        mbps, busy = self.tls_stor(srv, True)
        return {"tls13_stor_big": mbps, "tls13_stor_big_cpu": busy}

    def sc_tls_handshake(self, srv):
        d = self.a.duration
        r = client(srv, ["tls_login", self.a.handshake_clients, d, self.a.handshake_tls, self.a.handshake_groups],
                   d + 60)
        if r.get("ok") != "1":
            raise Failed(r.get("error", "?"))
        out = {"tls_handshake_cpu": float(r["client_cpu_pct"]), "tls_handshake_failed": float(r["failed"])}
        if int(r["sessions"]) > 0:
            out["tls_handshake"] = float(r["rate"])
            self.note_tls(srv, "handshake row", r["tls"].replace("/", " / "), int(r["sessions"]))
        else:
            out["tls_handshake"] = Failed(f"no session completed; {r.get('errors', '')}")
        if int(r["failed"]) > 0:
            out["_note"] = f"{r['failed']} failed: {r.get('errors', '')}"
        return out

    def sc_small_retr(self, srv):
        n = self.a.small * self.a.small_passes
        r = client(srv, ["small", os.path.join(self.data, "small"), self.a.small, SMALL_SIZE, self.a.small_passes],
                   30 + n * 0.5)
        if r.get("ok") != "1":
            raise Failed(f"after {r.get('done', '?')} of {n}: {r.get('error', '?')}")
        return {"small_retr": float(r["ops"])}

    def sc_list_10k(self, srv):
        r = client(srv, ["list", os.path.join(self.data, "list"), self.a.list], 120)
        if r.get("ok") != "1":
            raise Failed(r.get("error", "?"))
        return {"list_10k": float(r["secs"])}

    def sc_mlsd_2k(self, srv):
        # zeld names the directory beneath its root, the peers by its path
        path = "/mlsd" if srv.name in ZELDS else os.path.join(self.data, "mlsd")
        r = client(srv, ["mlsd", path, MLSD_ENTRIES, MLSD_REPEAT], 120)
        if r.get("ok") != "1":
            raise Failed(r.get("error", "?"))
        return {"mlsd_2k": float(r["secs"])}

    def concurrent(self, srv, n, key):
        d = self.a.duration
        cpu0 = process_cpu(srv.proc.pid)
        r = client(srv, ["concurrent", n, d, os.path.join(self.data, "tiny"),
                         os.path.join(self.data, "small", "f00000"), SMALL_SIZE], d + 90)
        out = {f"{key}_rate": float(r["rate"]), f"{key}_failed": float(r["failed"])}
        if f"{key}_client_cpu" in SCENARIOS[f"concurrent_{n}"] and "client_cpu_pct" in r:
            out[f"{key}_client_cpu"] = float(r["client_cpu_pct"])
            cpu1 = process_cpu(srv.proc.pid)
            if isinstance(srv, Zeld) and cpu0 is not None and cpu1 is not None:
                out[f"{key}_server_cpu"] = 100 * (cpu1 - cpu0) / max(float(r["secs"]), 1e-6)
            else:
                out[f"{key}_server_cpu"] = NOT_MEASURED
        if int(r["sessions"]) > 0:
            out[f"{key}_p99"] = float(r["p99_ms"])
        else:
            out[f"{key}_p99"] = Failed(f"no session completed; {r.get('errors', '')}")
        if int(r["failed"]) > 0:
            out["_note"] = f"{r['failed']} failed: {r.get('errors', '')}"
        return out

    def sc_concurrent_50(self, srv):
        return self.concurrent(srv, 50, "c50")

    def sc_concurrent_200(self, srv):
        return self.concurrent(srv, 200, "c200")

    def sc_login_rate(self, srv, row="login_rate"):
        r = client(srv, ["login", self.a.duration], self.a.duration + 60)
        out = {row: float(r["rate"])}
        if int(r["failed"]) > 0:
            out["_note"] = f"{r['failed']} failed logins: {r.get('errors', '')}"
        return out

    def users_file(self):
        """A users file whose one account is the benchmark's, with a
        yescrypt hash made by zeld's own action (it wins over zeld:user)."""
        path = os.path.join(self.work, "zeld-users.ini")
        if not os.path.exists(path):
            ini = os.path.join(self.work, "zeld-users-action.ini")
            with open(ini, "w") as f:
                f.write(f"[zeld]\nusers_file={path}\n")
            subprocess.run([ZELD, "-q", "-c", ini, "-s", f"user_add={USER}"], input=PASSWORD + "\n", text=True,
                           check=True, capture_output=True)
        return path

    def sc_login_users(self, srv):
        return self.sc_login_rate(srv, "login_rate_users")

    def hold(self, srv, n, with_transfer):
        f = os.path.join(self.data, "small", "f00001") if with_transfer else "-"
        return client(srv, ["hold", n, srv.proc.pid, f, SMALL_SIZE, 2], 120 + n * 0.1)

    def sc_idle_mem(self, srv):
        n = self.a.idle
        r = self.hold(srv, n, True)
        if r.get("ok") != "1":
            raise Failed(f"held {r.get('held', '?')} of {n}, {r.get('noop_ok', '?')} answered NOOP: "
                         f"{r.get('error', '?')}")
        return {"idle_pss": float(r["pss_kib"]), "idle_rss": float(r["rss_kib"])}

    def sc_sessions(self, srv):
        n = self.a.sessions
        r = self.hold(srv, n, False)
        held = min(int(r.get("held", 0)), int(r.get("noop_ok", 0)))
        out = {"sessions_held": float(held)}
        if held > 0:
            out["sessions_pss"] = float(r["pss_kib"])
        else:
            out["sessions_pss"] = Failed("no session held")
        if r.get("ok") != "1":
            out["_note"] = f"held {r.get('held')} of {n}, {r.get('noop_ok')} answered NOOP: {r.get('error', '?')}"
        return out

    def sc_scale(self, srv):
        n = self.a.scale
        with kernel_limits(n):
            r = client(srv, ["mass", n, srv.proc.pid, 2], 300 + n * 0.01)
        held = min(int(r.get("held", 0)), int(r.get("noop_ok", 0)))
        out = {"scale_held": float(held)}
        if held > 0:
            out["scale_pss"] = float(r["pss_kib"])
            out["scale_noop"] = float(r["noop_ms"])
        if int(r.get("closed", 0)) == held > 0:
            out["scale_closed"] = float(r["stop_closed_secs"])
        if float(r.get("stop_exit_secs", -1)) >= 0:
            out["scale_exit"] = float(r["stop_exit_secs"])
        if r.get("ok") != "1":
            out["_note"] = (f"held {r.get('held')} of {n}, {r.get('noop_ok')} answered NOOP, {r.get('closed')} "
                            f"closed by the stop: {r.get('error', '?')}")
        return out

    # ---- the run ----

    def loopback_tcp(self):
        iperf = os.path.join(PEERS, "usr/bin/iperf3")
        env = peer_env()
        srv = subprocess.Popen([iperf, "-s", "-1", "-B", "127.0.0.1", "-p", str(IPERF_PORT)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                               start_new_session=True)
        try:
            time.sleep(0.5)
            p = subprocess.run([iperf, "-c", "127.0.0.1", "-p", str(IPERF_PORT), "-t", str(self.a.iperf_secs),
                                "-J"], capture_output=True, text=True, env=env, timeout=self.a.iperf_secs + 30)
            j = json.loads(p.stdout)
            mbps = j["end"]["sum_received"]["bits_per_second"] / 8 / 1e6
            self.loopback.append(mbps)
            log(f"  loopback TCP (iperf3): {mbps:.0f} MB/s")
        except (subprocess.TimeoutExpired, ValueError, KeyError) as e:
            log(f"  loopback TCP (iperf3) failed: {e}")
        finally:
            try:
                os.killpg(srv.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            srv.wait()

    def record(self, srv, rows, out, err=None):
        for row in rows:
            v = out.get(row) if out else None
            if v is NOT_MEASURED:
                continue
            if isinstance(v, Failed):
                self.results[row].setdefault(srv, []).append(None)
                self.errors[row].setdefault(srv, []).append(str(v))
            elif v is None:
                self.results[row].setdefault(srv, []).append(None)
                self.errors[row].setdefault(srv, []).append(err or "no result")
            else:
                self.results[row].setdefault(srv, []).append(v)

    def run_one(self, scenario, cls, rnd):
        srv = cls(self.work, tls=self.tls if scenario in TLS_SCENARIOS else None)
        if scenario in CONFINED_SCENARIOS and issubclass(cls, Zeld):
            srv.root_dir = self.data
        if scenario in USERS_SCENARIOS and issubclass(cls, Zeld):
            srv.users_file = self.users_file()
        rows = SCENARIOS[scenario]
        logpath = os.path.join(self.logdir, f"{srv.name}-{scenario}-r{rnd}.log")
        out, err = None, None
        t0 = time.monotonic()
        try:
            srv.start(logpath)
            out = getattr(self, "sc_" + scenario)(srv)
        except Failed as e:
            err = str(e)
        except Exception as e:  # a harness fault must not stop the other rows
            err = f"{type(e).__name__}: {e}"
        finally:
            srv.stop()
        self.record(srv.name, rows, out, err)
        shown = ", ".join(f"{r}={'FAIL' if isinstance(out.get(r), Failed) else fmt(out.get(r))}"
                          for r in rows) if out else f"FAILED: {err}"
        note = ""
        if out:
            fails = [str(v) for v in out.values() if isinstance(v, Failed)]
            if out.get("_note"):
                fails.append(out["_note"])
            if fails:
                note = "  [" + "; ".join(fails)[:300] + "]"
        log(f"  {scenario:15s} {srv.name:9s} {shown}{note}  ({time.monotonic() - t0:.1f} s)")
        time.sleep(0.3)

    def run(self):
        stamp = time.strftime("%Y%m%d-%H%M%S")
        outdir = os.path.join(BENCH, "results")
        os.makedirs(outdir, exist_ok=True)
        self.logdir = os.path.join(outdir, f"{stamp}-logs")
        os.makedirs(self.logdir)
        self.prepare()
        log(f"data in {self.work}; logs in {self.logdir}")
        servers = [SERVERS[s] for s in self.a.servers]
        t_start = time.monotonic()
        for rnd in range(1, self.a.rounds + 1):
            log(f"round {rnd}/{self.a.rounds}")
            if self.a.loopback:
                self.loopback_tcp()
            k = (rnd - 1) % len(servers)
            order = servers[k:] + servers[:k]
            for sc in self.a.only:
                for cls in order:
                    if sc == "sessions" and not issubclass(cls, Zeld) and not self.a.sessions_peers:
                        continue
                    if sc == "scale" and not issubclass(cls, Zeld):
                        continue  # a process per session: not a hundred thousand of them
                    if sc == "mlsd_2k" and cls is Vsftpd:
                        continue  # no MLSD
                    if sc in USERS_SCENARIOS and cls.name != "zeld":
                        continue  # zeld's users file
                    self.run_one(sc, cls, rnd)
        elapsed = time.monotonic() - t_start
        table = self.table(elapsed)
        print()
        print(table)
        with open(os.path.join(outdir, f"{stamp}.md"), "w") as f:
            f.write(table + "\n")
        with open(os.path.join(outdir, f"{stamp}.json"), "w") as f:
            json.dump({"args": vars(self.a), "results": self.results, "errors": self.errors,
                       "loopback_mbps": self.loopback,
                       "negotiated": {n: {f"{who}: {k}": c for (who, k), c in v.items()}
                                      for n, v in self.negotiated.items()}}, f, indent=1)
        log(f"\nresults: {outdir}/{stamp}.md (and .json); server logs: {self.logdir}")

    def table(self, elapsed):
        names = self.a.servers
        peers = [n for n in names if n not in ZELDS]
        base = "zeld" in names and "zeld-base" in names
        fmtargs = {"mlsd": MLSD_ENTRIES, "small": self.a.small, "passes": self.a.small_passes, "list": self.a.list, "idle": self.a.idle, "sessions": self.a.sessions, "scale": self.a.scale,
                   "hs": self.a.handshake_clients}
        head = ["scenario", "unit"] + names + (["zeld vs best peer"] if "zeld" in names and peers else []) + \
            (["zeld-base vs best peer", "zeld vs zeld-base"] if base and peers else ["zeld vs zeld-base"] if base else [])
        lines = [
            f"zeld benchmark: {self.a.rounds} round(s), medians{' (min-max)' if self.a.spread else ''}; "
            f"big files {self.a.big_mib} MiB; "
            f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {elapsed / 60:.1f} min",
            "ratio = zeld vs the best peer, oriented so that > 1 means zeld is better "
            "(throughput: zeld / best; time, latency, memory: best / zeld)",
            "",
            "| " + " | ".join(head) + " |",
            "|" + "---|" * len(head),
        ]
        wanted = {r for sc in self.a.only for r in SCENARIOS[sc]}
        for key, label, unit, better, ratio_ok in ROWS:
            if key not in wanted:
                continue
            meds = {}
            cells = []
            for n in names:
                vals = self.results[key].get(n)
                if not vals:
                    cells.append("-")
                    continue
                good = [v for v in vals if v is not None]
                bad = len(vals) - len(good)
                if good:
                    meds[n] = statistics.median(good)
                    cell = fmt(meds[n], unit)
                    if self.a.spread and len(good) > 1:
                        cell += f" ({fmt(min(good), unit)}-{fmt(max(good), unit)})"
                    if bad:
                        cell += f" ({bad}/{len(vals)} failed)"
                else:
                    cell = f"FAILED ({bad}/{len(vals)})"
                cells.append(cell)
            if "zeld" in names and peers:
                cells.append(ratio(meds, peers, better) if ratio_ok else "-")
            if base and peers:
                cells.append(ratio(meds, peers, better, "zeld-base") if ratio_ok else "-")
            if base:
                cells.append(ratio(meds, ["zeld-base"], better) if ratio_ok else "-")
            lines.append("| " + " | ".join([label.format(**fmtargs), unit] + cells) + " |")
        if self.loopback:
            lb = statistics.median(self.loopback)
            lines.append("")
            extra = ""
            zl = [v for v in self.results["retr_big_light"].get("zeld", []) if v is not None]
            if zl:
                extra = f"; zeld retr_big (light client) = {100 * statistics.median(zl) / lb:.0f} % of it"
            lines.append(f"loopback TCP (iperf3, one stream): {lb:.0f} MB/s{extra}")
        if self.negotiated:
            lines.append("")
            kinds = []
            if {"tls_retr_big", "tls_stor_big"} & set(self.a.only):
                kinds.append(f"tls_: TLS {TLS_MAX} and {self.a.tls_ciphers} pinned in curl" if self.a.tls_ciphers
                             else f"tls_: at most TLS {TLS_MAX}, curl's default cipher suites")
            if {"tls13_retr_big", "tls13_stor_big"} & set(self.a.only):
                kinds.append("tls13_: TLS 1.3, " + (f"suites {self.a.tls13_ciphers} pinned in curl"
                                                     if self.a.tls13_ciphers else "curl's default suites"))
            if "tls_handshake" in self.a.only:
                hs = "any version" if self.a.handshake_tls == "any" else f"TLS {self.a.handshake_tls}"
                kinds.append(f"handshake row: {hs}, groups {self.a.handshake_groups or 'of the system configuration'}"
                             ", full handshakes")
            lines.append(f"negotiated ({'; '.join(kinds)}; curl's control and data connections as curl reports "
                         "them):")
            for n in names:
                if n in self.negotiated:
                    lines.append(f"- {n}: " + ", ".join(f"{k} ({c} connections, {who})"
                                                        for (who, k), c in sorted(self.negotiated[n].items())))
        # Failed runs, one line per server and scenario.
        errs = []
        for sc in self.a.only:
            for n in names:
                texts = []
                for key in SCENARIOS[sc]:
                    texts += self.errors[key].get(n, [])
                if texts:
                    runs = max(len(self.errors[key].get(n, [])) for key in SCENARIOS[sc])
                    errs.append(f"- {sc} / {n}: {runs} of {self.a.rounds} run(s) failed; first: {texts[0][:240]}")
        if errs:
            lines.append("")
            lines.append("failed runs:")
            lines.extend(errs)
        return "\n".join(lines)


def fmt(v, unit=""):
    if v is None or v is NOT_MEASURED:
        return "-"
    if isinstance(v, Failed):
        return "FAIL"
    if unit == "count":
        return f"{v:.0f}"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def ratio(meds, peers, better, who="zeld"):
    z = meds.get(who)
    p = [meds[n] for n in peers if n in meds]
    if z is None or not p:
        return "-"
    if better == HIGHER:
        best = max(p)
        return f"{z / best:.2f}" if best > 0 else "-"
    best = min(p)
    return f"{best / z:.2f}" if z > 0 else "-"


def on_term(signum, frame):
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description="zeld vs vsftpd and pure-ftpd on loopback")
    ap.add_argument("--quick", action="store_true", help="small sizes and one round: a smoke run")
    ap.add_argument("--rounds", type=int, help="rounds (default 3, --quick 1)")
    ap.add_argument("--only", help="comma-separated scenarios: " + ",".join(SCENARIOS) + " (concurrent = both)")
    ap.add_argument("--servers", default="zeld,vsftpd,pure-ftpd", help="comma-separated servers")
    ap.add_argument("--big-mib", type=int, help="size of the big transfers in MiB (default 1024)")
    ap.add_argument("--sessions", type=int, help="sessions held at once (default 10000)")
    ap.add_argument("--scale", type=int, help="sessions of the scale scenario (default 100000; --quick 20000)")
    ap.add_argument("--sessions-peers", action="store_true",
                    help="run the sessions scenario against the peers too (thousands of processes)")
    ap.add_argument("--dir", help="where the temporary data directory goes (default $TMPDIR or /tmp)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary data directory")
    ap.add_argument("--tls-ciphers", default=TLS_CIPHERS,
                    help=f"OpenSSL cipher list curl offers in the tls_ scenarios (default {TLS_CIPHERS}; "
                         "empty: curl's default)")
    ap.add_argument("--tls13-ciphers", default="",
                    help="TLS 1.3 suites curl offers in the tls13_ scenarios (default: curl's own list)")
    ap.add_argument("--handshake-clients", type=int, default=HANDSHAKE_CLIENTS,
                    help=f"client processes of tls_handshake (default {HANDSHAKE_CLIENTS})")
    ap.add_argument("--handshake-groups", default=HANDSHAKE_GROUPS,
                    help=f"key-exchange groups the tls_handshake client offers (default {HANDSHAKE_GROUPS}; "
                         "empty: the system's OpenSSL configuration)")
    ap.add_argument("--handshake-tls", default="any", choices=["any", "1.2", "1.3"],
                    help="TLS version the tls_handshake client allows (default any: the newest both offer)")
    ap.add_argument("--spread", action="store_true", help="show each cell's range over the rounds beside its median")
    ap.add_argument("--build", default="build",
                    help="build directory with zeld, relative to the source tree (default build); the client, "
                         "the peers and the results go to its bench/")
    ap.add_argument("--baseline",
                    help="build directory of a second zeld (an earlier build), run beside the first as zeld-base "
                         "in the same rounds; the table gains its ratios")
    ap.add_argument("--no-loopback", dest="loopback", action="store_false", help="skip the iperf3 measurement")
    a = ap.parse_args()
    set_build(a.build)
    if not 1 <= a.handshake_clients <= 64:
        ap.error("--handshake-clients must be 1..64")

    q = a.quick
    a.rounds = a.rounds or (1 if q else 3)
    a.big_mib = a.big_mib or (64 if q else 1024)
    a.small = 100 if q else 500
    a.small_passes = 1 if q else 5
    a.list = 2000 if q else 10000
    a.duration = 2.0 if q else 5.0
    a.idle = 100 if q else 500
    a.sessions = a.sessions or (1000 if q else 10000)
    a.scale = a.scale or (20000 if q else 100000)
    a.iperf_secs = 1 if q else 3
    a.servers = [s.strip() for s in a.servers.split(",") if s.strip()]
    if a.baseline:
        global ZELD_BASE
        ZELD_BASE = os.path.join(ROOT, a.baseline, "zeld")
        if not os.access(ZELD_BASE, os.X_OK):
            ap.error(f"--baseline: no zeld in {a.baseline}")
        if "zeld-base" not in a.servers:
            a.servers.insert(a.servers.index("zeld") + 1 if "zeld" in a.servers else 0, "zeld-base")
    elif "zeld-base" in a.servers:
        ap.error("zeld-base needs --baseline")
    for s in a.servers:
        if s not in SERVERS:
            ap.error(f"unknown server {s}")
    only = [s.strip() for s in (a.only or ",".join(SCENARIOS)).split(",") if s.strip()]
    a.only = []
    for s in only:
        names = ["concurrent_50", "concurrent_200"] if s == "concurrent" else [s]
        for n in names:
            if n not in SCENARIOS:
                ap.error(f"unknown scenario {s} (known: {', '.join(SCENARIOS)}, concurrent)")
            if n not in a.only:
                a.only.append(n)
    a.only.sort(key=list(SCENARIOS).index)
    # The loopback limit goes with the big transfers.
    a.loopback = a.loopback and ("retr_big" in a.only or "stor_big" in a.only)

    # Many sessions need many descriptors, in the client and in zeld.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for want in (1 << 20, 65536, hard):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            break
        except (ValueError, OSError):
            continue
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if nofile < a.sessions + 1000:
        a.sessions = max(100, nofile - 1000)
        log(f"open-file limit is {nofile}: holding {a.sessions} sessions instead")
    # zeld holds every session of the scale scenario in one process (the
    # client spreads them over processes of its own)
    if "scale" in a.only and nofile < a.scale + 100:
        log(f"open-file limit is {nofile} (a process may not raise it here): scale holds {nofile - 100} "
            f"sessions instead of {a.scale}")
        a.scale = max(100, nofile - 100)

    become_subreaper()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_term)
    b = Bench(a)
    try:
        b.run()
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    finally:
        b.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
