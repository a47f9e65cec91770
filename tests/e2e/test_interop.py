"""The common FTP clients against one zeld that offers everything at once: the
plain port with explicit TLS (AUTH TLS), the implicit-TLS port and a login.
curl, lftp, Python's ftplib and the npm client basic-ftp each move a file
and a tree up and down in every mode they have; scripted conversations
reproduce what FileZilla, WinSCP and Windows ftp.exe send."""
import fcntl
import ftplib
import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import time
import unittest

from test_ftps import ImplicitFTPS
from zeldtest import PICK, ROOT, SLOW, ZELD_BIN, PkiCase

T = 60 * SLOW
USER, PASSWORD = "interop", "Interop-42"
INTEROP_DIR = os.path.join(ROOT, "tests", "interop")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree_digest(top):
    """Relative path -> checksum of every file under top."""
    out = {}
    for d, _, files in os.walk(top):
        for name in files:
            p = os.path.join(d, name)
            out[os.path.relpath(p, top)] = digest(p)
    return out


def basic_ftp_modules(case):
    """The node_modules folder with basic-ftp from the lock file, installed
    once into the build tree (one test process at a time installs)."""
    work = os.path.join(os.path.dirname(os.path.abspath(ZELD_BIN)), "interop-test")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, ".install-lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(os.path.join(work, "node_modules", "basic-ftp")):
            for name in ("package.json", "package-lock.json"):
                shutil.copy(os.path.join(INTEROP_DIR, name), work)
            r = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=work,
                               capture_output=True, text=True, timeout=T * 5)
            case.assertEqual(r.returncode, 0, r.stdout + r.stderr)
    return os.path.join(work, "node_modules")


def make_tree(top, dirs=3, files=12):
    for i in range(dirs):
        sub = os.path.join(top, "d%d" % i)
        os.makedirs(sub)
        for j in range(files):
            with open(os.path.join(sub, "f%02d.txt" % j), "wb") as f:
                f.write(os.urandom(100 + 997 * j))


class InteropCase(PkiCase):
    def setUp(self):
        super().setUp()
        self.zeld = self.start_zeld({"zeld": {
            "user": USER, "passwd": PASSWORD, "max_clients": "16",
            "ftps_explicit": "1", "ftps_server_port": PICK, "ftps_server_addr": "127.0.0.1",
            "ftps_key_file": self.key, "ftps_crt_file": self.crt}})
        self.ftps_port = self.zeld.port_of("zeld", "ftps_server_port")
        self.local = os.path.join(self.tmp, "local")
        self.remote = os.path.join(self.tmp, "remote")
        os.makedirs(self.local)
        os.makedirs(self.remote)
        self.up = os.path.join(self.local, "up.bin")
        with open(self.up, "wb") as f:
            f.write(os.urandom(2 * 1024 * 1024 + 4321))
        make_tree(os.path.join(self.local, "tree"))

    def client_ctx(self):
        ctx = ssl.create_default_context(cafile=self.crt)
        ctx.check_hostname = False  # the generated certificate names the host
        return ctx

    def run_ok(self, args, **kw):
        r = subprocess.run(args, capture_output=True, text=True, timeout=T, **kw)
        self.assertEqual(r.returncode, 0, "%s\n%s%s\n%s" % (args, r.stdout, r.stderr, self.zeld.output()[-3000:]))
        return r


