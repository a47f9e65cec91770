// Socket operations over non-blocking descriptors.
#include "libpal/os/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/comm/verr.h"

namespace {

// Wraps Linux socket calls behind a handle that is the descriptor plus one, so that 0 can mean no
// socket. The functions that open sockets make them non-blocking and close-on-exec and return
// handles; the other calls turn a handle back into its descriptor. os_socket_init_env ignores
// SIGPIPE for the process, and the sends pass MSG_NOSIGNAL besides. The three os_socket_ctrl
// overloads meet in ctrl_imp, which gives integer settings to ctrl_set and answers queries itself.
// Many functions return 1 or 0, while transfers, connect and wait use -1 for failure.
int sys_family(int family)
{
    switch (family) {
    case OS_IPADDR_FAMILY_IPV4: return AF_INET;
    case OS_IPADDR_FAMILY_IPV6: return AF_INET6;
    case OS_IPADDR_FAMILY_UNIX: return AF_UNIX;
    default: return -1;
    }
}

int sys_kind(int type)
{
    // The type packs two codes: bits 8 to 15 choose the kind and the low byte the protocol. 0x0101
    // gives kind 1, SOCK_STREAM, and sys_protocol reads its low byte 1 as IPPROTO_TCP.
    switch ((type >> 8) & 0xff) {
    case 1: return SOCK_STREAM;
    case 2: return SOCK_DGRAM;
    case 3: return SOCK_RAW;
    default: return -1;
    }
}

// Expects the translated family, such as AF_UNIX, and not the OS_IPADDR code, so sys_family has to
// run first.
int sys_protocol(int type, int family)
{
    if (family == AF_UNIX) return 0;
    switch (type & 0xff) {
    case 1: return IPPROTO_TCP;
    case 2: return IPPROTO_UDP;
    case 3: return family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    default: return 0;
    }
}

// Undoes handle_of: handle 1 is descriptor 0. A zero handle would come out as -1, which is why the
// callers check the handle first.
int fd_of(os_socket_t sock) { return static_cast<int>(sock - 1); }
os_socket_t handle_of(int fd) { return static_cast<os_socket_t>(fd) + 1; }

// Cut to what one system call takes and what the int result can report.
size_t clamp_len(size_t len) { return len > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : len; }

bool set_int_opt(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

bool get_int_opt(int fd, int level, int name, int* value)
{
    socklen_t len = sizeof(*value);
    return getsockopt(fd, level, name, value, &len) == 0;
}

// Reads the flags first because F_SETFL replaces the whole set; writing O_NONBLOCK alone would
// drop flags such as O_APPEND. The second call is skipped when nothing changes.
bool set_nonblock(int fd, bool nonblock)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    int want = nonblock ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return want == flags || fcntl(fd, F_SETFL, want) == 0;
}

// How the caller handed the control argument.
enum class ctrl_form { integer, pointer, text };

bool is_setting(uint32_t ctrl)
{
    switch (ctrl) {
    case OS_SOCKET_CTRL_SET_BLOCK:
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
    case OS_SOCKET_CTRL_SET_TCP_NODELAY:
    case OS_SOCKET_CTRL_SET_TCP_KEEPINTVL:
    case OS_SOCKET_CTRL_SET_KEEPALIVE:
    case OS_SOCKET_CTRL_SET_NOSIGPIPE:
    case OS_SOCKET_CTRL_SET_TCP_KEEPIDLE:
    case OS_SOCKET_CTRL_SET_TCP_KEEPCNT:
    case OS_SOCKET_CTRL_SET_REUSEADDR:
    case OS_SOCKET_CTRL_SET_REUSEPORT:
    case OS_SOCKET_CTRL_SET_IPV6_ONLY:
    case OS_SOCKET_CTRL_SET_OOBINLINE:
    case OS_SOCKET_CTRL_SET_BIND_NO_PORT:
        return true;
    default:
        return false;
    }
}

int ctrl_set(int fd, uint32_t ctrl, int arg)
{
    switch (ctrl) {
    case OS_SOCKET_CTRL_SET_BLOCK: return set_nonblock(fd, arg == 0);
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE: return set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, arg);
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE: return set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, arg);
    case OS_SOCKET_CTRL_SET_TCP_NODELAY: return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, arg ? 1 : 0);
    case OS_SOCKET_CTRL_SET_TCP_KEEPINTVL: return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, arg);
    case OS_SOCKET_CTRL_SET_KEEPALIVE: return set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, arg ? 1 : 0);
    // Linux has no per-socket switch: every send of this layer passes
    // MSG_NOSIGNAL and the signal is ignored process-wide.
    case OS_SOCKET_CTRL_SET_NOSIGPIPE: return 1;
    case OS_SOCKET_CTRL_SET_TCP_KEEPIDLE: return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, arg);
    case OS_SOCKET_CTRL_SET_TCP_KEEPCNT: return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, arg);
    case OS_SOCKET_CTRL_SET_REUSEADDR: return set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, arg ? 1 : 0);
    case OS_SOCKET_CTRL_SET_REUSEPORT: return set_int_opt(fd, SOL_SOCKET, SO_REUSEPORT, arg ? 1 : 0);
    case OS_SOCKET_CTRL_SET_IPV6_ONLY: return set_int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, arg ? 1 : 0);
    case OS_SOCKET_CTRL_SET_OOBINLINE: return set_int_opt(fd, SOL_SOCKET, SO_OOBINLINE, arg ? 1 : 0);
    // the IP-level option also holds for IPv6 sockets
    case OS_SOCKET_CTRL_SET_BIND_NO_PORT: return set_int_opt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, arg ? 1 : 0);
    default: return 0;
    }
}

