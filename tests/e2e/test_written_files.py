"""Files the server writes: the log, login and capture files are never
opened through a planted symlink or into another user's file, new ones are
private, only the serving process opens them, create_user_pwd keeps the
configuration private and otherwise as it was, and the umask setting gives
uploads and new directories their modes."""
import ftplib
import io
import os
import re
import stat
import subprocess
import time
import unittest

from zeldtest import SLOW, ZeldCase, run_zeld, write_ini

SECRET = b"root:$6$not-for-you:19000:0:99999:7:::\n"
NOBODY = 65534


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_exit(proc, timeout=30 * SLOW):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


class WrittenFilesCase(ZeldCase):
    def victim(self):
        """A root-only file outside anything the server should write."""
        path = os.path.join(self.tmp, "shadow")
        with open(path, "wb") as f:
            f.write(SECRET)
        os.chmod(path, 0o600)
        return path

    def shared_dir(self):
        """A folder every local user may write, like /tmp."""
        d = os.path.join(self.tmp, "shared")
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o1777)
        return d


class PlantedPathTest(WrittenFilesCase):
    def test_planted_log_and_login_paths_end_the_start(self):
        # (what is planted, which file, the reason the start names)
        def symlink(at, victim):
            os.symlink(victim, at)

        def dangling(at, victim):
            os.symlink(victim + ".new", at)

        def foreign(at, victim):
            with open(at, "wb") as f:
                f.write(b"theirs\n")
            os.chown(at, NOBODY, NOBODY)

        def hardlink(at, victim):
            os.link(victim, at)

        cases = [
            ("symlink", symlink, "log", "is a symbolic link"),
            ("dangling symlink", dangling, "log", "is a symbolic link"),
            ("other owner", foreign, "log", "is owned by another user"),
            ("hard link", hardlink, "log", "has more than one link"),
            ("symlink", symlink, "capture", None),
            ("symlink", symlink, "login", "is a symbolic link"),
            ("other owner", foreign, "login", "is owned by another user"),
        ]
        for name, plant, which, reason in cases:
            with self.subTest(plant=name, file=which):
                victim = self.victim()
                shared = self.shared_dir()
                at = os.path.join(shared, "zeld.pcap" if which == "capture" else "zeld-" + which)
                for p in (at, victim + ".new"):
                    if os.path.lexists(p):
                        os.unlink(p)
                plant(at, victim)
                before = read(at) if os.path.isfile(at) and not os.path.islink(at) else None
                sections = {"zeld": {"user": "u1", "passwd": "Pw1"}}
                if which == "login":
                    sections["login"] = {"login_file": at}
                else:
                    sections["log"] = {"level": "info", "file": at, "file_mode": "w"}
                z = self.start_zeld(sections, wait=False)
                rc = wait_exit(z.proc)
                out = z.output()
                self.assertIsNotNone(rc, "a refused file must end the start: " + out)
                self.assertNotEqual(rc, 0, out)
                if which == "log":
                    self.assertEqual(rc, 1, out)
                    self.assertIn("log file [%s]: %s" % (at, reason), out)
                elif which == "login":
                    self.assertIn("fopen %s error: %s" % (at, reason), out)
                else:
                    self.assertIn("pcap_dump_open [%s] failed: is a symbolic link" % at, out)
                self.assertEqual(read(victim), SECRET)
                self.assertEqual(mode_of(victim), 0o600)
                self.assertFalse(os.path.exists(victim + ".new"))
                if before is not None:
                    self.assertEqual(read(at), before)

    def test_a_file_of_the_account_served_as_is_its_own(self):
        # started as root with run_as_user=nobody: nobody's file is accepted
        log = os.path.join(self.shared_dir(), "zeld.log")
        with open(log, "wb") as f:
            f.write(b"from the last run\n")
        os.chown(log, NOBODY, NOBODY)
        z = self.start_zeld({"zeld": {"user": "u1", "passwd": "Pw1", "run_as_user": "nobody"},
                             "log": {"level": "info", "file": log, "file_mode": "a"}})
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", z.port, timeout=10 * SLOW)
            ftp.login("u1", "Pw1")
        self.assertEqual(z.stop(), 0)
        text = read(log)
        self.assertTrue(text.startswith(b"from the last run\n"), text[:200])
        self.assertGreater(len(text), len(b"from the last run\n"))

    def test_new_files_and_folders_are_private(self):
        logs = os.path.join(self.tmp, "var", "log", "zeld")
        login = os.path.join(self.tmp, "var", "lib", "zeld", "logins.txt")
        z = self.start_zeld({"zeld": {"user": "u1", "passwd": "Pw1"},
                             "log": {"level": "info", "file_dir": logs, "file": "zeld.log"},
                             "login": {"login_file": login}})
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", z.port, timeout=10 * SLOW)
            ftp.login("u1", "Pw1")
        self.assertEqual(z.stop(), 0)
        self.assertEqual(mode_of(os.path.join(logs, "zeld.log")), 0o640)
        self.assertEqual(mode_of(login), 0o600)
        self.assertIn(b"u1", read(login))
        for d in (os.path.join(self.tmp, "var"), os.path.join(self.tmp, "var", "log"), logs,
                  os.path.dirname(login)):
            self.assertEqual(mode_of(d), 0o750, d)

        # a folder that cannot be made: the start names the path and the reason
        blocker = os.path.join(self.tmp, "blocker")
        with open(blocker, "w") as f:
            f.write("a file, not a folder\n")
        z = self.start_zeld({"log": {"level": "info", "file": os.path.join(blocker, "zeld.log")}}, wait=False)
        self.assertEqual(wait_exit(z.proc), 1, z.output())
        self.assertIn("log file [%s/zeld.log]: Not a directory" % blocker, z.output())


