"""cmake --install of the build that made the zeld under test: where the
files land for the usual prefixes, the unit's account and privileges (as
systemd-analyze sees them), the installed server started the way the
systemd unit starts it, and the manual page (it renders without warnings and
documents every -s key, every configuration key the code reads and every
name of the configuration dump)."""
import ftplib
import json
import glob
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from test_priv import can_manage_accounts, make_account, remove_account, thread_status
from zeldtest import ROOT, SLOW, ZELD_BIN, free_port, listens_on, run_zeld, wait_port

BUILD = os.path.dirname(os.path.abspath(ZELD_BIN))
SAMPLE = os.path.join(ROOT, "etc", "zeld.ini.sample")
# the sample's settings for the installed service, where it leaves the
# defaults (the page gives the defaults)
SAMPLE_OWN = {("zeld", "root_dir"): "/srv/zeld", ("zeld", "run_as_user"): "zeld"}


def cmake_install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    return subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True,
                          text=True, env=env, timeout=120 * SLOW)


def unit_settings(path):
    """{key: [values]} of a systemd unit file (comments left out)."""
    out = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";", "[")):
                k, v = line.split("=", 1)
                out.setdefault(k, []).append(v)
    return out


def ini_keys(path):
    """{section: {key: value}} of an INI file as zeld's sample writes it."""
    out, sec = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            m = re.match(r"\[(\w+)\]$", line)
            if m:
                sec = out.setdefault(m.group(1), {})
            elif sec is not None and line and not line.startswith((";", "#")):
                k, v = line.split("=", 1)
                sec[k.strip()] = v.strip()
    return out


def page_keys(text):
    """{section: {key: default}} from the tagged entries (.B "key=default")
    under the page's "Section [name]" headings."""
    out, sec = {}, None
    for line in text.splitlines():
        if line.startswith(".SH"):
            sec = None
        elif line.startswith(".SS"):
            m = re.search(r"Section \[(\w+)\]", line)
            sec = out.setdefault(m.group(1), {}) if m else None
        elif sec is not None:
            m = re.match(r'\.B "(\w+)=(.*)"$', line)
            if m:
                sec[m.group(1)] = m.group(2)
    return out


def code_keys():
    """{section: set of keys} the sources read from the configuration file:
    the section:key names handed to the INI getters, and the keys the log
    core reads from its own section."""
    out = {}
    for path in glob.glob(os.path.join(ROOT, "src", "**", "*.cpp"), recursive=True):
        with open(path, errors="replace") as f:
            text = f.read()
        for sec, key in re.findall(r'"(zeld|login|debug):(\w+)"', text):
            out.setdefault(sec, set()).add(key)
    with open(os.path.join(ROOT, "src", "lib", "liblog", "log2.cpp")) as f:
        out["log"] = set(re.findall(r'\bget\("(\w+)"\)', f.read()))
    return out


@unittest.skipUnless(os.path.exists(os.path.join(BUILD, "cmake_install.cmake")) and shutil.which("cmake"),
                     "zeld under test is not in a CMake build directory")
