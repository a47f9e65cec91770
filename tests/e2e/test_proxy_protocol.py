"""The PROXY header of balancers against the real zeld: a client on
127.0.0.1 (the trusted balancer) sends v1 and v2 headers naming other
clients; the operator's view, the login file and the transfer log show the
named address, and max_per_ip and the lock-out count on it. Connections
from an untrusted address, without a header, with a broken one or of a
version not taken are closed. A passive data connection through the
balancer carries a header of its own that must name the session's client;
one straight from the client needs none. Implicit TLS starts after the
header. HAProxy in front, when it is installed."""
import ftplib
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import time
import unittest

from zeldtest import PICK, SLOW, PkiCase, free_port, free_port_range, listens_on, shell_command, run_zeld, write_ini

HOST = "127.0.0.1"
T = 20 * SLOW
USER, PASSWD = "alice", "Secret-1"
SIG = b"\r\n\r\n\x00\r\nQUIT\n"
DATA = os.urandom(64 * 1024)


def v1(src, sport, dport=21):
    fam, dst = ("TCP6", "::1") if ":" in src else ("TCP4", HOST)
    return ("PROXY %s %s %s %d %d\r\n" % (fam, src, dst, sport, dport)).encode()


def v2(src, sport, dport=21, tlvs=b""):
    af, fam, dst = (socket.AF_INET6, 0x21, "::1") if ":" in src else (socket.AF_INET, 0x11, HOST)
    block = socket.inet_pton(af, src) + socket.inet_pton(af, dst) + struct.pack(">HH", sport, dport) + tlvs
    return SIG + bytes([0x21, fam]) + struct.pack(">H", len(block)) + block


V2_LOCAL = SIG + b"\x20\x00\x00\x00"
V1_UNKNOWN = b"PROXY UNKNOWN\r\n"


def first_line(sock):
    """The server's first reply line, or b"" when it closed without one."""
    data = b""
    try:
        while not data.endswith(b"\n"):
            chunk = sock.recv(512)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


class ProxiedFTP(ftplib.FTP):
    """An FTP client that reaches zeld the way a balancer's connection does:
    from `src`, with `header` first. Passive data connections come from
    `data_src` and begin with data_header(local_port, server_port) when
    that is given."""

    def __init__(self, header, src=HOST, data_src=None, data_header=None):
        super().__init__(timeout=T)
        self.header, self.src = header, src
        self.data_src, self.data_header = data_src or src, data_header

    def connect(self, host="", port=0, timeout=-999, source_address=None):
        self.host, self.port = host, port
        self.sock = socket.create_connection((host, port), self.timeout, source_address=(self.src, 0))
        self.af = self.sock.family
        if self.header:
            self.sock.sendall(self.header)
        self.file = self.sock.makefile("r", encoding=self.encoding)
        self.welcome = self.getresp()
        return self.welcome

    def ntransfercmd(self, cmd, rest=None):
        host, port = self.makepasv()
        conn = socket.create_connection((host, port), self.timeout, source_address=(self.data_src, 0))
        try:
            if self.data_header:
                conn.sendall(self.data_header(conn.getsockname()[1], port))
            if rest is not None:
                self.sendcmd("REST %s" % rest)
            resp = self.sendcmd(cmd)
            if resp[0] == "2":
                resp = self.getresp()
            if resp[0] != "1":
                raise ftplib.error_reply(resp)
        except BaseException:
            conn.close()
            raise
        return conn, None


