"""Serving without root: a server started as root with run_as_user serves
every session as that account, on every thread, with no capability left;
the start refuses an account it cannot serve as. An unprivileged second
account, made for these tests, stands in for the service account."""
import ftplib
import io
import os
import random
import shutil
import subprocess
import time
import unittest

from zeldtest import SLOW, ZELD_BIN, ZeldCase, make_pki, write_ini


def make_account():
    """A new system account without home or login: (name, uid, gid)."""
    import pwd
    r = None
    for _ in range(10):
        name = "zeldtest-%06x" % random.SystemRandom().getrandbits(24)
        r = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                           capture_output=True, text=True, timeout=120)
        if r.returncode == 0:
            pw = pwd.getpwnam(name)
            return name, pw.pw_uid, pw.pw_gid
        if r.returncode not in (9, 10):  # 9: the name is taken; 10: the files are locked by another
            break
        time.sleep(0.2)
    raise RuntimeError("useradd failed: %s" % r.stderr)


def remove_account(name):
    for _ in range(10):
        if subprocess.run(["userdel", name], capture_output=True, timeout=120).returncode != 10:  # 10: locked
            return
        time.sleep(0.2)


def thread_status(pid):
    """{tid: {field: value}} of /proc/<pid>/task/*/status."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                out[tid] = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except OSError:
            pass  # the thread ended meanwhile
    return out


def can_manage_accounts():
    return os.geteuid() == 0 and shutil.which("useradd") and shutil.which("userdel")


@unittest.skipUnless(can_manage_accounts(), "needs root and useradd")
class RunAsUserTest(ZeldCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.user, cls.uid, cls.gid = make_account()

    @classmethod
    def tearDownClass(cls):
        remove_account(cls.user)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        # the account must reach the served tree (the temporary directory
        # is root's, mode 0700)
        os.chmod(self.tmp, 0o755)
        self.served = os.path.join(self.tmp, "srv")
        os.mkdir(self.served)
        os.chown(self.served, self.uid, self.gid)

    def ftp(self, z):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", z.port, timeout=10 * SLOW)
        self.addCleanup(ftp.close)
        ftp.login()
        return ftp

    def test_every_thread_serves_as_the_account_without_capabilities(self):
        z = self.start_zeld({"zeld": {"run_as_user": self.user, "root_dir": self.served, "anon_readonly": "0"}})
        ftp = self.ftp(z)
        ftp.storbinary("STOR up.txt", io.BytesIO(b"data"))
        ftp.mkd("made")
        # a session's thread is running now, beside the event thread
        threads = thread_status(z.proc.pid)
        self.assertGreaterEqual(len(threads), 2, threads)
        for tid, st in threads.items():
            with self.subTest(thread=tid, name=st.get("Name")):
                self.assertEqual(st["Uid"].split(), [str(self.uid)] * 4)
                self.assertEqual(st["Gid"].split(), [str(self.gid)] * 4)
                self.assertNotIn("0", st["Groups"].split())
                for caps in ("CapEff", "CapPrm", "CapInh", "CapBnd", "CapAmb"):
                    self.assertEqual(int(st[caps], 16), 0, caps)
                self.assertEqual(st["NoNewPrivs"], "1")
        # what the session made belongs to the account
        for name in ("up.txt", "made"):
            st = os.stat(os.path.join(self.served, name))
            self.assertEqual((st.st_uid, st.st_gid), (self.uid, self.gid), name)
        self.assertIn("serving as run_as_user=[%s]" % self.user, z.output())
        self.assertNotIn("every session can read and change every file", z.output())

    def test_files_of_other_accounts_stay_closed(self):
        # the whole host served: the account's rights decide, not root's
        secret = os.path.join(self.tmp, "root-only")
        with open(secret, "w") as f:
            f.write("secret")
        os.chmod(secret, 0o600)
        z = self.start_zeld({"zeld": {"run_as_user": self.user, "root_dir": "/", "anon_readonly": "0"}})
        ftp = self.ftp(z)
        for path in ("/etc/shadow", secret):
            with self.subTest(path=path):
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.retrbinary("RETR " + path, lambda b: self.fail("read %s" % path))
                self.assertTrue(str(cm.exception).startswith("550"), cm.exception)
        # and writing outside what the account may write fails too
        with self.assertRaises(ftplib.error_perm):
            ftp.storbinary("STOR /etc/zeldtest-made", io.BytesIO(b"x"))
        self.assertFalse(os.path.exists("/etc/zeldtest-made"))
        with self.assertRaises(ftplib.error_perm):
            ftp.mkd(os.path.join(self.tmp, "by-root"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "by-root")))

    def test_key_loaded_before_the_change_and_named_when_a_reload_cannot_read_it(self):
        key, crt = make_pki(self.tmp)  # the key root's, mode 0600
        z = self.start_zeld({"zeld": {"run_as_user": self.user, "root_dir": self.served, "ftps_explicit": "1",
                                      "ftps_key_file": key, "ftps_crt_file": crt}})
        self.assertIn("ftps_key_file [%s] is not readable by run_as_user [%s]" % (key, self.user), z.output())
        self.assertNotIn("ftps_crt_file [", z.output())
        ftp = ftplib.FTP_TLS()
        ftp.connect("127.0.0.1", z.port, timeout=10 * SLOW)
        self.addCleanup(ftp.close)
        ftp.auth()
        ftp.login()
        self.assertEqual(ftp.nlst(), [])

    def test_root_without_run_as_user_warns(self):
        z = self.start_zeld({"zeld": {"root_dir": self.served}})
        self.assertIn("every session can read and change every file", z.output())

    def as_account(self):
        """preexec for a child that runs as the account."""
        uid, gid = self.uid, self.gid

        def drop():
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        return drop

    def test_starts_that_are_refused(self):
        ini = os.path.join(self.tmp, "refused.ini")
        # (settings, started as the account, what the log names)
        cases = [
            ({"run_as_user": "zeldtest-absent"}, False, "run_as_user=[zeldtest-absent] run_as_group=[] error: "
                                                        "no such user"),
            ({"run_as_user": self.user, "run_as_group": "zeldtest-absent"}, False, "no such group"),
            ({"run_as_user": "root"}, False, "is the superuser"),
            ({"run_as_group": "nogroup"}, False, "run_as_group=[nogroup] needs run_as_user"),
            # an unprivileged process cannot become another account
            ({"run_as_user": "daemon"}, True, "not as root, and cannot change to uid"),
        ]
        for conf, as_account, text in cases:
            with self.subTest(conf=conf, as_account=as_account):
                write_ini(ini, {"zeld": dict(conf, ftp_server_addr="127.0.0.1", ftp_server_port="0")})
                os.chmod(ini, 0o644)
                r = subprocess.run([ZELD_BIN, "-q", "-c", ini], capture_output=True, text=True,
                                   timeout=30 * SLOW, stdin=subprocess.DEVNULL,
                                   preexec_fn=self.as_account() if as_account else None)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)

    def test_unprivileged_start_as_the_account_itself(self):
        z = self.start_zeld({"zeld": {"run_as_user": self.user, "root_dir": self.served, "anon_readonly": "0"}},
                            preexec=self.as_account())
        self.ftp(z).storbinary("STOR own.txt", io.BytesIO(b"x"))
        self.assertEqual(os.stat(os.path.join(self.served, "own.txt")).st_uid, self.uid)
        for st in thread_status(z.proc.pid).values():
            self.assertEqual(int(st["CapEff"], 16) | int(st["CapPrm"], 16) | int(st["CapAmb"], 16), 0)


if __name__ == "__main__":
    unittest.main()
