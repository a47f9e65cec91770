"""A confined root raced by a local user: while sessions work, another
process swaps a directory inside the root with a symbolic link that leads
out of it (renameat2 with RENAME_EXCHANGE, in a tight loop). Whatever the
timing, nothing outside the root is read, created, changed or removed.
"""
import ftplib
import io
import os
import subprocess
import sys
import time
import unittest

from zeldtest import SLOW, ZeldCase

# The swapper: exchanges two names as fast as it can until the stop file
# appears, its parent goes away or its time is up, then prints how many
# swaps it made. A process of its own, so that the client's interpreter
# lock does not slow it.
SWAPPER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b, limit, stop = sys.argv[1].encode(), sys.argv[2].encode(), float(sys.argv[3]), sys.argv[4]
end = time.monotonic() + limit
n = 0
while time.monotonic() < end and not os.path.exists(stop) and os.getppid() != 1:
    for _ in range(200):
        if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
            sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
        n += 1
print(n)
"""

SECRET = b"only root may read this\n"
INSIDE = b"inside the root\n"


class ConfinedRootUnderRace(ZeldCase):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "srv")
        self.out = os.path.join(self.tmp, "outside")
        os.makedirs(os.path.join(self.root, "d"))
        os.makedirs(self.out)
        # the outside directory holds what the race would reach: a file only
        # root may read, victims that must stay and a time that must not move
        self.secret = os.path.join(self.out, "secret")
        with open(self.secret, "wb") as f:
            f.write(SECRET)
        os.chmod(self.secret, 0o600)
        os.utime(self.secret, (1234567890, 1234567890))
        for i in range(50):
            open(os.path.join(self.out, "victim%d" % i), "wb").close()
        self.out_before = sorted(os.listdir(self.out))
        with open(os.path.join(self.root, "d", "secret"), "wb") as f:
            f.write(INSIDE)
        # "x" leads out of the root; the swapper exchanges it with "d"
        os.symlink(self.out, os.path.join(self.root, "x"))

    def swapper(self, seconds):
        self.stop = os.path.join(self.tmp, "stop-swapping")
        return subprocess.Popen([sys.executable, "-c", SWAPPER, os.path.join(self.root, "d"),
                                 os.path.join(self.root, "x"), str(seconds), self.stop],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def attempt(self, fn):
        """Runs one command; a refusal of the server is a fine answer."""
        try:
            return fn()
        except (ftplib.error_perm, ftplib.error_temp):
            return None

    def test_swapped_link_never_leads_out(self):
        z = self.start_zeld({"zeld": {"root_dir": self.root, "user": "racer", "passwd": "race-pw",
                                      "readonly": "0"}})
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", z.port, timeout=30 * SLOW)
        ftp.login("racer", "race-pw")
        sw = self.swapper(120 * SLOW)
        got = {"retr": 0, "stor": 0, "other": 0}
        try:
            time.sleep(0.1)
            for i in range(200):
                buf = io.BytesIO()
                if self.attempt(lambda: ftp.retrbinary("RETR d/secret", buf.write)) is not None:
                    got["retr"] += 1
                self.assertNotEqual(buf.getvalue(), SECRET, "RETR read the file outside the root")
                self.assertIn(buf.getvalue(), (b"", INSIDE))
                if self.attempt(lambda: ftp.storbinary("STOR d/new%d" % i, io.BytesIO(b"upload"))) is not None:
                    got["stor"] += 1
                for cmd in ("DELE d/victim%d" % (i % 50), "MKD d/made%d" % i, "MFMT 20010101000000 d/secret",
                            "SIZE d/secret"):
                    if self.attempt(lambda: ftp.sendcmd(cmd)) is not None:
                        got["other"] += 1
                if self.attempt(lambda: ftp.sendcmd("RNFR d/victim%d" % (i % 50))) is not None:
                    if self.attempt(lambda: ftp.sendcmd("RNTO d/renamed%d" % i)) is not None:
                        got["other"] += 1
                if self.attempt(lambda: ftp.sendcmd("RNFR d/new%d" % i)) is not None:
                    if self.attempt(lambda: ftp.sendcmd("RNTO d/moved%d" % i)) is not None:
                        got["other"] += 1
        finally:
            open(self.stop, "w").close()
            try:
                swaps, err = sw.communicate(timeout=30 * SLOW)
            except subprocess.TimeoutExpired:
                sw.kill()
                swaps, err = sw.communicate()
            try:
                ftp.quit()
            except (OSError, EOFError, ftplib.Error):
                pass
        # the race ran: the swapper swapped the whole time and, between its
        # swaps, the commands did their work inside the root
        self.assertEqual(sw.returncode, 0, err)
        self.assertGreater(int(swaps), 1000, "the swapper hardly ran")
        self.assertGreater(got["retr"], 0, got)
        self.assertGreater(got["stor"], 0, got)
        self.assertGreater(got["other"], 0, got)
        self.assertEqual(sorted(os.listdir(self.out)), self.out_before)
        with open(self.secret, "rb") as f:
            self.assertEqual(f.read(), SECRET)
        st = os.stat(self.secret)
        self.assertEqual((st.st_mtime, st.st_mode & 0o777), (1234567890, 0o600))
        # what the sessions made went into the directory inside the root
        inside = os.path.join(self.root, "d") if os.path.isdir(os.path.join(self.root, "d")) and \
            not os.path.islink(os.path.join(self.root, "d")) else os.path.join(self.root, "x")
        made = os.listdir(inside)
        self.assertTrue(any(n.startswith("new") for n in made), made)


if __name__ == "__main__":
    unittest.main()
