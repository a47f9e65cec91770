"""The web debug service of a running zeld over HTTP: the page and its
token (logged once at start, asked of every request without credentials,
also from a second local account), the Basic access check, the Host and
Origin checks, the command, log, settings and update requests, the icon,
the metrics text and the engine's answers to unknown paths and methods."""
import base64
import json
import re
import socket
import struct
import time
import unittest
import urllib.parse
import zlib

import localuser
from zeldtest import SLOW, ZeldCase, free_port

def http_get(port, target, auth=None, timeout=10 * SLOW, host=None, headers=()):
    """Raw GET; returns (status line, header text, body bytes). host: the
    Host header (None: 127.0.0.1:port, "" none); headers: further lines."""
    req = "GET %s HTTP/1.1\r\n" % target
    if host is None:
        host = "127.0.0.1:%d" % port
    if host:
        req += "Host: %s\r\n" % host
    if auth is not None:
        req += "Authorization: Basic %s\r\n" % base64.b64encode(("%s:%s" % auth).encode()).decode()
    req += "".join(h + "\r\n" for h in headers)
    req += "\r\n"
    return http_raw(port, req.encode(), timeout)


def http_raw(port, data, timeout=10 * SLOW):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    head, sep, body = out.partition(b"\r\n\r\n")
    if not sep:
        return "", "", out
    text = head.decode("latin-1")
    status, _, headers = text.partition("\n")
    return status.rstrip("\r"), headers, body


class WebCase(ZeldCase):
    def start_web(self, debug=None, extra_args=("-l", "info")):
        self.web_port = free_port()
        d = {"http_server_port": str(self.web_port), "http_server_addr": "127.0.0.1"}
        d.update(debug or {})
        z = self.start_zeld({"debug": d}, extra_args=extra_args)
        deadline = time.time() + 10 * SLOW
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.web_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            self.fail("web page not listening:\n" + z.output())
        self.tok = self.logged_token(z) if not (d.get("http_server_user") and d.get("http_server_pwd")) else None
        return z

    def logged_token(self, z):
        """The token of the address that zeld logs once at start."""
        pat = re.compile(r"web page: http://127\.0\.0\.1:%d/\?token=([0-9a-f]{32})\n" % self.web_port)
        deadline = time.time() + 10 * SLOW
        while time.time() < deadline:
            found = pat.findall(z.output())
            if found:
                self.assertEqual(len(found), 1, "logged once")
                return found[0]
            time.sleep(0.05)
        self.fail("no page address logged:\n" + z.output())

    def get(self, target, auth=None, **kw):
        return http_get(self.web_port, target, auth, **kw)

    def token(self, auth=None):
        """The token the page embeds (the page asks for the token itself
        unless Basic credentials are configured)."""
        status, _, body = self.get("/" if auth else "/?token=" + self.tok, auth)
        self.assertEqual(status, "HTTP/1.1 200 Output Follows")
        m = re.search(rb'id="token" value="([0-9a-f]{32})"', body)
        self.assertIsNotNone(m, body[:400])
        return m.group(1).decode()

    def req(self, path, token=None, **params):
        """GET path with the page token and params (percent-encoded); the
        body as text."""
        q = {"token": token if token is not None else self.tok}
        q.update(params)
        status, _, body = self.get(path + "?" + urllib.parse.urlencode(q, quote_via=urllib.parse.quote))
        self.assertEqual(status, "HTTP/1.1 200 Output Follows", body[:300])
        return body.decode("utf-8")  # strict: the replies are valid UTF-8

    def cmd(self, command):
        return self.req("/cmd", command=command)