int ctrl_imp(os_socket_t sock, uint32_t ctrl, ctrl_form form, int arg, void* parg, const char* text)
{
    PL_ASSERT(sock, 0);
    int fd = fd_of(sock);
    if (is_setting(ctrl)) {
        if (form != ctrl_form::integer) {
            ZL_LOG(LOG2_ERR, "pal", "socket ctrl %lu takes an integer\n", static_cast<unsigned long>(ctrl));
            return 0;
        }
        return ctrl_set(fd, ctrl, arg);
    }
    switch (ctrl) {
    case OS_SOCKET_CTRL_GET_BLOCK: {
        int* pis_block = static_cast<int*>(parg);
        PL_ASSERT(pis_block, 0);
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0) return 0;
        *pis_block = (flags & O_NONBLOCK) ? 0 : 1;
        return 1;
    }
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
        int* pbuff_size = static_cast<int*>(parg);
        PL_ASSERT(pbuff_size, 0);
        return get_int_opt(fd, SOL_SOCKET, ctrl == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF,
                           pbuff_size);
    }
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
        uint8_t* penable = static_cast<uint8_t*>(parg);
        PL_ASSERT(penable, 0);
        int value = 0;
        if (!get_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, &value)) return 0;
        *penable = value ? 1 : 0;
        return 1;
    }
    case OS_SOCKET_CTRL_GET_ERROR: {
        int* perror = static_cast<int*>(parg);
        PL_ASSERT(perror, 0);
        return get_int_opt(fd, SOL_SOCKET, SO_ERROR, perror);
    }
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
        PL_ASSERT(text, 0);
        ip_mreq mreq{};
        if (inet_pton(AF_INET, text, &mreq.imr_multiaddr) != 1) return 0;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
    }
    case OS_SOCKET_CTRL_SET_TCP_CONGESTION:
        PL_ASSERT(text, 0);
        return setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, text, static_cast<socklen_t>(std::strlen(text))) == 0;
    default:
        ZL_LOG(LOG2_ERR, "pal", "unknown socket ctrl: %lu\n", static_cast<unsigned long>(ctrl));
        return 0;
    }
}

bool is_transient(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// Changes the signal handling of the whole process. With SIGPIPE ignored, a write to a closed
// connection fails with EPIPE instead of ending the process.
int os_socket_init_env()
{
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPIPE, &sa, nullptr) == 0 ? 0 : -1;
}

