"""The FTP control channel end to end: login, the login gate, the commands
that need no data connection, read-only mode, lock-out, the login file, the
client limit, the idle time-out and protocol abuse, against the real zeld."""
import base64
import datetime
import ftplib
import hashlib
import os
import re
import socket
import stat
import time
import unittest

from zeldtest import SLOW, ZeldCase

HOST = "127.0.0.1"
USER = "bob"
PASSWD = "s3cret-Pw"


class Ctl:
    """A raw control connection: send one line, read one (multi-line) reply."""

    def __init__(self, port, timeout=10 * SLOW):
        self.sock = socket.create_connection((HOST, port), timeout=timeout)
        self.rf = self.sock.makefile("rb")

    def reply(self):
        """(code, text of the last line, all lines)."""
        lines = []
        while True:
            raw = self.rf.readline()
            if not raw:
                raise EOFError("connection closed; got %r" % lines)
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            lines.append(line)
            if len(lines) == 1 and not re.match(r"^\d{3}[ -]", line):
                raise AssertionError("bad reply line %r" % line)
            if re.match(r"^%s " % lines[0][:3], line):
                return int(line[:3]), line[4:], lines

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def cmd(self, line):
        self.send(line + "\r\n")
        code, text, _ = self.reply()
        return code, text

    def closed_by_peer(self):
        """True when the server closed the connection (after any pending data)."""
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.rf.close()
            self.sock.close()
        except OSError:
            pass


class ControlCase(ZeldCase):
    def tearDown(self):
        # every server must stop cleanly on SIGTERM, without a sanitizer report
        try:
            for z in self._servers:
                rc = z.stop()
                with open(z.err_path, errors="replace") as fh:
                    err = fh.read()
                self.assertNotRegex(err, r"(ERROR|WARNING): \w+Sanitizer|runtime error:")
                self.assertEqual(rc, 0, err[-2000:])
        finally:
            super().tearDown()

    def start(self, zeld=None, login=None):
        # anonymous sessions here change files: writable only when asked
        sections = {"zeld": dict({"anon_readonly": "0"}, **(zeld or {}))}
        if login:
            sections["login"] = dict(login)
        self.zeld = self.start_zeld(sections)
        return self.zeld

    def ctl(self):
        c = Ctl(self.zeld.port)
        self.addCleanup(c.close)
        code, text, _ = c.reply()
        self.assertEqual((code, text), (220, "(zeld 1.0.0.0)"))
        return c

    def login(self, user="anonymous", passwd="x@y"):
        c = self.ctl()
        self.assertEqual(c.cmd("USER " + user)[0], 331)
        self.assertEqual(c.cmd("PASS " + passwd), (230, "Login successful"))
        return c


