"""The operator's view through the TCP shell against the real zeld: several
clients at once (one uploading slowly under a rate limit, one downloading,
one idle, one over TLS) as show sessions, show status, show passive and
show tls give them; the three kinds of kick, each ending exactly the
sessions it names with 421 (a slow upload aborted and its file handled as
an aborted upload); ban and unban on the lock-out table."""
import ftplib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

from zeldtest import SLOW, PkiCase, free_port, shell_command, wait_port

HOST = "127.0.0.1"
T = 20 * SLOW
PASSWORDS = {"up": "Up-pw-1", "down": "Down-pw-2", "idle": "Idle-pw-3", "sec": "Sec-pw-4", "other": "Other-pw-5"}
UP_RATE = 64 * 1024


def openssl_passwd6(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, capture_output=True, text=True,
                          check=True).stdout.strip()


def parse_sessions(text):
    """show sessions as {user: {field: value}} (the id under "id")."""
    rows = {}
    for line in text.splitlines():
        m = re.match(r"(\d+) (.*)", line)
        if not m:
            continue
        fields = {"id": m.group(1)}
        for k, v in re.findall(r'(\w+)=("[^"]*"|\S+)', m.group(2)):
            fields[k] = v.strip('"')
        rows.setdefault(fields.get("user"), []).append(fields)
    return rows


def parse_kv(text):
    return dict(re.findall(r"(\w+)=(\S+)", text))


class OperatorCase(PkiCase):
    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.tmp, "files")
        os.makedirs(self.files)
        self.big = os.urandom(8 * 1024 * 1024)
        with open(os.path.join(self.files, "big.bin"), "wb") as f:
            f.write(self.big)
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            for name, pw in PASSWORDS.items():
                f.write("[%s]\npasswd=%s\nrights=all\n" % (name, openssl_passwd6(pw)))
                if name == "up":
                    f.write("upload_max_rate=%d\n" % UP_RATE)
                if name == "down":
                    # slow enough to be seen running, fast enough to end
                    f.write("download_max_rate=%d\n" % (1024 * 1024))
        self.shell_port = free_port()
        self.web_port = free_port()
        self.z = self.start_zeld({
            "zeld": {"users_file": users, "root_dir": self.files, "ftps_explicit": "1", "ftps_key_file": self.key,
                     "ftps_crt_file": self.crt},
            "login": {"login_fail_count": "3"},
            "debug": {"shell_server_port": str(self.shell_port), "shell_server_addr": HOST,
                      "http_server_port": str(self.web_port), "http_server_addr": HOST,
                      "debug_pipe_dir": os.path.join(self.tmp, "run")}}, extra_args=["-l", "info"])
        self.threads = []

    def tearDown(self):
        for t in self.threads:
            t.join(T)
        super().tearDown()

    def shell(self, cmd):
        return shell_command(self.shell_port, cmd, T)

    def ftp(self, user, tls=False):
        if tls:
            ctx = ssl.create_default_context(cafile=self.crt)
            # the certificate names this host, not its loopback address
            ctx.check_hostname = False
            f = ftplib.FTP_TLS(context=ctx)
            f.connect(HOST, self.z.port, timeout=T)
            f.auth()
        else:
            f = ftplib.FTP()
            f.connect(HOST, self.z.port, timeout=T)
        f.login(user, PASSWORDS[user])
        self.addCleanup(f.close)
        return f

    def until(self, what, check, timeout=10 * SLOW, seen=None):
        deadline = time.time() + timeout
        while True:
            got = check()
            if got or time.time() > deadline:
                self.assertTrue(got, "%s: not seen in time (last seen: %s)" % (what, seen))
                return got
            time.sleep(0.05)

    def slow_upload(self, f, name, total, result):
        """An upload of total bytes under the account's rate limit; result
        gets the outcome (reply text or the error)."""

        def run():
            try:
                conn = f.transfercmd("STOR " + name)
                chunk = b"u" * 8192
                sent = 0
                while sent < total:
                    conn.sendall(chunk)
                    sent += len(chunk)
                conn.close()
                result.append(f.voidresp())
            except (OSError, ftplib.Error, EOFError) as e:
                result.append(e)

        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.threads.append(t)
        return t

    def slow_download(self, f, result):
        def run():
            try:
                data = bytearray()
                f.retrbinary("RETR big.bin", data.extend, 65536)
                result.append(bytes(data))
            except (OSError, ftplib.Error, EOFError) as e:
                result.append(e)

        t = threading.Thread(target=run, daemon=True)
        t.start()
        self.threads.append(t)
        return t


