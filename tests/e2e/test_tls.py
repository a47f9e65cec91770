"""The TLS side of zeld end to end: real clients (curl on OpenSSL, lftp on
GnuTLS, Python's ssl with ftplib, the npm client basic-ftp on Node) in TLS
1.3 and pinned to TLS 1.2 on the implicit and the explicit port, with every
data connection resuming the control connection's session; what a scanner
finds on both ports; hostile peers (a forged record, renegotiation, a flood
of empty records, handshakes that never finish); the certificate reload by
SIGHUP and by the shell; and the executable's TLS library."""
import ftplib
import hashlib
import hmac
import importlib.util
import json
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

from test_ftps import ImplicitFTPS
from test_ftps_explicit import ResumingFTP_TLS
from test_interop import basic_ftp_modules, INTEROP_DIR
from zeldtest import PICK, SLOW, ZELD_BIN, PkiCase, ZeldCase, cert_dns_name, make_pki, recv_shell_reply

T = 30 * SLOW
V12, V13 = ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3
VERSION_NAME = {V12: "TLSv1.2", V13: "TLSv1.3"}


def sha(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def client_context(crt=None, version=None, ciphers=None):
    """A client context that trusts crt (or nothing is checked), optionally
    pinned to one TLS version and a TLS 1.2 suite list."""
    if crt:
        ctx = ssl.create_default_context(cafile=crt)
        ctx.check_hostname = False  # checked by name in the curl cases
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if version is not None:
        ctx.minimum_version = ctx.maximum_version = version
    if ciphers:
        ctx.set_ciphers(ciphers)
    return ctx


class FreshImplicitFTPS(ImplicitFTPS):
    """Implicit TLS whose data connections make a full handshake each."""

    ntransfercmd = ftplib.FTP_TLS.ntransfercmd


class TlsServer(PkiCase):
    """A zeld with both TLS ports (explicit AUTH TLS on the plain port and
    the implicit port), data connections that must resume, the debug log
    (one "Proto=[...] Cipher=[...]" line per handshake) and a file."""

    reuse = "require"
    log_level = "dbg"

    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.tmp, "files")
        os.mkdir(self.files)
        self.body = os.urandom(1024 * 1024 + 333)  # more than a few records
        with open(os.path.join(self.files, "down.bin"), "wb") as f:
            f.write(self.body)
        self.zeld = self.start_zeld(self.sections(), extra_args=["-l", self.log_level] if self.log_level else [])
        self.port = self.zeld.port
        self.tls_port = self.zeld.port_of("zeld", "ftps_server_port")

    def sections(self):
        return {"zeld": {"ftps_explicit": "1", "ftps_server_port": PICK, "ftps_server_addr": "127.0.0.1",
                         "ftps_key_file": self.key, "ftps_crt_file": self.crt, "tls_session_reuse": self.reuse,
                         "max_clients": "64", "anon_readonly": "0"}}

    def port_for(self, implicit):
        return self.tls_port if implicit else self.port

    def handshakes(self, since):
        """(version, resumed) of every server handshake logged after the
        first since characters of the output."""
        return [(m.group(1), bool(m.group(2)))
                for m in re.finditer(r"Proto=\[([^\]]*)\] Cipher=\[[^\]]*\]( resumed)?", self.zeld.output()[since:])]


