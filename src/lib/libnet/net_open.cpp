// Outbound connections: net_open, sock_tcp_connect and the proxy choice.
#include "libnet/net_open.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libconf/ini/conf.h"
#include "liblog/log2.h"
#include "libnet/net_proxy_imp.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_url.h"

namespace zl_net {

const char* url_no_secret(const char* url, char* out, size_t size) {
    if (size == 0) return out;
    if (url == nullptr) url = "";
    // the parser takes everything before the first "@" (after the scheme) as
    // the user part; show what follows it, without the query (whose options
    // may hold a proxy URL with credentials)
    const char* sep = std::strstr(url, "://");
    const char* rest = sep != nullptr ? sep + 3 : url;
    const char* at = std::strchr(rest, '@');
    if (at != nullptr) rest = at + 1;
    size_t keep = std::strcspn(rest, "?");
    if (sep != nullptr)
        std::snprintf(out, size, "%.*s://%.*s", static_cast<int>(sep - url), url, static_cast<int>(keep), rest);
    else
        std::snprintf(out, size, "%.*s", static_cast<int>(keep), rest);
    return out;
}

// Callers take two or more colons as the sign of an IPv6 literal: "::1" has two, while a name or
// an IPv4 address has none.
int count_colons(const char* s) {
    int n = 0;
    for (; *s != '\0'; s++) n += *s == ':';
    return n;
}

}  // namespace zl_net

using zl_net::url_no_secret;

namespace {

// Compares whole items of a "|" separated list, with case. The lengths must agree first, so "tcp"
// does not match the item "tcps". For "https" in "tcps|https" the first item has length 4 against
// 5, p moves on by 5, and the second item matches.
bool scheme_is(const char* scheme, const char* list) {
    size_t n = std::strlen(scheme);
    for (const char* p = list;;) {
        size_t len = std::strcspn(p, "|");
        if (len == n && std::strncmp(p, scheme, n) == 0) return true;
        // The end of the list is tested before the step past the separator, since len + 1 from the
        // last item would land behind the terminating zero.
        if (p[len] == '\0') return false;
        p += len + 1;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes hexadecimal text into out (size bytes, NUL-terminated). false for
// an odd length, a non-hexadecimal character or a text that does not fit.
bool hex_decode(const char* text, char* out, size_t size) {
    size_t len = std::strlen(text);
    // Two digits make one byte and one more is kept for the zero: 8190 digits need 4095 + 1 = 4096
    // bytes. An empty text passes and yields an empty string.
    if (len % 2 != 0 || len / 2 + 1 > size) return false;
    for (size_t i = 0; i < len; i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i / 2] = static_cast<char>(hi * 16 + lo);
    }
    out[len / 2] = '\0';
    return true;
}

// Fills the proxy record from a parsed proxy URL.
int proxy_from_url(const str_url& u, net_proxy* proxy, verr_info* err) {
    // The scheme is checked before the record is written, so an unsupported one leaves `proxy` as
    // it was.
    int type = conf_proxy_2_id(u.scheme);
    if (type < 0) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported\n", u.scheme);
        return -1;
    }
    proxy->type = type;
    std::snprintf(proxy->proto, sizeof proxy->proto, "%s", u.scheme);
    std::snprintf(proxy->host, sizeof proxy->host, "%s", u.host);
    proxy->port = u.port;
    std::snprintf(proxy->user, sizeof proxy->user, "%s", u.user);
    std::snprintf(proxy->password, sizeof proxy->password, "%s", u.password);
    return 0;
}

// For sockets whose connection already came up: a failed proxy handshake or a failed TLS start.
// Failures while still connecting call os_socket_exit alone.
void close_socket(int64_t s) {
    os_socket_kill(s, 2);
    os_socket_exit(s);
}

}  // namespace

// The match is exact and in lower case. "socks4a" is no name of its own: proxy_sock4_init picks
// that form by itself under "socks4". A null name is logged as empty and refused.
int conf_proxy_2_id(const char* proto) {
    if (proto != nullptr) {
        if (std::strcmp(proto, "http") == 0) return NET_PROXY_HTTP;
        if (std::strcmp(proto, "socks4") == 0) return NET_PROXY_SOCKS4;
        if (std::strcmp(proto, "socks5") == 0) return NET_PROXY_SOCKS5;
    }
    ZL_LOG(LOG2_DBG, "net", "proxy protocol [%s] Unsupported\n", proto != nullptr ? proto : "");
    return -1;
}