class ProxyCase(PkiCase):
    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.tmp, "files")
        os.makedirs(self.files)
        with open(os.path.join(self.files, "f.bin"), "wb") as f:
            f.write(DATA)
        self.login_file = os.path.join(self.tmp, "login.log")
        self.xferlog = os.path.join(self.tmp, "xfer.log")
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            try:
                c.close()
            except OSError:
                pass
        super().tearDown()

    def start(self, protocol="any", trusted=HOST, **zeld):
        keys = {"user": USER, "passwd": PASSWD, "root_dir": self.files, "proxy_protocol": protocol,
                "proxy_trusted": trusted}
        keys.update(zeld)
        self.z = self.start_zeld({
            "zeld": keys,
            "login": {"login_file": self.login_file, "login_fail_count": "2", "login_fail_wait_m": "5"},
            "log": {"xferlog_file": self.xferlog},
            "debug": {"shell_server_port": PICK, "shell_server_addr": HOST,
                      "debug_pipe_dir": os.path.join(self.tmp, "run")}}, extra_args=["-l", "info"])
        return self.z

    def shell(self, cmd):
        return shell_command(self.z.port_of("debug", "shell_server_port"), cmd, T)

    def addrs(self):
        """The addr= of every session the operator sees."""
        return sorted(re.findall(r"\baddr=(\S+)", self.shell("show sessions")))

    def ftp(self, header, **kw):
        c = ProxiedFTP(header, **kw)
        self.clients.append(c)
        c.connect(HOST, self.z.port)
        return c

    def raw(self, header, src=HOST, port=None):
        s = socket.create_connection((HOST, port or self.z.port), T, source_address=(src, 0))
        self.clients.append(s)
        if header:
            s.sendall(header)
        return s

    def retr(self, c):
        got = bytearray()
        c.retrbinary("RETR f.bin", got.extend)
        return bytes(got)

    def until(self, what, check, timeout=10 * SLOW):
        deadline = time.time() + timeout
        while time.time() < deadline:
            v = check()
            if v:
                return v
            time.sleep(0.05)
        self.fail("timed out waiting for %s:\n%s" % (what, self.z.output()))

    def lines(self, path):
        if not os.path.exists(path):
            return []
        with open(path, errors="replace") as f:
            return f.read().splitlines()


