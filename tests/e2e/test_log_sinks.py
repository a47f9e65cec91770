"""Log sinks of a running server: syslog frames over UDP and TCP received on
loopback, the packet-capture log file read back with its own parser
(append without a second header, size limit by whole records), and binary
log packets on a local UDP socket."""
import ftplib
import os
import signal
import socket
import struct
import time
import unittest

from zeldtest import SLOW, ZeldCase, free_port, run_zeld, wait_port, write_ini

FRAME_HEAD = r"^<%d>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ tag\[\d+\]: "


def cwd_fail(port, count=1):
    """Logs in anonymously and asks for missing directories: each one writes
    an info record (a client's mistake, with its address)."""
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", port, timeout=10 * SLOW)
        ftp.login()
        for i in range(count):
            try:
                ftp.cwd("/no/such/dir%d" % i)
            except ftplib.error_perm:
                pass


def read_pcap(path):
    """(link type, [records]) of a little-endian capture file; raises on a
    file that is not one global header followed by whole records."""
    with open(path, "rb") as f:
        data = f.read()
    magic, vmaj, vmin, _, _, snap, link = struct.unpack_from("<IHHiIII", data, 0)
    assert (magic, vmaj, vmin, snap) == (0xa1b2c3d4, 2, 4, 65536), "global header"
    off, recs = 24, []
    while off < len(data):
        sec, usec, incl, orig = struct.unpack_from("<IIII", data, off)
        assert sec != 0xa1b2c3d4, "a second global header"
        assert incl == orig and off + 16 + incl <= len(data) and usec < 1000000, "whole record at %d" % off
        recs.append(data[off + 16:off + 16 + incl])
        off += 16 + incl
    return link, recs


class SyslogTest(ZeldCase):
    def test_udp_frames(self):
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(5 * SLOW)
        z = self.start_zeld({"log": {"level": "info", "flags": "time|tid|func",
                                     "syslog": "udp://127.0.0.1:%d" % rx.getsockname()[1]}})
        cwd_fail(z.port, 3)
        frames = []
        deadline = time.time() + 10 * SLOW
        while time.time() < deadline and sum("/no/such/dir" in f for f in frames) < 3:
            frames.append(rx.recv(4096).decode(errors="replace"))
        errors = [f for f in frames if "/no/such/dir" in f]
        self.assertEqual(len(errors), 3, frames)
        for f in errors:
            # the console time is not repeated: after "]: " comes the thread id
            self.assertRegex(f, FRAME_HEAD % 14 + r"\[\d+\] \w+\(\): ip=\[127\.0\.0\.1\] .*/no/such/dir\d.*\n$")
        self.assertEqual(z.stop(), 0)

    def test_tcp_frames_in_one_stream(self):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(srv.close)
        srv.bind(("127.0.0.1", 0))
        srv.listen(2)
        srv.settimeout(10 * SLOW)
        z = self.start_zeld({"log": {"level": "info", "flags": "time_ms|func",
                                     "syslog": "tcp://127.0.0.1:%d" % srv.getsockname()[1]}})
        cwd_fail(z.port, 2)
        conn, _ = srv.accept()
        self.addCleanup(conn.close)
        conn.settimeout(5 * SLOW)
        data = b""
        while data.count(b"/no/such/dir") < 2:
            chunk = conn.recv(4096)
            self.assertTrue(chunk, data)
            data += chunk
        text = data.decode(errors="replace")
        frames = ["<" + f for f in text.split("<") if f and f[0].isdigit()]
        errs = [f for f in frames if "/no/such/dir" in f]
        self.assertEqual(len(errs), 2, text)
        for f in errs:
            self.assertRegex(f, FRAME_HEAD % 14 + r"\w+\(\): ")
        self.assertEqual(z.stop(), 0)


class CaptureFileTest(ZeldCase):
    def test_capture_file_appends_and_keeps_its_limit(self):
        path = os.path.join(self.tmp, "logs", "zeld.pcap")
        log = {"level": "dbg", "file_dir": os.path.join(self.tmp, "logs"), "file": "zeld.pcap"}
        z = self.start_zeld({"log": dict(log)})
        cwd_fail(z.port, 2)
        self.assertEqual(z.stop(), 0)
        link, first = read_pcap(path)
        self.assertEqual(link, 147)
        self.assertTrue(any(b"/no/such/dir1" in r for r in first))
        with open(path, "rb") as f:
            before = f.read()
        self.assertNotIn(b" --- [", before)  # no text lines

        # append mode: the old file stays byte for byte, with one header
        z = self.start_zeld({"log": dict(log, file_mode="a")})
        cwd_fail(z.port, 1)
        self.assertEqual(z.stop(), 0)
        with open(path, "rb") as f:
            after = f.read()
        self.assertTrue(after.startswith(before))
        link, both = read_pcap(path)
        self.assertGreater(len(both), len(first))

        # size limit: the newest whole records under the limit
        z = self.start_zeld({"log": dict(log, file_size="4096")})
        for _ in range(5):
            cwd_fail(z.port, 10)
            self.assertLess(os.path.getsize(path), 4096 + 1500)
        self.assertEqual(z.stop(), 0)
        link, recs = read_pcap(path)
        self.assertEqual(link, 147)
        self.assertTrue(recs)
        self.assertLess(os.path.getsize(path), 4096 + 1500)


class BinaryUdpTest(ZeldCase):
    def test_marked_records_reach_the_collector(self):
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(5 * SLOW)
        port = free_port()
        ini = os.path.join(self.tmp, "zeld.ini")
        write_ini(ini, {"zeld": {"ftp_server_port": str(port), "ftp_server_addr": "127.0.0.1"},
                        "log": {"level": "dbg", "bsvlog": "udp://127.0.0.1:%d" % rx.getsockname()[1]}})
        # a daemon logs its command line as a record for the binary output
        r = run_zeld(["-q", "-d", "-c", ini], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        pid = None
        try:
            listening = wait_port(port)
            pid = self.find_pid(ini)
            self.assertTrue(listening, "the daemon does not serve")
            pkt = rx.recv(2048)
            self.assertEqual(pkt[:3], b"bsv")
            self.assertEqual(pkt[3] & 0x04, 0, "not scrambled")
            self.assertIn(b"cmdline=[", pkt)
            self.assertIn(ini.encode(), pkt)
            # ordinary records (debug and errors of a session) stay local
            cwd_fail(port, 2)
            rx.settimeout(1)
            with self.assertRaises(socket.timeout):
                rx.recv(2048)
        finally:
            if pid:
                os.kill(pid, signal.SIGTERM)
                deadline = time.time() + 20 * SLOW
                while time.time() < deadline and os.path.exists("/proc/%d" % pid):
                    time.sleep(0.05)
                if os.path.exists("/proc/%d" % pid):  # a hung daemon is not left behind
                    os.kill(pid, signal.SIGKILL)

    @staticmethod
    def find_pid(ini):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if ini.encode() in f.read().split(b"\0"):
                        return int(entry)
            except OSError:
                continue
        return None


if __name__ == "__main__":
    unittest.main()