class RealClients(TlsServer):
    """Each client logs in, downloads a file and uploads one, in TLS 1.3 and
    pinned to TLS 1.2, on the implicit and the explicit port; the server
    refuses a data connection that does not resume (522), so a transfer that
    works resumed, and its log says so."""

    def run_curl(self, implicit, version, local, remote):
        name = cert_dns_name(self.crt)
        port = self.port_for(implicit)
        url = "%s://%s:%d%s" % ("ftps" if implicit else "ftp", name, port, remote)
        pin = ["--tlsv1.3"] if version == V13 else ["--tlsv1.2", "--tls-max", "1.2"]
        base = ["curl", "-sS", "-v", "--max-time", str(T), "--cacert", self.crt,
                "--resolve", "%s:%d:127.0.0.1" % (name, port)] + pin + ([] if implicit else ["--ssl-reqd"])
        for args in (["-o", local + ".down", url + "down.bin"], ["-T", local, url + "up.bin"]):
            r = subprocess.run(base + args, capture_output=True, timeout=T + 10)
            err = r.stderr.decode(errors="replace")
            self.assertEqual(r.returncode, 0, err)
            self.assertIn("SSL connection using %s" % VERSION_NAME[version], err)
            self.assertIn("SSL re-using session ID", err)  # offered on the data connection
        return local + ".down", self.body

    def run_lftp(self, implicit, version, local, remote):
        prio = "NORMAL:-VERS-ALL:+VERS-TLS%s" % ("1.3" if version == V13 else "1.2")
        url = "%s://127.0.0.1:%d" % ("ftps" if implicit else "ftp", self.port_for(implicit))
        script = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
                  "set ssl:priority \"%s\"; set net:max-retries 1; set net:timeout 15; set cmd:fail-exit true; "
                  "open -u anonymous,x %s; cd %s; get down.bin -o %s.down; put %s -o up.bin"
                  % (prio, url, remote, local, local))
        r = subprocess.run(["lftp", "-c", script], capture_output=True, text=True, timeout=T * 2)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return local + ".down", self.body

    def run_ftplib(self, implicit, version, local, remote):
        ctx = client_context(self.crt, version)
        if implicit:
            f = ImplicitFTPS(context=ctx)
            f.data_reused = []
            f.connect("127.0.0.1", self.tls_port)
            f.login("anonymous", "x@y", secure=False)
        else:
            f = ResumingFTP_TLS(context=ctx)
            f.data_reused = []
            f.connect("127.0.0.1", self.port, timeout=T)
            f.login("anonymous", "x@y")
        try:
            self.assertEqual(f.sock.version(), VERSION_NAME[version])
            f.prot_p()
            got = bytearray()
            f.retrbinary("RETR %sdown.bin" % remote, got.extend)
            with open(local + ".down", "wb") as fh:
                fh.write(got)
            with open(local, "rb") as fh:
                f.storbinary("STOR %sup.bin" % remote, fh)
            self.assertEqual(f.data_reused, [True, True])
            f.quit()
        finally:
            f.close()
        return local + ".down", self.body

    def run_basic_ftp(self, implicit, version, local, remote):
        # the script uploads up.bin and a tree, lists, and downloads up.bin
        # back as down.bin
        work = os.path.join(self.tmp, "basic-%s" % os.path.basename(local))
        os.makedirs(os.path.join(work, "tree"))
        with open(os.path.join(work, "tree", "t.txt"), "wb") as fh:
            fh.write(b"tree file\n")
        shutil.copy(local, os.path.join(work, "up.bin"))
        env = dict(os.environ, NODE_PATH=basic_ftp_modules(self))
        r = subprocess.run(["node", os.path.join(INTEROP_DIR, "basic_ftp_client.js"), str(self.port_for(implicit)),
                            "anonymous", "x@y", "implicit" if implicit else "tls", remote.rstrip("/"), work,
                            VERSION_NAME[version]], capture_output=True, text=True, timeout=T * 2, env=env)
        lines = r.stdout.strip().splitlines()
        res = json.loads(lines[-1]) if lines else {"ok": False, "error": r.stderr}
        self.assertTrue(res["ok"], res)
        self.assertEqual(res["tls"], VERSION_NAME[version])
        return os.path.join(work, "down.bin"), read(local)

    def test_clients_move_files_resuming_in_both_versions_on_both_ports(self):
        clients = [("curl", self.run_curl), ("lftp", self.run_lftp), ("ftplib", self.run_ftplib),
                   ("basic-ftp", self.run_basic_ftp)]
        n = 0
        for name, run in clients:
            for version in (V13, V12):
                for implicit in (True, False):
                    with self.subTest(client=name, version=VERSION_NAME[version], implicit=implicit):
                        n += 1
                        remote = os.path.join(self.files, "c%d" % n) + "/"
                        os.mkdir(remote)
                        shutil.copy(os.path.join(self.files, "down.bin"), remote)
                        up = os.urandom(700000 + n)
                        local = os.path.join(self.tmp, "up%d.bin" % n)
                        with open(local, "wb") as fh:
                            fh.write(up)
                        since = len(self.zeld.output())
                        got, want = run(implicit, version, local, remote)
                        self.assertEqual(sha(read(got)), sha(want), "download")
                        self.assertEqual(sha(read(os.path.join(remote, "up.bin"))), sha(up), "upload")
                        shakes = self.handshakes(since)
                        # every handshake in the pinned version; the data
                        # connections (two at least) resumed
                        self.assertTrue(shakes, self.zeld.output()[since:])
                        self.assertEqual({v for v, _ in shakes}, {VERSION_NAME[version]}, shakes)
                        self.assertGreaterEqual(sum(1 for _, r in shakes if r), 2, shakes)

    def test_an_upload_closed_at_once_arrives_whole(self):
        # what curl does: write the file and close_notify, close at once
        # without reading. Anything the server sends on that data connection
        # after the client closed (TLS 1.3 session tickets, say) makes the
        # client's system reset the connection and drop what it had not
        # sent yet. The server is held (SIGSTOP) while the client writes, as
        # a busy machine holds it; all of it fits in the socket buffers.
        body = os.urandom(1024 * 1024 + 17)
        for version in (V13, V12):
            with self.subTest(version=VERSION_NAME[version]):
                f = ImplicitFTPS(context=client_context(self.crt, version))
                self.addCleanup(f.close)
                f.connect("127.0.0.1", self.tls_port)
                f.login("anonymous", "x", secure=False)
                f.prot_p()
                f.voidcmd("TYPE I")
                target = os.path.join(self.files, "held-%s.bin" % VERSION_NAME[version])
                data = socket.create_connection(ftplib.parse227(f.sendcmd("PASV")), timeout=T)
                f.putcmd("STOR " + target)
                self.assertTrue(f.getresp().startswith("150"))
                c = BioClient(None, f.context, sock=data, session=f.sock.session)
                c.handshake(send_last=False)
                self.assertTrue(c.obj.session_reused)
                os.kill(self.zeld.proc.pid, signal.SIGSTOP)
                try:
                    c.obj.write(body)
                    try:
                        c.obj.unwrap()  # close_notify, without waiting for the server's
                    except ssl.SSLWantReadError:
                        pass
                    c.flush()
                    c.sock.close()
                finally:
                    os.kill(self.zeld.proc.pid, signal.SIGCONT)
                try:
                    reply = f.getresp()
                except ftplib.Error as e:
                    reply = str(e)
                self.assertTrue(reply.startswith("226"), "%s (%d of %d bytes arrived)"
                                % (reply, os.path.getsize(target), len(body)))
                self.assertEqual(sha(read(target)), sha(body))
                f.quit()

    def test_data_connection_without_resumption_gets_522_in_tls_1_2(self):
        # stock FTP_TLS makes a full handshake on its data connections
        for implicit in (True, False):
            with self.subTest(implicit=implicit):
                f = (FreshImplicitFTPS if implicit else ftplib.FTP_TLS)(context=client_context(self.crt, V12))
                if implicit:
                    f.connect("127.0.0.1", self.tls_port)
                    f.login("anonymous", "x", secure=False)
                else:
                    f.connect("127.0.0.1", self.port, timeout=T)
                    f.login("anonymous", "x")
                f.prot_p()
                try:
                    f.retrbinary("RETR " + os.path.join(self.files, "down.bin"), bytearray().extend)
                    self.fail("a data connection without resumption was served")
                except ftplib.error_perm as e:
                    reply = str(e)
                except (OSError, EOFError):
                    try:
                        reply = f.getresp()
                    except ftplib.error_perm as e:
                        reply = str(e)
                self.assertTrue(reply.startswith("522"), reply)
                self.assertEqual(f.voidcmd("NOOP"), "200 NOOP ok")
                f.quit()


