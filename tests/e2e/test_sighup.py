"""SIGHUP reloads and never stops zeld (in the foreground, as a daemon, and
in the middle of a transfer), and the shell's reload command exists and
answers. What a reload does to the certificate is tested with the TLS side
(test_tls)."""
import ftplib
import hashlib
import os
import signal
import socket
import ssl
import threading
import time
import unittest

from zeldtest import SLOW, PkiCase, free_port, run_zeld, wait_port, write_ini, recv_shell_reply

T = 30 * SLOW


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def recv_reply(sock, timeout=10 * SLOW):
    """One zero-terminated reply of the TCP shell."""
    return recv_shell_reply(sock, timeout)


class ReloadCase(PkiCase):
    def ftps(self, port):
        ctx = ssl.create_default_context(cafile=self.crt)
        ctx.check_hostname = False  # the generated certificate names "CA"
        f = ftplib.FTP_TLS(context=ctx)
        f.connect("127.0.0.1", port, timeout=T)
        f.login("anonymous", "x@y")
        f.prot_p()
        self.addCleanup(f.close)
        return f

    def serves(self, port):
        """A new TLS session logs in and lists the directory."""
        f = self.ftps(port)
        self.assertIn("big.bin", f.nlst(self.files))
        f.quit()

    def wait_output(self, z, text, count=1, timeout=10 * SLOW):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if z.output().count(text) >= count:
                return
            time.sleep(0.05)
        self.fail("no %d x %r in:\n%s" % (count, text, z.output()))

    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.tmp, "files")
        os.mkdir(self.files)
        self.big = os.urandom(2 * 1024 * 1024 + 5)
        with open(os.path.join(self.files, "big.bin"), "wb") as f:
            f.write(self.big)

    def tls_keys(self):
        return {"ftps_explicit": "1", "ftps_key_file": self.key, "ftps_crt_file": self.crt}


class SighupTest(ReloadCase):
    def test_foreground_survives_sighup_during_a_transfer(self):
        # a download slow enough to be under way while the signals come
        keys = self.tls_keys()
        keys["download_max_rate"] = "1M"
        z = self.start_zeld({"zeld": keys})
        f = self.ftps(z.port)
        got = bytearray()
        done = threading.Event()
        errors = []

        def download():
            try:
                f.retrbinary("RETR " + os.path.join(self.files, "big.bin"), got.extend)
            except Exception as e:  # reported below
                errors.append(e)
            done.set()

        t = threading.Thread(target=download)
        t.start()
        deadline = time.time() + T
        while not got and time.time() < deadline:
            time.sleep(0.01)
        for _ in range(3):
            os.kill(z.proc.pid, signal.SIGHUP)
            time.sleep(0.1)
        self.assertTrue(done.wait(T))
        t.join()
        self.assertEqual(errors, [])
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(self.big).hexdigest())
        self.wait_output(z, "reload done")
        self.assertIsNone(z.proc.poll(), "zeld ended:\n" + z.output())
        # the control connection and new sessions go on
        self.assertEqual(f.sendcmd("NOOP"), "200 NOOP ok")
        f.quit()
        self.serves(z.port)
        # a stop signal still stops it cleanly
        self.assertEqual(z.stop(signal.SIGTERM), 0, z.output())
        self.assertFalse(wait_port(z.port, timeout=0.5))

    def test_daemon_survives_sighup(self):
        port = free_port()
        ini = os.path.join(self.tmp, "zeld.ini")
        keys = self.tls_keys()
        keys.update({"ftp_server_port": str(port), "ftp_server_addr": "127.0.0.1"})
        write_ini(ini, {"zeld": keys})
        log = os.path.join(self.tmp, "daemon.log")
        r = run_zeld(["-q", "-d", "-c", ini, "-o", log], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(wait_port(port), "daemon listens")
        pid = None
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/cmdline" % entry, "rb") as fh:
                        if ini.encode() in fh.read().split(b"\0"):
                            pid = int(entry)
                except OSError:
                    pass
        self.assertIsNotNone(pid, "daemon process found")
        try:
            for _ in range(2):
                os.kill(pid, signal.SIGHUP)
                time.sleep(0.2 * SLOW)
                self.assertTrue(alive(pid), "the daemon ended on SIGHUP")
                self.serves(port)
            # the daemon's handler ran the reload (the signal was not just ignored)
            deadline = time.time() + 10 * SLOW
            while time.time() < deadline and self.read(log).count("reload done") < 1:
                time.sleep(0.05)
            self.assertIn("reload done", self.read(log))
        finally:
            os.kill(pid, signal.SIGTERM)
            deadline = time.time() + 20 * SLOW
            while time.time() < deadline and alive(pid):
                time.sleep(0.05)
        self.assertFalse(alive(pid), "daemon ended on SIGTERM")


    @staticmethod
    def read(path):
        try:
            with open(path, errors="replace") as fh:
                return fh.read()
        except OSError:
            return ""


class ReloadCommandTest(ReloadCase):
    def test_reload_command_answers(self):
        shell = free_port()
        z = self.start_zeld({"zeld": self.tls_keys(),
                             "debug": {"shell_server_port": str(shell), "shell_server_addr": "127.0.0.1"}})
        self.assertTrue(wait_port(shell), "shell port")
        s = socket.create_connection(("127.0.0.1", shell), timeout=T)
        self.addCleanup(s.close)

        def run(cmd):
            s.sendall(cmd.encode() + b"\0")
            return recv_reply(s)

        self.assertEqual(run("reload -h"),
                         "reload\nReload what can change while the service runs (certificate and key, users file, log level, rate limits) and reopen its log files\n\t-h Display this help\n")
        self.assertIn("reload    \tReload what can change while the service runs (certificate and key, users file, log level, rate limits) and reopen its log files\n", run("help"))
        self.assertEqual(run("reload"), "reload done\n")
        self.serves(z.port)
        # the same from a second process
        r = run_zeld(["-q", "-c", z.ini, "-e", "reload"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("reload done", r.stdout)
        self.assertIsNone(z.proc.poll())


if __name__ == "__main__":
    unittest.main()
