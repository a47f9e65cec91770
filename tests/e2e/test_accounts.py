"""Accounts of the users file against the real zeld and real clients:
hashes made by mkpasswd and openssl passwd, several accounts at once each in
its own root (ftplib, curl, lftp), rights held command by command, an
upload into a missing folder, the refusals at login (disabled, allow_from,
max_sessions), and accounts changed while the server runs (the -s actions,
the shell's user command, SIGHUP)."""
import ftplib
import io
import os
import re
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

from zeldtest import SLOW, ZeldCase, free_port, run_zeld, write_ini

HOST = "127.0.0.1"
T = 20 * SLOW


def mkpasswd(method, password):
    return subprocess.run(["mkpasswd", "-m", method, "-s"], input=password, capture_output=True, text=True,
                          check=True).stdout.strip()


def openssl_passwd6(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, capture_output=True, text=True,
                          check=True).stdout.strip()


def read(path):
    with open(path) as f:
        return f.read()


def reply_code(fn, *args):
    """The reply code of an ftplib call: its own reply, or the refusal's."""
    try:
        r = fn(*args)
    except ftplib.all_errors as e:
        return str(e)[:3]
    return r[:3] if isinstance(r, str) else "ok"


def upload_code(f, cmd, data, blocksize=8192):
    """The reply code of an upload. A server that stops an upload closes the
    data connection while the client still sends: the client's write then
    fails, and the reply waits on the control connection."""
    try:
        return f.storbinary(cmd, io.BytesIO(data), blocksize)[:3]
    except ftplib.Error as e:
        return str(e)[:3]
    except OSError:
        try:
            return f.getresp()[:3]
        except ftplib.Error as e:
            return str(e)[:3]


class AccountsCase(ZeldCase):
    """A server with the one account "spec" and a users file of four
    accounts, each with its own root."""

    PASSWORDS = {"alice": "Alice-pw1", "bob": "Bob pw 2", "carol": "Carol:pw3", "dave": "Dave-pw4"}

    def setUp(self):
        super().setUp()
        self.srv = os.path.join(self.tmp, "srv")
        os.makedirs(self.srv)
        with open(os.path.join(self.srv, "server.txt"), "w") as f:
            f.write("server root\n")
        self.roots = {}
        for name in self.PASSWORDS:
            root = os.path.join(self.tmp, "home", name)
            os.makedirs(os.path.join(root, "sub"))
            with open(os.path.join(root, "mine.txt"), "w") as f:
                f.write("%s's file\n" % name)
            self.roots[name] = root
        self.users = os.path.join(self.tmp, "users.ini")

    def write_users(self, extra=None):
        """alice: yescrypt, every right; bob: SHA-512, readonly; carol:
        bcrypt, new files only; dave: yescrypt, defaults (list, read,
        overwrite)."""
        p = self.PASSWORDS
        accounts = {
            "defaults": {"rights": "list,read,overwrite"},
            "alice": {"passwd": mkpasswd("yescrypt", p["alice"]), "rights": "all"},
            "bob": {"passwd": openssl_passwd6(p["bob"]), "readonly": "1", "rights": "all"},
            "carol": {"passwd": mkpasswd("bcrypt", p["carol"]), "rights": "list,write"},
            "dave": {"passwd": mkpasswd("yescrypt", p["dave"])},
        }
        for name, root in self.roots.items():
            accounts[name]["root_dir"] = root
        for name, kv in (extra or {}).items():
            accounts.setdefault(name, {}).update(kv)
        with open(self.users, "w") as f:
            f.write("# accounts of the e2e test\n")
        with open(self.users, "a") as f:
            for sec, kv in accounts.items():
                f.write("[%s]\n" % sec)
                for k, v in kv.items():
                    f.write("%s=%s\n" % (k, v))

    def start(self, extra_users=None, shell=False):
        self.write_users(extra_users)
        sections = {"zeld": {"users_file": self.users, "root_dir": self.srv, "user": "spec", "passwd": "SpecPw77"},
                    # the refusals below must not lock the test's address out
                    "login": {"login_fail_count": "0"}}
        if shell:
            self.shell_port = free_port()
            sections["debug"] = {"shell_server_port": str(self.shell_port), "shell_server_addr": HOST,
                                 "debug_pipe_dir": os.path.join(self.tmp, "run")}
        self.z = self.start_zeld(sections)
        return self.z

    def ftp(self, user, password=None):
        f = ftplib.FTP()
        f.connect(HOST, self.z.port, timeout=T)
        f.login(user, self.PASSWORDS.get(user, "") if password is None else password)
        self.addCleanup(f.close)
        return f

    def login_reply(self, user, password):
        f = ftplib.FTP()
        f.connect(HOST, self.z.port, timeout=T)
        try:
            return f.login(user, password)[:3]
        except ftplib.all_errors as e:
            return str(e)[:3]
        finally:
            f.close()

    def wait_log(self, text, count=1, timeout=10 * SLOW):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.z.output().count(text) >= count:
                return
            time.sleep(0.05)
        self.fail("no %d x %r in:\n%s" % (count, text, self.z.output()))

    def wait_closed(self, f, timeout=10 * SLOW):
        """The session's control connection ends within the time."""
        deadline = time.time() + timeout
        while True:
            try:
                f.voidcmd("NOOP")
            except ftplib.all_errors:
                return
            self.assertLess(time.time(), deadline, "the session goes on")
            time.sleep(0.1)


