"""Checksums (HASH with OPTS HASH, XCRC, XMD5, XSHA1, XSHA256, XSHA512),
the RFC 959 commands HELP lists (ALLO, ACCT, SMNT, STOU, REIN), EPSV ALL,
STAT, SITE CHMOD and OPTS before login, against the real zeld with ftplib,
lftp and rclone."""
import ftplib
import hashlib
import io
import os
import shutil
import ssl
import stat
import subprocess
import unittest
import zlib

from test_accounts import openssl_passwd6
from zeldtest import SLOW, PkiCase, ZeldCase

HOST = "127.0.0.1"
T = 20 * SLOW


def crc32_hex(data):
    return "%08x" % (zlib.crc32(data) & 0xFFFFFFFF)


DIGESTS = {
    "SHA-256": lambda d: hashlib.sha256(d).hexdigest(),
    "SHA-512": lambda d: hashlib.sha512(d).hexdigest(),
    "SHA-1": lambda d: hashlib.sha1(d).hexdigest(),
    "MD5": lambda d: hashlib.md5(d).hexdigest(),
    "CRC32": crc32_hex,
}
X_COMMANDS = {"XCRC": "CRC32", "XMD5": "MD5", "XSHA1": "SHA-1", "XSHA256": "SHA-256", "XSHA512": "SHA-512"}


def code_of(ftp, line):
    """The reply of one command line, refusals included."""
    try:
        return ftp.sendcmd(line)
    except ftplib.all_errors as e:
        return str(e)


def transfer(f, line):
    """The data connection of a transfer command and its 150 reply."""
    replies = []
    send = f.sendcmd

    def keep(cmd):
        r = send(cmd)
        replies.append(r)
        return r

    f.sendcmd = keep
    try:
        conn, _ = f.ntransfercmd(line)
    finally:
        f.sendcmd = send
    return conn, replies[-1]


class CmdsCase(ZeldCase):
    """A served tree (root_dir) with anonymous sessions that may write, and
    two accounts: "writer" (every right) and "lister" (list only)."""

    PASSWORDS = {"writer": "Writer-pw1", "lister": "Lister-pw2", "reader": "Reader-pw3"}

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "srv")
        os.mkdir(self.root)
        self.users = os.path.join(self.tmp, "users.ini")
        with open(self.users, "w") as f:
            f.write("[writer]\npasswd=%s\nrights=all\n" % openssl_passwd6(self.PASSWORDS["writer"]))
            f.write("[lister]\npasswd=%s\nrights=list\n" % openssl_passwd6(self.PASSWORDS["lister"]))
            f.write("[reader]\npasswd=%s\nrights=all\nreadonly=1\n" % openssl_passwd6(self.PASSWORDS["reader"]))

    def start(self, **zeld):
        conf = {"root_dir": self.root, "anon_readonly": "0"}
        conf.update(zeld)
        self.zeld = self.start_zeld({"zeld": conf, "login": {"login_fail_count": "0"}})
        return self.zeld

    def ftp(self, user="anonymous", password=None, login=True):
        f = ftplib.FTP()
        f.connect(HOST, self.zeld.port, timeout=T)
        self.addCleanup(f.close)
        if login:
            f.login(user, self.PASSWORDS.get(user, "x@y") if password is None else password)
        return f

    def put(self, rel, data, mode=0o644):
        path = os.path.join(self.root, rel)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path


