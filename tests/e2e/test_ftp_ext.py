"""Machine-readable listings, modification times, large offsets, the passive
address for NAT, the confined root, anonymous read-only access and the
per-address connection limit, driven by Python's ftplib against the real
zeld executable."""
import calendar
import ftplib
import io
import os
import socket
import time
import unittest

from zeldtest import SLOW, ZeldCase

FIVE_GIB = 5 * 1024 ** 3
ALL_FACTS = ["type", "size", "modify", "perm", "unix.mode", "unique"]


def connect(port, host="127.0.0.1"):
    ftp = ftplib.FTP()
    ftp.connect(host, port, timeout=20 * SLOW)
    return ftp


def login(port):
    ftp = connect(port)
    ftp.login("anonymous", "x@y")
    return ftp


def utc_stamp(t):
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(t))


class ExtCase(ZeldCase):
    """A served tree under the temporary directory and one server per test."""

    sections = {}
    anon = {"anon_readonly": "0"}

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "srv")
        os.mkdir(self.root)

    def start(self, **zeld):
        sections = {k: dict(v) for k, v in self.sections.items()}
        # anonymous sessions here change files: writable only when asked
        # (AnonymousReadOnlyTest keeps the default)
        sections.setdefault("zeld", {}).update(self.anon, **zeld)
        self.zeld = self.start_zeld(sections)
        return self.zeld

    def ftp(self):
        ftp = login(self.zeld.port)
        self.addCleanup(ftp.close)
        return ftp

    def put(self, rel, data=b"", mode=0o644):
        path = os.path.join(self.root, rel)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path


class MachineListingTest(ExtCase):
    def test_mlsd_file_directory_and_links(self):
        self.put("a.txt", b"hello", 0o640)
        os.mkdir(os.path.join(self.root, "sub"), 0o750)
        os.symlink("a.txt", os.path.join(self.root, "ln"))
        os.symlink("missing", os.path.join(self.root, "dangling"))
        mtime = calendar.timegm((2021, 3, 4, 5, 6, 7))
        os.utime(os.path.join(self.root, "a.txt"), (mtime, mtime))
        self.start()
        ftp = self.ftp()
        ftp.cwd(self.root)
        entries = dict(ftp.mlsd(facts=ALL_FACTS))
        st = os.stat(os.path.join(self.root, "a.txt"))
        a = entries["a.txt"]
        self.assertEqual((a["type"], a["size"], a["modify"], a["unix.mode"]),
                         ("file", "5", "20210304050607", "0640"))
        self.assertEqual(a["unique"], "%xU%x" % (st.st_dev, st.st_ino))
        self.assertIn("r", a["perm"])
        sub = entries["sub"]
        self.assertEqual((sub["type"], sub["unix.mode"]), ("dir", "0750"))
        self.assertNotIn("size", sub)
        self.assertTrue({"e", "l"} <= set(sub["perm"]), sub)
        # a link that resolves shows what it leads to, a dangling one is a link
        self.assertEqual((entries["ln"]["type"], entries["ln"]["unique"]), ("file", a["unique"]))
        self.assertEqual(entries["dangling"]["type"], "OS.unix=symlink")
        self.assertEqual((entries["."]["type"], entries[".."]["type"]), ("cdir", "pdir"))
        self.assertEqual(len(entries), 6, entries)

        # without OPTS MLST the four starred facts are shown
        ftp2 = self.ftp()
        lines = []
        ftp2.retrlines("MLSD " + self.root, lines.append)
        line = [l for l in lines if l.endswith(" a.txt")][0]
        self.assertEqual(line, "type=file;size=5;modify=20210304050607;perm=%s; a.txt" % a["perm"])
        self.assertIn(" MLST type*;size*;modify*;perm*;unix.mode;unique;", ftp2.sendcmd("FEAT").splitlines())
        self.assertEqual(ftp2.sendcmd("OPTS MLST unique;type;nonsense;"), "200 MLST OPTS type;unique;")
        self.assertIn(" MLST type*;size;modify;perm;unix.mode;unique*;", ftp2.sendcmd("FEAT").splitlines())

    def test_mlst_and_mlsd_failures(self):
        self.put("a.txt", b"12345")
        self.start()
        ftp = self.ftp()
        ftp.cwd(self.root)
        lines = ftp.sendcmd("MLST a.txt").splitlines()
        self.assertEqual(lines[0], "250-Listing %s/a.txt" % self.root)
        self.assertTrue(lines[1].startswith(" type=file;size=5;modify="), lines)
        self.assertTrue(lines[1].endswith("; %s/a.txt" % self.root), lines)
        self.assertEqual(lines[2], "250 End")
        self.assertIn("type=cdir;", ftp.sendcmd("MLST").splitlines()[1])
        for cmd, code in (("MLST nothere", "550"), ("MLSD a.txt", "501"), ("MLSD nothere", "550")):
            with self.subTest(cmd):
                with self.assertRaises(ftplib.error_perm) as cm:
                    if cmd.startswith("MLSD"):
                        ftp.retrlines(cmd, lambda l: None)
                    else:
                        ftp.sendcmd(cmd)
                self.assertTrue(str(cm.exception).startswith(code), cm.exception)
        # the session goes on with a working data channel
        self.assertEqual(sorted(name for name, _ in ftp.mlsd()), [".", "..", "a.txt"])

    def test_mfmt_and_mdtm_set_the_modification_time(self):
        path = self.put("a.txt", b"x")
        self.start()
        ftp = self.ftp()
        ftp.cwd(self.root)
        self.assertEqual(ftp.sendcmd("MFMT 20200102030405 a.txt"), "213 Modify=20200102030405; a.txt")
        self.assertEqual(ftp.sendcmd("MDTM a.txt"), "213 20200102030405")
        self.assertEqual(os.stat(path).st_mtime, calendar.timegm((2020, 1, 2, 3, 4, 5)))
        self.assertEqual(ftp.sendcmd("MDTM 19991231235959 a.txt"), "213 Modify=19991231235959; a.txt")
        self.assertEqual(ftp.sendcmd("MDTM a.txt"), "213 19991231235959")
        for cmd, code in (("MFMT 20201302030405 a.txt", "501"), ("MFMT 20200102030405", "501"),
                          ("MFMT 20200102030405 nothere", "550")):
            with self.subTest(cmd):
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.sendcmd(cmd)
                self.assertTrue(str(cm.exception).startswith(code), cm.exception)

    def test_mfmt_is_refused_in_read_only_mode(self):
        path = self.put("a.txt", b"x")
        before = os.stat(path).st_mtime
        self.start(readonly="1")
        ftp = self.ftp()
        ftp.cwd(self.root)
        for cmd in ("MFMT 20200102030405 a.txt", "MDTM 20200102030405 a.txt"):
            with self.subTest(cmd):
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.sendcmd(cmd)
                self.assertEqual(str(cm.exception), "550 no perm.")
        self.assertEqual(os.stat(path).st_mtime, before)