class TestLogin(ControlCase):
    def test_anonymous(self):
        self.start()
        c = self.ctl()
        self.assertEqual(c.cmd("USER ftp"), (530, "Login incorrect"))
        self.assertEqual(c.cmd("user anonymous"), (331, "Please specify the password"))
        self.assertEqual(c.cmd("PASS whatever"), (230, "Login successful"))
        self.assertEqual(c.cmd("PWD"), (257, '"/"'))
        # USER logs out again
        self.assertEqual(c.cmd("USER anonymous")[0], 331)
        self.assertEqual(c.cmd("PWD"), (530, "Not logged in."))
        # a real client
        with ftplib.FTP() as f:
            f.connect(HOST, self.zeld.port, timeout=10 * SLOW)
            f.login()
            self.assertEqual(f.pwd(), "/")

    def test_account(self):
        log = os.path.join(self.tmp, "zeld.log")
        self.zeld = self.start_zeld({"zeld": {"user": USER, "passwd": PASSWD}},
                                    extra_args=["-l", "verb", "-o", log])
        sha = "{SHA}" + base64.b64encode(hashlib.sha1(PASSWD.encode()).digest()).decode()
        for name, user, pw, want in [
            ("plain", USER, PASSWD, 230),
            ("sha form", USER, sha, 230),
            ("wrong password", USER, "not-" + PASSWD, 530),
            ("sha of another password", USER, "{SHA}" + base64.b64encode(b"x" * 20).decode(), 530),
        ]:
            with self.subTest(name):
                c = self.ctl()
                self.assertEqual(c.cmd("USER " + user)[0], 331)
                self.assertEqual(c.cmd("PASS " + pw),
                                 (230, "Login successful") if want == 230 else (530, "Wrong user or password"))
                self.assertEqual(c.cmd("PWD")[0], 257 if want == 230 else 530)
        c = self.ctl()
        self.assertEqual(c.cmd("USER BOB"), (530, "Login incorrect"))  # names are case-sensitive
        # the command lines are logged, the passwords never
        with ftplib.FTP() as f:
            f.connect(HOST, self.zeld.port, timeout=10 * SLOW)
            f.login(USER, PASSWD)
        self.zeld.stop()
        text = ""
        for path in (self.zeld.out_path, self.zeld.err_path, log):
            if os.path.exists(path):
                with open(path, errors="replace") as fh:
                    text += fh.read()
        self.assertIn("USER " + USER, text)
        self.assertNotIn(PASSWD, text)
        self.assertNotIn(sha, text)

    def test_gate_and_informational(self):
        self.start()
        c = self.ctl()
        for line in ["LIST", "RETR x", "CWD /", "PWD", "MKD x", "SIZE x", "PASV", "STRU F"]:
            with self.subTest(line):
                self.assertEqual(c.cmd(line), (530, "Not logged in."))
        self.assertEqual(c.cmd("NOOP"), (200, "NOOP ok"))
        self.assertEqual(c.cmd("SYST"), (215, "Unix Type: L8"))
        # lftp sends it before USER
        self.assertEqual(c.cmd("OPTS UTF8 ON"), (200, "Always in UTF8 mode."))
        c.send("FEAT\r\n")
        code, text, lines = c.reply()
        self.assertEqual((code, text), (211, "End"))
        self.assertEqual(lines, ["211-Features:", " EPRT", " EPSV", " HASH SHA-256*;SHA-512;SHA-1;MD5;CRC32", " MDTM",
                                 " MFMT", " MLST type*;size*;modify*;perm*;unix.mode;unique;", " PASV",
                                 " REST STREAM", " SIZE", " TVFS", " UTF8", " XCRC", " XMD5", " XSHA1", " XSHA256",
                                 " XSHA512", "211 End"])
        c.send("HELP\r\n")
        code, text, lines = c.reply()
        self.assertEqual((code, text), (214, "Help OK."))
        self.assertEqual(lines[0], "214-The following commands are recognized.")
        self.assertEqual(lines[1], " ABOR ACCT ALLO APPE CDUP CWD  DELE EPRT EPSV FEAT HELP LIST MDTM MKD")
        self.assertEqual(len(lines), 6)
        # unknown words and rows without a handler, before and after login
        for line in ["AUTH TLS", "XYZZY"]:
            self.assertEqual(c.cmd(line), (500, "Bad command"))
        self.assertEqual(c.cmd("ACCT x"), (202, "ACCT not needed."))
        self.assertEqual(c.cmd("QUIT"), (221, "Goodbye."))
        self.assertTrue(c.closed_by_peer())


