"""Data connections, transfers and listings of the FTP server, driven by real
clients (Python's ftplib, curl, lftp) against the real zeld executable."""
import ftplib
import io
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

from zeldtest import SLOW, ZeldCase, free_port

# bytes that a text-mode transfer would mangle, and a file larger than one
# 2 MiB block
ODD = b"line1\r\nline2\nline3\rNUL\x00end\xff" * 997
BIG = os.urandom(2 * 1024 * 1024 + 54321)


def login(port, host="127.0.0.1", timeout=20 * SLOW):
    ftp = ftplib.FTP()
    ftp.connect(host, port, timeout=timeout)
    ftp.login("anonymous", "x@y")
    return ftp


def read_all(conn):
    chunks = []
    while True:
        b = conn.recv(65536)
        if not b:
            break
        chunks.append(b)
    conn.close()
    return b"".join(chunks)


def retr_bytes(ftp, path, rest=None):
    out = bytearray()
    resp = ftp.retrbinary("RETR " + path, out.extend, rest=rest)
    return bytes(out), resp


def raw_transfer(ftp, cmd):
    """Runs cmd over a data connection and returns (150 reply, data, final reply)."""
    host, port = ftp.makepasv()
    conn = socket.create_connection((host, port), timeout=20 * SLOW)
    ftp.putcmd(cmd)
    first = ftp.getresp()
    data = read_all(conn)
    return first, data, ftp.voidresp()


