"""The TLS settings of the FTPS side: the lowest version
("zeld:tls_min_version"), the TLS 1.2 and 1.3 suite lists ("zeld:tls_ciphers",
"zeld:tls_ciphersuites") as clients see them, and the values that make the
start fail."""
import ftplib
import os
import ssl
import unittest

from zeldtest import SLOW, PkiCase, free_port, run_zeld, write_ini

T = 30 * SLOW


class TlsSettings(PkiCase):
    def start(self, **keys):
        zeld = {"ftps_explicit": "1", "ftps_key_file": self.key, "ftps_crt_file": self.crt}
        zeld.update(keys)
        return self.start_zeld({"zeld": zeld})

    def client(self, port, max_version=None, ciphers=None):
        """Logs in over explicit TLS; returns the control socket's
        (protocol, cipher) and ends the session."""
        ctx = ssl.create_default_context(cafile=self.crt)
        ctx.check_hostname = False  # the generated certificate names "CA"
        if max_version is not None:
            ctx.maximum_version = max_version
        if ciphers is not None:
            ctx.set_ciphers(ciphers)
        f = ftplib.FTP_TLS(context=ctx)
        try:
            f.connect("127.0.0.1", port, timeout=T)
            f.login("anonymous", "x@y")
            got = (f.sock.version(), f.sock.cipher()[0])
            f.quit()
            return got
        finally:
            f.close()

    def test_defaults_take_both_versions(self):
        z = self.start()
        self.assertEqual(self.client(z.port)[0], "TLSv1.3")
        self.assertEqual(self.client(z.port, ssl.TLSVersion.TLSv1_2)[0], "TLSv1.2")

    def test_min_version_1_3_refuses_a_tls_1_2_client(self):
        z = self.start(tls_min_version="1.3")
        self.assertEqual(self.client(z.port)[0], "TLSv1.3")
        with self.assertRaises(ssl.SSLError):
            self.client(z.port, ssl.TLSVersion.TLSv1_2)

    def test_suite_lists_decide_the_cipher(self):
        z = self.start(tls_ciphers="ECDHE-RSA-CHACHA20-POLY1305", tls_ciphersuites="TLS_CHACHA20_POLY1305_SHA256")
        self.assertEqual(self.client(z.port), ("TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"))
        self.assertEqual(self.client(z.port, ssl.TLSVersion.TLSv1_2), ("TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305"))
        # a TLS 1.2 client offering only suites outside the list gets none
        with self.assertRaises(ssl.SSLError):
            self.client(z.port, ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-GCM-SHA256")

    def test_bad_values_fail_the_start(self):
        ini = os.path.join(self.tmp, "z.ini")
        cases = [
            ("unknown version", {"tls_min_version": "1.1"}, "tls_min_version=[1.1] is invalid: 1.2 or 1.3"),
            ("version text", {"tls_min_version": "TLSv1.3"}, "tls_min_version=[TLSv1.3] is invalid"),
            ("no TLS 1.2 suite", {"tls_ciphers": "NOSUCH-CIPHER"}, "[NOSUCH-CIPHER]"),
            ("no TLS 1.3 suite", {"tls_ciphersuites": "TLS_NOSUCH"}, "[TLS_NOSUCH]"),
        ]
        for name, extra, text in cases:
            with self.subTest(name):
                zeld = {"ftp_server_port": str(free_port()), "ftp_server_addr": "127.0.0.1", "ftps_explicit": "1",
                        "ftps_key_file": self.key, "ftps_crt_file": self.crt}
                zeld.update(extra)
                write_ini(ini, {"zeld": zeld})
                res = run_zeld(["-q", "-c", ini], input="")
                self.assertEqual(res.returncode, 255, res.stdout + res.stderr)
                self.assertIn(text, res.stdout + res.stderr)


if __name__ == "__main__":
    unittest.main()