class Sessions(OperatorCase):
    def test_four_clients_seen_with_their_figures(self):
        up, down, idle, sec = self.ftp("up"), self.ftp("down"), self.ftp("idle"), self.ftp("sec", tls=True)
        idle.voidcmd("NOOP")
        sec.prot_p()
        up_res, down_res = [], []
        self.slow_upload(up, "slow.bin", 40 * UP_RATE, up_res)
        self.slow_download(down, down_res)

        seen = []

        def both_running():
            seen[:] = [self.shell("show sessions")]
            rows = parse_sessions(seen[0])
            u, d = rows.get("up", [{}])[0], rows.get("down", [{}])[0]
            if u.get("xfer") == "up" and int(u.get("done", 0)) >= UP_RATE and int(u.get("rate", "0B/s")[:-3]) > 0 \
                    and d.get("xfer") == "down" and int(d.get("done", 0)) > 0:
                return rows
            return None

        rows = self.until("both transfers with bytes and a rate", both_running, 20 * SLOW, seen)
        u, d = rows["up"][0], rows["down"][0]
        self.assertEqual(u["file"], "/slow.bin")
        self.assertEqual(u["total"], "0")
        self.assertEqual(u["cmd"], "STOR")
        self.assertEqual((d["file"], d["total"], d["cmd"]), ("/big.bin", str(len(self.big)), "RETR"))
        self.assertLessEqual(int(d["done"]), len(self.big))
        self.assertNotIn("xfer", rows["idle"][0])
        self.assertEqual(rows["idle"][0]["cmd"], "NOOP")
        self.assertEqual(rows["idle"][0]["tls"], "plain")
        self.assertRegex(rows["sec"][0]["tls"], r"^TLSv1\.[23] \S+$")
        self.assertEqual(rows["sec"][0]["cmd"], "PROT")
        # every client at its own address and port, numbers all different
        ports = {r[0]["addr"] for r in rows.values()}
        self.assertEqual(len(ports), 4)
        self.assertEqual(len({r[0]["id"] for r in rows.values()}), 4)
        for r in rows.values():
            self.assertTrue(r[0]["addr"].startswith("127.0.0.1:"))
            self.assertRegex(r[0]["since"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

        status = parse_kv(self.shell("show status"))
        self.assertEqual(status["sessions"], "4")
        self.assertEqual(status["transfers"], "2")
        self.assertEqual(status["logins_ok"], "4")
        self.assertGreaterEqual(int(status["bytes_in"]), UP_RATE)

        tls = self.shell("show tls")
        self.assertRegex(tls, r"(?m)^subject=.+$")
        self.assertRegex(tls, r"(?m)^expires=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$")
        hs = dict(re.findall(r"(\S+)=(\d+)", tls.splitlines()[-1]))
        self.assertEqual(int(hs["TLSv1.2"]) + int(hs["TLSv1.3"]), 1)
        # a TLS 1.2 client without tickets takes a place in the session cache
        # (one with tickets, and any on TLS 1.3, resumes by ticket and takes none)
        cache = lambda: {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", re.search(
            r"(?m)^session cache .*$", self.shell("show tls")).group(0))}
        before = cache()
        self.assertGreater(before["max"], 0)
        ctx12 = ssl.create_default_context(cafile=self.crt)
        ctx12.check_hostname, ctx12.maximum_version = False, ssl.TLSVersion.TLSv1_2
        ctx12.options |= ssl.OP_NO_TICKET
        f12 = ftplib.FTP_TLS(context=ctx12)
        self.addCleanup(f12.close)
        f12.connect(HOST, self.z.port, timeout=T)
        f12.auth()
        self.assertEqual(cache(), {"entries": before["entries"] + 1, "max": before["max"]})

        # a passive listener waiting for its connection, seen by session
        idle.sendcmd("PASV")
        pasv = self.shell("show passive")
        first, last = self.z.port_of("zeld", "passive_begin_port"), self.z.port_of("zeld", "passive_end_port")
        self.assertIn("range=%d-%d\n" % (first, last), pasv)
        m = re.search(r"(?m)^port=(\d+) session=%s user=idle$" % rows["idle"][0]["id"], pasv)
        self.assertIsNotNone(m, pasv)
        self.assertTrue(first <= int(m.group(1)) <= last)

        # the download ends whole; its bytes are counted out
        self.threads[1].join(T)
        self.assertEqual(down_res and down_res[0], self.big)
        status = parse_kv(self.shell("show status"))
        self.assertGreaterEqual(int(status["bytes_out"]), len(self.big))
        self.assertEqual(status["transfers"], "1")
        self.shell("kick user up")
        self.threads[0].join(T)

    def test_help_texts(self):
        for cmd, want in (("kick -h", "kick user NAME"), ("ban -h", "ban ADDRESS [MINUTES]"),
                          ("unban -h", "unban ADDRESS")):
            self.assertIn(want, self.shell(cmd))
        listing = self.shell("show")
        for name in ("sessions", "bans", "passive", "tls", "status"):
            self.assertIn("show %s -- " % name, listing)
        self.assertIn("kick", self.shell("kick"))


