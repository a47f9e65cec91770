// TCP listeners and the one-connection acceptor.
#include "libnet/sock_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_random.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_time.h"

namespace {

// Longest address field of a listener's address list.
constexpr size_t kAddrMax = 511;

// The pause of an acceptor's wait while the process is out of descriptors.
constexpr int64_t kNoFdPauseMs = 100;
// An acceptor wait with an abort check asks it at least this often.
constexpr int64_t kAbortStepMs = 200;

// The listening sockets of this process by port (sock_listens_at).
std::atomic<uint16_t> g_listen_ports[65536];

void listen_port_add(int port, int delta) {
    if (port > 0 && port <= 0xffff) g_listen_ports[port].fetch_add(static_cast<uint16_t>(delta));
}

// A listening socket of a listener closes: its port no longer counts.
void listen_socket_exit(int64_t sock) {
    os_ipaddr local{};
    if (os_socket_local(sock, &local) == 1) listen_port_add(os_ipaddr_port(&local), -1);
    os_socket_exit(sock);
}

void close_socket(int64_t sock) {
    os_socket_kill(sock, 2);
    os_socket_exit(sock);
}

// Binds one address and registers its socket with the listener.
void add_listen_socket(sock_server* srv, const char* addr, int* port, sock_server_conf* conf, uint32_t flags) {
    if (srv->sock_num >= SOCK_SERVER_MAX_SOCKS) return;
    int64_t s = sock_bind(addr, *port, conf);
    if (s == 0) return;
    if (!os_poller_insert(sock_env_poller(), os_poller_object{OS_POLLER_OBJECT_SOCK, s}, flags, srv)) {
        // one listener that cannot be watched must not take the whole
        // process down: drop this socket, keep the others
        ZL_LOG(LOG2_ERR, "net", "os_poller_insert_sock failed\n");
        listen_socket_exit(s);
        return;
    }
    srv->socks[srv->sock_num++] = s;
    // with port 0 every further address shares the port the first one got
    if (*port == 0) *port = static_cast<int>(conf->port);
}

}  // namespace

namespace {

// sock_bind, telling in *no_socket (when given) a failure that no other port
// would have avoided: no socket could be made at all (out of descriptors).
int64_t bind_port(const char* addr, int port, sock_server_conf* conf, bool* no_socket) {
    PL_ASSERT(addr != nullptr && conf != nullptr, 0);
    PL_ASSERT(port > -1 && port <= 0xffff, 0);
    os_ipaddr a{};
    os_ipaddr_clear(&a);
    if (!os_ipaddr_ip_cstr_set(&a, addr, 0)) {
        ZL_LOG(LOG2_ERR, "net", "addr[%s]:%d error\n", addr, port);
        return 0;
    }
    os_ipaddr_port_set(&a, static_cast<uint16_t>(port));
    os_socket_t s = os_socket_init(OS_SOCKET_TYPE_TCP, os_ipaddr_family(&a));
    if (s == 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "net", "socket_init [%s]:%d error: ", addr, port);
        if (no_socket != nullptr) *no_socket = true;
        return 0;
    }
    // Address reuse lets a restarted server bind while old connections
    // linger. Port reuse is not set: on this system it would let a second
    // process bind the same port and share its connections.
    // without reuse a restart may wait for the old connections: the bind tells
    if (conf->reuse) (void)os_socket_ctrl(s, OS_SOCKET_CTRL_SET_REUSEADDR, 1);
    if (conf->recv_buff_size != 0 &&
        !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, static_cast<int>(conf->recv_buff_size)))
        ZL_LOG(LOG2_WARN, "net", "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", static_cast<int>(conf->recv_buff_size));
    if (conf->send_buff_size != 0 &&
        !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, static_cast<int>(conf->send_buff_size)))
        ZL_LOG(LOG2_WARN, "net", "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", static_cast<int>(conf->send_buff_size));
    // Accepted connections inherit no-delay from the listener, which saves a
    // call per connection.
    if (conf->nagle == 0 && !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1))
        ZL_LOG(LOG2_WARN, "net", "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    if (!os_socket_bind(s, &a)) {
        ZL_LOG(LOG2_VERB | LOG2_ERRNO, "net", "socket_bind port %s:%d error: ", addr, port);
        os_socket_exit(s);
        return 0;
    }
    if (!os_socket_listen(s, conf->backlog)) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "net", "socket_listen error: ");
        os_socket_exit(s);
        return 0;
    }
    // the port the system chose; a named one is known already
    os_ipaddr local{};
    if (port != 0)
        conf->port = static_cast<uint32_t>(port);
    else if (os_socket_local(s, &local))
        conf->port = os_ipaddr_port(&local);
    listen_port_add(static_cast<int>(conf->port), 1);
    return s;
}

}  // namespace