class LoginAndRoots(AccountsCase):
    def test_accounts_at_once_each_in_its_own_root(self):
        self.start()
        sessions = {name: self.ftp(name) for name in self.PASSWORDS}
        spec = self.ftp("spec", "SpecPw77")
        for name, f in sessions.items():
            with self.subTest(account=name):
                self.assertEqual(sorted(f.nlst()), ["mine.txt", "sub"])
                if name != "carol":  # carol may not download
                    got = io.BytesIO()
                    f.retrbinary("RETR mine.txt", got.write)
                    self.assertEqual(got.getvalue(), ("%s's file\n" % name).encode())
                # the root is the top: nothing above it is reachable
                f.cwd("..")
                self.assertEqual(f.pwd(), "/")
                self.assertEqual(sorted(f.nlst()), ["mine.txt", "sub"])
                self.assertEqual(reply_code(f.size, "../../srv/server.txt"), "550")
        # the one account of zeld:user works beside them, in the server's root
        self.assertEqual(spec.nlst(), ["server.txt"])

        # other clients: curl lists alice's root, lftp fetches bob's file
        r = subprocess.run(["curl", "-s", "--max-time", str(T), "--user", "alice:" + self.PASSWORDS["alice"],
                            "ftp://%s:%d/" % (HOST, self.z.port)], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("mine.txt", r.stdout)
        self.assertNotIn("server.txt", r.stdout)
        out = os.path.join(self.tmp, "bob-got.txt")
        r = subprocess.run(["lftp", "-u", "bob," + self.PASSWORDS["bob"], "-e",
                            "set net:max-retries 1; set net:timeout %d; get mine.txt -o %s; bye" % (T, out),
                            "ftp://%s:%d" % (HOST, self.z.port)], capture_output=True, text=True, timeout=3 * T)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(read(out), "bob's file\n")

    def test_names_cannot_be_probed_and_wrong_passwords_fail(self):
        self.start()
        s = socket.create_connection((HOST, self.z.port), timeout=T)
        self.addCleanup(s.close)
        rf = s.makefile("rb")
        rf.readline()
        for name in ("alice", "nosuchuser", "spec", "Alice"):
            s.sendall(b"USER " + name.encode() + b"\r\n")
            self.assertEqual(rf.readline()[:4], b"331 ", name)
        rows = [("alice", "Alice-pw2"), ("alice", ""), ("Alice", "Alice-pw1"), ("nosuchuser", "Alice-pw1"),
                ("spec", "Alice-pw1"), ("alice", mkpasswd("yescrypt", "Alice-pw1"))]
        for user, pw in rows:
            with self.subTest(user=user, pw=pw):
                self.assertEqual(self.login_reply(user, pw), "530")
        self.assertEqual(self.login_reply("carol", "Carol:pw3"), "230")

    def test_refusals_say_why(self):
        self.start({"dave": {"disabled": "1"}, "carol": {"allow_from": "10.0.0.0/8"},
                    "bob": {"deny_from": "127.0.0.0/8"}, "alice": {"max_sessions": "2"}})
        # the right password, refused all the same, with the reason logged
        self.assertEqual(self.login_reply("dave", self.PASSWORDS["dave"]), "530")
        self.wait_log("user [dave] refused: the account is disabled")
        self.assertEqual(self.login_reply("carol", self.PASSWORDS["carol"]), "530")
        self.wait_log("user [carol] refused: the address is not allowed")
        self.assertEqual(self.login_reply("bob", self.PASSWORDS["bob"]), "530")
        self.wait_log("user [bob] refused: the address is not allowed")

        first, second = self.ftp("alice"), self.ftp("alice")
        self.assertEqual(self.login_reply("alice", self.PASSWORDS["alice"]), "421")
        self.wait_log("user [alice] refused: max_sessions=2 reached")
        # a second PASS logs in anew in the same place
        self.assertEqual(second.sendcmd("PASS " + self.PASSWORDS["alice"])[:3], "230")
        # a session that ends gives its place back
        first.quit()
        deadline = time.time() + 10 * SLOW
        while self.login_reply("alice", self.PASSWORDS["alice"]) != "230":
            self.assertLess(time.time(), deadline, "the ended session kept its place")
            time.sleep(0.1)
        self.assertEqual(second.pwd(), "/")

    def test_anonymous_beside_the_accounts(self):
        # no zeld:user: anonymous sessions stay read-only in the server's
        # root, the accounts keep their own rights
        self.write_users()
        self.z = self.start_zeld({"zeld": {"users_file": self.users, "root_dir": self.srv},
                                  "login": {"login_fail_count": "0"}})
        anon = self.ftp("anonymous", "x@y")
        self.assertEqual(anon.nlst(), ["server.txt"])
        self.assertEqual(reply_code(anon.storbinary, "STOR x.txt", io.BytesIO(b"x")), "550")
        alice = self.ftp("alice")
        self.assertEqual(reply_code(alice.storbinary, "STOR x.txt", io.BytesIO(b"x")), "226")
        self.assertTrue(os.path.exists(os.path.join(self.roots["alice"], "x.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.srv, "x.txt")))

    def test_users_file_with_clear_text_is_refused_at_start(self):
        with open(self.users, "w") as f:
            f.write("[alice]\nroot_dir=/tmp\n\npasswd=Alice-pw1\n")
        ini = os.path.join(self.tmp, "zeld.ini")
        write_ini(ini, {"zeld": {"users_file": self.users, "ftp_server_port": str(free_port()),
                                 "ftp_server_addr": HOST}})
        r = run_zeld(["-q", "-c", ini], timeout=T)
        self.assertNotEqual(r.returncode, 0)
        out = r.stdout + r.stderr
        self.assertIn("%s:4: account [alice]: passwd is not a crypt(3) hash" % self.users, out)
        self.assertNotIn("Alice-pw1", out)


class Rights(AccountsCase):
    def put(self, f, name, data=b"new\n", cmd="STOR"):
        return reply_code(f.storbinary, "%s %s" % (cmd, name), io.BytesIO(data))

    def test_rights_command_by_command(self):
        self.start()
        ok = {"LIST": "ok", "RETR": "226", "STOR new": "226", "STOR over": "226", "APPE": "226",
              "DELE": "250", "RNFR": "350", "MKD": "257", "RMD": "250", "MFMT": "213"}
        no = "550"
        # account: the replies that differ from ok
        table = {
            "alice": {},
            "bob": {"STOR new": no, "STOR over": no, "APPE": no, "DELE": no, "RNFR": no, "MKD": no, "RMD": no,
                    "MFMT": no},
            "carol": {"RETR": no, "STOR over": no, "APPE": no, "DELE": no, "RNFR": no, "MKD": no, "RMD": no,
                      "MFMT": no},
            "dave": {"STOR new": no, "APPE": no, "DELE": no, "RNFR": no, "MKD": no, "RMD": no, "MFMT": no},
        }
        for name, differs in table.items():
            root = self.roots[name]
            for n in ("over.txt", "gone.txt", "from.txt"):
                with open(os.path.join(root, n), "w") as fh:
                    fh.write("old\n")
            os.makedirs(os.path.join(root, "empty"))
            before = {p: read(os.path.join(root, p)) for p in ("over.txt", "gone.txt", "from.txt")}
            f = self.ftp(name)
            got = {
                "LIST": reply_code(f.nlst),
                "RETR": reply_code(f.retrbinary, "RETR mine.txt", lambda b: None),
                "STOR new": self.put(f, "new.txt"),
                "STOR over": self.put(f, "over.txt"),
                "APPE": self.put(f, "over.txt", b"more\n", "APPE"),
                "DELE": reply_code(f.delete, "gone.txt"),
                "RNFR": reply_code(f.sendcmd, "RNFR from.txt"),
                "MKD": reply_code(f.sendcmd, "MKD made"),
                "RMD": reply_code(f.rmd, "empty"),
                "MFMT": reply_code(f.sendcmd, "MFMT 20200102030405 mine.txt"),
            }
            want = dict(ok, **differs)
            with self.subTest(account=name):
                self.assertEqual(got, want)
                refused = {k for k, v in want.items() if v == no}
                # nothing changed where the command was refused
                if "STOR new" in refused:
                    self.assertFalse(os.path.exists(os.path.join(root, "new.txt")))
                if "STOR over" in refused and "APPE" in refused:
                    self.assertEqual(read(os.path.join(root, "over.txt")), before["over.txt"])
                if "DELE" in refused:
                    self.assertTrue(os.path.exists(os.path.join(root, "gone.txt")))
                if "MKD" in refused:
                    self.assertFalse(os.path.exists(os.path.join(root, "made")))
                if "RMD" in refused:
                    self.assertTrue(os.path.isdir(os.path.join(root, "empty")))
                if "MFMT" in refused:
                    self.assertGreater(os.stat(os.path.join(root, "mine.txt")).st_mtime, 1600000000)
                if not refused:
                    self.assertEqual(read(os.path.join(root, "over.txt")), "new\nmore\n")

    def test_upload_into_a_missing_folder_needs_mkdir(self):
        self.start()
        carol = self.ftp("carol")
        self.assertEqual(self.put(carol, "nofolder/x.txt"), "553")
        self.assertFalse(os.path.exists(os.path.join(self.roots["carol"], "nofolder")))
        # into a folder that is there: a new file is hers to make
        self.assertEqual(self.put(carol, "sub/x.txt"), "226")
        alice = self.ftp("alice")
        self.assertEqual(self.put(alice, "deep/er/x.txt"), "226")
        self.assertTrue(os.path.isfile(os.path.join(self.roots["alice"], "deep", "er", "x.txt")))


class Managed(AccountsCase):
    def zeld_s(self, *settings, input=""):
        args = ["-q", "-c", self.z.ini if hasattr(self, "z") else self.ini]
        for s in settings:
            args += ["-s", s]
        return run_zeld(args, input=input, timeout=T)

    def shell(self, cmd):
        r = run_zeld(["-q", "-c", self.z.ini, "-e", cmd], timeout=T)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_actions_on_the_file(self):
        self.write_users()
        self.ini = os.path.join(self.tmp, "zeld.ini")
        write_ini(self.ini, {"zeld": {"users_file": self.users}})
        r = self.zeld_s("user_add=erin", input="Erin pw 5\n")
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        r = self.zeld_s("user_add=frank")  # no password given: one is made and shown once
        self.assertEqual(r.returncode, 0, r.stderr)
        made = r.stdout.strip()
        self.assertRegex(made, r"^[0-9A-Za-z]{20}$")
        for bad in ("user_add=erin", "user_add=a:b", "user_passwd=nobody", "user_del=nobody"):
            with self.subTest(setting=bad):
                self.assertEqual(self.zeld_s(bad, input="x\n").returncode, 1)
        r = self.zeld_s("user_list=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        names = [l.split()[0] for l in r.stdout.splitlines()]
        self.assertEqual(names, ["alice", "bob", "carol", "dave", "erin", "frank"])
        self.assertIn("bob root_dir=%s rights=list,read" % self.roots["bob"], r.stdout)
        self.assertNotIn("$", r.stdout)  # no hash is shown
        self.assertEqual(self.zeld_s("user_del=frank").returncode, 0)

        text = read(self.users)
        self.assertIn("# accounts of the e2e test", text)
        self.assertNotIn("[frank]", text)
        self.assertNotIn("Erin pw 5", text)
        self.assertRegex(text, r"\[erin\]\npasswd=\$y\$")
        self.assertEqual(stat.S_IMODE(os.stat(self.users).st_mode), 0o600)
        self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n.startswith("users.ini")),
                         ["users.ini", "users.ini.lock"])
        # without a users file the actions say so
        write_ini(self.ini, {"zeld": {}})
        r = self.zeld_s("user_list=1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no users file", r.stdout + r.stderr)

    def test_changes_reach_the_running_server(self):
        self.start(shell=True)
        # the shell: a new account serves at once, with the password shown once
        out = self.shell("user add erin")
        m = re.search(r"erin password: ([0-9A-Za-z]{20})", out)
        self.assertTrue(m, out)
        self.assertEqual(self.login_reply("erin", m.group(1)), "230")
        self.assertIn("erin root_dir= rights=list,read,overwrite sessions=", self.shell("user list"))

        # a password changed with -s takes effect on SIGHUP, not before
        alice = self.ftp("alice")
        r = run_zeld(["-q", "-c", self.z.ini, "-s", "user_passwd=alice"], input="Alice-new\n", timeout=T)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.login_reply("alice", "Alice-pw1"), "230")
        reloads = self.z.output().count("reloaded: 5 accounts")
        self.z.proc.send_signal(signal.SIGHUP)
        self.wait_log("reloaded: 5 accounts", reloads + 1)
        self.assertEqual(self.login_reply("alice", "Alice-pw1"), "530")
        self.assertEqual(self.login_reply("alice", "Alice-new"), "230")
        self.assertEqual(alice.pwd(), "/")  # a password change leaves the session alone

        # a deleted account's session ends, and the name no longer logs in
        self.assertIn("alice deleted", self.shell("user del alice"))
        self.wait_log("user [alice] was deleted: its session ends")
        self.wait_closed(alice)
        self.assertEqual(self.login_reply("alice", "Alice-new"), "530")

        # disabled by hand in the file, then "user reload": bob's session ends
        bob = self.ftp("bob")
        with open(self.users, "a") as fh:
            fh.write("[zed]\npasswd=%s\n" % openssl_passwd6("Zed-pw"))
        text = read(self.users).replace("[bob]\n", "[bob]\ndisabled=1\n")
        with open(self.users, "w") as fh:
            fh.write(text)
        self.assertIn("users file reloaded", self.shell("user reload"))
        self.wait_log("user [bob] was disabled: its session ends")
        self.wait_closed(bob)
        self.assertEqual(self.login_reply("zed", "Zed-pw"), "230")

        # a broken file is refused and the accounts stay
        with open(self.users, "a") as fh:
            fh.write("[mallory]\npasswd=clear-text\n")
        self.assertIn("error: the users file was refused", self.shell("user reload"))
        self.assertEqual(self.login_reply("carol", self.PASSWORDS["carol"]), "230")



class Quotas(AccountsCase):
    KIB = 1024

    def usage_on_disk(self, root):
        total = files = 0
        for d, _, names in os.walk(root):
            for n in names:
                total += os.lstat(os.path.join(d, n)).st_size
                files += 1
        return total, files

    def test_parallel_uploads_delete_append_and_restart(self):
        root = self.roots["dave"]
        with open(os.path.join(root, "sub", "seed.bin"), "wb") as f:
            f.write(b"s" * (20 * self.KIB))
        # dave's root holds mine.txt (11 bytes) and the seed: 20491 bytes, 2 files
        extra = {"dave": {"rights": "all", "quota_bytes": "100K", "quota_files": "6"}}
        self.start(extra)

        # four sessions of one account upload 40 KiB each at once: the quota
        # lets at most two through, the others stop with 552 and leave nothing
        def upload(i, out):
            f = self.ftp("dave")
            out[i] = upload_code(f, "STOR up%d.bin" % i, b"u" * (40 * self.KIB), 4096)
        results = [None] * 4
        threads = [threading.Thread(target=upload, args=(i, results)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(3 * T)
        self.assertTrue(all(r in ("226", "552") for r in results), results)
        good = [i for i, r in enumerate(results) if r == "226"]
        self.assertTrue(1 <= len(good) <= 2, results)
        for i in range(4):
            path = os.path.join(root, "up%d.bin" % i)
            if i in good:
                self.assertEqual(os.path.getsize(path), 40 * self.KIB)
            else:
                self.assertFalse(os.path.exists(path), "partial upload %d left behind" % i)
        used, files = self.usage_on_disk(root)
        self.assertLessEqual(used, 100 * self.KIB)

        f = self.ftp("dave")
        self.assertEqual(upload_code(f, "STOR big.bin", b"b" * (100 * self.KIB - used + 1)), "552")
        self.assertFalse(os.path.exists(os.path.join(root, "big.bin")))
        # a delete gives the space back
        f.delete("up%d.bin" % good[0])
        self.assertEqual(reply_code(f.storbinary, "STOR up-again.bin", io.BytesIO(b"a" * (40 * self.KIB))), "226")
        # an append past the quota is cut back to the file as it was
        used, files = self.usage_on_disk(root)
        self.assertEqual(upload_code(f, "APPE mine.txt", b"x" * (100 * self.KIB)), "552")
        self.assertEqual(read(os.path.join(root, "mine.txt")), "dave's file\n")
        # the files quota: new files up to 6 in all, then 552 before any data
        made = []
        while files < 6:
            made.append("n%d.txt" % files)
            self.assertEqual(reply_code(f.storbinary, "STOR " + made[-1], io.BytesIO(b"n")), "226")
            files += 1
        self.assertEqual(reply_code(f.storbinary, "STOR one-more.txt", io.BytesIO(b"n")), "552")
        self.assertFalse(os.path.exists(os.path.join(root, "one-more.txt")))
        # replacing a file makes no new one
        self.assertEqual(reply_code(f.storbinary, "STOR " + made[-1], io.BytesIO(b"m")), "226")
        f.quit()

        # across a restart the usage is counted again from the disk
        self.z.stop()
        used, files = self.usage_on_disk(root)
        self.z = self.start_zeld(self.z.sections)
        f = self.ftp("dave")
        self.wait_log("user [dave] usage: %d bytes, %d files" % (used, files))
        self.assertEqual(reply_code(f.storbinary, "STOR again.txt", io.BytesIO(b"n")), "552")
        f.delete(made[0])
        self.assertEqual(reply_code(f.storbinary, "STOR again.txt", io.BytesIO(b"n")), "226")


class AnonUpload(ZeldCase):
    def test_anonymous_upload_folder(self):
        srv = os.path.join(self.tmp, "srv")
        incoming = os.path.join(srv, "incoming")
        os.makedirs(incoming)
        with open(os.path.join(srv, "server.txt"), "w") as f:
            f.write("public\n")
        z = self.start_zeld({"zeld": {"root_dir": srv, "anon_upload_dir": "/incoming/"}})
        f = ftplib.FTP()
        f.connect(HOST, z.port, timeout=T)
        f.login("anonymous", "x@y")
        self.addCleanup(f.close)

        def put(name, cmd="STOR", data=b"upload\n"):
            return reply_code(f.storbinary, "%s %s" % (cmd, name), io.BytesIO(data))

        self.assertEqual(put("incoming/new.txt"), "226")
        self.assertEqual(read(os.path.join(incoming, "new.txt")), "upload\n")
        rows = [
            ("STOR over", put("incoming/new.txt", data=b"other\n"), "550"),
            ("APPE", put("incoming/new.txt", "APPE"), "550"),
            ("STOR no folder", put("incoming/sub/x.txt"), "553"),
            ("STOR outside", put("elsewhere.txt"), "550"),
            ("RETR", reply_code(f.retrbinary, "RETR incoming/new.txt", lambda b: None), "550"),
            ("NLST", reply_code(f.nlst, "incoming"), "550"),
            ("SIZE", reply_code(f.sendcmd, "SIZE incoming/new.txt"), "550"),
            ("DELE", reply_code(f.delete, "incoming/new.txt"), "550"),
            ("RETR outside", reply_code(f.retrbinary, "RETR server.txt", lambda b: None), "226"),
        ]
        for what, got, want in rows:
            with self.subTest(command=what):
                self.assertEqual(got, want)
        # inside the folder a bare listing is refused too
        f.cwd("incoming")
        self.assertEqual(reply_code(f.nlst), "550")
        self.assertEqual(read(os.path.join(incoming, "new.txt")), "upload\n")
        self.assertEqual(sorted(os.listdir(incoming)), ["new.txt"])
        self.assertEqual(sorted(os.listdir(srv)), ["incoming", "server.txt"])


if __name__ == "__main__":
    unittest.main()
