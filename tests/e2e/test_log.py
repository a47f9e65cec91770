"""Logging end to end: the log section of zeld.ini, the -o and -l options and
the size-limited text log file."""
import ftplib
import os
import re
import unittest

from zeldtest import SLOW, ZeldCase, run_zeld, write_ini

RECORD = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (CRIT |ERROR|WARN |NOTI |INFO |DEBUG|VERB ) \d+ --- "
    r"\[[^\]]+\] \S+ .*$")


class LogFileTest(ZeldCase):
    def test_log_file_is_size_limited_and_made_of_whole_records(self):
        path = os.path.join(self.tmp, "logs", "zeld.log")
        z = self.start_zeld({"log": {"level": "dbg", "flags": "time|tid|func",
                                     "file_dir": os.path.join(self.tmp, "logs"),
                                     "file": "zeld.log", "file_size": "2048"}})
        # every session writes a few debug records; enough to cut the file
        for _ in range(15):
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", z.port, timeout=10 * SLOW)
            ftp.quit()
            self.assertLess(os.path.getsize(path), 2048 + 1024)
        self.assertEqual(z.stop(), 0)
        with open(path, errors="replace") as f:
            text = f.read()
        self.assertLess(len(text), 2048 + 1024)
        self.assertGreater(len(text), 256)
        self.assertTrue(text.endswith("\n"))
        for line in text.splitlines():
            self.assertRegex(line, RECORD)
        # cutting the file makes it anew: still not writable by other users
        self.assertEqual(os.stat(path).st_mode & 0o022, 0)

    def test_options_override_the_log_section(self):
        ini = os.path.join(self.tmp, "zeld.ini")
        write_ini(ini, {"zeld": {"ftp_server_port": "0"}, "log": {"level": "err"}})
        out_log = os.path.join(self.tmp, "my log.txt")

        r = run_zeld(["-q", "-p", "-c", ini, "-l", "warn", "-o", out_log])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("log_level=warn\n", r.stdout)
        self.assertIn("log_file_enale_out=1\n", r.stdout)
        self.assertIn("log_file_name='%s'\n" % out_log, r.stdout)
        # a dump only reads: the file is opened by a serving process alone
        self.assertFalse(os.path.exists(out_log))

        # an unknown level is reported and the level of the file stays
        r = run_zeld(["-q", "-p", "-c", ini, "-l", "bogus"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("error: invalid level [bogus]\n", r.stdout)
        self.assertIn("log_level=err\n", r.stdout)
        self.assertIn("log_file_enale_out=0\n", r.stdout)
        self.assertIn("log_file_name=''\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