class ServerCase(ZeldCase):
    """One anonymous server and a directory tree under the temporary directory."""

    sections = {}

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "srv")
        os.mkdir(self.root)
        sections = {k: dict(v) for k, v in self.sections.items()}
        # anonymous sessions here upload: writable only when asked
        sections.setdefault("zeld", {}).setdefault("anon_readonly", "0")
        self.zeld = self.start_zeld(sections)

    def put(self, name, data, mode=0o644):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def disk(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def ftp(self, passive=True):
        ftp = login(self.zeld.port)
        ftp.set_pasv(passive)
        self.addCleanup(ftp.close)
        return ftp

    def url(self, path=""):
        return "ftp://127.0.0.1:%d%s/%s" % (self.zeld.port, self.root, path)

    def run_tool(self, args, timeout=60 * SLOW):
        p = subprocess.run(args, capture_output=True, timeout=timeout)
        self.assertEqual(p.returncode, 0, "%s failed:\n%s\n%s" % (args[0], p.stderr.decode(errors="replace"),
                                                                  self.zeld.output()))
        return p


class TransferTest(ServerCase):
    def test_round_trip_passive_and_active(self):
        for passive in (True, False):
            for name, data in (("odd.bin", ODD), ("big.bin", BIG), ("empty", b"")):
                with self.subTest(passive=passive, name=name):
                    ftp = self.ftp(passive)
                    ftp.cwd(self.root)
                    # the upload ends when the client closes the data connection
                    resp = ftp.storbinary("STOR " + name, _Reader(data))
                    self.assertEqual(resp, "226 Transfer complete.")
                    self.assertEqual(self.disk(name), data)
                    got, resp = retr_bytes(ftp, name)
                    self.assertEqual(resp, "226 Transfer complete.")
                    self.assertEqual(got, data)
                    self.assertEqual(ftp.size(name), len(data))
                    ftp.quit()

    def test_large_uploads_keep_no_space_beyond_their_end(self):
        # Uploads past a megabyte reserve disk space ahead of their data; the
        # file ends with its last byte, and what was reserved beyond it is
        # given back, for a new file, a restart and an append alike.
        data = os.urandom(5 * 1024 * 1024 + 333)
        ftp = self.ftp()
        ftp.cwd(self.root)
        cases = (("STOR", None, data), ("STOR", 1500000, data),
                 ("APPE", None, data + data))
        for cmd, rest, want in cases:
            with self.subTest(cmd=cmd, rest=rest):
                src = data[rest:] if rest else data
                resp = ftp.storbinary("%s big.up" % cmd, _Reader(src), rest=rest)
                self.assertEqual(resp, "226 Transfer complete.")
                self.assertEqual(self.disk("big.up"), want)
                st = os.stat(os.path.join(self.root, "big.up"))
                self.assertLess(st.st_blocks * 512, st.st_size + 1024 * 1024, "space left reserved")

    def test_type_a_sends_bytes_unchanged(self):
        self.put("t.txt", ODD)
        ftp = self.ftp()
        ftp.sendcmd("TYPE A")
        first, data, last = raw_transfer(ftp, "RETR %s/t.txt" % self.root)
        self.assertEqual(first, "150 Opening ASCII mode data connection for %s/t.txt (%d bytes)."
                         % (self.root, len(ODD)))
        self.assertEqual(data, ODD)
        self.assertEqual(last, "226 Transfer complete.")

    def test_preliminary_reply_of_downloads(self):
        # Small files: 150, the whole data, then 226, transfer after transfer
        # on one session (each with its own passive listener).
        small = os.urandom(4096)
        self.put("small.bin", small)
        ftp = self.ftp()
        ftp.voidcmd("TYPE I")
        for i in range(25):
            first, data, last = raw_transfer(ftp, "RETR %s/small.bin" % self.root)
            self.assertEqual((first, data, last),
                             ("150 Opening BINARY mode data connection for %s/small.bin (4096 bytes)." % self.root,
                              small, "226 Transfer complete."), "transfer %d" % i)

        # a download of many blocks, read as it comes
        large = os.urandom(9 * 1024 * 1024 + 7)
        self.put("large.bin", large)
        got, resp = retr_bytes(ftp, "%s/large.bin" % self.root)
        self.assertEqual((len(got), got == large, resp), (len(large), True, "226 Transfer complete."))

    def test_restart_offsets(self):
        orig = bytes(range(256)) * 4
        src = orig[:1000]
        self.put("r.bin", src)
        ftp = self.ftp()
        ftp.cwd(self.root)
        ftp.voidcmd("TYPE I")
        self.assertEqual(ftp.sendcmd("REST 100"), "350 Restart position accepted (100).")
        first, data, last = raw_transfer(ftp, "RETR r.bin")
        self.assertEqual(first, "150 Opening BINARY mode data connection for r.bin (1000 bytes).")
        self.assertEqual(data, src[100:])
        self.assertEqual(last, "226 Transfer complete.")
        # an offset past the end sends nothing and still succeeds
        got, resp = retr_bytes(ftp, "r.bin", rest=5000)
        self.assertEqual((got, resp), (b"", "226 Transfer complete."))
        # the offset is used once
        got, _ = retr_bytes(ftp, "r.bin")
        self.assertEqual(got, src)
        with self.assertRaises(ftplib.error_perm):
            ftp.sendcmd("REST -5")

        # STOR after REST writes from the offset and truncates nothing
        self.put("w.bin", b"A" * 100)
        ftp.storbinary("STOR w.bin", _Reader(b"B" * 20), rest=10)
        self.assertEqual(self.disk("w.bin"), b"A" * 10 + b"B" * 20 + b"A" * 70)
        # resuming at the file's length continues an interrupted upload
        ftp.storbinary("STOR w.bin", _Reader(b"C" * 5), rest=100)
        self.assertEqual(self.disk("w.bin"), b"A" * 10 + b"B" * 20 + b"A" * 70 + b"C" * 5)
        # APPE ignores the offset and appends; the next STOR starts at 0 again
        ftp.sendcmd("REST 10")
        ftp.storbinary("APPE w.bin", _Reader(b"D" * 3))
        self.assertEqual(len(self.disk("w.bin")), 108)
        self.assertTrue(self.disk("w.bin").endswith(b"CCCCCDDD"))
        ftp.storbinary("STOR w.bin", _Reader(b"E"))
        self.assertEqual(self.disk("w.bin"), b"E")

    def test_failure_replies(self):
        os.mkdir(os.path.join(self.root, "d"))
        ftp = self.ftp()
        ftp.cwd(self.root)
        for path in ("missing", "d"):
            with self.subTest(path=path):
                with self.assertRaises(ftplib.error_perm) as cm:
                    retr_bytes(ftp, path)
                self.assertEqual(str(cm.exception), "550 Failured to open file.")
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.storbinary("STOR d", _Reader(b"x"))
        self.assertEqual(str(cm.exception), "553 Could not open file.")
        # the session goes on after every failure
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP ok")


class LargeBlockTest(ServerCase):
    """Blocks far larger than the socket buffers: the first one cannot go out
    in one call."""

    sections = {"zeld": {"bs": "32M"}}

    def test_client_that_waits_for_the_150_first(self):
        large = os.urandom(40 * 1024 * 1024 + 7)
        self.put("large.bin", large)
        ftp = self.ftp()
        ftp.voidcmd("TYPE I")
        ftp.sock.settimeout(10 * SLOW)
        for abort in (False, True):
            with self.subTest(abort=abort):
                host, port = ftp.makepasv()
                conn = socket.socket()
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                conn.settimeout(20 * SLOW)
                conn.connect((host, port))
                # nothing is read from the data connection before the 150
                ftp.putcmd("RETR %s/large.bin" % self.root)
                self.assertEqual(ftp.getresp(), "150 Opening BINARY mode data connection for %s/large.bin "
                                 "(%d bytes)." % (self.root, len(large)))
                if not abort:
                    self.assertEqual(read_all(conn), large)
                    self.assertEqual(ftp.voidresp(), "226 Transfer complete.")
                    continue
                # the ABOR watch is on once the 150 is out
                self.assertTrue(conn.recv(65536))
                ftp.sock.sendall(b"ABOR\r\n")
                with self.assertRaises(ftplib.error_temp) as cm:
                    ftp.getresp()
                self.assertEqual(str(cm.exception), "426 Failure reading from local file")
                self.assertEqual(ftp.getresp(), "226 ABOR successful")
                self.assertLess(len(read_all(conn)), len(large))
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP ok")


class CongestionNameTest(ServerCase):
    """A congestion control the system does not know changes nothing: big
    downloads to this host still arrive whole."""

    sections = {"zeld": {"bs": "64K", "local_data_congestion": "no-such-algorithm"}}

    def test_download_of_many_blocks(self):
        large = os.urandom(3 * 1024 * 1024 + 5)
        self.put("large.bin", large)
        ftp = self.ftp()
        ftp.voidcmd("TYPE I")
        for i in range(3):
            got, resp = retr_bytes(ftp, "%s/large.bin" % self.root)
            self.assertEqual((len(got), got == large, resp), (len(large), True, "226 Transfer complete."),
                             "transfer %d" % i)


class FileLimitTest(ZeldCase):
    """A server whose files may not grow past 1 MiB (the process's file-size
    limit): an upload that hits it fails with 552, and the session goes on."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "srv")
        os.mkdir(self.root)
        self.zeld = self.start_zeld({"zeld": {"anon_readonly": "0"}}, preexec=self.limit_files)

    @staticmethod
    def limit_files():
        # both limits, so that zeld cannot raise its own; the signal a write
        # past the limit raises keeps its default action (the end of the
        # process) here: zeld itself ignores it and gets EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    def test_upload_past_the_limit_fails_and_the_session_goes_on(self):
        ftp = login(self.zeld.port)
        self.addCleanup(ftp.close)
        data = os.urandom(3 << 20)
        # STOR moves data inside the kernel, APPE through the session buffer
        for cmd, name in (("STOR", "big"), ("APPE", "big2"), ("STOR", "big3")):
            with self.subTest(cmd=cmd, name=name):
                conn, _ = ftp.ntransfercmd("%s %s/%s" % (cmd, self.root, name))
                try:
                    conn.sendall(data)  # the server ends the data connection at the failed write
                except (BrokenPipeError, ConnectionResetError):
                    pass
                conn.close()
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.voidresp()
                self.assertEqual(str(cm.exception), "552 Exceeded storage allocation.")
                # the new file that could not be written whole is not kept
                self.assertFalse(os.path.exists(os.path.join(self.root, name)))
                self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP ok")
        small = os.urandom(1000)
        ftp.storbinary("STOR %s/small" % self.root, io.BytesIO(small))
        with open(os.path.join(self.root, "small"), "rb") as f:
            self.assertEqual(f.read(), small)


class _Reader:
    """A file-like source for storbinary."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def read(self, n):
        b = self.data[self.pos:self.pos + n]
        self.pos += len(b)
        return b


class DataChannelTest(ServerCase):
    def test_data_connection_reset_by_client(self):
        """A data connection that the client reset before the transfer began
        does not take the bytes: the failure is reported, not success."""
        self.put("f", BIG)
        ftp = self.ftp()
        for cmd, reply in (("LIST " + self.root, "426 Failure writting to network stream."),
                           ("RETR %s/f" % self.root, "451 Failure writting to network stream.")):
            with self.subTest(cmd=cmd):
                host, port = ftp.makepasv()
                s = socket.create_connection((host, port), timeout=10 * SLOW)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                time.sleep(0.3)
                ftp.putcmd(cmd)
                self.assertTrue(ftp.getresp().startswith("150 "))
                with self.assertRaises(ftplib.Error) as cm:
                    ftp.getresp()
                self.assertEqual(str(cm.exception), reply)

    def test_channel_errors(self):
        self.put("f", b"hello")
        ftp = self.ftp()
        # a transfer before any data channel was chosen is answered at once
        with self.assertRaises(ftplib.error_temp) as cm:
            ftp.sendcmd("RETR %s/f" % self.root)
        self.assertTrue(str(cm.exception).startswith("425 "), str(cm.exception))
        # active targets must be the client's own address
        for cmd in ("PORT 10,0,0,1,4,1", "PORT 127,0,0,1,4", "PORT 127,0,0,1,4,x",
                    "EPRT |1|10.0.0.1|5000|", "EPRT |1|127.0.0.1|", "EPRT |2|::1|5000|"):
            with self.subTest(cmd=cmd):
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.sendcmd(cmd)
                self.assertEqual(str(cm.exception), "500 Bad command")
        self.assertEqual(ftp.sendcmd("PORT 127,0,0,1,4,1"), "200 PORT command successful. Consider using PASV")
        self.assertEqual(ftp.sendcmd("EPRT |1|127.0.0.1|5282|"),
                         "200 PORT command successful. Consider using PASV")
        # nothing listens on the port named: the connect fails
        closed = free_port()
        ftp.sendcmd("PORT 127,0,0,1,%d,%d" % (closed >> 8, closed & 255))
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.sendcmd("RETR %s/f" % self.root)
        self.assertEqual(str(cm.exception), "500 Connect failed.")
        # EPSV answers 229 with the port
        resp = ftp.sendcmd("EPSV")
        m = re.fullmatch(r"229 Entering Extended Passive Mode \(\|\|\|(\d+)\|\)", resp)
        self.assertIsNotNone(m, resp)
        conn = socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=10 * SLOW)
        ftp.putcmd("RETR %s/f" % self.root)
        self.assertTrue(ftp.getresp().startswith("150 "))
        self.assertEqual(read_all(conn), b"hello")
        self.assertEqual(ftp.getresp(), "226 Transfer complete.")
        # the passive listener served one transfer: the next needs a new PASV
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.sendcmd("RETR %s/f" % self.root)
        self.assertEqual(str(cm.exception), "500 Accpect failed.")

    def test_passive_connection_only_from_control_peer(self):
        self.put("f", b"for the client only")
        ftp = self.ftp()
        host, port = ftp.makepasv()
        ftp.putcmd("RETR %s/f" % self.root)
        stranger = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stranger.settimeout(10 * SLOW)
        stranger.bind(("127.0.0.2", 0))
        stranger.connect((host, port))
        # the server closes the stranger's connection without sending a byte
        try:
            self.assertEqual(stranger.recv(100), b"")
        except ConnectionResetError:
            pass
        stranger.close()
        conn = socket.create_connection((host, port), timeout=10 * SLOW)
        self.assertTrue(ftp.getresp().startswith("150 "))
        self.assertEqual(read_all(conn), b"for the client only")
        self.assertEqual(ftp.getresp(), "226 Transfer complete.")

    def test_passive_client_that_never_connects(self):
        self.put("f", b"x")
        ftp = self.ftp()
        ftp.sendcmd("PASV")
        t0 = time.time()
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.sendcmd("RETR %s/f" % self.root)
        self.assertEqual(str(cm.exception), "500 Accpect failed.")
        self.assertGreater(time.time() - t0, 2)


