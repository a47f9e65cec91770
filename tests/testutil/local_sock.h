// A loopback socket for tests that play the far end of a network sink: bound
// to a port of the system's choice (listening when it is a stream socket),
// with a receive time-out of 3 s.
#ifndef ZELD_TESTS_TESTUTIL_LOCAL_SOCK_H
#define ZELD_TESTS_TESTUTIL_LOCAL_SOCK_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace testutil {

struct local_sock {
    int fd = -1;
    int port = 0;
    explicit local_sock(int type = SOCK_DGRAM) {
        fd = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (type == SOCK_STREAM) listen(fd, 4);
        timeout(fd, 3);
    }
    ~local_sock() {
        if (fd >= 0) close(fd);
    }
    local_sock(const local_sock&) = delete;
    local_sock& operator=(const local_sock&) = delete;
    static void timeout(int s, int sec) {
        timeval tv{sec, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // One datagram, or "" on time-out.
    std::string recv_one() const {
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

}  // namespace testutil

#endif  // ZELD_TESTS_TESTUTIL_LOCAL_SOCK_H
