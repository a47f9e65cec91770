// Shared helpers of the HTTP engine tests: one engine connection over a
// loopback TCP pair whose other end the test drives.
#ifndef ZELD_TESTS_LIBHTTPD_HTTPD_TEST_UTIL_H
#define ZELD_TESTS_LIBHTTPD_HTTPD_TEST_UTIL_H

#include <regex>
#include <string>
#include <thread>

#include "lib/libnet/net_test_util.h"
#include "libhttpd/httpd.h"

namespace httpdtest {

// An engine request record on one end of a loopback TCP pair; the test
// writes the raw request into the other end (from a thread of its own, so
// that inputs larger than the socket buffers cannot block the test) and
// reads back what the engine wrote.
struct conn {
    nettest::tcp_pair pair;
    httpd_request* r = nullptr;
    std::thread writer;

    // `end_input`: the peer shuts its sending side after the request, so
    // the engine sees the end of the input instead of waiting for more.
    explicit conn(std::string raw, bool end_input = true) {
        r = httpd_conn_open(pair.sock, nullptr);
        EXPECT_NE(r, nullptr);
        pair.forget_sock();  // the record owns it now
        int fd = pair.peer;
        writer = std::thread([fd, raw = std::move(raw), end_input] {
            nettest::write_all(fd, raw);
            if (end_input) ::shutdown(fd, SHUT_WR);
        });
    }
    ~conn() {
        if (writer.joinable()) writer.join();
        if (r != nullptr) httpd_conn_close(r);
    }
    // Closes the engine's side and returns everything it wrote.
    std::string output() {
        if (writer.joinable()) writer.join();
        httpd_conn_close(r);
        r = nullptr;
        return nettest::read_n(pair.peer, 1 << 20);
    }
};

// The header block with its Date line replaced by "Date: <DATE>" once the
// line has been checked to have the form "Sun, 06 Nov 1994 08:49:37 GMT".
inline std::string mask_date(const std::string& s) {
    static const std::regex date("Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    return std::regex_replace(s, date, "Date: <DATE>\r\n", std::regex_constants::format_first_only);
}

// The header block the engine writes for `status` with the default header
// lines and content type.
inline std::string block(const std::string& status, const std::string& headers = HTTPD_DEFAULT_HEADERS,
                         const std::string& type = HTTPD_DEFAULT_CONTENT_TYPE) {
    return "HTTP/1.1 " + status + headers + "Date: <DATE>\r\nConnection: close\r\nContent-Type: " + type +
           "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n\r\n";
}

}  // namespace httpdtest

#endif  // ZELD_TESTS_LIBHTTPD_HTTPD_TEST_UTIL_H
