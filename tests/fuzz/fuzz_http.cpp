// The HTTP request reader of the web debug service on any bytes, over a
// local stream socket the input is written into, then the answer of a small
// tree of handlers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_quiet.h"
#include "libhttpd/httpd.h"
#include "libpal/os/os_socket.h"

namespace {

httpd_server* g_server = nullptr;

void echo(httpd_server*, httpd_request* r) {
    httpd_add_header(r, "X-Echo: 1");
    (void)httpd_send_template(r, "<p>$cmd $arg $missing</p>");
}

void plain(httpd_server*, httpd_request* r) { (void)httpd_send_text(r, "ok\n"); }

bool cleaned(std::string_view p) {
    return p.find("//") == std::string_view::npos && p.find("/./") == std::string_view::npos &&
           p.find("/../") == std::string_view::npos;
}

bool ends_in_field(const char* s, size_t size) { return std::memchr(s, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    g_server = httpd_create();
    FUZZ_CHECK(g_server != nullptr);
    FUZZ_CHECK(httpd_add_callback(g_server, "/", "index.html", 1, nullptr, plain) == 0);
    FUZZ_CHECK(httpd_add_callback(g_server, "/", "cmd", 0, nullptr, echo) == 0);
    FUZZ_CHECK(httpd_add_callback(g_server, "/a/b", "c", 0, nullptr, plain) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    os_socket_t pair[2];
    FUZZ_CHECK(os_socket_pair(OS_SOCKET_TYPE_TCP, pair) == 1);
    const int peer = os_socket_fd(pair[1]);
    // the input fits the socket's buffer: written whole before the read
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(peer, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    shutdown(peer, SHUT_WR);

    httpd_request* r = httpd_conn_open(pair[0], g_server);
    FUZZ_CHECK(r != nullptr);
    const int rc = httpdReadRequest(g_server, r);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(r->method >= HTTPD_METHOD_NONE && r->method <= HTTPD_METHOD_POST);
    FUZZ_CHECK(r->version == 1 || r->version == 2);
    for (const char* f : {r->path, r->query, r->host, r->origin})
        FUZZ_CHECK(ends_in_field(f, HTTPD_FIELD_SIZE));
    FUZZ_CHECK(ends_in_field(r->auth_user, HTTPD_AUTH_SIZE) && ends_in_field(r->auth_pass, HTTPD_AUTH_SIZE));
    FUZZ_CHECK(r->rpos <= r->rlen && r->rlen <= sizeof r->rbuf);
    // no climbing element is left in a path that is looked up
    if (rc == 0 && !r->bad_target) FUZZ_CHECK(cleaned(r->path));
    if (rc == 0) httpdProcessRequest(g_server, r);
    httpd_conn_close(r);

    char sink[4096];
    while (read(peer, sink, sizeof sink) > 0) {
    }
    close(peer);
    return 0;
}
