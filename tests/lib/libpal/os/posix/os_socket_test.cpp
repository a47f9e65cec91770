// Sockets on loopback: connection set-up, data, readiness waits, controls.
#include "libpal/os/os_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/libpal/pal_log_capture.h"

namespace {

constexpr int WAIT_MS = 5000;  // generous: only a broken wait ever reaches it

// Closes a handle at scope end.
struct sock_guard {
    os_socket_t s;
    explicit sock_guard(os_socket_t sock = 0) : s(sock) {}
    sock_guard(const sock_guard&) = delete;
    sock_guard& operator=(const sock_guard&) = delete;
    ~sock_guard()
    {
        if (s) os_socket_exit(s);
    }
};

os_ipaddr loopback(int family, uint16_t port)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_port_set(&a, port);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, family == OS_IPADDR_FAMILY_IPV6 ? "::1" : "127.0.0.1", family), 1);
    return a;
}

// A listener on loopback port 0 with no-delay on; returns its handle and
// bound address.
os_socket_t listen_on(int family, os_ipaddr* bound)
{
    os_socket_t l = os_socket_init(OS_SOCKET_TYPE_TCP, family);
    if (!l) return 0;
    os_ipaddr a = loopback(family, 0);
    if (!os_socket_ctrl(l, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1) || !os_socket_bind(l, &a) || !os_socket_listen(l, 8) || !os_socket_local(l, bound)) {
        os_socket_exit(l);
        return 0;
    }
    return l;
}

// Connects a client to `addr` and accepts it on `l`.
void connect_pair(os_socket_t l, const os_ipaddr& addr, int family, os_socket_t* cli, os_socket_t* srv,
                  os_ipaddr* peer)
{
    *cli = os_socket_init(OS_SOCKET_TYPE_TCP, family);
    ASSERT_NE(*cli, 0);
    int rc = os_socket_connect(*cli, &addr);
    ASSERT_GE(rc, 0);
    if (rc == 0) {
        ASSERT_EQ(os_socket_wait(*cli, OS_SOCKET_WAIT_WRITE, WAIT_MS), OS_SOCKET_WAIT_WRITE);
        ASSERT_EQ(os_socket_connect(*cli, &addr), 1);  // already connected counts as success
    }
    ASSERT_EQ(os_socket_wait(l, OS_SOCKET_WAIT_READ, WAIT_MS), OS_SOCKET_WAIT_READ);
    *srv = os_socket_accept(l, peer);
    ASSERT_NE(*srv, 0);
}

// A connected IPv4 loopback pair: `c` the client, `s` the accepted end.
struct loop_conn {
    sock_guard l;
    sock_guard c;
    sock_guard s;
    loop_conn()
    {
        os_ipaddr bound;
        l.s = listen_on(OS_IPADDR_FAMILY_IPV4, &bound);
        if (l.s == 0) {
            ADD_FAILURE() << "no listener";
            return;
        }
        connect_pair(l.s, bound, OS_IPADDR_FAMILY_IPV4, &c.s, &s.s, nullptr);
    }
    // closes the accepted end before the test ends
    void close_server()
    {
        os_socket_exit(s.s);
        s.s = 0;
    }
};

class OsSocketTcp : public ::testing::TestWithParam<int> {};

