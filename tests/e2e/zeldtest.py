"""Shared fixture for the end-to-end tests: runs the real zeld executable on
loopback with free ports and a configuration written into a temporary
directory, and stops it again.

The executable is taken from $ZELD_BIN, else build/zeld of the source tree.
"""
import os
import random
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ZELD_BIN = os.environ.get("ZELD_BIN") or os.path.join(ROOT, "build", "zeld")
# sanitizer builds are slower: time limits below are scaled by this factor
SLOW = 3 if os.environ.get("ZELD_SANITIZE") else 1


# Ports for servers under test come from below the kernel's ephemeral range:
# outgoing connections (of these tests and of everything else on the
# machine) take their local ports from that range, so a port picked there
# can be gone by the time zeld binds it. Below it only listeners compete.
# Each pick is random (parallel test processes spread out), probed the way
# zeld binds (address reuse on, then listen) and not handed out twice by this
# process for a while, so the ports of one server never coincide.
_ISSUE_HOLD_S = 600
_issued = {}  # port -> time it was handed out
_issue_lock = threading.Lock()
_rng = random.SystemRandom()


def port_window():
    """(first, last) of the ports the picker chooses from: below the
    kernel's ephemeral range (and above the common services' ports), else
    above it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = (int(x) for x in f.read().split()[:2])
    except (OSError, ValueError):
        lo, hi = 32768, 60999
    below = (10000 if lo - 10000 >= 2000 else 1024, lo - 1)
    for first, last in (below, (hi + 1, 65535)):
        if last - first + 1 >= 2000:
            return first, last
    return 1024, 65535


def _bindable(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            s.listen(1)
        except OSError:
            return False
    return True


def _pick(count, host, tries):
    first, last = port_window()
    for n in range(tries):
        base = _rng.randint(first, last - count + 1)
        ports = range(base, base + count)
        now = time.monotonic()
        with _issue_lock:
            if any(now - _issued.get(p, -_ISSUE_HOLD_S) < _ISSUE_HOLD_S for p in ports):
                continue
            if all(_bindable(host, p) for p in ports):
                for p in ports:
                    _issued[p] = now
                return base
        if n % 20 == 19:
            time.sleep(0.01 + _rng.random() * 0.04)  # a burst of binds elsewhere
    raise RuntimeError("no free port range of %d in %d-%d after %d tries" % (count, first, last, tries))


def free_port(host="127.0.0.1", tries=2000):
    """A TCP port that nothing listens on right now."""
    return _pick(1, host, tries)


def free_port_range(count, host="127.0.0.1", tries=2000):
    """count consecutive free TCP ports (first, last)."""
    base = _pick(count, host, tries)
    return base, base + count - 1


# A port value that the fixture fills in with a free port when the server
# starts, and picks anew when zeld could not listen on it because another
# process took it first: {"zeld": {"ftps_server_port": PICK}}. The port in
# use is Zeld.port_of(section, key) afterwards.
PICK = "<free port>"


# ports of the passive range the fixture gives every server
PASV_PORTS = 5


# what a sanitizer build writes on a fault
SANITIZER_RE = r"(ERROR|WARNING): \w+Sanitizer|runtime error:"


def _listening(pid, port):
    """True when process pid holds a TCP socket listening on port now; None
    when the process is gone. The tables are the process's own (those of
    its network namespace)."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(cols[9])
        except (OSError, StopIteration):
            pass  # gone, or no IPv6 there
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return None
    for fd in fds:
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False


def listens_on(pid, port, timeout=10 * SLOW, proc=None):
    """True once process pid holds a TCP socket listening on port (and not
    some other process that took the port first), also when pid runs in a
    network namespace of its own. Looks at least once. With proc (its
    Popen), False as soon as it has ended."""
    deadline = time.time() + timeout
    while True:
        if proc is not None and proc.poll() is not None:
            return False
        now = _listening(pid, port)
        if now is None:
            return False  # the process is gone
        if now:
            return True
        if time.time() >= deadline:
            return False
        time.sleep(0.05)


def crypt_sha512(password):
    """password as a SHA-512 crypt hash ("$6$..."), for users files."""
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, capture_output=True,
                          text=True, check=True, timeout=30).stdout.strip()