int conf_proxy_load(const char* file, const char* name, net_proxy* proxy, char* out, size_t out_size, verr_info* err) {
    PL_ASSERT(file != nullptr && name != nullptr && proxy != nullptr, -1);
    conf_ctx* cf = conf_load(file);
    if (cf == nullptr) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "conf_load [%s] failed", file);
        return -1;
    }
    int ret = -1;
    char pwd[sizeof proxy->password];
    do {
        if (!conf_has_section(cf, name)) {
            VERR_SET(err, VERR_INVALID_PARAMETER, "proxy name [%s] does not exist", name);
            break;
        }
        const char* proto = conf_get(cf, name, "proto", "");
        int type = conf_proxy_2_id(proto);
        if (type < 0) {
            VERR_SET(err, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported\n", proto);
            break;
        }
        // the stored text is a secret: the message leaves it out
        if (!hex_decode(conf_get(cf, name, "pwd", ""), pwd, sizeof pwd)) {
            VERR_SET(err, VERR_INVALID_PARAMETER, "proxy pwd [%s] invalid", "");
            break;
        }
        *proxy = net_proxy{};
        proxy->type = type;
        std::snprintf(proxy->proto, sizeof proxy->proto, "%s", proto);
        std::snprintf(proxy->host, sizeof proxy->host, "%s", conf_get(cf, name, "ip", ""));
        int port = conf_get_sec_int(cf, name, "port", 0);
        proxy->port = port > 0 && port <= 0xffff ? static_cast<uint16_t>(port) : 0;
        std::snprintf(proxy->user, sizeof proxy->user, "%s", conf_get(cf, name, "user", ""));
        std::snprintf(proxy->password, sizeof proxy->password, "%s", pwd);
        if (out != nullptr && out_size > 0) {
            if (proxy->user[0] != '\0' && proxy->password[0] != '\0')
                std::snprintf(out, out_size, "%s://%s:%s@%s:%d", proxy->proto, proxy->user, proxy->password,
                              proxy->host, proxy->port);
            else
                std::snprintf(out, out_size, "%s://%s:%d", proxy->proto, proxy->host, proxy->port);
        }
        ret = 0;
    } while (false);
    os_mem_wipe(pwd, sizeof pwd);
    conf_close(cf);
    return ret;
}

int conf_proxy_get(const char* proxy_url, const char* proxy_name, net_proxy* proxy, verr_info* err) {
    PL_ASSERT(proxy != nullptr, -1);
    *proxy = net_proxy{};
    char ubuf[STR_URL_BUFF_SIZE];
    char shown[1024];
    str_url u{};
    if (proxy_url != nullptr && proxy_url[0] != '\0') {
        if (str_url_parse(&u, ubuf, proxy_url) != 0 || std::strstr(proxy_url, "://") == nullptr) {
            VERR_SET(err, VERR_INVALID_PARAMETER, "proxy url [%s] invalid", url_no_secret(proxy_url, shown, sizeof shown));
            return -1;
        }
        if (proxy_from_url(u, proxy, err) < 0) return -1;
    } else if (proxy_name != nullptr && proxy_name[0] != '\0') {
        const char* file = os_getenv("ZL_PROXY_FILE");
        if (file == nullptr) {
            VERR_SET(err, VERR_INVALID_PARAMETER, "%%ZL_ENV_PROXY_FILE%% Is NULL");
            return -1;
        }
        char url_text[STR_URL_BUFF_SIZE];
        int r = conf_proxy_load(file, proxy_name, proxy, url_text, sizeof url_text, err);
        os_mem_wipe(url_text, sizeof url_text);
        if (r < 0) return -1;
        ZL_LOG(LOG2_DBG, "net", "use proxy=%s [%s://%s:%d]\n", proxy_name, proxy->proto, proxy->host, proxy->port);
    } else {
        const char* env = os_getenv("http_proxy");
        if (env == nullptr || env[0] == '\0') return 1;
        if (str_url_parse(&u, ubuf, env) != 0 || std::strstr(env, "://") == nullptr) {
            VERR_SET(err, VERR_INVALID_PARAMETER, "env url [%s] invalid", url_no_secret(env, shown, sizeof shown));
            return -1;
        }
        ZL_LOG(LOG2_DBG, "net", "use http_proxy=%s\n", url_no_secret(env, shown, sizeof shown));
        if (proxy_from_url(u, proxy, err) < 0) return -1;
    }
    os_mem_wipe(ubuf, sizeof ubuf);
    if (proxy->host[0] == '\0') {
        VERR_SET(err, VERR_INVALID_PARAMETER, "proxy ip is empty");
        return -1;
    }
    if (proxy->port == 0) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "proxy port is empty");
        return -1;
    }
    return 0;
}