int64_t sock_bind(const char* addr, int port, sock_server_conf* conf) { return bind_port(addr, port, conf, nullptr); }

sock_server* sock_server_init(const char* addrs, int port, sock_server_conf* conf) {
    PL_ASSERT(conf != nullptr, nullptr);
    sock_env_init();
    os_poller* poller = sock_env_poller();
    if (poller == nullptr) return nullptr;
    auto* srv = new sock_server{};
    srv->ev.type = SOCKET_TYPE_LISTEN;
    std::snprintf(srv->ev.name, sizeof srv->ev.name, "%s", conf->name != nullptr ? conf->name : "");
    srv->ev.accept = conf->accept;
    srv->ev.work = conf->work;
    srv->ev.user = conf->user;
    uint32_t flags = OS_POLLER_EV_READ;
    if (os_poller_support(poller, OS_POLLER_EV_EDGE)) flags |= OS_POLLER_EV_EDGE;

    int cur_port = port;
    if (addrs != nullptr && addrs[0] != '\0') {
        const char* p = addrs;
        int fields = 0;
        while (fields < SOCK_SERVER_MAX_SOCKS) {
            size_t n = std::strcspn(p, ";,");
            fields++;
            if (n > 0) {
                char one[kAddrMax + 1];
                std::snprintf(one, sizeof one, "%.*s", static_cast<int>(n < kAddrMax ? n : kAddrMax), p);
                add_listen_socket(srv, one, &cur_port, conf, flags);
            }
            if (p[n] == '\0') break;
            p += n + 1;
        }
    } else {
        add_listen_socket(srv, "0.0.0.0", &cur_port, conf, flags);
        add_listen_socket(srv, "::", &cur_port, conf, flags);
    }
    os_poller_spak(poller);
    if (srv->sock_num == 0) {
        delete srv;
        return nullptr;
    }
    return srv;
}

void sock_server_exit(sock_server* srv) {
    if (srv == nullptr) return;
    for (uint32_t i = 0; i < srv->sock_num; i++) {
        // waits for an accept callback of this socket that runs right now
        os_poller* poller = sock_env_poller();
        if (poller != nullptr) os_poller_remove(poller, os_poller_object{OS_POLLER_OBJECT_SOCK, srv->socks[i]});
        listen_socket_exit(srv->socks[i]);
        srv->socks[i] = 0;
    }
    delete srv;
}

// The acceptor is a plain listening socket that its owner's thread waits on
// and accepts from itself: no hand-over through the event thread, so a
// passive data connection costs no thread switch and no poller update.
struct sock_acceptor {
    int64_t sock = 0;  // the listening socket
    int port = 0;
    bool filtered = false;  // only `allow` may connect
    os_ipaddr allow{};
    sock_accept_check_proc check = nullptr;  // decides instead of `allow`, or null
    void* check_user = nullptr;
};

namespace {

// A random start in [0, n): unguessable, so the next data port of a session
// cannot be told from its last one. From the kernel's generator, which
// every session thread reads at once in well under a microsecond; the
// library's random device (the processor's seed instruction, some 20 us
// here) behind one lock is only the way out when the kernel refuses.
int random_below(int n) {
    uint32_t v = 0;
    if (os_random_bytes(&v, sizeof v) != 0) {
        static std::mutex mu;
        static std::random_device rd;
        std::lock_guard<std::mutex> lk(mu);
        v = rd();
    }
    return static_cast<int>(v % static_cast<unsigned>(n));
}

}  // namespace