class HashTest(CmdsCase):
    # larger than the transfer buffer, so that the digest takes several blocks
    BIG = os.urandom(5 * 1024 * 1024 + 17)

    def test_hash_every_algorithm_matches_the_file(self):
        self.put("big.bin", self.BIG)
        self.put("empty", b"")
        self.put("with space.txt", b"hello world\n")
        self.start()
        f = self.ftp()
        for alg, fn in DIGESTS.items():
            self.assertEqual(f.sendcmd("OPTS HASH " + alg.lower()), "200 " + alg)
            for name, data in (("big.bin", self.BIG), ("empty", b""), ("with space.txt", b"hello world\n")):
                with self.subTest(alg=alg, name=name):
                    self.assertEqual(f.sendcmd("HASH " + name),
                                     "213 %s 0-%d %s %s" % (alg, len(data), fn(data), name))
        self.assertEqual(f.sendcmd("OPTS HASH"), "200 CRC32")

    def test_feat_stars_the_selected_algorithm(self):
        self.start()
        f = self.ftp()
        feat = f.sendcmd("FEAT").splitlines()
        self.assertIn(" HASH SHA-256*;SHA-512;SHA-1;MD5;CRC32", feat)
        for x in X_COMMANDS:
            self.assertIn(" " + x, feat)
        f.sendcmd("OPTS HASH MD5")
        self.assertIn(" HASH SHA-256;SHA-512;SHA-1;MD5*;CRC32", f.sendcmd("FEAT").splitlines())

    def test_x_commands_with_ranges(self):
        data = bytes(range(256)) * 40
        self.put("d.bin", data)
        self.put("a b 12", b"numbers in the name")
        self.start()
        f = self.ftp()
        cases = [
            ("d.bin", 0, len(data)),
            ('"d.bin" 10 1000', 10, 1000),
            ("d.bin 10 1000", 10, 1000),
            ("d.bin, 10, 1000", 10, 1000),
            ("d.bin 700", 0, 700),
            ("d.bin 5 5", 5, 5),
            ("d.bin 0 %d" % len(data), 0, len(data)),
        ]
        for cmd, alg in X_COMMANDS.items():
            for arg, start, end in cases:
                with self.subTest(cmd=cmd, arg=arg):
                    self.assertEqual(f.sendcmd("%s %s" % (cmd, arg)), "250 " + DIGESTS[alg](data[start:end]))
        # a name that is there whole is not cut at its trailing number
        self.assertEqual(f.sendcmd("XMD5 a b 12"), "250 " + hashlib.md5(b"numbers in the name").hexdigest())

    def test_refusals(self):
        self.put("d.bin", b"0123456789")
        os.mkdir(os.path.join(self.root, "dir"))
        self.start()
        f = self.ftp()
        for line, code in [
            ("HASH missing", "550"), ("HASH dir", "550"), ("HASH", "501"),
            ("XCRC d.bin 5 4", "501"), ("XCRC d.bin 0 11", "501"), ("XMD5 missing", "550"),
            ("XSHA1", "501"), ('XSHA256 "d.bin', "501"), ("XSHA512 d.bin 1 2 3", "550"),
            ("OPTS HASH SHA-3", "501"),
        ]:
            with self.subTest(line=line):
                self.assertEqual(code_of(f, line)[:3], code)
        # the unknown algorithm left the selection alone
        self.assertEqual(f.sendcmd("OPTS HASH"), "200 SHA-256")

    def test_refused_without_the_read_right(self):
        self.put("d.bin", b"secret")
        self.start(users_file=self.users)
        f = self.ftp("lister")
        for line in ("HASH d.bin", "XCRC d.bin", "XMD5 d.bin", "XSHA1 d.bin", "XSHA256 d.bin", "XSHA512 d.bin"):
            with self.subTest(line=line):
                self.assertEqual(code_of(f, line), "550 Permission denied.")
        g = self.ftp("writer")
        self.assertEqual(g.sendcmd("XSHA1 d.bin"), "250 " + hashlib.sha1(b"secret").hexdigest())

    @unittest.skipUnless(shutil.which("rclone"), "rclone is not installed")
    def test_rclone_check_download(self):
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "sub"))
        files = {"a.bin": os.urandom(300000), "sub/b.txt": b"bee\n", "empty": b""}
        for rel, data in files.items():
            with open(os.path.join(src, rel), "wb") as fh:
                fh.write(data)
        self.start(users_file=self.users)
        env = dict(os.environ, RCLONE_CONFIG=os.path.join(self.tmp, "rclone.conf"))
        obscured = subprocess.run(["rclone", "obscure", self.PASSWORDS["writer"]], capture_output=True, text=True,
                                  env=env, check=True).stdout.strip()
        remote = ":ftp,host=%s,port=%d,user=writer,pass=%s:" % (HOST, self.zeld.port, obscured)
        base = ["rclone", "--contimeout", "%ds" % T, "--timeout", "%ds" % T, "--low-level-retries", "2",
                "--retries", "1"]
        r = subprocess.run(base + ["copy", src, remote + "up"], capture_output=True, text=True, env=env, timeout=6 * T)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run(base + ["check", "--download", src, remote + "up"], capture_output=True, text=True,
                           env=env, timeout=6 * T)
        self.assertEqual(r.returncode, 0, r.stderr)
        # the server's own digests agree with what arrived
        f = self.ftp("writer")
        for rel, data in files.items():
            self.assertEqual(f.sendcmd("XSHA256 up/" + rel), "250 " + hashlib.sha256(data).hexdigest())
        # a changed file is found
        with open(os.path.join(self.root, "up", "sub", "b.txt"), "wb") as fh:
            fh.write(b"wasp\n")
        r = subprocess.run(base + ["check", "--download", src, remote + "up"], capture_output=True, text=True,
                           env=env, timeout=6 * T)
        self.assertNotEqual(r.returncode, 0, r.stderr)
        self.assertIn("b.txt", r.stderr)