int64_t sock_tcp_connect(const char* host, int port, sock_connect_opts* opts, verr_info* err) {
    PL_ASSERT(host != nullptr && opts != nullptr, 0);
    if (opts->proxy.type != NET_PROXY_NONE) return proxy_tcp_connect(host, port, opts, err);
    os_ipaddr a{};
    os_ipaddr_clear(&a);
    os_ipaddr_port_set(&a, static_cast<uint16_t>(port));
    if (port <= 0 || port > 0xffff || !os_addrinfo_addr(host, &a)) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "addrinfo_addr %s failed", host);
        return 0;
    }
    os_ipaddr_port_set(&a, static_cast<uint16_t>(port));
    char at[OS_IPADDR_CSTR_MAXN];
    if (os_ipaddr_cstr(&a, at, sizeof at) < 0) std::snprintf(at, sizeof at, "%s", host);

    os_socket_t s = os_socket_init(OS_SOCKET_TYPE_TCP, os_ipaddr_family(&a));
    if (s == 0) {
        int e = errno;
        VERR_SET_SYS(err, os_verr_get(e), os_last_error_str(), "os_socket_init error");
        return 0;
    }
    if (opts->buff_size != 0) {
        int size = static_cast<int>(opts->buff_size);
        if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, size))
            ZL_LOG(LOG2_WARN, "net", "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", size);
        if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, size))
            ZL_LOG(LOG2_WARN, "net", "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", size);
    }
    if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1))
        ZL_LOG(LOG2_WARN, "net", "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");

    auto fail_sys = [&](int e) {
        char text[256];
        VERR_SET_SYS(err, e != 0 ? os_verr_get(e) : VERR_GENERAL_FAILURE, os_errno_str(e, text, sizeof text),
                     "connect %s", at);
        os_socket_exit(s);
        return int64_t{0};
    };
    if (opts->nowait) {
        errno = 0;
        if (os_socket_connect(s, &a) < 0) return fail_sys(errno);
        return s;
    }
    int64_t start = os_get_mono_ms();
    for (;;) {
        errno = 0;
        int r = os_socket_connect(s, &a);
        if (r > 0) return s;
        if (r < 0) return fail_sys(errno);
        int64_t elapsed = os_get_mono_ms() - start;
        if (opts->timeout >= 0 && elapsed >= opts->timeout) {
            VERR_SET(err, VERR_GENERAL_FAILURE, "connect %s timeout", at);
            os_socket_exit(s);
            return 0;
        }
        if (net_abort_fired(opts->abort, opts->timeout)) {
            VERR_SET(err, VERR_GENERAL_FAILURE, "User request stop");
            os_socket_exit(s);
            return 0;
        }
        int step = 200;
        if (opts->timeout >= 0 && opts->timeout - elapsed < step) step = static_cast<int>(opts->timeout - elapsed);
        errno = 0;
        if (os_socket_wait(s, OS_SOCKET_WAIT_WRITE, step) < 0) return fail_sys(errno);
        // writable (or not yet): the next connect call tells the outcome
    }
}

// The type is set to NET_PROXY_NONE for the nested call, as sock_tcp_connect would otherwise come
// straight back here without end. It is put back on every path after that call, so the caller
// finds `opts` unchanged.
int64_t proxy_tcp_connect(const char* host, int port, sock_connect_opts* opts, verr_info* err) {
    PL_ASSERT(host != nullptr && opts != nullptr, 0);
    ZL_LOG(LOG2_VERB, "net", "==>\n");
    int32_t type = opts->proxy.type;
    opts->proxy.type = NET_PROXY_NONE;
    int64_t s = sock_tcp_connect(opts->proxy.host, opts->proxy.port, opts, err);
    if (s == 0) {
        ZL_LOG(LOG2_DBG, "net", "connect proxy server %s:%d failed\n", opts->proxy.host, opts->proxy.port);
        opts->proxy.type = type;
        return 0;
    }
    ZL_LOG(LOG2_DBG, "net", "connect proxy ip=%s port=%d ok!\n", opts->proxy.host, opts->proxy.port);
    // A temporary stream around the socket, needed only because the handshakes work on a `net`. It
    // is not closed here: the bare handle goes to the caller, or to close_socket when the
    // handshake fails.
    net tmp{};
    net_sock_attach(&tmp, s, opts->timeout);
    int r = -1;
    switch (type) {
        case NET_PROXY_HTTP:
            r = proxy_http_init(&tmp, host, port, &opts->proxy, err);
            break;
        case NET_PROXY_SOCKS4:
            r = proxy_sock4_init(&tmp, host, port, &opts->proxy, err);
            break;
        case NET_PROXY_SOCKS5:
            r = proxy_sock5_init(&tmp, host, port, &opts->proxy, err);
            break;
        default:
            VERR_SET(err, VERR_GENERAL_FAILURE, "Unsupported proxy type=%d", type);
            break;
    }
    opts->proxy.type = type;
    if (r < 0) {
        close_socket(s);
        return 0;
    }
    return s;
}

