"""Implicit FTPS: the certificate action, an FTPS-only zeld started with the
generated pair, and real TLS clients (curl, lftp, Python's ssl with ftplib,
openssl s_client) moving files with the data channel encrypted."""
import ftplib
import hashlib
import io
import os
import socket
import ssl
import stat
import subprocess
import threading
import time
import unittest

from zeldtest import PICK, SLOW, ZeldCase, cert_dns_name, free_port, free_port_range, run_zeld, write_ini

T = 30 * SLOW


def sha(data):
    return hashlib.sha256(data).hexdigest()


def make_cert(tmpdir, name):
    """Runs the real certificate action; returns (key path, crt path, result)."""
    key = os.path.join(tmpdir, name, "keys", "zeld.key")
    crt = os.path.join(tmpdir, name, "certs", "zeld.crt")
    ini = os.path.join(tmpdir, name + ".ini")
    write_ini(ini, {"zeld": {"ftps_key_file": key, "ftps_crt_file": crt}})
    res = run_zeld(["-q", "-c", ini, "-s", "new_key_x509_file=1"])
    return key, crt, res


class ImplicitFTPS(ftplib.FTP_TLS):
    """ftplib over implicit TLS: the control connection speaks TLS from its
    first byte; data connections after PROT P resume its session."""

    def connect(self, host, port, timeout=T):
        self.host, self.port, self.timeout = host, port, timeout
        sock = socket.create_connection((host, port), timeout)
        self.af = sock.family
        self.sock = self.context.wrap_socket(sock, server_hostname=host)
        self.file = self.sock.makefile("r", encoding=self.encoding)
        self.welcome = self.getresp()
        return self.welcome

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
            self.data_reused.append(conn.session_reused)
        return conn, size


def client_context(crt):
    ctx = ssl.create_default_context(cafile=crt)
    # the generated certificate names the host, not the loopback address
    ctx.check_hostname = False
    return ctx


class CertificateAction(ZeldCase):
    def test_action_writes_key_and_certificate_into_new_directories(self):
        key, crt, res = make_cert(self.tmp, "a")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("Certificate creation completed", res.stdout + res.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        ok = subprocess.run(["openssl", "rsa", "-inform", "DER", "-in", key, "-noout", "-check"],
                            capture_output=True, text=True)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        info = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-subject", "-issuer", "-serial"],
                              capture_output=True, text=True)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertIn("subject=CN = CA, O = dorve, C = CN", info.stdout)
        self.assertIn("issuer=CN = CA, O = dorve, C = CN", info.stdout)
        # a random serial of 159 bits
        self.assertRegex(info.stdout, r"serial=[4-7][0-9A-F]{39}\n")
        ver = subprocess.run(["openssl", "verify", "-check_ss_sig", "-CAfile", crt, crt], capture_output=True,
                             text=True)
        self.assertEqual(ver.returncode, 0, ver.stdout + ver.stderr)

    def test_show_app_info_prints_platform(self):
        res = run_zeld(["-q", "-s", "show_app_info=1"])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout.splitlines()[-2:], ["plat=" + os.uname().sysname.lower(), "arch=" + os.uname().machine])

    def test_key_of_another_certificate_or_missing_file_ends_start_with_255(self):
        key_a, crt_a, res_a = make_cert(self.tmp, "a")
        key_b, _, res_b = make_cert(self.tmp, "b")
        self.assertEqual((res_a.returncode, res_b.returncode), (0, 0))
        cases = [
            ("mismatched key", crt_a, key_b,
             "X509_check_private_key: the key does not belong to the certificate [%s]" % crt_a),
            ("missing certificate", os.path.join(self.tmp, "none.crt"), key_a,
             "cannot read the certificate file [%s]: No such file or directory" % os.path.join(self.tmp, "none.crt")),
        ]
        for name, crt, key, text in cases:
            with self.subTest(name):
                ini = os.path.join(self.tmp, "bad.ini")
                write_ini(ini, {"zeld": {"ftp_server_port": "0", "ftps_server_port": str(free_port()),
                                         "ftps_server_addr": "127.0.0.1",
                                         "ftps_key_file": key, "ftps_crt_file": crt}})
                res = run_zeld(["-q", "-c", ini], input="")
                self.assertEqual(res.returncode, 255, res.stdout + res.stderr)
                self.assertIn(text, res.stdout + res.stderr)