sock_acceptor* sock_accept_init(const char* addr, int begin, int end, sock_server_conf* conf, const os_ipaddr* allow) {
    PL_ASSERT(conf != nullptr, nullptr);
    if (addr == nullptr || addr[0] == '\0') addr = "0.0.0.0";
    int64_t s = 0;
    if (begin <= 0 || begin > end) {
        s = sock_bind(addr, 0, conf);
    } else {
        if (end > 0xffff) end = 0xffff;
        int n = end - begin + 1;
        int first = n > 1 ? random_below(n) : 0;
        // without a socket to bind no port of the range can be had: one try
        // tells (and logs) it, not one for every port
        bool no_socket = false;
        for (int i = 0; i < n && s == 0 && !no_socket; i++)
            s = bind_port(addr, begin + (first + i) % n, conf, &no_socket);
    }
    if (s == 0) return nullptr;
    auto* acc = new sock_acceptor();
    acc->sock = s;
    acc->port = static_cast<int>(conf->port);
    if (allow != nullptr) {
        acc->filtered = true;
        acc->allow = *allow;
    }
    return acc;
}

void sock_accept_set_check(sock_acceptor* acc, sock_accept_check_proc check, void* user) {
    if (acc == nullptr) return;
    acc->check = check;
    acc->check_user = user;
}

int sock_accept_port(const sock_acceptor* acc) { return acc != nullptr ? acc->port : 0; }

int64_t sock_accept_wait(sock_acceptor* acc, int count, net_abort* abort) {
    PL_ASSERT(acc != nullptr, 0);
    int64_t deadline = os_get_mono_ms() + (count > 0 ? count : 0);
    for (;;) {
        if (net_abort_fired(abort, count)) return 0;
        os_ipaddr from{};
        int64_t s = os_socket_accept(acc->sock, &from);
        if (s != 0) {
            // A connection from another host is closed at once and never
            // takes the place of the one the owner waits for.
            if (acc->check != nullptr ? acc->check(s, &from, acc->check_user)
                                      : !acc->filtered || os_ipaddr_same_host(&from, &acc->allow))
                return s;
            char text[OS_IPADDR_CSTR_MAXN] = "";
            (void)os_ipaddr_cstr(&from, text, sizeof text);  // an address without text logs as empty
            ZL_LOG(LOG2_WARN, "net", "connection from [%s] refused: not the expected peer\n", text);
            close_socket(s);
            continue;
        }
        // out of descriptors the listener stays readable: pause instead of
        // spinning until the deadline
        const bool no_fds = os_socket_accept_out_of_fds();
        int64_t left = deadline - os_get_mono_ms();
        if (left <= 0) return 0;
        if (no_fds) {
            os_msleep(static_cast<uint64_t>(left < kNoFdPauseMs ? left : kNoFdPauseMs));
            continue;
        }
        if (abort != nullptr && left > kAbortStepMs) left = kAbortStepMs;
        if (os_socket_wait(acc->sock, OS_SOCKET_WAIT_READ, static_cast<int>(left)) < 0) return 0;
    }
}

void sock_accept_exit(sock_acceptor* acc) {
    if (acc == nullptr) return;
    // connections still waiting in the backlog are refused with the socket
    os_socket_exit(acc->sock);
    listen_port_add(acc->port, -1);
    delete acc;
}

bool sock_listens_at(const os_ipaddr* target) {
    if (target == nullptr) return false;
    const int port = os_ipaddr_port(target);
    if (port <= 0 || port > 0xffff || g_listen_ports[port].load() == 0) return false;
    os_ipaddr a = *target;
    os_ipaddr_port_set(&a, 0);
    // a connection to an IPv4-mapped address reaches the IPv4 listeners
    os_ipaddr_unmap(&a);
    // An address this host can bind to is one of its own. The bind takes no
    // port (a local user may have used up the free ones), and only the
    // answer "no such address here" makes it another host's: any other
    // failure cannot tell, and the target is taken as ours.
    os_socket_t s = os_socket_init(OS_SOCKET_TYPE_TCP, os_ipaddr_family(&a));
    if (s == 0) return true;
    (void)os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BIND_NO_PORT, 1);
    const bool other = os_socket_bind(s, &a) == 0 && errno == EADDRNOTAVAIL;
    os_socket_exit(s);
    return !other;
}
