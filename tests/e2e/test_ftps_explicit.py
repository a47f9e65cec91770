"""Explicit FTPS: AUTH TLS on the plain port ("zeld:ftps_explicit"), logins
only over TLS ("zeld:ftps_required") and the resumption policy of protected
data connections ("zeld:tls_session_reuse"), against real clients (Python's
ftplib and ssl, curl, lftp)."""
import ftplib
import hashlib
import io
import os
import socket
import ssl
import subprocess
import tempfile
import unittest

from zeldtest import SLOW, PkiCase, ZeldCase, cert_dns_name, free_port, make_pki, run_zeld, write_ini

T = 30 * SLOW


def sha(data):
    return hashlib.sha256(data).hexdigest()


def client_context(crt, tickets=True):
    ctx = ssl.create_default_context(cafile=crt)
    ctx.check_hostname = False  # the generated certificate names the host
    if not tickets:
        ctx.options |= ssl.OP_NO_TICKET  # resumption by session ID only
    return ctx


class ResumingFTP_TLS(ftplib.FTP_TLS):
    """ftplib's FTP_TLS, but every protected data connection offers the
    control connection's TLS session for resumption (stock FTP_TLS makes a
    full handshake each time), and a data connection that ends without
    close_notify is an error instead of a quiet end of data."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session,
                                            suppress_ragged_eofs=False)
            self.data_reused.append(conn.session_reused)
        return conn, size


class Explicit(PkiCase):
    """A zeld with a plain port only, AUTH TLS switched on by default, and a
    few files to move."""

    zeld_extra = {"ftps_explicit": "1"}

    def setUp(self):
        super().setUp()
        zeld = {"ftps_key_file": self.key, "ftps_crt_file": self.crt, "max_clients": "8", "anon_readonly": "0"}
        zeld.update(self.zeld_extra)
        self.zeld = self.start_zeld({"zeld": zeld})
        self.files = os.path.join(self.tmp, "files")
        os.mkdir(self.files)
        self.big = os.urandom(3 * 1024 * 1024 + 777)  # more than one 2 MiB block
        with open(os.path.join(self.files, "big.bin"), "wb") as f:
            f.write(self.big)

    def ftps(self, cls=ResumingFTP_TLS, tickets=True, login=True):
        f = cls(context=client_context(self.crt, tickets))
        f.data_reused = []
        f.connect("127.0.0.1", self.zeld.port, timeout=T)
        if login:
            f.login("anonymous", "x@y")  # AUTH TLS first
        return f

    def plain(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.zeld.port, timeout=T)
        return f

    def reply_error(self, f, cmd):
        with self.assertRaises(ftplib.Error) as e:
            f.sendcmd(cmd)
        return str(e.exception)

    def move_files(self, f):
        """PROT P download, uploads and a listing with checksums."""
        self.assertEqual(f.prot_p(), "200 PROT now Private.")
        for i in range(3):
            out = bytearray()
            f.retrbinary("RETR " + os.path.join(self.files, "big.bin"), out.extend)
            self.assertEqual(sha(out), sha(self.big), "download %d" % i)
        for i, n in enumerate((0, 1, 65536, 1000003)):
            body = os.urandom(n)
            f.storbinary("STOR " + os.path.join(self.files, "s%d.bin" % i), io.BytesIO(body))
            with open(os.path.join(self.files, "s%d.bin" % i), "rb") as fh:
                self.assertEqual(sha(fh.read()), sha(body), "upload %d" % i)
        self.assertIn("big.bin", f.nlst(self.files))

    def move_files_resuming(self):
        """move_files by ticket and by session ID: every data connection
        resumes the control connection's session."""
        for tickets in (True, False):
            with self.subTest(tickets=tickets):
                f = self.ftps(tickets=tickets)
                self.move_files(f)
                self.assertEqual(f.data_reused, [True] * 8)
                f.quit()

    def curl(self, *args):
        base = ["curl", "-sS", "-v", "--max-time", str(T), "--ssl-reqd", "--cacert", self.crt,
                "--resolve", "%s:%d:127.0.0.1" % (cert_dns_name(self.crt), self.zeld.port)]
        return subprocess.run(base + list(args), capture_output=True, timeout=T + 10)

    def url(self, path):
        return "ftp://%s:%d%s" % (cert_dns_name(self.crt), self.zeld.port, path)


