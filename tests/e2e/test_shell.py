"""The operator shell of a running zeld: the TCP shell port with raw sockets
and nc, the named pipe, "zeld -e" from a second process, several sessions
at once, exit stopping the service, and the console on a pseudo-terminal.
Who may come in: a second local account is refused at the TCP port, a
password guards it, the pipes live in a directory of the server's alone,
and source does not echo what it reads."""
import os
import pty
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

import localuser
from zeldtest import SLOW, ZeldCase, free_port, run_zeld, write_ini

_seq = [0]


def pipe_name():
    _seq[0] += 1
    return "zeld_e2e_%d_%d" % (os.getpid(), _seq[0])


def recv_replies(sock, count, timeout=10 * SLOW):
    """Reads until count zero bytes arrived; returns the replies (without
    their zero byte)."""
    data = b""
    deadline = time.time() + timeout
    while data.count(b"\0") < count and time.time() < deadline:
        sock.settimeout(max(0.1, deadline - time.time()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return [p.decode() for p in data.split(b"\0")[:count]]


class ShellCase(ZeldCase):
    def start_shell(self, pipe=None, tcp=True, extra_debug=None):
        debug = {}
        if tcp:
            self.shell_port = free_port()
            debug["shell_server_port"] = str(self.shell_port)
            debug["shell_server_addr"] = "127.0.0.1"
        # the pipes' directory: made by the server for itself alone
        self.pipe_dir = os.path.join(self.tmp, "run")
        debug["debug_pipe_dir"] = self.pipe_dir
        if pipe:
            debug["debug_pipe_name"] = pipe
        debug.update(extra_debug or {})
        z = self.start_zeld({"debug": debug})
        if tcp:
            self.wait_listen(self.shell_port)
        return z

    def wait_listen(self, port):
        deadline = time.time() + 10 * SLOW
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.fail("shell port %d not listening" % port)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.shell_port), timeout=5)
        self.addCleanup(s.close)
        return s

    def exchange(self, sock, *cmds):
        sock.sendall(b"".join(c.encode() + b"\0" for c in cmds))
        return recv_replies(sock, len(cmds))

    def wait_exit(self, z, timeout=15 * SLOW):
        try:
            return z.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("zeld did not stop:\n" + z.output())