class ClaimedAddress(ProxyCase):
    def test_the_header_names_the_session_everywhere(self):
        self.start()
        a = self.ftp(v1("127.0.0.5", 40001, self.z.port),
                     data_header=lambda lp, sp: v1("127.0.0.5", lp, sp))
        b = self.ftp(v2("198.51.100.7", 40002, self.z.port, tlvs=b"\x01\x00\x03ftp"),
                     data_header=lambda lp, sp: v2("198.51.100.7", lp, sp))
        # health checks of the balancer keep its own address
        local = self.ftp(V2_LOCAL)
        unknown = self.ftp(V1_UNKNOWN)
        for c in (a, b):
            c.login(USER, PASSWD)
            self.assertEqual(self.retr(c), DATA)
        for c in (local, unknown):
            c.voidcmd("NOOP")
        addrs = self.addrs()
        self.assertIn("127.0.0.5:40001", addrs)
        self.assertIn("198.51.100.7:40002", addrs)
        self.assertEqual(len([x for x in addrs if x.startswith("127.0.0.1:")]), 2, addrs)

        logins = self.until("two logins", lambda: len(self.lines(self.login_file)) >= 2 and self.lines(self.login_file))
        self.assertEqual(len([l for l in logins if "127.0.0.5" in l]), 1, logins)
        self.assertEqual(len([l for l in logins if "198.51.100.7" in l]), 1, logins)
        self.assertFalse([l for l in logins if "127.0.0.1" in l], logins)
        xfers = self.until("two transfers", lambda: len(self.lines(self.xferlog)) >= 2 and self.lines(self.xferlog))
        hosts = sorted(l.split()[6] for l in xfers)
        self.assertEqual(hosts, ["127.0.0.5", "198.51.100.7"], xfers)

    def test_data_connections_check_the_named_client(self):
        self.start()
        # active: only the named client's address is a target
        active = self.ftp(v1("127.0.0.5", 40004, self.z.port))
        active.login(USER, PASSWD)
        self.assertTrue(active.sendcmd("PORT 127,0,0,5,200,10").startswith("200"))
        with self.assertRaises(ftplib.error_perm):
            active.sendcmd("PORT 127,0,0,1,200,10")  # the balancer
        active.close()
        # through the balancer with a header naming the client: taken
        through = self.ftp(v1("127.0.0.5", 40001, self.z.port), data_header=lambda lp, sp: v1("127.0.0.5", lp, sp))
        through.login(USER, PASSWD)
        self.assertEqual(self.retr(through), DATA)
        # straight from the client's own address, no header: taken as always
        straight = self.ftp(v2("127.0.0.5", 40002, self.z.port), data_src="127.0.0.5")
        straight.login(USER, PASSWD)
        self.assertEqual(self.retr(straight), DATA)
        # through the balancer naming another client, or with no header:
        # refused as a stranger is, and the transfer fails when no right
        # connection comes
        for name, data_header in [("other client", lambda lp, sp: v1("127.0.0.6", lp, sp)),
                                  ("no header", None)]:
            with self.subTest(name):
                c = self.ftp(v1("127.0.0.5", 40003, self.z.port), data_header=data_header)
                c.login(USER, PASSWD)
                with self.assertRaises(ftplib.error_perm) as cm:
                    self.retr(c)
                self.assertEqual(str(cm.exception), "500 Accpect failed.")
                c.voidcmd("NOOP")  # the session goes on
        out = self.z.output()
        self.assertIn("passive data connection through [127.0.0.1:", out)
        self.assertIn("refused: PROXY header names [127.0.0.6:", out)
        self.assertIn("refused: no PROXY header", out)

    def test_strangers_never_take_the_passive_place(self):
        # neither the balancer nor the client: refused and closed, with or
        # without a header naming the client, and the right connection
        # that comes after still gets the transfer
        self.start()
        c = self.ftp(v1("127.0.0.5", 40001, self.z.port))
        c.login(USER, PASSWD)
        c.voidcmd("TYPE I")
        for name, header in [("no header", b""), ("header naming the client", v1("127.0.0.5", 40100))]:
            with self.subTest(name):
                host, port = c.makepasv()
                stranger = self.raw(header, src="127.0.0.9", port=port)
                c.putcmd("RETR f.bin")
                self.assertEqual(first_line(stranger), b"")
                good = self.raw(v1("127.0.0.5", 40101, port), port=port)
                self.assertTrue(c.getresp().startswith("150"))
                got = bytearray()
                while chunk := good.recv(65536):
                    got.extend(chunk)
                good.close()
                self.assertEqual(bytes(got), DATA)
                self.assertTrue(c.voidresp().startswith("226"))
        refused = re.findall(r"connection from \[127\.0\.0\.9:\d+\] refused: not the expected peer", self.z.output())
        self.assertEqual(len(refused), 2, self.z.output())

    def test_ipv4_mapped_client_is_named_as_ipv4(self):
        # a balancer listening on IPv4 and IPv6 at once names an IPv4
        # client in its IPv4-mapped IPv6 form
        self.start()
        c = self.ftp(v1("::ffff:127.0.0.5", 40011, self.z.port),
                     data_header=lambda lp, sp: v1("::ffff:127.0.0.5", lp, sp))
        c.login(USER, PASSWD)
        self.assertEqual(self.retr(c), DATA)
        self.assertIn("127.0.0.5:40011", self.addrs())
        xfers = self.until("the transfer", lambda: self.lines(self.xferlog))
        self.assertEqual(xfers[0].split()[6], "127.0.0.5")
        logins = self.until("the login", lambda: self.lines(self.login_file))
        self.assertIn("127.0.0.5", logins[0])
        self.assertNotIn("ffff", logins[0])
        # the operator's keys meet it in the form the operator types
        self.assertEqual(self.shell("kick ip 127.0.0.5"), "kicked 1 session\n")
        self.assertEqual(self.shell("ban 127.0.0.5 5"), "127.0.0.5 locked\n")
        for header in (v1("::ffff:127.0.0.5", 40012, self.z.port), v2("::ffff:127.0.0.5", 40013, self.z.port)):
            locked = self.ftp(header)
            with self.assertRaises(ftplib.error_perm) as cm:
                locked.login(USER, PASSWD)
            self.assertIn("Address locked by the administrator", str(cm.exception))

    def test_per_address_limit_and_lock_out_count_the_named_client(self):
        self.start(max_per_ip="1")
        first = self.raw(v1("127.0.0.5", 40001, self.z.port))
        self.assertTrue(first_line(first).startswith(b"220"))
        second = self.raw(v2("127.0.0.5", 40002, self.z.port))
        self.assertEqual(first_line(second),
                         b"421 Too many connections from your address (max_per_ip=1).\r\n")
        other = self.raw(v1("127.0.0.6", 40003, self.z.port))
        self.assertTrue(first_line(other).startswith(b"220"))
        for s in (first, second, other):
            s.close()

        # two wrong passwords lock 127.0.0.7 out, whoever the balancer is
        # (one session of that address at a time: max_per_ip)
        for i in range(2):
            c = self.ftp(v1("127.0.0.7", 41000 + i, self.z.port))
            with self.assertRaises(ftplib.error_perm):
                c.login(USER, "wrong")
            c.close()
            self.until("the session's end", lambda: not [a for a in self.addrs() if a.startswith("127.0.0.7:")])
        locked = self.ftp(v2("127.0.0.7", 41005, self.z.port))
        with self.assertRaises(ftplib.error_perm) as cm:
            locked.login(USER, PASSWD)
        self.assertIn("Login failed 2 times", str(cm.exception))
        free = self.ftp(v2("127.0.0.8", 41006, self.z.port))
        free.login(USER, PASSWD)
        fails = [l for l in self.lines(self.login_file) if "127.0.0.7" in l]
        self.assertGreaterEqual(len(fails), 2, self.lines(self.login_file))


