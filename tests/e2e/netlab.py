"""A small cluster in network namespaces for the end-to-end tests: a switch
namespace with a bridge, a balancer namespace running HAProxy with the
configuration of etc/haproxy/zeld.cfg, one namespace per zeld node and one
for the clients. Everything lives in namespaces named after the test
process (zc<pid>x<n>-...), so parallel runs cannot meet. A run that gets
SIGTERM cleans up before it ends; what a run killed outright leaves behind
(namespaces, daemons in them, its temporary folder zeld-cluster-<pid>-...)
the next run removes. Nothing touches the host's own
network: the bridge and every address live inside the namespaces, so the
range below cannot clash with one the host uses.

Addresses (10.77.0.0/24 on the bridge):
  balancer 10.77.0.1, nodes 10.77.0.11-13,
  clients 10.77.0.101-120 (PASV answers them with the balancer's address)
  and 10.77.0.201-210 (10.77.0.128/25: PASV sends them to the node itself).
"""
import atexit
import csv
import ctypes
import hashlib
import io
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from zeldtest import ROOT, SLOW, ZELD_BIN, listens_on, write_ini

NETNS_DIR = "/run/netns"
BALANCER = "10.77.0.1"
NODE_ADDRS = ["10.77.0.11", "10.77.0.12", "10.77.0.13"]
CLIENT_ADDRS = ["10.77.0.%d" % i for i in range(101, 121)]
DIRECT_NET = "10.77.0.128/25"
DIRECT_ADDRS = ["10.77.0.%d" % i for i in range(201, 211)]
FTP_PORT = 21
FTPS_PORT = 990
HEALTH_PORT = 8021
# each node's passive range, as in the balancer's sample configuration
PASV_RANGES = [(30000, 30049), (30100, 30149), (30200, 30249)]
SAMPLE_CFG = os.path.join(ROOT, "etc", "haproxy", "zeld.cfg")

_PREFIX_RE = re.compile(r"^zc(\d+)x(\d+)-")
TMP_PREFIX = "zeld-cluster-"
_TMP_RE = re.compile(r"^%s(\d+)-" % TMP_PREFIX)
_seq = 0
_seq_lock = threading.Lock()
# the namespaces and temporary folders this process made: names that carry
# our pid but are not here are a dead run's that had the same pid
_made_here = set()
# labs that are up, for the clean-up on SIGTERM
_live_labs = []
_prev_term = None

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def enter_netns(name):
    """Moves the calling thread (only it) into network namespace name:
    sockets it makes from then on belong there."""
    fd = os.open(os.path.join(NETNS_DIR, name), os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, _CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "setns %s: %s" % (name, os.strerror(e)))
    finally:
        os.close(fd)


def _ip(*args, check=True):
    r = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))
    return r


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _ns_pids(ns):
    r = _ip("netns", "pids", ns, check=False)
    return [int(p) for p in r.stdout.split() if p.isdigit()]


def _stale(pid, name):
    """True when name belongs to a run that is gone: its process has ended,
    or the pid is ours now and this process did not make name."""
    if pid == os.getpid():
        return name not in _made_here
    return not _alive(pid)


def _kill_ns(ns):
    for pid in _ns_pids(ns):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return _ip("netns", "del", ns, check=False)


def sweep_stale():
    """Removes what runs that are gone (killed ones) left behind: their
    namespaces, with whatever still runs inside them, then their temporary
    folders."""
    try:
        names = os.listdir(NETNS_DIR)
    except OSError:
        names = []
    for ns in names:
        m = _PREFIX_RE.match(ns)
        if m and _stale(int(m.group(1)), ns):
            _kill_ns(ns)
    top = tempfile.gettempdir()
    try:
        names = os.listdir(top)
    except OSError:
        names = []
    for name in names:
        m = _TMP_RE.match(name)
        path = os.path.join(top, name)
        if m and _stale(int(m.group(1)), path) and os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)


def make_tmpdir():
    """A temporary folder for a lab, named after this process so that the
    next run can remove it should this one be killed."""
    td = tempfile.TemporaryDirectory(prefix="%s%d-" % (TMP_PREFIX, os.getpid()))
    _made_here.add(td.name)
    return td