TEST_P(OsSocketTcp, ConnectAcceptAndExchange)
{
    const int family = GetParam();
    os_ipaddr bound;
    sock_guard l(listen_on(family, &bound));
    if (!l.s && family == OS_IPADDR_FAMILY_IPV6) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_NE(l.s, 0);
    ASSERT_NE(os_ipaddr_port(&bound), 0);
    EXPECT_EQ(os_ipaddr_family(&bound), family);

    // nothing pending: an accept takes nothing
    EXPECT_EQ(os_socket_accept(l.s, nullptr), 0);

    os_socket_t c = 0;
    os_socket_t s = 0;
    os_ipaddr peer;
    os_ipaddr_clear(&peer);
    connect_pair(l.s, bound, family, &c, &s, &peer);
    sock_guard cg(c);
    sock_guard sg(s);

    os_ipaddr cli_local;
    ASSERT_EQ(os_socket_local(c, &cli_local), 1);
    char a[OS_IPADDR_CSTR_MAXN];
    char b[OS_IPADDR_CSTR_MAXN];
    EXPECT_GT(os_ipaddr_cstr(&cli_local, a, sizeof(a)), 0);
    EXPECT_GT(os_ipaddr_cstr(&peer, b, sizeof(b)), 0);
    EXPECT_STREQ(a, b);  // the accepted peer is the client's own address
    os_ipaddr srv_peer;
    ASSERT_EQ(os_socket_peer(s, &srv_peer), 1);
    EXPECT_GT(os_ipaddr_cstr(&srv_peer, b, sizeof(b)), 0);
    EXPECT_STREQ(a, b);

    // accepted sockets are non-blocking and inherit no-delay from the listener
    int is_block = -1;
    ASSERT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &is_block), 1);
    EXPECT_EQ(is_block, 0);
    uint8_t nodelay = 0;
    ASSERT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &nodelay), 1);
    EXPECT_EQ(nodelay, 1);

    char buf[64];
    EXPECT_EQ(os_socket_recv(s, buf, sizeof(buf)), 0);  // nothing yet, no blocking
    ASSERT_EQ(os_socket_send(c, "hello", 5), 5);
    ASSERT_EQ(os_socket_wait(s, OS_SOCKET_WAIT_READ | OS_SOCKET_WAIT_WRITE, WAIT_MS),
              OS_SOCKET_WAIT_READ | OS_SOCKET_WAIT_WRITE);
    EXPECT_EQ(os_socket_recv(s, buf, 0), 0);
    ASSERT_EQ(os_socket_recv(s, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // the peer's half close reads as 0 after the wait reports readable
    ASSERT_EQ(os_socket_kill(c, 1), 1);
    ASSERT_EQ(os_socket_wait(s, OS_SOCKET_WAIT_READ, WAIT_MS), OS_SOCKET_WAIT_READ);
    EXPECT_EQ(os_socket_recv(s, buf, sizeof(buf)), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, OsSocketTcp, ::testing::Values(OS_IPADDR_FAMILY_IPV4, OS_IPADDR_FAMILY_IPV6));

TEST(OsSocket, IPv6WildcardLeavesIPv4PortFree)
{
    // an IPv6 bind is IPv6 only, so the IPv4 wildcard can take the same port
    os_ipaddr any6;
    os_ipaddr_clear(&any6);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&any6, nullptr, OS_IPADDR_FAMILY_IPV6), 1);
    sock_guard s6(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV6));
    if (!s6.s || !os_socket_bind(s6.s, &any6)) GTEST_SKIP() << "no IPv6";
    ASSERT_EQ(os_socket_listen(s6.s, 1), 1);
    os_ipaddr bound;
    ASSERT_EQ(os_socket_local(s6.s, &bound), 1);

    os_ipaddr any4;
    os_ipaddr_clear(&any4);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&any4, nullptr, OS_IPADDR_FAMILY_IPV4), 1);
    os_ipaddr_port_set(&any4, os_ipaddr_port(&bound));
    sock_guard s4(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4));
    EXPECT_EQ(os_socket_bind(s4.s, &any4), 1);
}

TEST(OsSocket, SendToClosedPeerFailsWithoutSignal)
{
    loop_conn p;
    ASSERT_NE(p.s.s, 0);
    const os_socket_t c = p.c.s;
    p.close_server();

    // the first sends may still be taken; a reset follows, then -1 (the
    // process would have died of SIGPIPE without MSG_NOSIGNAL)
    char chunk[1024] = {};
    int rc = 0;
    for (int i = 0; i < 1000 && rc >= 0; ++i) {
        rc = os_socket_send(c, chunk, sizeof(chunk));
        if (rc >= 0) (void)os_socket_wait(c, OS_SOCKET_WAIT_WRITE, 10);
    }
    EXPECT_EQ(rc, -1);
}

