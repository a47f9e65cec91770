// Listeners, the one-connection acceptor, command events and the
// connection-context server, on the real event thread.
#include "libnet/sock_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/libnet/net_test_util.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_poller.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"

using nettest::now_ms;

namespace {

// Stops the event environment after the last test of the binary.
class EnvStop : public ::testing::Environment {
public:
    // GoogleTest calls this once, after the last test has run. The tests call sock_env_init but
    // never the exit, so they all share one event environment.
    void TearDown() override { sock_env_exit(); }
};
// The registration runs during static initialization, before any test starts. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* g_env_stop = ::testing::AddGlobalTestEnvironment(new EnvStop);

// Collects accepted sockets.
struct accepted {
    // Guards both vectors, since proc fills them from another thread while the test waits.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> socks;
    std::vector<uint16_t> peer_ports;

    // Static so that it fits a plain callback pointer; the collector comes back through user,
    // which make_conf sets. The callback takes over the accepted socket, and the destructor closes
    // it.
    static int proc(int64_t s, const os_ipaddr* peer, void* user) {
        auto* self = static_cast<accepted*>(user);
        std::lock_guard<std::mutex> lk(self->mu);
        self->socks.push_back(s);
        self->peer_ports.push_back(os_ipaddr_port(peer));
        self->cv.notify_all();
        return 0;
    }
    // Returns false if fewer than n sockets arrive within 10 seconds. The predicate is tested
    // under the lock before sleeping, so callbacks that ran before this call are counted too.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return socks.size() >= n; });
    }
    // Walks socks without the lock, so no callback may still be adding to it. The tests end the
    // server before the collector goes out of scope.
    ~accepted() {
        for (int64_t s : socks) os_socket_exit(s);
    }
};

// The configuration holds the bare address of acc, so the collector has to outlive the server.
// Fields not named here stay zero, including port, which sock_server_init fills in.
sock_server_conf make_conf(accepted* acc, const char* name = "test_srv") {
    sock_server_conf c{};
    c.name = name;
    c.reuse = 1;
    c.backlog = 16;
    c.accept = accepted::proc;
    c.user = acc;
    return c;
}

int local_port(int64_t s) {
    os_ipaddr a{};
    EXPECT_EQ(os_socket_local(s, &a), 1);
    return os_ipaddr_port(&a);
}

TEST(SockServer, AddressListOnPortZeroSharesOnePort) {
    accepted acc;
    sock_server_conf conf = make_conf(&acc);
    // Port 0 lets the system pick a number. The IPv6 listener then has to take the number the IPv4
    // one got, and that number is written back to conf.port.
    sock_server* srv = sock_server_init("127.0.0.1;::1", 0, &conf);
    ASSERT_NE(srv, nullptr);
    // Has to be fatal, because the lines below index socks[0] and socks[1].
    ASSERT_EQ(srv->sock_num, 2u);
    int port = local_port(srv->socks[0]);
    EXPECT_NE(port, 0);
    EXPECT_EQ(local_port(srv->socks[1]), port);
    EXPECT_EQ(static_cast<int>(conf.port), port);

    int c4 = nettest::connect_local(port, AF_INET);
    int c6 = nettest::connect_local(port, AF_INET6);
    ASSERT_GE(c4, 0);
    ASSERT_GE(c6, 0);
    EXPECT_TRUE(acc.wait_for(2));
    sock_server_exit(srv);
    close(c4);
    close(c6);
}

TEST(SockServer, EmptyListListensOnBothWildcards) {
    accepted acc;
    sock_server_conf conf = make_conf(&acc);
    sock_server* srv = sock_server_init("", 0, &conf);
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(srv->sock_num, 2u);
    os_ipaddr a4{}, a6{};
    EXPECT_EQ(os_socket_local(srv->socks[0], &a4), 1);
    EXPECT_EQ(os_socket_local(srv->socks[1], &a6), 1);
    EXPECT_EQ(os_ipaddr_family(&a4), OS_IPADDR_FAMILY_IPV4);
    EXPECT_EQ(os_ipaddr_family(&a6), OS_IPADDR_FAMILY_IPV6);
    EXPECT_TRUE(os_ipaddr_ip_is_any(&a4));
    EXPECT_TRUE(os_ipaddr_ip_is_any(&a6));
    EXPECT_EQ(os_ipaddr_port(&a4), os_ipaddr_port(&a6));
    sock_server_exit(srv);
}