class FtpsServer(ZeldCase):
    """An FTPS-only zeld (plain port 0) with the generated certificate, and a
    few files to move."""

    plain_too = False

    def setUp(self):
        super().setUp()
        self.key, self.crt, res = make_cert(self.tmp, "pki")
        self.assertEqual(res.returncode, 0, res.stderr)
        first, last = free_port_range(6)
        zeld = {"ftp_server_port": PICK if self.plain_too else "0",
                "ftps_server_port": PICK, "ftps_server_addr": "127.0.0.1",
                "ftps_key_file": self.key, "ftps_crt_file": self.crt,
                "passive_begin_port": str(first), "passive_end_port": str(last),
                "max_clients": "8", "anon_readonly": "0"}
        self.zeld = self.start_zeld({"zeld": zeld})
        self.tls_port = self.zeld.port_of("zeld", "ftps_server_port")
        self.name = cert_dns_name(self.crt)  # what curl checks the certificate for
        self.files = os.path.join(self.tmp, "files")
        os.mkdir(self.files)
        self.big = os.urandom(3 * 1024 * 1024 + 777)  # more than one 2 MiB block
        with open(os.path.join(self.files, "big.bin"), "wb") as f:
            f.write(self.big)

    def ftps(self):
        f = ImplicitFTPS(context=client_context(self.crt))
        f.data_reused = []
        f.connect("127.0.0.1", self.tls_port)
        f.login("anonymous", "x@y")
        return f

    def wait_log_count(self, text, n):
        """Waits (bounded) until the server's output holds text n times;
        returns the count then."""
        deadline = time.time() + T
        while self.zeld.output().count(text) < n and time.time() < deadline:
            time.sleep(0.05)
        return self.zeld.output().count(text)

    def curl(self, *args):
        base = ["curl", "-sS", "--max-time", str(T), "--cacert", self.crt,
                "--resolve", "%s:%d:127.0.0.1" % (self.name, self.tls_port)]
        return subprocess.run(base + list(args), capture_output=True, timeout=T + 10)

    def url(self, path):
        return "ftps://%s:%d%s" % (self.name, self.tls_port, path)