class PageTest(WebCase):
    def test_page_headers_title_token_and_404(self):
        self.start_web()
        status, headers, body = self.get("/?token=" + self.tok)
        self.assertEqual(status, "HTTP/1.1 200 Output Follows")
        self.assertNotIn("Content-Length", headers)
        self.assertIn("Content-Type: text/html", headers)
        # never in another page's frame; its address is handed to nobody
        for h in ("X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'",
                  "Referrer-Policy: no-referrer"):
            self.assertIn(h + "\r\n", headers)
        self.assertIn(b"<title>ZELD Web Debug Tool</title>", body)
        self.assertIn(b'<link rel="icon" type="image/png" href="/favicon.ico">', body)
        for tab in (b">Console<", b">Log View<", b">Settings<"):
            self.assertIn(tab, body)
        # self-contained: nothing fetched from another host
        self.assertNotRegex(body, rb'(src|href)="(https?:)?//')
        # the query cannot set the page's own variables
        status, _, body2 = self.get("/?title=EVIL&sh_psa=EVIL&token_value=EVIL&dp=plog&token=" + self.tok)
        self.assertNotIn(b"EVIL", body2)
        self.assertIn(b"<title>ZELD Web Debug Tool</title>", body2)
        self.assertEqual(self.token(), self.tok)
        self.assertIn(('value="%s"' % self.tok).encode(), body2)
        self.assertIn(b">zeld></div>", body2)  # the prompt
        status, _, _ = self.get("/nosuch")
        self.assertEqual(status, "HTTP/1.1 404 Not Found")
        status, _, body = self.get("/a/../nosuch/x")
        self.assertEqual(status, "HTTP/1.1 404 Not Found")
        self.assertIn(b"The request URL was not found!", body)

    def test_token_differs_per_start(self):
        z = self.start_web()
        t1 = self.tok
        z.stop()
        self.start_web()
        self.assertNotEqual(t1, self.tok)
        # the old one opens nothing
        self.assertEqual(self.get("/?token=" + t1)[0], "HTTP/1.1 403 Permission Denied")

    def test_put_gets_method_error_only(self):
        self.start_web()
        _, _, body = http_raw(self.web_port, b"PUT /cmd HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertNotIn(b"HTTP/1.1", body)
        self.assertIn(b"ERROR : Method Not Implemented", body)
        self.assertIn(b"PUT", body)

    def test_favicon_and_metrics(self):
        self.start_web({"http_server_user": "op", "http_server_pwd": "secret"})
        status, headers, png = self.get("/favicon.ico")  # no credentials needed
        self.assertEqual(status, "HTTP/1.1 200 Output Follows")
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        # walk the chunks: every CRC right, IHDR 256x256, IDAT inflates
        pos, idat, dims = 8, b"", None
        while pos < len(png):
            n, kind = struct.unpack(">I4s", png[pos:pos + 8])
            data = png[pos + 8:pos + 8 + n]
            crc, = struct.unpack(">I", png[pos + 8 + n:pos + 12 + n])
            self.assertEqual(crc, zlib.crc32(kind + data) & 0xffffffff, kind)
            if kind == b"IHDR":
                dims = struct.unpack(">II", data[:8])
            if kind == b"IDAT":
                idat += data
            pos += 12 + n
            if kind == b"IEND":
                break
        self.assertEqual(pos, len(png))
        self.assertEqual(dims, (256, 256))
        self.assertEqual(len(zlib.decompress(idat)), 256 * 257)
        status, _, body = self.get("/metrics", ("op", "secret"))
        self.assertEqual(body, b"#HELP xxxx \r\nTYPE xxx\r\ng_type=0")


class AuthTest(WebCase):
    def test_challenge_with_user_and_password(self):
        self.start_web({"http_server_user": "op", "http_server_pwd": "secret"})
        for auth in (None, ("op", "wrong"), ("OP", "secret"), ("op", "")):
            status, headers, body = self.get("/", auth)
            self.assertEqual(status, "HTTP/1.1 401 Please Authenticate", auth)
            self.assertIn('WWW-Authenticate: Basic realm="dorve"', headers)
            self.assertEqual(body, b"\n")
        for path in ("/cmd?command=help", "/log", "/config", "/update?name=log.level&value=warn", "/metrics"):
            status, _, _ = self.get(path)
            self.assertEqual(status, "HTTP/1.1 401 Please Authenticate", path)
        tok = self.token(("op", "secret"))
        status, _, body = self.get("/cmd?token=%s&command=help" % tok, ("op", "secret"))
        self.assertEqual(status, "HTTP/1.1 200 Output Follows")
        self.assertTrue(body.startswith(b'[{"resp":"'))

    def test_only_user_set_means_no_challenge(self):
        # without both credentials the token is what guards the page
        self.start_web({"http_server_user": "op"})
        status, headers, _ = self.get("/")
        self.assertEqual(status, "HTTP/1.1 403 Permission Denied")
        self.assertNotIn("WWW-Authenticate", headers)
        status, _, body = self.get("/?token=" + self.tok)
        self.assertEqual(status, "HTTP/1.1 200 Output Follows")
        self.assertIn(b"<title>", body)

    def test_token_required(self):
        self.start_web()
        wrong = ("0" if self.tok[0] != "0" else "1") + self.tok[1:]
        for path in ("/", "/metrics", "/cmd?command=help", "/log", "/config",
                     "/update?name=log.level&value=warn"):
            for t in ("", "token=&", "token=%s&" % wrong, "token=%s&" % self.tok[:-1], "token=%sx&" % self.tok):
                target = path.replace("?", "?" + t, 1) if "?" in path else path + "?" + t.rstrip("&")
                status, _, body = self.get(target)
                self.assertEqual(status, "HTTP/1.1 403 Permission Denied", target)
                self.assertIn(b"Access to the request URL was denied!", body)
        # the built-in icon alone asks for nothing (browsers fetch it on their own)
        self.assertEqual(self.get("/favicon.ico")[0], "HTTP/1.1 200 Output Follows")
        # the level was not changed by the refused update
        self.assertIn("log.level=info", self.cmd("show dvar"))


class OtherUserTest(WebCase):
    @unittest.skipIf(localuser.available(), localuser.available())
    def test_other_local_user_without_the_token_is_refused(self):
        self.start_web()
        with localuser.LocalUser() as u:
            for target, status in (("/", "403 Permission Denied"), ("/cmd?command=exit", "403 Permission Denied"),
                                   ("/?token=" + self.tok, "200 Output Follows")):
                req = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target.encode(), self.web_port)
                reply = u.exchange(self.web_port, req)
                self.assertEqual(reply.split(b"\n", 1)[0].decode().rstrip(), "HTTP/1.1 " + status, target)
        self.assertIsNone(self._servers[0].proc.poll())