class TestCommands(ControlCase):
    def test_missing_arguments(self):
        self.start()
        c = self.login()
        for line, want in [
            ("CWD", (550, "Failured to change directory.")),
            ("XCWD", (550, "Failured to change directory.")),
            ("MKD", (550, "Create directory operation failed")),
            ("XMKD", (550, "Create directory operation failed")),
            ("RMD", (550, "Remove directory operation failed")),
            ("XRMD", (550, "Remove directory operation failed")),
            ("DELE", (550, "Delete operation failed.")),
            ("SIZE", (550, "Could not get file size.")),
            ("RNTO", (503, "Rename directory operation failed")),
            ("RETR", (550, "Failured to open file.")),
            ("STOR", (553, "Could not open file.")),
            ("APPE", (553, "Could not open file.")),
            ("TYPE", (500, "Unrecognised Type command")),
            ("PORT", (500, "Bad command")),
            ("EPRT", (500, "Bad command")),
            ("RNFR", (500, "Bad command")),
            ("REST", (500, "Bad command")),
            ("MDTM", (550, "Could not get file modification time.")),
            ("OPTS", (501, "Option not understood.")),
        ]:
            with self.subTest(line):
                self.assertEqual(c.cmd(line), want)
        self.assertEqual(c.cmd("PWD"), (257, '"/"'))

    def test_simple_settings(self):
        self.start()
        c = self.login()
        for line, want in [
            ("TYPE A", (200, "Swiching to ASCII mode")),
            ("TYPE I", (200, "Swiching to Binarry mode")),
            ("TYPE a", (500, "Unrecognised Type command")),
            ("TYPE E", (500, "Unrecognised Type command")),
            ("STRU F", (200, None)),
            ("STRU R", (504, None)),
            ("MODE S", (200, None)),
            ("MODE B", (504, None)),
            ("SITE CHMOD 777 x", (550, "Permission denied.")),
            ("SITE", (500, None)),
            ("OPTS UTF8 ON", (200, None)),
            ("OPTS MLST type;", (200, "MLST OPTS type;")),
            ("OPTS MLSTX", (501, None)),
            ("ABOR", (225, "No transfer to ABOR.")),
        ]:
            with self.subTest(line):
                code, text = c.cmd(line)
                self.assertEqual(code, want[0])
                if want[1] is not None:
                    self.assertEqual(text, want[1])

    def test_pipelined_commands(self):
        # lines sent in one go are answered one by one, in order, also when
        # a transfer runs between them
        self.start()
        body = os.urandom(5000)
        path = os.path.join(self.tmp, "piped.bin")
        with open(path, "wb") as fh:
            fh.write(body)
        c = self.login()
        c.send("NOOP\r\nPWD\r\nTYPE I\r\nSYST\r\n")
        self.assertEqual([c.reply()[0] for _ in range(4)], [200, 257, 200, 215])
        for i in range(12):
            with self.subTest(round=i):
                c.send("PASV\r\nRETR %s\r\n" % path)
                code, text, _ = c.reply()
                self.assertEqual(code, 227)
                q = [int(x) for x in re.search(r"\(([\d,]+)\)", text).group(1).split(",")]
                with socket.create_connection((HOST, q[4] * 256 + q[5]), timeout=10 * SLOW) as d:
                    got = b"".join(iter(lambda: d.recv(65536), b""))
                self.assertEqual(c.reply()[0], 150)
                self.assertEqual(c.reply()[0], 226)
                self.assertEqual(got, body)
        c.send("NOOP\r\nQUIT\r\n")
        self.assertEqual(c.reply()[0], 200)
        self.assertEqual(c.reply()[0], 221)
        self.assertTrue(c.closed_by_peer())

    def test_file_system_commands(self):
        # what the server creates has fixed modes, whatever mask it inherited
        old_mask = os.umask(0o077)
        try:
            self.start()
        finally:
            os.umask(old_mask)
        d = os.path.join(self.tmp, "tree")
        os.mkdir(d)
        with open(os.path.join(d, "f.txt"), "wb") as fh:
            fh.write(b"x" * 1234)
        os.utime(os.path.join(d, "f.txt"), (1600000000, 1600000000))
        c = self.login()

        self.assertEqual(c.cmd("CWD .."), (250, "Directory successfully changed."))
        self.assertEqual(c.cmd("PWD"), (257, '"/"'))
        self.assertEqual(c.cmd("CWD " + d), (250, "Directory successfully changed."))
        self.assertEqual(c.cmd("XPWD"), (257, '"%s"' % d))
        # into a file or a missing directory: refused, cdir unchanged
        for bad in ["f.txt", "missing"]:
            self.assertEqual(c.cmd("CWD " + bad), (550, "Failured to change directory."))
        self.assertEqual(c.cmd("PWD"), (257, '"%s"' % d))

        self.assertEqual(c.cmd("MKD sub"), (257, '"%s/sub"' % d))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, "sub")).st_mode), 0o755)
        self.assertEqual(c.cmd("MKD sub"), (257, '"%s/sub"' % d))  # exists already
        self.assertEqual(c.cmd("MKD f.txt"), (550, "Create directory operation failed"))
        # HELP names XMKD: it is MKD's older name
        self.assertEqual(c.cmd("XMKD sub2"), (257, '"%s/sub2"' % d))
        self.assertTrue(os.path.isdir(os.path.join(d, "sub2")))
        self.assertEqual(c.cmd("XMKD f.txt"), (550, "Create directory operation failed"))
        self.assertEqual(c.cmd("CWD sub"), (250, "Directory successfully changed."))
        self.assertEqual(c.cmd("PWD"), (257, '"%s/sub"' % d))
        self.assertEqual(c.cmd("CDUP"), (250, "Directory successfully changed."))
        self.assertEqual(c.cmd("XCUP"), (250, "Directory successfully changed."))
        self.assertEqual(c.cmd("PWD"), (257, '"%s"' % self.tmp))
        self.assertEqual(c.cmd("CWD tree"), (250, "Directory successfully changed."))

        self.assertEqual(c.cmd("SIZE f.txt"), (213, "1234"))
        self.assertEqual(c.cmd("SIZE " + d + "/f.txt"), (213, "1234"))
        self.assertEqual(c.cmd("SIZE sub"), (550, "Could not get file size."))
        self.assertEqual(c.cmd("SIZE nope"), (550, "Could not get file size."))
        want = datetime.datetime.fromtimestamp(1600000000, datetime.timezone.utc).strftime("%Y%m%d%H%M%S")
        self.assertEqual(c.cmd("MDTM f.txt"), (213, want))
        self.assertEqual(c.cmd("MDTM sub")[0], 550)
        self.assertEqual(c.cmd("MDTM nope")[0], 550)

        # renames
        self.assertEqual(c.cmd("RNTO g.txt"), (503, "RNFR required first."))
        self.assertEqual(c.cmd("RNFR nope"), (350, "Ready for RNTO"))
        self.assertEqual(c.cmd("RNTO g.txt"), (503, "Rename directory operation failed"))
        self.assertEqual(c.cmd("RNFR f.txt"), (350, "Ready for RNTO"))
        self.assertEqual(c.cmd("RNTO sub/g.txt"), (250, "Rename successful."))
        self.assertEqual(os.path.getsize(os.path.join(d, "sub", "g.txt")), 1234)
        self.assertFalse(os.path.exists(os.path.join(d, "f.txt")))
        self.assertEqual(c.cmd("RNTO again.txt"), (503, "RNFR required first."))  # source used up

        # removals
        self.assertEqual(c.cmd("RMD sub"), (550, "Remove directory operation failed"))  # not empty
        self.assertEqual(c.cmd("DELE sub/g.txt"), (250, "Delete operation successful."))
        self.assertEqual(c.cmd("DELE sub/g.txt"), (550, "Delete operation failed."))
        self.assertEqual(c.cmd("XRMD sub"), (250, "Remove directory operation successful."))
        self.assertFalse(os.path.exists(os.path.join(d, "sub")))
        with open(os.path.join(d, "plain"), "wb"):
            pass
        self.assertEqual(c.cmd("RMD plain"), (250, "Remove directory operation successful."))
        self.assertFalse(os.path.exists(os.path.join(d, "plain")))

        # a name whose joined path does not fit the path buffer is refused,
        # never taken for the root of the tree
        self.assertEqual(c.cmd("MKD " + "n" * 4200), (550, "Create directory operation failed"))

    def test_readonly(self):
        self.start({"readonly": "1"})
        d = os.path.join(self.tmp, "ro")
        os.mkdir(d)
        with open(os.path.join(d, "keep"), "wb") as fh:
            fh.write(b"abc")
        c = self.login()
        self.assertEqual(c.cmd("CWD " + d)[0], 250)
        for line in ["DELE keep", "MKD newdir", "XMKD newdir", "RMD " + d, "RNTO other"]:
            with self.subTest(line):
                self.assertEqual(c.cmd(line), (550, "no perm."))
        self.assertEqual(c.cmd("RNFR keep"), (350, "Ready for RNTO"))
        self.assertEqual(c.cmd("RNTO other"), (550, "no perm."))
        self.assertEqual(sorted(os.listdir(d)), ["keep"])
        self.assertEqual(c.cmd("SIZE keep"), (213, "3"))


