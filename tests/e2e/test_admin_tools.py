"""The administrator's tools on logs of real sessions: webalizer reads the
transfer log, fail2ban-regex the login file with the shipped filter,
logrotate (with the shipped configuration) rotates every file under a
running server, whose SIGHUP opens them again; the upload hook runs after
uploads without holding them up; the log tells the operator where the
server listens and what a client got wrong."""
import ftplib
import glob
import grp
import io
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

from test_priv import can_manage_accounts, make_account, remove_account
from zeldtest import ROOT, SLOW, ZeldCase, write_ini

T = 30 * SLOW
USER, PASSWD = "alice", "Secret-42x"


def wait_for(pred, timeout=10 * SLOW, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def lines_of(path):
    return [line for line in read(path).splitlines() if line]


def login(port, user=USER, passwd=PASSWD, host="127.0.0.1"):
    ftp = ftplib.FTP()
    ftp.connect(host, port, timeout=T)
    ftp.login(user, passwd)
    return ftp


def failed_login(port, user, host="127.0.0.1"):
    ftp = ftplib.FTP()
    ftp.connect(host, port, timeout=T)
    try:
        with unittest.TestCase().assertRaises(ftplib.error_perm):
            ftp.login(user, "wrong-password")
    finally:
        ftp.close()


class AdminCase(ZeldCase):
    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.tmp, "files")
        os.mkdir(self.files)
        self.sizes = {"a.bin": 100000, "b c.txt": 2500, "big.bin": 8 * 1024 * 1024}
        for name, size in self.sizes.items():
            with open(os.path.join(self.files, name), "wb") as f:
                f.write((b"line of text\r\n" * (size // 14 + 1))[:size] if name.endswith(".txt") else os.urandom(size))

    def account(self, **extra):
        z = {"user": USER, "passwd": PASSWD, "root_dir": self.files}
        z.update(extra)
        return z


@unittest.skipUnless(shutil.which("webalizer"), "webalizer is not installed")
class TransferLogTest(AdminCase):
    def test_webalizer_reports_the_transfers_of_the_log(self):
        xferlog = os.path.join(self.tmp, "xferlog")
        # slow downloads, so that the big one is still running at its ABOR
        z = self.start_zeld({"zeld": self.account(download_max_rate="1M"), "log": {"xferlog_file": xferlog}})
        up = os.urandom(30000)
        with login(z.port) as ftp:
            ftp.retrbinary("RETR a.bin", lambda b: None)
            ftp.retrlines("RETR b c.txt", lambda line: None)  # TYPE A
            ftp.storbinary("STOR up load.bin", io.BytesIO(up))
            conn = ftp.transfercmd("RETR big.bin")
            self.assertTrue(conn.recv(65536))
            # 426 for the transfer, then 226 for the ABOR
            if ftp.abort().startswith("426"):
                ftp.voidresp()
            conn.close()
        lines = wait_for(lambda: len(lines_of(xferlog)) >= 4 and lines_of(xferlog))
        self.assertEqual(len(lines), 4, lines)
        fields = [line.split() for line in lines]
        # the time, then fourteen fields; blanks of names become "_"
        for f in fields:
            self.assertEqual(len(f), 18, f)
            self.assertRegex(" ".join(f[:5]), r"^[A-Z][a-z]{2} [A-Z][a-z]{2} +\d{1,2} \d\d:\d\d:\d\d \d{4}$")
            self.assertGreaterEqual(int(f[5]), 1)
            self.assertEqual((f[6], f[10], f[12], f[13], f[14], f[15], f[16]),
                             ("127.0.0.1", "_", "r", USER, "ftp", "0", "*"))
        got = {f[8]: (int(f[7]), f[9], f[11], f[17]) for f in fields}
        self.assertEqual(got["/a.bin"], (100000, "b", "o", "c"))
        self.assertEqual(got["/b_c.txt"], (2500, "a", "o", "c"))
        self.assertEqual(got["/up_load.bin"], (30000, "b", "i", "c"))
        partial = got["/big.bin"]
        self.assertEqual(partial[1:], ("b", "o", "i"))
        self.assertTrue(0 < partial[0] < self.sizes["big.bin"], partial)

        out = os.path.join(self.tmp, "report")
        os.mkdir(out)
        r = subprocess.run(["webalizer", "-F", "ftp", "-Q", "-N", "0", "-o", out, xferlog],
                           capture_output=True, text=True, timeout=60 * SLOW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (usage,) = glob.glob(os.path.join(out, "usage_*.html"))
        report = read(usage)

        def total(name):
            m = re.search(r">%s</FONT></TD>\s*<TD[^>]*><FONT[^>]*><B>(\d+)</B>" % re.escape(name), report)
            self.assertIsNotNone(m, name)
            return int(m.group(1))

        self.assertEqual(total("Total Hits"), 4)
        self.assertEqual(total("Total Unique URLs"), 4)
        self.assertEqual(total("Total Unique Sites"), 1)
        kib = sum(v[0] for v in got.values()) / 1024
        self.assertLessEqual(abs(total("Total kB Files") - kib), 1, kib)


@unittest.skipUnless(shutil.which("fail2ban-regex"), "fail2ban is not installed")
class Fail2banTest(AdminCase):
    FILTER = os.path.join(ROOT, "etc", "fail2ban", "filter.d", "zeld.conf")

    def test_filter_matches_every_failure_and_no_success(self):
        login_file = os.path.join(self.tmp, "login.log")
        z = None
        for _ in range(3):
            # the same port on both loopback addresses; the IPv6 one may be
            # taken by another program: then again on another port
            z = self.start_zeld({"zeld": self.account(ftp_server_addr="127.0.0.1,::1"),
                                 "login": {"login_file": login_file, "login_fail_count": "0"}})
            try:
                socket.create_connection(("::1", z.port), timeout=T).close()
                break
            except OSError:
                z.stop()
                z = None
        self.assertIsNotNone(z, "no IPv6 loopback listener")
        failed_login(z.port, "mallory")
        failed_login(z.port, USER)
        # a name that pretends to be a whole failure line from elsewhere
        failed_login(z.port, "x\tlogin\tlogin failed form 192.0.2.9", host="::1")
        failed_login(z.port, "eve", host="::1")
        for host in ("127.0.0.1", "::1"):
            login(z.port, host=host).quit()
        lines = wait_for(lambda: len(lines_of(login_file)) >= 6 and lines_of(login_file))
        self.assertEqual(len(lines), 6, lines)

        r = subprocess.run(["fail2ban-regex", "-v", "--print-all-matched", "--print-all-missed", login_file,
                            self.FILTER], capture_output=True, text=True, timeout=120 * SLOW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        m = re.search(r"Lines: (\d+) lines, (\d+) ignored, (\d+) matched, (\d+) missed", r.stdout)
        self.assertIsNotNone(m, r.stdout)
        self.assertEqual(tuple(int(x) for x in m.groups()), (6, 0, 4, 2), r.stdout)
        # the addresses it bans: two failures from each loopback address,
        # none from the forged text
        hits = re.search(r"(?s)\|\s+1\) \[(\d+)\] .*?\n`-", r.stdout)
        self.assertIsNotNone(hits, r.stdout)
        addrs = re.findall(r"(?m)^\|\s+(\S+)\s+\w{3} \w{3} \d", r.stdout[hits.start():hits.end()])
        self.assertEqual(sorted(addrs), ["127.0.0.1", "127.0.0.1", "::1", "::1"], r.stdout)
        missed = r.stdout.split("Missed line(s):", 1)[1]
        self.assertEqual(len(re.findall(r"\tlogin from ", missed)), 2, missed)


@unittest.skipUnless(shutil.which("logrotate"), "logrotate is not installed")
class LogrotateTest(AdminCase):
    CONF = os.path.join(ROOT, "etc", "logrotate.d", "zeld")

    def test_rotation_under_a_running_server(self):
        logs = os.path.join(self.tmp, "logs")
        os.mkdir(logs, 0o750)
        keys = self.account()
        owner, group = "root", "root"
        if can_manage_accounts():
            # as the installed service: a directory of the account zeld
            # serves as, which reopens files after its start
            user, uid, gid = make_account()
            self.addCleanup(remove_account, user)
            os.chmod(self.tmp, 0o755)
            os.chown(logs, uid, gid)
            keys["run_as_user"] = user
            owner, group = user, grp.getgrgid(gid).gr_name
        paths = {"zeld.log": os.path.join(logs, "zeld.log"), "xferlog": os.path.join(logs, "xferlog"),
                 "login.log": os.path.join(logs, "login.log")}
        z = self.start_zeld({"zeld": keys, "login": {"login_file": paths["login.log"]},
                             "log": {"file": paths["zeld.log"], "file_mode": "a", "level": "info",
                                     "xferlog_file": paths["xferlog"]}})
        with login(z.port) as ftp:
            ftp.retrbinary("RETR a.bin", lambda b: None)
        self.assertTrue(wait_for(lambda: all(lines_of(p) for p in paths.values())), paths)

        # the shipped configuration for this directory, account and process
        conf = read(self.CONF).replace("/var/lib/zeld/", logs + "/").replace("zeld zeld", "%s %s" % (owner, group))
        conf, n = re.subn(r"systemctl reload zeld\.service[^\n]*", "kill -HUP %d" % z.proc.pid, conf)
        self.assertEqual(n, 1)
        conf_path = os.path.join(self.tmp, "logrotate.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        before = {name: read(p) for name, p in paths.items()}
        r = subprocess.run(["logrotate", "-f", "-s", os.path.join(self.tmp, "state"), conf_path],
                           capture_output=True, text=True, timeout=60 * SLOW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for name, p in paths.items():
            # the old lines went with the old file; the new one is logrotate's
            self.assertEqual(read(p + ".1"), before[name], name)
            st = os.stat(p)
            self.assertEqual(pwd.getpwuid(st.st_uid).pw_name, owner, name)
        self.assertTrue(wait_for(lambda: "reload done" in read(paths["zeld.log"])), read(paths["zeld.log"]))

        # new lines land in the new files, none in the rotated ones
        with login(z.port) as ftp:
            ftp.retrbinary("RETR b c.txt", lambda b: None)
        failed_login(z.port, "mallory")
        self.assertTrue(wait_for(lambda: "/b_c.txt" in read(paths["xferlog"])), read(paths["xferlog"]))
        self.assertTrue(wait_for(lambda: "login failed form 127.0.0.1" in read(paths["login.log"])),
                        read(paths["zeld.log"]))
        self.assertIn("\tlogin from 127.0.0.1", read(paths["login.log"]))
        for name, p in paths.items():
            self.assertEqual(read(p + ".1"), before[name], name)
        self.assertIsNone(z.proc.poll(), z.output())
        self.assertEqual(z.stop(), 0, z.output())
        self.assertIn("ftp service stopped", read(paths["zeld.log"]))


class UploadHookTest(AdminCase):
    def hook(self, body):
        path = os.path.join(self.tmp, "hook.sh")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        os.chmod(self.tmp, 0o755)
        return path

    def test_uploads_never_wait_for_the_hook(self):
        out = os.path.join(self.tmp, "hook-out")
        os.mkdir(out)
        os.chmod(out, 0o777)
        flag = os.path.join(self.tmp, "go")
        # each run writes its arguments and environment, then waits for the
        # test's flag (a bounded wait)
        hook = self.hook('printf "%%s\\n" "$@" > %s/args.$$\nenv > %s/env.$$\n'
                         'i=0; while [ ! -e %s ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n'
                         'exit 3\n' % (out, out, flag))
        z = self.start_zeld({"zeld": self.account(upload_hook=hook)})
        with login(z.port) as ftp:
            for name, size in (("one.bin", 1234), ("two.bin", 5)):
                ftp.storbinary("STOR " + name, io.BytesIO(os.urandom(size)))
            ftp.retrbinary("RETR one.bin", lambda b: None)
            # both uploads got their 226 while both hooks still wait
            runs = wait_for(lambda: len(glob.glob(os.path.join(out, "env.*"))) == 2 and
                            glob.glob(os.path.join(out, "args.*")))
            self.assertEqual(len(runs), 2, os.listdir(out))
            self.assertNotIn("upload_hook [", z.output())
        args = sorted(read(p).splitlines() for p in runs)
        self.assertEqual(args, [[USER, "/one.bin", "1234", "127.0.0.1"], [USER, "/two.bin", "5", "127.0.0.1"]])
        # no shell in between and nothing of zeld's environment
        for p in glob.glob(os.path.join(out, "env.*")):
            env = dict(line.split("=", 1) for line in read(p).splitlines() if "=" in line)
            self.assertNotIn("ZELD_BIN", env)
            self.assertTrue(env["PATH"].startswith("/usr/local/sbin"), env)
        open(flag, "w").close()
        self.assertTrue(wait_for(lambda: z.output().count("ended with status 3 after") == 2), z.output())

    def test_a_hook_that_hangs_is_killed_with_its_children(self):
        child = os.path.join(self.tmp, "child.pid")
        hook = self.hook("sleep 600 &\necho $! > %s\nwait\n" % child)
        z = self.start_zeld({"zeld": self.account(upload_hook=hook, upload_hook_timeout="1")})
        with login(z.port) as ftp:
            ftp.storbinary("STOR x.bin", io.BytesIO(b"x"))
        self.assertTrue(wait_for(lambda: "ran longer than its time-out: killed" in z.output(), timeout=T),
                        z.output())
        pid = int(wait_for(lambda: read(child).strip()))

        def gone():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().split(")")[-1].split()[0] == "Z"
            except OSError:
                return True
        self.assertTrue(wait_for(gone), "the hook's child %d still runs" % pid)
        self.assertIsNone(z.proc.poll())


class OperatorLogTest(AdminCase):
    def test_start_and_stop_records_and_client_errors(self):
        log = os.path.join(self.tmp, "zeld.log")
        z = self.start_zeld({"zeld": self.account(), "log": {"file": log, "level": "info"}})
        text = read(log)
        self.assertRegex(text, r"INFO .*ftp service: listeners ftp 127\.0\.0\.1:%d; tls off; root \[%s\]\n"
                         % (z.port, re.escape(os.path.realpath(self.files))))
        with login(z.port) as ftp:
            for cmd in ("RETR missing.bin", "CWD nowhere", "SIZE gone.txt"):
                with self.assertRaises(ftplib.error_perm):
                    if cmd.startswith("RETR"):
                        ftp.retrbinary(cmd, lambda b: None)
                    else:
                        ftp.sendcmd(cmd)
        self.assertEqual(z.stop(), 0)
        text = read(log)
        for what in ("RETR [/missing.bin]", "CWD [nowhere]", "SIZE [/gone.txt]"):
            (line,) = [line for line in text.splitlines() if what in line]
            self.assertRegex(line, r" INFO .*ip=\[127\.0\.0\.1\] user=\[%s\] " % USER)
        self.assertNotRegex(text, r"(?m)^\S+ \S+ ERROR")
        self.assertRegex(text, r"INFO .*ftp service stopped\n")

    def test_sighup_takes_a_new_log_level(self):
        log = os.path.join(self.tmp, "zeld.log")
        z = self.start_zeld({"zeld": self.account(), "log": {"file": log, "level": "warn"}})

        def missing(name):
            with login(z.port) as ftp:
                with self.assertRaises(ftplib.error_perm):
                    ftp.sendcmd("SIZE " + name)

        missing("one.txt")
        z.sections["log"]["level"] = "info"
        write_ini(z.ini, z.sections)
        os.kill(z.proc.pid, signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "reload done" in read(log)), read(log))
        missing("two.txt")
        self.assertTrue(wait_for(lambda: "SIZE [/two.txt]" in read(log)), read(log))
        self.assertNotIn("SIZE [/one.txt]", read(log))
        self.assertIsNone(z.proc.poll())


if __name__ == "__main__":
    unittest.main()