class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._td = tempfile.TemporaryDirectory(prefix="zeld-install-")
        tmp = cls._td.name
        # (prefix, DESTDIR or None, where the configuration goes): the
        # system configuration directory is /etc for /usr and /etc/opt/<name>
        # for /opt/<name>, <prefix>/etc for any other prefix
        own = os.path.join(tmp, "own")
        cls.layouts = [
            ("/usr", os.path.join(tmp, "d-usr"), "/etc/zeld"),
            ("/opt/zeld", os.path.join(tmp, "d-opt"), "/etc/opt/zeld/zeld"),
            (own, None, os.path.join(own, "etc", "zeld")),
        ]
        cls.results = [cmake_install(prefix, destdir) for prefix, destdir, _ in cls.layouts]
        cls.own = own

    @classmethod
    def tearDownClass(cls):
        cls._td.cleanup()

    def test_files_land_for_each_prefix(self):
        version = run_zeld(["-v"]).stdout
        self.assertRegex(version, r"^\d+(\.\d+)*\n$")
        with open(SAMPLE) as f:
            sample = f.read()
        for (prefix, destdir, confdir), r in zip(self.layouts, self.results):
            with self.subTest(prefix=prefix):
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                root = destdir or ""
                sbin = os.path.join(prefix, "sbin", "zeld")
                unit = os.path.join(prefix, "lib", "systemd", "system", "zeld.service")
                page = os.path.join(prefix, "share", "man", "man8", "zeld.8")
                conf = os.path.join(confdir, "zeld.ini")
                sysusers = os.path.join(prefix, "lib", "sysusers.d", "zeld.conf")
                tmpfiles = os.path.join(prefix, "lib", "tmpfiles.d", "zeld.conf")
                # everything went below DESTDIR, each file with its mode
                # the administrator's tools read theirs beside the configuration
                sysconf = os.path.dirname(confdir)
                tools = {os.path.join(sysconf, "logrotate.d", "zeld"): "logrotate.d/zeld",
                         os.path.join(sysconf, "fail2ban", "filter.d", "zeld.conf"): "fail2ban/filter.d/zeld.conf",
                         os.path.join(sysconf, "fail2ban", "jail.d", "zeld.conf"): "fail2ban/jail.d/zeld.conf"}
                for path, mode in ((sbin, 0o755), (unit, 0o644), (page, 0o644), (conf + ".sample", 0o644),
                                   (sysusers, 0o644), (tmpfiles, 0o644)) + tuple((t, 0o644) for t in tools):
                    st = os.stat(root + path)
                    self.assertEqual(stat.S_IMODE(st.st_mode), mode, path)
                for path, src in tools.items():
                    with open(root + path) as f, open(os.path.join(ROOT, "etc", src)) as g:
                        self.assertEqual(f.read(), g.read(), path)
                # the account the unit runs as, and the directory the sample
                # serves, owned by it
                with open(root + sysusers) as f:
                    self.assertIn(["u", "zeld"], [line.split()[:2] for line in f if not line.startswith("#")])
                with open(root + tmpfiles) as f:
                    self.assertIn(["d", "/srv/zeld", "0755", "zeld", "zeld"],
                                  [line.split()[:5] for line in f if not line.startswith("#")])
                installed = subprocess.run([root + sbin, "-v"], capture_output=True, text=True,
                                           timeout=30 * SLOW)
                self.assertEqual((installed.returncode, installed.stdout), (0, version))
                with open(root + conf + ".sample") as f:
                    self.assertEqual(f.read(), sample)
                # the unit and the page name the installed paths
                u = unit_settings(root + unit)
                self.assertEqual(u["ExecStart"], ["%s -c %s" % (sbin, conf)])
                self.assertEqual(u["ConditionPathExists"], [conf])
                with open(root + page) as f:
                    text = f.read()
                self.assertNotRegex(text, r"@\w+@")
                self.assertIn(conf, text)
                self.assertIn(unit, text)
                self.assertIn(sysusers, text)

    def test_unit_runs_as_its_own_account_with_one_capability(self):
        unit = os.path.join(self.own, "lib", "systemd", "system", "zeld.service")
        u = unit_settings(unit)
        # how the service is run and stopped, its account and rights, and
        # the core of its sandbox
        for key, value in (("Restart", "on-failure"), ("KillSignal", "SIGTERM"), ("NoNewPrivileges", "yes"),
                           ("ProtectSystem", "full"), ("PrivateTmp", "yes"), ("User", "zeld"), ("Group", "zeld"),
                           ("AmbientCapabilities", "CAP_NET_BIND_SERVICE"),
                           ("CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"), ("RuntimeDirectory", "zeld"),
                           ("StateDirectory", "zeld"), ("RuntimeDirectoryMode", "0750"),
                           ("StateDirectoryMode", "0750")):
            self.assertEqual(u.get(key), [value], key)
        with open(unit) as f:
            lines = [line for line in f if not line.lstrip().startswith("#")]
        for cap in ("CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_SETUID", "CAP_SYS_ADMIN"):
            self.assertFalse([line for line in lines if cap in line], cap)
        if not shutil.which("systemd-analyze"):
            return
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", unit], capture_output=True, text=True,
                           timeout=60 * SLOW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # the security review of the unit file itself (no running systemd
        # needed): no root, no way around file permissions, no new
        # privileges, and a low overall exposure
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--json=short", unit],
                           capture_output=True, text=True, timeout=60 * SLOW)
        if r.returncode != 0 and "offline" in r.stderr:
            self.skipTest("systemd-analyze security has no --offline: " + r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        checks = {e["json_field"]: e["set"] for e in json.loads(r.stdout)}
        for field in ("UserOrDynamicUser", "CapabilityBoundingSet_CAP_DAC_FOWNER_IPC_OWNER",
                      "CapabilityBoundingSet_CAP_SET_UID_GID_PCAP", "CapabilityBoundingSet_CAP_SYS_ADMIN",
                      "NoNewPrivileges", "RestrictSUIDSGID"):
            self.assertIs(checks.get(field), True, field)
        # exposure 0.0 (best) to 10.0; the threshold makes the exit status
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=30", unit],
                           capture_output=True, text=True, timeout=60 * SLOW)
        self.assertEqual(r.returncode, 0, r.stdout[-400:] + r.stderr)

    @unittest.skipUnless(can_manage_accounts(), "needs root and useradd")
    def test_unit_command_line_runs_the_server_in_the_foreground(self):
        unit = os.path.join(self.own, "lib", "systemd", "system", "zeld.service")
        u = unit_settings(unit)
        # start it as systemd does: the unit's command line, standard input
        # at its end, a configuration made from the installed sample, as
        # root with a stand-in for the account zeld (the sample's
        # run_as_user) and a served directory of its own
        user, uid, gid = make_account()
        self.addCleanup(remove_account, user)
        served = os.path.join(self.own, "srv")
        os.makedirs(served, exist_ok=True)
        for d in (os.path.dirname(self.own), self.own):
            os.chmod(d, 0o755)  # temporary directories are root's, 0700
        os.chown(served, uid, gid)
        with open(os.path.join(served, "welcome.txt"), "w") as f:
            f.write("hello")
        argv = shlex.split(u["ExecStart"][0])
        conf = u["ConditionPathExists"][0]
        with open(conf + ".sample") as f:
            sample = f.read()
        for key, value in (("ftp_server_addr", "127.0.0.1"), ("root_dir", served), ("run_as_user", user)):
            sample, n = re.subn(r"(?m)^%s=.*$" % key, "%s=%s" % (key, value), sample)
            self.assertEqual(n, 1, key)
        log = os.path.join(self.own, "zeld.out")
        for _ in range(3):
            port = free_port()
            with open(conf, "w") as f:
                f.write(re.sub(r"(?m)^ftp_server_port=21$", "ftp_server_port=%d" % port, sample))
            with open(log, "w") as out:
                proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            listening = wait_port(port) and listens_on(proc.pid, port)
            if listening or proc.poll() is None:
                break
            # another process took the port between the pick and the start
        try:
            self.assertTrue(listening, "no listener on %d" % port)
            with ftplib.FTP() as ftp:
                ftp.connect("127.0.0.1", port, timeout=10 * SLOW)
                ftp.login()
                self.assertEqual(ftp.nlst("/"), ["welcome.txt"])
                # anonymous sessions of the sample change nothing
                with self.assertRaises(ftplib.error_perm):
                    ftp.mkd("new")
            for st in thread_status(proc.pid).values():
                self.assertEqual(st["Uid"].split(), [str(uid)] * 4)
                self.assertEqual(int(st["CapEff"], 16) | int(st["CapBnd"], 16), 0)
            self.assertIsNone(proc.poll())
            proc.send_signal(getattr(signal, u["KillSignal"][0]))
            # a stop by the kill signal is a success, not a failure to restart
            self.assertEqual(proc.wait(20 * SLOW), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(log, errors="replace") as f:
            self.assertNotRegex(f.read(), r"(ERROR|WARNING): \w+Sanitizer|runtime error:")

    def page_text(self):
        with open(os.path.join(self.own, "share", "man", "man8", "zeld.8")) as f:
            return f.read()

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_page_renders_without_warnings(self):
        page = os.path.join(self.own, "share", "man", "man8", "zeld.8")
        # -ww: every warning; -P-cbou: plain text without overstriking
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-P-cbou", page], capture_output=True, text=True,
                           timeout=60 * SLOW)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        for heading in ("SYNOPSIS", "OPTIONS", "ONE-SHOT ACTIONS", "CONFIGURATION", "SIGNALS", "EXIT STATUS",
                        "FILES"):
            self.assertTrue(re.search(r"(?m)^%s$" % heading, r.stdout), "no %s heading" % heading)

    def test_page_documents_every_setting(self):
        text = self.page_text()
        # every key "-s" accepts, as "-s key=" (the list is the code's table)
        listed = run_zeld(["-s", "list"])
        keys = listed.stderr.split("support the following key settings\n", 1)[1].split()
        self.assertGreater(len(keys), 10)
        for key in keys:
            self.assertTrue(re.search(r"\\-s %s=" % re.escape(key), text), "-s %s is not documented" % key)
        # every configuration key the code reads, under its section's heading
        documented = page_keys(text)
        for sec, names in code_keys().items():
            self.assertTrue(names, sec)
            for key in names:
                self.assertTrue(key in documented.get(sec, {}), "%s:%s is not documented" % (sec, key))
        # the sample and the page give the same defaults, except where the
        # sample sets up the installed service (the page names its value)
        for sec, kv in ini_keys(SAMPLE).items():
            for key, value in kv.items():
                own = SAMPLE_OWN.get((sec, key))
                if own is not None:
                    self.assertEqual(value, own, "%s:%s" % (sec, key))
                    self.assertIn(key, documented.get(sec, {}), "%s:%s" % (sec, key))
                    self.assertIn(own, text, "%s:%s" % (sec, key))
                else:
                    self.assertEqual(documented.get(sec, {}).get(key), value, "%s:%s" % (sec, key))
        # every name the configuration dump shows
        with tempfile.TemporaryDirectory(prefix="zeld-install-") as tmp:
            ini = os.path.join(tmp, "zeld.ini")
            with open(ini, "w") as f:
                f.write("[zeld]\nftp_server_port=%d\n" % free_port())
            dump = run_zeld(["-q", "-p", "-c", ini])
        self.assertEqual(dump.returncode, 0, dump.stderr)
        names = re.findall(r"(?m)^(\w+)=", dump.stdout)
        self.assertGreater(len(names), 20)
        for name in names:
            self.assertTrue(re.search(r"\b%s\b" % name, text), "%s of -p is not documented" % name)


if __name__ == "__main__":
    unittest.main()