class Kick(OperatorCase):
    def closed_with_421(self, f):
        """The session's last reply is 421 and its connection ends."""
        f.sock.settimeout(T)
        try:
            line = f.getline()
        except (OSError, EOFError):
            line = ""
        self.assertTrue(line.startswith("421"), line)
        try:
            rest = f.sock.recv(100)
        except OSError:
            rest = b""
        self.assertEqual(rest, b"")

    def still_serves(self, f):
        self.assertTrue(f.voidcmd("NOOP").startswith("200"))

    def users_now(self):
        return {u for u in parse_sessions(self.shell("show sessions"))}

    def test_kick_by_id_user_and_address(self):
        st = parse_kv(self.shell("show status"))
        self.assertEqual((st["sessions"], st["sessions_total"]), ("0", "0"))
        before = 0
        a1, a2, b = self.ftp("idle"), self.ftp("idle"), self.ftp("other")
        rows = parse_sessions(self.shell("show sessions"))
        victim = rows["other"][0]["id"]
        self.assertEqual(self.shell("kick %s" % victim), "kicked 1 session\n")
        self.closed_with_421(b)
        self.still_serves(a1)
        self.still_serves(a2)
        self.until("the kicked session gone", lambda: "other" not in self.users_now())
        # a number no session has
        self.assertEqual(self.shell("kick 999999"), "kicked 0 sessions\n")

        c = self.ftp("other")
        self.assertEqual(self.shell("kick user idle"), "kicked 2 sessions\n")
        self.closed_with_421(a1)
        self.closed_with_421(a2)
        self.still_serves(c)

        d = self.ftp("idle")
        # sessions from another address stay; every one from this goes
        self.assertEqual(self.shell("kick ip 127.0.0.2"), "kicked 0 sessions\n")
        self.still_serves(d)
        self.assertEqual(self.shell("kick ip ::ffff:127.0.0.1"), "kicked 2 sessions\n")
        self.closed_with_421(c)
        self.closed_with_421(d)
        self.until("no session left", lambda: self.users_now() == set())
        status = parse_kv(self.shell("show status"))
        self.assertEqual((status["sessions"], int(status["sessions_total"]) - before), ("0", 5))

    def test_a_new_user_command_logs_the_name_out(self):
        f = self.ftp("other")
        self.assertTrue(f.sendcmd("USER other").startswith("331"))
        rows = parse_sessions(self.shell("show sessions"))
        self.assertEqual(list(rows), ["-"])
        # no session is logged in as other any more
        self.assertEqual(self.shell("kick user other"), "kicked 0 sessions\n")
        self.assertTrue(f.sendcmd("PASS " + PASSWORDS["other"]).startswith("230"))
        self.assertEqual(self.shell("kick user other"), "kicked 1 session\n")
        self.closed_with_421(f)

    def test_kick_during_upload_aborts_it(self):
        up, other = self.ftp("up"), self.ftp("other")
        res = []
        self.slow_upload(up, "cut.bin", 1000 * UP_RATE, res)
        self.until("the upload running", lambda: (parse_sessions(self.shell("show sessions")).get("up") or [{}])[0]
                   .get("xfer") == "up")
        self.assertEqual(self.shell("kick user up"), "kicked 1 session\n")
        self.threads[0].join(T)
        self.assertFalse(self.threads[0].is_alive())
        # the upload did not end as a success, and the file holds no more
        # than the rate let through
        self.assertEqual(len(res), 1)
        self.assertNotIsInstance(res[0], str)
        size = os.path.getsize(os.path.join(self.files, "cut.bin"))
        self.assertLess(size, 1000 * UP_RATE)
        self.still_serves(other)
        self.until("the upload's session gone", lambda: "up" not in self.users_now())
        status = parse_kv(self.shell("show status"))
        self.assertEqual(status["transfers"], "0")