class TestThrottle(ControlCase):
    def test_lockout_and_login_file(self):
        lf = os.path.join(self.tmp, "login.log")
        self.start({"user": USER, "passwd": PASSWD},
                   login={"login_fail_count": "2", "login_fail_wait_m": "1", "login_file": lf})
        c = self.ctl()

        def attempt(pw):
            self.assertEqual(c.cmd("USER " + USER)[0], 331)
            return c.cmd("PASS " + pw)

        self.assertEqual(attempt("wrong")[0], 530)
        self.assertEqual(attempt(PASSWD), (230, "Login successful"))  # success clears the count
        for _ in range(2):
            self.assertEqual(attempt("wrong"), (530, "Wrong user or password"))
        code, text = attempt(PASSWD)
        self.assertEqual(code, 530)
        self.assertRegex(text, r"^Login failed 2 times, Please try again in (0\.\d\d|1\.00) minutes$")
        self.assertEqual(c.cmd("PWD"), (530, "Not logged in."))
        # a new connection from the same address is locked out as well
        c2 = self.ctl()
        c2.cmd("USER " + USER)
        self.assertRegex(c2.cmd("PASS " + PASSWD)[1], r"^Login failed 2 times")

        with open(lf) as fh:
            lines = fh.read().splitlines()
        pat = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \t%s\t%s\tlogin\t%s %s$"
        kinds = []
        for line in lines:
            m_ok = re.match(pat % ("info", USER, "login from", re.escape(HOST)), line)
            m_bad = re.match(pat % ("warn", USER, "login failed form", re.escape(HOST)), line)
            self.assertTrue(m_ok or m_bad, line)
            kinds.append("ok" if m_ok else "bad")
        # refused attempts while locked are not written
        self.assertEqual(kinds, ["bad", "ok", "bad", "bad"])
        # other local users may not rewrite the record of logins
        self.assertEqual(os.stat(lf).st_mode & 0o022, 0)