class ClientTest(InteropCase):
    def test_curl(self):
        modes = [("plain", "ftp://127.0.0.1:%d" % self.zeld.port, []),
                 ("explicit", "ftp://127.0.0.1:%d" % self.zeld.port, ["--ssl-reqd"]),
                 ("implicit", "ftps://127.0.0.1:%d" % self.ftps_port, [])]
        for name, base, opts in modes:
            with self.subTest(name):
                curl = ["curl", "-sS", "--max-time", str(T), "--user", "%s:%s" % (USER, PASSWORD),
                        "--cacert", self.crt, "--insecure"] + opts
                dest = "%s/%s/curl-%s.bin" % (base, self.remote, name)
                self.run_ok(curl + ["--ftp-create-dirs", "-T", self.up, dest])
                back = os.path.join(self.local, "curl-%s.back" % name)
                self.run_ok(curl + ["-o", back, dest])
                self.assertEqual(digest(back), digest(self.up))
                listing = self.run_ok(curl + ["%s/%s/" % (base, self.remote)]).stdout
                self.assertIn("curl-%s.bin" % name, listing)

    def test_lftp_mirror_both_ways(self):
        tls = "set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
        modes = [("plain", "ftp://127.0.0.1:%d" % self.zeld.port, "set ftp:ssl-allow false; "),
                 ("explicit", "ftp://127.0.0.1:%d" % self.zeld.port, tls + "set ftp:ssl-force true; "),
                 ("implicit", "ftps://127.0.0.1:%d" % self.ftps_port, tls)]
        src = os.path.join(self.local, "tree")
        for name, url, settings in modes:
            with self.subTest(name):
                there = "%s/lftp-%s" % (self.remote, name)
                back = os.path.join(self.local, "lftp-%s" % name)
                script = (settings + "set net:max-retries 1; set net:timeout 20; set cmd:fail-exit true; "
                          "open -u %s,%s %s; mirror -R --parallel=3 %s %s; mirror --parallel=3 %s %s; "
                          "put %s -o %s/up.bin; get %s/up.bin -o %s/up.back; bye" %
                          (USER, PASSWORD, url, src, there, there, back, self.up, there, there, back))
                self.run_ok(["lftp", "-c", script])
                self.assertEqual(tree_digest(os.path.join(self.remote, "lftp-%s" % name)),
                                 dict(tree_digest(src), **{"up.bin": digest(self.up)}))
                got = tree_digest(back)
                self.assertEqual(got.pop("up.back"), digest(self.up))
                self.assertEqual(got, tree_digest(src))

    def test_ftplib(self):
        def plain():
            f = ftplib.FTP(timeout=T)
            f.connect("127.0.0.1", self.zeld.port)
            f.login(USER, PASSWORD)
            return f

        def explicit():
            f = ftplib.FTP_TLS(context=self.client_ctx(), timeout=T)
            f.connect("127.0.0.1", self.zeld.port)
            f.login(USER, PASSWORD)  # AUTH TLS first
            f.prot_p()
            return f

        def implicit():
            f = ImplicitFTPS(context=self.client_ctx(), timeout=T)
            f.data_reused = []  # filled by its data connections
            f.connect("127.0.0.1", self.ftps_port)
            f.login(USER, PASSWORD, secure=False)  # already protected
            f.prot_p()
            return f

        for name, opener in (("plain", plain), ("explicit", explicit), ("implicit", implicit)):
            with self.subTest(name):
                f = opener()
                try:
                    f.cwd(self.remote)
                    for i in range(5):  # several transfers on one session
                        with open(self.up, "rb") as src:
                            f.storbinary("STOR ftplib-%s-%d.bin" % (name, i), src)
                        chunks = []
                        f.retrbinary("RETR ftplib-%s-%d.bin" % (name, i), chunks.append)
                        self.assertEqual(hashlib.sha256(b"".join(chunks)).hexdigest(), digest(self.up))
                    facts = dict(f.mlsd())
                    self.assertEqual(facts["ftplib-%s-0.bin" % name]["type"], "file")
                    self.assertEqual(int(facts["ftplib-%s-0.bin" % name]["size"]), os.path.getsize(self.up))
                    self.assertIn("ftplib-%s-4.bin" % name, f.nlst())
                finally:
                    f.quit()

    def test_basic_ftp_from_npm(self):
        modules = basic_ftp_modules(self)
        for mode in ("plain", "tls", "implicit"):
            with self.subTest(mode):
                remote = os.path.join(self.remote, "basic-%s" % mode)
                local = os.path.join(self.tmp, "basic-%s" % mode)
                os.makedirs(remote)
                shutil.copytree(os.path.join(self.local, "tree"), os.path.join(local, "tree"))
                shutil.copy(self.up, local)
                env = dict(os.environ, NODE_PATH=modules)
                port = self.ftps_port if mode == "implicit" else self.zeld.port
                r = self.run_ok(["node", os.path.join(INTEROP_DIR, "basic_ftp_client.js"), str(port),
                                 USER, PASSWORD, mode, remote, local], env=env)
                res = json.loads(r.stdout.strip().splitlines()[-1])
                self.assertTrue(res["ok"], res)
                self.assertIn("MLST", res["features"])
                self.assertEqual(digest(os.path.join(local, "down.bin")), digest(self.up))
                self.assertEqual(digest(os.path.join(remote, "up.bin")), digest(self.up))
                self.assertEqual(tree_digest(os.path.join(remote, "tree")), tree_digest(os.path.join(local, "tree")))
                self.assertEqual(tree_digest(os.path.join(local, "tree-down")), tree_digest(os.path.join(local, "tree")))
                sizes = {e["name"]: e["size"] for e in res["list"]}
                self.assertEqual(sizes["up.bin"], os.path.getsize(self.up))