class Bans(OperatorCase):
    def login(self):
        f = ftplib.FTP()
        f.connect(HOST, self.z.port, timeout=T)
        try:
            return f.login("idle", PASSWORDS["idle"])[:3]
        except ftplib.all_errors as e:
            return str(e)
        finally:
            f.close()

    def test_ban_and_unban(self):
        self.assertEqual(self.login(), "230")
        self.assertEqual(self.shell("show bans"), "")
        self.assertEqual(self.shell("ban 127.0.0.1 5"), "127.0.0.1 locked\n")
        refused = self.login()
        self.assertTrue(refused.startswith("530 Address locked by the administrator"), refused)
        bans = self.shell("show bans")
        m = re.match(r"^127\.0\.0\.1 manual fails=0 left=(\d+)s\n$", bans)
        self.assertIsNotNone(m, bans)
        self.assertTrue(280 <= int(m.group(1)) <= 300)
        self.assertEqual(parse_kv(self.shell("show status"))["locked"], "1")
        self.assertEqual(self.shell("unban 127.0.0.1"), "127.0.0.1 unlocked\n")
        self.assertEqual(self.login(), "230")
        self.assertEqual(self.shell("unban 127.0.0.1"), "127.0.0.1 was not locked\n")
        # bad arguments get the usage and change nothing
        self.assertIn("ban ADDRESS [MINUTES]", self.shell("ban 127.0.0.1 soon"))
        self.assertEqual(self.shell("show bans"), "")

    def test_failed_logins_listed_and_lifted(self):
        for _ in range(3):
            f = ftplib.FTP()
            f.connect(HOST, self.z.port, timeout=T)
            with self.assertRaises(ftplib.error_perm):
                f.login("idle", "wrong")
            f.close()
        status = parse_kv(self.shell("show status"))
        self.assertEqual((status["logins_failed"], status["locked"]), ("3", "1"))
        self.assertTrue(self.login().startswith("530 Login failed 3 times"))
        self.assertRegex(self.shell("show bans"), r"^127\.0\.0\.1 failed-logins fails=3 left=\d+s\n$")
        self.assertEqual(self.shell("unban 127.0.0.1"), "127.0.0.1 unlocked\n")
        self.assertEqual(self.login(), "230")


