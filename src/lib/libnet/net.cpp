// The stream object: socket, console, named-pipe and memory transports.
#include "libnet/net.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_pipe.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_time.h"

namespace {

std::atomic<net_tls_connector> g_tls_connector{nullptr};

bool plain_pending(const net* nc) { return net_ahead_len(nc) > 0; }

}  // namespace

const net_transport net_transport_plain = {"plain", net_sock_read, net_sock_write, plain_pending, nullptr};

const net_transport* net_transport_of(const net* nc) {
    return nc != nullptr && nc->tp != nullptr ? nc->tp : &net_transport_plain;
}

void net_transport_set(net* nc, const net_transport* tp, void* session) {
    PL_ASSERT_V(nc != nullptr);
    if (tp == nullptr || tp == &net_transport_plain) {
        nc->tp = nullptr;
        nc->tls = nullptr;
        return;
    }
    nc->tp = tp;
    nc->tls = session;
}

bool net_pending(const net* nc) {
    if (nc == nullptr || (nc->type != NET_TCP_TYPE && nc->type != NET_TCP2_TYPE)) return false;
    const net_transport* t = net_transport_of(nc);
    return t->pending != nullptr && t->pending(nc);
}

void net_tls_connector_set(net_tls_connector fn) { g_tls_connector.store(fn, std::memory_order_release); }

net_tls_connector net_tls_connector_get() { return g_tls_connector.load(std::memory_order_acquire); }

