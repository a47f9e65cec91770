"""One-shot actions of -s run through build/zeld: the version check against a
local HTTP/1.1 server, the download action, credential creation (then used
by an FTP client), printing one setting, carrying settings over and the
version comparison."""
import ftplib
import http.server
import os
import pty
import re
import select
import ssl
import subprocess
import threading
import unittest
import zlib

from zeldtest import SLOW, ZELD_BIN, ZeldCase, free_port, run_zeld, write_ini


def description(ver, tamper=False, crc=True):
    """A version description whose CRC covers the text through its last "="."""
    text = "; published by the release job\n[update]\nver=%s\ncrc=" % ver
    value = "%x" % zlib.crc32(text.encode())
    if tamper:
        text = text.replace("release", "relaese")
    return (text + value + "\n") if crc else "[update]\nver=%s\n" % ver


class Site:
    """A small HTTP/1.1 server on loopback answering each path with the raw
    reply bytes given for it; with tls (a certificate and key file), an
    https server."""

    def __init__(self, tls=None):
        self.replies = {}
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                site.requests.append((self.path, self.headers.get("Host")))
                raw = site.replies.get(self.path)
                if raw is None:
                    raw = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                self.wfile.write(raw)
                self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.scheme = "http"
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def ok(self, path, body, status="HTTP/1.1 200 OK", length=True):
        body = body.encode() if isinstance(body, str) else body
        head = status + "\r\n"
        if length is True:
            head += "Content-Length: %d\r\n" % len(body)
        elif length is not False:
            head += "Content-Length: %s\r\n" % length
        self.replies[path] = head.encode() + b"\r\n" + body

    def url(self, path, host="127.0.0.1"):
        return "%s://%s:%d%s" % (self.scheme, host, self.port, path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SiteCase(ZeldCase):
    """A test with its own local HTTP server."""

    def setUp(self):
        super().setUp()
        self.site = Site()

    def tearDown(self):
        self.site.close()
        super().tearDown()


class UpdateCheckTest(SiteCase):

    def check(self, path):
        return run_zeld(["-q", "-s", "update_check_url=" + self.site.url(path)], cwd=self.tmp)

    def test_exit_status_by_published_version(self):
        cases = [
            ("newer", description("1.0.0.1"), {}, 2),
            ("newer_major", description("2"), {}, 2),
            ("same", description("1.0.0.0"), {}, 0),
            ("same_short", description("1.0"), {}, 0),
            ("older", description("0.9"), {}, 0),
            ("tampered", description("1.0.0.1", tamper=True), {}, 1),
            ("no_crc", description("1.0.0.1", crc=False), {}, 1),
            ("http10", description("1.0.0.1"), {"status": "HTTP/1.0 200 OK"}, 1),
            ("no_length", description("1.0.0.1"), {"length": False}, 1),
            ("moved", "", {"status": "HTTP/1.1 301 Moved Permanently"}, 1),
            ("huge", "", {"length": str(64 * 1024 * 1024 + 1)}, 1),
        ]
        for name, body, opts, want in cases:
            self.site.ok("/" + name, body, **opts)
        for name, _, _, want in cases:
            with self.subTest(name=name):
                r = self.check("/" + name)
                self.assertEqual(r.returncode, want, r.stdout + r.stderr)
        self.assertIn(("/newer", "127.0.0.1"), self.site.requests)

        r = self.check("/tampered")
        self.assertIn("Version conf file integrity error", r.stdout)
        r = self.check("/no_length")
        self.assertIn("Don't know file length", r.stdout)
        r = self.check("/missing")
        self.assertEqual(r.returncode, 1)
        self.assertIn("get [%s] failed" % self.site.url("/missing"), r.stdout)

    def test_unreachable_or_foreign_urls_fail(self):
        port = free_port()
        for url in ("http://127.0.0.1:%d/v.ini" % port, "tcp://127.0.0.1:%d/v.ini" % self.site.port,
                    "file:///etc/hostname"):
            with self.subTest(url=url):
                r = run_zeld(["-q", "-s", "update_check_url=" + url], cwd=self.tmp)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)


