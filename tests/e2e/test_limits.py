"""Commands run as they were sent and limits that hold, against the real
zeld: a command line runs only whole, a NUL byte refuses the line, active
data connections go to unprivileged ports only, the login time-out, the
client limit's reply, and a listener that runs out of descriptors."""
import ftplib
import os
import resource
import socket
import ssl
import subprocess
import time
import unittest

from zeldtest import SLOW, PkiCase, ZeldCase

HOST = "127.0.0.1"
# the server's fixed wait for one read of a command line, in seconds
CTRL_TIMEOUT_S = 2.0


class Ctl:
    """A raw control connection."""

    def __init__(self, port, timeout=10 * SLOW):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.rf = self.sock.makefile("rb")

    def line(self):
        return self.rf.readline()

    def reply(self):
        """(code, text) of a one-line reply."""
        raw = self.rf.readline()
        if not raw:
            raise EOFError("connection closed")
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        return int(line[:3]), line[4:]

    def send(self, data):
        self.sock.sendall(data)

    def cmd(self, line):
        self.send(line.encode() + b"\r\n")
        return self.reply()

    def close(self):
        for c in (self.rf, self.sock):
            try:
                c.close()
            except OSError:
                pass


class LimitsCase(ZeldCase):
    def start(self, zeld=None, extra_args=(), preexec=None):
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(self.root, exist_ok=True)
        conf = {"root_dir": self.root, "anon_readonly": "0"}
        conf.update(zeld or {})
        self.zeld = self.start_zeld({"zeld": conf}, extra_args=extra_args, preexec=preexec)
        return self.zeld

    def ctl(self):
        c = Ctl(self.zeld.port)
        self.addCleanup(c.close)
        self.assertEqual(c.reply()[0], 220)
        return c

    def login(self, tls=False):
        c = self.ctl()
        if tls:
            # explicit TLS: the rest of the session runs through TLS
            self.assertEqual(c.cmd("AUTH TLS")[0], 234)
            ctx = ssl.create_default_context(cafile=self.crt)
            ctx.check_hostname = False
            c.sock = ctx.wrap_socket(c.sock)
            c.rf = c.sock.makefile("rb")
        self.assertEqual(c.cmd("USER anonymous")[0], 331)
        self.assertEqual(c.cmd("PASS x@y")[0], 230)
        return c

    def put(self, name, data=b"x"):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)

    def exists(self, name):
        return os.path.exists(os.path.join(self.root, name))


