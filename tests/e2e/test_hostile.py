"""Hostile input against the running server: over-long lines, NUL, Telnet
and other control bytes, invalid UTF-8, PORT, EPRT and REST abuse, path
tricks and over-long names on the FTP control connection (plain and over
explicit TLS); over-long lines, header floods and request smuggling shapes
at the web service; control bytes and long lines at the operator shell.
After each case the service answers again, no session is left behind, and
no control byte of a client reaches a log file, the login file, the
transfer log, the syslog output or the console raw: it is written as \\xNN."""
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import time
import unittest

import test_shell
from test_shell import ShellCase
from test_web import WebCase, http_raw
from zeldtest import ROOT, SLOW, PkiCase, ZeldCase, free_port, recv_shell_reply

HOST = "127.0.0.1"
USER = "bob"
PASSWD = "h0stile-Pw"
T = 10 * SLOW


class Ctl:
    """A raw control connection that may switch to TLS (AUTH TLS)."""

    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=T)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed; pending %r" % self.buf)
            self.buf += chunk
        raw, _, self.buf = self.buf.partition(b"\n")
        return raw.rstrip(b"\r").decode("latin-1")

    def reply(self):
        """(code, text of the last line) of one reply, multi-line or not."""
        first = self.line()
        if not re.match(r"^\d{3}[ -]", first):
            raise AssertionError("bad reply line %r" % first)
        last = first
        while first[3] == "-" and not (last[:3] == first[:3] and last[3:4] == " "):
            last = self.line()
        return int(last[:3]), last[4:]

    def cmd(self, data):
        self.send(data if isinstance(data, bytes) else data.encode() + b"\r\n")
        return self.reply()

    def starttls(self, context):
        code, _ = self.cmd("AUTH TLS")
        if code != 234:
            raise AssertionError("AUTH TLS answered %d" % code)
        self.sock = context.wrap_socket(self.sock, server_hostname=HOST)

    def closed_by_peer(self):
        """True once the server closed the connection; what it sent before
        is kept in self.buf."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def send_quietly(c, data):
    """Sends what the server may stop reading half-way (it closes then)."""
    try:
        c.send(data)
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError, socket.timeout):
        pass


def assert_clean_text(case, path, escaped=(), tabs=0):
    """The file holds no control byte but line ends (and the `tabs` field
    separators of each line), no DEL, nothing that is not UTF-8, and each of
    the escaped forms given."""
    with open(path, "rb") as f:
        data = f.read()
    if tabs:
        for line in data.splitlines():
            case.assertEqual(line.count(b"\t"), tabs, line)
    bad = [i for i, b in enumerate(data) if (b < 0x20 and b not in (0x0a, 0x09 if tabs else 0x0a)) or b == 0x7f]
    case.assertEqual(bad, [], "raw control bytes in %s: %r" % (path, data[bad[0] - 80:bad[0] + 40] if bad else b""))
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        case.fail("%s is not UTF-8: %s at %r" % (path, e, data[max(0, e.start - 40):e.end + 40]))
    for form in escaped:
        case.assertIn(form.encode(), data, "%s lacks %r" % (path, form))
    return data


class FtpHostile(PkiCase):
    """One server with an account confined to a small tree, explicit TLS,
    the verbose log in a file, syslog over UDP, the login file, the
    transfer log and the shell port (for the session count)."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(os.path.join(self.root, "sub"))
        with open(os.path.join(self.root, "f.txt"), "wb") as f:
            f.write(b"hello")
        os.makedirs(os.path.join(self.tmp, "outside"))
        with open(os.path.join(self.tmp, "outside", "secret"), "wb") as f:
            f.write(b"secret")
        self.log = os.path.join(self.tmp, "zeld.log")
        self.login_file = os.path.join(self.tmp, "login.log")
        self.xferlog = os.path.join(self.tmp, "xferlog")
        self.syslog = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.syslog.close)
        self.syslog.bind((HOST, 0))
        self.shell_port = free_port()
        self.zeld = self.start_zeld({
            "zeld": {"user": USER, "passwd": PASSWD, "root_dir": self.root, "ftps_explicit": "1",
                     "ftps_key_file": self.key, "ftps_crt_file": self.crt},
            "login": {"login_file": self.login_file},
            "log": {"level": "verb", "file": self.log, "flags": "time|tid|func", "xferlog_file": self.xferlog,
                    "syslog": "udp://%s:%d" % self.syslog.getsockname()},
            "debug": {"shell_server_port": str(self.shell_port), "shell_server_addr": HOST},
        })
        self.tls = ssl.create_default_context(cafile=self.crt)
        self.tls.check_hostname = False

    def ctl(self, tls=False):
        c = Ctl(self.zeld.port)
        self.addCleanup(c.close)
        self.assertEqual(c.reply()[0], 220)
        if tls:
            c.starttls(self.tls)
        return c

    def login(self, tls=False):
        c = self.ctl(tls)
        self.assertEqual(c.cmd("USER " + USER)[0], 331)
        self.assertEqual(c.cmd("PASS " + PASSWD), (230, "Login successful"))
        return c

    def assert_serves(self, c=None):
        """NOOP is answered on c (when the server kept it), and on a new
        connection either way."""
        if c is not None:
            self.assertEqual(c.cmd("NOOP"), (200, "NOOP ok"))
        fresh = self.ctl()
        self.assertEqual(fresh.cmd("NOOP"), (200, "NOOP ok"))
        fresh.close()

    def sessions(self):
        with socket.create_connection((HOST, self.shell_port), timeout=T) as s:
            s.sendall(b"st\0")
            m = re.match(r"sessions=(\d+) ", recv_shell_reply(s))
        return int(m.group(1))

    def assert_no_session_left(self):
        deadline = time.time() + 10 * SLOW
        while self.sessions() != 0 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.sessions(), 0)

    def run_cases(self, c, cases):
        """(what, bytes sent, code wanted) on one logged-in connection; each
        followed by a NOOP on it."""
        for what, data, want in cases:
            with self.subTest(what):
                self.assertEqual(c.cmd(data)[0], want)
                self.assertEqual(c.cmd("NOOP"), (200, "NOOP ok"))

    def test_over_long_lines(self):
        # A line of 8192 bytes or more (before its line feed, a carriage
        # return counted) ends the session without a reply; a shorter one is
        # a command like any other.
        for tls in (False, True):
            for what, data, kept in [
                ("8192 with CR LF", b"A" * 8190 + b"\r\n", True),
                ("8193 with CR LF", b"A" * 8191 + b"\r\n", False),
                ("8192 without CR LF", b"A" * 8192, False),
                ("65536 with CR LF", b"A" * 65534 + b"\r\n", False),
                ("1 MiB with CR LF", b"A" * (1 << 20) + b"\r\n", False),
                ("1 MiB without CR LF", b"A" * (1 << 20), False),
                ("a long path", b"CWD /" + b"a" * 8186 + b"\r\n", False),
            ]:
                if tls and len(data) > 70000:
                    continue  # the same reader: the TLS rows show it once
                with self.subTest(what, tls=tls):
                    c = self.login(tls)
                    send_quietly(c, data)
                    if kept:
                        self.assertEqual(c.reply(), (500, "Bad command"))
                        self.assert_serves(c)
                    else:
                        self.assertTrue(c.closed_by_peer())
                        self.assertEqual(c.buf, b"", "no reply")
                        self.assert_serves()
                    c.close()
        self.assert_no_session_left()

    def test_nul_telnet_and_control_bytes(self):
        for tls in (False, True):
            c = self.login(tls)
            self.run_cases(c, [
                # a NUL byte anywhere refuses the whole line
                ("NUL in the command", b"NO\x00OP\r\n", 500),
                ("NUL in a path", b"CWD sub\x00/../..\r\n", 500),
                ("NUL at the end", b"NOOP\x00\r\n", 500),
                # Telnet: only IP and Synch in front of ABOR mean anything
                ("IAC IP IAC DM ABOR", b"\xff\xf4\xff\xf2ABOR\r\n", 225),
                ("IAC IP", b"\xff\xf4NOOP\r\n", 500),
                ("IAC DM", b"\xff\xf2NOOP\r\n", 500),
                ("IAC WILL DO WONT DONT", b"\xff\xfb\x01\xff\xfd\x03\xff\xfc\x18\xff\xfe\x1f\r\n", 500),
                ("lone IAC at the end", b"NOOP\xff\r\n", 500),
                ("IAC IAC in a path", b"CWD a\xff\xffb\r\n", 550),
                # other control bytes
                ("ESC sequence in a command", b"NOOP\x1b[2J\r\n", 500),
                ("ESC sequence in a path", b"CWD \x1b[31mred\x1b[0m\r\n", 550),
                ("BS", b"NOOO\x08P\r\n", 500),
                ("DEL", b"NOOP\x7f\r\n", 500),
                ("bell and form feed in a path", b"MKD b\x07\x0cz\r\n", 257),
                ("bare CR is dropped", b"NO\rOP\r\n", 200),
                ("tab inside the command word", b"USER\tbob\r\n", 500),
                # invalid UTF-8
                ("invalid UTF-8 path", b"CWD \xc0\xaf\xff\r\n", 550),
                ("overlong UTF-8 dot dot", b"CWD \xc0\xae\xc0\xae/\xc0\xae\xc0\xae\r\n", 550),
            ])
            # a bare line feed ends a line: two commands, two replies
            self.assertEqual(c.cmd(b"SYST\nCWD /\r\n"), (215, "Unix Type: L8"))
            self.assertEqual(c.reply(), (250, "Directory successfully changed."))
            self.assertEqual(c.cmd("NOOP"), (200, "NOOP ok"))
            c.close()
        # user names a client chose: refused, and the account still logs in
        for user in (b"\xff\xfe\x80", b"bob\x1b[2J", b"bob\x7f\x08", b"\xc3\x28"):
            with self.subTest(user=user):
                c = self.ctl()
                self.assertEqual(c.cmd(b"USER " + user + b"\r\n"), (530, "Login incorrect"))
                self.assertEqual(c.cmd("USER " + USER)[0], 331)
                self.assertEqual(c.cmd("PASS " + PASSWD)[0], 230)
                c.close()
        self.assert_serves()
        self.assert_no_session_left()

    def test_port_eprt_and_rest_abuse(self):
        c = self.login()
        own, shell = self.zeld.port, self.shell_port
        good = next(p for p in (10241, 10242, 10243) if p not in (own, shell))
        self.run_cases(c, [
            ("PORT number out of range", "PORT 127,0,0,1,256,1", 500),
            ("PORT negative number", "PORT 127,0,0,-1,4,1", 500),
            ("PORT huge number", "PORT 127,0,0,1,99999999999999999999,1", 500),
            ("PORT too few fields", "PORT 127,0,0,1,4", 500),
            ("PORT too many fields", "PORT 127,0,0,1,4,1,1", 500),
            ("PORT empty field", "PORT 127,,0,1,4,1", 500),
            ("PORT blanks in fields", "PORT 127, 0,0,1,4,1", 500),
            ("PORT third-party address", "PORT 10,0,0,1,4,1", 500),
            ("PORT octal-looking address", "PORT 0177,0,0,1,4,1", 500),
            ("PORT port 0", "PORT 127,0,0,1,0,0", 500),
            ("PORT privileged port", "PORT 127,0,0,1,0,21", 500),
            ("PORT the server's own port", "PORT 127,0,0,1,%d,%d" % (own >> 8, own & 255), 500),
            ("PORT the server's shell port", "PORT 127,0,0,1,%d,%d" % (shell >> 8, shell & 255), 500),
            ("EPRT missing delimiters", "EPRT 1|127.0.0.1|5000|", 500),
            ("EPRT too few fields", "EPRT |1|127.0.0.1|", 500),
            ("EPRT unknown protocol", "EPRT |3|127.0.0.1|5000|", 500),
            ("EPRT protocol and address disagree", "EPRT |2|127.0.0.1|5000|", 500),
            ("EPRT IPv6 on an IPv4 session", "EPRT |2|::1|5000|", 500),
            ("EPRT mapped IPv6 of another host", "EPRT |2|::ffff:10.0.0.1|5000|", 500),
            ("EPRT huge port", "EPRT |1|127.0.0.1|70000|", 500),
            ("EPRT overflowing port", "EPRT |1|127.0.0.1|99999999999999999999|", 500),
            ("EPRT port 0", "EPRT |1|127.0.0.1|0|", 500),
            ("EPRT privileged port", "EPRT |1|127.0.0.1|25|", 500),
            ("EPRT the server's own port", "EPRT |1|127.0.0.1|%d|" % own, 500),
            ("EPRT the server's shell port", "EPRT |1|127.0.0.1|%d|" % shell, 500),
            ("EPRT the server's own port, IPv4-mapped", "EPRT |2|::ffff:127.0.0.1|%d|" % own, 500),
            ("EPRT another delimiter", "EPRT !1!127.0.0.1!5000!", 500),
            ("EPRT text after the last delimiter", "EPRT |1|127.0.0.1|5000|x", 500),
            ("EPRT a name instead of an address", "EPRT |1|localhost|5000|", 500),
            ("EPRT a long address", "EPRT |1|" + "1" * 300 + "|5000|", 500),
            ("a good PORT still works", "PORT 127,0,0,1,%d,%d" % (good >> 8, good & 255), 200),
            ("a good EPRT still works", "EPRT |1|127.0.0.1|%d|" % good, 200),
            ("REST negative", "REST -1", 501),
            ("REST 2^64", "REST 18446744073709551616", 501),
            ("REST non-digits", "REST 12ab", 501),
            ("REST exponent", "REST 1e5", 501),
            ("REST hex", "REST 0x10", 501),
            ("REST leading zeros", "REST 0000000000000000000000003", 350),
            ("REST 2^63-1", "REST 9223372036854775807", 350),
        ])
        # after the largest offset a download sends nothing and ends well; an
        # upload cannot seek there and is refused before any data moves
        self.assertEqual(c.cmd("REST 9223372036854775807")[0], 350)
        data = self.pasv(c)
        self.assertEqual(c.cmd("RETR f.txt")[0], 150)
        self.assertEqual(read_all(data), b"")
        self.assertEqual(c.reply(), (226, "Transfer complete."))
        self.assertEqual(c.cmd("REST 9223372036854775807")[0], 350)
        data = self.pasv(c)
        self.assertEqual(c.cmd("STOR up.bin"), (550, "Could not seek file."))
        data.close()
        up = os.path.join(self.root, "up.bin")
        self.assertFalse(os.path.exists(up) and os.path.getsize(up) > 0)
        # the restart offset is used once: the next download is whole
        data = self.pasv(c)
        self.assertEqual(c.cmd("RETR f.txt")[0], 150)
        self.assertEqual(read_all(data), b"hello")
        self.assertEqual(c.reply()[0], 226)
        self.assert_serves(c)
        c.close()
        self.assert_no_session_left()

    def pasv(self, c):
        code, text = c.cmd("EPSV")
        self.assertEqual(code, 229, text)
        port = int(re.search(r"\|\|\|(\d+)\|", text).group(1))
        return socket.create_connection((HOST, port), timeout=T)

    def test_path_tricks_and_long_names(self):
        c = self.login()
        self.run_cases(c, [
            ("climb with ..", "SIZE ../../outside/secret", 550),
            ("climb from a directory", "SIZE sub/../../outside/secret", 550),
            ("host path", "SIZE /etc/passwd", 550),
            ("backslashes", "SIZE ..\\..\\outside\\secret", 550),
            ("percent-encoded dots", "SIZE %2e%2e/outside/secret", 550),
            ("double slashes", "SIZE //f.txt", 213),
            ("dot segments", "SIZE /./sub/./../f.txt", 213),
            ("trailing slash on a file", "SIZE f.txt/", 213),
            ("CWD above the root", "CWD ../../..", 550),
            ("CWD there is refused whole", "SIZE f.txt", 213),
            ("CWD with a trailing slash", "CWD /sub/", 250),
            ("CWD with backslashes", "CWD \\..\\..", 550),
            ("very deep nesting", "CWD " + "a/" * 2000, 550),
            ("deep dot dots", "CWD " + "../" * 2000, 550),
            ("a name of 255 bytes", "MKD /" + "n" * 255, 257),
            ("a name of 256 bytes", "MKD /" + "n" * 256, 550),
            ("a name of 4096 bytes", "MKD /" + "n" * 4096, 550),
            ("a path of 4096 bytes and more", "MKD /" + "d/" * 2100, 550),
            ("STOR a name of 4096 bytes", "STOR /" + "s" * 4096, 553),
        ])
        self.assertEqual(c.cmd("RNFR /f.txt")[0], 350)
        self.assertEqual(c.cmd("RNTO /" + "r" * 256), (503, "Rename directory operation failed"))
        self.assertEqual(c.cmd("PWD"), (257, '"/sub"'))
        self.assertTrue(os.path.isdir(os.path.join(self.root, "n" * 255)))
        self.assertEqual(sorted(os.listdir(self.tmp + "/outside")), ["secret"])
        self.assertTrue(os.path.exists(os.path.join(self.root, "f.txt")))
        self.assert_serves(c)
        c.close()
        self.assert_no_session_left()

    def test_logs_show_client_control_bytes_escaped(self):
        # a wrong user and a transfer of a file whose name holds a control
        # byte: every log the server writes shows them escaped
        c = self.ctl()
        self.assertEqual(c.cmd(b"USER ev\x1b[31mil\x07\r\n"), (530, "Login incorrect"))
        c.close()
        c = self.login()
        self.assertEqual(c.cmd(b"CWD \x1b]0;title\x07\r\n")[0], 550)
        self.assertEqual(c.cmd(b"XYZZY\x01\x7f\r\n")[0], 500)
        self.assertEqual(c.cmd(b"MKD tab\tand\x0bvt\r\n")[0], 257)
        data = self.pasv(c)
        self.assertEqual(c.cmd(b"STOR up\x1b[1m\xff.bin\r\n")[0], 150)
        data.sendall(b"payload")
        data.close()
        self.assertEqual(c.reply()[0], 226)
        self.assertEqual(c.cmd("QUIT")[0], 221)
        self.assertTrue(os.path.exists(os.path.join(self.root, "up\x1b[1m\udcff.bin")))
        # the syslog frames of the session, until the QUIT
        self.syslog.settimeout(2 * SLOW)
        frames = b""
        try:
            while b"QUIT" not in frames:
                frames += self.syslog.recv(65536) + b"\n"
        except socket.timeout:
            pass
        self.assertEqual(self.zeld.stop(), 0)

        assert_clean_text(self, self.log, [r"ev\x1b[31mil\x07", r"\x1b]0;title\x07", r"XYZZY\x01\x7f",
                                           r"tab\x09and\x0bvt", r"up\x1b[1m\xff.bin"])
        assert_clean_text(self, self.login_file, [r"ev\x1b[31mil\x07"], tabs=4)
        assert_clean_text(self, self.xferlog, [r"up\x1b[1m\xff.bin"])
        self.assertIn(b"QUIT", frames)
        for frame in frames.split(b"\n"):
            self.assertEqual([b for b in frame if b < 0x20 or b == 0x7f], [], frame)
        self.assertIn(rb"ev\x1b[31mil\x07", frames)
        # the console got the same records
        with open(self.zeld.out_path, "rb") as f:
            console = f.read()
        self.assertIn(rb"XYZZY\x01\x7f", console)
        for line in console.split(b"\n"):
            # the console colours its lines itself: its own sequences only
            line = re.sub(rb"\x1b\[[0-9;]*m", b"", line)
            self.assertEqual([b for b in line if b < 0x20 or b == 0x7f], [], line)


    def test_session_list_shows_client_text_escaped(self):
        # an upload in flight whose name holds an 8-bit CSI, a control byte
        # and a byte that is not UTF-8: the operator's session list shows
        # them escaped, and the blank as "?"
        c = self.login()
        data = self.pasv(c)
        self.assertEqual(c.cmd(b"STOR up \xc2\x9b2J\x1b\xff.bin\r\n")[0], 150)
        data.sendall(b"part")
        deadline = time.time() + 10 * SLOW
        listing = b""
        while b"xfer=up" not in listing and time.time() < deadline:
            with socket.create_connection((HOST, self.shell_port), timeout=T) as s:
                s.sendall(b"show sessions\0")
                listing = b""
                while not listing.endswith(b"\0"):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    listing += chunk
        data.close()
        self.assertEqual(c.reply()[0], 226)
        self.assertIn(rb" file=/up?\xc2\x9b2J\x1b\xff.bin ", listing)
        self.assertNotIn(b"\xc2\x9b", listing)
        self.assertEqual([b for b in listing if b < 0x20 and b not in (0x0a, 0x0d, 0x00)], [], listing)

    @unittest.skipUnless(shutil.which("fail2ban-regex"), "fail2ban is not installed")
    def test_long_user_name_keeps_the_failure_for_the_ban_filter(self):
        # the escaped name is cut, never the address and end of the line
        c = self.ctl()
        self.assertEqual(c.cmd(b"USER " + b"\x01" * 2000 + b"\r\n"), (530, "Login incorrect"))
        c.close()
        self.assertEqual(self.zeld.stop(), 0)
        data = assert_clean_text(self, self.login_file, [r"\x01\x01"], tabs=4)
        lines = data.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith("\tlogin\tlogin failed form 127.0.0.1"), lines[0][-120:])
        self.assertLess(len(lines[0]), 400)
        r = subprocess.run(["fail2ban-regex", self.login_file,
                            os.path.join(ROOT, "etc", "fail2ban", "filter.d", "zeld.conf")],
                           capture_output=True, text=True, timeout=120 * SLOW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        m = re.search(r"Lines: (\d+) lines, (\d+) ignored, (\d+) matched, (\d+) missed", r.stdout)
        self.assertIsNotNone(m, r.stdout)
        self.assertEqual(tuple(int(x) for x in m.groups()), (1, 0, 1, 0), r.stdout)


class PortIntoOwnListener(ZeldCase):
    def test_port_taken_by_a_passive_listener_after_port(self):
        # one passive port: a PORT to it is accepted while it is free, but
        # once another session listens there the download is not sent into
        # that session's data connection
        root = os.path.join(self.tmp, "root")
        os.makedirs(root)
        with open(os.path.join(root, "f.txt"), "wb") as f:
            f.write(b"hello")
        port = free_port()
        z = self.start_zeld({"zeld": {"user": USER, "passwd": PASSWD, "root_dir": root,
                                      "passive_begin_port": str(port), "passive_end_port": str(port)}})
        a, b = Ctl(z.port), Ctl(z.port)
        for c in (a, b):
            self.addCleanup(c.close)
            self.assertEqual(c.reply()[0], 220)
            self.assertEqual(c.cmd("USER " + USER)[0], 331)
            self.assertEqual(c.cmd("PASS " + PASSWD)[0], 230)
        self.assertEqual(a.cmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255))[0], 200)
        code, text = b.cmd("EPSV")
        self.assertEqual((code, int(re.search(r"\|\|\|(\d+)\|", text).group(1))), (229, port))
        b.send(b"STOR stolen.bin\r\n")
        self.assertEqual(a.cmd("RETR f.txt"), (500, "Connect failed."))
        self.assertEqual(b.reply()[0], 500)  # no data connection came in time
        self.assertFalse(os.path.exists(os.path.join(root, "stolen.bin")) and
                         os.path.getsize(os.path.join(root, "stolen.bin")) > 0)
        self.assertEqual(a.cmd("NOOP"), (200, "NOOP ok"))