class Scanner(TlsServer):
    """sslscan against both ports: only TLS 1.2 and 1.3, only ECDHE suites
    with AES-GCM or ChaCha20-Poly1305, only strong groups, no renegotiation,
    no compression."""

    log_level = None
    suites_13 = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}
    suite_12 = re.compile(r"^ECDHE-(RSA|ECDSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$")
    groups = {"x25519", "secp256r1", "secp384r1"}

    def scan(self, port, *opts):
        r = subprocess.run(["sslscan", "--xml=-", "--no-colour", "--timeout=%d" % (5 * SLOW)] + list(opts)
                           + ["127.0.0.1:%d" % port], capture_output=True, text=True, timeout=T * 8)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        doc = ET.fromstring(r.stdout[r.stdout.index("<?xml"):])
        test = doc.find("ssltest")
        self.assertIsNotNone(test, r.stdout)
        return test, r.stdout

    def test_sslscan_on_the_implicit_and_the_explicit_port(self):
        for name, port, opts in (("implicit", self.tls_port, []), ("explicit", self.port, ["--starttls-ftp"])):
            with self.subTest(name):
                test, text = self.scan(port, *opts)
                protocols = {"%s%s" % (p.get("type"), p.get("version")) for p in test.iter("protocol")
                             if p.get("enabled") == "1"}
                self.assertEqual(protocols, {"tls1.2", "tls1.3"}, text)
                ciphers = [(c.get("sslversion"), c.get("cipher")) for c in test.iter("cipher")]
                self.assertIn("TLSv1.2", {v for v, _ in ciphers}, text)
                self.assertIn("TLSv1.3", {v for v, _ in ciphers}, text)
                for version, cipher in ciphers:
                    if version == "TLSv1.3":
                        self.assertIn(cipher, self.suites_13)
                    else:
                        self.assertEqual(version, "TLSv1.2")
                        self.assertRegex(cipher, self.suite_12)  # no CBC, no static RSA, no DHE
                groups = {g.get("name").split()[0] for g in test.iter("group")}
                self.assertTrue(groups, text)
                self.assertLessEqual(groups, self.groups, text)
                for tag in ("renegotiation", "compression"):
                    for e in test.iter(tag):
                        self.assertEqual(e.get("supported"), "0", "%s: %s" % (tag, ET.tostring(e)))
                for e in test.iter("heartbleed"):
                    self.assertEqual(e.get("vulnerable"), "0")


