"""Configuration mistakes through the real command line: a file that cannot
be read, numbers that are not numbers or out of range, a passive range turned
round and a port another program holds end the start with status 1 and say
what is wrong; a misspelt key is named and the start goes on."""
import os
import pwd
import shutil
import socket
import subprocess
import unittest

from zeldtest import ZELD_BIN, SLOW, ZeldCase, free_port, run_zeld, write_ini


def output(res):
    return res.stdout + res.stderr


class RefusedStartTest(ZeldCase):
    def ini(self, name="zeld.ini", **zeld):
        """A fresh configuration with a loopback listener and the given
        [zeld] keys (so a start that should have been refused stays on
        loopback)."""
        path = os.path.join(self.tmp, name)
        keys = {"ftp_server_addr": "127.0.0.1", "ftp_server_port": str(free_port())}
        keys.update(zeld)
        write_ini(path, {"zeld": keys})
        return path

    def zeld(self, *args):
        return run_zeld(["-q"] + list(args), cwd=self.tmp, input="", timeout=20 * SLOW)

    def test_numbers_and_ranges(self):
        cases = [
            ({"max_clients": "abc"}, "zeld:max_clients=[abc] is invalid", "not a number, accepted 0 to 100000"),
            ({"max_clients": "-3"}, "zeld:max_clients=[-3] is invalid", "out of range, accepted 0 to 100000"),
            ({"ftp_server_port": "2161x"}, "zeld:ftp_server_port=[2161x] is invalid",
             "not a number, accepted 0 to 65535"),
            ({"ftp_server_port": "99999"}, "zeld:ftp_server_port=[99999] is invalid",
             "out of range, accepted 0 to 65535"),
            ({"passive_begin_port": "50010", "passive_end_port": "50000"},
             "zeld:passive_begin_port=[50010] and zeld:passive_end_port=[50000] are invalid",
             "the passive range needs begin <= end"),
            ({"bs": "3X"}, "zeld:bs=[3X] is invalid", "not a size, accepted 0 to 67108864 bytes"),
            ({"drain_time": "3601"}, "zeld:drain_time=[3601] is invalid", "out of range, accepted 0 to 3600 seconds"),
            ({"passive_address": "10.0.0.0/8=::1"}, "zeld:passive_address=[10.0.0.0/8=::1] is invalid",
             "[::1] is not an IPv4 address"),
        ]
        for keys, head, detail in cases:
            with self.subTest(keys=keys):
                ini = self.ini(**keys)
                res = self.zeld("-c", ini)
                self.assertEqual(res.returncode, 1, output(res))
                self.assertIn(head, output(res))
                self.assertIn(detail, output(res))
                self.assertIn("[%s] has errors (above): zeld does not start" % ini, output(res))

    def test_debug_port_out_of_range(self):
        path = os.path.join(self.tmp, "zeld.ini")
        write_ini(path, {"zeld": {"ftp_server_addr": "127.0.0.1", "ftp_server_port": str(free_port())},
                         "debug": {"shell_server_port": "70000"}})
        res = self.zeld("-c", path)
        self.assertEqual(res.returncode, 1, output(res))
        self.assertIn("debug:shell_server_port=[70000] is invalid (%s line 6): accepted 0 to 65535" % path,
                      output(res))

    def test_file_that_cannot_be_read(self):
        as_dir = os.path.join(self.tmp, "dir.ini")
        os.mkdir(as_dir)
        cases = [
            (os.path.join(self.tmp, "missing.ini"), "No such file or directory"),
            (as_dir, "Is a directory"),
            (os.path.join(self.tmp, "zeld.conf"), "the name does not end in .ini, .zli, .inf or .cfg"),
        ]
        for path, why in cases:
            with self.subTest(path=path):
                res = self.zeld("-c", path)
                self.assertEqual(res.returncode, 1, output(res))
                self.assertIn("cannot read the configuration file [%s]: %s" % (path, why), output(res))
        # the same for a dump: nothing stands in for the named file
        res = self.zeld("-p", "-c", cases[0][0])
        self.assertEqual(res.returncode, 1, output(res))
        self.assertNotIn("ftp_server_port=21\n", res.stdout)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_file_the_user_cannot_read(self):
        # zeld started by an account that may not read the file
        nobody = pwd.getpwnam("nobody")
        ini = self.ini()
        os.chmod(ini, 0o600)
        os.chmod(self.tmp, 0o755)
        probe = subprocess.run(["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                                "--clear-groups", ZELD_BIN, "-v"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("the unprivileged account cannot run %s" % ZELD_BIN)
        res = subprocess.run(["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                              "--clear-groups", ZELD_BIN, "-q", "-c", ini],
                             capture_output=True, text=True, input="", timeout=20 * SLOW, cwd=self.tmp)
        self.assertEqual(res.returncode, 1, output(res))
        self.assertIn("cannot read the configuration file [%s]: Permission denied" % ini, output(res))

    def test_port_held_by_another_program(self):
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", 0))
            holder.listen(4)
            port = holder.getsockname()[1]
            res = self.zeld("-c", self.ini(ftp_server_port=str(port)))
        self.assertEqual(res.returncode, 1, output(res))
        self.assertIn("ftp port [%d] on [127.0.0.1] is taken by another program: Address already in use" % port,
                      output(res))
        self.assertNotIn("Can only run one instance", output(res))


class UnknownKeyTest(ZeldCase):
    def test_misspelt_keys_are_named_and_the_start_goes_on(self):
        z = self.start_zeld({"zeld": {"max_client": "4", "readonly": "1"},
                             "login": {"login_fail_cout": "3"},
                             "log": {"levle": "info"},
                             # a section zeld does not read is left alone
                             "mine": {"anything": "1"}})
        self.assertEqual(z.proc.poll(), None)
        out = z.output()
        with open(z.ini) as f:
            lines = f.read().split("\n")
        for section, key in (("zeld", "max_client"), ("login", "login_fail_cout"), ("log", "levle")):
            line = lines.index("%s=%s" % (key, z.sections[section][key])) + 1
            self.assertIn("%s:%d: unknown key [%s] in section [%s] is ignored" % (z.ini, line, key, section), out)
        self.assertNotIn("[anything]", out)
        self.assertNotIn("unknown key [readonly]", out)
        self.assertEqual(z.stop(), 0)


if __name__ == "__main__":
    unittest.main()