class Ipv6Test(ServerCase):
    sections = {"zeld": {"ftp_server_addr": "127.0.0.1,::1"}}

    def test_ipv6_session(self):
        self.put("f6", ODD)
        ftp = login(self.zeld.port, host="::1")
        self.addCleanup(ftp.close)
        # PASV cannot carry an IPv6 address; it changes nothing
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.sendcmd("PASV")
        self.assertTrue(str(cm.exception).startswith("500 ") and "EPSV" in str(cm.exception))
        # ftplib uses EPSV on IPv6, and EPRT in active mode
        got, _ = retr_bytes(ftp, self.root + "/f6")
        self.assertEqual(got, ODD)
        ftp.set_pasv(False)
        got, _ = retr_bytes(ftp, self.root + "/f6")
        self.assertEqual(got, ODD)


class ListingTest(ServerCase):
    def make_tree(self):
        hour_ago = time.time() - 3600
        old = time.time() - 200 * 86400
        a = self.put("a.txt", b"x" * 1234)
        os.utime(a, (hour_ago, hour_ago))
        o = self.put("old.txt", b"o", 0o600)
        os.utime(o, (old, old))
        sd = os.path.join(self.root, "sd")
        os.mkdir(sd)
        os.chmod(sd, 0o1777)
        self.put("suid", b"", 0o4755)
        os.symlink("t", os.path.join(self.root, "l"))
        return time.localtime(hour_ago), time.localtime(old)

    def test_long_lines(self):
        recent, old = self.make_tree()
        uid, gid = os.getuid(), os.getgid()
        ftp = self.ftp()
        ftp.cwd(self.root)
        lines = []
        ftp.dir(lines.append)
        by_name = {l.split(" ")[-1] if " -> " not in l else "l": l for l in lines}
        self.assertEqual(sorted(by_name), ["a.txt", "l", "old.txt", "sd", "suid"])
        ids = "%-8d %-8d " % (uid, gid)
        self.assertEqual(by_name["a.txt"], "-rw-r--r--   1 " + ids + "1234     "
                         + time.strftime("%b %e %H:%M", recent) + " a.txt")
        self.assertEqual(by_name["old.txt"], "-rw-------   1 " + ids + "1        "
                         + time.strftime("%b %e %Y", old) + " old.txt")
        self.assertRegex(by_name["sd"], r"^drwxrwxrwt +\d+ ")
        self.assertRegex(by_name["suid"], r"^-rwsr-xr-x ")
        self.assertRegex(by_name["l"], r"^lrwxrwxrwx .* l -> t$")

    def test_paths_and_options(self):
        self.make_tree()
        os.mkdir(os.path.join(self.root, "sub"))
        self.put("sub/inner", b"")
        ftp = self.ftp()
        ftp.cwd("/")
        for arg in ("", " " + self.root + "/sub", " -la " + self.root + "/sub", " -l -a " + self.root + "/sub"):
            with self.subTest(arg=arg):
                lines = []
                ftp.retrlines("LIST" + arg, lines.append)
                names = {l.split(" ")[-1] for l in lines}
                if arg:
                    self.assertEqual(names, {"inner"})
                else:
                    self.assertIn("tmp", names)
        lines = []
        ftp.retrlines("LIST %s/a.txt" % self.root, lines.append)
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith("-rw-r--r-- ") and lines[0].endswith(" a.txt"), lines)
        for cmd in ("LIST", "NLST"):
            with self.subTest(cmd=cmd):
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.retrlines("%s %s/missing" % (cmd, self.root), lambda l: None)
                self.assertTrue(str(cm.exception).startswith("550 "))
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP ok")

    def test_nlst_bytes(self):
        self.put("a", b"")
        self.put("b", b"")
        ftp = self.ftp()
        ftp.cwd(self.root)
        first, data, last = raw_transfer(ftp, "NLST")
        self.assertEqual(first, "150 Here comes the directory listing")
        self.assertEqual(sorted(data.split(b"\r\n")), [b"", b"a", b"b"])
        self.assertTrue(data.endswith(b"\r\n"))
        self.assertEqual(last, "226 Directory send OK")
        self.assertEqual(sorted(ftp.nlst(self.root)), ["a", "b"])

    def test_stat(self):
        self.put("s.txt", b"12345")
        ftp = self.ftp()
        resp = ftp.sendcmd("STAT %s/s.txt" % self.root)
        lines = resp.split("\n")
        self.assertEqual(lines[0], "213-Status follows:")
        self.assertRegex(lines[1], r"^-rw-r--r-- +1 .* 5 +\w{3} [ \d]\d \d\d:\d\d s\.txt$")
        self.assertEqual(lines[-1], "213 End of status")
        self.assertEqual(ftp.sendcmd("STAT %s/nothing" % self.root), "213-Status follows:\n213 End of status")
        ftp.sendcmd("TYPE A")
        resp = ftp.sendcmd("STAT")
        self.assertTrue(resp.startswith("211-FTP server status:\n"))
        self.assertIn("\n TYPE: ASCII\n", resp)
        self.assertTrue(resp.endswith("\n211 End of status"))