TEST(SockServer, BadAddressIsSkipped) {
    accepted acc;
    sock_server_conf conf = make_conf(&acc);
    // Commas separate entries just as semicolons do. The malformed name and the blank entry
    // between the two commas are dropped, which leaves one listener.
    sock_server* srv = sock_server_init("not-an-ip,,127.0.0.1", 0, &conf);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->sock_num, 1u);
    sock_server_exit(srv);
    // With no usable entry at all there is no server, so there is nothing to hand to
    // sock_server_exit.
    EXPECT_EQ(sock_server_init("999.1.1.1;nope", 0, &conf), nullptr);
}

TEST(SockServer, EveryPendingConnectionGetsOneCallback) {
    accepted acc;
    sock_server_conf conf = make_conf(&acc);
    sock_server* srv = sock_server_init("127.0.0.1", 0, &conf);
    ASSERT_NE(srv, nullptr);
    std::vector<int> clients;
    // Eight connections stay below the backlog of 16 set in make_conf, so they can all be pending
    // at once.
    for (int i = 0; i < 8; i++) clients.push_back(nettest::connect_local(static_cast<int>(conf.port)));
    EXPECT_TRUE(acc.wait_for(8));
    {
        // wait_for is satisfied by eight or more sockets; the exact comparison under the lock also
        // catches a connection that was reported twice.
        std::lock_guard<std::mutex> lk(acc.mu);
        EXPECT_EQ(acc.socks.size(), 8u);
        // the peer address reached the callback
        for (uint16_t pp : acc.peer_ports) EXPECT_NE(pp, 0);
    }
    sock_server_exit(srv);
    for (int c : clients) close(c);
}

TEST(SockServer, WorkerThreadPerConnectionWithoutAcceptCallback) {
    static std::atomic<int> served{0};
    served = 0;
    sock_server_conf conf{};
    conf.name = "wrk";
    conf.backlog = 4;
    conf.work = [](int64_t s) {
        (void)os_socket_send(s, "hi", 2);
        os_socket_exit(s);
        served++;
        return 0;
    };
    sock_server* srv = sock_server_init("127.0.0.1", 0, &conf);
    ASSERT_NE(srv, nullptr);
    int c = nettest::connect_local(static_cast<int>(conf.port));
    EXPECT_EQ(nettest::read_n(c, 2), "hi");
    close(c);
    sock_server_exit(srv);
    // the worker counts after its send: give it the moment to get there
    for (int i = 0; i < 10000 && served.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(served.load(), 1);
}

// The process knows its own listeners: a target on one of their ports at an
// address of this host is its own, the same port elsewhere is not; a closed
// listener no longer counts.
TEST(SockServer, ListensAtKnowsOwnListenersWhileTheyListen) {
    auto at = [](const char* host, int port) {
        os_ipaddr a{};
        os_ipaddr_clear(&a);
        EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, host, 0), 1) << host;
        os_ipaddr_port_set(&a, static_cast<uint16_t>(port));
        return sock_listens_at(&a);
    };
    accepted acc;
    sock_server_conf conf = make_conf(&acc);
    sock_server* srv = sock_server_init("127.0.0.1", 0, &conf);
    ASSERT_NE(srv, nullptr);
    const int port = static_cast<int>(conf.port);
    sock_server_conf pconf{};
    pconf.name = "pasv";
    pconf.backlog = 1;
    sock_acceptor* pasv = sock_accept_init("127.0.0.1", 0, 0, &pconf);
    ASSERT_NE(pasv, nullptr);
    const int pport = sock_accept_port(pasv);

    EXPECT_TRUE(at("127.0.0.1", port));
    EXPECT_TRUE(at("127.0.0.1", pport));
    EXPECT_TRUE(at("::ffff:127.0.0.1", port)) << "the mapped form reaches the IPv4 listener";
    EXPECT_FALSE(at("192.0.2.7", port)) << "another host's port of the same number";
    // only "not an address of this host" makes it another's: a bind that
    // fails otherwise (a link-local address without its interface) cannot
    // tell, and the target is taken as ours
    EXPECT_TRUE(at("fe80::1", port));
    sock_server_exit(srv);
    sock_accept_exit(pasv);
    EXPECT_FALSE(at("127.0.0.1", port));
    EXPECT_FALSE(at("127.0.0.1", pport));
}