def why_unavailable():
    """Why the lab cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    for tool in ("ip", "haproxy", "lftp", "curl"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    if not os.path.exists(SAMPLE_CFG):
        return "no %s" % SAMPLE_CFG
    probe = "zc%dx0-probe" % os.getpid()
    _made_here.add(probe)
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return "ip netns add fails: %s" % r.stderr.strip()
    _ip("netns", "del", probe, check=False)
    return None


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def tree_sums(top):
    """{relative path: sha256} of every file under top."""
    out = {}
    for d, _, files in os.walk(top):
        for name in files:
            p = os.path.join(d, name)
            out[os.path.relpath(p, top)] = sha256_file(p)
    return out


def node_of_port(port):
    """The index of the node whose passive range holds port, or None."""
    for i, (lo, hi) in enumerate(PASV_RANGES):
        if lo <= port <= hi:
            return i
    return None


class Proc:
    """A process started in a namespace, with its output in a file."""

    def __init__(self, ns, argv, out_path):
        self.out_path = out_path
        # appended: a node that starts again keeps its first run's output
        self._out = open(out_path, "a")
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=subprocess.STDOUT)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def wait_listening(self, ports, timeout):
        """True once the process listens on every port (in its namespace)."""
        deadline = time.monotonic() + timeout
        return all(listens_on(self.pid, p, timeout=max(0.0, deadline - time.monotonic()), proc=self.proc)
                   for p in ports)

    def send(self, sig):
        if self.running():
            self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends sig (unless sent already) and waits; kills after timeout.
        The exit status (negative: the signal that ended it)."""
        if self.proc.poll() is None:
            if sig is not None:
                self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        return self.proc.returncode

    def output(self):
        if not self._out.closed:
            self._out.flush()
        with open(self.out_path, errors="replace") as f:
            return f.read()