// Shutting down a connection whose peer has reset it fails with ENOTCONN:
// routine at the end of a session, so it is logged at debug level only.
TEST(OsSocket, KillAfterPeerResetIsADebugRecord)
{
    loop_conn p;
    ASSERT_NE(p.s.s, 0);
    const os_socket_t c = p.c.s;
    // a close with a zero linger time resets the connection
    struct linger lg = {1, 0};
    ASSERT_EQ(setsockopt(os_socket_fd(p.s.s), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    p.close_server();
    // the reset arrives as an error condition
    ASSERT_NE(os_socket_wait(c, OS_SOCKET_WAIT_READ, WAIT_MS), 0);

    pal_log_capture logs;
    EXPECT_EQ(os_socket_kill(c, 2), 0);
    const std::string text = "failed, errno: " + std::to_string(ENOTCONN) + "\n";
    ASSERT_EQ(logs.count(text), 1);
    EXPECT_EQ(logs.level_of(text), LOG2_DBG);
}

TEST(OsSocket, RefusedConnectShowsAsPendingError)
{
    // a port that was just free: bind, note it, close
    os_ipaddr addr;
    {
        sock_guard tmp(listen_on(OS_IPADDR_FAMILY_IPV4, &addr));
        ASSERT_NE(tmp.s, 0);
    }
    sock_guard c(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4));
    int rc = os_socket_connect(c.s, &addr);
    if (rc == 0) rc = os_socket_wait(c.s, OS_SOCKET_WAIT_WRITE, WAIT_MS);
    EXPECT_EQ(rc, -1);

    os_ipaddr empty;
    os_ipaddr_clear(&empty);
    EXPECT_EQ(os_socket_connect(c.s, &empty), -1);
}

TEST(OsSocket, WaitTimesOut)
{
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, pair), 1);
    sock_guard a(pair[0]);
    sock_guard b(pair[1]);
    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, 0), 0);
    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, 20), 0);
    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_WRITE, 0), OS_SOCKET_WAIT_WRITE);
    ASSERT_EQ(os_socket_send(b.s, "x", 1), 1);
    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, -1), OS_SOCKET_WAIT_READ);
}

TEST(OsSocket, WaitWorksAboveDescriptor1024)
{
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const int high = 1500;
    if (rl.rlim_cur <= static_cast<rlim_t>(high)) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (rl.rlim_max <= static_cast<rlim_t>(high) || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            GTEST_SKIP() << "cannot open descriptor " << high;
        }
    }
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, pair), 1);
    sock_guard b(pair[1]);
    ASSERT_EQ(dup2(os_socket_fd(pair[0]), high), high);
    os_socket_exit(pair[0]);
    sock_guard a(static_cast<os_socket_t>(high) + 1);

    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, 0), 0);
    ASSERT_EQ(os_socket_send(b.s, "z", 1), 1);
    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, WAIT_MS), OS_SOCKET_WAIT_READ);
    char c = 0;
    EXPECT_EQ(os_socket_recv(a.s, &c, 1), 1);
    EXPECT_EQ(c, 'z');
}