class TcpShellTest(ShellCase):
    def test_commands_replies_and_exit(self):
        z = self.start_shell()
        s = self.connect()
        (reply,) = self.exchange(s, "help")
        lines = reply.split("\r\n")
        self.assertEqual(lines[0], "show      \tShow the status of the program")
        self.assertEqual(lines[-2:], ["e.g. help pwd", ""])
        self.assertNotRegex(reply, r"[^\r]\n")

        # two commands in one line: two zero-terminated replies
        s.sendall(b"show memory;show info\0")
        mem, info = recv_replies(s, 2)
        self.assertEqual([l.split("=")[0] for l in mem.splitlines()],
                         ["malloc_count", "malloc_bytes", "malloc_max_size", "malloc_max_count",
                          "malloc_max_bytes"])
        self.assertEqual([l.split("=")[0] for l in info.splitlines()],
                         ["ver", "ver_date", "start_time", "is_root", "log_level", "bsv_pipe_name",
                          "cpu_endian", "os_info", "hw_info", "os_start_time"])
        self.assertIn("ver=1.0.0.0\r\n", info)
        self.assertIn("log_level=info\r\n", info)

        # the log level changes at run time
        self.assertEqual(self.exchange(s, "set log.level warn", "show dvar"), ["", "log.level=warn\r\n"])
        self.assertIn("log_level=warn\r\n", self.exchange(s, "si")[0])
        self.assertEqual(self.exchange(s, "set log.level foo"), ["error: invalid param [foo]\r\n\r\n"])
        self.assertEqual(self.exchange(s, "show dvar"), ["log.level=warn\r\n"])
        # config and status variables of the application
        config, status = self.exchange(s, "show config", "st")
        self.assertIn("debug_server_port=%d\r\n" % self.shell_port, config)
        self.assertIn("log_level=warn\r\n", config)
        # the totals of the FTP service
        self.assertRegex(status, r"^sessions=0 sessions_total=0 transfers=0 bytes_in=0 bytes_out=0 logins_ok=0 "
                                 r"logins_failed=0 locked=0\r\n$")
        listing, rule = self.exchange(s, "show", "sr")
        self.assertEqual(listing.split("\r\n"),
                         ["Show the status of the program", "show info -- View program running global info",
                          "show memory -- View program memory stats", "show llog -- show last log",
                          "show dvar -- View program Dynamic variable",
                          "show config -- View configuration parameters",
                          "show status -- Show the status of the program",
                          "show sessions -- The FTP sessions: id, user, client, since, idle, TLS, command, transfer",
                          "show bans -- Addresses locked out of logins (manual and after failed logins)",
                          "show passive -- The passive port range and the ports in use by session",
                          "show tls -- The certificate in force and the TLS handshakes by version", ""])
        self.assertEqual(rule, "error: The show variable 'rule' does not exist\r\n")

        # exit: the reply, then the whole process ends with status 0
        self.assertEqual(self.exchange(s, "exit"), [""])
        self.assertEqual(self.wait_exit(z), 0)

    def test_sessions_at_once(self):
        z = self.start_shell()
        socks = [self.connect() for _ in range(5)]
        for round_ in range(10):
            for i, s in enumerate(socks):
                s.sendall(("echo s%d r%d\0" % (i, round_)).encode())
            for i, s in enumerate(socks):
                self.assertEqual(recv_replies(s, 1), ["s%d r%d\r\n" % (i, round_)])
        # quit ends one session only: its two end markers, then the close
        socks[0].sendall(b"quit\0")
        socks[0].settimeout(5)
        data = b""
        while True:
            chunk = socks[0].recv(10)
            if not chunk:
                break
            data += chunk
        self.assertEqual(data, b"\0\0")
        self.assertEqual(self.exchange(socks[1], "echo still"), ["still\r\n"])
        self.assertIsNone(z.proc.poll())

    @unittest.skipUnless(shutil.which("nc"), "nc not installed")
    def test_nc_lines(self):
        self.start_shell()
        r = subprocess.run(["nc", "-q", "2", "127.0.0.1", str(self.shell_port)],
                           input=b"echo one\r\nshow status\necho two\n", capture_output=True,
                           timeout=20 * SLOW)
        self.assertRegex(r.stdout, rb"^one\r\n\0sessions=0 [^\0]*locked=0\r\n\0two\r\n\0$")

    def test_closed_stdin_keeps_serving(self):
        z = self.start_shell()
        z.proc.stdin.close()
        time.sleep(0.5)
        self.assertIsNone(z.proc.poll())
        # the console at the end of its input waits instead of spinning: over
        # two idle seconds the process uses a small fraction of one core
        def cpu_seconds():
            with open("/proc/%d/stat" % z.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        before = cpu_seconds()
        time.sleep(2)
        self.assertLess(cpu_seconds() - before, 0.4)
        s = self.connect()
        self.assertEqual(self.exchange(s, "echo up"), ["up\r\n"])
        self.assertEqual(self.exchange(s, "exit"), [""])
        self.assertEqual(self.wait_exit(z), 0)


REFUSED_USER = b"refused: this shell serves root and the user the server runs as only\r\n"

class ShellAccessTest(ShellCase):
    @unittest.skipIf(localuser.available(), localuser.available())
    def test_other_local_user_is_refused_root_is_served(self):
        z = self.start_shell()
        with localuser.LocalUser() as u:
            # one refusal line, then the close; its exit never ran
            self.assertEqual(u.exchange(self.shell_port, b"exit\0"), REFUSED_USER)
            self.assertIsNone(z.proc.poll())
            out = z.output()
            self.assertRegex(out, r"debug shell: connection from 127\.0\.0\.1:\d+ refused: uid %d is neither "
                                  r"root nor the server's user \(uid %d\)" % (u.uid, os.geteuid()))
        # root is served
        s = self.connect()
        self.assertEqual(self.exchange(s, "echo root"), ["root\r\n"])

    def test_password_guards_the_port_and_e_sends_it(self):
        z = self.start_shell(extra_debug={"shell_server_passwd": "Op3nSesame"})
        # no password: the first line is taken for it
        s = self.connect()
        s.sendall(b"echo hi\0")
        s.settimeout(10 * SLOW)
        data = b""
        while True:
            c = s.recv(4096)
            if not c:
                break
            data += c
        self.assertEqual(data, b"refused: wrong password\r\n")
        self.assertIn("refused: wrong password", z.output())
        # the right one: an end marker, then the shell
        s = self.connect()
        self.assertEqual(self.exchange(s, "Op3nSesame", "echo hi"), ["", "hi\r\n"])
        # -e takes it from the same configuration; the dump does not show it
        r = run_zeld(["-q", "-c", z.ini, "-e", "echo via_e"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.endswith("\nvia_e\n"), r.stdout)
        r = run_zeld(["-q", "-c", z.ini, "-p"])
        self.assertIn("shell_server_passwd=******\n", r.stdout)
        self.assertNotIn("Op3nSesame", r.stdout)

    def test_shell_beyond_loopback_needs_a_password(self):
        ini = os.path.join(self.tmp, "wide.ini")
        for addr in ("0.0.0.0", "", "127.0.0.1,0.0.0.0"):
            with self.subTest(addr=addr):
                write_ini(ini, {"zeld": {"ftp_server_addr": "127.0.0.1", "ftp_server_port": str(free_port())},
                                "debug": {"shell_server_port": str(free_port()), "shell_server_addr": addr}})
                r = run_zeld(["-q", "-c", ini], input="")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("shell_server_addr=[%s] reaches beyond loopback: set shell_server_passwd" % addr,
                              r.stdout + r.stderr)

    def test_source_does_not_echo_what_it_reads(self):
        secret = os.path.join(self.tmp, "secret")
        with open(secret, "w") as f:
            f.write("root:$6$Xs3cr3tHash:19000:0:99999:7:::\nnobody:*:19000::::::\necho visible\n")
        os.chmod(secret, 0o600)
        self.start_shell()
        s = self.connect()
        # one end marker per line, one for source itself; the lines that are
        # no commands by their numbers only
        s.sendall(("source %s\0" % secret).encode())
        self.assertEqual(recv_replies(s, 4),
                         ["source: line 1: command not found\r\n", "source: line 2: command not found\r\n",
                          "visible\r\n", ""])


class CallableFunctionTest(ShellCase):
    """The shell's test functions end the process or fault as the operator
    asked; the reply comes back before."""

    def test_functions_that_end_the_process(self):
        cases = [("kill", 0, "user req exit!!")]
        if not os.environ.get("ZELD_SANITIZE"):
            # a sanitizer takes the fault itself and reports it, by design
            cases += [("null", 254, "user req null=0 !!"), ("thread_except", 254, "test thread_panic")]
        for name, status, logged in cases:
            with self.subTest(name):
                z = self.start_shell()
                s = self.connect()
                self.assertEqual(self.exchange(s, "call " + name), [""])
                self.assertEqual(self.wait_exit(z), status)
                self.assertIn(logged, z.output())

    def test_stack_over_runs_and_the_service_goes_on(self):
        z = self.start_shell()
        s = self.connect()
        # the function ends its output itself before its thread runs, so the
        # call brings two ends of output
        self.assertEqual(self.exchange(s, "set log.level dbg"), [""])
        s.sendall(b"call stack_over\0")
        self.assertEqual(recv_replies(s, 2), ["", ""])
        deadline = time.time() + 10 * SLOW
        while "stack_size=262144 n_size=221184" not in z.output() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("stack_size=262144 n_size=221184", z.output())
        self.assertEqual(self.exchange(s, "echo up"), ["up\r\n"])
        self.assertEqual(self.exchange(s, "exit"), [""])
        self.assertEqual(self.wait_exit(z), 0)


class PipeShellTest(ShellCase):
    def open_pipe(self, name):
        deadline = time.time() + 10 * SLOW
        while True:
            try:
                w = os.open(os.path.join(self.pipe_dir, name + "_0"), os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        os.set_blocking(w, True)
        r = os.open(os.path.join(self.pipe_dir, name + "_1"), os.O_RDONLY)
        return w, r

    def pipe_exchange(self, w, r, cmd, count=1):
        os.write(w, cmd.encode() + b"\0")
        data = b""
        deadline = time.time() + 10 * SLOW
        while data.count(b"\0") < count and time.time() < deadline:
            ready, _, _ = select.select([r], [], [], 0.2)
            if ready:
                chunk = os.read(r, 65536)
                if not chunk:
                    break
                data += chunk
        return data

    def test_pipe_clients_one_after_the_other(self):
        name = pipe_name()
        z = self.start_shell(pipe=name, tcp=False)
        for i in range(3):
            w, r = self.open_pipe(name)
            self.assertEqual(self.pipe_exchange(w, r, "echo p%d" % i), b"p%d\r\n\0" % i)
            os.close(w)
            os.close(r)
            time.sleep(0.2)
        w, r = self.open_pipe(name)
        self.assertEqual(self.pipe_exchange(w, r, "exit", 2), b"\0\0")
        os.close(w)
        os.close(r)
        self.assertEqual(self.wait_exit(z), 0)
        # the directory and the pipes are the server's user's alone
        st = os.lstat(self.pipe_dir)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (os.geteuid(), 0o700))
        for suffix in ("_0", "_1"):
            st = os.lstat(os.path.join(self.pipe_dir, name + suffix))
            self.assertTrue(stat.S_ISFIFO(st.st_mode))
            self.assertEqual(st.st_mode & 0o777, 0o600)

    def test_pipe_directory_others_may_write_is_refused(self):
        # a directory where another user could put or swap the pipes: no
        # pipe is made there, the FTP service runs on, -e finds nothing
        name = pipe_name()
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        z = self.start_shell(pipe=name, tcp=False, extra_debug={"debug_pipe_dir": shared})
        deadline = time.time() + 10 * SLOW
        while "pipe directory [%s] refused" % shared not in z.output() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("pipe directory [%s] refused" % shared, z.output())
        self.assertEqual(os.listdir(shared), [])
        r = run_zeld(["-q", "-c", z.ini, "-e", "echo hi"])
        self.assertNotIn("\nhi\n", r.stdout)
        self.assertIsNone(z.proc.poll())


class RemoteExecTest(ShellCase):
    def test_e_over_tcp_and_pipe(self):
        for pipe in (None, pipe_name()):
            with self.subTest(pipe=pipe):
                z = self.start_shell(pipe=pipe)
                r = run_zeld(["-q", "-c", z.ini, "-e", "show config;show status;help"])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                want = ("pipe://./%s" % pipe) if pipe else ("tcp://127.0.0.1:%d" % self.shell_port)
                self.assertIn("use=%s" % want, r.stdout)
                out = r.stdout.split("use=%s\n" % want, 1)[1]
                # each reply ends with a line feed: config, the status, help
                self.assertRegex(out, r"^ftp_server_port=%d\n" % z.port)
                self.assertIn("\ndebug_server_port=%d\n" % self.shell_port, out)
                self.assertRegex(out, r"log_bsvlog_url=''\nsessions=0 [^\n]*locked=0\nshow      \t"
                                      r"Show the status of the program\n")
                self.assertTrue(out.endswith("e.g. help pwd\n"), out)
                # quit in the list ends the client early
                r = run_zeld(["-q", "-c", z.ini, "-e", "echo a;quit;echo b"])
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.endswith("\na\n"), r.stdout)
                r = run_zeld(["-q", "-c", z.ini, "-e", "e"])
                self.assertEqual(r.returncode, 0)
                self.assertEqual(self.wait_exit(z), 0)

    def test_e_without_interface(self):
        z = self.start_shell(tcp=False)
        r = run_zeld(["-q", "-c", z.ini, "-e", "help"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("No debugging interface defined", r.stdout)


class ConsoleTest(ShellCase):
    """The console on a pseudo-terminal with the line editor."""

    def spawn(self):
        self.tmp_ini = os.path.join(self.tmp, "zeld.ini")
        with open(self.tmp_ini, "w") as f:
            f.write("[zeld]\nftp_server_addr=127.0.0.1\nftp_server_port=%d\n" % free_port())
        master, slave = pty.openpty()
        env = dict(os.environ, TERM="xterm")
        proc = subprocess.Popen([os.environ.get("ZELD_BIN") or os.path.join(
            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build", "zeld"),
            "-q", "-c", self.tmp_ini], stdin=slave, stdout=slave, stderr=slave, env=env, cwd=self.tmp)
        os.close(slave)
        self.addCleanup(self.reap, proc, master)
        return proc, master

    @staticmethod
    def reap(proc, master):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)

    def read_until(self, master, text, timeout=10 * SLOW):
        """Reads until text; what came after it stays for the next call."""
        data = getattr(self, "_pending", b"")
        deadline = time.time() + timeout
        while text.encode() not in data and time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    data += os.read(master, 4096)
                except OSError:
                    break
        self.assertIn(text.encode(), data, data)
        cut = data.index(text.encode()) + len(text)
        self._pending = data[cut:]
        return data[:cut]

    def type_at_prompt(self, master, keys):
        # keys typed before the editor has the terminal would be echoed and
        # dropped by the terminal itself
        self.read_until(master, "zeld>\x1b[m")
        os.write(master, keys)

    def test_typing_completion_history_and_ctrl_c(self):
        proc, master = self.spawn()
        self.read_until(master, "Type `help` to learn how to use prompt")
        self.type_at_prompt(master, b"echo hi\r")
        self.read_until(master, "hi\r\n")
        # Up brings back the previous line
        self.type_at_prompt(master, b"\x1b[A")
        self.read_until(master, "zeld>\x1b[mecho hi")
        os.write(master, b"\r")
        self.read_until(master, "hi\r\n")
        # Tab completes "sh" to "show "
        self.type_at_prompt(master, b"sh\t")
        self.read_until(master, "show ")
        os.write(master, b"info\r")
        self.read_until(master, "cpu_endian=little")
        # Ctrl-C stops the server as SIGINT does: status 0
        self.type_at_prompt(master, b"\x03")
        self.assertEqual(proc.wait(10 * SLOW), 0)


if __name__ == "__main__":
    unittest.main()