class OnlyTheServerWritesTest(WrittenFilesCase):
    def test_other_invocations_leave_the_running_servers_log_alone(self):
        log = os.path.join(self.tmp, "logs", "zeld.log")
        z = self.start_zeld({"zeld": {"user": "u1", "passwd": "Pw1"},
                             "log": {"level": "dbg", "file": log, "file_mode": "w"}})
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", z.port, timeout=10 * SLOW)
            ftp.login("u1", "Pw1")
        deadline = time.time() + 10 * SLOW
        while time.time() < deadline and b"login_ok" not in read(log):
            time.sleep(0.05)
        before = read(log)
        self.assertIn(b"login_ok", before)
        ini = z.ini
        runs = [
            ("dump", ["-q", "-c", ini, "-p"], 0),
            ("action", ["-q", "-c", ini, "-s", "ver_cmp1=2", "-s", "ver_cmp2=1"], 1),
            ("command", ["-q", "-c", ini, "-e", "help"], None),
            ("second start", ["-q", "-c", ini], 1),
            ("-o naming the same file", ["-q", "-c", ini, "-p", "-o", log], 0),
        ]
        for name, args, status in runs:
            with self.subTest(run=name):
                r = run_zeld(args, cwd=self.tmp)
                if status is not None:
                    self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                now = read(log)
                self.assertTrue(now.startswith(before), "%s emptied the log:\n%r" % (name, now[:300]))
                before = now
        self.assertTrue(z.proc.poll() is None, z.output())
        self.assertEqual(z.stop(), 0)


