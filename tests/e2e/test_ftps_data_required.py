"""Protected data connections made compulsory ("zeld:ftps_data_required"):
PROT C refused with 534, transfers and listings before PROT P refused with
521 before any data connection, everything working after PROT P, plain
control connections left alone, and PROT C still served with the key off.
Python's ftplib.FTP_TLS against explicit TLS on the plain port."""
import ftplib
import io
import os
import select
import socket
import ssl
import unittest

from zeldtest import SLOW, PkiCase

T = 30 * SLOW
REFUSED_521 = "521 Data connections must be encrypted."
REFUSED_534 = "534 PROT C refused: protected data connections are required (ftps_data_required=1)."


class DataRequiredBase(PkiCase):
    zeld_extra = {}

    def setUp(self):
        super().setUp()
        zeld = {"ftps_explicit": "1", "ftps_key_file": self.key, "ftps_crt_file": self.crt, "anon_readonly": "0"}
        zeld.update(self.zeld_extra)
        self.zeld = self.start_zeld({"zeld": zeld})
        self.files = os.path.join(self.tmp, "files")
        os.mkdir(self.files)
        self.data = os.urandom(100 * 1024 + 7)
        with open(os.path.join(self.files, "a.bin"), "wb") as f:
            f.write(self.data)

    def ftps(self):
        ctx = ssl.create_default_context(cafile=self.crt)
        ctx.check_hostname = False  # the generated certificate names "CA"
        f = ftplib.FTP_TLS(context=ctx)
        f.connect("127.0.0.1", self.zeld.port, timeout=T)
        f.login("anonymous", "x@y")  # AUTH TLS first
        self.addCleanup(f.close)
        return f

    def plain(self):
        f = ftplib.FTP()
        f.connect("127.0.0.1", self.zeld.port, timeout=T)
        f.login("anonymous", "x@y")
        self.addCleanup(f.close)
        return f

    def path(self, name):
        return os.path.join(self.files, name)

    def error(self, f, cmd):
        with self.assertRaises(ftplib.Error) as e:
            f.sendcmd(cmd)
        return str(e.exception)

    def move_files(self, f):
        """A listing, a download and an upload over the data connections."""
        names = f.nlst(self.files)
        self.assertIn("a.bin", names)
        got = bytearray()
        f.retrbinary("RETR " + self.path("a.bin"), got.extend)
        self.assertEqual(bytes(got), self.data)
        f.storbinary("STOR " + self.path("up.bin"), io.BytesIO(b"uploaded"))
        with open(self.path("up.bin"), "rb") as fh:
            self.assertEqual(fh.read(), b"uploaded")


class DataRequired(DataRequiredBase):
    zeld_extra = {"ftps_data_required": "1"}

    def test_prot_c_is_refused_and_prot_p_stays(self):
        f = self.ftps()
        self.assertEqual(self.error(f, "PROT C"), "503 PBSZ first.")  # the order of the checks stays
        self.assertEqual(f.sendcmd("PBSZ 0"), "200 PBSZ=0")
        self.assertEqual(self.error(f, "PROT C"), REFUSED_534)
        self.assertEqual(f.sendcmd("PROT P"), "200 PROT now Private.")
        f._prot_p = True  # ftplib wraps the data connections from here on
        self.assertEqual(self.error(f, "prot c"), REFUSED_534)
        # still private: the transfers work over TLS
        self.move_files(f)

    def test_data_commands_before_prot_p_get_521_without_a_data_connection(self):
        f = self.ftps()
        f.sendcmd("PBSZ 0")
        # active mode: the server never connects to the client's listener
        with socket.socket() as lsn:
            lsn.bind(("127.0.0.1", 0))
            lsn.listen(4)
            host, port = lsn.getsockname()
            for cmd in ("LIST", "NLST", "MLSD", "RETR " + self.path("a.bin"), "STOR " + self.path("new.bin"),
                        "APPE " + self.path("a.bin")):
                with self.subTest(cmd=cmd):
                    f.sendcmd("PORT %s,%d,%d" % (host.replace(".", ","), port >> 8, port & 255))
                    self.assertEqual(self.error(f, cmd), REFUSED_521)
                    # a connection the server had made would wait in the backlog now
                    self.assertEqual(select.select([lsn], [], [], 0.2)[0], [], "data connection made")
        # passive mode: the listener waiting for the refused command closes
        # without taking the client's connection
        reply = f.sendcmd("EPSV")
        pasv_port = int(reply.split("|")[3])
        with socket.create_connection(("127.0.0.1", pasv_port), timeout=T) as d:
            self.assertEqual(self.error(f, "LIST"), REFUSED_521)
            d.settimeout(T)
            try:
                self.assertEqual(d.recv(1), b"")
            except ConnectionResetError:
                pass
        # the refused STOR created nothing, the refused APPE changed nothing
        self.assertFalse(os.path.exists(self.path("new.bin")))
        with open(self.path("a.bin"), "rb") as fh:
            self.assertEqual(fh.read(), self.data)
        # commands without a data connection still work
        self.assertEqual(f.sendcmd("SIZE " + self.path("a.bin")), "213 %d" % len(self.data))
        self.assertTrue(f.sendcmd("STAT " + self.path("a.bin")).startswith("213"))

    def test_after_prot_p_everything_works(self):
        f = self.ftps()
        f.prot_p()
        self.move_files(f)

    def test_plain_control_connections_are_not_affected(self):
        f = self.plain()
        self.move_files(f)


class DataRequiredOff(DataRequiredBase):
    def test_prot_c_is_served(self):
        f = self.ftps()
        f.prot_p()
        self.assertEqual(f.prot_c(), "200 PROT now Clear.")
        self.move_files(f)
        # without PBSZ/PROT at all, clear data connections too
        g = self.ftps()
        self.assertIn("a.bin", g.nlst(self.files))


if __name__ == "__main__":
    unittest.main()