TEST(OsSocket, Controls)
{
    sock_guard s(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4));
    ASSERT_NE(s.s, 0);

    int is_block = -1;
    ASSERT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, &is_block), 1);
    EXPECT_EQ(is_block, 0);  // new sockets never block
    ASSERT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_BLOCK, 1), 1);
    ASSERT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, &is_block), 1);
    EXPECT_EQ(is_block, 1);
    ASSERT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_BLOCK, 0), 1);
    ASSERT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, &is_block), 1);
    EXPECT_EQ(is_block, 0);

    int before = 0;
    int after = 0;
    ASSERT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &before), 1);
    ASSERT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, before * 2), 1);
    ASSERT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &after), 1);
    EXPECT_NE(after, before);

    uint8_t nodelay = 1;
    ASSERT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 0), 1);
    ASSERT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &nodelay), 1);
    EXPECT_EQ(nodelay, 0);

    for (uint32_t ctrl : {OS_SOCKET_CTRL_SET_KEEPALIVE, OS_SOCKET_CTRL_SET_TCP_KEEPIDLE,
                          OS_SOCKET_CTRL_SET_TCP_KEEPINTVL, OS_SOCKET_CTRL_SET_TCP_KEEPCNT,
                          OS_SOCKET_CTRL_SET_NOSIGPIPE, OS_SOCKET_CTRL_SET_REUSEADDR}) {
        EXPECT_EQ(os_socket_ctrl(s.s, ctrl, 5), 1) << ctrl;
    }
    sock_guard udp(os_socket_init(OS_SOCKET_TYPE_UDP, OS_IPADDR_FAMILY_IPV4));
    EXPECT_EQ(os_socket_ctrl(udp.s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "not-an-ip"), 0);

    // a bind without a port leaves the port to the connect, in both families
    for (int family : {OS_IPADDR_FAMILY_IPV4, OS_IPADDR_FAMILY_IPV6}) {
        sock_guard b(os_socket_init(OS_SOCKET_TYPE_TCP, family));
        os_ipaddr a;
        os_ipaddr_clear(&a);
        ASSERT_EQ(os_ipaddr_ip_cstr_set(&a, family == OS_IPADDR_FAMILY_IPV4 ? "127.0.0.1" : "::1", family), 1);
        if (!b.s) continue;
        ASSERT_EQ(os_socket_ctrl(b.s, OS_SOCKET_CTRL_SET_BIND_NO_PORT, 1), 1) << family;
        if (!os_socket_bind(b.s, &a)) {
            EXPECT_EQ(family, OS_IPADDR_FAMILY_IPV6) << "only IPv6 may be missing";
            continue;
        }
        os_ipaddr bound;
        ASSERT_EQ(os_socket_local(b.s, &bound), 1);
        EXPECT_EQ(os_ipaddr_port(&bound), 0) << family;
    }

    pal_log_capture logs;
    EXPECT_EQ(os_socket_ctrl(s.s, 14, 1), 0);
    EXPECT_EQ(logs.count("unknown socket ctrl: 14\n"), 1);
    // a reading code needs a place for its result, a setting code a value
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, 0), 0);
    EXPECT_EQ(logs.count("expr[pis_block]: assert failed"), 1);
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_BLOCK, &is_block), 0);
}

TEST(OsSocket, UdpSenderReachesItsPeer)
{
    sock_guard rx(os_socket_init(OS_SOCKET_TYPE_UDP, OS_IPADDR_FAMILY_IPV4));
    os_ipaddr a = loopback(OS_IPADDR_FAMILY_IPV4, 0);
    ASSERT_EQ(os_socket_bind(rx.s, &a), 1);
    os_ipaddr bound;
    ASSERT_EQ(os_socket_local(rx.s, &bound), 1);

    os_socket_t tx = os_udp_open("127.0.0.1", os_ipaddr_port(&bound));
    ASSERT_NE(tx, 0);
    EXPECT_EQ(os_udp_send(tx, "datagram", 8), 8);
    ASSERT_EQ(os_socket_wait(rx.s, OS_SOCKET_WAIT_READ, WAIT_MS), OS_SOCKET_WAIT_READ);
    char buf[32];
    ASSERT_EQ(os_socket_recv(rx.s, buf, sizeof(buf)), 8);
    EXPECT_EQ(std::string(buf, 8), "datagram");
    os_udp_close(tx);

    EXPECT_EQ(os_udp_open("no such host.invalid", 514), 0);
}

TEST(OsSocket, LocalAbstractSocket)
{
    os_ipaddr addr;
    os_ipaddr_clear(&addr);
    std::string name = "zeld-test-" + std::to_string(getpid());
    ASSERT_EQ(os_ipaddr_unix_set(&addr, name.c_str(), true), 1);
    sock_guard l(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_UNIX));
    ASSERT_NE(l.s, 0);
    ASSERT_EQ(os_socket_bind(l.s, &addr), 1);
    ASSERT_EQ(os_socket_listen(l.s, 1), 1);
    os_ipaddr bound;
    ASSERT_EQ(os_socket_local(l.s, &bound), 1);
    EXPECT_EQ(bound.u.local.abstract, 1);
    EXPECT_EQ(std::string(bound.u.local.path), name);

    os_socket_t c = 0;
    os_socket_t s = 0;
    connect_pair(l.s, addr, OS_IPADDR_FAMILY_UNIX, &c, &s, nullptr);
    sock_guard cg(c);
    sock_guard sg(s);
    ASSERT_EQ(os_socket_send(s, "ok", 2), 2);
    ASSERT_EQ(os_socket_wait(c, OS_SOCKET_WAIT_READ, WAIT_MS), OS_SOCKET_WAIT_READ);
    char buf[4];
    EXPECT_EQ(os_socket_recv(c, buf, sizeof(buf)), 2);
}

