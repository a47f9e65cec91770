"""A second, unprivileged local account for the tests that act as another
local user: made with useradd when the test starts, removed with userdel
after it; commands run as it through runuser.

    with LocalUser() as u:
        r = u.python("import os; print(os.getuid())")
"""
import ast
import itertools
import os
import pwd
import shutil
import subprocess
import time

from zeldtest import SLOW

_seq = itertools.count()


def available():
    """None when the tests can act as another user, else why not."""
    if os.geteuid() != 0:
        return "needs root to add a local account"
    for tool in ("useradd", "userdel", "runuser"):
        if not shutil.which(tool):
            return tool + " not installed"
    return None


def _retry(cmd):
    # useradd and userdel lock the account files: another test process may
    # hold the lock for a moment
    for attempt in range(50):
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode == 0 or "lock" not in (r.stderr + r.stdout):
            return r
        time.sleep(0.1)
    return r


class LocalUser:
    def __init__(self, prefix="zeldt"):
        self.name = "%s%d_%d" % (prefix, os.getpid(), next(_seq))
        self.uid = None

    def __enter__(self):
        r = _retry(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                    "--shell", "/usr/sbin/nologin", "--user-group", self.name])
        if r.returncode != 0:
            raise RuntimeError("useradd %s failed: %s" % (self.name, r.stderr))
        self.uid = pwd.getpwnam(self.name).pw_uid
        return self

    def __exit__(self, *exc):
        _retry(["userdel", self.name])
        return False

    def run(self, args, timeout=20 * SLOW, **kw):
        """Runs args as this user; the CompletedProcess (text mode)."""
        return subprocess.run(["runuser", "-u", self.name, "--"] + list(args), capture_output=True, text=True,
                              timeout=timeout, cwd="/", **kw)

    def python(self, code, timeout=20 * SLOW):
        return self.run(["python3", "-c", code], timeout=timeout)

    def exchange(self, port, data, timeout=10 * SLOW):
        """As this user: connects to 127.0.0.1:port, sends data and reads
        until the server closes; the bytes read."""
        r = self.python(_EXCHANGE % (port, timeout, data), timeout=timeout + 10 * SLOW)
        if r.returncode != 0:
            raise RuntimeError("client as %s failed: %s" % (self.name, r.stderr))
        return ast.literal_eval(r.stdout)


# the client that LocalUser.exchange runs
_EXCHANGE = """
import socket, sys
s = socket.create_connection(("127.0.0.1", %d), timeout=%d)
s.sendall(%r)
data = b""
while True:
    c = s.recv(65536)
    if not c:
        break
    data += c
sys.stdout.write(repr(data))
"""