class Rfc959Test(CmdsCase):
    def test_allo_acct_smnt(self):
        self.start()
        f = self.ftp()
        self.assertEqual(f.sendcmd("ALLO 1000")[:3], "202")
        self.assertEqual(f.sendcmd("ACCT x")[:3], "202")
        self.assertEqual(code_of(f, "SMNT /tmp")[:3], "502")
        help_text = f.sendcmd("HELP")
        for word in ("ALLO", "ACCT", "REIN", "SMNT", "STOU"):
            self.assertIn(word, help_text)

    def test_stou_makes_a_new_name_every_time(self):
        self.put("report", b"old")
        self.start()
        f = self.ftp()
        names = []
        for data in (b"one", b"two", b"three"):
            conn, resp = transfer(f, "STOU report")
            self.assertTrue(resp.startswith("150 FILE: report."), resp)
            conn.sendall(data)
            conn.close()
            self.assertEqual(f.voidresp()[:3], "226")
            names.append((resp[len("150 FILE: "):], data))
        conn, resp = transfer(f, "STOU")
        conn.sendall(b"nameless")
        conn.close()
        f.voidresp()
        names.append((resp[len("150 FILE: "):], b"nameless"))
        self.assertEqual(len({n for n, _ in names}), 4)
        for name, data in names:
            with open(os.path.join(self.root, name), "rb") as fh:
                self.assertEqual(fh.read(), data)
        with open(os.path.join(self.root, "report"), "rb") as fh:
            self.assertEqual(fh.read(), b"old")
        # a free name given is used as it is
        conn, resp = transfer(f, "STOU fresh.txt")
        conn.close()
        f.voidresp()
        self.assertEqual(resp, "150 FILE: fresh.txt")

    def test_stou_refused_read_only_and_without_write_right(self):
        self.start(users_file=self.users)
        for user in ("reader", "lister"):
            f = self.ftp(user)
            with self.subTest(user=user):
                self.assertEqual(code_of(f, "STOU x")[:3], "550")
        self.assertEqual(os.listdir(self.root), [])

    def test_rein_logs_out_on_the_same_connection(self):
        os.mkdir(os.path.join(self.root, "sub"))
        self.start(users_file=self.users)
        f = self.ftp("writer")
        f.cwd("sub")
        f.sendcmd("TYPE A")
        f.sendcmd("REST 10")
        f.sendcmd("RNFR sub")
        f.sendcmd("OPTS HASH MD5")
        self.assertEqual(f.sendcmd("REIN")[:3], "220")
        self.assertEqual(code_of(f, "PWD"), "530 Not logged in.")
        f.login("writer", self.PASSWORDS["writer"])
        self.assertEqual(f.pwd(), "/")
        self.assertIn("TYPE: BINARY", f.sendcmd("STAT"))
        self.assertEqual(code_of(f, "RNTO x")[:3], "503")
        self.assertEqual(f.sendcmd("OPTS HASH"), "200 SHA-256")
        # the restart offset is gone: a download starts at 0
        self.put("f.txt", b"0123456789abcdef")
        buf = io.BytesIO()
        f.retrbinary("RETR f.txt", buf.write)
        self.assertEqual(buf.getvalue(), b"0123456789abcdef")
        # another account on the same connection
        f.sendcmd("REIN")
        f.login("lister", self.PASSWORDS["lister"])
        self.assertEqual(code_of(f, "RETR f.txt"), "550 Permission denied.")

    def test_epsv_all_refuses_the_other_channel_commands(self):
        self.put("f.txt", b"data")
        self.start()
        f = self.ftp()
        self.assertEqual(f.sendcmd("EPSV ALL")[:3], "200")
        for line in ("PASV", "PORT 127,0,0,1,200,10", "EPRT |1|127.0.0.1|51210|"):
            with self.subTest(line=line):
                self.assertEqual(code_of(f, line)[:3], "503")
        f.af = 10  # ftplib uses EPSV only for IPv6; the session asked for it
        buf = io.BytesIO()
        f.retrbinary("RETR f.txt", buf.write)
        self.assertEqual(buf.getvalue(), b"data")

    def test_stat_names_the_user_once(self):
        self.start(users_file=self.users)
        f = self.ftp("writer")
        text = f.sendcmd("STAT")
        self.assertEqual(text.count("Logged in as"), 1, text)
        self.assertIn("Logged in as writer", text)
        self.assertIn("Control connection is plain text", text)


