"""Many idle sessions against the real zeld: a session that waits for its
next command sleeps (its thread is not woken while it is idle, plain or
TLS), and a stop with thousands of idle sessions ends all of them, every
client seeing its connection closed."""
import os
import random
import resource
import selectors
import signal
import socket
import ssl
import time
import unittest

from zeldtest import SLOW, PkiCase

HOST = "127.0.0.1"


def task_ids(pid):
    try:
        return set(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return set()


def switches(pid, tid):
    """Voluntary plus involuntary context switches of one thread (None once
    it has gone)."""
    try:
        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
            text = f.read()
    except OSError:
        return None
    n = 0
    for line in text.splitlines():
        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
            n += int(line.split()[1])
    return n


def counts(pid, tids):
    return {t: switches(pid, t) for t in tids}


class Raw:
    """A control connection read line by line."""

    def __init__(self, port, timeout=10 * SLOW):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.buf = b""

    def reply(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return int(line[:3])

    def cmd(self, line):
        self.sock.sendall(line.encode() + b"\r\n")
        return self.reply()

    def tls(self, crt):
        self.assert_code(self.cmd("AUTH TLS"), 234)
        ctx = ssl.create_default_context(cafile=crt)
        ctx.check_hostname = False
        self.sock = ctx.wrap_socket(self.sock)

    @staticmethod
    def assert_code(got, want):
        if got != want:
            raise AssertionError("reply %d, wanted %d" % (got, want))

    def login(self):
        self.assert_code(self.cmd("USER anonymous"), 331)
        self.assert_code(self.cmd("PASS x@y"), 230)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class IdleSessionsTest(PkiCase):
    def start(self, **extra):
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(self.root, exist_ok=True)
        conf = {"root_dir": self.root, "ftps_explicit": "1", "ftps_key_file": self.key,
                "ftps_crt_file": self.crt}
        conf.update(extra)
        return self.start_zeld({"zeld": conf})

    @staticmethod
    def session_threads(pid, c, rounds=8):
        """The threads that run whenever the session answers a command: the
        ones scheduled during every one of a few short NOOP exchanges, at
        random moments (a thread that wakes by the clock is not scheduled in
        all of them)."""
        found = None
        for _ in range(rounds):
            time.sleep(random.uniform(0.05, 0.15))
            a = counts(pid, task_ids(pid))
            c.assert_code(c.cmd("NOOP"), 200)
            time.sleep(0.02)  # it goes back to its wait after the reply
            b = counts(pid, a)
            ran = {t for t in a if a[t] is not None and b[t] is not None and b[t] != a[t]}
            found = ran if found is None else found & ran
        return found

    def test_an_idle_session_is_not_woken(self):
        z = self.start()
        pid = z.proc.pid
        for tls in (False, True):
            with self.subTest(tls=tls):
                c = Raw(z.port)
                self.addCleanup(c.close)
                c.assert_code(c.reply(), 220)
                if tls:
                    c.tls(self.crt)
                c.login()
                threads = self.session_threads(pid, c)
                self.assertTrue(threads, "no thread answers the session")
                # settled: the session has given back its memory and waits
                # (two looks a second apart see the same counts)
                deadline = time.monotonic() + 30 * SLOW
                last = counts(pid, threads)
                while True:
                    time.sleep(1.0)
                    now = counts(pid, threads)
                    if now == last or time.monotonic() > deadline:
                        break
                    last = now
                self.assertEqual(now, last, "the session's thread did not settle")
                # a session that woke to look around (it used to every 2 s)
                # shows here; a sleeping one is not scheduled at all, however
                # busy the machine is
                time.sleep(3.0)
                self.assertEqual(counts(pid, threads), last)
                # and it still answers at once; it stays, so that the next
                # session gets a thread of its own
                c.assert_code(c.cmd("NOOP"), 200)

    def test_stop_with_many_idle_sessions_closes_every_connection(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 2000
        if soft < want + 200 and hard != resource.RLIM_INFINITY:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want + 200), hard))
        n = min(want, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 200)
        if n < 500:
            self.skipTest("too few descriptors (%d) for many sessions" % n)
        z = self.start()
        sessions = []
        try:
            for _ in range(n):
                c = Raw(z.port, timeout=30 * SLOW)
                sessions.append(c)
                c.assert_code(c.reply(), 220)
                c.login()
            # every one of them is served
            for c in sessions:
                c.sock.sendall(b"NOOP\r\n")
            for c in sessions:
                c.assert_code(c.reply(), 200)
            time.sleep(0.5)  # idle: every session waits for its next command
            t0 = time.monotonic()
            z.proc.send_signal(signal.SIGTERM)
            sel = selectors.DefaultSelector()
            for c in sessions:
                c.sock.setblocking(False)
                sel.register(c.sock, selectors.EVENT_READ, c)
            closed = 0
            deadline = t0 + 60 * SLOW
            while closed < n and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=1.0):
                    try:
                        data = key.fileobj.recv(4096)
                    except ConnectionResetError:
                        data = b""
                    self.assertEqual(data, b"", "a session answered after the stop")
                    sel.unregister(key.fileobj)
                    closed += 1
            sel.close()
            seen_s = time.monotonic() - t0
            self.assertEqual(closed, n, "connections closed by the stop (of %d)" % n)
            rc = z.proc.wait(timeout=60 * SLOW)
            exit_s = time.monotonic() - t0
            self.assertEqual(rc, 0, z.output())
            # the figures, for the record (speed is the benchmark's job)
            print("\n  stop of %d idle sessions: all closed after %.2f s, process ended after %.2f s"
                  % (n, seen_s, exit_s))
        finally:
            for c in sessions:
                c.close()


if __name__ == "__main__":
    unittest.main()