class ExplicitTls(Explicit):
    def test_feat_and_every_auth_name_turn_the_control_connection_into_tls(self):
        f = self.plain()
        feat = f.sendcmd("FEAT").splitlines()
        for line in (" AUTH TLS", " AUTH SSL", " PBSZ", " PROT"):
            self.assertIn(line, feat)
        # protection commands need the TLS session first
        for cmd in ("PBSZ 0", "PROT P"):
            self.assertTrue(self.reply_error(f, cmd).startswith("503"), cmd)
        for cmd, code in (("AUTH", "501"), ("AUTH KERBEROS_V4", "504"), ("AUTH TLS-P", "504")):
            self.assertTrue(self.reply_error(f, cmd).startswith(code), cmd)
        f.quit()
        for name in ("TLS", "SSL", "TLS-C", "tls"):
            with self.subTest(name=name):
                f = self.ftps(login=False)
                self.assertEqual(f.voidcmd("AUTH " + name), "234 Proceed with negotiation.")
                f.sock = f.context.wrap_socket(f.sock, server_hostname="127.0.0.1")
                f.file = f.sock.makefile("r", encoding=f.encoding)
                self.assertEqual(f.sendcmd("USER anonymous"), "331 Please specify the password")
                self.assertEqual(f.sendcmd("PASS x"), "230 Login successful")
                self.assertTrue(self.reply_error(f, "AUTH TLS").startswith("503"))
                self.assertIn(" PROT", f.sendcmd("FEAT").splitlines())
                self.assertEqual(f.sendcmd("PBSZ 0"), "200 PBSZ=0")
                self.assertEqual(f.sendcmd("PROT P"), "200 PROT now Private.")
                f.quit()

    def test_auth_after_login_asks_for_a_new_login(self):
        f = self.plain()
        f.login("anonymous", "x")
        f.voidcmd("AUTH TLS")
        f.sock = client_context(self.crt).wrap_socket(f.sock, server_hostname="127.0.0.1")
        f.file = f.sock.makefile("r", encoding=f.encoding)
        self.assertTrue(self.reply_error(f, "PWD").startswith("530"))
        f.login("anonymous", "x")
        self.assertEqual(f.sendcmd("PWD"), '257 "/"')
        f.quit()

    def test_ftplib_moves_files_resuming_by_ticket_and_by_session_id(self):
        self.move_files_resuming()
        # stock ftplib makes a full handshake on each data connection: allowed
        f = self.ftps(cls=ftplib.FTP_TLS)
        self.move_files(f)
        f.quit()

    def test_curl_ssl_reqd_both_ways(self):
        out = os.path.join(self.tmp, "got.bin")
        res = self.curl("-o", out, self.url(os.path.join(self.files, "big.bin")))
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        with open(out, "rb") as fh:
            self.assertEqual(sha(fh.read()), sha(self.big))
        self.assertIn(b"< 234 ", res.stderr)
        self.assertIn(b"< 200 PROT now Private.", res.stderr)
        body = os.urandom(700001)
        local = os.path.join(self.tmp, "up.bin")
        with open(local, "wb") as fh:
            fh.write(body)
        res = self.curl("-T", local, self.url(os.path.join(self.files, "up.bin")))
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        with open(os.path.join(self.files, "up.bin"), "rb") as fh:
            self.assertEqual(sha(fh.read()), sha(body))

    def test_lftp_mirrors_a_tree_both_ways_with_protected_data(self):
        src = os.path.join(self.files, "tree")
        os.makedirs(os.path.join(src, "sub"))
        bodies = {}
        for i in range(30):
            rel = os.path.join("sub" if i % 3 == 0 else "", "f%02d.bin" % i)
            bodies[rel] = os.urandom(1000 * i + 17)
            with open(os.path.join(src, rel), "wb") as fh:
                fh.write(bodies[rel])
        down = os.path.join(self.tmp, "down")
        up = os.path.join(self.files, "up")
        script = ("set ssl:ca-file %s; set ssl:check-hostname no; set ftp:ssl-force true; "
                  "set ftp:ssl-protect-data true; set net:max-retries 1; set net:timeout 15; "
                  "open -u anonymous,x ftp://127.0.0.1:%d; mirror %s %s; mirror -R %s %s"
                  % (self.crt, self.zeld.port, src, down, down, up))
        res = subprocess.run(["lftp", "-d", "-c", script], capture_output=True, text=True, timeout=T * 4)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr[-3000:])
        self.assertIn("AUTH TLS", res.stderr)
        self.assertIn("PROT P", res.stderr)
        for rel, body in bodies.items():
            for root in (down, up):
                with open(os.path.join(root, rel), "rb") as fh:
                    self.assertEqual(sha(fh.read()), sha(body), os.path.join(root, rel))

    def test_plain_commands_pipelined_behind_auth_are_dropped(self):
        victim = os.path.join(self.files, "injected")
        with socket.create_connection(("127.0.0.1", self.zeld.port), timeout=T) as s:
            rf = s.makefile("rb")
            self.assertTrue(rf.readline().startswith(b"220"))
            # what a man in the middle would append behind the client's AUTH
            s.sendall(b"AUTH TLS\r\nUSER anonymous\r\nPASS x\r\nMKD " + victim.encode() + b"\r\nNOOP\r\n")
            self.assertTrue(rf.readline().startswith(b"234"))
            t = client_context(self.crt).wrap_socket(s, server_hostname="127.0.0.1")
            tf = t.makefile("rb")
            t.sendall(b"PWD\r\n")
            # nothing was logged in or made: the first reply over TLS is ours
            self.assertEqual(tf.readline(), b"530 Not logged in.\r\n")
            t.sendall(b"QUIT\r\n")
            self.assertEqual(tf.readline(), b"221 Goodbye.\r\n")
            tf.close()
            t.close()
        self.assertFalse(os.path.exists(victim))
        self.assertIn("plain bytes sent after AUTH dropped", self.zeld.output())


