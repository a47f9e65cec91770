"""The FTP server used as people use it: many transfers in a row through a
small passive range, several sessions moving data at once, a mirror of
hundreds of files, and a stop while transfers are live."""
import ftplib
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from zeldtest import SLOW, ZeldCase, free_port_range
from test_ftp_data import login, read_all, retr_bytes


class LoadCase(ZeldCase):
    def serve(self, pasv_ports, **keys):
        self.root = os.path.join(self.tmp, "srv")
        os.makedirs(self.root, exist_ok=True)
        first, last = free_port_range(pasv_ports)
        # anonymous sessions here upload: writable only when asked
        z = {"passive_begin_port": str(first), "passive_end_port": str(last), "anon_readonly": "0"}
        z.update({k: str(v) for k, v in keys.items()})
        self.zeld = self.start_zeld({"zeld": z})
        self.pasv_range = (first, last)
        return self.zeld

    def put(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def disk(self, rel):
        with open(os.path.join(self.root, rel), "rb") as f:
            return f.read()


class PassiveRangeTest(LoadCase):
    def test_three_ports_serve_many_downloads_in_a_row(self):
        # The server closes each data connection first, so its side lingers
        # in TIME_WAIT: a port that cannot be bound again until then would
        # fail the fourth download of a 3-port range.
        self.serve(3)
        files = {"f%02d" % i: os.urandom(4096 + i) for i in range(10)}
        for name, data in files.items():
            self.put(name, data)
        ftp = login(self.zeld.port)
        ports = set()
        for i in range(30):
            name = "f%02d" % (i % 10)
            host, port = ftp.makepasv()
            ports.add(port)
            ftp.voidcmd("TYPE I")
            got, resp = retr_bytes(ftp, os.path.join(self.root, name))
            self.assertEqual(got, files[name], "download %d" % i)
            self.assertTrue(resp.startswith("226"), resp)
        self.assertTrue(ports <= set(range(self.pasv_range[0], self.pasv_range[1] + 1)), ports)
        ftp.quit()
        for s in range(3):
            ftp = login(self.zeld.port)
            for i in range(10):
                got, _ = retr_bytes(ftp, os.path.join(self.root, "f%02d" % i))
                self.assertEqual(got, files["f%02d" % i], "session %d download %d" % (s, i))
            ftp.quit()

    def test_all_ports_taken_answers_425_and_the_session_goes_on(self):
        self.serve(2)
        holders = [login(self.zeld.port) for _ in range(2)]
        for h in holders:
            self.assertTrue(h.sendcmd("PASV").startswith("227"))
        ftp = login(self.zeld.port)
        for cmd in ("PASV", "EPSV"):
            with self.assertRaises(ftplib.error_temp) as cm:
                ftp.sendcmd(cmd)
            self.assertTrue(str(cm.exception).startswith("425 "), str(cm.exception))
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP ok")
        self.assertIn("sock_tcp_server_wait_open2 failed", self.zeld.output())
        # once a holder lets its port go, the third session gets it
        holders[0].quit()
        self.put("x", b"xyz")
        got, _ = retr_bytes(ftp, os.path.join(self.root, "x"))
        self.assertEqual(got, b"xyz")
        ftp.quit()
        holders[1].quit()

    def test_lftp_mirror_of_200_files_both_ways(self):
        self.serve(10)
        tree = {}
        for i in range(200):
            rel = "d%d/f%03d.txt" % (i % 7, i)
            tree[rel] = os.urandom(i * 13 % 3000)
            self.put(os.path.join("src", rel), tree[rel])
        down = os.path.join(self.tmp, "down")
        script = ("set net:max-retries 1; set net:timeout 10; set ftp:ssl-allow no; "
                  "open -u anonymous,x ftp://127.0.0.1:%d; mirror %s/src %s; mirror -R %s %s/up; quit"
                  % (self.zeld.port, self.root, down, down, self.root))
        p = subprocess.run(["lftp", "-c", script], capture_output=True, timeout=300 * SLOW)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        for rel, data in tree.items():
            with open(os.path.join(down, rel), "rb") as f:
                self.assertEqual(f.read(), data, rel)
            self.assertEqual(self.disk(os.path.join("up", rel)), data, rel)


class ParallelTest(LoadCase):
    def test_sessions_moving_data_at_once(self):
        self.serve(10, max_clients=8)
        blobs = [os.urandom(300 * 1024 + i) for i in range(4)]
        for i, b in enumerate(blobs):
            self.put("down%d" % i, b)
        errors = []

        def worker(i):
            try:
                ftp = login(self.zeld.port)
                for rnd in range(5):
                    got, _ = retr_bytes(ftp, os.path.join(self.root, "down%d" % i))
                    if hashlib.sha256(got).digest() != hashlib.sha256(blobs[i]).digest():
                        errors.append("session %d round %d: download differs" % (i, rnd))
                    data = os.urandom(200 * 1024 + rnd)
                    name = os.path.join(self.root, "up%d_%d" % (i, rnd))
                    ftp.storbinary("STOR " + name, _Reader(data))
                    if self.disk("up%d_%d" % (i, rnd)) != data:
                        errors.append("session %d round %d: upload differs" % (i, rnd))
                ftp.quit()
            except Exception as e:  # reported below with the session number
                errors.append("session %d: %r" % (i, e))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120 * SLOW)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertEqual(errors, [])


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def read(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return chunk


class StopTest(LoadCase):
    def stop_within(self, seconds):
        t0 = time.time()
        rc = self.zeld.stop(signal.SIGTERM)
        took = time.time() - t0
        self.assertEqual(rc, 0, self.zeld.output())
        self.assertLess(took, seconds * SLOW, "stop took %.1f s" % took)
        self.assertNotIn("still running", self.zeld.output())

    def test_sigterm_with_stalled_downloads(self):
        # the clients never read: every download blocks in its write until
        # the data time-out of 30 s, far beyond the stop
        self.serve(5, read_timeout=30)
        self.put("big", os.urandom(32 * 1024 * 1024))
        sessions = []
        for _ in range(3):
            ftp = login(self.zeld.port)
            conn, _ = ftp.ntransfercmd("RETR " + os.path.join(self.root, "big"))
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sessions.append((ftp, conn))
        time.sleep(0.5)
        self.stop_within(3)
        for ftp, conn in sessions:
            conn.close()
            ftp.close()

    def test_sigterm_with_running_transfers(self):
        self.serve(5, read_timeout=30, upload_max_rate="2M", download_max_rate="2M")
        self.put("big", os.urandom(16 * 1024 * 1024))
        stop = threading.Event()
        conns = []

        def pump(conn):
            try:
                while not stop.is_set():
                    conn.sendall(b"u" * 65536)
            except OSError:
                pass

        def drain(conn):
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass

        threads = []
        for i in range(2):
            ftp = login(self.zeld.port)
            conn, _ = ftp.ntransfercmd("STOR " + os.path.join(self.root, "up%d" % i))
            conns.append((ftp, conn))
            threads.append(threading.Thread(target=pump, args=(conn,)))
            ftp = login(self.zeld.port)
            conn, _ = ftp.ntransfercmd("RETR " + os.path.join(self.root, "big"))
            conns.append((ftp, conn))
            threads.append(threading.Thread(target=drain, args=(conn,)))
        for t in threads:
            t.start()
        time.sleep(1)
        self.stop_within(3)
        stop.set()
        for ftp, conn in conns:
            conn.close()
            ftp.close()
        for t in threads:
            t.join(10)


class AbortAndPathTest(LoadCase):
    def test_abor_during_stor(self):
        self.serve(5, read_timeout=30)
        ftp = login(self.zeld.port)
        conn, _ = ftp.ntransfercmd("STOR " + os.path.join(self.root, "partial"))
        conn.sendall(b"p" * 100000)
        # the client keeps its data connection open: only the ABOR ends it
        ftp.sock.sendall(b"\xff\xf4\xff\xf2ABOR\r\n")
        t0 = time.time()
        with self.assertRaises(ftplib.error_temp) as cm:
            ftp.getresp()
        self.assertEqual(str(cm.exception), "426 Failure reading from local file.")
        self.assertEqual(ftp.getresp(), "226 ABOR successful")
        self.assertLess(time.time() - t0, 10 * SLOW)
        conn.close()
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP ok")
        # what came before the ABOR was kept, and the session still transfers
        self.assertLessEqual(len(self.disk("partial")), 100000)
        ftp.storbinary("STOR " + os.path.join(self.root, "after"), _Reader(b"a" * 5000))
        self.assertEqual(self.disk("after"), b"a" * 5000)
        ftp.quit()

    def test_over_long_paths_name_nothing(self):
        # a path cut to the buffer would name its prefix, an existing
        # directory with an entry in it
        self.serve(5)
        prefix = os.path.join(self.root, "p")
        self.put("p/visible", b"v")
        ftp = login(self.zeld.port)
        long_path = prefix + "/" + "x" * (4110 - len(prefix) - 1)
        rel_path = "x" * 4200
        for path in (long_path, rel_path):
            with self.subTest(path=len(path)):
                host, port = ftp.makepasv()
                conn = socket.create_connection((host, port), timeout=10 * SLOW)
                ftp.putcmd("LIST " + path)
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.getresp()
                self.assertTrue(str(cm.exception).startswith("550 "), str(cm.exception))
                # nothing is listed: the data connection ends without a byte
                # (closed, or refused with the listener if never accepted)
                try:
                    self.assertEqual(read_all(conn), b"")
                except ConnectionResetError:
                    pass
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.sendcmd("STAT " + path)
                self.assertTrue(str(cm.exception).startswith("550 "), str(cm.exception))
                for cmd in ("RETR", "STOR"):
                    with self.assertRaises(ftplib.error_perm) as cm:
                        ftp.sendcmd("PASV")
                        ftp.sendcmd("%s %s" % (cmd, path))
                    self.assertRegex(str(cm.exception), r"^55[03] ")
        self.assertEqual(sorted(os.listdir(prefix)), ["visible"])
        # an empty path is refused too, not read as the root
        for cmd, code in (("RETR", "550"), ("STOR", "553")):
            ftp.sendcmd("PASV")
            with self.assertRaises(ftplib.error_perm) as cm:
                ftp.sendcmd(cmd)
            self.assertTrue(str(cm.exception).startswith(code), str(cm.exception))
        ftp.quit()


if __name__ == "__main__":
    unittest.main()