def tls12_prf(secret, label, seed, size):
    """The TLS 1.2 PRF with SHA-256."""
    out, a = b"", label + seed
    while len(out) < size:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + label + seed, hashlib.sha256).digest()
    return out[:size]


class BioClient:
    """A TLS client whose records all pass through the test: Python's ssl
    over memory BIOs on a raw socket (a new connection to port, or sock).
    The explicit form says AUTH TLS first; session is offered for
    resumption."""

    def __init__(self, port, ctx, explicit=False, sock=None, session=None):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=T)
        if explicit:
            assert self.plain_line().startswith(b"220")
            self.sock.sendall(b"AUTH TLS\r\n")
            assert self.plain_line().startswith(b"234")
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_hostname="127.0.0.1", session=session)
        self.received = bytearray()  # every TLS byte from the server
        self.pending = b""

    def plain_line(self):
        line = b""
        while not line.endswith(b"\n"):
            b = self.sock.recv(1)
            if not b:
                break
            line += b
        return line

    def flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)
        return data

    def fill(self):
        """Passes the server's next bytes to the client; EOFError when the
        server closed the connection."""
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.inc.write_eof()
            raise EOFError("connection closed")
        self.received += data
        self.inc.write(data)

    def handshake(self, send_last=True):
        """Runs the handshake; with send_last False the client's last
        flight (its Finished) stays unsent in the outgoing buffer."""
        while True:
            try:
                self.obj.do_handshake()
                if send_last:
                    self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()

    def line(self):
        """One reply line through TLS."""
        while b"\r\n" not in self.pending:
            try:
                self.pending += self.obj.read(65536)
            except ssl.SSLWantReadError:
                self.fill()
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line.decode()

    def ending(self):
        """Reads on to the end of the connection; returns the alert's reason
        (or None when the server closed without one)."""
        reason = None
        deadline = time.time() + T
        while time.time() < deadline:
            try:
                self.line()
            except ssl.SSLError as e:
                reason = reason or e.reason or str(e)
                try:
                    while self.sock.recv(65536):
                        pass
                except OSError:
                    pass
                return reason
            except EOFError:
                return reason
        raise AssertionError("the connection did not end")

    def close(self):
        self.sock.close()


