"""Faults around the real zeld, and what must hold after each: a data
connection dropped in the middle of a download or an upload, a control
connection dropped during a transfer, the process killed during uploads and
started again, a stop during transfers, a full disk and a file-size limit,
peers that stop reading or writing, the open-file limit, and thousands of
wrong passwords. After every fault a new session logs in, lists and
downloads a file whole, and the files on disk are right: what was complete
is whole, what was in flight holds a prefix of the bytes sent or is gone."""
import ftplib
import hashlib
import io
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from zeldtest import PICK, SLOW, ZeldCase, free_port, shell_command

HOST = "127.0.0.1"
T = 20 * SLOW
# the data time-out of the servers below (the smallest the server takes)
DATA_TIMEOUT_S = 3


def sha(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_pid(path):
    """The process the pid file names; 0 while it is missing, empty or only
    partly written (the server empties it before it writes "<pid>\\n")."""
    try:
        text = read(path)
    except FileNotFoundError:
        return 0
    m = re.fullmatch(rb"(\d+)\n", text)
    return int(m.group(1)) if m else 0


def tree_sums(root):
    """{path below root: checksum} of every file of the tree."""
    sums = {}
    for d, _, files in os.walk(root):
        for n in files:
            p = os.path.join(d, n)
            sums[os.path.relpath(p, root)] = sha(read(p))
    return sums


def reset(sock):
    """Closes sock with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def drop_control(ftp, how):
    """Ends the control connection of ftp without QUIT."""
    ftp.file.close()
    if how == "reset":
        reset(ftp.sock)
    else:
        ftp.sock.close()


def final_reply(ftp):
    """The reply that ends a transfer, failures included, as text."""
    try:
        return ftp.getresp()
    except ftplib.Error as e:
        return str(e)


def until(what, check, timeout=T):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got or time.monotonic() > deadline:
            if not got:
                raise AssertionError("%s: not seen within %ds" % (what, timeout))
            return got
        time.sleep(0.05)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Pattern:
    """The bytes an upload sends: one random block over and over, so that a
    long upload needs no memory and any prefix can be checked."""

    def __init__(self, block=256 * 1024):
        self.block = os.urandom(block)

    def chunk(self, off, n):
        out = bytearray()
        while len(out) < n:
            i = (off + len(out)) % len(self.block)
            out += self.block[i:i + n - len(out)]
        return bytes(out)

    def is_prefix(self, data):
        return data == self.chunk(0, len(data))


class Upload(threading.Thread):
    """An upload that keeps sending (at most `total` bytes, in chunks of
    `piece`, `pause` seconds apart) until it is done or the server ends it;
    then closes the data connection and reads the final reply. `sent` counts
    what the data connection took."""

    def __init__(self, ftp, cmd, pattern, total=1 << 30, piece=64 * 1024, pause=0.0):
        super().__init__(daemon=True)
        self.ftp, self.cmd, self.pattern = ftp, cmd, pattern
        self.total, self.piece, self.pause = total, piece, pause
        self.sent = 0
        self.reply = None

    def run(self):
        try:
            conn = self.ftp.transfercmd(self.cmd)
        except (OSError, EOFError, ftplib.Error) as e:
            self.reply = str(e)
            return
        try:
            while self.sent < self.total:
                conn.sendall(self.pattern.chunk(self.sent, min(self.piece, self.total - self.sent)))
                self.sent += min(self.piece, self.total - self.sent)
                if self.pause:
                    time.sleep(self.pause)
        except OSError:
            pass
        conn.close()
        try:
            self.reply = final_reply(self.ftp)
        except (OSError, EOFError, ValueError) as e:
            # ValueError: the test closed the control connection
            self.reply = e


class Download(threading.Thread):
    """A download read to its end (or until the server ends it); `got` counts
    the bytes."""

    def __init__(self, ftp, cmd):
        super().__init__(daemon=True)
        self.ftp, self.cmd = ftp, cmd
        self.got = 0

    def run(self):
        try:
            conn = self.ftp.transfercmd(self.cmd)
        except (OSError, EOFError, ftplib.Error):
            return
        with conn:
            try:
                while True:
                    b = conn.recv(65536)
                    if not b:
                        break
                    self.got += len(b)
            except OSError:
                pass


class FaultCase(ZeldCase):
    """A server on a tree of its own (self.root) with a file check.bin that
    every check after a fault downloads."""

    def start(self, root=None, zeld=None, login=None, shell=False, preexec=None, extra_args=()):
        self.root = root or os.path.join(self.tmp, "root")
        os.makedirs(self.root, exist_ok=True)
        self.check = os.urandom(200 * 1024)
        with open(os.path.join(self.root, "check.bin"), "wb") as f:
            f.write(self.check)
        conf = {"root_dir": self.root, "anon_readonly": "0"}
        conf.update(zeld or {})
        sections = {"zeld": conf}
        if login:
            sections["login"] = login
        if shell:
            sections["debug"] = {"shell_server_port": PICK, "shell_server_addr": HOST,
                                 "debug_pipe_dir": os.path.join(self.tmp, "run")}
        self.z = self.start_zeld(sections, extra_args=extra_args, preexec=preexec)
        return self.z

    def ftp(self, user=("anonymous", "x@y"), source=None):
        f = ftplib.FTP()
        f.connect(HOST, self.z.port, timeout=T, source_address=source)
        self.addCleanup(f.close)
        f.login(*user)
        return f

    def assert_serves(self, user=("anonymous", "x@y"), source=None):
        """A new session logs in, lists the root and downloads check.bin
        whole."""
        f = self.ftp(user, source)
        lines = []
        f.retrlines("LIST", lines.append)
        self.assertTrue(any(line.endswith(" check.bin") for line in lines), lines)
        got = bytearray()
        self.assertEqual(f.retrbinary("RETR check.bin", got.extend), "226 Transfer complete.")
        self.assertEqual(sha(got), sha(self.check))
        f.quit()

    def disk(self, name):
        return read(os.path.join(self.root, name))

    def shell(self, cmd):
        return shell_command(self.z.port_of("debug", "shell_server_port"), cmd, T)

    def sessions(self):
        return [line for line in self.shell("show sessions").splitlines() if re.match(r"\d+ user=", line)]


class DroppedConnections(FaultCase):
    def setUp(self):
        super().setUp()
        # downloads limited so that one lasts long enough to be cut off
        self.start(zeld={"download_max_rate": "1M", "read_timeout": str(DATA_TIMEOUT_S)}, shell=True)
        self.big = os.urandom(24 << 20)
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(self.big)

    def test_data_connection_dropped_mid_transfer(self):
        pattern = Pattern()
        for cmd, how, want in [
            ("RETR", "close", "451 Failure writting to network stream."),
            ("RETR", "reset", "451 Failure writting to network stream."),
            # an upload ends where the client closed: what came is the file
            ("STOR", "close", "226 Transfer complete."),
            ("STOR", "reset", "426 Failure reading from local file."),
        ]:
            with self.subTest(cmd=cmd, how=how):
                f = self.ftp()
                name = "big.bin" if cmd == "RETR" else "up-%s.bin" % how
                conn = f.transfercmd("%s %s" % (cmd, name))
                sent = pattern.chunk(0, 1 << 20)
                if cmd == "RETR":
                    self.assertTrue(conn.recv(65536))
                else:
                    conn.sendall(sent)
                if how == "reset":
                    reset(conn)
                else:
                    conn.close()
                self.assertEqual(final_reply(f), want)
                self.assertEqual(f.voidcmd("NOOP"), "200 NOOP ok")
                if cmd == "RETR":
                    self.assertEqual(sha(self.disk("big.bin")), sha(self.big))
                elif how == "close":
                    self.assertEqual(self.disk(name), sent)
                else:
                    # kept for a resume: the bytes that arrived before the reset
                    self.assertTrue(pattern.is_prefix(self.disk(name)))
                f.quit()
        self.assert_serves()

    def test_control_connection_dropped_during_transfer(self):
        pattern = Pattern()
        for cmd, how in [("RETR", "close"), ("RETR", "reset"), ("STOR", "close"), ("STOR", "reset")]:
            with self.subTest(cmd=cmd, how=how):
                until("no sessions left", lambda: not self.sessions())
                f = self.ftp()
                if cmd == "RETR":
                    # read on: only the control connection goes
                    xfer = Download(f, "RETR big.bin")
                    xfer.start()
                    until("download under way", lambda: xfer.got > 0)
                else:
                    xfer = Upload(f, "STOR dropped-%s.bin" % how, pattern, pause=0.05)
                    xfer.start()
                    until("upload under way", lambda: xfer.sent > 0)
                drop_control(f, how)
                t0 = time.monotonic()
                # the server ends the transfer instead of running it to its end
                xfer.join(T)
                self.assertFalse(xfer.is_alive(), "the transfer went on without its control connection")
                self.assertLess(time.monotonic() - t0, 10 * SLOW)
                if cmd == "RETR":
                    self.assertLess(xfer.got, len(self.big))
                else:
                    self.assertTrue(pattern.is_prefix(self.disk("dropped-%s.bin" % how)))
                # and the session is freed
                until("the session freed", lambda: not self.sessions())
        self.assertEqual(sha(self.disk("big.bin")), sha(self.big))
        self.assert_serves()


class KillAndRestart(FaultCase):
    def test_sigkill_during_uploads_then_restart(self):
        pid_file = os.path.join(self.tmp, "run", "zeld.pid")
        # uploads limited so that they are under way when the process dies
        self.start(zeld={"pid_file": pid_file, "upload_max_rate": "2M"})
        for i in range(12):
            d = os.path.join(self.root, "d%d" % (i % 3))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%d.bin" % i), "wb") as f:
                f.write(os.urandom(1000 + i * 20000))
        before = tree_sums(self.root)
        appended = self.disk("d0/f0.bin")
        uploads = {name: Upload(self.ftp(), "%s %s" % (cmd, name), Pattern())
                   for cmd, name in [("STOR", "new0.bin"), ("STOR", "d1/new1.bin"), ("STOR", "d2/f2.bin"),
                                     ("APPE", "d0/f0.bin")]}
        for u in uploads.values():
            u.start()
        for u in uploads.values():
            until("upload under way", lambda u=u: u.sent >= 256 * 1024)
        self.z.proc.send_signal(signal.SIGKILL)
        self.z.proc.wait(T)
        self.z.stop()
        for u in uploads.values():
            u.join(T)
            self.assertFalse(u.is_alive())

        def check_tree():
            after = tree_sums(self.root)
            self.assertLessEqual(set(after), set(before) | set(uploads), "files that no one sent")
            for name, s in before.items():
                if name not in uploads:
                    self.assertEqual(after.get(name), s, name)
            # in flight: a prefix of what was sent, or not there at all
            for name, u in uploads.items():
                if name not in after:
                    continue
                data = self.disk(name)
                if name == "d0/f0.bin":
                    self.assertEqual(data[:len(appended)], appended)
                    data = data[len(appended):]
                self.assertLessEqual(len(data), u.sent, name)
                self.assertTrue(u.pattern.is_prefix(data), name)

        check_tree()
        # the pid file the killed process left does not stop the new one
        self.assertTrue(os.path.exists(pid_file))
        self.z.start()
        # the port listens before the pid file is written
        until("pid file names the new process", lambda: read_pid(pid_file) == self.z.proc.pid)
        check_tree()
        self.assert_serves()


class StopDuringTransfers(FaultCase):
    STOP_S = 3.0  # the longest a stop may take

    def test_sigterm_with_transfers_running(self):
        # a limit that a download to a reader that stops soon fills the
        # socket buffers at, and a sparse file that a download at it takes
        # about a minute for
        self.start(zeld={"download_max_rate": "64M"})
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.truncate(4 << 30)
        pattern = Pattern()
        # a download and an upload that move data, a download whose client
        # reads nothing and an upload whose client sends nothing (the server
        # waits in a write and in a read), and an idle session
        moving_down = Download(self.ftp(), "RETR big.bin")
        moving_up = Upload(self.ftp(), "STOR moving.bin", pattern, pause=0.05)
        stuck_down = self.ftp().transfercmd("RETR big.bin")
        self.addCleanup(stuck_down.close)
        stuck_up = self.ftp().transfercmd("STOR stuck.bin")
        self.addCleanup(stuck_up.close)
        stuck_up.sendall(pattern.chunk(0, 1000))
        self.ftp()
        for x in (moving_down, moving_up):
            x.start()
        until("transfers under way", lambda: moving_down.got > 0 and moving_up.sent > 0)
        # time for the download that nobody reads to fill the buffers
        time.sleep(0.5)
        t0 = time.monotonic()
        self.z.proc.send_signal(signal.SIGTERM)
        rc = self.z.proc.wait(30 * SLOW)
        took = time.monotonic() - t0
        self.assertEqual(rc, 0, self.z.output())
        self.assertLessEqual(took, self.STOP_S, "the stop took %.2f s" % took)
        self.z.stop()
        for x in (moving_down, moving_up):
            x.join(T)
        self.assertLess(moving_down.got, 4 << 30)
        for name in ("moving.bin", "stuck.bin"):
            p = os.path.join(self.root, name)
            if os.path.exists(p):
                self.assertTrue(pattern.is_prefix(read(p)), name)
        self.z.start()
        self.assert_serves()


class FullDisk(FaultCase):
    """An upload that the file system or the process's file-size limit stops
    fails with its own reply; the file it was writing goes the way of an
    upload over quota (a new or emptied file is removed, an appended one is
    cut back to its old size); the session and the server go on."""

    def fill(self, want):
        f = self.ftp()
        keep = os.urandom(100 * 1024)
        with open(os.path.join(self.root, "keep.bin"), "wb") as fh:
            fh.write(keep)
        pattern = Pattern()
        for cmd, name in (("STOR", "big.bin"), ("APPE", "keep.bin"), ("STOR", "keep.bin")):
            with self.subTest(cmd=cmd, name=name):
                u = Upload(f, "%s %s" % (cmd, name), pattern, total=16 << 20)
                u.run()
                self.assertEqual(u.reply, want)
                self.assertEqual(f.voidcmd("NOOP"), "200 NOOP ok")
                if cmd == "APPE":
                    self.assertEqual(self.disk(name), keep)
                else:
                    self.assertFalse(os.path.exists(os.path.join(self.root, name)))
        # the space of the removed file came back: a small upload fits
        small = os.urandom(50 * 1024)
        self.assertEqual(f.storbinary("STOR small.bin", io.BytesIO(small)), "226 Transfer complete.")
        self.assertEqual(self.disk("small.bin"), small)
        self.assertIsNone(self.z.proc.poll())
        self.assert_serves()

    def mount_small_fs(self, size):
        where = tempfile.mkdtemp(prefix="zeld-e2e-fs-")
        self.addCleanup(os.rmdir, where)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", where],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("a small file system cannot be mounted here: %s" % r.stderr.strip())
        # after the server's stop (cleanups run after tearDown)
        self.addCleanup(subprocess.run, ["umount", "-l", where], capture_output=True)
        return where

    def test_full_disk_answers_452(self):
        self.start(root=self.mount_small_fs("4m"))
        self.fill("452 Insufficient storage space.")

    def test_file_size_limit_answers_552(self):
        def limit():
            # both limits, so that zeld cannot raise its own; the signal that
            # a write past the limit raises is left as it is by default
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        self.start(preexec=limit)
        self.fill("552 Exceeded storage allocation.")


class SlowPeers(FaultCase):
    def test_stalled_reader_and_writer_end_at_the_data_timeout(self):
        self.start(zeld={"read_timeout": str(DATA_TIMEOUT_S)})
        big = os.urandom(24 << 20)
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(big)
        sent = os.urandom(100000)
        for cmd, want in [("RETR", "451 Failure writting to network stream."),
                          ("STOR", "426 Failure reading from local file.")]:
            with self.subTest(cmd=cmd):
                f = self.ftp()
                # the server's wait cannot begin before the transfer does
                t0 = time.monotonic()
                conn = f.transfercmd(cmd + " big.bin" if cmd == "RETR" else cmd + " stalled.bin")
                self.addCleanup(conn.close)
                # a little, then nothing while the connection stays open
                if cmd == "RETR":
                    self.assertTrue(conn.recv(65536))
                else:
                    conn.sendall(sent)
                # others are served meanwhile
                self.assert_serves()
                self.assertEqual(final_reply(f), want)
                took = time.monotonic() - t0
                self.assertGreater(took, DATA_TIMEOUT_S - 0.5)
                self.assertLess(took, DATA_TIMEOUT_S + 10 * SLOW)
                # the session goes on
                self.assertEqual(f.voidcmd("NOOP"), "200 NOOP ok")
                if cmd == "STOR":
                    self.assertEqual(self.disk("stalled.bin"), sent)
                f.quit()
        self.assertEqual(sha(self.disk("big.bin")), sha(big))


class OpenFileLimit(FaultCase):
    NOFILE = 64

    def test_sessions_up_to_the_limit_then_recovery(self):
        log = os.path.join(self.tmp, "zeld.log")

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.NOFILE, self.NOFILE))

        # a wide passive range: a listing at the limit must not try (and log)
        # every port of it when no socket can be had for any
        first = free_port()
        self.start(zeld={"passive_begin_port": str(first), "passive_end_port": str(min(first + 499, 65535))},
                   preexec=low_limit, extra_args=["-l", "info", "-o", log])
        held, refused = [], 0

        def at_limit():
            return "out of file descriptors" in read(log).decode(errors="replace")

        for _ in range(3 * self.NOFILE):
            f = ftplib.FTP()
            try:
                f.connect(HOST, self.z.port, timeout=5 * SLOW)
                f.login()
                self.assertEqual(f.voidcmd("NOOP"), "200 NOOP ok")
                held.append(f)
            except (OSError, EOFError, ftplib.Error):
                f.close()
                # a session that only came slowly (a busy machine) is no
                # refusal; one once the server has met the limit is
                if at_limit():
                    refused += 1
                    if refused == 3:
                        break
        try:
            self.assertEqual(refused, 3, "the limit was never reached")
            self.assertGreater(len(held), 3)
            until("the limit in the log", at_limit)
            # at the limit the server neither spins nor floods its log; the
            # sessions that got in still answer, a listing with a refusal
            pid = self.z.proc.pid
            size0, c0, t0 = os.path.getsize(log), cpu_seconds(pid), time.monotonic()
            for f in held[:3]:
                self.assertEqual(f.voidcmd("NOOP"), "200 NOOP ok")
                with self.assertRaises(ftplib.error_temp) as cm:
                    f.retrlines("LIST", lambda line: None)
                self.assertTrue(str(cm.exception).startswith("425 "), cm.exception)
            time.sleep(2.0)
            used = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
            self.assertLess(used, 0.5, "the server spins at %.2f of a core" % used)
            with open(log, errors="replace") as fh:
                fh.seek(size0)
                grown = fh.read().splitlines()
            self.assertLess(len(grown), 20, "\n".join(grown[:40]))
        finally:
            for f in held:
                f.close()

        # once the descriptors are back, new sessions are served again
        def serves():
            try:
                self.assert_serves()
                return True
            except (OSError, EOFError, ftplib.Error):
                return False

        until("a session served after the limit", serves, timeout=30 * SLOW)
        self.assertIsNone(self.z.proc.poll())


class WrongPasswords(FaultCase):
    USER, PASSWD = "faultuser", "Right-pw-7"
    FAILS = 5
    FILE_SIZE = 16 * 1024
    ADDRS = 200  # client addresses that each try ten times
    PARALLEL, TRIES = 32, 64  # connections from one address, tries of each

    def attempts(self, source, passwords, start=None):
        """USER and PASS for each password on one connection (a new one when
        the server ends it): the PASS replies. With start (a barrier) the
        first attempt waits for the others'."""
        replies = []
        s = None
        for pw in passwords:
            for _ in range(2):
                if s is None:
                    s = socket.create_connection((HOST, self.z.port), timeout=T, source_address=(source, 0))
                    rf = s.makefile("rb")
                    rf.readline()
                    if start is not None:
                        start.wait(T)
                        start = None
                try:
                    s.sendall(("USER %s\r\nPASS %s\r\n" % (self.USER, pw)).encode())
                    user = rf.readline()
                    reply = rf.readline()
                    if user and reply:
                        replies.append(reply.decode().rstrip("\r\n"))
                        break
                except OSError:
                    pass
                rf.close()
                s.close()
                s = None
        if s is not None:
            rf.close()
            s.close()
        return replies

    def test_thousands_of_wrong_passwords(self):
        lf = os.path.join(self.tmp, "login.log")
        # an account of a users file: each check of its password costs a
        # hash, the time in which parallel tries could pass the limit
        users = os.path.join(self.tmp, "users.ini")
        pw_hash = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=self.PASSWD, capture_output=True,
                                 text=True, check=True).stdout.strip()
        with open(users, "w") as f:
            f.write("[%s]\npasswd=%s\nrights=all\n" % (self.USER, pw_hash))
        self.start(zeld={"users_file": users},
                   login={"login_fail_count": str(self.FAILS), "login_fail_wait_m": "10", "login_file": lf,
                          "login_file_size": str(self.FILE_SIZE)})
        largest = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                try:
                    largest[0] = max(largest[0], os.path.getsize(lf))
                except OSError:
                    pass
                time.sleep(0.005)

        results = {}

        # connections from one address that try at the same moment get no
        # more tries between them than one connection would
        start = threading.Barrier(self.PARALLEL)

        def one_address(n):
            results["127.0.0.1:%d" % n] = self.attempts("127.0.0.1", ["wrong%d" % i for i in range(self.TRIES)], start)

        def many_addresses(first):
            for a in range(first, 2 + self.ADDRS, 4):
                results["127.0.0.%d" % a] = self.attempts("127.0.0.%d" % a, ["wrong%d" % i for i in range(10)])

        threads = [threading.Thread(target=watch)]
        threads += [threading.Thread(target=one_address, args=(n,)) for n in range(self.PARALLEL)]
        threads += [threading.Thread(target=many_addresses, args=(2 + n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads[1:]:
            t.join(120 * SLOW)
        done.set()
        threads[0].join(T)
        self.assertEqual(len(results), self.PARALLEL + self.ADDRS)

        wrong = "530 Wrong user or password"
        # the lock lasts 10 minutes, longer than the test on any machine: the
        # minutes left are whatever the moment of the try gives
        locked = re.compile(r"^530 Login failed %d times, Please try again in \d+\.\d\d minutes$" % self.FAILS)
        # from one address: the first failures count, every later try is refused
        one = [r for k, v in results.items() if k.startswith("127.0.0.1:") for r in v]
        self.assertEqual(len(one), self.PARALLEL * self.TRIES)
        self.assertEqual(one.count(wrong), self.FAILS)
        self.assertTrue(all(r == wrong or locked.match(r) for r in one), set(one))
        # from each of the many: the same, address by address
        for a in range(2, 2 + self.ADDRS):
            r = results["127.0.0.%d" % a]
            self.assertEqual(r[:self.FAILS], [wrong] * self.FAILS, a)
            self.assertEqual(len(r), 10, a)
            self.assertTrue(all(locked.match(x) for x in r[self.FAILS:]), (a, r))

        # the lock holds against the right password; others log in
        for source, ok in [("127.0.0.1", False), ("127.0.0.2", False), ("127.0.0.%d" % (self.ADDRS + 2), True)]:
            with self.subTest(source=source):
                if ok:
                    self.assertEqual(self.attempts(source, ["wrong"] * (self.FAILS - 1)), [wrong] * (self.FAILS - 1))
                got = self.attempts(source, [self.PASSWD])
                if ok:
                    self.assertEqual(got, ["230 Login successful"])
                else:
                    self.assertRegex(got[0], locked)

        # the login file kept within its size, in whole lines of the last logins
        self.assertLessEqual(largest[0], self.FILE_SIZE)
        self.assertLessEqual(os.path.getsize(lf), self.FILE_SIZE)
        with open(lf) as fh:
            lines = fh.read().splitlines()
        self.assertGreater(len(lines), 10)
        line_re = (r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \t(warn|info)\t%s\tlogin\tlogin (failed form|from) 127\.0\.0\.\d+$"
                   % self.USER)
        for line in lines:
            self.assertRegex(line, line_re)
        self.assertIn("login from 127.0.0.%d" % (self.ADDRS + 2), lines[-1])
        self.assert_serves((self.USER, self.PASSWD), source=("127.0.0.%d" % (self.ADDRS + 3), 0))


if __name__ == "__main__":
    unittest.main()