class DownloadTest(SiteCase):

    def test_download_into_new_directories(self):
        body = bytes((i * 31 + i // 997) & 0xff for i in range(1500 * 1024))
        self.site.ok("/pkg.bin", body)
        out = os.path.join(self.tmp, "dl", "sub", "pkg.bin")
        r = run_zeld(["-q", "-s", "if=" + self.site.url("/pkg.bin"), "-s", "of=" + out], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), body)
        # standard error is not a terminal here: no meter
        self.assertNotIn("bytes", r.stderr)

    def test_download_meter_on_a_terminal(self):
        # on a terminal the download shows bytes, percentage and speed
        body = os.urandom(3 * 1024 * 1024)
        self.site.ok("/big.bin", body)
        out = os.path.join(self.tmp, "big.bin")
        master, slave = pty.openpty()
        try:
            p = subprocess.Popen([ZELD_BIN, "-q", "-s", "if=" + self.site.url("/big.bin"), "-s", "of=" + out],
                                 cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
            os.close(slave)
            slave = -1
            seen = b""
            while True:
                r, _, _ = select.select([master], [], [], 30 * SLOW)
                if not r:
                    break
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's last writer has gone
                    break
                if not chunk:
                    break
                seen += chunk
            self.assertEqual(p.wait(timeout=30 * SLOW), 0)
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), body)
        text = seen.decode(errors="replace")
        self.assertRegex(text, r"%d/%d bytes 100%% [0-9.]+ KiB/s" % (len(body), len(body)))

    def test_failed_download(self):
        out = os.path.join(self.tmp, "none.bin")
        self.site.ok("/short", b"abc", length="100")
        for path in ("/missing", "/short"):
            with self.subTest(path=path):
                r = run_zeld(["-q", "-s", "if=" + self.site.url(path), "-s", "of=" + out], cwd=self.tmp)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith(".part")], [])

    def test_if_without_of_starts_the_server(self):
        z = self.start_zeld(extra_args=["-s", "if=" + self.site.url("/x")])
        self.assertIsNotNone(z.proc.pid)
        self.assertIsNone(z.proc.poll())


def cred_ok(text):
    return (len(text) == 8 and re.fullmatch(r"[0-9a-zA-Z]{8}", text) is not None and
            re.search(r"[0-9]", text) and re.search(r"[a-z]", text) and re.search(r"[A-Z]", text))


def ini_values(path):
    vals = {}
    section = ""
    with open(path, encoding="utf-8-sig") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line.strip("[]")
            elif "=" in line and not line.startswith((";", "#")):
                k, v = line.split("=", 1)
                vals["%s:%s" % (section, k.strip())] = v.strip()
    return vals


class CredentialsTest(ZeldCase):
    def test_credentials_are_written_not_printed_and_accepted(self):
        port = free_port()
        ini = os.path.join(self.tmp, "zeld.ini")
        with open(ini, "w") as f:
            f.write("; operator notes stay\n[zeld]\n# the port\nftp_server_port=%d\nftp_server_addr=127.0.0.1\n"
                    "user=old\npasswd=old\n" % port)
        seen = set()
        for _ in range(2):
            r = run_zeld(["-q", "-c", ini, "-s", "create_user_pwd=1"], cwd=self.tmp)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            vals = ini_values(ini)
            user, pwd = vals["zeld:user"], vals["zeld:passwd"]
            self.assertTrue(cred_ok(user), user)
            self.assertTrue(cred_ok(pwd), pwd)
            self.assertNotIn(user, r.stdout + r.stderr)
            self.assertNotIn(pwd, r.stdout + r.stderr)
            seen.add((user, pwd))
        self.assertEqual(len(seen), 2, "each run draws new texts")
        with open(ini, encoding="utf-8-sig") as f:
            text = f.read()
        self.assertIn("; operator notes stay", text)
        self.assertIn("# the port", text)

        z = self.start_zeld({"zeld": {"ftp_server_port": str(port), "user": user, "passwd": pwd}})
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", z.port, timeout=10 * SLOW)
            ftp.login(user, pwd)
            self.assertTrue(ftp.pwd().startswith("/"))
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", z.port, timeout=10 * SLOW)
            with self.assertRaises(ftplib.error_perm):
                ftp.login(user, "x" + pwd)

    def test_missing_configuration_fails(self):
        r = run_zeld(["-q", "-c", os.path.join(self.tmp, "absent.ini"), "-s", "create_user_pwd=1"], cwd=self.tmp)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "absent.ini")))