class TlsStatTest(PkiCase):
    def test_stat_shows_tls_and_rein_keeps_it(self):
        root = os.path.join(self.tmp, "srv")
        os.mkdir(root)
        z = self.start_zeld({"zeld": {"root_dir": root, "ftps_explicit": "1", "ftps_key_file": self.key,
                                      "ftps_crt_file": self.crt}})
        f = ftplib.FTP_TLS(context=ssl.create_default_context(cafile=self.crt))
        f.connect(HOST, z.port, timeout=T)
        self.addCleanup(f.close)
        f.context.check_hostname = False
        f.auth()
        f.login("anonymous", "x@y")
        text = f.sendcmd("STAT")
        self.assertRegex(text, r"Control connection is encrypted \(TLSv1\.[23], ")
        self.assertEqual(f.sendcmd("REIN")[:3], "220")
        f.login("anonymous", "x@y")
        self.assertIn("Control connection is encrypted", f.sendcmd("STAT"))


class SiteChmodTest(CmdsCase):
    def test_chmod_within_the_rights(self):
        self.put("f.txt", b"x")
        os.mkdir(os.path.join(self.root, "d"))
        self.start(users_file=self.users)
        f = self.ftp("writer")
        for mode, want in (("600", 0o600), ("0750", 0o750), ("4755", 0o755), ("2775", 0o775), ("7777", 0o777)):
            with self.subTest(mode=mode):
                self.assertEqual(f.sendcmd("SITE CHMOD %s f.txt" % mode)[:3], "200")
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "f.txt")).st_mode), want)
        self.assertEqual(f.sendcmd("SITE CHMOD 700 d")[:3], "200")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "d")).st_mode), 0o700)
        for line in ("SITE CHMOD 800 f.txt", "SITE CHMOD rwx f.txt", "SITE CHMOD 644", "SITE CHMOD 12345 f.txt"):
            with self.subTest(line=line):
                self.assertEqual(code_of(f, line)[:3], "501")
        self.assertEqual(code_of(f, "SITE CHMOD 644 missing")[:3], "550")
        # a link is not followed
        os.symlink("f.txt", os.path.join(self.root, "ln"))
        self.assertEqual(code_of(f, "SITE CHMOD 666 ln")[:3], "550")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "f.txt")).st_mode), 0o777)
        self.assertIn("CHMOD", f.sendcmd("SITE HELP"))

    def test_chmod_refused_for_anonymous_read_only_and_list_only(self):
        path = self.put("f.txt", b"x", 0o644)
        self.start(users_file=self.users)
        for user in ("anonymous", "reader", "lister"):
            f = self.ftp(user)
            with self.subTest(user=user):
                self.assertEqual(code_of(f, "SITE CHMOD 600 f.txt")[:3], "550")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)

    def test_lftp_mirror_keeps_the_modes(self):
        src = os.path.join(self.tmp, "src")
        os.mkdir(src)
        for name, mode in (("private", 0o600), ("tool", 0o750), ("plain", 0o644)):
            p = os.path.join(src, name)
            with open(p, "w") as fh:
                fh.write(name)
            os.chmod(p, mode)
        self.start(users_file=self.users)
        script = ("set net:max-retries 1; set net:timeout %d; set ftp:passive-mode on; "
                  "open -u writer,%s ftp://%s:%d; mirror -R %s /up; quit"
                  % (T, self.PASSWORDS["writer"], HOST, self.zeld.port, src))
        r = subprocess.run(["lftp", "-c", script], capture_output=True, text=True, timeout=6 * T)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for name, mode in (("private", 0o600), ("tool", 0o750), ("plain", 0o644)):
            with self.subTest(name=name):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "up", name)).st_mode), mode)

    def test_opts_utf8_before_login(self):
        self.start()
        f = self.ftp(login=False)
        self.assertEqual(f.sendcmd("OPTS UTF8 ON")[:3], "200")
        f.login("anonymous", "x@y")
        self.assertEqual(f.sendcmd("OPTS UTF8 ON")[:3], "200")


if __name__ == "__main__":
    unittest.main()