class SlowTransferTest(ServerCase):
    """Small blocks and a download limit of 1 MiB/s, so that a transfer lasts
    long enough to be interrupted."""

    sections = {"zeld": {"bs": "64K", "download_max_rate": "1M", "read_timeout": "3"}}

    def test_noop_and_abor_during_retr(self):
        self.put("huge", b"z" * (16 * 1024 * 1024))
        ftp = self.ftp()
        conn, _ = ftp.ntransfercmd("RETR %s/huge" % self.root)
        self.assertTrue(conn.recv(65536))
        ftp.putcmd("NOOP")
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.getresp()
        self.assertEqual(str(cm.exception), "500 Unknown command")
        # the Telnet interrupt and synch in front of ABOR, as clients send it
        ftp.sock.sendall(b"\xff\xf4\xff\xf2ABOR\r\n")
        t0 = time.time()
        with self.assertRaises(ftplib.error_temp) as cm:
            ftp.getresp()
        self.assertEqual(str(cm.exception), "426 Failure reading from local file")
        self.assertLess(time.time() - t0, 10 * SLOW)
        self.assertEqual(ftp.getresp(), "226 ABOR successful")
        got = len(read_all(conn))
        self.assertLess(got, 16 * 1024 * 1024)
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP ok")

        # Classic clients send the interrupt as urgent data: the last byte
        # before the synch goes out of band and must still be seen in line.
        conn, _ = ftp.ntransfercmd("RETR %s/huge" % self.root)
        self.assertTrue(conn.recv(65536))
        ftp.sock.send(b"\xff\xf4\xff", socket.MSG_OOB)
        ftp.sock.sendall(b"\xf2ABOR\r\n")
        with self.assertRaises(ftplib.error_temp) as cm:
            ftp.getresp()
        self.assertEqual(str(cm.exception), "426 Failure reading from local file")
        self.assertEqual(ftp.getresp(), "226 ABOR successful")
        self.assertLess(len(read_all(conn)), 16 * 1024 * 1024)
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP ok")

        # The watch runs on the thread that accepts every client, so it must
        # not sit waiting for the rest of a line: an ABOR that comes in pieces
        # with a pause longer than the control time-out is still one line.
        conn, _ = ftp.ntransfercmd("RETR %s/huge" % self.root)
        self.assertTrue(conn.recv(65536))
        ftp.sock.sendall(b"AB")
        time.sleep(2.5)
        ftp.sock.sendall(b"OR\r\n")
        with self.assertRaises(ftplib.error_temp) as cm:
            ftp.getresp()
        self.assertEqual(str(cm.exception), "426 Failure reading from local file")
        self.assertEqual(ftp.getresp(), "226 ABOR successful")
        self.assertLess(len(read_all(conn)), 16 * 1024 * 1024)
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP ok")

    def test_download_rate_limit(self):
        data = os.urandom(2 * 1024 * 1024)
        self.put("r", data)
        ftp = self.ftp()
        t0 = time.time()
        got, _ = retr_bytes(ftp, self.root + "/r")
        took = time.time() - t0
        self.assertEqual(got, data)
        # 2 MiB at 1 MiB/s: about two seconds; only a generous lower bound
        self.assertGreater(took, 1.2)
        self.assertLess(took, 60 * SLOW)

    def test_upload_stalled_by_client_fails(self):
        ftp = self.ftp()
        conn, _ = ftp.ntransfercmd("STOR %s/stalled" % self.root)
        conn.sendall(b"q" * 1000)
        # the data connection stays open but silent past the data time-out
        with self.assertRaises(ftplib.error_temp) as cm:
            ftp.getresp()
        self.assertEqual(str(cm.exception), "426 Failure reading from local file.")
        conn.close()
        self.assertEqual(self.disk("stalled"), b"q" * 1000)

    def test_upload_in_pieces_with_pauses_completes(self):
        # each pause is shorter than the data time-out (3 s), the whole upload
        # longer: data that keeps coming keeps the upload going
        ftp = self.ftp()
        conn, _ = ftp.ntransfercmd("STOR %s/pieces" % self.root)
        pieces = [os.urandom(n) for n in (1, 70000, 5, 200000)]
        for piece in pieces:
            conn.sendall(piece)
            time.sleep(1.2)
        conn.close()
        self.assertEqual(ftp.voidresp(), "226 Transfer complete.")
        self.assertEqual(self.disk("pieces"), b"".join(pieces))