class CreateUserPwdTest(WrittenFilesCase):
    def test_configuration_stays_private_and_as_it_was(self):
        # (case, the file, its mode, what it must be after ({U} and {P} the new
        # texts), the mode it must have after)
        cases = [
            ("keys present",
             b"; notes stay\n[zeld]\n# the port\nftp_server_port=2121\nuser = old\npasswd=old ; note\n\n[log]\nlevel=info\n",
             0o644,
             b"; notes stay\n[zeld]\n# the port\nftp_server_port=2121\nuser = {U}\npasswd={P}\n\n[log]\nlevel=info\n",
             0o640),
            ("keys missing, no final line feed", b"[log]\nlevel=info\n[zeld]\nftp_server_port=2121", 0o640,
             b"[log]\nlevel=info\n[zeld]\nftp_server_port=2121\nuser={U}\npasswd={P}\n", 0o640),
            ("CRLF lines", b"[zeld]\r\nuser=a\r\nftp_server_port=2121\r\n[login]\r\nlogin_fail_count=3\r\n", 0o600,
             b"[zeld]\r\nuser={U}\r\nftp_server_port=2121\r\npasswd={P}\r\n[login]\r\nlogin_fail_count=3\r\n", 0o600),
            ("no [zeld] section", b"[log]\nlevel=info\n", 0o666, b"[log]\nlevel=info\n[zeld]\nuser={U}\npasswd={P}\n",
             0o640),
            ("stricter stays", b"[zeld]\nuser=a\npasswd=b\n", 0o400, b"[zeld]\nuser={U}\npasswd={P}\n", 0o400),
        ]
        for name, text, before_mode, want, after_mode in cases:
            with self.subTest(case=name):
                ini = os.path.join(self.tmp, "zeld.ini")
                if os.path.exists(ini):
                    os.unlink(ini)
                with open(ini, "wb") as f:
                    f.write(text)
                os.chmod(ini, before_mode)
                r = run_zeld(["-q", "-c", ini, "-s", "create_user_pwd=1"], cwd=self.tmp)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                after = read(ini)
                self.assertEqual(mode_of(ini), after_mode)
                self.assertFalse(after.startswith(b"\xef\xbb\xbf"), "no byte-order mark")
                pattern = re.escape(want).replace(re.escape(b"{U}"), b"([0-9A-Za-z]{8,})")
                pattern = pattern.replace(re.escape(b"{P}"), b"([0-9A-Za-z]{8,})")
                m = re.fullmatch(pattern, after)
                self.assertIsNotNone(m, after)
                self.assertNotEqual(m.group(1), m.group(2))
                # the server reads what was written
                vals = run_zeld(["-q", "-c", ini, "-s", "conf_file=" + ini, "-s", "conf_get_key=zeld:user"],
                                cwd=self.tmp)
                self.assertEqual(vals.stdout.strip(), m.group(1).decode())
                # nothing was left beside it
                self.assertEqual(sorted(os.listdir(self.tmp)), ["zeld.ini"])


class UmaskTest(WrittenFilesCase):
    def upload_modes(self, umask):
        up = os.path.join(self.tmp, "up-" + umask.replace("0", "z"))
        os.makedirs(up)
        z = self.start_zeld({"zeld": {"user": "u1", "passwd": "Pw1", "umask": umask}})
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", z.port, timeout=10 * SLOW)
            ftp.login("u1", "Pw1")
            ftp.storbinary("STOR " + up + "/f.bin", io.BytesIO(b"x" * 1000))
            ftp.mkd(up + "/d")
        self.assertEqual(z.stop(), 0)
        return mode_of(up + "/f.bin"), mode_of(up + "/d")

    def test_default_mask_gives_uploads_0644_and_directories_0755(self):
        # the server sets its mask: the one it inherited does not count
        old = os.umask(0o077)
        try:
            for umask in ("022", ""):
                with self.subTest(umask=umask):
                    self.assertEqual(self.upload_modes(umask), (0o644, 0o755))
        finally:
            os.umask(old)

    def test_private_mask_gives_uploads_0600_and_directories_0700(self):
        self.assertEqual(self.upload_modes("077"), (0o600, 0o700))

    def test_a_mask_that_is_not_octal_ends_the_start(self):
        for bad in ("9", "0x22", "-1", "01000", "rw"):
            with self.subTest(umask=bad):
                z = self.start_zeld({"zeld": {"umask": bad}}, wait=False)
                rc = wait_exit(z.proc)
                self.assertEqual(rc, 1, z.output())
                self.assertIn("umask=[%s] is invalid" % bad, z.output())

    def test_dump_shows_the_mask(self):
        ini = os.path.join(self.tmp, "zeld.ini")
        write_ini(ini, {"zeld": {"umask": "027"}})
        r = run_zeld(["-q", "-p", "-c", ini], cwd=self.tmp)
        self.assertIn("ftpd_umask=027\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