class ScriptedClientTest(InteropCase):
    """What three desktop clients send, command by command."""

    def transfer_round(self, f, name, stamp="20240102030405"):
        with open(self.up, "rb") as src:
            f.storbinary("STOR " + name, src)
        self.assertEqual(f.sendcmd("MFMT %s %s" % (stamp, name)), "213 Modify=%s; %s" % (stamp, name))
        self.assertEqual(f.sendcmd("MDTM " + name), "213 " + stamp)
        self.assertEqual(f.size(name), os.path.getsize(self.up))
        chunks = []
        f.retrbinary("RETR " + name, chunks.append)
        self.assertEqual(hashlib.sha256(b"".join(chunks)).hexdigest(), digest(self.up))

    def test_filezilla_over_explicit_tls(self):
        f = ftplib.FTP_TLS(context=self.client_ctx(), timeout=T)
        f.connect("127.0.0.1", self.zeld.port)
        self.assertTrue(f.sendcmd("AUTH TLS").startswith("234"))
        f.sock = f.context.wrap_socket(f.sock, server_hostname="127.0.0.1")
        f.file = f.sock.makefile("r", encoding=f.encoding)
        f.login(USER, PASSWORD, secure=False)
        feat = f.sendcmd("FEAT")
        for line in ("MLST type*;size*;modify*;perm*;unix.mode;unique;", "AUTH TLS", "PBSZ", "PROT", "MFMT"):
            self.assertIn(line, feat)
        self.assertTrue(f.sendcmd("OPTS UTF8 ON").startswith("2"))
        self.assertTrue(f.sendcmd("PBSZ 0").startswith("200"))
        self.assertTrue(f.sendcmd("PROT P").startswith("200"))
        self.assertTrue(f.sendcmd("OPTS MLST type;size;modify;perm;unix.mode;").startswith("200"))
        f._prot_p = True
        self.assertEqual(f.pwd(), "/")
        f.cwd(self.remote)
        f.voidcmd("TYPE I")
        self.transfer_round(f, "fz.bin")
        facts = dict(f.mlsd())
        self.assertEqual(facts["fz.bin"]["modify"], "20240102030405")
        self.assertEqual(facts["fz.bin"]["type"], "file")
        f.quit()

    def test_winscp_plain(self):
        f = ftplib.FTP(timeout=T)
        f.connect("127.0.0.1", self.zeld.port)
        self.assertIn("MLST", f.sendcmd("FEAT"))  # before the login, as WinSCP does
        f.login(USER, PASSWORD)
        self.assertTrue(f.sendcmd("OPTS UTF8 ON").startswith("2"))
        self.assertTrue(f.sendcmd("PWD").startswith("257"))
        f.cwd(self.remote)
        f.voidcmd("TYPE A")
        lines = []
        f.retrlines("MLSD", lines.append)  # the directory as WinSCP reads it
        self.assertTrue(any(line.endswith(" .") and "type=cdir" in line for line in lines), lines)
        f.voidcmd("TYPE I")
        self.transfer_round(f, "winscp.bin", "20231231235959")
        self.assertIn("modify=20231231235959", f.sendcmd("MLST winscp.bin"))
        f.quit()

    def test_windows_ftp_exe_active_mode(self):
        f = ftplib.FTP(timeout=T)
        f.connect("127.0.0.1", self.zeld.port)
        f.login(USER, PASSWORD)
        f.set_pasv(False)  # ftp.exe speaks PORT
        f.cwd(self.remote)
        with open(self.up, "rb") as src:
            f.storbinary("STOR ftpexe.bin", src)
        names = f.nlst()
        self.assertIn("ftpexe.bin", names)
        lines = []
        f.retrlines("LIST", lines.append)
        self.assertTrue(any(line.endswith("ftpexe.bin") for line in lines), lines)
        chunks = []
        f.retrbinary("RETR ftpexe.bin", chunks.append)
        self.assertEqual(hashlib.sha256(b"".join(chunks)).hexdigest(), digest(self.up))
        f.quit()


if __name__ == "__main__":
    unittest.main()
