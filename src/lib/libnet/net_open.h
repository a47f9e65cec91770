// Outbound connections: net_open (URL to ready stream), sock_tcp_connect
// with time-out and abort check, and the HTTP CONNECT, SOCKS4/4a and SOCKS5
// proxies, chosen from the URL's options ("proxy", "proxy_url"), the proxy
// file named by ZL_PROXY_FILE or the environment variable "http_proxy".
//
// Failures are logged and explained in the caller's error record. No log
// line or error text shows a password or the user part of a URL.
//
// Thread safety: every call works on its own records and socket; the
// environment and the proxy file are read at each call.
#ifndef ZELD_LIBNET_NET_OPEN_H
#define ZELD_LIBNET_NET_OPEN_H

#include <cstddef>
#include <cstdint>

#include "libnet/net.h"

struct verr_info;

// Proxy types.
constexpr int32_t NET_PROXY_NONE = 0;
constexpr int32_t NET_PROXY_HTTP = 1;
constexpr int32_t NET_PROXY_SOCKS4 = 2;
constexpr int32_t NET_PROXY_SOCKS5 = 3;

struct net_proxy {
    int32_t type;        // NET_PROXY_*
    char proto[32];      // scheme name
    char host[1024];
    uint16_t port;
    char user[4096];     // empty when none
    char password[4096]; // empty when none
};

// Options of sock_tcp_connect.
struct sock_connect_opts {
    int32_t timeout;     // ms (< 0: no limit)
    uint32_t buff_size;  // 0: system default; else both buffers
    uint32_t nowait;     // non-zero: start the connection and return
    net_proxy proxy;     // type NET_PROXY_NONE: direct
    net_abort* abort;    // optional
};

// Connects `nc` to `url` ("tcp", "tcps", "http", "https"; or exactly
// "net://mem" for a memory stream) within `timeout` ms. Returns 0 with `nc`
// connected (type NET_TCP_TYPE, its time-out `timeout`), or -1 (logged).
[[nodiscard]] int net_open(net* nc, const char* url, int timeout);
// As net_open, with the failure explained in `err` (may be null).
[[nodiscard]] int net_open_err(net* nc, const char* url, int timeout, verr_info* err);

// "http" 1, "socks4" 2, "socks5" 3; anything else -1 (logged).
[[nodiscard]] int conf_proxy_2_id(const char* proto);
// Chooses the proxy: `proxy_url`, else the named entry of the proxy file,
// else "http_proxy". Returns 0 (proxy set), 1 (no proxy) or -1 (err set).
[[nodiscard]] int conf_proxy_get(const char* proxy_url, const char* proxy_name, net_proxy* proxy, verr_info* err);
// Reads the proxy `name` of the proxy file `file` and writes its URL into
// `out` (out_size bytes). Returns 0 or -1 (err set).
[[nodiscard]] int conf_proxy_load(const char* file, const char* name, net_proxy* proxy, char* out, size_t out_size,
                                  verr_info* err);

// Connects to host:port (directly or through opts->proxy). Returns the
// connected socket handle (with opts->nowait possibly still connecting),
// or 0 with `err` set.
[[nodiscard]] int64_t sock_tcp_connect(const char* host, int port, sock_connect_opts* opts, verr_info* err);
// Connects to the proxy of `opts` and tunnels to host:port. Returns the
// socket or 0 with `err` set.
[[nodiscard]] int64_t proxy_tcp_connect(const char* host, int port, sock_connect_opts* opts, verr_info* err);

// The three handshakes on a stream connected to the proxy. Return 0 or -1
// (err set).
[[nodiscard]] int proxy_http_init(net* nc, const char* host, int port, const net_proxy* proxy, verr_info* err);
[[nodiscard]] int proxy_sock4_init(net* nc, const char* host, int port, const net_proxy* proxy, verr_info* err);
[[nodiscard]] int proxy_sock5_init(net* nc, const char* host, int port, const net_proxy* proxy, verr_info* err);

#endif  // ZELD_LIBNET_NET_OPEN_H
