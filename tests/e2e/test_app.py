"""Process start-up and stop: options, usage, banner, configuration dump,
runtime settings, credential rule, single instance and signals."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

from zeldtest import SLOW, ZELD_BIN, ZeldCase, free_port, run_zeld, wait_port, write_ini

BANNER = "zeld-linux-x86_64 v1.0.0.0 (2024-7-18) - DORVE FTP Server"
USAGE = ("Usage: zeld [opt] [arguments] ...\n\t-c [config_file]  set config file\n\t-p dump current config\n"
         "\t-s [list|key=val] Set configuration options\n\t-e [\"cmd;...\"] execute string 'cmd'\n"
         "\t-v show version\n\t-q Do not display the startup banner and copyright message\n"
         "\t-d Run as a daemon\n\t-o [log_file]     set output log file\n"
         "\t-l [log_level]    set log level: verb, dbg, info, warn, err\n\t-h display this help\n")
KEYS = ["http_server_port", "debug_server_port", "create_user_pwd", "new_key_x509_file", "show_app_info",
        "update_check_url", "update_stability_minute", "if", "of", "new_wconf", "old_rconf", "conf_file",
        "conf_get_key", "ver_cmp1", "ver_cmp2", "user_add", "user_passwd", "user_del", "user_list"]


def dump_lines(text):
    """key=value lines of a dump as a list of (key, value)."""
    out = []
    for line in re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out.append((k, v))
    return out


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_output(z):
    """Standard output and error of a stopped Zeld."""
    text = ""
    for p in (z.out_path, z.err_path):
        with open(p, errors="replace") as f:
            text += f.read()
    return text


class OptionsTest(ZeldCase):
    def test_version(self):
        r = run_zeld(["-v"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "1.0.0.0\n")

    def test_help_and_unhandled_options(self):
        for args, status in ((["-h"], 0), (["-w"], 1), (["-i"], 1), (["-u"], 1), (["-x"], 1), (["-c"], 1)):
            with self.subTest(args=args):
                r = run_zeld(args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(BANNER + "\n", r.stderr)
                self.assertTrue(r.stderr.endswith(USAGE), r.stderr)

    def test_set_list(self):
        r = run_zeld(["-s", "list"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "support the following key settings\n" + "".join(k + "\n" for k in KEYS))


class DumpTest(ZeldCase):
    def dump(self, sections, extra=()):
        ini = os.path.join(self.tmp, "zeld.ini")
        write_ini(ini, sections)
        r = run_zeld(["-q", "-p", "-c", ini] + list(extra), cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def test_full_dump_order_quoting_and_clamps(self):
        r = self.dump({
            "zeld": {"ftp_server_port": "2121", "ftp_server_addr": "", "ftps_key_file": '"my key.pem"',
                     "user": "alice", "passwd": "Secret99", "read_timeout": "1", "idle_session_timeout": "5",
                     "bs": "100", "upload_max_rate": "512K", "download_max_rate": "2MB",
                     "passive_begin_port": "50000", "passive_end_port": "50010"},
            "login": {"login_fail_count": "0", "login_fail_wait_m": "0", "login_file": "logins.txt"},
            "debug": {"panic_dump_dir": "dumps", "debug_pipe_name": "\"p;q\"", "shell_server_passwd": "ShPw77"},
        })
        self.assertEqual(r.stderr, "", "-q prints no banner")
        self.assertNotIn("Secret99", r.stdout)
        self.assertNotIn("ShPw77", r.stdout)
        expected = [
            ("ftp_server_port", "2121"), ("ftp_server_addr", "''"), ("ftps_server_port", "0"),
            ("ftps_server_addr", "''"), ("ftps_key_file", "'my key.pem'"), ("ftps_crt_file", "zeld.crt"),
            ("ftps_explicit", "0"), ("ftps_required", "0"), ("ftps_data_required", "0"),
            ("tls_session_reuse", "prefer"), ("tls_min_version", "1.2"), ("tls_ciphers", "''"),
            ("tls_ciphersuites", "''"),
            ("ftpd_login_user", "alice"), ("ftpd_login_passwd", "******"), ("ftpd_file_readonly", "0"),
            ("ftpd_read_bs", "4096"), ("ftpd_max_clients", "0"), ("ftpd_read_timeout", "3000"),
            ("ftpd_idle_session_timeout", "15000"), ("ftpd_upload_max_rate", "524288"),
            ("ftpd_download_max_rate", "2000000"), ("ftpd_passive_begin_port", "50000"),
            ("ftpd_passive_end_port", "50010"), ("http_server_port", "0"), ("http_server_addr", "''"),
            ("debug_server_port", "0"), ("debug_server_addr", "''"), ("panic_dump_dir", "dumps"),
            ("ftpd_login_file", "logins.txt"), ("ftpd_login_file_size", "2097152"),
            ("ftpd_login_fail_count", "0"), ("ftpd_login_fail_wait_m", "1"),
            ("ftpd_passive_address", "''"), ("ftpd_root_dir", "/"), ("ftpd_anon_readonly", "1"),
            ("ftpd_max_per_ip", "0"), ("ftpd_local_data_congestion", "reno"),
            ("ftpd_command_spin_us", "100"), ("ftpd_login_timeout", "60000"), ("ftpd_umask", "022"),
            ("run_as_user", "''"), ("run_as_group", "''"), ("ftpd_users_file", "''"),
            ("ftpd_anon_upload_dir", "''"), ("pid_file", "''"), ("ftpd_xferlog_file", "''"),
            ("ftpd_upload_hook", "''"), ("ftpd_upload_hook_timeout", "60000"),
            ("ftpd_health_port", "0"), ("ftpd_health_addr", "''"), ("ftpd_drain_time", "0"),
            ("ftpd_proxy_protocol", "off"), ("ftpd_proxy_trusted", "''"),
            ("panic_dump_dir", "dumps"), ("debug_pipe_name", "'p;q'"), ("debug_server_port", "0"),
            ("debug_server_addr", "''"), ("http_server_port", "0"), ("http_server_addr", "''"),
            ("debug_pipe_dir", "/run/zeld"), ("shell_server_passwd", "******"),
        ]
        lines = dump_lines(r.stdout)
        self.assertEqual(lines[:len(expected)], expected, r.stdout)
        # the log settings close the dump
        self.assertEqual([k for k, _ in lines[len(expected):]],
                         ["log_level", "log_shell_enale_out", "log_file_enale_out", "log_file_name",
                          "log_file_max_size", "log_syslog_enale_out", "log_syslog_url", "log_bsvlog_url"])
        # the whole standard output is the dump
        self.assertEqual(len(lines), len(r.stdout.splitlines()), r.stdout)

    def test_relative_config_path_is_taken_from_the_working_directory(self):
        # the process changes to its executable's directory; a relative -c
        # must still name the file where the user started it
        write_ini(os.path.join(self.tmp, "mine.ini"), {"zeld": {"ftp_server_port": "2121"}})
        r = run_zeld(["-q", "-p", "-c", "mine.ini"], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(("ftp_server_port", "2121"), dump_lines(r.stdout))

    def test_values_and_units(self):
        cases = [
            ("zeld", "bs", "1M", "ftpd_read_bs", "1048576"),
            ("zeld", "read_timeout", "10", "ftpd_read_timeout", "10000"),
            ("zeld", "idle_session_timeout", "60", "ftpd_idle_session_timeout", "60000"),
            ("zeld", "upload_max_rate", "1.5K", "ftpd_upload_max_rate", "1536"),
            ("login", "login_file_size", "512K", "ftpd_login_file_size", "524288"),
            ("login", "login_fail_wait_m", "30", "ftpd_login_fail_wait_m", "30"),
            ("zeld", "passive_address", "ftp.example.net", "ftpd_passive_address", "ftp.example.net"),
            ("zeld", "root_dir", "/srv/my ftp", "ftpd_root_dir", "'/srv/my ftp'"),
            ("zeld", "anon_readonly", "1", "ftpd_anon_readonly", "1"),
            ("zeld", "anon_readonly", "0", "ftpd_anon_readonly", "0"),
            ("zeld", "run_as_user", "zeld", "run_as_user", "zeld"),
            ("zeld", "run_as_group", "nogroup", "run_as_group", "nogroup"),
            ("zeld", "max_per_ip", "4", "ftpd_max_per_ip", "4"),
            ("zeld", "max_per_ip", "100000", "ftpd_max_per_ip", "100000"),
            ("zeld", "local_data_congestion", "", "ftpd_local_data_congestion", "''"),
            ("zeld", "local_data_congestion", "cubic", "ftpd_local_data_congestion", "cubic"),
            ("zeld", "command_spin_us", "0", "ftpd_command_spin_us", "0"),
            ("zeld", "command_spin_us", "1000", "ftpd_command_spin_us", "1000"),
            ("zeld", "login_timeout", "5", "ftpd_login_timeout", "5000"),
            ("zeld", "umask", "077", "ftpd_umask", "077"),
            ("zeld", "drain_time", "30", "ftpd_drain_time", "30000"),
        ]
        for sec, key, value, dump_key, want in cases:
            with self.subTest(key=key, value=value):
                r = self.dump({sec: {key: value}})
                self.assertIn((dump_key, want), dump_lines(r.stdout))

    def test_no_file_keeps_builtin_debug_ports(self):
        # a copy of the executable in an empty directory: no zeld.ini next to it
        exe = os.path.join(self.tmp, "zeld")
        shutil.copy(ZELD_BIN, exe)
        r = subprocess.run([exe, "-q", "-p"], capture_output=True, text=True, timeout=30 * SLOW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = dump_lines(r.stdout)
        for pair in (("ftp_server_port", "21"), ("ftpd_read_timeout", "5000"),
                     ("ftpd_idle_session_timeout", "600000"), ("debug_server_port", "12681"),
                     ("debug_server_addr", "127.0.0.1"), ("http_server_port", "12680"),
                     ("http_server_addr", "127.0.0.1")):
            self.assertIn(pair, lines)

    def test_default_file_next_to_executable(self):
        exe_dir = os.path.join(self.tmp, "bin")
        os.mkdir(exe_dir)
        exe = os.path.join(exe_dir, "zeld")
        shutil.copy(ZELD_BIN, exe)
        write_ini(os.path.join(exe_dir, "zeld.ini"), {"zeld": {"ftp_server_port": "3131"}})
        r = subprocess.run([exe, "-q", "-p"], capture_output=True, text=True, timeout=30 * SLOW, cwd="/")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = dump_lines(r.stdout)
        self.assertIn(("ftp_server_port", "3131"), lines)
        # a file was read, so the debug services are off
        self.assertIn(("debug_server_port", "0"), lines)
        # a -c file that does not exist is refused: neither the file next to
        # the executable nor the built-in values stand in for it
        absent = os.path.join(self.tmp, "absent.ini")
        r = subprocess.run([exe, "-q", "-p", "-l", "verb", "-c", absent],
                           capture_output=True, text=True, timeout=30 * SLOW, cwd="/")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("cannot read the configuration file [%s]: No such file or directory" % absent, r.stdout)
        self.assertNotIn("Load default", r.stdout)
        for port in ("3131", "21"):
            self.assertNotIn(("ftp_server_port", port), dump_lines(r.stdout))

    def test_runtime_settings_override_file(self):
        r = self.dump({"debug": {"shell_server_port": "7000", "http_server_port": "7001"}},
                      ["-s", "DEBUG_SERVER_PORT=9000", "-s", "http_server_port=9001=9", "-s", "nokey=1",
                       "-s", "novalue", "-s", "k" * 300 + "=1"])
        lines = dump_lines(r.stdout)
        self.assertIn(("debug_server_port", "9000"), lines)
        self.assertIn(("http_server_port", "9001"), lines)
        self.assertIn("unsupported key [nokey]", r.stdout)
        self.assertIn("novalue syntax error Example: k=v", r.stdout)
        self.assertIn("k" * 300 + "=1 syntax error", r.stdout)


class CredentialRuleTest(ZeldCase):
    def run_with(self, zeld_keys):
        ini = os.path.join(self.tmp, "zeld.ini")
        write_ini(ini, {"zeld": dict(zeld_keys, ftp_server_port=str(free_port()), ftp_server_addr="127.0.0.1")})
        return run_zeld(["-q", "-c", ini], cwd=self.tmp)

    def test_invalid_user(self):
        r = self.run_with({"user": "bad:name"})
        self.assertEqual(r.returncode, 1)
        self.assertIn("User=[bad:name] is invalid, Cannot use [;/\\\"'?:@# ]", r.stdout)

    def test_invalid_password_is_masked(self):
        r = self.run_with({"user": "alice", "passwd": "se@cret"})
        self.assertEqual(r.returncode, 1)
        self.assertIn("passwd=[******] is invalid, Cannot use [", r.stdout)
        self.assertNotIn("se@cret", r.stdout + r.stderr)


class InstanceTest(ZeldCase):
    def test_ftps_port_held_by_another_program(self):
        # a program listening on the FTPS port is not a second zeld
        with socket.socket() as first:
            first.bind(("127.0.0.1", 0))
            first.listen(4)
            port = first.getsockname()[1]
            ini = os.path.join(self.tmp, "zeld.ini")
            write_ini(ini, {"zeld": {"ftp_server_port": "0", "ftps_server_port": str(port),
                                     "ftps_server_addr": "127.0.0.1"}})
            r = run_zeld(["-q", "-c", ini], cwd=self.tmp)
        self.assertEqual(r.returncode, 1)
        self.assertIn("ftps port [%d] on [127.0.0.1] is taken by another program: Address already in use" % port,
                      r.stdout)
        self.assertNotIn("Can only run one instance", r.stdout)

    def test_ftp_port_taken(self):
        # bound but not listening: still taken, with the system's reason
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            port = holder.getsockname()[1]
            ini = os.path.join(self.tmp, "zeld.ini")
            write_ini(ini, {"zeld": {"ftp_server_port": str(port), "ftp_server_addr": "127.0.0.1"}})
            r = run_zeld(["-q", "-c", ini], cwd=self.tmp)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("ftp port [%d] on [127.0.0.1] is taken by another program: Address already in use" % port,
                      r.stdout)

    def test_second_zeld(self):
        z = self.start_zeld()
        ini = os.path.join(self.tmp, "zeld.ini")
        r = run_zeld(["-q", "-c", ini], cwd=self.tmp)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Can only run one instance, bind port=[%d] failed" % z.port, r.stdout)


class SignalTest(ZeldCase):
    def test_sigterm_and_sigint_stop_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                z = self.start_zeld(extra_args=["-l", "dbg"])
                rc = z.stop(sig)
                out = read_output(z)
                self.assertEqual(rc, 0, out)
                self.assertIn("signal=%d" % sig, out)
                self.assertIn("stop_server ==>", out)
                self.assertFalse(wait_port(z.port, timeout=0.5), "listener closed")
                self._servers.remove(z)

    def test_relative_panic_dump_dir(self):
        z = self.start_zeld({"debug": {"panic_dump_dir": "dumps"}}, extra_args=["-l", "verb"])
        z.stop()
        self._servers.remove(z)
        exe_dir = os.path.dirname(os.path.realpath(ZELD_BIN))
        self.assertIn("[%s/dumps][zeld]==>" % exe_dir, read_output(z))

    def test_daemon_sigterm(self):
        port = free_port()
        ini = os.path.join(self.tmp, "zeld.ini")
        write_ini(ini, {"zeld": {"ftp_server_port": str(port), "ftp_server_addr": "127.0.0.1"}})
        r = run_zeld(["-q", "-d", "-c", ini], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(wait_port(port), "daemon listens")
        pid = None
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if ini.encode() in argv:
                pid = int(entry)
        self.assertIsNotNone(pid, "daemon process found")
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + 20 * SLOW
        while time.time() < deadline and alive(pid):
            time.sleep(0.05)
        self.assertFalse(alive(pid), "daemon ended")
        self.assertFalse(wait_port(port, timeout=0.5))


if __name__ == "__main__":
    unittest.main()