def write_ini(path, sections):
    """Writes {section: {key: value}} as an INI file."""
    with open(path, "w") as f:
        for sec, kv in sections.items():
            f.write("[%s]\n" % sec)
            for k, v in kv.items():
                f.write("%s=%s\n" % (k, v))
            f.write("\n")


def run_zeld(args, timeout=30 * SLOW, cwd=None, input=None, env=None):
    """Runs zeld to its end; returns the CompletedProcess (text mode)."""
    return subprocess.run([ZELD_BIN] + list(args), capture_output=True, text=True,
                          timeout=timeout, cwd=cwd, input=input, env=env)


def wait_port(port, host="127.0.0.1", timeout=10 * SLOW):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Zeld:
    """One running zeld in the foreground with its own configuration.

    zeld = Zeld(self.tmp, {"zeld": {...}}); zeld.start(); ...; zeld.stop()
    The [zeld] section gets ftp_server_port/ftp_server_addr on loopback unless
    given, and no debug section unless given (so the debug services stay off).
    """

    def __init__(self, tmpdir, sections=None, extra_args=(), wait=True, preexec=None):
        self.tmpdir = tmpdir
        self.preexec = preexec  # run in the child before zeld starts (limits)
        self.sections = {k: dict(v) for k, v in (sections or {}).items()}
        z = self.sections.setdefault("zeld", {})
        z.setdefault("ftp_server_addr", "127.0.0.1")
        z.setdefault("ftp_server_port", PICK)
        # a small passive range, as administrators configure it
        self.auto_pasv = "passive_begin_port" not in z and "passive_end_port" not in z
        # the keys whose ports the fixture picks (anew when a start fails)
        self.picked = [(s, k) for s, kv in self.sections.items() for k, v in kv.items() if v == PICK]
        self._pick_ports()
        self.ini = os.path.join(tmpdir, "zeld.ini")
        self.extra_args = list(extra_args)
        self.wait = wait
        self.proc = None
        self.out_path = os.path.join(tmpdir, "zeld.stdout")
        self.err_path = os.path.join(tmpdir, "zeld.stderr")

    def _pick_ports(self):
        for sec, key in self.picked:
            self.sections[sec][key] = str(free_port())
        if self.auto_pasv:
            first, last = free_port_range(PASV_PORTS)
            z = self.sections["zeld"]
            z["passive_begin_port"], z["passive_end_port"] = str(first), str(last)
        self.port = self.port_of("zeld", "ftp_server_port")

    def port_of(self, section, key):
        """The port configured under section:key (0 when none is)."""
        try:
            return int(self.sections.get(section, {}).get(key, 0))
        except ValueError:
            return 0

    def _listeners(self):
        """The ports zeld must listen on before the start counts as done:
        the plain FTP port (else the FTPS port) and every picked one."""
        ports = [p for p in (self.port_of("zeld", "ftp_server_port"), self.port_of("zeld", "ftps_server_port"))
                 if p > 1][:1]
        for sec, key in self.picked:
            p = self.port_of(sec, key)
            if p > 1 and p not in ports:
                ports.append(p)
        return ports

    def start(self, attempts=8):
        for attempt in range(attempts):
            write_ini(self.ini, self.sections)
            self._out = open(self.out_path, "w")
            self._err = open(self.err_path, "w")
            self.proc = subprocess.Popen([ZELD_BIN, "-q", "-c", self.ini] + self.extra_args,
                                         stdin=subprocess.PIPE, stdout=self._out, stderr=self._err,
                                         cwd=self.tmpdir, preexec_fn=self.preexec)
            ports = self._listeners()
            if not self.wait or not ports:
                return self
            # the listeners are watched in /proc, never probed: once a port
            # listens the kernel takes connections, and a probe would be a
            # session of its own that tests then had to wait out (a TLS
            # port would log a failed handshake)
            if all(listens_on(self.proc.pid, p, timeout=30 * SLOW, proc=self.proc) for p in ports):
                return self
            if not self.picked or attempt == attempts - 1 or not self._lost_a_port(ports):
                break
            # another process took a port between the pick and the start:
            # the whole start again on new ports
            self._halt()
            self._pick_ports()
        self.stop()
        raise RuntimeError("zeld did not listen on %s:\n%s" % (self._listeners(), self.output()))

    def _lost_a_port(self, ports):
        """True when zeld ended because it could not listen, or another
        process holds one of the ports."""
        if self.proc.poll() is not None:
            out = self.output()
            return any(t in out for t in ("start ftp_srv", "start ftps_srv", "start health_srv",
                                          "Can only run one instance",
                                          "is taken by another program", "socket_bind", "server_init failed"))
        return any(not listens_on(self.proc.pid, p, timeout=0.2) and not _bindable("127.0.0.1", p) for p in ports)

    def _halt(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self._out.close()
        self._err.close()

    def output(self):
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f and not f.closed:
                f.flush()
        text = ""
        for p in (self.out_path, self.err_path):
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    text += f.read()
        return text

    def stop(self, sig=signal.SIGTERM, timeout=20 * SLOW):
        """Sends sig and waits; returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        rc = self.proc.returncode
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self._out.close()
        self._err.close()
        return rc


class ZeldCase(unittest.TestCase):
    """Base class: a temporary directory per test and zeld instances that are
    always stopped."""

    def setUp(self):
        self._td = tempfile.TemporaryDirectory(prefix="zeld-e2e-")
        self.tmp = self._td.name
        self._servers = []

    def tearDown(self):
        try:
            for z in self._servers:
                z.stop()
            # a sanitizer build reports faults on the server's output
            for z in self._servers:
                self.assertNotRegex(z.output(), SANITIZER_RE)
        finally:
            self._td.cleanup()

    def start_zeld(self, sections=None, extra_args=(), wait=True, preexec=None):
        z = Zeld(self.tmp, sections, extra_args, wait, preexec)
        self._servers.append(z)
        return z.start()


def make_pki(tmpdir):
    """A new key and self-signed certificate made by zeld's own action."""
    key = os.path.join(tmpdir, "zeld.key")
    crt = os.path.join(tmpdir, "zeld.crt")
    ini = os.path.join(tmpdir, "pki.ini")
    write_ini(ini, {"zeld": {"ftps_key_file": key, "ftps_crt_file": crt}})
    res = run_zeld(["-q", "-c", ini, "-s", "new_key_x509_file=1"])
    if res.returncode != 0:
        raise RuntimeError(res.stdout + res.stderr)
    return key, crt


class PkiCase(ZeldCase):
    """Tests that share one key and certificate (cls.key, cls.crt)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._pki = tempfile.TemporaryDirectory(prefix="zeld-pki-")
        cls.key, cls.crt = make_pki(cls._pki.name)

    @classmethod
    def tearDownClass(cls):
        cls._pki.cleanup()
        super().tearDownClass()


def cert_dns_name(crt):
    """The name a client that checks names must ask for: the first DNS name
    of the certificate's subjectAltName, else its subject's common name."""
    san = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-ext", "subjectAltName"],
                         capture_output=True, text=True, timeout=30)
    for item in san.stdout.replace(",", " ").split():
        if item.startswith("DNS:"):
            return item[4:]
    subj = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-subject", "-nameopt", "RFC2253"],
                          capture_output=True, text=True, timeout=30)
    for part in subj.stdout.strip().split("=", 1)[-1].split(","):
        if part.startswith("CN="):
            return part[3:]
    raise RuntimeError("no name in %s: %s%s" % (crt, san.stderr, subj.stderr))


def shell_command(port, cmd, timeout=10 * SLOW, host="127.0.0.1"):
    """The reply of the TCP shell on `port` to one command, as text."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(cmd.encode() + b"\0")
        return recv_shell_reply(s, timeout)


def recv_shell_reply(sock, timeout=10 * SLOW):
    """One zero-terminated reply of the TCP shell, as text with LF line ends."""
    data = b""
    deadline = time.time() + timeout
    while not data.endswith(b"\0") and time.time() < deadline:
        sock.settimeout(max(0.1, deadline - time.time()))
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.rstrip(b"\0").decode().replace("\r\n", "\n")