class SettingsActionsTest(ZeldCase):
    def test_conf_get_key(self):
        ini = os.path.join(self.tmp, "a.ini")
        write_ini(ini, {"zeld": {"ftp_server_port": "2121", "root": "/srv/ftp files"}})
        cases = [("zeld:ftp_server_port", 0, "2121\n"), ("zeld:root", 0, "/srv/ftp files\n"),
                 ("zeld:absent", 0, "\n")]
        for key, rc, out in cases:
            with self.subTest(key=key):
                r = run_zeld(["-q", "-s", "conf_file=" + ini, "-s", "conf_get_key=" + key], cwd=self.tmp)
                self.assertEqual((r.returncode, r.stdout), (rc, out), r.stderr)
        r = run_zeld(["-q", "-s", "conf_file=" + ini + ".none.ini", "-s", "conf_get_key=zeld:root"], cwd=self.tmp)
        self.assertEqual(r.returncode, 1)

    def test_carry_over_keeps_comments_and_takes_only_known_keys(self):
        old = os.path.join(self.tmp, "old.ini")
        new = os.path.join(self.tmp, "new.ini")
        write_ini(old, {"zeld": {"ftp_server_port": "2121", "retired_key": "x"}, "log": {"level": "dbg"}})
        with open(new, "w") as f:
            f.write("; new release\n[zeld]\n; the port\nftp_server_port=21\nmax_clients=8\n[log]\nlevel=info\n")
        r = run_zeld(["-q", "-s", "new_wconf=" + new, "-s", "old_rconf=" + old], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        vals = ini_values(new)
        self.assertEqual(vals["zeld:ftp_server_port"], "2121")
        self.assertEqual(vals["zeld:max_clients"], "8")
        self.assertEqual(vals["log:level"], "dbg")
        self.assertNotIn("zeld:retired_key", vals)
        with open(new, encoding="utf-8-sig") as f:
            text = f.read()
        self.assertIn("; new release", text)
        self.assertIn("; the port", text)
        r = run_zeld(["-q", "-s", "new_wconf=" + new, "-s", "old_rconf=" + old + ".gone.ini"], cwd=self.tmp)
        self.assertEqual(r.returncode, 1)

    def test_ver_cmp(self):
        cases = [("1.2.10", "1.2.9", 1), ("1.2.9", "1.2.10", 0), ("1.2", "1.2.0.0", 0), ("0.9", "0.1", 0),
                 ("1.2.3.4.5", "0.0.1", 0), ("2", "1.9.9.9", 1)]
        for a, b, want in cases:
            with self.subTest(a=a, b=b):
                r = run_zeld(["-q", "-s", "ver_cmp1=" + a, "-s", "VER_CMP2=" + b], cwd=self.tmp)
                self.assertEqual(r.returncode, want, r.stdout + r.stderr)

    def test_first_action_in_order_wins(self):
        # the version comparison comes after printing a setting
        ini = os.path.join(self.tmp, "a.ini")
        write_ini(ini, {"zeld": {"user": "u1"}})
        r = run_zeld(["-q", "-s", "ver_cmp1=2", "-s", "ver_cmp2=1", "-s", "conf_file=" + ini,
                      "-s", "conf_get_key=zeld:user"], cwd=self.tmp)
        self.assertEqual((r.returncode, r.stdout), (0, "u1\n"))


if __name__ == "__main__":
    unittest.main()


class HttpsTest(ZeldCase):
    """The download action and the version check over https, verified against
    the authorities of SSL_CERT_FILE and the host name."""

    def setUp(self):
        super().setUp()
        self.crt = os.path.join(self.tmp, "site.crt")
        key = os.path.join(self.tmp, "site.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", self.crt,
                        "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                       check=True, capture_output=True)
        self.site = Site(tls=(self.crt, key))
        self.addCleanup(self.site.close)

    def env(self, trust):
        e = dict(os.environ)
        e["SSL_CERT_FILE"] = trust
        return e

    def test_download_and_check_over_https(self):
        body = os.urandom(200 * 1024)
        self.site.ok("/pkg.bin", body)
        self.site.ok("/ver.ini", description("9.9.9.9"))
        out = os.path.join(self.tmp, "pkg.bin")
        r = run_zeld(["-q", "-s", "if=" + self.site.url("/pkg.bin", "localhost"), "-s", "of=" + out],
                     cwd=self.tmp, env=self.env(self.crt))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), body)
        r = run_zeld(["-q", "-s", "update_check_url=" + self.site.url("/ver.ini", "localhost")], cwd=self.tmp,
                     env=self.env(self.crt))
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)

    def test_untrusted_or_misnamed_server_fails(self):
        self.site.ok("/pkg.bin", b"secret")
        out = os.path.join(self.tmp, "pkg.bin")
        cases = [("not trusted", "localhost", "/etc/ssl/certs/ca-certificates.crt"),
                 ("other name", "127.0.0.1", self.crt)]
        for name, host, trust in cases:
            with self.subTest(name):
                r = run_zeld(["-q", "-s", "if=" + self.site.url("/pkg.bin", host), "-s", "of=" + out], cwd=self.tmp,
                             env=self.env(trust))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertFalse(os.path.exists(out))