class ClientToolsTest(ServerCase):
    def test_curl(self):
        self.put("c.bin", BIG)
        out = os.path.join(self.tmp, "c.out")
        for extra in ([], ["--disable-epsv"], ["--ftp-port", "127.0.0.1"]):
            with self.subTest(extra=extra):
                if os.path.exists(out):
                    os.remove(out)
                self.run_tool(["curl", "-sS", "--max-time", str(60 * SLOW)] + extra + ["-o", out, self.url("c.bin")])
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), BIG)
        # resume a partial download
        with open(out, "wb") as f:
            f.write(BIG[:777777])
        self.run_tool(["curl", "-sS", "-C", "-", "-o", out, self.url("c.bin")])
        with open(out, "rb") as f:
            self.assertEqual(f.read(), BIG)
        # upload, in both modes
        src = os.path.join(self.tmp, "up.bin")
        with open(src, "wb") as f:
            f.write(ODD)
        for extra in ([], ["--ftp-port", "127.0.0.1"]):
            with self.subTest(upload=extra):
                self.run_tool(["curl", "-sS"] + extra + ["-T", src, self.url("up.bin")])
                self.assertEqual(self.disk("up.bin"), ODD)
        # listing
        p = self.run_tool(["curl", "-sS", self.url("")])
        names = {l.split(" ")[-1] for l in p.stdout.decode().splitlines()}
        self.assertEqual(names, {"c.bin", "up.bin"})
        p = self.run_tool(["curl", "-sS", "--list-only", self.url("")])
        self.assertEqual(sorted(p.stdout.splitlines()), [b"c.bin", b"up.bin"])

    def test_lftp_mirror(self):
        tree = {"top.txt": ODD, "d1/big.bin": BIG, "d1/d2/z": b"", "d3/n.bin": bytes(range(256))}
        for rel, data in tree.items():
            os.makedirs(os.path.dirname(os.path.join(self.root, "src", rel)), exist_ok=True)
            self.put(os.path.join("src", rel), data)
        down = os.path.join(self.tmp, "down")
        for passive in ("on", "off"):
            with self.subTest(passive=passive):
                shutil.rmtree(down, ignore_errors=True)
                shutil.rmtree(os.path.join(self.root, "up"), ignore_errors=True)
                script = ("set ftp:passive-mode %s; set net:max-retries 1; set net:timeout 10; "
                          "set ftp:ssl-allow no; set ftp:port-ipv4 127.0.0.1; "
                          "open -u anonymous,x ftp://127.0.0.1:%d; "
                          "mirror %s/src %s; mirror -R %s %s/up; quit"
                          % (passive, self.zeld.port, self.root, down, down, self.root))
                self.run_tool(["lftp", "-c", script], timeout=120 * SLOW)
                for rel, data in tree.items():
                    with open(os.path.join(down, rel), "rb") as f:
                        self.assertEqual(f.read(), data, rel)
                    self.assertEqual(self.disk(os.path.join("up", rel)), data, rel)


if __name__ == "__main__":
    unittest.main()