os_socket_t os_socket_init(int type, int family)
{
    int sfamily = sys_family(family);
    int kind = sys_kind(type);
    if (sfamily < 0 || kind < 0) {
        errno = EINVAL;
        return 0;
    }
    // Setting both flags in the call itself leaves no gap in which another thread could fork and
    // exec and pass the descriptor on.
    int fd = socket(sfamily, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, sys_protocol(type, sfamily));
    if (fd < 0) return 0;
    return handle_of(fd);
}

// Both ends are AF_UNIX sockets, and only the kind in type counts. The pair is written on success
// alone; the caller then has two handles to close.
int os_socket_pair(int type, os_socket_t pair[2])
{
    PL_ASSERT(pair, 0);
    int kind = sys_kind(type);
    if (kind < 0) {
        errno = EINVAL;
        return 0;
    }
    int fds[2];
    if (socketpair(AF_UNIX, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    pair[0] = handle_of(fds[0]);
    pair[1] = handle_of(fds[1]);
    return 1;
}

int os_socket_bind(os_socket_t sock, const os_ipaddr* addr)
{
    PL_ASSERT(sock && addr, 0);
    int fd = fd_of(sock);
    // Restricting an IPv6 socket to IPv6 lets an IPv4 socket bind the same port beside it. This
    // has to come before bind, as the option cannot change afterwards; a failure is logged and the
    // bind still tried.
    if (os_ipaddr_family(addr) == OS_IPADDR_FAMILY_IPV6 && !set_int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
        ZL_LOG(LOG2_DBG | LOG2_ERRNO, "pal", "set only ipv6 error: ");
    }
    sockaddr_storage sa;
    unsigned len = os_sockaddr_load(&sa, addr);
    if (len == 0) {
        errno = EINVAL;
        return 0;
    }
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
}

int os_socket_listen(os_socket_t sock, int backlog)
{
    PL_ASSERT(sock, 0);
    return listen(fd_of(sock), backlog) == 0;
}

os_socket_t os_socket_accept(os_socket_t sock, os_ipaddr* peer)
{
    PL_ASSERT(sock, 0);
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    int fd = accept4(fd_of(sock), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return 0;
    // an unknown family leaves the peer cleared; the connection is still the caller's
    if (peer) (void)os_sockaddr_save(reinterpret_cast<sockaddr*>(&sa), len, peer);
    return handle_of(fd);
}

// Returns 1 when connected, 0 while the attempt is under way and -1 on failure. It may be called
// again after a 0: a connection finished meanwhile counts as success, also when the kernel answers
// EISCONN.
int os_socket_connect(os_socket_t sock, const os_ipaddr* addr)
{
    PL_ASSERT(sock && addr && !os_ipaddr_is_empty(addr), -1);
    sockaddr_storage sa;
    unsigned len = os_sockaddr_load(&sa, addr);
    if (len == 0) {
        errno = EINVAL;
        return -1;
    }
    if (connect(fd_of(sock), reinterpret_cast<sockaddr*>(&sa), len) == 0) return 1;
    switch (errno) {
    case EISCONN: return 1;
    case EINPROGRESS:
    case EALREADY:
    // An interrupted connect carries on in the background, so EINTR is handled like EINPROGRESS.
    case EINTR:
    case EAGAIN: return 0;
    default: return -1;
    }
}

int os_socket_local(os_socket_t sock, os_ipaddr* addr)
{
    PL_ASSERT(sock && addr, 0);
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    if (getsockname(fd_of(sock), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return os_sockaddr_save(reinterpret_cast<sockaddr*>(&sa), len, addr);
}

int os_socket_peer(os_socket_t sock, os_ipaddr* addr)
{
    PL_ASSERT(sock && addr, 0);
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    if (getpeername(fd_of(sock), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return os_sockaddr_save(reinterpret_cast<sockaddr*>(&sa), len, addr);
}

namespace {

// One side of a connection for the socket diagnostics: family, address in
// the kernel's four 32-bit words and port in network order. A mapped IPv4
// address of an IPv6 socket is taken as the IPv4 address it holds (the
// peer's own socket is an IPv4 one then).
struct diag_end {
    int family = 0;
    uint32_t addr[4] = {};
    uint16_t port = 0;  // network order
    bool loopback = false;
};

bool diag_end_of(const sockaddr_storage& sa, diag_end* e)
{
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        e->family = AF_INET;
        std::memcpy(&e->addr[0], &in->sin_addr, 4);
        e->port = in->sin_port;
        e->loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        return true;
    }
    if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        e->port = in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            e->family = AF_INET;
            std::memcpy(&e->addr[0], in6->sin6_addr.s6_addr + 12, 4);
            e->loopback = in6->sin6_addr.s6_addr[12] == 127;
        } else {
            e->family = AF_INET6;
            std::memcpy(e->addr, &in6->sin6_addr, 16);
            e->loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
        }
        return true;
    }
    return false;
}

}  // namespace

int os_socket_peer_uid(os_socket_t sock, uint32_t* uid)
{
    PL_ASSERT(sock && uid, 0);
    sockaddr_storage ls{};
    sockaddr_storage ps{};
    socklen_t ll = sizeof ls;
    socklen_t pl = sizeof ps;
    if (getsockname(fd_of(sock), reinterpret_cast<sockaddr*>(&ls), &ll) != 0 ||
        getpeername(fd_of(sock), reinterpret_cast<sockaddr*>(&ps), &pl) != 0)
        return 0;
    diag_end local;
    diag_end peer;
    if (!diag_end_of(ls, &local) || !diag_end_of(ps, &peer) || local.family != peer.family) {
        errno = EAFNOSUPPORT;
        return 0;
    }
    // A peer on a loopback address is on this host; so is one that came
    // from the very address it reached (a client of this host that used the
    // host's own address). Any other may be another host.
    if (!peer.loopback && std::memcmp(peer.addr, local.addr, sizeof peer.addr) != 0) {
        errno = EADDRNOTAVAIL;
        return 0;
    }
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, no dump
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = static_cast<uint8_t>(peer.family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // the peer's socket: its local end is our peer, its remote end is us
    msg.req.id.idiag_sport = peer.port;
    msg.req.id.idiag_dport = local.port;
    std::memcpy(msg.req.id.idiag_src, peer.addr, sizeof peer.addr);
    std::memcpy(msg.req.id.idiag_dst, local.addr, sizeof local.addr);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return 0;
    timeval tv{1, 0};
    (void)setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int found = 0;
    int err = ENOENT;
    if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg)) {
        err = errno;
    } else {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n;
        do {
            n = recv(nl, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) err = errno;
        int left = n > 0 ? static_cast<int>(n) : 0;
        // NLMSG_OK, with the signed length of the buffer and the header's
        // unsigned one compared explicitly (the macro mixes them)
        auto msg_ok = [](const nlmsghdr* h, int len) {
            return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
                   h->nlmsg_len <= static_cast<unsigned>(len);
        };
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); msg_ok(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != 0) err = -e->error;
                break;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->id.idiag_sport != peer.port || m->id.idiag_dport != local.port) continue;
            // A socket no process holds any more (closed, or a time-wait
            // entry, which reports user 0) tells nothing about who is there.
            if (m->idiag_inode == 0) {
                err = ENOTCONN;
                break;
            }
            *uid = m->idiag_uid;
            found = 1;
            break;
        }
    }
    close(nl);
    if (!found) errno = err;
    return found;
}

// Returns the bytes read, or 0 when nothing is there yet as well as at the end of a stream; -1 is
// a real error. os_socket_peek and os_socket_take keep the two apart by returning -1 with EAGAIN
// when no data is ready.
int os_socket_recv(os_socket_t sock, void* buf, size_t len)
{
    PL_ASSERT(sock && buf, -1);
    if (len == 0) return 0;
    ssize_t n = recv(fd_of(sock), buf, clamp_len(len), 0);
    if (n >= 0) return static_cast<int>(n);
    return is_transient(errno) ? 0 : -1;
}

// MSG_PEEK leaves the data queued, so the next read returns the same bytes. MSG_DONTWAIT keeps
// this call from blocking even if the socket was switched to blocking mode.
int os_socket_peek(os_socket_t sock, void* buf, size_t len)
{
    PL_ASSERT(sock && buf && len > 0, -1);
    ssize_t n = recv(fd_of(sock), buf, clamp_len(len), MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 ? static_cast<int>(n) : -1;
}

int os_socket_take(os_socket_t sock, void* buf, size_t len)
{
    PL_ASSERT(sock && buf && len > 0, -1);
    ssize_t n = recv(fd_of(sock), buf, clamp_len(len), MSG_DONTWAIT);
    return n >= 0 ? static_cast<int>(n) : -1;
}

// May send less than len; the caller goes on from the returned count. A full send buffer gives 0,
// not an error.
int os_socket_send(os_socket_t sock, const void* buf, size_t len)
{
    PL_ASSERT(sock && buf, -1);
    if (len == 0) return 0;
    ssize_t n = send(fd_of(sock), buf, clamp_len(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    return is_transient(errno) ? 0 : -1;
}

// Takes 0 for reading, 1 for writing and any other value for both directions. The descriptor stays
// open, so os_socket_exit is still needed.
int os_socket_kill(os_socket_t sock, int how)
{
    PL_ASSERT(sock, 0);
    int sys_how = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (shutdown(fd_of(sock), sys_how) != 0) {
        int eno = errno;
        // a peer that has already gone (reset or closed) is routine at the
        // end of a session, not an error
        int level = eno == ENOTCONN ? LOG2_DBG : LOG2_ERR;
        ZL_LOG(level, "pal", "kill: %p failed, errno: %d\n", reinterpret_cast<void*>(static_cast<intptr_t>(sock)), eno);
        return 0;
    }
    return 1;
}

// The handle must not be used afterwards: the kernel may give the same number to the next
// descriptor opened.
int os_socket_exit(os_socket_t sock)
{
    PL_ASSERT(sock, 0);
    if (close(fd_of(sock)) != 0) {
        ZL_LOG(LOG2_ERR, "pal", "close: %p failed, errno: %d\n",
               reinterpret_cast<void*>(static_cast<intptr_t>(sock)), errno);
        return 0;
    }
    return 1;
}

int os_socket_ctrl(os_socket_t sock, uint32_t ctrl, int arg)
{
    return ctrl_imp(sock, ctrl, ctrl_form::integer, arg, nullptr, nullptr);
}

int os_socket_ctrl(os_socket_t sock, uint32_t ctrl, void* parg)
{
    return ctrl_imp(sock, ctrl, ctrl_form::pointer, 0, parg, nullptr);
}

int os_socket_ctrl(os_socket_t sock, uint32_t ctrl, const char* text)
{
    return ctrl_imp(sock, ctrl, ctrl_form::text, 0, nullptr, text);
}

// poll(2) instead of a 1024-bit select set: any descriptor number can be
// waited on without touching memory outside a fixed set.
int os_socket_wait(os_socket_t sock, int flags, int ms)
{
    PL_ASSERT(sock, -1);
    pollfd pfd{};
    pfd.fd = fd_of(sock);
    if (flags & OS_SOCKET_WAIT_READ) pfd.events |= POLLIN;
    if (flags & OS_SOCKET_WAIT_WRITE) pfd.events |= POLLOUT;
    int n = poll(&pfd, 1, ms < 0 ? -1 : ms);
    if (n == 0) return 0;
    // A signal looks like a time-out, so a caller that needs the full time has to measure it
    // itself.
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // a pending error always shows as POLLERR; only then is it looked up
    int err = 0;
    if ((pfd.revents & POLLERR) && get_int_opt(pfd.fd, SOL_SOCKET, SO_ERROR, &err) && err != 0) {
        // The lookup has cleared SO_ERROR, so errno now carries the error to the caller.
        errno = err;
        return -1;
    }
    int ready = 0;
    // A hang-up or error reads as ready so that the next call finds out.
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) ready |= flags & OS_SOCKET_WAIT_READ;
    // Masking with flags reports only what was asked for: a hang-up while waiting for reading
    // alone gives just OS_SOCKET_WAIT_READ.
    if (pfd.revents & (POLLOUT | POLLHUP | POLLERR)) ready |= flags & OS_SOCKET_WAIT_WRITE;
    return ready;
}

int os_socket_wait_wake(os_socket_t sock, int flags, int64_t wake, int ms)
{
    if (wake <= 0) return os_socket_wait(sock, flags, ms);
    PL_ASSERT(sock, -1);
    pollfd pfd[2]{};
    pfd[0].fd = fd_of(sock);
    if (flags & OS_SOCKET_WAIT_READ) pfd[0].events |= POLLIN;
    if (flags & OS_SOCKET_WAIT_WRITE) pfd[0].events |= POLLOUT;
    pfd[1].fd = static_cast<int>(wake - 1);
    pfd[1].events = POLLIN;
    int n = poll(pfd, 2, ms < 0 ? -1 : ms);
    if (n == 0) return 0;
    if (n < 0) return errno == EINTR ? 0 : -1;
    int ready = (pfd[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 ? OS_SOCKET_WAIT_WAKE : 0;
    if (pfd[0].revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    int err = 0;
    if ((pfd[0].revents & POLLERR) && get_int_opt(pfd[0].fd, SOL_SOCKET, SO_ERROR, &err) && err != 0) {
        errno = err;
        return -1;
    }
    if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) ready |= flags & OS_SOCKET_WAIT_READ;
    if (pfd[0].revents & (POLLOUT | POLLHUP | POLLERR)) ready |= flags & OS_SOCKET_WAIT_WRITE;
    return ready;
}

os_socket_t os_udp_open(const char* host, uint16_t port)
{
    PL_ASSERT(host, 0);
    char service[8];
    snprintf(service, sizeof(service), "%u", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || !res) {
        char text[128];
        ZL_LOG(LOG2_DBG, "pal", "failed to resolve name %s port %s error: %s\n", host, service,
               rc == EAI_SYSTEM ? os_errno_str(errno, text, sizeof text) : gai_strerror(rc));
        if (res) freeaddrinfo(res);
        return 0;
    }
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(res);
        return 0;
    }
    int rc2 = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc2 != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return 0;
    }
    return handle_of(fd);
}

// Passes on the raw result of send, so a full buffer is -1 here where os_socket_send gives 0.
long os_udp_send(os_socket_t sock, const void* buf, size_t len)
{
    PL_ASSERT(sock && buf, -1);
    return static_cast<long>(send(fd_of(sock), buf, len, MSG_NOSIGNAL));
}

void os_udp_close(os_socket_t sock)
{
    if (sock) os_socket_exit(sock);
}

// Resolves, opens and connects in one call. stage, when given, ends as 0 on success or names the
// step that failed; a failing socket call counts as the connect step. The time limit covers the
// wait for the connection, not the name lookup.
os_socket_t os_socket_open_service(const char* host, const char* service, int type, int timeout_ms, int* stage)
{
    if (stage) *stage = 0;
    if (!host || !service) {
        if (stage) *stage = OS_SOCKET_OPEN_RESOLVE;
        return 0;
    }
    const bool stream = (type >> 8) == 1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, service, &hints, &res) != 0 || !res) {
        if (res) freeaddrinfo(res);
        if (stage) *stage = OS_SOCKET_OPEN_RESOLVE;
        return 0;
    }
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
    int rc = fd < 0 ? -1 : connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (fd >= 0 && rc != 0 && errno == EINPROGRESS) {
        // a stream connection under way: wait for it within the time limit
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t el = sizeof err;
        // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for success.
        // A time-out or a failed poll leaves rc at -1, and the descriptor is closed below.
        if (poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0)
            rc = 0;
    }
    if (fd < 0 || rc != 0) {
        if (fd >= 0) close(fd);
        if (stage) *stage = OS_SOCKET_OPEN_CONNECT;
        return 0;
    }
    return handle_of(fd);
}

int os_socket_accept_queue(os_socket_t sock)
{
    PL_ASSERT(sock, -1);
    // for a listening socket the kernel reports the accept queue's length
    // as the unacknowledged count
    tcp_info ti{};
    socklen_t len = sizeof(ti);
    if (getsockopt(fd_of(sock), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_state != TCP_LISTEN) return -1;
    return static_cast<int>(ti.tcpi_unacked);
}

bool os_socket_accept_out_of_fds() { return errno == EMFILE || errno == ENFILE; }