class ExplicitOff(Explicit):
    zeld_extra = {}

    def test_auth_is_an_unknown_command(self):
        f = self.plain()
        self.assertNotIn("AUTH", f.sendcmd("FEAT"))
        for cmd in ("AUTH TLS", "AUTH"):
            self.assertEqual(self.reply_error(f, cmd), "500 Bad command")
        f.login("anonymous", "x")
        self.assertEqual(self.reply_error(f, "AUTH SSL"), "500 Bad command")
        f.quit()


class FtpsRequired(Explicit):
    zeld_extra = {"ftps_explicit": "1", "ftps_required": "1"}

    def test_login_only_after_auth(self):
        f = self.plain()
        for cmd in ("USER anonymous", "PASS x"):
            err = self.reply_error(f, cmd)
            self.assertTrue(err.startswith("530"), err)
            self.assertIn("AUTH TLS", err)
        self.assertTrue(self.reply_error(f, "PWD").startswith("530"))
        f.quit()
        f = self.ftps()
        self.assertEqual(f.sendcmd("PWD"), '257 "/"')
        f.quit()


class ReuseRequired(Explicit):
    zeld_extra = {"ftps_explicit": "1", "tls_session_reuse": "require"}

    def refused(self, f, transfer):
        """The reply to a transfer whose data connection the server refuses.
        The client may notice the closed data connection before it reads the
        reply: then the reply is still waiting on the control connection."""
        try:
            transfer()
        except ftplib.Error as e:
            return str(e)
        except OSError:
            try:
                f.getresp()
            except ftplib.Error as e:
                return str(e)
        self.fail("the transfer was not refused")

    def test_data_connection_without_resumption_gets_522(self):
        f = self.ftps(cls=ftplib.FTP_TLS)  # a fresh handshake on the data port
        f.prot_p()
        big = os.path.join(self.files, "big.bin")
        reply = self.refused(f, lambda: f.retrbinary("RETR " + big, bytearray().extend))
        self.assertTrue(reply.startswith("522"), reply)
        self.assertIn("tls_session_reuse=require", reply)
        # the session goes on, and nothing was uploaded by a refused STOR
        new = os.path.join(self.files, "new.bin")
        reply = self.refused(f, lambda: f.storbinary("STOR " + new, io.BytesIO(b"abc")))
        self.assertTrue(reply.startswith("522"), reply)
        self.assertEqual(os.path.getsize(new) if os.path.exists(new) else 0, 0)
        # a refused STOR over an existing file leaves the file as it was
        reply = self.refused(f, lambda: f.storbinary("STOR " + big, io.BytesIO(b"abc")))
        self.assertTrue(reply.startswith("522"), reply)
        with open(big, "rb") as fh:
            self.assertEqual(sha(fh.read()), sha(self.big))
        self.assertEqual(f.voidcmd("NOOP"), "200 NOOP ok")
        f.quit()

    def test_resuming_clients_move_files(self):
        self.move_files_resuming()
        out = os.path.join(self.tmp, "got.bin")
        res = self.curl("-o", out, self.url(os.path.join(self.files, "big.bin")))
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        with open(out, "rb") as fh:
            self.assertEqual(sha(fh.read()), sha(self.big))
        res = self.curl("-T", out, self.url(os.path.join(self.files, "curl_up.bin")))
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
        with open(os.path.join(self.files, "curl_up.bin"), "rb") as fh:
            self.assertEqual(sha(fh.read()), sha(self.big))
        # lftp copies the control connection's session to its data connections
        script = ("set ssl:ca-file %s; set ssl:check-hostname no; set ftp:ssl-force true; "
                  "set net:max-retries 1; set net:timeout 15; open -u anonymous,x ftp://127.0.0.1:%d; "
                  "cd %s; get big.bin -o %s.lftp; put %s -o lftp_up.bin; cls"
                  % (self.crt, self.zeld.port, self.files, out, out))
        res = subprocess.run(["lftp", "-c", script], capture_output=True, text=True, timeout=T * 2)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertIn("lftp_up.bin", res.stdout)
        for p in (out + ".lftp", os.path.join(self.files, "lftp_up.bin")):
            with open(p, "rb") as fh:
                self.assertEqual(sha(fh.read()), sha(self.big), p)