TEST(SockAccept, PortRangeSkipsTakenPorts) {
    // Holds its port until the test ends, so the first port of the range below cannot be bound.
    nettest::listener taken;
    sock_server_conf conf{};
    conf.name = "pasv";
    conf.backlog = 1;
    // Both ends of the range belong to it. The first port is taken, so the result must lie from
    // taken.port + 1 to taken.port + 20.
    sock_acceptor* acc = sock_accept_init("127.0.0.1", taken.port, taken.port + 20, &conf);
    ASSERT_NE(acc, nullptr);
    int port = sock_accept_port(acc);
    EXPECT_GT(port, taken.port);
    EXPECT_LE(port, taken.port + 20);
    sock_accept_exit(acc);

    // an exact one-port range that is free is used as it is
    sock_acceptor* one = sock_accept_init("127.0.0.1", port, port, &conf);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(sock_accept_port(one), port);
    sock_accept_exit(one);

    // a range of taken ports only: nothing
    EXPECT_EQ(sock_accept_init("127.0.0.1", taken.port, taken.port, &conf), nullptr);

    // begin 0 lets the system choose
    sock_acceptor* any = sock_accept_init("127.0.0.1", 0, 0, &conf);
    ASSERT_NE(any, nullptr);
    EXPECT_NE(sock_accept_port(any), 0);
    sock_accept_exit(any);
}

TEST(SockAccept, WaitReturnsFirstConnectionAndClosesOthers) {
    sock_server_conf conf{};
    conf.name = "pasv";
    conf.backlog = 4;
    sock_acceptor* acc = sock_accept_init("127.0.0.1", 0, 0, &conf);
    ASSERT_NE(acc, nullptr);
    int64_t t0 = now_ms();
    // Nobody has connected yet, so the wait runs out and returns 0, which stands for no socket.
    // The check below asks for 90 ms instead of 100 to leave room for clock rounding.
    EXPECT_EQ(sock_accept_wait(acc, 100), 0);
    EXPECT_GE(now_ms() - t0, 90);

    int c1 = nettest::connect_local(sock_accept_port(acc));
    int64_t s = sock_accept_wait(acc, 10000);
    ASSERT_NE(s, 0);
    // Arrives after the first connection was handed over. Nobody will wait for it, so it must be
    // closed by the time the acceptor is gone.
    int c2 = nettest::connect_local(sock_accept_port(acc));
    char b;
    EXPECT_EQ(os_socket_send(s, "k", 1), 1);
    EXPECT_EQ(::recv(c1, &b, 1, 0), 1);
    // Ends the acceptor but not s, which belongs to the caller since the wait returned it and is
    // closed separately below.
    sock_accept_exit(acc);
    // Zero is an orderly close and -1 a reset; either one shows that the connection was dropped.
    EXPECT_LE(::recv(c2, &b, 1, 0), 0);  // the second connection is refused
    os_socket_exit(s);
    close(c1);
    close(c2);
}

// A wait with an abort check ends once the check fires (a stopped or kicked
// session), not after its whole time-out; a connection that is there is
// still taken while the check stays quiet.
TEST(SockAccept, WaitEndsWhenItsAbortCheckFires) {
    sock_server_conf conf{};
    conf.name = "pasv";
    conf.backlog = 4;
    sock_acceptor* acc = sock_accept_init("127.0.0.1", 0, 0, &conf);
    ASSERT_NE(acc, nullptr);
    struct flag_t {
        std::atomic<int> fire{0};
    } flag;
    net_abort by_proc{0, [](void* u, int) { return static_cast<flag_t*>(u)->fire.load(); }, &flag};

    int c1 = nettest::connect_local(sock_accept_port(acc));
    int64_t s = sock_accept_wait(acc, 10000, &by_proc);
    ASSERT_NE(s, 0);
    os_socket_exit(s);
    close(c1);

    constexpr int kLong = 60000;  // a wait that ran out would take this long
    for (int use_stop = 0; use_stop < 2; ++use_stop) {
        net_abort by_stop{0, nullptr, nullptr};
        net_abort* ab = use_stop != 0 ? &by_stop : &by_proc;
        flag.fire.store(0);
        std::thread firer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (use_stop != 0)
                std::atomic_ref<int32_t>(by_stop.stop).store(1, std::memory_order_release);
            else
                flag.fire.store(1);
        });
        int64_t t0 = now_ms();
        EXPECT_EQ(sock_accept_wait(acc, kLong, ab), 0) << use_stop;
        EXPECT_LT(now_ms() - t0, kLong / 2) << use_stop;
        firer.join();
    }
    sock_accept_exit(acc);
}