class Prometheus(OperatorCase):
    def token(self):
        pat = re.compile(r"web page: http://127\.0\.0\.1:%d/\?token=([0-9a-f]{32})\n" % self.web_port)
        return self.until("the page address logged", lambda: (pat.findall(self.z.output()) or [None])[0])

    def scrape(self, token):
        url = "http://%s:%d/prometheus" % (HOST, self.web_port) + ("?token=" + token if token else "")
        with urllib.request.urlopen(url, timeout=T) as r:
            return r.headers.get("Content-Type"), r.read().decode()

    def value(self, text, series):
        m = re.search(r"(?m)^%s (\S+)$" % re.escape(series), text)
        self.assertIsNotNone(m, "%s not in:\n%s" % (series, text))
        return float(m.group(1))

    @unittest.skipUnless(shutil.which("promtool"), "promtool not installed")
    def test_scrape_during_transfers_passes_promtool(self):
        tok = self.token()
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.scrape(None)
        self.assertEqual(e.exception.code, 403)
        up, down = self.ftp("up"), self.ftp("down")
        up_res, down_res = [], []
        self.slow_upload(up, "slow.bin", 30 * UP_RATE, up_res)
        self.slow_download(down, down_res)
        self.until("both transfers running",
                   lambda: parse_kv(self.shell("show status")).get("transfers") == "2")
        ctype, text = self.scrape(tok)
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                              timeout=T)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr + text)
        self.assertEqual(self.value(text, "zeld_sessions_open"), 2)
        self.assertEqual(self.value(text, "zeld_transfers_open"), 2)
        self.assertEqual(self.value(text, 'zeld_logins_total{result="ok"}'), 2)
        self.assertEqual(self.value(text, 'zeld_commands_total{command="STOR"}'), 1)
        self.assertEqual(self.value(text, 'zeld_commands_total{command="RETR"}'), 1)
        self.assertGreaterEqual(self.value(text, 'zeld_replies_total{class="2xx"}'), 4)
        self.assertGreater(self.value(text, 'zeld_transfer_bytes_total{direction="in"}'), 0)
        self.assertGreater(self.value(text, "zeld_process_threads"), 2)
        self.assertGreater(self.value(text, "zeld_process_resident_memory_bytes"), 1 << 20)
        self.assertGreater(self.value(text, "zeld_process_open_fds"), 4)
        self.assertEqual(self.value(text, "zeld_tls_session_cache_entries"), 0)
        self.assertGreater(self.value(text, "zeld_tls_session_cache_max"), 0)
        self.assertRegex(text, r'(?m)^zeld_build_info\{version="[^"]+"\} 1$')
        self.threads[1].join(T)
        self.assertEqual(down_res and down_res[0], self.big)
        _, text = self.scrape(tok)
        self.assertEqual(self.value(text, 'zeld_transfers_total{direction="download",result="ok"}'), 1)
        self.assertGreaterEqual(self.value(text, 'zeld_transfer_bytes_total{direction="out"}'), len(self.big))
        self.shell("kick user up")
        self.threads[0].join(T)
        _, text = self.scrape(tok)
        self.assertEqual(self.value(text, 'zeld_transfers_total{direction="upload",result="failed"}'), 1)

    @unittest.skipUnless(shutil.which("prometheus"), "prometheus not installed")
    def test_real_prometheus_scrape(self):
        tok = self.token()
        self.ftp("idle")
        prom_port = free_port()
        cfg = os.path.join(self.tmp, "prometheus.yml")
        with open(cfg, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: zeld\n    metrics_path: /prometheus\n"
                    "    params:\n      token: ['%s']\n    static_configs:\n      - targets: ['%s:%d']\n"
                    % (tok, HOST, self.web_port))
        log = open(os.path.join(self.tmp, "prometheus.log"), "w")
        self.addCleanup(log.close)
        prom = subprocess.Popen(["prometheus", "--config.file=" + cfg, "--storage.tsdb.path=" +
                                 os.path.join(self.tmp, "tsdb"), "--web.listen-address=%s:%d" % (HOST, prom_port)],
                                stdout=log, stderr=log)

        def stop():
            prom.terminate()
            try:
                prom.wait(T)
            except subprocess.TimeoutExpired:
                prom.kill()
                prom.wait()
        self.addCleanup(stop)
        self.assertTrue(wait_port(prom_port, timeout=30 * SLOW))

        def query():
            url = "http://%s:%d/api/v1/query?query=zeld_sessions_open" % (HOST, prom_port)
            try:
                with urllib.request.urlopen(url, timeout=T) as r:
                    res = json.loads(r.read())["data"]["result"]
            except (OSError, ValueError, KeyError):
                return None
            return res or None

        res = self.until("a sample of the scrape", query, 60 * SLOW)
        self.assertEqual(res[0]["metric"]["job"], "zeld")
        self.assertEqual(res[0]["value"][1], "1")


if __name__ == "__main__":
    unittest.main()