class HostOriginTest(WebCase):
    """Requests for another host name (a name of another site that resolves
    to this host, as DNS rebinding gives a browser) and requests sent by a
    page of another origin are refused before anything runs."""

    def test_host_must_name_this_service(self):
        self.start_web()
        for host in ("evil.example", "evil.example:%d" % self.web_port, "127.0.0.1.evil.example", ""):
            for target in ("/?token=" + self.tok, "/cmd?command=exit&token=" + self.tok, "/favicon.ico", "/nosuch"):
                status, _, body = self.get(target, host=host)
                self.assertEqual(status, "HTTP/1.1 421 Misdirected Request", (host, target))
                self.assertNotIn(self.tok.encode(), body)
        for host in ("localhost:%d" % self.web_port, "[::1]:%d" % self.web_port, "127.0.0.1"):
            self.assertEqual(self.get("/?token=" + self.tok, host=host)[0], "HTTP/1.1 200 Output Follows", host)
        self.assertIn("web request for host [evil.example] refused", self._servers[0].output())

    def test_cross_origin_data_requests_are_refused(self):
        self.start_web()
        own = "http://127.0.0.1:%d" % self.web_port
        for origin in ("http://evil.example", "null", "http://127.0.0.1:%d" % (self.web_port + 1),
                       "https://127.0.0.1:%d" % self.web_port):
            for path in ("/cmd?command=set%20log.level%20warn", "/update?name=log.level&value=warn", "/log", "/config"):
                status, _, _ = self.get(path + "&token=" + self.tok if "?" in path else path + "?token=" + self.tok,
                                        headers=["Origin: " + origin])
                self.assertEqual(status, "HTTP/1.1 403 Permission Denied", (origin, path))
        # nothing of them ran; the page's own origin is served
        status, _, body = self.get("/cmd?command=show%20dvar&token=" + self.tok, headers=["Origin: " + own])
        self.assertEqual(status, "HTTP/1.1 200 Output Follows")
        self.assertIn(b"log.level=info", body)
        self.assertIn("web request from the page of another origin [http://evil.example] refused",
                      self._servers[0].output())