class HostilePeers(TlsServer):
    """Peers that break the rules: each gets an alert or a closed connection,
    and the server goes on serving others."""

    reuse = "prefer"
    log_level = None

    def serves(self):
        """A new client still logs in over TLS."""
        f = ImplicitFTPS(context=client_context(self.crt))
        f.connect("127.0.0.1", self.tls_port)
        self.assertTrue(f.sendcmd("USER anonymous").startswith("331"))
        f.quit()

    def test_a_record_with_a_bad_tag_gets_bad_record_mac_and_the_end(self):
        for version in (V13, V12):
            for implicit in (True, False):
                with self.subTest(version=VERSION_NAME[version], implicit=implicit):
                    c = BioClient(self.port_for(implicit), client_context(version=version), explicit=not implicit)
                    self.addCleanup(c.close)
                    c.handshake()
                    if implicit:
                        self.assertTrue(c.line().startswith("220"))
                    c.obj.write(b"NOOP\r\n")
                    record = bytearray(c.out.read())
                    self.assertEqual(record[0], 23)  # one application-data record
                    record[-1] ^= 0x40  # in the tag
                    c.sock.sendall(record)
                    reason = c.ending()
                    self.assertIsNotNone(reason, "closed without an alert")
                    self.assertIn("BAD_RECORD_MAC", reason.upper())
        self.serves()

    def test_renegotiation_is_refused(self):
        for name, port, extra in (("implicit", self.tls_port, []), ("explicit", self.port, ["-starttls", "ftp"])):
            with self.subTest(name):
                p = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_2", "-crlf"]
                                     + extra, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
                lines = queue.Queue()

                def pump():
                    for x in p.stdout:
                        lines.put(x)
                    lines.put(None)

                reader = threading.Thread(target=pump)
                reader.start()
                seen = []

                def until(pattern):
                    deadline = time.time() + T
                    while time.time() < deadline:
                        try:
                            x = lines.get(timeout=0.2)
                        except queue.Empty:
                            continue
                        if x is None:
                            return False
                        seen.append(x)
                        if re.search(pattern, x):
                            return True
                    return False

                try:
                    # s_client takes a line that starts with R as its command
                    # only when it reads it alone: after the USER line went
                    p.stdin.write("USER anonymous\n")
                    p.stdin.flush()
                    self.assertTrue(until(r"^331 "), "".join(seen))
                    p.stdin.write("R\n")  # s_client renegotiates
                    p.stdin.flush()
                    self.assertTrue(until(r"RENEGOTIATING"), "".join(seen))
                    time.sleep(0.5 * SLOW)
                    try:
                        p.stdin.write("NOOP\n")
                        p.stdin.flush()
                    except OSError:
                        pass  # s_client already gave up
                    p.wait(T)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    reader.join(T)
                    for pipe in (p.stdin, p.stdout):
                        try:
                            pipe.close()
                        except OSError:
                            pass
                while not lines.empty():
                    seen.append(lines.get() or "")
                out = "".join(seen)
                # the server says no (no_renegotiation, or the handshake fails)
                # and the old session does not go on as if renegotiated
                self.assertRegex(out, r"no renegotiation|alert handshake failure", out)
                self.assertNotIn("200 NOOP ok", out.split("RENEGOTIATING", 1)[1], out)
        self.serves()

    def keyed_tls12_client(self, implicit):
        """A TLS 1.2 AES-128-GCM session whose client keys the test knows
        (from the key log), for records made by hand."""
        keylog = os.path.join(self.tmp, "keys%d.log" % len(os.listdir(self.tmp)))
        ctx = client_context(version=V12, ciphers="ECDHE-RSA-AES128-GCM-SHA256")
        ctx.keylog_filename = keylog
        c = BioClient(self.port_for(implicit), ctx, explicit=not implicit)
        self.addCleanup(c.close)
        c.handshake()
        if implicit:
            self.assertTrue(c.line().startswith("220"))
        self.assertEqual(c.obj.cipher()[0], "ECDHE-RSA-AES128-GCM-SHA256")
        with open(keylog) as f:
            lines = [x.split() for x in f.read().splitlines() if x.startswith("CLIENT_RANDOM ")]
        self.assertEqual(len(lines), 1)
        client_random, master = bytes.fromhex(lines[0][1]), bytes.fromhex(lines[0][2])
        # the first record from the server is its hello: type, version, random
        self.assertEqual((c.received[0], c.received[5]), (22, 2))
        server_random = bytes(c.received[11:43])
        kb = tls12_prf(master, b"key expansion", server_random + client_random, 40)
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        aead, salt = AESGCM(kb[0:16]), kb[32:36]
        seq = [1]  # the client's Finished was record 0

        def record(plain):
            n = seq[0].to_bytes(8, "big")
            seq[0] += 1
            aad = n + bytes([23, 3, 3]) + len(plain).to_bytes(2, "big")
            body = n + aead.encrypt(salt + n, plain, aad)
            return bytes([23, 3, 3]) + len(body).to_bytes(2, "big") + body

        return c, record

    def test_a_flood_of_empty_records_ends_the_connection(self):
        if importlib.util.find_spec("cryptography") is None:
            self.skipTest("python3-cryptography is missing")
        for implicit in (True, False):
            with self.subTest(implicit=implicit):
                c, record = self.keyed_tls12_client(implicit)
                # the hand-made records are right: a command is answered,
                # also behind a few empty records (as old clients sent them)
                c.sock.sendall(record(b"NOOP\r\n"))
                self.assertEqual(c.line(), "200 NOOP ok")
                c.sock.sendall(b"".join(record(b"") for _ in range(3)) + record(b"NOOP\r\n"))
                self.assertEqual(c.line(), "200 NOOP ok")
                # hundreds in a row are not read on for ever
                try:
                    c.sock.sendall(b"".join(record(b"") for _ in range(400)) + record(b"NOOP\r\n"))
                except OSError:
                    pass  # closed under way
                got = []
                try:
                    while True:
                        got.append(c.line())
                except (ssl.SSLError, EOFError):
                    pass  # the alert, or the end of the connection
                except socket.timeout:
                    self.fail("the connection stays open after the flood")
                self.assertEqual(got, [], "the command behind the flood was answered")
        self.serves()

    def test_handshakes_that_never_finish_are_cut_off(self):
        probe = BioClient(self.tls_port, client_context())
        try:
            probe.obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = probe.out.read()
        probe.close()
        self.assertEqual(hello[0], 22)

        def silent(s):
            pass

        def partial(s):
            s.sendall(hello[:40])

        def trickle(s):
            # one byte every half second: a time-out per read would never fire
            for b in hello[:int(2 * T)]:
                s.sendall(bytes([b]))
                time.sleep(0.5)

        cases = [("silent", True, silent), ("partial hello", True, partial), ("trickled hello", True, trickle),
                 ("AUTH TLS, then silence", False, silent)]
        for name, implicit, behave in cases:
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", self.port_for(implicit)), timeout=T)
                self.addCleanup(s.close)
                if not implicit:
                    s.sendall(b"AUTH TLS\r\n")
                    s.settimeout(T)
                    got = b""
                    while b"234" not in got:
                        got += s.recv(4096) or self.fail("closed before 234")
                start = time.time()
                closed = False
                try:
                    behave(s)
                    s.settimeout(T)
                    while s.recv(4096):
                        pass
                    closed = True
                except (ConnectionResetError, BrokenPipeError):
                    closed = True
                except socket.timeout:
                    pass
                took = time.time() - start
                self.assertTrue(closed, "still open after %.1f s" % took)
                # the handshake time-out (the control time-out, 2 s) with
                # plenty of room for a busy machine
                self.assertLess(took, 20 * SLOW)
        self.serves()