class LargeOffsetTest(ExtCase):
    def test_size_and_restart_beyond_four_gib(self):
        path = os.path.join(self.root, "sparse.bin")
        with open(path, "wb") as f:
            f.truncate(FIVE_GIB - 5)
            f.seek(FIVE_GIB - 5)
            f.write(b"HELLO")
        self.start()
        ftp = self.ftp()
        ftp.cwd(self.root)
        ftp.voidcmd("TYPE I")
        self.assertEqual(ftp.size("sparse.bin"), FIVE_GIB)
        self.assertEqual(ftp.sendcmd("REST %d" % (FIVE_GIB - 3)),
                         "350 Restart position accepted (%d)." % (FIVE_GIB - 3))
        out = bytearray()
        self.assertEqual(ftp.retrbinary("RETR sparse.bin", out.extend, rest=FIVE_GIB - 3), "226 Transfer complete.")
        self.assertEqual(bytes(out), b"LLO")
        # an upload resumed beyond 4 GiB writes at that offset
        with open(os.path.join(self.root, "up.bin"), "wb") as f:
            f.truncate(FIVE_GIB)
        self.assertEqual(ftp.storbinary("STOR up.bin", io.BytesIO(b"TAIL"), rest=FIVE_GIB), "226 Transfer complete.")
        self.assertEqual(os.path.getsize(os.path.join(self.root, "up.bin")), FIVE_GIB + 4)
        with open(os.path.join(self.root, "up.bin"), "rb") as f:
            f.seek(FIVE_GIB)
            self.assertEqual(f.read(), b"TAIL")

    def test_bad_restart_offsets(self):
        self.start()
        ftp = self.ftp()
        for arg in ("-1", "abc", "12x", "99999999999999999999"):
            with self.subTest(arg):
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.sendcmd("REST " + arg)
                self.assertTrue(str(cm.exception).startswith("501"), cm.exception)


