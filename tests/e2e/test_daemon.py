"""Daemon mode as an init system uses it: -d returns once the service serves
(status 0) or with the start's failure status, the pid_file is written after
the start and removed at the stop, a pid_file naming a running process
refuses the start."""
import os
import signal
import socket
import time
import unittest

from zeldtest import SLOW, ZeldCase, free_port, listens_on, run_zeld, write_ini

T = 20 * SLOW


def gone(pid, timeout=T):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def greeting(port):
    with socket.create_connection(("127.0.0.1", port), timeout=T) as s:
        return s.recv(128)


class DaemonTest(ZeldCase):
    def setUp(self):
        super().setUp()
        self.pid_file = os.path.join(self.tmp, "run", "zeld.pid")
        self.ini = os.path.join(self.tmp, "zeld.ini")
        self.daemons = []

    def tearDown(self):
        for pid in self.daemons:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            gone(pid)
        super().tearDown()

    def write(self, port, **extra):
        conf = {"ftp_server_addr": "127.0.0.1", "ftp_server_port": str(port), "pid_file": self.pid_file}
        conf.update(extra)
        write_ini(self.ini, {"zeld": conf})

    def start_daemon(self):
        """-d on a free port; another process may take a picked port first,
        so a start that failed is tried again on a new one."""
        for _ in range(5):
            port = free_port()
            self.write(port)
            r = run_zeld(["-q", "-d", "-c", self.ini], timeout=T)
            if r.returncode == 0:
                with open(self.pid_file) as f:
                    pid = int(f.read())
                self.daemons.append(pid)
                return port, pid
        self.fail("the daemon did not start: %s %s" % (r.returncode, r.stderr))

    def test_daemon_serves_when_d_returns_and_cleans_up(self):
        port, pid = self.start_daemon()
        # no waiting: the service answers as soon as -d returned
        self.assertTrue(greeting(port).startswith(b"220"))
        self.assertTrue(listens_on(pid, port, timeout=1))
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertIn(b"-d", f.read().split(b"\0"))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(gone(pid))
        self.assertFalse(os.path.exists(self.pid_file))

    def test_pid_file_of_a_running_process_refuses_the_start(self):
        os.makedirs(os.path.dirname(self.pid_file))
        # this test's own process runs
        with open(self.pid_file, "w") as f:
            f.write("%d\n" % os.getpid())
        self.write(free_port())
        log = os.path.join(self.tmp, "zeld.log")
        r = run_zeld(["-q", "-d", "-o", log, "-c", self.ini], timeout=T)
        self.assertEqual(r.returncode, 1)
        with open(self.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % os.getpid())
        with open(log) as f:
            self.assertIn("names the running process %d" % os.getpid(), f.read())
        # a number of no running process is written over
        with open(self.pid_file, "w") as f:
            f.write("999999999\n")
        port, pid = self.start_daemon()
        self.assertNotEqual(pid, 999999999)

    def test_failed_start_gives_its_status(self):
        # the served root cannot be had: the start fails in the daemon
        for extra in ({"root_dir": os.path.join(self.tmp, "missing")}, {"run_as_user": "no-such-user-zeld"}):
            with self.subTest(extra=extra):
                self.write(free_port(), **extra)
                r = run_zeld(["-q", "-d", "-c", self.ini], timeout=T)
                self.assertNotEqual(r.returncode, 0)
                self.assertFalse(os.path.exists(self.pid_file))

    def test_pid_file_in_the_foreground(self):
        z = self.start_zeld({"zeld": {"pid_file": self.pid_file}})
        with open(self.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % z.proc.pid)
        z.stop()
        self.assertFalse(os.path.exists(self.pid_file))

    def test_pid_file_through_a_link_is_refused(self):
        os.makedirs(os.path.dirname(self.pid_file))
        target = os.path.join(self.tmp, "target")
        with open(target, "w") as f:
            f.write("keep\n")
        os.symlink(target, self.pid_file)
        self.write(free_port())
        r = run_zeld(["-q", "-d", "-c", self.ini], timeout=T)
        self.assertNotEqual(r.returncode, 0)
        with open(target) as f:
            self.assertEqual(f.read(), "keep\n")


if __name__ == "__main__":
    unittest.main()