def shell_command(port, cmd):
    """One command through the TCP shell; its reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=T) as s:
        s.sendall(cmd.encode() + b"\0")
        return recv_shell_reply(s, T)


class CertificateReload(ZeldCase):
    """Certificate A in force, a session open; B written over the files and
    reloaded: new connections get B, the open session goes on; then a key
    that does not belong to the certificate: refused, B stays."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._pki = {}
        cls.pairs = {}
        for name in ("a", "b"):
            cls._pki[name] = tempfile.TemporaryDirectory(prefix="zeld-pki-")
            cls.pairs[name] = make_pki(cls._pki[name].name)

    @classmethod
    def tearDownClass(cls):
        for d in cls._pki.values():
            d.cleanup()
        super().tearDownClass()

    def install(self, crt_of, key_of):
        """Writes the certificate of pair crt_of and the key of pair key_of
        over the files in use (each replaced in one step)."""
        for src, dst in ((self.pairs[crt_of][1], self.crt), (self.pairs[key_of][0], self.key)):
            tmp = dst + ".new"
            shutil.copy(src, tmp)
            os.chmod(tmp, 0o600)
            os.replace(tmp, dst)

    def der(self, name):
        with open(self.pairs[name][1]) as f:
            return ssl.PEM_cert_to_DER_cert(f.read())

    def seen(self, implicit):
        """The certificate a new connection gets."""
        if implicit:
            with socket.create_connection(("127.0.0.1", self.tls_port), timeout=T) as s:
                with client_context().wrap_socket(s) as t:
                    return t.getpeercert(binary_form=True)
        f = ftplib.FTP_TLS(context=client_context())
        f.connect("127.0.0.1", self.zeld.port, timeout=T)
        f.auth()
        der = f.sock.getpeercert(binary_form=True)
        f.quit()
        return der

    def test_reload_by_signal_and_by_shell(self):
        self.crt = os.path.join(self.tmp, "live.crt")
        self.key = os.path.join(self.tmp, "live.key")
        files = os.path.join(self.tmp, "files")
        os.mkdir(files)
        with open(os.path.join(files, "f.txt"), "w") as f:
            f.write("x")
        self.install("a", "a")
        z = self.start_zeld({"zeld": {"ftps_explicit": "1", "ftps_server_port": PICK, "ftps_server_addr": "127.0.0.1",
                                      "ftps_key_file": self.key, "ftps_crt_file": self.crt,
                                      "tls_session_reuse": "require"},
                             "debug": {"shell_server_port": PICK, "shell_server_addr": "127.0.0.1"}})
        self.zeld, self.tls_port = z, z.port_of("zeld", "ftps_server_port")
        shell = z.port_of("debug", "shell_server_port")

        def by_signal():
            os.kill(z.proc.pid, signal.SIGHUP)

        def by_shell():
            return shell_command(shell, "reload")

        def wait_for(text, count):
            deadline = time.time() + T
            while z.output().count(text) < count and time.time() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(z.output().count(text), count, z.output())

        done = refused = 0
        for how, trigger in (("SIGHUP", by_signal), ("shell", by_shell)):
            with self.subTest(how):
                self.install("a", "a")
                if done:  # back to A from the previous round
                    trigger()
                    done += 1
                    wait_for("certificate reloaded", done)
                for implicit in (True, False):
                    self.assertEqual(self.seen(implicit), self.der("a"), "A in force at first")
                # a session logged in over TLS with certificate A
                f = ImplicitFTPS(context=client_context())
                f.data_reused = []
                f.connect("127.0.0.1", self.tls_port)
                f.login("anonymous", "x", secure=False)
                f.prot_p()
                self.assertEqual(f.nlst(files), ["f.txt"])

                self.install("b", "b")
                reply = trigger()
                done += 1
                wait_for("certificate reloaded", done)
                if reply is not None:
                    self.assertEqual(reply, "reload done\n")
                for implicit in (True, False):
                    self.assertEqual(self.seen(implicit), self.der("b"), "B after the reload")
                # the open session goes on: a listing, its data connection
                # resuming the session made under A
                self.assertEqual(f.nlst(files), ["f.txt"])
                self.assertEqual(f.data_reused, [True, True])

                # certificate B with the key of A: refused, B stays
                self.install("b", "a")
                reply = trigger()
                refused += 1
                wait_for("certificate reload refused", refused)
                wait_for("X509_check_private_key: the key does not belong to the certificate [%s]" % self.crt, refused)
                if reply is not None:
                    self.assertEqual(reply, "reload failed: the files in force stay, see the log\n")
                for implicit in (True, False):
                    self.assertEqual(self.seen(implicit), self.der("b"), "B stays after a refused reload")
                self.assertEqual(f.nlst(files), ["f.txt"])
                f.quit()
        self.assertIsNone(z.proc.poll(), z.output())