class FtpsClients(FtpsServer):
    def test_curl_downloads_uploads_and_lists_with_protected_data(self):
        src = os.path.join(self.files, "big.bin")
        for i in range(5):
            out = os.path.join(self.tmp, "got%d.bin" % i)
            res = self.curl("-v", "-o", out, self.url(src))
            self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
            with open(out, "rb") as f:
                self.assertEqual(sha(f.read()), sha(self.big), "download %d" % i)
            # curl asks for protected data connections and gets them
            self.assertIn(b"< 200 PROT now Private.", res.stderr)
        for i in range(3):
            body = os.urandom(500000 + i)
            local = os.path.join(self.tmp, "up%d.bin" % i)
            with open(local, "wb") as f:
                f.write(body)
            res = self.curl("-T", local, self.url(os.path.join(self.files, "up%d.bin" % i)))
            self.assertEqual(res.returncode, 0, res.stderr)
            with open(os.path.join(self.files, "up%d.bin" % i), "rb") as f:
                self.assertEqual(sha(f.read()), sha(body), "upload %d" % i)
        res = self.curl(self.url(self.files + "/"))
        self.assertEqual(res.returncode, 0, res.stderr)
        for name in ("big.bin", "up0.bin", "up1.bin", "up2.bin"):
            self.assertIn(name.encode(), res.stdout)

    def test_every_suite_kind_moves_files_intact(self):
        # AES-GCM of both key sizes and ChaCha20-Poly1305 in TLS 1.2, each
        # with several files of sizes around the record and block
        # boundaries, both ways
        sizes = [0, 1, 16384, 16385, 2 * 1024 * 1024 + 13]
        for cipher in ("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                       "ECDHE-RSA-CHACHA20-POLY1305"):
            for n in sizes:
                body = os.urandom(n)
                name = "%s-%d.bin" % (cipher, n)
                local = os.path.join(self.tmp, name)
                with open(local, "wb") as f:
                    f.write(body)
                remote = os.path.join(self.files, name)
                res = self.curl("-v", "--tls-max", "1.2", "--ciphers", cipher, "-T", local, self.url(remote))
                self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
                self.assertIn(("/ " + cipher).encode(), res.stderr)
                with open(remote, "rb") as f:
                    self.assertEqual(sha(f.read()), sha(body), "upload %s %d" % (cipher, n))
                back = local + ".back"
                res = self.curl("--tls-max", "1.2", "--ciphers", cipher, "-o", back, self.url(remote))
                self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace"))
                with open(back, "rb") as f:
                    self.assertEqual(sha(f.read()), sha(body), "download %s %d" % (cipher, n))

    def test_ftplib_private_and_clear_data_connections(self):
        f = self.ftps()
        self.assertEqual(f.welcome, "220 (zeld 1.0.0.0)")
        feat = f.sendcmd("FEAT")
        self.assertIn(" PBSZ", feat)
        self.assertIn(" PROT", feat)
        self.assertIn("plain text", f.sendcmd("STAT").splitlines()[4])
        self.assertEqual(f.prot_p(), "200 PROT now Private.")
        self.assertIn("Data connections will be encrypted", f.sendcmd("STAT"))
        for i in range(8):
            out = bytearray()
            f.retrbinary("RETR " + os.path.join(self.files, "big.bin"), out.extend)
            self.assertEqual(sha(out), sha(self.big), "download %d" % i)
        # every data session resumed the control connection's session
        self.assertEqual(f.data_reused, [True] * 8)
        bodies = [os.urandom(n) for n in (0, 1, 65536, 1000003)]
        for i, body in enumerate(bodies):
            f.storbinary("STOR " + os.path.join(self.files, "s%d.bin" % i), io.BytesIO(body))
            with open(os.path.join(self.files, "s%d.bin" % i), "rb") as fh:
                self.assertEqual(sha(fh.read()), sha(body), "upload %d" % i)
        names = f.nlst(self.files)
        self.assertEqual(sorted(names), sorted(["big.bin"] + ["s%d.bin" % i for i in range(4)]))
        # back to clear data connections
        self.assertEqual(f.prot_c(), "200 PROT now Clear.")
        out = bytearray()
        f.retrbinary("RETR " + os.path.join(self.files, "big.bin"), out.extend)
        self.assertEqual(sha(out), sha(self.big))
        self.assertIn("Data connections will be plain text", f.sendcmd("STAT"))
        self.assertEqual(f.quit(), "221 Goodbye.")

    def test_abor_over_tls_stops_a_protected_download(self):
        path = os.path.join(self.files, "huge.bin")
        size = 256 * 1024 * 1024
        with open(path, "wb") as fh:
            fh.truncate(size)
        f = self.ftps()
        f.prot_p()
        f.voidcmd("TYPE I")
        conn = f.transfercmd("RETR " + path)
        drained = len(conn.recv(65536))
        # the watch reads ABOR through the control connection's TLS session
        f.putcmd("ABOR")
        try:
            while True:
                b = conn.recv(65536)
                if not b:
                    break
                drained += len(b)
        except (ssl.SSLError, OSError):
            pass
        conn.close()
        first, second = f.getmultiline(), f.getmultiline()
        self.assertRegex(first, r"^4(26|51) ")
        self.assertEqual(second, "226 ABOR successful")
        self.assertLess(drained, size)
        self.assertEqual(f.voidcmd("NOOP"), "200 NOOP ok")
        f.quit()

    def test_prot_needs_pbsz_and_knows_its_levels(self):
        f = self.ftps()
        # a TLS session silent for longer than one command-line read (2 s)
        # stays open, as a plain one does
        time.sleep(3)
        self.assertEqual(f.voidcmd("NOOP"), "200 NOOP ok")
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("PROT P")
        self.assertTrue(str(e.exception).startswith("503"))
        self.assertEqual(f.sendcmd("PBSZ 0"), "200 PBSZ=0")
        # AUTH exists only with zeld:ftps_explicit
        with self.assertRaises(ftplib.error_perm) as e:
            f.sendcmd("AUTH TLS")
        self.assertEqual(str(e.exception), "500 Bad command")
        for arg, code in (("S", "536"), ("X", "504")):
            with self.assertRaises(ftplib.error_perm) as e:
                f.sendcmd("PROT " + arg)
            self.assertTrue(str(e.exception).startswith(code), str(e.exception))
        f.quit()

    def test_sessions_at_once(self):
        errors = []

        def worker(n):
            try:
                f = self.ftps()
                f.prot_p()
                for _ in range(3):
                    out = bytearray()
                    f.retrbinary("RETR " + os.path.join(self.files, "big.bin"), out.extend)
                    if sha(out) != sha(self.big):
                        errors.append("session %d: checksum" % n)
                f.quit()
            except Exception as ex:  # reported below
                errors.append("session %d: %r" % (n, ex))

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(T * 2)
        self.assertEqual(errors, [])

    def test_lftp_implicit_tls_moves_files_intact(self):
        up = os.urandom(1500000)
        local_up = os.path.join(self.tmp, "lftp_up.bin")
        with open(local_up, "wb") as f:
            f.write(up)
        local_down = os.path.join(self.tmp, "lftp_down.bin")
        script = ("set ssl:ca-file %s; set ssl:check-hostname no; set ftp:ssl-protect-data yes; "
                  "set net:max-retries 1; set net:timeout 15; "
                  "open -u anonymous,x ftps://127.0.0.1:%d; cd %s; "
                  "get big.bin -o %s; put %s -o lftp_up.bin; get big.bin -o %s.2"
                  % (self.crt, self.tls_port, self.files, local_down, local_up, local_down))
        res = subprocess.run(["lftp", "-c", script], capture_output=True, text=True, timeout=T * 2)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        for p in (local_down, local_down + ".2"):
            with open(p, "rb") as f:
                self.assertEqual(sha(f.read()), sha(self.big), p)
        with open(os.path.join(self.files, "lftp_up.bin"), "rb") as f:
            self.assertEqual(sha(f.read()), sha(up))

    def test_openssl_s_client_sees_the_greeting_through_tls(self):
        res = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls_port,
                              "-CAfile", self.crt, "-verify_return_error", "-crlf", "-quiet"],
                             input="NOOP\nQUIT\n", capture_output=True, text=True, timeout=T)
        self.assertIn("220 (zeld 1.0.0.0)", res.stdout)
        self.assertIn("200 NOOP ok", res.stdout)
        self.assertIn("221 Goodbye.", res.stdout)

    def test_plain_client_on_the_tls_port_gets_no_greeting(self):
        # (the fixture watched the port come up without connecting)
        before = self.zeld.output().count("ssl_srv_new failed")
        for sent in (b"", b"USER anonymous\r\n"):
            with self.subTest(sent=sent):
                with socket.create_connection(("127.0.0.1", self.tls_port), timeout=T) as s:
                    if sent:
                        s.sendall(sent)
                    data = b""
                    try:
                        while True:
                            b = s.recv(4096)
                            if not b:
                                break
                            data += b
                    except ConnectionResetError:
                        pass
                self.assertNotIn(b"220", data)
        self.wait_log_count("ssl_srv_new failed", before + 2)
        out = self.zeld.output()
        self.assertEqual(out.count("ssl_srv_new failed") - before, 2, out)
        # the reason of each failure: SSL_get_error's code and the library's text
        self.assertRegex(out, r"SSL_do_handshake eno=\d+ err=\[[^\]]+\]")
        # and the port still serves TLS clients
        f = self.ftps()
        f.quit()


class PlainAndTls(FtpsServer):
    plain_too = True

    def test_plain_port_refuses_pbsz_and_prot_and_tls_port_serves(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.zeld.port, timeout=T)
        f.login("anonymous", "x@y")
        self.assertNotIn("PBSZ", f.sendcmd("FEAT"))
        for cmd in ("PBSZ 0", "PROT P"):
            with self.assertRaises(ftplib.error_perm) as e:
                f.sendcmd(cmd)
            self.assertTrue(str(e.exception).startswith("503"), str(e.exception))
        out = bytearray()
        f.retrbinary("RETR " + os.path.join(self.files, "big.bin"), out.extend)
        self.assertEqual(sha(out), sha(self.big))
        f.quit()
        t = self.ftps()
        t.prot_p()
        out = bytearray()
        t.retrbinary("RETR " + os.path.join(self.files, "big.bin"), out.extend)
        self.assertEqual(sha(out), sha(self.big))
        t.quit()


if __name__ == "__main__":
    unittest.main()