namespace {

// A blocked read with an abort check runs the check at least this often.
// Without one it waits for the whole time-out: setting the stop field shuts
// the socket's receiving side, which wakes it.
constexpr int kReadPollMs = 300;
// A blocked write looks at the stop field at least this often.
constexpr int kWritePollMs = 500;
// Memory streams grow in steps of this size.
constexpr size_t kMemStep = 4096;

struct net_mem {
    std::vector<char> data;  // size() is the capacity
    size_t used = 0;
    size_t rpos = 0;
    size_t written = 0;  // bytes written since the last read
};

net_mem* mem_of(const net* nc) { return reinterpret_cast<net_mem*>(nc->handle); }

// The fields that cross threads are plain fields of C records (net.h).
template <class T>
T load_acquire(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T>
void store_release(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

void set_disconnected(net* nc) { store_release(nc->disconnected, uint8_t{1}); }

// The wait of one round: the smaller of the poll step and what is left of
// the time-out; step < 0 means no step.
int wait_step(const net* nc, int64_t start, int step) {
    if (nc->timeout < 0) return step;
    if (step < 0) step = INT32_MAX;
    int64_t left = nc->timeout - (os_get_mono_ms() - start);
    if (left < 0) left = 0;
    return static_cast<int>(std::min<int64_t>(left, step));
}

// What sock_wait returns once the stream's wake descriptor is set.
constexpr int kWoken = -2;

// One readiness wait on the stream's socket, and on its wake descriptor
// when it has one: os_socket_wait's result, or kWoken.
int sock_wait(const net* nc, os_socket_t sock, int flags, int ms) {
    if (nc->wake == 0) return os_socket_wait(sock, flags, ms);
    const int w = os_socket_wait_wake(sock, flags, nc->wake, ms);
    return w > 0 && (w & OS_SOCKET_WAIT_WAKE) != 0 ? kWoken : w;
}

bool timed_out(const net* nc, int64_t start) {
    return nc->timeout >= 0 && os_get_mono_ms() - start >= nc->timeout;
}

bool abort_fired(const net* nc) { return net_abort_fired(nc->abort, nc->timeout); }

int mem_write(net* nc, const void* buf, int len) {
    net_mem* m = mem_of(nc);
    if (m == nullptr) return -1;
    // a write after a read starts a new content
    if (m->rpos != 0) {
        m->used = 0;
        m->rpos = 0;
    }
    size_t need = m->used + static_cast<size_t>(len);
    if (need > m->data.size()) {
        size_t cap = (need * 2 + kMemStep - 1) / kMemStep * kMemStep;
        try {
            m->data.resize(cap);
        } catch (const std::bad_alloc&) {
            ZL_LOG(LOG2_ERR, "net", "size=%u malloc failed\n", static_cast<unsigned>(cap));
            return -1;
        }
    }
    std::memcpy(m->data.data() + m->used, buf, static_cast<size_t>(len));
    m->used = need;
    m->written += static_cast<size_t>(len);
    return len;
}

int mem_read(net* nc, void* buf, int len) {
    net_mem* m = mem_of(nc);
    if (m == nullptr) return -1;
    size_t n = std::min(static_cast<size_t>(len), m->used - m->rpos);
    if (n > 0) std::memcpy(buf, m->data.data() + m->rpos, n);
    m->rpos += n;
    m->written = 0;
    return static_cast<int>(n);
}

// Result of a look at the socket that found nothing: 0 when nothing is
// there yet, -1 when the peer has closed (n == 0) or the socket failed.
int nothing_now(int n) {
    if (n == 0) return -1;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// Where the first end of a record is in p[0..n), or -1.
template <typename IsEnd>
int find_end(const char* p, int n, const IsEnd& is_end) {
    for (int i = 0; i < n; i++)
        if (is_end(static_cast<unsigned char>(p[i]))) return i;
    return -1;
}

// Takes what of a record is there now on a plain socket stream, without
// waiting; the bytes go to keep(p, n) up to (not including) the record's
// end. With a read-ahead each round is one read of whatever waits, and the
// bytes beyond the end stay in the read-ahead. Without one each round is one
// look at what waits and one read of exactly the bytes up to the end, so
// that whatever follows stays in the stream. 1: the end was taken; 0:
// nothing more is there now; -1: the peer has closed or the socket failed.
template <typename Keep, typename IsEnd>
int take_now(net* nc, const Keep& keep, const IsEnd& is_end) {
    auto sock = static_cast<os_socket_t>(nc->handle);
    if (sock == 0 || net_is_disconnected(nc)) return -1;
    if (net_ahead* a = nc->ahead) {
        for (;;) {
            if (a->pos >= a->len) {
                int m = os_socket_take(sock, a->buf, sizeof a->buf);
                if (m <= 0) return nothing_now(m);
                a->pos = 0;
                a->len = static_cast<uint16_t>(m);
            }
            const char* p = a->buf + a->pos;
            const int avail = a->len - a->pos;
            const int end = find_end(p, avail, is_end);
            keep(p, end >= 0 ? end : avail);
            a->pos = static_cast<uint16_t>(a->pos + (end >= 0 ? end + 1 : avail));
            if (a->pos == a->len) a->pos = a->len = 0;
            if (end >= 0) return 1;
        }
    }
    for (;;) {
        char tmp[1024];
        int m = os_socket_peek(sock, tmp, sizeof tmp);
        if (m <= 0) return nothing_now(m);
        const int end = find_end(tmp, m, is_end);
        const int take = end >= 0 ? end + 1 : m;
        int r = os_socket_recv(sock, tmp, static_cast<size_t>(take));
        if (r <= 0) return -1;
        const bool took_end = end >= 0 && r == take;
        keep(tmp, took_end ? r - 1 : r);
        if (took_end) return 1;
    }
}

// Moves up to `len` bytes waiting in the read-ahead to buf; returns how many.
int ahead_take(net* nc, char* buf, int len) {
    net_ahead* a = nc->ahead;
    if (a == nullptr || a->pos >= a->len) return 0;
    const int n = std::min(len, a->len - a->pos);
    std::memcpy(buf, a->buf + a->pos, static_cast<size_t>(n));
    a->pos = static_cast<uint16_t>(a->pos + n);
    if (a->pos == a->len) a->pos = a->len = 0;
    return n;
}

// Reads one record ending at `term` (and, for lines, also at NUL).
int net_get_record(net* nc, char* buf, int size, bool nul_only) {
    if (buf == nullptr || size <= 0) return -1;
    buf[0] = '\0';
    if (nc->type == NET_PIPE_SRV_TYPE) {
        auto* srv = reinterpret_cast<os_name_pipe_srv*>(nc->handle);
        if (srv == nullptr || !os_name_pipe_srv_is_connected(srv)) return 0;
    }
    auto is_end = [nul_only](int c) { return c == '\0' || (!nul_only && c == '\n'); };
    int n = 0;
    // bytes beyond the room are read and dropped
    auto keep = [&](const char* p, int len) {
        const int k = std::min(len, size - n);
        if (k > 0) std::memcpy(buf + n, p, static_cast<size_t>(k));
        n += std::max(k, 0);
    };
    // On a plain socket the part of the record that is already there is
    // taken at once (take_now). Without an end (or with nothing there) the
    // byte-wise read, which waits, goes on.
    const bool plain = (nc->type == NET_TCP_TYPE || nc->type == NET_TCP2_TYPE) && nc->tls == nullptr;
    bool done = plain && take_now(nc, keep, is_end) == 1;
    if (done && n == 0) return 1;
    while (!done) {
        int got = 0;
        int c = net_getc(nc, &got);
        if (c < 0) {
            buf[std::min(n, size - 1)] = '\0';
            return -1;
        }
        if (got == 0) break;
        if (is_end(c)) {
            if (n == 0) return 1;  // an empty record
            break;
        }
        const char ch = static_cast<char>(c);
        keep(&ch, 1);
        done = plain && take_now(nc, keep, is_end) == 1;
    }
    if (n >= size) {
        buf[size - 1] = '\0';
        return -1;
    }
    buf[n] = '\0';
    int len = 0;
    for (int i = 0; i < n; i++) {
        if (buf[i] != '\r') buf[len++] = buf[i];
    }
    buf[len] = '\0';
    return len;
}

}  // namespace

void net_sock_attach(net* nc, int64_t sock, int timeout) {
    PL_ASSERT_V(nc != nullptr);
    *nc = net{};
    nc->type = NET_TCP_TYPE;
    nc->handle = static_cast<intptr_t>(sock);
    nc->timeout = timeout;
}

void net_ahead_attach(net* nc, net_ahead* a) {
    PL_ASSERT_V(nc != nullptr);
    if (a != nullptr) a->pos = a->len = 0;
    nc->ahead = a;
}

int net_ahead_len(const net* nc) {
    if (nc == nullptr || nc->ahead == nullptr) return 0;
    return nc->ahead->len - nc->ahead->pos;
}

int net_ahead_drop(net* nc) {
    int n = net_ahead_len(nc);
    if (n > 0) nc->ahead->pos = nc->ahead->len = 0;
    return n;
}

int net_take_line(net* nc, void (*keep)(void* user, const char* p, int n), void* user) {
    PL_ASSERT(nc != nullptr && keep != nullptr, -1);
    if ((nc->type != NET_TCP_TYPE && nc->type != NET_TCP2_TYPE) || nc->tls != nullptr) return -1;
    return take_now(
        nc, [&](const char* p, int n) { keep(user, p, n); }, [](int c) { return c == '\n'; });
}

int64_t net_sock(const net* nc) {
    if (nc == nullptr || (nc->type != NET_TCP_TYPE && nc->type != NET_TCP2_TYPE)) return 0;
    return static_cast<int64_t>(nc->handle);
}

void net_stop_set(net* nc, int32_t value) {
    PL_ASSERT_V(nc != nullptr);
    store_release(nc->stop, value);
    // a read blocked on the socket wakes at once
    int64_t sock = net_sock(nc);
    if (value != 0 && sock != 0) os_socket_kill(static_cast<os_socket_t>(sock), 0);
}

void net_stop_mark(net* nc, int32_t value) {
    PL_ASSERT_V(nc != nullptr);
    store_release(nc->stop, value);
}

int32_t net_stop_get(const net* nc) {
    PL_ASSERT(nc != nullptr, 0);
    return load_acquire(nc->stop);
}

bool net_is_disconnected(const net* nc) { return nc != nullptr && load_acquire(nc->disconnected) != 0; }

void net_set_disconnected(net* nc) {
    PL_ASSERT_V(nc != nullptr);
    set_disconnected(nc);
}

net net_view(const net* nc, int timeout) {
    net v{};
    PL_ASSERT(nc != nullptr, v);
    v.type = nc->type;
    v.handle = nc->handle;
    v.tls = nc->tls;
    v.timeout = timeout;
    v.stop = net_stop_get(nc);
    v.abort = nc->abort;
    v.tp = nc->tp;
    v.disconnected = net_is_disconnected(nc) ? 1 : 0;
    v.ahead = nc->ahead;
    v.wake = nc->wake;
    return v;
}

int net_wait_read(net* nc, int ms) {
    PL_ASSERT(nc != nullptr, 1);
    if (net_pending(nc)) return 1;
    const int64_t sock = net_sock(nc);
    if (sock == 0 || net_stop_get(nc) != 0 || net_is_disconnected(nc)) return 1;
    return sock_wait(nc, static_cast<os_socket_t>(sock), OS_SOCKET_WAIT_READ, ms) != 0 ? 1 : 0;
}

int net_wait_write(net* nc, int64_t since) {
    PL_ASSERT(nc != nullptr, -1);
    auto sock = static_cast<os_socket_t>(net_sock(nc));
    if (sock == 0) return -1;
    for (;;) {
        if (net_stop_get(nc) != 0) return -1;
        if (abort_fired(nc)) {
            verr_set_errno(VERR_CANCELLED);
            return -1;
        }
        int w = sock_wait(nc, sock, OS_SOCKET_WAIT_WRITE, wait_step(nc, since, kWritePollMs));
        if (w < 0) return -1;
        if (w & OS_SOCKET_WAIT_WRITE) return 1;
        if (timed_out(nc, since)) {
            ZL_LOG(LOG2_DBG, "net", "write timeout");
            return 0;
        }
    }
}

namespace {

// Reads until `len` bytes came or, with `some`, until at least one came;
// short on time-out or peer close.
int sock_read(net* nc, void* buf, int len, bool some) {
    PL_ASSERT(nc != nullptr && buf != nullptr, -1);
    if (len <= 0) return 0;
    int64_t start = os_get_mono_ms();
    if (nc->type == NET_CONSOLE_TYPE) {
        size_t n = std::fread(buf, 1, static_cast<size_t>(len), stdin);
        return static_cast<int>(n);
    }
    if (net_is_disconnected(nc)) {
        ZL_LOG(LOG2_VERB, "net", "_disconnect!!\n");
        return -1;
    }
    auto sock = static_cast<os_socket_t>(nc->handle);
    auto* p = static_cast<char*>(buf);
    // bytes a line read took ahead come first
    int total = ahead_take(nc, p, len);
    if (total > 0 && (some || total == len)) return total;
    bool readable = false;  // the last readiness wait reported readability
    while (total < len) {
        errno = 0;
        int r = os_socket_recv(sock, p + total, static_cast<size_t>(len - total));
        if (r > 0) {
            total += r;
            if (some) return total;
            readable = false;
            continue;
        }
        if (r < 0) {
            int e = errno;
            char text[256];
            ZL_LOG(LOG2_DBG, "net", "socket_recv error [%d] [%s]\n", e, os_errno_str(e, text, sizeof text));
            return -1;
        }
        if (readable && errno == 0) {
            // readable and yet nothing to receive: the peer has closed
            set_disconnected(nc);
            return total;
        }
        for (;;) {
            if (net_stop_get(nc) != 0) return -1;
            if (abort_fired(nc)) {
                verr_set_errno(VERR_CANCELLED);
                return -1;
            }
            int step = nc->abort != nullptr ? kReadPollMs : -1;
            int w = sock_wait(nc, sock, OS_SOCKET_WAIT_READ, wait_step(nc, start, step));
            if (w == kWoken || net_stop_get(nc) != 0) return -1;
            if (w < 0) {
                int e = errno;
                char text[256];
                ZL_LOG(LOG2_DBG, "net", "socket_wait error [%d] [%s]\n", e, os_errno_str(e, text, sizeof text));
                return total;
            }
            if (timed_out(nc, start) && (w & OS_SOCKET_WAIT_READ) == 0) return total;
            if (w & OS_SOCKET_WAIT_READ) {
                readable = true;
                break;
            }
        }
    }
    return total;
}

}  // namespace

int net_sock_read(net* nc, void* buf, int len) { return sock_read(nc, buf, len, false); }

int net_sock_read_some(net* nc, void* buf, int len) { return sock_read(nc, buf, len, true); }

int net_sock_write(net* nc, const void* buf, int len) {
    PL_ASSERT(nc != nullptr && buf != nullptr, -1);
    if (len <= 0) return 0;
    int64_t start = os_get_mono_ms();
    if (nc->type == NET_CONSOLE_TYPE) {
        std::fwrite(buf, 1, static_cast<size_t>(len), stdout);
        std::fflush(stdout);
        return len;
    }
    if (net_is_disconnected(nc)) {
        ZL_LOG(LOG2_DBG, "net", "_disconnect!!\n");
        return -1;
    }
    auto sock = static_cast<os_socket_t>(nc->handle);
    const auto* p = static_cast<const char*>(buf);
    int total = 0;
    bool writable = false;
    while (total < len) {
        errno = 0;
        int r = os_socket_send(sock, p + total, static_cast<size_t>(len - total));
        if (r < 0) {
            int e = errno;
            char text[256];
            ZL_LOG(LOG2_DBG, "net", "socket_send error [%d] [%s]\n", e, os_errno_str(e, text, sizeof text));
            return -1;
        }
        if (r > 0) {
            total += r;
            writable = false;
            continue;
        }
        if (writable && errno == 0) {
            set_disconnected(nc);
            return total;
        }
        for (;;) {
            if (net_stop_get(nc) != 0) return -1;
            // a stream tied to another one's stop (a data connection to its
            // control connection) gives up with it
            if (abort_fired(nc)) {
                verr_set_errno(VERR_CANCELLED);
                return -1;
            }
            int w = sock_wait(nc, sock, OS_SOCKET_WAIT_WRITE, wait_step(nc, start, kWritePollMs));
            if (w == kWoken) return -1;
            if (w < 0) {
                int e = errno;
                char text[256];
                ZL_LOG(LOG2_DBG, "net", "socket_wait error [%d] [%s]\n", e, os_errno_str(e, text, sizeof text));
                return -1;
            }
            if (timed_out(nc, start) && (w & OS_SOCKET_WAIT_WRITE) == 0) {
                ZL_LOG(LOG2_DBG, "net", "write timeout");
                return total;
            }
            if (w & OS_SOCKET_WAIT_WRITE) {
                writable = true;
                break;
            }
        }
    }
    return total;
}

int npipe_read(net* nc, void* buf, int len) {
    PL_ASSERT(nc != nullptr && buf != nullptr, -1);
    if (nc->type == NET_PIPE_SRV_TYPE) {
        long r = os_name_pipe_srv_read(reinterpret_cast<os_name_pipe_srv*>(nc->handle), buf, static_cast<size_t>(len));
        if (r < 0) {
            ZL_LOG(LOG2_VERB | LOG2_ERRNO, "net", "os_name_pipe_srv_read error: ");
            return 0;
        }
        return static_cast<int>(r);
    }
    PL_CHECK(nc->type == NET_PIPE_CLI_TYPE);
    long r = os_name_pipe_cli_read(reinterpret_cast<os_name_pipe_cli*>(nc->handle), buf, static_cast<size_t>(len));
    if (r < 0) {
        ZL_LOG(LOG2_VERB | LOG2_ERRNO, "net", "os_name_pipe_cli_read error: ");
        return 0;
    }
    return static_cast<int>(r);
}

int npipe_write(net* nc, const void* buf, int len) {
    PL_ASSERT(nc != nullptr && buf != nullptr, -1);
    if (nc->type == NET_PIPE_SRV_TYPE) {
        long r =
            os_name_pipe_srv_write(reinterpret_cast<os_name_pipe_srv*>(nc->handle), buf, static_cast<size_t>(len));
        if (r < 0) ZL_LOG(LOG2_VERB | LOG2_ERRNO, "net", "os_name_pipe_srv_write error: ");
        return static_cast<int>(r);
    }
    PL_CHECK(nc->type == NET_PIPE_CLI_TYPE);
    long r = os_name_pipe_cli_write(reinterpret_cast<os_name_pipe_cli*>(nc->handle), buf, static_cast<size_t>(len));
    if (r < 0) ZL_LOG(LOG2_VERB | LOG2_ERRNO, "net", "os_name_pipe_cli_write error: ");
    return static_cast<int>(r);
}

int net_read(net* nc, void* buf, int len) {
    PL_ASSERT(nc != nullptr && buf != nullptr, -1);
    if (len < 0) return -1;
    switch (nc->type) {
        case NET_TCP_TYPE:
        case NET_TCP2_TYPE:
            return net_transport_of(nc)->read(nc, buf, len);
        case NET_CONSOLE_TYPE:
            return net_sock_read(nc, buf, len);
        case NET_PIPE_SRV_TYPE:
        case NET_PIPE_CLI_TYPE:
            return npipe_read(nc, buf, len);
        case NET_MEM_TYPE:
            return mem_read(nc, buf, len);
        default:
            return -1;  // serial lines are not supported
    }
}

int net_write(net* nc, const void* buf, int len) {
    PL_ASSERT(nc != nullptr, -1);
    if (len == 0) return 0;
    PL_ASSERT(buf != nullptr && len > 0, -1);
    switch (nc->type) {
        case NET_TCP_TYPE:
        case NET_TCP2_TYPE:
            return net_transport_of(nc)->write(nc, buf, len);
        case NET_CONSOLE_TYPE:
            return net_sock_write(nc, buf, len);
        case NET_PIPE_SRV_TYPE:
        case NET_PIPE_CLI_TYPE:
            return npipe_write(nc, buf, len);
        case NET_MEM_TYPE:
            return mem_write(nc, buf, len);
        default:
            return -1;
    }
}

namespace {

// net_close and net_close_owned: `shut` shuts the socket both ways first.
int close_stream(net* nc, bool shut) {
    net_stop_set(nc, 0);
    store_release(nc->disconnected, uint8_t{0});
    switch (nc->type) {
        case NET_TCP_TYPE:
        case NET_TCP2_TYPE: {
            const net_transport* t = net_transport_of(nc);
            if (t->close != nullptr) t->close(nc);
            nc->tp = nullptr;
            nc->tls = nullptr;
            auto sock = static_cast<os_socket_t>(nc->handle);
            if (sock != 0) {
                if (shut) os_socket_kill(sock, 2);
                os_socket_exit(sock);
                nc->handle = 0;
            }
            return 0;
        }
        case NET_CONSOLE_TYPE:
        case NET_PIPE_SRV_TYPE:
        case NET_PIPE_CLI_TYPE:
            return 0;
        case NET_MEM_TYPE:
            // the object itself belongs to its owner (often embedded); only
            // the buffer is ours
            delete mem_of(nc);
            nc->handle = 0;
            return 0;
        default:
            return -1;
    }
}

}  // namespace

int net_close(net* nc) {
    PL_ASSERT(nc != nullptr, -1);
    return close_stream(nc, true);
}

int net_close_owned(net* nc) {
    PL_ASSERT(nc != nullptr, -1);
    return close_stream(nc, false);
}

int net_getc(net* nc, int* got) {
    PL_ASSERT(nc != nullptr && got != nullptr, -1);
    unsigned char c = 0;
    int r = net_read(nc, &c, 1);
    if (r < 0) {
        *got = 0;
        return -1;
    }
    if (r == 0) {
        *got = 0;
        return 0;
    }
    *got = 1;
    return c;
}

int net_gets(net* nc, char* buf, int size) {
    PL_ASSERT(nc != nullptr, -1);
    return net_get_record(nc, buf, size, false);
}

int net_getz(net* nc, char* buf, int size) {
    PL_ASSERT(nc != nullptr, -1);
    return net_get_record(nc, buf, size, true);
}

int net_read_wait(net* nc, void* buf, int len, int timeout2) {
    PL_ASSERT(nc != nullptr && buf != nullptr, -1);
    if (len <= 0) return 0;
    int r = net_read(nc, buf, 1);
    if (r <= 0) return r;
    if (len == 1) return 1;
    int saved = nc->timeout;
    nc->timeout = timeout2;
    int r2 = net_read(nc, static_cast<char*>(buf) + 1, len - 1);
    nc->timeout = saved;
    return r2 < 0 ? r2 : 1 + r2;
}

int net_mem_init(net* nc, int capacity) {
    PL_ASSERT(nc != nullptr, -1);
    *nc = net{};
    auto* m = new (std::nothrow) net_mem();
    if (m == nullptr) return -1;
    size_t cap = capacity > 0 ? (static_cast<size_t>(capacity) + kMemStep - 1) / kMemStep * kMemStep : kMemStep;
    try {
        m->data.resize(cap);
    } catch (const std::bad_alloc&) {
        delete m;
        return -1;
    }
    nc->type = NET_MEM_TYPE;
    nc->handle = reinterpret_cast<intptr_t>(m);
    nc->timeout = -1;
    return 0;
}

const char* net_mem_data(const net* nc, size_t* len) {
    if (len != nullptr) *len = 0;
    if (nc == nullptr || nc->type != NET_MEM_TYPE || nc->handle == 0) return nullptr;
    net_mem* m = mem_of(nc);
    if (len != nullptr) *len = m->used - m->rpos;
    return m->data.data() + m->rpos;
}

bool net_abort_fired(net_abort* a, int timeout) {
    if (a == nullptr) return false;
    if (load_acquire(a->stop) != 0) return true;
    return a->proc != nullptr && a->proc(a->user, timeout) != 0;
}