class Executable(unittest.TestCase):
    def test_linked_to_openssl_3_and_free_of_mbedtls(self):
        ldd = subprocess.run(["ldd", ZELD_BIN], capture_output=True, text=True, timeout=T)
        self.assertEqual(ldd.returncode, 0, ldd.stderr)
        libs = {line.split()[0] for line in ldd.stdout.splitlines() if line.strip()}
        self.assertIn("libssl.so.3", libs, ldd.stdout)
        self.assertIn("libcrypto.so.3", libs, ldd.stdout)
        self.assertFalse([x for x in libs if "mbed" in x], ldd.stdout)
        for opts in (["-D"], []):
            nm = subprocess.run(["nm"] + opts + [ZELD_BIN], capture_output=True, text=True, timeout=T)
            self.assertEqual(nm.returncode, 0, nm.stderr)
            self.assertGreater(len(nm.stdout), 0)
            self.assertEqual([x for x in nm.stdout.splitlines() if "mbedtls" in x.lower()], [], "nm %s" % opts)
            if opts:
                # the TLS sessions themselves come from libssl
                for name in ("SSL_new@OPENSSL_3", "SSL_read_ex@OPENSSL_3", "SSL_write_ex@OPENSSL_3"):
                    self.assertIn(name, nm.stdout)


if __name__ == "__main__":
    unittest.main()