class HttpHostile(WebCase):
    """The web service: each hostile request is answered 4xx or the
    connection closes without an answer; nothing smuggled behind a request
    runs; a normal request is answered 200 right after."""

    def raw(self, data):
        try:
            return http_raw(self.web_port, data)[0]
        except (ConnectionResetError, BrokenPipeError):
            return ""

    def assert_serves(self):
        self.assertEqual(self.get("/?token=" + self.tok)[0], "HTTP/1.1 200 Output Follows")

    def test_hostile_requests(self):
        log = os.path.join(self.tmp, "zeld.log")
        z = self.start_web(extra_args=("-l", "verb", "-o", log))
        tok = self.tok
        host = "Host: 127.0.0.1:%d\r\n" % self.web_port
        # requests that must not run when they hide behind another one
        sneak = "GET /update?name=log.level&value=crit&token=%s HTTP/1.1\r\n%s\r\n" % (tok, host)
        cases = [
            ("over-long request line", "GET /" + "a" * 70000 + " HTTP/1.1\r\n" + host + "\r\n"),
            ("over-long query", "GET /cmd?token=%s&command=%s HTTP/1.1\r\n%s\r\n" % (tok, "e" * 5000, host)),
            ("over-long header line", "GET /nosuch HTTP/1.1\r\n" + host + "X-Long: " + "b" * 200000 + "\r\n\r\n"),
            ("thousands of headers", "GET /nosuch HTTP/1.1\r\n" + host + "X-N: v\r\n" * 5000 + "\r\n"),
            ("Content-Length and Transfer-Encoding",
             "POST /nosuch HTTP/1.1\r\n%sContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n%s"
             % (host, sneak)),
            ("two Content-Length", "POST /nosuch HTTP/1.1\r\n%sContent-Length: 0\r\nContent-Length: %d\r\n\r\n%s"
             % (host, len(sneak), sneak)),
            ("obs-fold", "GET /nosuch HTTP/1.1\r\n%sX-Fold: a\r\n b\r\n\tc\r\n\r\n" % host),
            ("bare LF", "GET /nosuch HTTP/1.1\n%s\n" % host.replace("\r", "")),
            ("absolute-form target", "GET http://evil.example/?token=%s HTTP/1.1\r\n%s\r\n" % (tok, host)),
            ("a body on GET", "GET /nosuch HTTP/1.1\r\n%sContent-Length: %d\r\n\r\n%s" % (host, len(sneak), sneak)),
            ("pipelined requests", "GET /nosuch HTTP/1.1\r\n%s\r\n%s" % (host, sneak)),
            ("NUL in the path", "GET /\x00/../update?name=log.level&value=crit&token=%s HTTP/1.1\r\n%s\r\n" % (tok, host)),
            ("control bytes in the path", "GET /\x1b[2J\x07\x08\x7f HTTP/1.1\r\n%s\r\n" % host),
            ("control bytes in Host", "GET /?token=%s HTTP/1.1\r\nHost: ev\x1b[2Jil\x07\r\n\r\n" % tok),
            ("control bytes in a path without a slash", "GET \x1b[2Jx\x07 HTTP/1.1\r\n%s\r\n" % host),
            ("dot segments out of the tree", "GET /../../../../etc/passwd HTTP/1.1\r\n%s\r\n" % host),
            ("no request line", "\r\n\r\n"),
            ("a method of 100000 bytes", "G" * 100000 + " / HTTP/1.1\r\n\r\n"),
        ]
        for what, req in cases:
            with self.subTest(what):
                status = self.raw(req.encode("latin-1"))
                self.assertRegex(status, r"^(HTTP/1\.1 4\d\d .*)?$")
                self.assert_serves()
        # nothing smuggled ran: the level is the one the server started with
        self.assertIn("log.level=verb", self.cmd("show dvar"))
        self.assertIsNone(z.proc.poll())
        self.assertEqual(z.stop(), 0)
        assert_clean_text(self, log, [r"ev\x1b[2Jil\x07", r"'\x1b[2Jx\x07'"])


    def test_trickled_head_is_cut_off(self):
        # one header line every 20 ms, well within the limit between parts:
        # the head never ends on its own, and only the cap on its whole time
        # ends it
        self.start_web()
        with socket.create_connection((HOST, self.web_port), timeout=T) as s:
            s.sendall(b"GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.web_port)
            deadline = time.time() + 30 * SLOW
            ended = False
            while not ended and time.time() < deadline:
                try:
                    s.sendall(b"X-Slow: y\r\n")
                except OSError:
                    break
                ended = bool(select.select([s], [], [], 0.02)[0])  # answered or closed
            self.assertTrue(ended, "the trickle held the request")
        self.assert_serves()


class ShellHostile(ShellCase):
    """The operator shell over its TCP port and its named pipe: control
    bytes, escape sequences and NUL leave the session usable; a command of
    8192 bytes or more ends the session, and the next one is served."""

    LINES = [
        b"\x1b[2J\x1b[31mecho\x1b[0m x",
        b"echo a\x08\x08\x7f\x7fb",
        b"\x03\x04\x1a\x1b",
        b"\xff\xfe\xc0\xaf",
        b"echo x\x00\x00\x00",
        b"set log.level \x1b[2J",
        b"\x1b]0;title\x07",
        b"echo " + b"L" * 8000,
    ]
    LONG = [b"echo " + b"L" * 8187, b"x" * 70000, b"y" * (1 << 20)]

    @staticmethod
    def until_alive(read):
        data = b""
        deadline = time.time() + 10 * SLOW
        while not data.endswith(b"alive\r\n\0") and time.time() < deadline:
            chunk = read(max(0.1, deadline - time.time()))
            if not chunk:
                break
            data += chunk
        return data

    def test_tcp_port(self):
        z = self.start_shell()
        s = self.connect()

        def read(left):
            s.settimeout(left)
            return s.recv(1 << 20)

        for line in self.LINES:
            with self.subTest(line=line[:40]):
                s.sendall(line + b"\0echo alive\0")
                # whatever the hostile line got, the next command is answered
                data = self.until_alive(read)
                self.assertTrue(data.endswith(b"alive\r\n\0"), data[-200:])
        for line in self.LONG:
            with self.subTest(length=len(line)):
                c = self.connect()
                send_quietly(c, line + b"\0")
                c.settimeout(T)
                try:
                    while c.recv(1 << 20):
                        pass
                except ConnectionResetError:
                    pass
                c.close()
                self.assertEqual(self.exchange(s, "echo alive"), ["alive\r\n"])
        self.assertEqual(self.exchange(s, "show dvar"), ["log.level=info\r\n"])
        self.assertIsNone(z.proc.poll())

    def test_named_pipe(self):
        name = "zeld_hostile_%d" % os.getpid()
        z = self.start_shell(pipe=name, tcp=False)
        w, r = test_shell.PipeShellTest.open_pipe(self, name)

        def read(left):
            ready, _, _ = select.select([r], [], [], min(left, 0.2))
            return os.read(r, 1 << 20) if ready else b"."

        for line in self.LINES:
            with self.subTest(line=line[:40]):
                os.write(w, line + b"\0echo alive\0")
                data = self.until_alive(read)
                self.assertTrue(data.endswith(b"alive\r\n\0"), data[-200:])
        os.close(w)
        os.close(r)
        self.assertIsNone(z.proc.poll())


def read_all(sock):
    out = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        out += chunk
    sock.close()
    return out


if __name__ == "__main__":
    unittest.main()
