"""A node behind a balancer: PASV answers the address of the client's
network, the health port tells whether the node takes sessions, and a stop
with drain_time lets running downloads finish while everything else is
turned away."""
import ftplib
import hashlib
import os
import signal
import socket
import ssl
import threading
import time

from zeldtest import PICK, SLOW, PkiCase, ZeldCase

HOST = "127.0.0.1"
T = 10 * SLOW


def http(port, request=b"GET /health HTTP/1.0\r\n\r\n"):
    """The whole answer of the health port to one request."""
    with socket.create_connection((HOST, port), timeout=T) as s:
        s.sendall(request)
        out = b""
        while True:
            b = s.recv(4096)
            if not b:
                return out
            out += b


def status_and_body(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


class PassiveAddressTest(ZeldCase):
    def test_pasv_answers_the_pair_of_the_client_network_else_the_default(self):
        # a list with ';' stands in quotes in the file
        z = self.start_zeld({"zeld": {"passive_address": '"127.0.0.2/32=192.0.2.9;198.51.100.1"'}})
        for source, want in (("127.0.0.2", "(192,0,2,9,"), ("127.0.0.1", "(198,51,100,1,")):
            with self.subTest(source=source):
                f = ftplib.FTP()
                f.connect(HOST, z.port, timeout=T, source_address=(source, 0))
                f.login()
                self.assertIn(want, f.sendcmd("PASV"))
                f.quit()

    def test_wrong_list_ends_the_start(self):
        z = self.start_zeld({"zeld": {"passive_address": "10.0.0.0/8=10.0.0.5,203.0.113.7,198.51.100.1"}},
                            wait=False)
        self.assertEqual(z.proc.wait(T), 1)
        self.assertIn("passive_address=[10.0.0.0/8=10.0.0.5,203.0.113.7,198.51.100.1] is invalid", z.output())
        self.assertIn("one default only", z.output())


class HealthTest(ZeldCase):
    def test_answers_ready_and_nothing_else(self):
        z = self.start_zeld({"zeld": {"health_port": PICK, "health_addr": HOST}})
        port = z.port_of("zeld", "health_port")
        cases = [
            (b"GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", b"ready\n"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: check\r\n\r\n", "HTTP/1.0 200 OK", b"ready\n"),
            (b"HEAD /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", b""),
            (b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\n\n", "HTTP/1.0 400 Bad Request", b""),
            (b"GET /a b c\r\n\r\n", "HTTP/1.0 400 Bad Request", b""),
        ]
        for request, status, body in cases:
            with self.subTest(request=request):
                answer = http(port, request)
                self.assertEqual(status_and_body(answer), (status, body))
                # no program name, version or figure of the node
                self.assertNotIn(b"zeld", answer.lower())
                self.assertNotIn(b"Server:", answer)
        # a client that never sends its request is let go
        with socket.create_connection((HOST, port), timeout=T) as s:
            s.settimeout(T)
            self.assertEqual(s.recv(100), b"")

    def test_silent_host_leaves_the_checks_of_another_their_slots(self):
        z = self.start_zeld({"zeld": {"health_port": PICK, "health_addr": HOST}})
        port = z.port_of("zeld", "health_port")
        # as many silent connections as there are slots in all, from one
        # host: it gets its share, the rest are closed at once
        silent = []
        try:
            for _ in range(16):
                s = socket.socket()
                s.settimeout(T)
                s.bind(("127.0.0.2", 0))
                s.connect((HOST, port))
                silent.append(s)
            self.assertEqual(status_and_body(http(port)), ("HTTP/1.0 200 OK", b"ready\n"))
        finally:
            for s in silent:
                s.close()

    def test_port_taken_ends_the_start(self):
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind((HOST, 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            z = self.start_zeld({"zeld": {"health_port": str(port), "health_addr": HOST}}, wait=False)
            self.assertNotEqual(z.proc.wait(T), 0)
        self.assertIn("start health_srv [%s:%d] failed" % (HOST, port), z.output())


class DrainTest(PkiCase):
    def start_node(self, drain_time, size, rate):
        root = os.path.join(self.tmp, "files")
        os.mkdir(root)
        data = os.urandom(size)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(data)
        z = self.start_zeld({"zeld": {"root_dir": root, "health_port": PICK, "health_addr": HOST,
                                      "drain_time": str(drain_time), "download_max_rate": rate, "bs": "16K",
                                      "ftps_explicit": "1", "ftps_key_file": self.key, "ftps_crt_file": self.crt}})
        return z, hashlib.sha256(data).hexdigest()

    def login(self, z, tls=False):
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            f = ftplib.FTP_TLS(context=ctx)
        else:
            f = ftplib.FTP()
        f.connect(HOST, z.port, timeout=T)
        f.login()
        return f

    def download(self, z):
        """Starts RETR big.bin in a thread; returns (client, thread, result),
        once the first bytes came."""
        f = self.login(z)
        res = {"sha": hashlib.sha256(), "bytes": 0}
        started = threading.Event()

        def take(b):
            res["sha"].update(b)
            res["bytes"] += len(b)
            started.set()

        def run():
            try:
                res["reply"] = f.retrbinary("RETR big.bin", take)
            except (ftplib.Error, OSError, EOFError) as e:
                res["error"] = e
            started.set()

        t = threading.Thread(target=run)
        t.start()
        self.assertTrue(started.wait(T))
        return f, t, res

    def wait_health(self, z, want):
        port = z.port_of("zeld", "health_port")
        deadline = time.monotonic() + T
        while True:
            status = status_and_body(http(port))[0]
            if status == want or time.monotonic() > deadline:
                return status
            time.sleep(0.02)

    def test_stop_lets_the_download_finish_and_turns_the_rest_away(self):
        # about 2 s of transfer, far below the drain time
        z, sha = self.start_node(drain_time=20 * SLOW, size=1 << 20, rate="512K")
        self.assertEqual(self.wait_health(z, "HTTP/1.0 200 OK"), "HTTP/1.0 200 OK")
        idle = [self.login(z), self.login(z, tls=True)]
        f, t, res = self.download(z)
        t0 = time.monotonic()
        z.proc.send_signal(signal.SIGTERM)

        self.assertEqual(self.wait_health(z, "HTTP/1.0 503 Service Unavailable"), "HTTP/1.0 503 Service Unavailable")
        self.assertEqual(status_and_body(http(z.port_of("zeld", "health_port")))[1], b"not ready\n")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((HOST, z.port), timeout=T).close()
        for c in idle:
            with self.subTest(tls=isinstance(c, ftplib.FTP_TLS)):
                with self.assertRaises(ftplib.error_temp) as cm:
                    c.getresp()
                self.assertEqual(str(cm.exception), "421 Service not available, closing control connection.")
                c.close()

        t.join(T * 3)
        self.assertFalse(t.is_alive())
        self.assertNotIn("error", res)
        self.assertTrue(res["reply"].startswith("226"), res["reply"])
        self.assertEqual(res["sha"].hexdigest(), sha)
        with self.assertRaises(ftplib.error_temp) as cm:
            f.getresp()
        self.assertTrue(str(cm.exception).startswith("421"))
        f.close()
        self.assertEqual(z.proc.wait(T), 0)
        self.assertLess(time.monotonic() - t0, 10 * SLOW, "the drain waited out its time")
        out = z.output()
        self.assertIn("drain: listeners closed, 3 sessions: 2 waiting for a command end now", out)
        self.assertIn("drain done after", out)

    def test_second_stop_signal_cuts_the_drain_short(self):
        # about 16 s of transfer against a drain of a minute
        z, _ = self.start_node(drain_time=60, size=2 << 20, rate="128K")
        f, t, res = self.download(z)
        t0 = time.monotonic()
        z.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_health(z, "HTTP/1.0 503 Service Unavailable"), "HTTP/1.0 503 Service Unavailable")
        z.proc.send_signal(signal.SIGTERM)
        self.assertEqual(z.proc.wait(T), 0)
        self.assertLess(time.monotonic() - t0, 30)
        t.join(T)
        self.assertFalse(t.is_alive())
        self.assertLess(res["bytes"], 2 << 20)
        f.close()
        out = z.output()
        self.assertRegex(out, r"drain cut short after \d+ ms by signal=15: 1 sessions left, stopped now")
        self.assertNotIn("drain time over", out)

    def test_download_longer_than_drain_time_is_cut(self):
        # about 8 s of transfer against a drain of 2 s
        z, _ = self.start_node(drain_time=2, size=2 << 20, rate="256K")
        f, t, res = self.download(z)
        t0 = time.monotonic()
        z.proc.send_signal(signal.SIGTERM)
        self.assertEqual(z.proc.wait(T), 0)
        took = time.monotonic() - t0
        self.assertGreaterEqual(took, 1.9, "the drain did not wait for the download")
        self.assertLess(took, 2 + 5 * SLOW)
        t.join(T)
        self.assertFalse(t.is_alive())
        self.assertLess(res["bytes"], 2 << 20)
        f.close()
        self.assertIn("drain time over after", z.output())
        self.assertIn("1 sessions left, stopped now", z.output())