class Accounts(ProxyCase):
    def test_allow_from_checks_the_named_client(self):
        pw = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input="Carol-pw-1", capture_output=True,
                            text=True, check=True).stdout.strip()
        users = os.path.join(self.tmp, "users.ini")
        with open(users, "w") as f:
            f.write("[carol]\npasswd=%s\nallow_from=127.0.0.4/30\n" % pw)
        self.start(users_file=users)
        inside = self.ftp(v2("127.0.0.5", 40001, self.z.port))
        inside.login("carol", "Carol-pw-1")
        outside = self.ftp(v2("127.0.0.9", 40002, self.z.port))
        with self.assertRaises(ftplib.error_perm):
            outside.login("carol", "Carol-pw-1")
        # the refusal is the named client's
        self.assertIn("127.0.0.9", "\n".join(self.lines(self.login_file)))


class RefusedConnections(ProxyCase):
    def test_untrusted_missing_broken_and_versions_not_taken(self):
        self.start(protocol="v1")
        cases = [
            # (what, source, bytes sent, log line)
            ("untrusted sender", "127.0.0.2", v1("127.0.0.5", 1), "connection from [127.0.0.2:"),
            ("client speaks first", HOST, b"USER alice\r\n", "malformed PROXY header"),
            ("port with a leading zero", HOST, b"PROXY TCP4 127.0.0.5 127.0.0.1 01 21\r\n", "malformed PROXY header"),
            ("two spaces", HOST, b"PROXY TCP4  127.0.0.5 127.0.0.1 1 21\r\n", "malformed PROXY header"),
            ("line too long", HOST, b"PROXY UNKNOWN " + b"x" * 100 + b"\r\n", "malformed PROXY header"),
            ("v2 where v1 is set", HOST, v2("127.0.0.5", 1), "malformed PROXY header"),
        ]
        for what, src, data, log in cases:
            with self.subTest(what):
                s = self.raw(data, src=src)
                self.assertEqual(first_line(s), b"")
                s.close()
                self.assertIn(log, self.z.output())
        self.assertIn("closed: not in proxy_trusted", self.z.output())
        # a balancer that connects and sends nothing is closed after its time
        s = self.raw(b"")
        t0 = time.monotonic()
        self.assertEqual(first_line(s), b"")
        self.assertGreater(time.monotonic() - t0, 3)
        self.assertIn("closed: no PROXY header", self.z.output())
        # and the service goes on
        ok = self.raw(v1("127.0.0.5", 40001, self.z.port))
        self.assertTrue(first_line(ok).startswith(b"220"))

    def test_v2_only(self):
        # a list with ';' is quoted in the file (';' starts a comment)
        self.start(protocol="v2", trusted='"10.0.0.0/8;127.0.0.0/30,::1"')
        self.assertEqual(first_line(self.raw(v1("127.0.0.5", 1))), b"")
        self.assertTrue(first_line(self.raw(v2("127.0.0.5", 1))).startswith(b"220"))
        # 127.0.0.4 is outside 127.0.0.0/30
        self.assertEqual(first_line(self.raw(v2("127.0.0.5", 2), src="127.0.0.4")), b"")

    def test_settings_refused_at_start(self):
        for keys, text in [({"proxy_protocol": "v1"}, "the header needs proxy_trusted"),
                           ({"proxy_protocol": "yes", "proxy_trusted": HOST}, "off, v1, v2 or any"),
                           ({"proxy_protocol": "any", "proxy_trusted": "127.0.0.1/40"}, "[127.0.0.1/40] is not")]:
            with self.subTest(keys=keys):
                ini = os.path.join(self.tmp, "bad.ini")
                z = {"ftp_server_addr": HOST, "ftp_server_port": str(free_port())}
                z.update(keys)
                write_ini(ini, {"zeld": z})
                res = run_zeld(["-q", "-c", ini], cwd=self.tmp, input="", timeout=20 * SLOW)
                self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
                self.assertIn(text, res.stdout + res.stderr)


