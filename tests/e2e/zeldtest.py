"""Shared fixture for the end-to-end tests: runs the real zeld executable on
loopback with free ports and a configuration written into a temporary
directory, and stops it again.

The executable is taken from $ZELD_BIN, else build/zeld of the source tree.
"""
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ZELD_BIN = os.environ.get("ZELD_BIN") or os.path.join(ROOT, "build", "zeld")
# sanitizer builds are slower: time limits below are scaled by this factor
SLOW = 3 if os.environ.get("ZELD_SANITIZE") else 1


def free_port(host="127.0.0.1"):
    """A TCP port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def free_port_range(count, host="127.0.0.1", tries=50):
    """count consecutive free TCP ports (first, last)."""
    for _ in range(tries):
        base = free_port(host)
        if base + count > 65535:
            continue
        ok = True
        for p in range(base, base + count):
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind((host, p))
                except OSError:
                    ok = False
                    break
        if ok:
            return base, base + count - 1
    raise RuntimeError("no free port range")


# ports of the passive range the fixture gives every server
PASV_PORTS = 5


def listens_on(pid, port, timeout=10 * SLOW):
    """True once process pid holds a TCP socket listening on port (and not
    some other process that took the port first)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        inodes = set()
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    next(f)
                    for line in f:
                        cols = line.split()
                        if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                            inodes.add(cols[9])
            except OSError:
                pass
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return True
        except OSError:
            return False  # the process is gone
        time.sleep(0.05)
    return False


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
        # ports the fixture picked itself may be taken again by a test that
        # runs in parallel: those are picked anew when the start fails
        self.auto_port = "ftp_server_port" not in z
        if self.auto_port:
            z["ftp_server_port"] = str(free_port())
        # a small passive range, as administrators configure it
        if "passive_begin_port" not in z and "passive_end_port" not in z:
            first, last = free_port_range(PASV_PORTS)
            z["passive_begin_port"], z["passive_end_port"] = str(first), str(last)
        self.port = int(z["ftp_server_port"])
        self.ini = os.path.join(tmpdir, "zeld.ini")
        self.extra_args = list(extra_args)
        self.wait = wait
        self.proc = None
        self.out_path = os.path.join(tmpdir, "zeld.stdout")
        self.err_path = os.path.join(tmpdir, "zeld.stderr")

    def start(self):
        for attempt in range(5):
            write_ini(self.ini, self.sections)
            self._out = open(self.out_path, "w")
            self._err = open(self.err_path, "w")
            self.proc = subprocess.Popen([ZELD_BIN, "-q", "-c", self.ini] + self.extra_args,
                                         stdin=subprocess.PIPE, stdout=self._out, stderr=self._err,
                                         cwd=self.tmpdir, preexec_fn=self.preexec)
            if not self.wait or self.port <= 1:
                return self
            if wait_port(self.port) and listens_on(self.proc.pid, self.port):
                return self
            if not self.auto_port or self.proc.poll() is None or attempt == 4:
                break
            # another process took the port between the pick and the start
            self._out.close()
            self._err.close()
            self.port = free_port()
            self.sections["zeld"]["ftp_server_port"] = str(self.port)
        self.stop()
        raise RuntimeError("zeld did not listen on %d:\n%s" % (self.port, self.output()))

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
                self.assertNotRegex(z.output(), r"(ERROR|WARNING): \w+Sanitizer|runtime error:")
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