class CommandLineTest(LimitsCase, PkiCase):
    def test_lines_run_only_whole(self):
        self.start({"ftps_explicit": "1", "ftps_key_file": self.key, "ftps_crt_file": self.crt})
        for tls, (name, pieces, want, gone, kept) in [(tls, case) for tls in (False, True) for case in [
            # a pause longer than one line read keeps what came
            ("pause in a line", [b"DELE important.txt", b".bak\r\n"], 250,
             ["important.txt.bak"], ["important.txt"]),
            # a NUL byte refuses the whole line: nothing of it runs
            ("NUL in a line", [b"MKD a\x00MKD b\r\n"], 500, [], []),
        ]]:
            with self.subTest(name, tls=tls):
                c = self.login(tls)
                self.put("important.txt")
                self.put("important.txt.bak")
                for i, p in enumerate(pieces):
                    if i:
                        time.sleep(CTRL_TIMEOUT_S + 0.5)
                    c.send(p)
                self.assertEqual(c.reply()[0], want)
                for n in gone:
                    self.assertFalse(self.exists(n), n)
                for n in kept + ["important.txt"]:
                    self.assertTrue(self.exists(n), n)
                self.assertFalse(self.exists("a") or self.exists("b"))
                self.assertEqual(c.cmd("NOOP"), (200, "NOOP ok"))

    def test_active_data_to_privileged_ports_refused(self):
        self.start()
        c = self.login()
        # a service on a privileged port of the client's host must see no
        # connection (only a root test process can stand in for one)
        svc = None
        if os.geteuid() == 0:
            try:
                svc = socket.socket()
                svc.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                svc.bind((HOST, 99))
                svc.listen(4)
                svc.settimeout(0.5)
                self.addCleanup(svc.close)
            except OSError:
                svc.close()
                svc = None
        for port, ok in [(99, False), (1023, False), (1024, True)]:
            for cmd in ("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255), "EPRT |1|127.0.0.1|%d|" % port):
                with self.subTest(cmd):
                    # a fresh session: no earlier data target stays behind
                    s = self.login()
                    if ok:
                        self.assertEqual(s.cmd(cmd), (200, "PORT command successful. Consider using PASV"))
                        continue
                    self.assertEqual(s.cmd(cmd), (500, "Illegal PORT command."))
                    self.assertEqual(s.cmd("LIST"), (425, "Use PORT or PASV first."))
        if svc is not None:
            with self.assertRaises(socket.timeout):
                svc.accept()
        self.assertEqual(c.cmd("NOOP"), (200, "NOOP ok"))


class SessionLimitTest(LimitsCase):
    def test_login_timeout(self):
        self.start({"login_timeout": "1"})
        waiting = self.ctl()
        done = self.login()
        t0 = time.monotonic()
        self.assertEqual(waiting.line(), b"421 Login time-out.\r\n")
        self.assertLess(time.monotonic() - t0, 5 * SLOW)
        self.assertEqual(waiting.line(), b"")
        # a session that logged in is left alone
        self.assertEqual(done.cmd("NOOP"), (200, "NOOP ok"))

    def test_max_clients_reply(self):
        self.start({"max_clients": "1"})
        first = self.login()
        extra = Ctl(self.zeld.port)
        self.addCleanup(extra.close)
        self.assertEqual(extra.line(), b"421 Too many connections (max_clients=1).\r\n")
        self.assertEqual(extra.line(), b"")
        self.assertEqual(first.cmd("NOOP"), (200, "NOOP ok"))
        # a real client reads the server's reason instead of a failed read
        p = subprocess.run(["curl", "-sS", "-v", "--max-time", str(10 * SLOW),
                            "ftp://%s:%d/" % (HOST, self.zeld.port)],
                           capture_output=True, text=True, timeout=30 * SLOW)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("< 421 Too many connections (max_clients=1).", p.stderr)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields of the whole line
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class OutOfDescriptorsTest(LimitsCase):
    NOFILE = 64
    CLIENTS = 120  # more than the server can hold open

    def test_listener_backs_off_and_recovers(self):
        log = os.path.join(self.tmp, "zeld.log")

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.NOFILE, self.NOFILE))

        self.start(extra_args=["-l", "info", "-o", log], preexec=low_limit)
        clients = []
        try:
            for _ in range(self.CLIENTS):
                clients.append(socket.create_connection((HOST, self.zeld.port), timeout=10 * SLOW))
            # the listener does not spin: over a second it uses a fraction
            # of a core
            pid = self.zeld.proc.pid
            time.sleep(1.0 * SLOW)
            c0, t0 = cpu_seconds(pid), time.monotonic()
            time.sleep(1.0)
            used = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
            self.assertLess(used, 0.5, "the server spins at %.2f of a core" % used)
            # and reports the connections it cannot take
            deadline = time.monotonic() + 20 * SLOW
            text = ""
            while time.monotonic() < deadline and "connections wait to be accepted" not in text:
                time.sleep(0.2)
                with open(log, errors="replace") as f:
                    text = f.read()
            self.assertRegex(text, r"out of file descriptors: \d+ connections wait to be accepted")
        finally:
            for s in clients:
                s.close()
        # once the connections are gone the server serves again
        deadline = time.monotonic() + 30 * SLOW
        while True:
            try:
                with ftplib.FTP() as f:
                    f.connect(HOST, self.zeld.port, timeout=5 * SLOW)
                    f.login()
                    self.assertEqual(f.pwd(), "/")
                break
            except (OSError, EOFError, ftplib.Error):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        self.assertEqual(self.zeld.proc.poll(), None)


if __name__ == "__main__":
    unittest.main()