// Accepted connections have TCP no-delay on, unless the listener was asked
// to keep Nagle's delay (the passive data listener of plain transfers).
TEST(SockAccept, AcceptedConnectionsTakeNoDelayFromTheConf) {
    for (uint32_t nagle : {0u, 1u}) {
        SCOPED_TRACE(nagle);
        sock_server_conf conf{};
        conf.name = "pasv";
        conf.backlog = 4;
        conf.nagle = nagle;
        sock_acceptor* acc = sock_accept_init("127.0.0.1", 0, 0, &conf);
        ASSERT_NE(acc, nullptr);
        int c = nettest::connect_local(sock_accept_port(acc));
        int64_t s = sock_accept_wait(acc, 10000);
        ASSERT_NE(s, 0);
        // Starts at a value that is neither 0 nor 1, so the check below fails if the call leaves
        // it unwritten. With nagle 0 it must become 1, with nagle 1 it must become 0.
        uint8_t nodelay = 2;
        EXPECT_EQ(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &nodelay), 1);
        EXPECT_EQ(nodelay, nagle ? 0 : 1);
        os_socket_exit(s);
        sock_accept_exit(acc);
        close(c);
    }
}

// Connects to 127.0.0.1:port from the source address `src`.
int connect_from(const char* src, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // The same structure now serves as the destination; only the address and the port have to
    // change.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Only the allowed host's connection is handed over: one from another host
// is closed at once and the wait goes on for the right one.
TEST(SockAccept, PeerFilterRefusesOtherHosts) {
    sock_server_conf conf{};
    conf.backlog = 4;
    os_ipaddr allow{};
    os_ipaddr_clear(&allow);
    ASSERT_EQ(os_ipaddr_ip_cstr_set(&allow, "127.0.0.2", 0), 1);
    sock_acceptor* acc = sock_accept_init("127.0.0.1", 0, 0, &conf, &allow);
    ASSERT_NE(acc, nullptr);
    // Connects before the allowed client, so an acceptor without the filter would hand this one
    // over first.
    int stranger = connect_from("127.0.0.3", sock_accept_port(acc));
    int client = connect_from("127.0.0.2", sock_accept_port(acc));
    ASSERT_GE(stranger, 0);
    ASSERT_GE(client, 0);
    int64_t s = sock_accept_wait(acc, 10000);
    ASSERT_NE(s, 0);
    os_ipaddr peer{};
    ASSERT_EQ(os_socket_peer(s, &peer), 1);
    // The port has to be left out of this comparison: allow was set with port 0, while the
    // client's source port was picked by the system.
    EXPECT_TRUE(os_ipaddr_same_host(&peer, &allow));
    char b;
    EXPECT_LE(::recv(stranger, &b, 1, 0), 0);  // closed without a byte
    sock_accept_exit(acc);
    os_socket_exit(s);
    close(stranger);
    close(client);
}

// A check decides instead of the allowed host: it reads what the connection
// sends first; a connection it refuses is closed and the wait goes on, one
// it takes is handed over with nothing more read from it.
TEST(SockAccept, CheckDecidesAndMayReadFirst) {
    sock_server_conf conf{};
    conf.backlog = 4;
    os_ipaddr allow{};
    ASSERT_EQ(os_ipaddr_ip_cstr_set(&allow, "127.0.0.2", 0), 1);
    sock_acceptor* acc = sock_accept_init("127.0.0.1", 0, 0, &conf, &allow);
    ASSERT_NE(acc, nullptr);
    struct seen_t {
        std::vector<char> first;  // the first byte of each connection asked about
    } seen;
    sock_accept_set_check(
        acc,
        [](int64_t sock, const os_ipaddr*, void* user) {
            char c = 0;
            net nc{};
            net_sock_attach(&nc, sock, 5000);
            const bool got = net_read(&nc, &c, 1) == 1;
            static_cast<seen_t*>(user)->first.push_back(got ? c : '?');
            return got && c == 'y';
        },
        &seen);
    // the allowed host no longer passes by itself
    int allowed = connect_from("127.0.0.2", sock_accept_port(acc));
    int yes = connect_from("127.0.0.3", sock_accept_port(acc));
    ASSERT_GE(allowed, 0);
    ASSERT_GE(yes, 0);
    nettest::write_all(allowed, "n");
    nettest::write_all(yes, "yz");
    int64_t s = sock_accept_wait(acc, 10000);
    ASSERT_NE(s, 0);
    EXPECT_EQ(std::string(seen.first.begin(), seen.first.end()), "ny");
    char b = 0;
    EXPECT_LE(::recv(allowed, &b, 1, 0), 0);  // refused
    net nc{};
    net_sock_attach(&nc, s, 5000);
    ASSERT_EQ(net_read(&nc, &b, 1), 1);
    EXPECT_EQ(b, 'z');  // the rest is left for the owner
    sock_accept_exit(acc);
    os_socket_exit(s);
    close(allowed);
    close(yes);
}

// Consecutive acceptors over one range do not all start at its first port:
// the next data port cannot be told from the last.
TEST(SockAccept, RangeSearchStartsAtARandomPort) {
    nettest::listener probe;  // a free neighbourhood of ports, most likely
    int begin = probe.port + 1, end = probe.port + 20;
    sock_server_conf conf{};
    conf.backlog = 1;
    conf.reuse = 1;
    std::set<int> ports;
    // Each acceptor is closed before the next one starts, so a search that began at the first port
    // would keep finding the same one. With a uniform start over 20 free ports, twelve equal picks
    // have a chance of 20 to the power of -11.
    for (int i = 0; i < 12; i++) {
        sock_acceptor* acc = sock_accept_init("127.0.0.1", begin, end, &conf);
        ASSERT_NE(acc, nullptr);
        ports.insert(sock_accept_port(acc));
        EXPECT_GE(sock_accept_port(acc), begin);
        EXPECT_LE(sock_accept_port(acc), end);
        sock_accept_exit(acc);
    }
    EXPECT_GT(ports.size(), 1u);
}

// Command events on the real event thread.
struct event_probe {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    int events = 0;
    int result = 0;
    static int handler(int64_t s, int ev, void* ctx) {
        auto* self = static_cast<event_probe*>(ctx);
        char buf[64];
        (void)os_socket_recv(s, buf, sizeof buf);
        std::lock_guard<std::mutex> lk(self->mu);
        self->calls++;
        self->events = ev;
        self->cv.notify_all();
        return self->result;
    }
    bool wait_calls(int n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return calls >= n; });
    }
};