class TestLimits(ControlCase):
    def test_max_clients(self):
        self.start({"max_clients": "2"})
        a = self.ctl()
        b = self.ctl()
        extra = Ctl(self.zeld.port)
        self.addCleanup(extra.close)
        # told why, then closed without greeting
        self.assertEqual(extra.rf.readline(), b"421 Too many connections (max_clients=2).\r\n")
        self.assertEqual(extra.rf.readline(), b"")
        self.assertEqual(a.cmd("NOOP")[0], 200)
        b.cmd("QUIT")
        self.assertTrue(b.closed_by_peer())
        time.sleep(0.5 * SLOW)
        self.ctl()  # a place is free again

    def test_idle_timeout(self):
        self.start({"idle_session_timeout": "1"})  # raised to the minimum, 15 s
        c = self.login()
        c.sock.settimeout(60 * SLOW)
        t0 = time.monotonic()
        self.assertEqual(c.rf.readline(), b"")  # closed without a reply
        self.assertGreaterEqual(time.monotonic() - t0, 14)


class TestAbuse(ControlCase):
    def test_malformed_lines(self):
        self.start()
        c = self.login()
        c.send(b"\r\n")  # an empty line gets no reply
        c.send(b"\n")    # a bare line feed does
        self.assertEqual(c.reply()[:2], (500, "Bad command"))
        c.send(b"NO\x00OP\r\n")  # a line with a NUL is refused whole
        self.assertEqual(c.reply()[:2], (500, "Bad command"))
        c.send(b"\xff\xfe\x80 \r\n")
        self.assertEqual(c.reply()[:2], (500, "Bad command"))
        self.assertEqual(c.cmd("NOOP"), (200, "NOOP ok"))
        # an over-long line ends the session, not the server
        c.send(b"A" * 10000 + b"\r\n")
        self.assertTrue(c.closed_by_peer())
        self.assertEqual(self.login().cmd("NOOP"), (200, "NOOP ok"))


if __name__ == "__main__":
    unittest.main()