int net_open_err(net* nc, const char* url, int timeout, verr_info* err) {
    PL_ASSERT(nc != nullptr && url != nullptr, -1);
    if (std::strcmp(url, "net://mem") == 0) return net_mem_init(nc, 4096);

    verr_info local{};
    if (err == nullptr) err = &local;
    char shown[1024];
    url_no_secret(url, shown, sizeof shown);
    char ubuf[STR_URL_BUFF_SIZE];
    str_url u{};
    (void)str_url_parse(&u, ubuf, url);  // fails only for null buffers
    char proxy_name[256] = "";
    char proxy_url[256] = "";
    if (u.query != nullptr && u.query[0] != '\0') {
        if (url_query_get(u.query, "proxy", proxy_name, sizeof proxy_name) < 0) proxy_name[0] = '\0';
        if (url_query_get(u.query, "proxy_url", proxy_url, sizeof proxy_url) < 0) proxy_url[0] = '\0';
    }
    if (!scheme_is(u.scheme, "tcp|tcps|http|https")) {
        ZL_LOG(LOG2_ERR, "net", "unkouwn protocol [%s]\n", u.scheme);
        VERR_SET(err, VERR_INVALID_PARAMETER, "unkouwn protocol [%s]", u.scheme);
        return -1;
    }
    sock_connect_opts opts{};
    opts.timeout = timeout;
    int pr = conf_proxy_get(proxy_url, proxy_name, &opts.proxy, err);
    os_mem_wipe(proxy_url, sizeof proxy_url);
    if (pr < 0) {
        ZL_LOG(LOG2_DBG, "net", "conf_proxy_get [%s] error: %s", proxy_name, verr_info_str(err));
        return -1;
    }
    int port = u.port;
    if (port == 0 && std::strcmp(u.scheme, "http") == 0) port = 80;
    if (port == 0 && std::strcmp(u.scheme, "https") == 0) port = 443;
    if (port == 0) {
        ZL_LOG(LOG2_ERR, "net", "needs to specify the port");
        VERR_SET(err, VERR_INVALID_PARAMETER, "needs to specify the port");
        os_mem_wipe(&opts.proxy, sizeof opts.proxy);
        return -1;
    }
    nc->type = NET_TCP_TYPE;
    nc->timeout = timeout;
    int64_t s = sock_tcp_connect(u.host, port, &opts, err);
    os_mem_wipe(&opts.proxy, sizeof opts.proxy);
    if (s == 0) {
        ZL_LOG(LOG2_DBG, "net", "tcp_connect %s error: %s\n", shown, verr_info_str(err));
        return -1;
    }
    nc->handle = static_cast<intptr_t>(s);
    net_transport_set(nc, nullptr, nullptr);
    nc->stop = 0;
    nc->disconnected = 0;
    if (scheme_is(u.scheme, "tcps|https")) {
        // the TLS library registers its client side when it starts
        net_tls_connector connect = net_tls_connector_get();
        if (connect == nullptr || connect(nc, u.host) != 0) {
            ZL_LOG(LOG2_DBG, "net", "ssl_cli_connect failed");
            VERR_SET(err, VERR_NOT_SUPPORTED, "ssl_cli_connect failed");
            close_socket(s);
            nc->handle = 0;
            net_transport_set(nc, nullptr, nullptr);
            return -1;
        }
    }
    return 0;
}

int net_open(net* nc, const char* url, int timeout) { return net_open_err(nc, url, timeout, nullptr); }