TEST(SockEvent, CommandEventRunsHandlerUntilRemoved) {
    // Must return 0 even if an earlier test has already started the environment, since it is not
    // stopped between tests.
    ASSERT_EQ(sock_env_init(), 0);
    nettest::tcp_pair p;
    event_probe probe;
    sock_event_ctx* ev = sock_insert_event_proc(p.sock, OS_POLLER_EV_READ, event_probe::handler, &probe);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->type, SOCKET_TYPE_EVENT);
    p.send_peer("ABOR\r\n");
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.events & OS_POLLER_EV_READ, static_cast<int>(OS_POLLER_EV_READ));
    EXPECT_EQ(ev->fresh, 0);
    // Has to come before probe is destroyed, because the registration holds its address.
    EXPECT_EQ(sock_del_event_proc(ev), 0);
    p.send_peer("x");
    // That nothing happens cannot be waited for, so a fixed pause gives a wrong extra call the
    // time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(probe.calls, 1);
}

TEST(SockEvent, NegativeHandlerResultStopsTheWatch) {
    ASSERT_EQ(sock_env_init(), 0);
    nettest::tcp_pair p;
    event_probe probe;
    probe.result = -1;
    sock_event_ctx* ev = sock_insert_event_proc(p.sock, OS_POLLER_EV_READ, event_probe::handler, &probe);
    ASSERT_NE(ev, nullptr);
    p.send_peer("a");
    ASSERT_TRUE(probe.wait_calls(1));
    // wait_calls can return before the handler's -1 has reached the event loop. The pause lets the
    // loop act on it before more data arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.send_peer("b");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(probe.calls, 1);
    // the owner still hands the record back, and the socket stayed open
    EXPECT_EQ(sock_del_event_proc(ev), 0);
    EXPECT_EQ(os_socket_send(p.sock, "c", 1), 1);
}