// The owner of the peer's socket, as the kernel's socket diagnostics tell
// it: this process's own user for its own client, another user for a child
// that connected after dropping to that user, nothing once the client has
// closed its socket (a closed or time-wait socket reports user 0, which
// must never pass for root).
TEST_P(OsSocketTcp, PeerUidOfLoopbackClient)
{
    const int family = GetParam();
    os_ipaddr bound;
    sock_guard l(listen_on(family, &bound));
    if (!l.s && family == OS_IPADDR_FAMILY_IPV6) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_NE(l.s, 0);
    os_socket_t c = 0;
    os_socket_t s = 0;
    connect_pair(l.s, bound, family, &c, &s, nullptr);
    sock_guard cg(c);
    sock_guard sg(s);
    uint32_t uid = 12345;
    ASSERT_EQ(os_socket_peer_uid(s, &uid), 1) << std::strerror(errno);
    EXPECT_EQ(uid, static_cast<uint32_t>(geteuid()));

    // the client's socket gone: no answer, whatever the kernel still keeps
    os_socket_exit(cg.s);
    cg.s = 0;
    ASSERT_EQ(os_socket_wait(s, OS_SOCKET_WAIT_READ, WAIT_MS), OS_SOCKET_WAIT_READ);
    uid = 12345;
    EXPECT_EQ(os_socket_peer_uid(s, &uid), 0);
    EXPECT_EQ(uid, 12345u);

    if (geteuid() != 0) return;
    // a client of another user, from a child that dropped to "nobody"
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        os_socket_t cc = os_socket_init(OS_SOCKET_TYPE_TCP, family);
        if (!cc || os_socket_connect(cc, &bound) < 0 || os_socket_wait(cc, OS_SOCKET_WAIT_WRITE, WAIT_MS) <= 0) _exit(3);
        (void)!write(ready[1], "x", 1);
        char b;
        (void)!read(ready[1], &b, 1);  // holds the socket until the parent closes the pipe
        pause();
        _exit(0);
    }
    close(ready[1]);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ASSERT_EQ(os_socket_wait(l.s, OS_SOCKET_WAIT_READ, WAIT_MS), OS_SOCKET_WAIT_READ);
    sock_guard other(os_socket_accept(l.s, nullptr));
    ASSERT_NE(other.s, 0);
    uid = 0;
    EXPECT_EQ(os_socket_peer_uid(other.s, &uid), 1);
    EXPECT_EQ(uid, 65534u);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
}

TEST(OsSocket, PeerUidOfMappedIPv4ClientOnDualStackListener)
{
    // an IPv6 socket that accepts IPv4 clients sees mapped addresses; the
    // client's socket is an IPv4 one
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sock_guard l(static_cast<os_socket_t>(fd) + 1);
    int off = 0;
    ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) GTEST_SKIP() << "no IPv6";
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al), 0);
    os_ipaddr to = loopback(OS_IPADDR_FAMILY_IPV4, ntohs(a.sin6_port));
    os_socket_t c = 0;
    os_socket_t s = 0;
    connect_pair(l.s, to, OS_IPADDR_FAMILY_IPV4, &c, &s, nullptr);
    sock_guard cg(c);
    sock_guard sg(s);
    uint32_t uid = 12345;
    ASSERT_EQ(os_socket_peer_uid(s, &uid), 1) << std::strerror(errno);
    EXPECT_EQ(uid, static_cast<uint32_t>(geteuid()));
}

}  // namespace
