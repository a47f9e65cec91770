"""Three zeld nodes behind HAProxy, in network namespaces of their own
(netlab.py): one shared folder, one users file, the clients in a namespace
of their own that reach the nodes through the balancer. lftp mirrors both
ways, curl and ftplib transfers with checksums, sessions spread over the
nodes, the lock-out of one address on each node apart, and a node stopped
in the middle of transfers that drains while its clients move on.

Runs as root only (it makes namespaces); skipped elsewhere. The figures it
measured are printed at the end ("cluster: ...").
"""
import concurrent.futures
import ftplib
import hashlib
import io
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import netlab
from netlab import BALANCER, CLIENT_ADDRS, DIRECT_ADDRS, FTP_PORT, NODE_ADDRS, node_of_port, sha256_file, tree_sums
from zeldtest import SANITIZER_RE, SLOW, crypt_sha512, make_pki

T = 20 * SLOW
PASSWORDS = {"ann": "Ann-pw-7", "slow": "Slow-pw-8"}
# what the drain measured, and the rest of the figures, for the summary
FIGURES = []


def sha(data):
    return hashlib.sha256(data).hexdigest()


def figure(text):
    FIGURES.append(text)


class NodeFTP(ftplib.FTP):
    """ftplib that remembers where its last passive data connection went."""

    pasv = None

    def makepasv(self):
        host, port = super().makepasv()
        self.pasv = (host, port)
        return host, port

    @property
    def node(self):
        return node_of_port(self.pasv[1]) if self.pasv else None


class ClusterCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        why = netlab.why_unavailable()
        if why:
            raise unittest.SkipTest("cluster: " + why)
        cls._td = netlab.make_tmpdir()
        cls.tmp = cls._td.name
        cls.lab = netlab.Lab(cls.tmp)
        try:
            users = {
                "ann": {"passwd": crypt_sha512(PASSWORDS["ann"]), "rights": "all"},
                # 256 KiB/s: a download of 1.5 MiB runs for six seconds
                "slow": {"passwd": crypt_sha512(PASSWORDS["slow"]), "rights": "all", "download_max_rate": "256K"},
            }
            cls.lab.tls = make_pki(cls.tmp)
            cls.lab.up()
            cls.lab.start_cluster(users)
        except BaseException:
            cls.lab.down()
            cls._td.cleanup()
            raise
        cls.client_ns = cls.lab.ns("client")
        cls.pool = concurrent.futures.ThreadPoolExecutor(max_workers=40, initializer=netlab.enter_netns,
                                                         initargs=(cls.client_ns,))

    @classmethod
    def tearDownClass(cls):
        try:
            cls.pool.shutdown(wait=True, cancel_futures=True)
            cls._report()
            # the nodes first stop, and only then is their output complete
            codes, errors = cls.lab.down()
            faults = ["%s ended with status %s" % (name, rc) for name, rc in codes.items() if rc != 0]
            for n in cls.lab.nodes:
                text = n.output()
                if re.search(SANITIZER_RE, text):
                    faults.append("%s reported a sanitizer fault:\n%s" % (n.name, text))
            if faults or errors or len(codes) != len(netlab.NODE_ADDRS):
                raise AssertionError("\n".join(faults + errors) or "nodes stopped: %s" % codes)
        finally:
            cls.lab.down()
            cls._td.cleanup()

    @classmethod
    def _report(cls):
        lines = []
        for n in cls.lab.nodes:
            logins = sum(1 for line in n.login_lines() if "\tlogin from " in line)
            xfers = [line.split() for line in n.xfer_lines()]
            moved = sum(int(f[7]) for f in xfers if len(f) > 7 and f[7].isdigit())
            lines.append("%s: %d logins, %d transfers, %d bytes" % (n.name, logins, len(xfers), moved))
        sys.stderr.write("\ncluster: " + "; ".join(lines) + "\n")
        for f in FIGURES:
            sys.stderr.write("cluster: %s\n" % f)
        sys.stderr.flush()

    # --- clients in the client namespace

    def in_client(self, fn, *args):
        """Runs fn(*args) on a thread of the client namespace."""
        return self.pool.submit(fn, *args).result(timeout=120 * SLOW)

    def ftp(self, src=CLIENT_ADDRS[0], user="ann", password=None, trust_pasv=False):
        """A logged-in session through the balancer. Call on a client thread."""
        f = NodeFTP(timeout=T, source_address=(src, 0))
        f.trust_server_pasv_ipv4_address = trust_pasv
        try:
            f.connect(BALANCER, FTP_PORT)
            f.login(user, PASSWORDS.get(user, "") if password is None else password)
        except BaseException:
            f.close()
            raise
        return f

    def client_run(self, argv, timeout=120):
        r = subprocess.run(["ip", "netns", "exec", self.client_ns] + argv, capture_output=True, text=True,
                           timeout=timeout * SLOW)
        self.assertEqual(r.returncode, 0, "%s:\n%s%s" % (argv[0], r.stdout, r.stderr))
        return r

    def lftp(self, src, script):
        return self.client_run(["lftp", "-c", "set ftp:ssl-allow no; set net:socket-bind-ipv4 %s; "
                                "set net:max-retries 3; set net:reconnect-interval-base 1; set net:timeout %d; "
                                "open -u ann,%s ftp://%s:%d; %s" % (src, T, PASSWORDS["ann"], BALANCER,
                                                                    FTP_PORT, script)])

    def curl(self, src, *args):
        return self.client_run(["curl", "-sS", "--fail", "--interface", src, "--max-time", str(60 * SLOW),
                                "--user", "ann:" + PASSWORDS["ann"]] + list(args))

    def url(self, path):
        return "ftp://%s:%d/%s" % (BALANCER, FTP_PORT, path)

    def shared(self, *parts):
        return os.path.join(self.lab.shared, *parts)

    def put_shared(self, rel, data):
        """A file in the shared folder, written as the nodes' account would."""
        path = self.shared(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.lab.give_to_nodes(os.path.dirname(path), path)
        return path

    def login_counts(self):
        return [sum(1 for line in n.login_lines() if "\tlogin from " in line) for n in self.lab.nodes]

    def back_in_service(self, node):
        if not node.proc.running():
            node.stop()
            node.start()
        self.assertIsNotNone(self.lab.balancer.wait_status(node.name, "UP"), node.name)

    # --- the tests

    def test_lftp_mirrors_a_tree_up_and_down(self):
        rng = random.Random(7)
        tree = os.path.join(self.tmp, "tree")
        sizes = [0, 1, 999, 65536, 300001, 2 * 1024 * 1024 + 7]
        for d in ("", "a", "a/b", "a/b/c", "with space", "many"):
            os.makedirs(os.path.join(tree, d), exist_ok=True)
            for i, size in enumerate(sizes if d != "many" else [1500] * 20):
                with open(os.path.join(tree, d, "f%02d.bin" % i), "wb") as f:
                    f.write(rng.randbytes(size))
        want = tree_sums(tree)
        self.lftp(CLIENT_ADDRS[0], "mirror -R --parallel=4 '%s' /mirror" % tree)
        self.assertEqual(tree_sums(self.shared("mirror")), want)
        down = os.path.join(self.tmp, "down")
        self.lftp(CLIENT_ADDRS[1], "mirror --parallel=4 /mirror '%s'" % down)
        self.assertEqual(tree_sums(down), want)
        figure("lftp mirror: %d files, %d bytes up and down" % (len(want), sum(
            os.path.getsize(os.path.join(tree, p)) for p in want)))

    def test_curl_and_ftplib_transfers_keep_every_byte(self):
        rng = random.Random(11)
        data = rng.randbytes(3 * 1024 * 1024 + 333)
        src = os.path.join(self.tmp, "up.bin")
        with open(src, "wb") as f:
            f.write(data)
        # curl: EPSV (its default) up, PASV down, both through the balancer
        self.curl(CLIENT_ADDRS[2], "--ftp-create-dirs", "-T", src, self.url("xfer/curl.bin"))
        self.assertEqual(sha256_file(self.shared("xfer", "curl.bin")), sha(data))
        got = os.path.join(self.tmp, "curl-down.bin")
        self.curl(CLIENT_ADDRS[3], "--disable-epsv", "-o", got, self.url("xfer/curl.bin"))
        self.assertEqual(sha256_file(got), sha(data))

        # ftplib: STOR half on one session, APPE the rest on a second one
        # (held open together, the balancer puts them on two nodes), RETR
        # with REST of the tail on a third
        half = len(data) // 2

        def store_and_append():
            a, b = self.ftp(CLIENT_ADDRS[4]), self.ftp(CLIENT_ADDRS[5])
            try:
                a.storbinary("STOR xfer/two.bin", io.BytesIO(data[:half]))
                b.storbinary("APPE xfer/two.bin", io.BytesIO(data[half:]))
                return a.node, b.node
            finally:
                a.close()
                b.close()

        nodes = self.in_client(store_and_append)
        self.assertNotEqual(nodes[0], nodes[1], "both sessions reached the same node")
        self.assertEqual(sha256_file(self.shared("xfer", "two.bin")), sha(data))

        def fetch(src, rest=None):
            # where PASV sends the client is where it connects
            f = self.ftp(src, trust_pasv=True)
            try:
                out = io.BytesIO()
                f.retrbinary("RETR xfer/two.bin", out.write, rest=rest)
                return out.getvalue(), f.pasv, f.node
            finally:
                f.close()

        tail, pasv, _ = self.in_client(fetch, CLIENT_ADDRS[6], half + 5)
        self.assertEqual(tail, data[half + 5:])
        self.assertEqual(pasv[0], BALANCER)

        # active mode: the node connects to the address PORT names, which
        # must be the client's own (the PROXY header's), not the balancer's
        got = os.path.join(self.tmp, "curl-active.bin")
        self.curl(CLIENT_ADDRS[7], "--ftp-port", CLIENT_ADDRS[7], "-o", got, self.url("xfer/two.bin"))
        self.assertEqual(sha256_file(got), sha(data))

        # the direct network's PASV names the node itself, and the data
        # connection goes there without the balancer
        whole, pasv, node = self.in_client(fetch, DIRECT_ADDRS[0])
        self.assertEqual(sha(whole), sha(data))
        self.assertEqual(pasv[0], NODE_ADDRS[node])
        got = os.path.join(self.tmp, "curl-direct.bin")
        r = self.curl(DIRECT_ADDRS[1], "--disable-epsv", "--no-ftp-skip-pasv-ip", "-v", "-o", got,
                      self.url("xfer/two.bin"))
        self.assertEqual(sha256_file(got), sha(data))
        self.assertRegex(r.stderr, r"Connecting to 10\.77\.0\.1[123] \(10\.77\.0\.1[123]\) port 30[0-2]\d\d")

    def test_ftps_sessions_resume_tls_on_their_node(self):
        # explicit TLS on the FTP port and implicit TLS on the FTPS port (the
        # PROXY header before the handshake); the data connections go to the
        # node of their control connection, so they can resume its TLS
        # session (tls_session_reuse=require)
        data = random.Random(13).randbytes(1024 * 1024 + 17)
        src = os.path.join(self.tmp, "tls-up.bin")
        with open(src, "wb") as f:
            f.write(data)
        implicit = "ftps://%s:%d/" % (BALANCER, netlab.FTPS_PORT)
        for i, base in enumerate([self.url("")] * 2 + [implicit] * 2):
            name = "tls/up-%d.bin" % i
            self.curl(CLIENT_ADDRS[8], "--ssl-reqd", "-k", "--ftp-create-dirs", "-T", src, base + name)
            self.assertEqual(sha256_file(self.shared(name)), sha(data))
            got = os.path.join(self.tmp, "tls-down.bin")
            self.curl(CLIENT_ADDRS[9], "--ssl-reqd", "-k", "-o", got, base + name)
            self.assertEqual(sha256_file(got), sha(data))

    def test_sessions_spread_over_the_nodes(self):
        sessions = 30
        self.put_shared("spread/one.txt", b"one\n")
        before = self.login_counts()
        stot = lambda: [int(self.lab.balancer.stats()[("ftp_nodes", n.name)]["stot"]) for n in self.lab.nodes]
        stot_before = stot()
        barrier = threading.Barrier(sessions, timeout=60 * SLOW)

        def session(i):
            f = self.ftp(CLIENT_ADDRS[i % 10])
            try:
                barrier.wait()  # all of them logged in at once
                out = io.BytesIO()
                f.retrbinary("RETR spread/one.txt", out.write)
                self.assertEqual(out.getvalue(), b"one\n")
                return f.node
            finally:
                f.close()

        futures = [self.pool.submit(session, i) for i in range(sessions)]
        by_pasv = [0, 0, 0]
        for fu in futures:
            by_pasv[fu.result(timeout=120 * SLOW)] += 1
        after = self.login_counts()
        by_login = [a - b for a, b in zip(after, before)]
        by_balancer = [a - b for a, b in zip(stot(), stot_before)]
        figure("%d sessions at once: per node by login file %s, by passive port %s, by balancer %s" % (
            sessions, by_login, by_pasv, by_balancer))
        self.assertEqual(by_login, by_pasv)
        self.assertEqual(by_balancer, by_login)
        self.assertEqual(sum(by_login), sessions)
        # leastconn with every session open at once: a fair share each
        self.assertGreaterEqual(min(by_login), sessions // 3 - 3, by_login)

        # the login files and transfer logs name the clients, never the balancer
        clients = set(CLIENT_ADDRS + DIRECT_ADDRS)
        logins = {line.rsplit(" ", 1)[-1] for n in self.lab.nodes for line in n.login_lines()
                  if "\tlogin from " in line}
        self.assertTrue(set(CLIENT_ADDRS[:10]) <= logins <= clients, logins)
        hosts = {line.split()[6] for n in self.lab.nodes for line in n.xfer_lines()}
        self.assertTrue(hosts and hosts <= clients, hosts)

    def test_lockout_holds_on_each_node_alone(self):
        lb = self.lab.balancer
        bad, good = CLIENT_ADDRS[15], CLIENT_ADDRS[16]

        def login(src, password=None):
            try:
                f = self.ftp(src, password=password)
            except ftplib.error_perm as e:
                return str(e)
            f.voidcmd("NOOP")
            f.close()
            return "ok"

        try:
            # only node1 takes new sessions
            for n in ("node2", "node3"):
                lb.set_state(n, "maint")
            for _ in range(3):
                self.assertEqual(self.in_client(login, bad, "wrong")[:3], "530")
            refused = self.in_client(login, bad)
            self.assertRegex(refused, r"^530 .*Please try again in")
            self.assertEqual(self.in_client(login, good), "ok", "another address was locked out too")
            failed = [line for line in self.lab.nodes[0].login_lines() if "login failed form " in line]
            self.assertGreaterEqual(sum(line.endswith(" " + bad) for line in failed), 3, failed)
            self.assertFalse([line for line in failed if line.endswith(" " + BALANCER)])
            # the other nodes never saw the failures: there the address logs in
            lb.set_state("node1", "maint")
            for n in ("node2", "node3"):
                lb.set_state(n, "ready")
            for n in ("node2", "node3"):
                self.assertIsNotNone(lb.wait_status(n, "UP"))
            self.assertEqual(self.in_client(login, bad), "ok")
        finally:
            for n in self.lab.nodes:
                lb.set_state(n.name, "ready")
            for n in self.lab.nodes:
                lb.wait_status(n.name, "UP")

    def test_a_stopped_node_drains_and_its_clients_move_on(self):
        lb = self.lab.balancer
        rng = random.Random(5)
        big = rng.randbytes(1536 * 1024)
        self.put_shared("drain/big.bin", big)
        self.put_shared("drain/one.txt", b"1")
        stop_jobs = threading.Event()
        self.addCleanup(stop_jobs.set)

        def idle_session(src):
            f = self.ftp(src)
            f.retrbinary("RETR drain/one.txt", lambda b: None)
            return f

        idle = [self.in_client(idle_session, CLIENT_ADDRS[i]) for i in range(3)]
        for f in idle:
            self.addCleanup(f.close)
        self.assertEqual(sorted(f.node for f in idle), [0, 1, 2])

        started = [threading.Event() for _ in range(6)]

        def slow_download(i):
            f = self.ftp(CLIENT_ADDRS[3 + i], user="slow")
            try:
                out = io.BytesIO()

                def block(b):
                    out.write(b)
                    started[i].set()
                f.retrbinary("RETR drain/big.bin", block)
                return f.node, sha(out.getvalue()), time.monotonic()
            finally:
                started[i].set()
                f.close()

        downloads = [self.pool.submit(slow_download, i) for i in range(6)]
        for e in started:
            self.assertTrue(e.wait(30 * SLOW))
        jobs, errors = [], []
        jobs_lock = threading.Lock()

        def job_worker(w):
            # upload a file and read it back until told to stop; whatever
            # fails (the node says 421, or a reset) is tried again
            n = 0
            while n < 1000 and not stop_jobs.wait(0.02):
                name = "drain/job-%d-%d.bin" % (w, n)
                data = random.Random(w * 1000 + n).randbytes(96 * 1024)
                t_start, tries = time.monotonic(), 0
                while True:
                    tries += 1
                    try:
                        f = self.ftp(CLIENT_ADDRS[10 + w])
                        try:
                            f.storbinary("STOR " + name, io.BytesIO(data))
                            node = f.node
                            time.sleep(0.1)  # the client thinks: an idle session
                            out = io.BytesIO()
                            f.retrbinary("RETR " + name, out.write)
                            ok = out.getvalue() == data
                        finally:
                            f.close()
                        break
                    except (ftplib.error_temp, ftplib.error_reply, OSError, EOFError) as e:
                        # 4xx (the node is stopping), a reset or an early end
                        errors.append("%s: %r" % (name, e))
                        if tries >= 10:
                            node, ok = None, False
                            break
                        time.sleep(0.2)
                with jobs_lock:
                    jobs.append({"name": name, "data": sha(data), "node": node, "ok": ok, "tries": tries,
                                 "t": t_start})
                n += 1

        workers = [self.pool.submit(job_worker, w) for w in range(3)]
        time.sleep(0.5)

        # node2 stops: leastconn gave it two of the downloads
        victim_i = 1
        victim = self.lab.nodes[victim_i]
        self.addCleanup(self.back_in_service, victim)
        t0 = time.monotonic()
        victim.proc.send(signal.SIGTERM)
        t_down = lb.wait_status(victim.name, "DOWN")
        self.assertIsNotNone(t_down, "the balancer never marked the stopping node down")
        # its health check said so, not its end: it still serves its downloads
        self.assertTrue(victim.proc.running(), "the node ended before the balancer saw it go")

        # its idle session hears 421 and the client logs in again elsewhere
        def hear_421(f):
            try:
                return f.getline()
            except (OSError, EOFError) as e:
                return repr(e)
            finally:
                f.close()
        notice = self.in_client(hear_421, idle[[f.node for f in idle].index(victim_i)])
        self.assertTrue(notice.startswith("421"), notice)
        again = self.in_client(idle_session, CLIENT_ADDRS[0])
        self.assertNotEqual(again.node, victim_i)
        again.close()

        victim.proc.proc.wait(timeout=self.lab.drain_time + 15)
        t_exit = time.monotonic() - t0
        rc = victim.stop()
        self.assertEqual(rc, 0, victim.output())

        # The balancer routes around the node: from some seconds after the
        # mark-down (a connection it was trying on the node just then may
        # still try it twice more, a second apart, before it goes to
        # another node) it sends the node nothing more, and the jobs begun
        # from then on go through on their first try.
        t_quiet = t0 + t_down + 4.0
        while time.monotonic() < t_quiet:
            time.sleep(0.05)
        victim_stot = lambda: int(lb.stats()[("ftp_nodes", victim.name)]["stot"])
        stot_quiet = victim_stot()

        def late_jobs():
            with jobs_lock:
                return [j for j in jobs if j["t"] > t_quiet]
        while (time.monotonic() < t_quiet + 2.0 or len(late_jobs()) < 3) and \
                time.monotonic() < t_quiet + 60 * SLOW:
            time.sleep(0.05)
        stot_end = victim_stot()
        stop_jobs.set()
        for w in workers:
            w.result(timeout=120 * SLOW)
        results = [d.result(timeout=120 * SLOW) for d in downloads]
        for f in idle:
            f.close()

        on_victim = [r for r in results if r[0] == victim_i]
        self.assertTrue(on_victim, "no download ran on the stopped node")
        self.assertEqual([r[1] for r in results], [sha(big)] * len(results))
        # the node waited for its downloads, not for the whole drain_time
        self.assertLess(t_exit, self.lab.drain_time)

        self.assertTrue(jobs)
        self.assertEqual([j["name"] for j in jobs if not j["ok"]], [], errors[:10])
        late = late_jobs()
        self.assertTrue(late, "no job began once the balancer had settled")
        self.assertEqual(stot_end, stot_quiet, "the balancer sent sessions to the node it had marked down")
        self.assertEqual([j["name"] for j in late if j["tries"] > 1], [], errors[:10])
        for j in jobs:
            self.assertEqual(sha256_file(self.shared(j["name"])), j["data"], j["name"])
        figure("drain of %s: marked down %.2f s after SIGTERM, its %d downloads of 1.5 MiB at 256 KiB/s done "
               "after %.2f s, ended (status %d) after %.2f s; %d upload+download jobs, %d of them tried again, "
               "%d begun 4 s after the mark-down or later, none tried again or sent to the node" % (
                   victim.name, t_down, len(on_victim), max(r[2] for r in on_victim) - t0, rc, t_exit, len(jobs),
                   sum(1 for j in jobs if j["tries"] > 1), len(late)))


if __name__ == "__main__":
    unittest.main()