TEST(SockEvent, FailedInsertLeavesTheSocketToItsOwner) {
    ASSERT_EQ(sock_env_init(), 0);
    event_probe probe;
    // a regular file cannot be watched for readiness
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    int fd = fileno(f);
    if (os_poller_type(sock_env_poller()) == OS_POLLER_TYPE_EPOLL) {
        EXPECT_EQ(sock_insert_event_proc(fd + 1, OS_POLLER_EV_READ, event_probe::handler, &probe), nullptr);
        EXPECT_NE(fcntl(fd, F_GETFD), -1);  // still open
    }
    fclose(f);
    sock_event_ctx wrong{};
    wrong.type = SOCKET_TYPE_LISTEN;
    EXPECT_EQ(sock_del_event_proc(&wrong), -1);
}

// The context server.
struct ctx_probe {
    // Static because the worker and the close hook are plain functions that get nothing but the
    // record.
    static std::atomic<int> closed;
    static std::atomic<int> started;
};
std::atomic<int> ctx_probe::closed{0};
std::atomic<int> ctx_probe::started{0};

struct my_conn {
    // Must stay the first member. The server is given sizeof(my_conn) as record size, and the
    // workers cast the same pointer to sock_tcp_ctx or to my_conn, which works only with the
    // header at offset 0.
    sock_tcp_ctx hdr;
    int mode;  // what the worker does
    char data[100];
};

void worker_reads_until_stop(void* p) {
    auto* c = static_cast<sock_tcp_ctx*>(p);
    ctx_probe::started++;
    c->nc.timeout = -1;
    char buf[16];
    // The data is thrown away; the loop only waits for net_read to report the end of the stream or
    // an error, with 0 or a negative result.
    while (net_read(&c->nc, buf, sizeof buf) > 0) {
    }
    // The worker gives its own record back, so c must not be used after this call.
    sock_tcp_ctx_close(c->srv, c);
}

void count_close(void*) { ctx_probe::closed++; }