class ImplicitTls(ProxyCase):
    def test_header_before_the_handshake(self):
        self.start(ftps_server_port=PICK, ftps_server_addr=HOST, ftps_key_file=self.key, ftps_crt_file=self.crt)
        port = self.z.port_of("zeld", "ftps_server_port")
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = self.raw(v2("198.51.100.9", 40009, port), port=port)
        with ctx.wrap_socket(raw) as s:
            self.assertTrue(first_line(s).startswith(b"220"))
            s.sendall(b"USER %s\r\n" % USER.encode())
            self.assertTrue(first_line(s).startswith(b"331"))
            s.sendall(b"PASS %s\r\n" % PASSWD.encode())
            self.assertTrue(first_line(s).startswith(b"230"))
            self.assertIn("198.51.100.9:40009", self.addrs())
        # a header is needed on this port too
        s = self.raw(b"", port=port)
        with self.assertRaises((ssl.SSLError, OSError)):
            ctx.wrap_socket(s).do_handshake()


@unittest.skipUnless(shutil.which("haproxy"), "haproxy is not installed")
class BehindHaproxy(ProxyCase):
    """HAProxy in TCP mode in front: the control port with send-proxy-v2 (or
    send-proxy), and the passive range either through HAProxy (its own
    header) or straight from the client."""

    def haproxy(self, node, front, passive, send, bind=HOST + ":%d"):
        cfg = os.path.join(self.tmp, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write("defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                    "frontend ctrl\n  bind %s\n  default_backend zeld\n"
                    "backend zeld\n  source %s\n  server n1 %s:%d %s\n"
                    % (bind % front, HOST, node, self.z.port, send))
            if passive:
                first, last = passive
                f.write("frontend pasv\n  bind %s:%d-%d\n  default_backend pasv\n"
                        "backend pasv\n  source %s\n  server n1 %s %s\n" % (HOST, first, last, HOST, node, send))
        p = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdout.close()))
        # watched, not probed: a probe would be a session of its own
        self.assertTrue(listens_on(p.pid, front, timeout=T, proc=p), "haproxy did not listen")
        return p

    def test_control_and_passive_through_haproxy(self):
        # zeld on 127.0.0.10 behind HAProxy on 127.0.0.1, which also
        # forwards the passive range (same ports) with its own header
        node = "127.0.0.10"
        first, last = free_port_range(5)
        self.start(ftp_server_addr=node, passive_address=HOST, passive_begin_port=str(first),
                   passive_end_port=str(last))
        front = free_port()
        self.haproxy(node, front, (first, last), "send-proxy-v2")
        c = ftplib.FTP(timeout=T)
        self.clients.append(c)
        c.connect(HOST, front, source_address=("127.0.0.3", 0))
        c.login(USER, PASSWD)
        got = bytearray()
        c.retrbinary("RETR f.bin", got.extend)
        self.assertEqual(bytes(got), DATA)
        self.assertEqual([a.split(":")[0] for a in self.addrs()], ["127.0.0.3"])
        xfers = self.until("the transfer", lambda: self.lines(self.xferlog))
        self.assertEqual(xfers[0].split()[6], "127.0.0.3")

    def test_dual_stack_haproxy_names_ipv4_clients_as_ipv4(self):
        # bound for IPv4 and IPv6 at once, HAProxy names an IPv4 client in
        # its IPv4-mapped form, in either version of the header
        self.start()
        for send in ("send-proxy", "send-proxy-v2"):
            with self.subTest(send):
                front = free_port()
                p = self.haproxy(HOST, front, None, send, bind="[::ffff:127.0.0.1]:%d v4v6")
                c = ftplib.FTP(timeout=T)
                c.connect(HOST, front, source_address=("127.0.0.3", 0))
                c.login(USER, PASSWD)
                self.assertEqual([a.split(":")[0] for a in self.addrs()], ["127.0.0.3"])
                self.assertEqual(self.shell("kick ip 127.0.0.3"), "kicked 1 session\n")
                c.close()
                p.kill()
                p.wait()
                self.until("the session's end", lambda: not self.addrs())

    def test_control_through_haproxy_v1_data_straight(self):
        self.start()
        front = free_port()
        self.haproxy(HOST, front, None, "send-proxy")
        c = ftplib.FTP(timeout=T)
        self.clients.append(c)
        c.connect(HOST, front, source_address=("127.0.0.3", 0))
        c.login(USER, PASSWD)
        # PASV names the node; the data connection comes from 127.0.0.3 itself
        c.source_address = ("127.0.0.3", 0)
        got = bytearray()
        c.retrbinary("RETR f.bin", got.extend)
        self.assertEqual(bytes(got), DATA)
        self.assertEqual([a.split(":")[0] for a in self.addrs()], ["127.0.0.3"])


if __name__ == "__main__":
    unittest.main()
