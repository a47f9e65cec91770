// Shared helpers of the libnet tests: loopback socket pairs and small peers
// that run on their own thread.
#ifndef ZELD_TESTS_LIBNET_NET_TEST_UTIL_H
#define ZELD_TESTS_LIBNET_NET_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace nettest {

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A blocking loopback listener on a port chosen by the system.
struct listener {
    int fd = -1;
    int port = 0;
    explicit listener(int backlog = 16) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
            ADD_FAILURE() << "listener: " << std::strerror(errno);
            return;
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~listener() {
        if (fd >= 0) close(fd);
    }
    int accept_one() const { return accept(fd, nullptr, nullptr); }
};

// A blocking client socket connected to 127.0.0.1:port (or -1).
inline int connect_local(int port, int family = AF_INET) {
    int fd = socket(family, SOCK_STREAM, 0);
    int r = -1;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected TCP pair on loopback: `sock` is a platform handle
// (descriptor + 1, non-blocking) for the code under test, `peer` a plain
// blocking descriptor for the test's side.
struct tcp_pair {
    int64_t sock = 0;
    int peer = -1;
    tcp_pair() {
        listener l;
        peer = connect_local(l.port);
        int fd = l.accept_one();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        sock = fd + 1;
    }
    ~tcp_pair() {
        if (peer >= 0) close(peer);
        if (sock != 0) close(static_cast<int>(sock - 1));
    }
    void close_peer() {
        close(peer);
        peer = -1;
    }
    // the code under test closed the handle itself
    void forget_sock() { sock = 0; }
    void send_peer(const std::string& s) const { ASSERT_EQ(::send(peer, s.data(), s.size(), 0), (ssize_t)s.size()); }
};

// Reads from a blocking descriptor until `n` bytes came or the peer closed.
inline std::string read_n(int fd, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// Reads until the text ends with `end` (or the peer closed).
inline std::string read_until(int fd, const std::string& end) {
    std::string out;
    char c;
    while (out.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
        out += c;
        if (out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0) break;
    }
    return out;
}

inline void write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return;
        off += static_cast<size_t>(r);
    }
}

// A peer thread that accepts one connection on its own loopback listener
// and runs `script` with the connected descriptor.
struct peer_thread {
    listener l;
    std::thread t;
    explicit peer_thread(std::function<void(int)> script) {
        t = std::thread([this, script] {
            timeval tv{10, 0};
            setsockopt(l.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            int fd = l.accept_one();
            if (fd < 0) return;
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            script(fd);
            close(fd);
        });
    }
    ~peer_thread() {
        if (t.joinable()) t.join();
    }
    int port() const { return l.port; }
};

// Raises the open-file limit to at least `n` (or as far as allowed).
inline bool raise_nofile(rlim_t n) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur >= n) return true;
    rl.rlim_cur = std::min(n, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur >= n;
}

}  // namespace nettest

#endif  // ZELD_TESTS_LIBNET_NET_TEST_UTIL_H