class Node:
    """One zeld node: its own configuration, log, login file and transfer
    log; the served folder and the users file are the cluster's."""

    def __init__(self, lab, index):
        self.lab = lab
        self.index = index
        self.name = "node%d" % (index + 1)
        self.ns = lab.ns(self.name)
        self.addr = NODE_ADDRS[index]
        self.dir = os.path.join(lab.tmp, self.name)
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o755)
        self.ini = os.path.join(self.dir, "zeld.ini")
        self.login_file = os.path.join(self.dir, "login.log")
        self.xferlog = os.path.join(self.dir, "xfer.log")
        lo, hi = PASV_RANGES[index]
        z = {
            "ftp_server_addr": self.addr, "ftp_server_port": str(FTP_PORT),
            "passive_begin_port": str(lo), "passive_end_port": str(hi),
            "root_dir": lab.shared, "users_file": lab.users, "run_as_user": lab.run_as,
            "umask": "022", "idle_session_timeout": "120",
        }
        if lab.tls:
            # explicit TLS with one certificate for the whole cluster; a data
            # connection must resume its control connection's session, which
            # only the node that holds the session can do
            z.update({"ftps_explicit": "1", "ftps_key_file": lab.tls[0], "ftps_crt_file": lab.tls[1],
                      "tls_session_reuse": "require",
                      "ftps_server_addr": self.addr, "ftps_server_port": str(FTPS_PORT)})
        z.update({
            # PASV: the node's own address for the network that reaches the
            # nodes directly, the balancer's for everyone else
            "passive_address": "%s=%s,%s" % (DIRECT_NET, self.addr, BALANCER),
            "proxy_protocol": "v2", "proxy_trusted": BALANCER,
            "health_port": str(HEALTH_PORT), "health_addr": self.addr,
            "drain_time": str(lab.drain_time),
        })
        self.sections = {
            "zeld": z,
            "login": {"login_fail_count": "3", "login_fail_wait_m": "5", "login_file": self.login_file},
            "log": {"file_dir": self.dir, "file": "zeld.log", "file_mode": "a", "level": "info",
                    "xferlog_file": self.xferlog},
        }
        self.proc = None

    def start(self):
        write_ini(self.ini, self.sections)
        self.proc = Proc(self.ns, [ZELD_BIN, "-q", "-c", self.ini], os.path.join(self.dir, "zeld.out"))
        ports = [FTP_PORT, HEALTH_PORT] + ([FTPS_PORT] if self.lab.tls else [])
        if not self.proc.wait_listening(ports, 30 * SLOW):
            out = self.proc.output()
            self.proc.stop(signal.SIGKILL)
            raise RuntimeError("%s did not start:\n%s" % (self.name, out))
        return self

    def stop(self, sig=signal.SIGTERM, timeout=30):
        return self.proc.stop(sig, timeout) if self.proc else None

    def _lines(self, path):
        try:
            with open(path, errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def login_lines(self):
        return self._lines(self.login_file)

    def xfer_lines(self):
        return self._lines(self.xferlog)

    def output(self):
        text = self.proc.output() if self.proc else ""
        return text + "\n".join(self._lines(os.path.join(self.dir, "zeld.log")))


class Balancer:
    """HAProxy in the balancer namespace, configured from the sample file
    with the lab's addresses, a stats socket and quick health checks."""

    # the sample's addresses and settings, and what the lab puts in their place
    EDITS = [
        ("203.0.113.10", BALANCER),
        ("10.0.0.11", NODE_ADDRS[0]), ("10.0.0.12", NODE_ADDRS[1]), ("10.0.0.13", NODE_ADDRS[2]),
        # quick checks (still two failed ones before a node counts as down)
        ("inter 2s fall 2", "inter 200ms fall 2"),
        ("timeout check 2s", "timeout check 5s"),
        ("log /dev/log local0", "log stderr format raw local0"),
    ]

    def __init__(self, lab):
        self.lab = lab
        self.ns = lab.ns("lb")
        self.sock = os.path.join(lab.tmp, "haproxy.sock")
        self.cfg = os.path.join(lab.tmp, "haproxy.cfg")
        with open(SAMPLE_CFG) as f:
            text = f.read()
        for old, new in self.EDITS:
            if old not in text:
                raise RuntimeError("the sample %s lacks [%s]" % (SAMPLE_CFG, old))
            text = text.replace(old, new)
        text = re.sub(r"stats socket \S+", "stats socket %s" % self.sock, text)
        with open(self.cfg, "w") as f:
            f.write(text)
        self.proc = None

    def start(self):
        r = subprocess.run(["haproxy", "-c", "-f", self.cfg], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("haproxy refuses the configuration:\n%s%s" % (r.stdout, r.stderr))
        self.proc = Proc(self.ns, ["haproxy", "-db", "-f", self.cfg], os.path.join(self.lab.tmp, "haproxy.out"))
        if not self.proc.wait_listening([FTP_PORT], 30):
            out = self.proc.output()
            self.proc.stop(signal.SIGKILL)
            raise RuntimeError("haproxy did not start:\n%s" % out)
        return self

    def stop(self):
        return self.proc.stop(signal.SIGTERM, 10) if self.proc else None

    def command(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.sock)
            s.sendall(line.encode() + b"\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return data.decode(errors="replace")

    def stats(self):
        """{(proxy, server): row} of the balancer's statistics."""
        text = self.command("show stat").lstrip("# ")
        return {(r["pxname"], r["svname"]): r for r in csv.DictReader(io.StringIO(text)) if r.get("pxname")}

    def status(self, server, backend="ftp_nodes"):
        return self.stats().get((backend, server), {}).get("status", "")

    def wait_status(self, server, prefix, timeout=20 * SLOW, backend="ftp_nodes"):
        """Seconds until the server's status starts with prefix (UP, DOWN,
        MAINT), or None after timeout."""
        t0 = time.monotonic()
        while time.monotonic() - t0 < timeout:
            if self.status(server, backend).startswith(prefix):
                return time.monotonic() - t0
            time.sleep(0.02)
        return None

    def set_state(self, server, state, backend="ftp_nodes"):
        """ready, drain or maint."""
        out = self.command("set server %s/%s state %s" % (backend, server, state)).strip()
        if out:
            raise RuntimeError("haproxy: %s" % out)


class Lab:
    """The namespaces, the balancer and the nodes. up() builds them,
    down() takes everything away again, also after a failure."""

    def __init__(self, tmp, run_as="nobody", drain_time=20, tls=None):
        global _seq
        with _seq_lock:
            _seq += 1
            self.prefix = "zc%dx%d-" % (os.getpid(), _seq)
        self.tmp = tmp
        self.run_as = run_as
        self.drain_time = drain_time
        self.tls = tls  # (key, certificate) or None
        self.names = [self.prefix + n for n in ("sw", "lb", "node1", "node2", "node3", "client")]
        self.shared = os.path.join(tmp, "shared")
        self.users = os.path.join(tmp, "users.ini")
        self.balancer = None
        self.nodes = []
        self._made = []

    def ns(self, short):
        return self.prefix + short

    def up(self):
        global _prev_term
        _made_here.update(self.names)
        sweep_stale()
        # also when the test process ends without its tear-down, or is
        # told to stop (a cancelled job, a time-out)
        atexit.register(self.down)
        if not _live_labs and threading.current_thread() is threading.main_thread():
            _prev_term = signal.signal(signal.SIGTERM, _on_sigterm)
        _live_labs.append(self)
        sw = self.ns("sw")
        for ns in self.names:
            _ip("netns", "add", ns)
            self._made.append(ns)
        _ip("-n", sw, "link", "add", "br0", "type", "bridge")
        _ip("-n", sw, "link", "set", "br0", "up")
        plan = [("lb", [BALANCER])] + [("node%d" % (i + 1), [a]) for i, a in enumerate(NODE_ADDRS)] + \
               [("client", CLIENT_ADDRS + DIRECT_ADDRS)]
        for short, addrs in plan:
            ns = self.ns(short)
            port = "p-" + short
            _ip("-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
            _ip("-n", sw, "link", "set", port, "master", "br0", "up")
            _ip("-n", ns, "link", "set", "lo", "up")
            for a in addrs:
                # nodad: an address is usable at once
                _ip("-n", ns, "addr", "add", a + "/24", "dev", "eth0", "nodad")
            _ip("-n", ns, "link", "set", "eth0", "up")
        return self

    def start_cluster(self, users):
        """Writes the shared folder and users file, starts the three nodes,
        then the balancer, and waits until the balancer sees them all up."""
        os.chmod(self.tmp, 0o755)
        os.makedirs(self.shared)
        with open(self.users, "w") as f:
            for name, kv in users.items():
                f.write("[%s]\n" % name)
                for k, v in kv.items():
                    f.write("%s=%s\n" % (k, v))
        self.give_to_nodes(self.shared, self.users, *(self.tls or ()))
        os.chmod(self.users, 0o600)
        self.nodes = [Node(self, i) for i in range(len(NODE_ADDRS))]
        for n in self.nodes:
            n.start()
        self.balancer = Balancer(self).start()
        for n in self.nodes:
            if self.balancer.wait_status(n.name, "UP") is None:
                raise RuntimeError("the balancer never saw %s up:\n%s\n%s" % (
                    n.name, self.balancer.proc.output(), n.output()))

    def give_to_nodes(self, *paths):
        """Hands files made here to the account the nodes serve as."""
        if self.run_as:
            pw = pwd.getpwnam(self.run_as)
            for p in paths:
                os.chown(p, pw.pw_uid, pw.pw_gid)

    def down(self):
        """Stops the balancer and the nodes (SIGTERM, all at once, then
        waits; kills what is still there after 20 s) and removes the
        namespaces. Returns ({node name: exit status of its last run},
        [what went wrong]); a second call returns the same statuses."""
        global _prev_term
        errors, codes = [], {}
        procs = ([("haproxy", self.balancer.proc)] if self.balancer and self.balancer.proc else []) + \
                [(n.name, n.proc) for n in self.nodes if n.proc]
        for _, p in procs:
            p.send(signal.SIGTERM)
        for name, p in procs:
            try:
                rc = p.stop(None, 20 * SLOW)
            except Exception as e:  # noqa: BLE001 - every namespace must still go
                errors.append("%s: %s" % (name, e))
                rc = None
            if name != "haproxy":
                codes[name] = rc
        for ns in reversed(self._made):
            r = _kill_ns(ns)
            if os.path.exists(os.path.join(NETNS_DIR, ns)):
                errors.append("namespace %s stays: %s" % (ns, r.stderr.strip()))
        self._made = []
        if self in _live_labs:
            _live_labs.remove(self)
            if not _live_labs and _prev_term is not None and threading.current_thread() is threading.main_thread():
                signal.signal(signal.SIGTERM, _prev_term)
                _prev_term = None
        return codes, errors


def _on_sigterm(signum, frame):
    """SIGTERM to the test process: take every lab down and remove the
    temporary folders, then end with the status of a SIGTERM. (SystemExit
    would not do: the test runner takes it for a test's failure and goes on
    with the next test.)"""
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for lab in list(_live_labs):
        try:
            lab.down()
        except Exception:  # noqa: BLE001 - the rest must still go
            pass
    for path in list(_made_here):
        if path.startswith(os.sep):
            shutil.rmtree(path, ignore_errors=True)
    sys.stderr.write("netlab: SIGTERM, the cluster is taken down\n")
    sys.stderr.flush()
    os._exit(128 + signum)