class RequestTest(WebCase):
    def setUp(self):
        super().setUp()
        self.start_web()

    def servers_restart(self, extra_args):
        for z in self._servers:
            z.stop()
        return self.start_web(extra_args=extra_args)

    def test_cmd_help(self):
        body = self.cmd("help")
        self.assertTrue(body.startswith('[{"resp":"') and body.endswith('"}]'), body[:80])
        self.assertIn("\\n", body)
        self.assertNotIn("\n", body)
        self.assertTrue(body.endswith('\\u0000"}]'))
        reply = json.loads(body)
        self.assertEqual(len(reply), 1)
        self.assertIn("show", reply[0]["resp"])
        self.assertTrue(reply[0]["resp"].endswith("\n\0"))

    def test_assignment_only_gives_empty_body(self):
        self.assertEqual(self.cmd("ZW_A=1"), "")
        self.assertEqual(self.cmd("# a comment"), "")
        self.assertIn("ZW_A=1", json.loads(self.cmd("env"))[0]["resp"])

    def test_long_output_stays_valid_json(self):
        body = self.cmd(";".join(["help"] * 40))
        self.assertLessEqual(len(body.encode()), 16383)
        resp = json.loads(body)[0]["resp"]
        one = json.loads(self.cmd("help"))[0]["resp"]
        self.assertTrue((one * 40).startswith(resp))
        self.assertGreater(len(resp), 10000)

    def test_cmd_backslash_and_utf8(self):
        body = self.cmd('echo a\\b"c"')
        self.assertIn('"a\\\\bc\\n\\u0000"', body)
        self.assertEqual(json.loads(body)[0]["resp"], "a\\bc\n\0")
        self.assertEqual(json.loads(self.cmd("echo \u00e9t\u00e9"))[0]["resp"], "\u00e9t\u00e9\n\0")

    def test_log_twice_then_new_record(self):
        # at level dbg the requests themselves log nothing that passes
        # (their own lines are at verb), the failed update logs at dbg
        z = self.servers_restart(("-l", "dbg"))
        first = json.loads(self.req("/log"))
        self.assertIsInstance(first, list)
        # the fixture's start check (a connection to the FTP port) may still
        # be logging its session's end: wait for a quiet moment
        deadline = time.time() + 10 * SLOW
        while self.req("/log") != "[]" and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.req("/log"), "[]")
        reply = json.loads(self.req("/update", name="no.such", value="1"))
        self.assertFalse(reply["success"])
        recs = json.loads(self.req("/log"))
        self.assertEqual(len(recs), 1, recs)  # the new record, once
        self.assertEqual(set(recs[0]), {"log", "level"})
        self.assertEqual(recs[0]["level"], "dbg")
        self.assertRegex(recs[0]["log"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} DEBUG .*\[http_cli.*"
                         r"conf_set failed: The set variable 'no.such' does not exist\n$")
        self.assertNotIn(self.tok, recs[0]["log"])  # the token is not logged
        self.assertEqual(self.req("/log"), "[]")

    def test_config_and_update(self):
        cfg = json.loads(self.req("/config"))
        self.assertIsInstance(cfg, list)
        lv = [c for c in cfg if c["name"] == "log.level"]
        self.assertEqual(len(lv), 1)
        self.assertEqual(lv[0]["type"], "enum")
        self.assertEqual(lv[0]["value"], "info")
        self.assertIn("warn", lv[0]["range"].split("/"))
        reply = json.loads(self.req("/update", name="log.level", value="warn"))
        self.assertEqual(reply, {"success": True, "msg": "ok"})
        self.assertIn("log.level=warn", self.cmd("show dvar"))
        self.assertIn("log_level=warn", self.cmd("show info"))
        reply = json.loads(self.req("/update", name="no.such", value="1"))
        self.assertEqual(reply["success"], False)
        self.assertIn("does not exist", reply["msg"])
        # a refused value: the setter's message (ending with a line feed)
        # stays inside the JSON string
        reply = json.loads(self.req("/update", name="log.level", value='x"y'))
        self.assertEqual(reply["success"], False)
        self.assertIn("warn", self.cmd("show dvar"))


class ExitTest(WebCase):
    def test_exit_from_the_page_stops_the_service(self):
        z = self.start_web()
        self.cmd("exit")
        z.proc.wait(20 * SLOW)
        self.assertEqual(z.proc.returncode, 0, z.output())

    def test_busy_port_leaves_the_service_off_and_ftp_on(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            z = self.start_zeld({"debug": {"http_server_port": str(port), "http_server_addr": "127.0.0.1"}})
            with socket.create_connection(("127.0.0.1", z.port), timeout=5 * SLOW) as c:
                self.assertTrue(c.recv(100).startswith(b"220"))
            self.assertIn("debug_http_server_init failed", z.output())


if __name__ == "__main__":
    unittest.main()