class ReuseOff(Explicit):
    zeld_extra = {"ftps_explicit": "1", "tls_session_reuse": "off"}

    def test_every_data_connection_makes_a_full_handshake(self):
        f = self.ftps()
        self.move_files(f)
        self.assertEqual(f.data_reused, [False] * 8)
        f.quit()


class Settings(ZeldCase):
    def test_dump_shows_the_keys_and_bad_values_fail_the_start(self):
        key, crt = make_pki(self.tmp)
        ini = os.path.join(self.tmp, "z.ini")
        # (the defaults are in the full dump of test_app)
        write_ini(ini, {"zeld": {"ftps_explicit": "1", "ftps_required": "1", "tls_session_reuse": "require"}})
        res = run_zeld(["-q", "-c", ini, "-p"])
        self.assertEqual(res.returncode, 0, res.stderr)
        for line in ("ftps_explicit=1", "ftps_required=1", "tls_session_reuse=require"):
            self.assertIn(line, res.stdout.splitlines())
        # AUTH TLS needs the certificate and key even without an FTPS port
        fails = [
            ("missing key", {"ftps_explicit": "1", "ftps_key_file": os.path.join(self.tmp, "none.key"),
                             "ftps_crt_file": crt},
             "cannot read the key file [%s]: No such file or directory" % os.path.join(self.tmp, "none.key")),
            ("unknown reuse", {"ftps_explicit": "1", "ftps_key_file": key, "ftps_crt_file": crt,
                               "tls_session_reuse": "sometimes"}, "tls_session_reuse=[sometimes] is invalid"),
        ]
        for name, extra, text in fails:
            with self.subTest(name):
                zeld = {"ftp_server_port": str(free_port()), "ftp_server_addr": "127.0.0.1"}
                zeld.update(extra)
                write_ini(ini, {"zeld": zeld})
                res = run_zeld(["-q", "-c", ini], input="")
                self.assertEqual(res.returncode, 255, res.stdout + res.stderr)
                self.assertIn(text, res.stdout + res.stderr)


if __name__ == "__main__":
    unittest.main()