def raw_connect(port):
    """A control connection and its greeting line."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20 * SLOW)
    f = s.makefile("rb")
    return s, f, f.readline().decode()


class PerAddressLimitTest(ExtCase):
    def test_third_connection_gets_421_until_one_quits(self):
        self.start(max_per_ip="2")
        first = [raw_connect(self.zeld.port) for _ in range(2)]
        for _, _, greeting in first:
            self.assertTrue(greeting.startswith("220 "), greeting)
        s3, f3, reply = raw_connect(self.zeld.port)
        self.assertEqual(reply, "421 Too many connections from your address (max_per_ip=2).\r\n")
        self.assertEqual(f3.read(), b"", "the refused connection is closed")
        f3.close()
        s3.close()
        # the slot comes free when a session ends, however it ends: QUIT on
        # one, a dropped connection on the other
        s, f, _ = first[0]
        s.sendall(b"QUIT\r\n")
        self.assertEqual(f.readline(), b"221 Goodbye.\r\n")
        self.assertEqual(f.read(), b"", "the server closes after QUIT")
        f.close()
        s.close()
        s4, f4, greeting = raw_connect(self.zeld.port)
        self.assertTrue(greeting.startswith("220 "), greeting)
        s5, f5, reply = raw_connect(self.zeld.port)
        self.assertTrue(reply.startswith("421 "), reply)
        f5.close()
        s5.close()
        first[1][1].close()  # the file object holds the socket open too
        first[1][0].close()
        deadline = time.time() + 10 * SLOW
        while True:
            s6, f6, greeting = raw_connect(self.zeld.port)
            f6.close()
            s6.close()
            if greeting.startswith("220 ") or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertTrue(greeting.startswith("220 "), greeting)
        f4.close()
        s4.close()


class PassiveAddressTest(ExtCase):
    def test_pasv_reply_carries_the_configured_address(self):
        self.put("a.txt", b"data")
        for setting, want in (("127.0.0.2", "127,0,0,2"), ("localhost", "127,0,0,1"),
                              ("0.0.0.0", "127,0,0,1"), ("no-such-host.invalid", "127,0,0,1")):
            with self.subTest(setting):
                self.start(passive_address=setting)
                ftp = self.ftp()
                reply = ftp.sendcmd("PASV")
                self.assertRegex(reply, r"^227 Entering Passive Mode \(%s,\d+,\d+\)\.$" % want)
                # transfers go on as before (the client connects to the
                # control connection's host, as ftplib does by default)
                out = bytearray()
                ftp.retrbinary("RETR %s/a.txt" % self.root, out.extend)
                self.assertEqual(bytes(out), b"data")
                # EPSV names no address and is unchanged
                self.assertRegex(ftp.sendcmd("EPSV"), r"^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)$")
                ftp.close()
                self.zeld.stop()


class ConfinedRootTest(ExtCase):
    def setUp(self):
        super().setUp()
        # srv is served; srvx beside it shares its name as a prefix
        os.mkdir(os.path.join(self.root, "sub"))
        self.put("a.txt", b"inside")
        self.outside = os.path.join(self.tmp, "secret.txt")
        with open(self.outside, "wb") as f:
            f.write(b"secret")
        os.mkdir(self.root + "x")
        with open(os.path.join(self.root + "x", "s.txt"), "wb") as f:
            f.write(b"sibling")
        os.symlink(self.outside, os.path.join(self.root, "esc"))
        os.symlink("../srvx", os.path.join(self.root, "sib"))
        os.symlink("/", os.path.join(self.root, "hostroot"))
        os.symlink("a.txt", os.path.join(self.root, "ok"))

    def fails(self, ftp, cmd, code="550"):
        with self.assertRaises(ftplib.error_perm) as cm:
            if cmd.split()[0] in ("RETR", "LIST", "NLST", "MLSD"):
                ftp.retrlines(cmd, lambda l: None)
            else:
                ftp.sendcmd(cmd)
        self.assertTrue(str(cm.exception).startswith(code), "%s: %s" % (cmd, cm.exception))

    def test_sessions_see_the_root_as_slash_and_cannot_leave_it(self):
        self.start(root_dir=self.root + "/")
        ftp = self.ftp()
        self.assertEqual(ftp.pwd(), "/")
        self.assertEqual(sorted(ftp.nlst("/")), ["a.txt", "esc", "hostroot", "ok", "sib", "sub"])
        listing = []
        ftp.retrlines("LIST /", listing.append)
        self.assertEqual(len(listing), 6, listing)
        self.assertTrue(any(l.endswith(" sub") and l.startswith("d") for l in listing), listing)
        self.assertEqual(ftp.size("/a.txt"), 6)
        self.assertEqual(ftp.size("ok"), 6)  # a link that stays inside works
        ftp.cwd("sub")
        self.assertEqual(ftp.pwd(), "/sub")
        self.assertEqual(ftp.size("../a.txt"), 6)
        ftp.cwd("/")
        ftp.cwd("..")  # the parent of the root is the root
        self.assertEqual(ftp.pwd(), "/")
        for cmd in ("SIZE ../secret.txt", "SIZE /../../secret.txt", "SIZE %s" % self.outside,
                    "SIZE esc", "RETR esc", "CWD sib", "SIZE sib/s.txt", "CWD hostroot", "CWD ../srvx",
                    "LIST hostroot", "MLST sib/s.txt", "MKD hostroot/tmp/zeld-escape",
                    "RNTO hostroot/tmp/zeld-moved"):
            with self.subTest(cmd):
                if cmd.startswith("RNTO"):
                    ftp.sendcmd("RNFR a.txt")
                    self.fails(ftp, cmd, "503")
                else:
                    self.fails(ftp, cmd)
        self.assertEqual(ftp.pwd(), "/")
        for cmd in ("STOR esc", "STOR sib/new", "APPE esc"):
            with self.subTest(cmd):
                with self.assertRaises(ftplib.error_perm):
                    ftp.storbinary(cmd, io.BytesIO(b"overwritten"))
        with open(self.outside, "rb") as f:
            self.assertEqual(f.read(), b"secret")
        self.assertEqual(os.listdir(self.root + "x"), ["s.txt"])
        self.assertFalse(os.path.exists("/tmp/zeld-escape"))
        # MLSD shows links that lead outside as links only
        types = {name: facts["type"] for name, facts in ftp.mlsd("/")}
        self.assertEqual((types["esc"], types["sib"], types["ok"], types["sub"]),
                         ("OS.unix=symlink", "OS.unix=symlink", "file", "dir"))
        self.assertNotIn("..", types)
        self.assertIn(" type=OS.unix=symlink;", ftp.sendcmd("MLST sib"))

    def test_missing_root_dir_stops_the_start(self):
        z = self.start_zeld({"zeld": {"root_dir": os.path.join(self.tmp, "absent")}}, wait=False)
        self.assertEqual(z.proc.wait(30 * SLOW), 255, z.output())


class AnonymousReadOnlyTest(ExtCase):
    anon = {}

    def test_anonymous_sessions_change_nothing(self):
        # read-only is the default: no anon_readonly key at all
        self.put("a.txt", b"keep")
        self.start()
        ftp = self.ftp()
        ftp.cwd(self.root)
        for cmd in ("STOR new.txt", "APPE a.txt", "STOR a.txt"):
            with self.subTest(cmd):
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.storbinary(cmd, io.BytesIO(b"x"))
                self.assertEqual(str(cm.exception), "550 no perm.")
        for cmd in ("DELE a.txt", "MKD d", "RMD a.txt", "MFMT 20200101000000 a.txt"):
            with self.subTest(cmd):
                with self.assertRaises(ftplib.error_perm) as cm:
                    ftp.sendcmd(cmd)
                self.assertEqual(str(cm.exception), "550 no perm.")
        ftp.sendcmd("RNFR a.txt")
        with self.assertRaises(ftplib.error_perm) as cm:
            ftp.sendcmd("RNTO b.txt")
        self.assertEqual(str(cm.exception), "550 no perm.")
        self.assertEqual(os.listdir(self.root), ["a.txt"])
        out = bytearray()
        ftp.retrbinary("RETR a.txt", out.extend)
        self.assertEqual(bytes(out), b"keep")
        # the perm facts show what is allowed
        perm = dict(ftp.mlsd())["a.txt"]["perm"]
        self.assertEqual(perm, "r")

    def test_only_an_explicit_zero_lets_anonymous_sessions_write(self):
        self.put("a.txt", b"keep")
        self.start(anon_readonly="0")
        ftp = self.ftp()
        ftp.cwd(self.root)
        ftp.storbinary("STOR new.txt", io.BytesIO(b"x"))
        ftp.mkd("d")
        ftp.rename("a.txt", "b.txt")
        ftp.delete("new.txt")
        self.assertEqual(sorted(os.listdir(self.root)), ["b.txt", "d"])

    def test_a_configured_account_is_not_affected(self):
        self.start(anon_readonly="1", user="alice", passwd="pw123456")
        ftp = connect(self.zeld.port)
        self.addCleanup(ftp.close)
        ftp.login("alice", "pw123456")
        ftp.cwd(self.root)
        self.assertEqual(ftp.sendcmd("MKD d"), '257 "%s/d"' % self.root)


if __name__ == "__main__":
    unittest.main()