TEST(SockTcpCtx, WorkerCloseReturnsRecord) {
    ctx_probe::closed = 0;
    sock_tcp_ctx_conf conf{"ctx_srv", sizeof(my_conn), count_close, worker_reads_until_stop};
    sock_tcp_ctx_srv* srv = sock_tcp_ctx_init(&conf);
    ASSERT_NE(srv, nullptr);
    nettest::tcp_pair p;
    sock_tcp_ctx* c = sock_tcp_ctx_open(srv, p.sock);
    ASSERT_NE(c, nullptr);
    p.forget_sock();  // the record owns it now
    EXPECT_EQ(sock_tcp_ctx_count(srv), 1);
    p.close_peer();  // the worker's read ends, it closes its record
    // Polls for about ten seconds at least, because the worker closes its record on its own
    // thread.
    for (int i = 0; i < 10000 && sock_tcp_ctx_count(srv) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(sock_tcp_ctx_count(srv), 0);
    // Relies on the close hook having run by the time the count drops to 0.
    EXPECT_EQ(ctx_probe::closed.load(), 1);
    sock_tcp_ctx_exit(srv);
}

TEST(SockTcpCtx, StopWithFiftyLiveWorkers) {
    // Fifty pairs need at least 100 descriptors, two for each pair, on top of those already open.
    ASSERT_TRUE(nettest::raise_nofile(1024));
    ctx_probe::closed = 0;
    ctx_probe::started = 0;
    sock_tcp_ctx_conf conf{"ctx_srv", sizeof(my_conn), count_close, worker_reads_until_stop};
    sock_tcp_ctx_srv* srv = sock_tcp_ctx_init(&conf);
    ASSERT_NE(srv, nullptr);
    std::vector<std::unique_ptr<nettest::tcp_pair>> pairs;
    for (int i = 0; i < 50; i++) {
        pairs.push_back(std::make_unique<nettest::tcp_pair>());
        ASSERT_NE(sock_tcp_ctx_open(srv, pairs.back()->sock), nullptr);
        pairs.back()->forget_sock();
    }
    EXPECT_EQ(sock_tcp_ctx_count(srv), 50);
    // Waits until the workers are running, so that the stop meets live readers and not threads
    // that have yet to start.
    for (int i = 0; i < 10000 && ctx_probe::started < 50; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Runs on a thread of its own so that the test can put a limit of 60 seconds on it.
    auto stop = std::async(std::launch::async, [&] { sock_tcp_ctx_exit(srv); });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // every record was released (its close hook ran) and every socket closed
    EXPECT_EQ(ctx_probe::closed.load(), 50);
    for (auto& p : pairs) {
        char b;
        // A result of 0 is the end of the stream, so the server side of this pair was closed.
        EXPECT_EQ(::recv(p->peer, &b, 1, 0), 0);
    }
}

// One connection is ended by its record, on small worker stacks: only its
// worker wakes and hands the record back, and neither a record handed back
// nor the wrong number reaches another connection.
TEST(SockTcpCtx, KickEndsOneConnectionByItsRecord) {
    ctx_probe::closed = 0;
    ctx_probe::started = 0;
    sock_tcp_ctx_conf conf{"ctx_kick", sizeof(my_conn), count_close, worker_reads_until_stop, 64 * 1024};
    sock_tcp_ctx_srv* srv = sock_tcp_ctx_init(&conf);
    ASSERT_NE(srv, nullptr);
    nettest::tcp_pair pairs[3];
    sock_tcp_ctx* recs[3];
    for (int i = 0; i < 3; i++) {
        recs[i] = sock_tcp_ctx_open(srv, pairs[i].sock);
        ASSERT_NE(recs[i], nullptr);
        pairs[i].forget_sock();
        timeval tv{10, 0};
        setsockopt(pairs[i].peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    for (int i = 0; i < 10000 && ctx_probe::started < 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t serial = recs[1]->serial;
    EXPECT_NE(serial, recs[0]->serial);
    EXPECT_NE(serial, recs[2]->serial);
    EXPECT_EQ(sock_tcp_ctx_kick(srv, recs[1], serial + 1), -1);
    EXPECT_EQ(sock_tcp_ctx_kick(srv, nullptr), -1);
    EXPECT_EQ(sock_tcp_ctx_kick(srv, recs[1], serial), 0);
    char b;
    EXPECT_EQ(::recv(pairs[1].peer, &b, 1, 0), 0);
    for (int i = 0; i < 10000 && sock_tcp_ctx_count(srv) != 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(sock_tcp_ctx_count(srv), 2);
    EXPECT_EQ(ctx_probe::closed.load(), 1);
    EXPECT_EQ(sock_tcp_ctx_kick(srv, recs[1], serial), -1);
    // the other two go on: nothing comes from them, not even their end
    pollfd others[2] = {{pairs[0].peer, POLLIN, 0}, {pairs[2].peer, POLLIN, 0}};
    EXPECT_EQ(poll(others, 2, 100), 0);
    sock_tcp_ctx_exit(srv);
    EXPECT_EQ(ctx_probe::closed.load(), 3);
    for (int i : {0, 2}) EXPECT_EQ(::recv(pairs[i].peer, &b, 1, 0), 0);
}

// Connections one after another are served by the worker of the one before
// (it waits for the next connection rather than ending), each with a
// zero-filled record, the handed-back one of the connection before; the stop
// then ends the waiting workers at once rather than after their wait.
TEST(SockTcpCtx, WorkersServeTheNextConnection) {
    static std::mutex mu;
    static std::vector<unsigned long> ids;  // kernel thread ids: never handed out again at once
    static std::vector<void*> recs;
    static std::atomic<int> dirty{0};
    static std::atomic<int> ended{0};
    ids.clear();
    recs.clear();
    dirty = 0;
    ended = 0;
    sock_tcp_ctx_conf conf{"ctx_reuse", sizeof(my_conn), nullptr, [](void* p) {
                               auto* c = static_cast<my_conn*>(p);
                               for (char ch : c->data) dirty += ch != 0;
                               dirty += c->mode != 0;
                               c->mode = 7;
                               std::memset(c->data, 0x5a, sizeof c->data);
                               {
                                   std::lock_guard<std::mutex> lk(mu);
                                   ids.push_back(os_thread_id());
                                   recs.push_back(p);
                               }
                               worker_reads_until_stop(p);
                               ended++;
                           }};
    sock_tcp_ctx_srv* srv = sock_tcp_ctx_init(&conf);
    ASSERT_NE(srv, nullptr);
    constexpr int kRounds = 6;
    for (int i = 0; i < kRounds; i++) {
        nettest::tcp_pair p;
        ASSERT_NE(sock_tcp_ctx_open(srv, p.sock), nullptr);
        p.forget_sock();
        p.close_peer();
        for (int k = 0; k < 10000 && ended <= i; k++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(ended.load(), i + 1);
        // time for the worker to get from the end of its entry to its wait
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(dirty.load(), 0);
    std::vector<unsigned long> distinct(ids);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(ids.size(), static_cast<size_t>(kRounds));
    EXPECT_LT(distinct.size(), static_cast<size_t>(kRounds)) << "no worker served a second connection";
    std::sort(recs.begin(), recs.end());
    EXPECT_LT(std::unique(recs.begin(), recs.end()) - recs.begin(), kRounds) << "no record served twice";
    // a waiting worker waits 10 s for a connection; the stop does not
    auto stop = std::async(std::launch::async, [&] { sock_tcp_ctx_exit(srv); });
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    stop.wait();
}

// While the opening thread holds the wakes, the waiting worker a connection
// is handed to starts only when they are let go; a thread that holds none
// starts it at once.
TEST(SockTcpCtx, HeldWakesStartTheWorkersWhenLetGo) {
    static std::atomic<int> served{0};
    static std::atomic<unsigned long> tid{0};
    served = 0;
    sock_tcp_ctx_conf conf{"ctx_held", sizeof(my_conn), nullptr, [](void* p) {
                               tid = os_thread_id();
                               served++;
                               worker_reads_until_stop(p);
                           }};
    sock_tcp_ctx_srv* srv = sock_tcp_ctx_init(&conf);
    ASSERT_NE(srv, nullptr);
    // One connection; true when it was started while held (and on which thread)
    auto serve_one = [&](bool hold, unsigned long* on) {
        nettest::tcp_pair p;
        const int before = served.load();
        if (hold) sock_tcp_ctx_hold_wakes();
        EXPECT_NE(sock_tcp_ctx_open(srv, p.sock), nullptr);
        p.forget_sock();
        bool early = false;
        if (hold) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            early = served.load() != before;
            sock_tcp_ctx_release_wakes();
        }
        for (int k = 0; k < 10000 && served.load() == before; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(served.load(), before + 1);
        *on = tid.load();
        p.close_peer();
        for (int k = 0; k < 10000 && sock_tcp_ctx_count(srv) != 0; k++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // time for the worker to get from the end of its entry to its wait
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return early;
    };
    // the held connection must go to the worker that waits: on a busy
    // machine that worker may not be back at its wait yet, and the
    // connection gets a new thread (not held), so the round is repeated
    bool tested = false;
    for (int round = 0; round < 10 && !tested; round++) {
        unsigned long waiting = 0, held_on = 0;
        serve_one(false, &waiting);
        const bool early = serve_one(true, &held_on);
        if (held_on != waiting) continue;
        tested = true;
        EXPECT_FALSE(early) << "a held worker started";
    }
    EXPECT_TRUE(tested) << "no connection went to a waiting worker";
    unsigned long any = 0;
    EXPECT_FALSE(serve_one(false, &any));
    sock_tcp_ctx_exit(srv);
}

// A worker busy with something other than its stream is waited for: the
// stop returns only after it ended and its record was released, so nothing
// the worker uses can be torn down under it.
TEST(SockTcpCtx, StopWaitsForAWorkerThatIgnoresTheStop) {
    ctx_probe::closed = 0;
    static std::atomic<bool> go{false};
    static std::atomic<bool> finished{false};
    go = false;
    finished = false;
    sock_tcp_ctx_conf conf{"ctx_slow", sizeof(my_conn), count_close, [](void* p) {
                               // busy with something that is not the stream
                               while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               auto* c = static_cast<my_conn*>(p);
                               // Writes into the record after the stop has begun; this is valid
                               // only because the stop does not release it while the worker runs.
                               c->mode = 1;  // the record is still ours
                               // Set before the close, because sock_tcp_ctx_exit may return as
                               // soon as the record is released. Set afterwards, it could still be
                               // false when the test checks it.
                               finished = true;
                               sock_tcp_ctx_close(c->hdr.srv, &c->hdr);
                           }};
    sock_tcp_ctx_srv* srv = sock_tcp_ctx_init(&conf);
    nettest::tcp_pair p;
    ASSERT_NE(sock_tcp_ctx_open(srv, p.sock), nullptr);
    p.forget_sock();
    // Needs its own thread, since sock_tcp_ctx_exit blocks this one until go is set. The 300 ms
    // give the stop time to begin waiting first.
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        go = true;
    });
    sock_tcp_ctx_exit(srv);
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(ctx_probe::closed.load(), 1);
    // A std::thread that is still joinable when destroyed ends the program, so the join cannot be
    // left out.
    releaser.join();
}

}  // namespace
