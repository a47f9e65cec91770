// The proxy handshakes: HTTP CONNECT, SOCKS4/4a and SOCKS5 with user name
// and password.
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libnet/net_open.h"
#include "libnet/net_proxy_imp.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/hash/base64.h"
#include "libpal/os/os_ipaddr.h"

using zl_net::count_colons;

namespace {

// Longest response header of an HTTP proxy read after its status code.
constexpr size_t kHttpHeaderMax = 65536;

// Makes a single net_write call and succeeds only if it reports exactly `len` bytes; a short count
// is treated as an error and not continued.
bool write_all(net* nc, const void* buf, size_t len) {
    return net_write(nc, buf, static_cast<int>(len)) == static_cast<int>(len);
}

// The bytes are overwritten before clear(), because clear() only resets the length and would leave
// the secret in the string's buffer.
void wipe(std::string& s) {
    os_mem_wipe(s.data(), s.size());
    s.clear();
}

}  // namespace

// Sends one request, judges the reply by its first 12 bytes, then reads on to the end of the
// response header, so that the next read on `nc` starts with the tunnelled peer's own data.
int proxy_http_init(net* nc, const char* host, int port, const net_proxy* proxy, verr_info* err) {
    PL_ASSERT(nc != nullptr && host != nullptr && proxy != nullptr, -1);
    ZL_LOG(LOG2_DBG, "net", "==>\n");
    // Room for both copies of the host, each cut to 1000 characters by its format, plus the fixed
    // text and two port numbers.
    char head[2400];
    // Two or more colons mark an IPv6 literal, which needs brackets to keep its colons apart from
    // the port's: "::1" with port 443 becomes "[::1]:443".
    if (count_colons(host) >= 2)
        std::snprintf(head, sizeof head, "CONNECT [%.1000s]:%d HTTP/1.1\r\nHost: [%.1000s]:%d\r\n", host, port, host,
                      port);
    else
        std::snprintf(head, sizeof head, "CONNECT %.1000s:%d HTTP/1.1\r\nHost: %.1000s:%d\r\n", host, port, host,
                      port);
    std::string req = head;
    if (proxy->user[0] != '\0') {
        std::string cred = std::string(proxy->user) + ":" + proxy->password;
        std::string b64(base64_encoded_len(cred.size()) + 1, '\0');
        int n = base64_encode(cred.data(), cred.size(), b64.data(), b64.size());
        // Wiped before `n` is tested, so the failure path leaves no plain credentials behind
        // either.
        wipe(cred);
        if (n < 0) {
            wipe(b64);
            VERR_SET(err, VERR_GENERAL_FAILURE, "proxy send error");
            return -1;
        }
        req += "Proxy-Authorization: Basic ";
        // `n` is the length of the encoded text; the buffer is larger, and its spare bytes must
        // not get into the header line.
        req.append(b64.data(), static_cast<size_t>(n));
        req += "\r\n";
        wipe(b64);
    }
    req += "\r\n";
    // the request as logged carries no authorization line
    ZL_LOG(LOG2_VERB, "net", "[%s\r\n]", head);
    bool sent = write_all(nc, req.data(), req.size());
    // Wiped before `sent` is looked at, so that a failed send also drops the authorization line.
    wipe(req);
    if (!sent) {
        VERR_SET(err, VERR_GENERAL_FAILURE, "proxy send error");
        return -1;
    }
    // Twelve bytes cover "HTTP/1.1 200"; the thirteenth stays zero as terminator. The status code
    // starts at index 9.
    char buf[13] = {};
    int r = net_read(nc, buf, 12);
    if (r != 12) {
        ZL_LOG(LOG2_DBG, "net", "net_read ret=%d !=12 error\n", r);
        VERR_SET(err, VERR_GENERAL_FAILURE, "proxy recv len error");
        return -1;
    }
    // Only the first digit decides: any 2xx status opens the tunnel, and any 4xx, be it 404 or
    // 407, is reported as a credentials error.
    if (buf[9] != '2') {
        buf[11] = '\0';
        ZL_LOG(LOG2_DBG, "net", "net_read [%s] buf[9]=%c !=2 error\n", buf, buf[9]);
        VERR_SET(err, VERR_GENERAL_FAILURE, buf[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
        return -1;
    }
    // skip the rest of the response header, up to the empty line
    uint32_t tail = 0;
    // Reads one byte at a time because a larger read could swallow tunnel data behind the empty
    // line. The limit stops a proxy that never ends its header.
    for (size_t n = 0;; n++) {
        char c = 0;
        if (n >= kHttpHeaderMax || net_read(nc, &c, 1) != 1) {
            VERR_SET(err, VERR_GENERAL_FAILURE, "proxy read return error");
            return -1;
        }
        // `tail` holds the last four bytes read, the oldest being shifted out, so it equals
        // 0x0d0a0d0a exactly when CR LF CR LF has just arrived.
        tail = (tail << 8) | static_cast<unsigned char>(c);
        if (tail == 0x0d0a0d0au) break;
    }
    ZL_LOG(LOG2_DBG, "net", "proxy init ok!!\n");
    return 0;
}

int proxy_sock4_init(net* nc, const char* host, int port, const net_proxy* proxy, verr_info* err) {
    PL_ASSERT(nc != nullptr && host != nullptr && proxy != nullptr, -1);
    ZL_LOG(LOG2_DBG, "net", "==>\n");
    if (count_colons(host) >= 2) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "SOCK4 does not support IPv6");
        return -1;
    }
    os_ipaddr a{};
    os_ipaddr_clear(&a);
    if (!os_addrinfo_addr(host, &a)) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "addrinfo_addr %s error", host);
        return -1;
    }
    // Checked before `a.u.ipv4` is read, since the request has room for a four-byte address only.
    if (os_ipaddr_family(&a) != OS_IPADDR_FAMILY_IPV4) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "SOCK4 does not support IPv6");
        return -1;
    }
    bool socks4a = a.u.ipv4[0] == 255 && a.u.ipv4[1] == 255 && a.u.ipv4[2] == 255 && a.u.ipv4[3] == 255;
    std::string req;
    req += '\x04';
    req += '\x01';
    // The port goes high byte first: 443 is sent as 0x01 0xbb.
    req += static_cast<char>((port >> 8) & 0xff);
    req += static_cast<char>(port & 0xff);
    if (socks4a) {
        ZL_LOG(LOG2_DBG, "net", "use socks4a\n");
        req.append("\x00\x00\x00\x01", 4);
    } else {
        req.append(reinterpret_cast<const char*>(a.u.ipv4), 4);
    }
    req += proxy->user;
    // The terminator is sent even for an empty user, as it marks where the field ends.
    req += '\0';
    if (socks4a) {
        req += host;
        req += '\0';
    }
    if (!write_all(nc, req.data(), req.size())) {
        VERR_SET(err, VERR_GENERAL_FAILURE, "proxy send error");
        return -1;
    }
    unsigned char rep[8] = {};
    int r = net_read(nc, rep, 8);
    // 0x5a means granted. The other six bytes are read but not checked; left unread, they would
    // appear as tunnel data.
    if (r != 8 || rep[0] != 0 || rep[1] != 0x5a) {
        ZL_LOG(LOG2_DBG, "net", "ret=%d error\n", r);
        VERR_SET(err, VERR_GENERAL_FAILURE, "proxy read return error");
        return -1;
    }
    return 0;
}

// Runs up to three exchanges: method greeting, optional login, connect request. Each reply is read
// by its exact length, so nothing of the tunnel's data is consumed.
int proxy_sock5_init(net* nc, const char* host, int port, const net_proxy* proxy, verr_info* err) {
    PL_ASSERT(nc != nullptr && host != nullptr && proxy != nullptr, -1);
    ZL_LOG(LOG2_DBG, "net", "=>\n");
    size_t ulen = std::strlen(proxy->user);
    size_t plen = std::strlen(proxy->password);
    bool with_user = ulen > 0;
    // Both lengths travel in a single byte, so longer values are refused before anything is sent.
    if (ulen > 255 || plen > 255) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "Proxy password or user name error");
        return -1;
    }
    // Version 5, the number of methods offered, then the methods: 0 is no authentication, 2 is
    // user name and password.
    const unsigned char hello_user[] = {5, 2, 0, 2};
    const unsigned char hello_anon[] = {5, 1, 0};
    bool sent = with_user ? write_all(nc, hello_user, sizeof hello_user) : write_all(nc, hello_anon, sizeof hello_anon);
    if (!sent) {
        VERR_SET(err, VERR_GENERAL_FAILURE, "proxy send error");
        return -1;
    }
    unsigned char b[4] = {};
    int r = net_read(nc, b, 2);
    unsigned method = b[1];
    if (!with_user && method != 0) method = 0xff;  // only "no authentication" was offered
    if (r != 2 || b[0] != 5 || (method != 0 && method != 2)) {
        ZL_LOG(LOG2_DBG, "net", "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", r, b[0], b[1]);
        VERR_SET(err, VERR_INVALID_PARAMETER, "Proxy read return error");
        return -1;
    }
    // With a user set the proxy may still pick method 0; the credentials are then not sent.
    if (method == 2) {
        std::string auth;
        auth += '\x01';
        // Each field follows its length byte: "bob" with "xy" is sent as 1, 3, "bob", 2, "xy".
        auth += static_cast<char>(ulen);
        auth.append(proxy->user, ulen);
        auth += static_cast<char>(plen);
        auth.append(proxy->password, plen);
        bool ok = write_all(nc, auth.data(), auth.size());
        wipe(auth);
        r = ok ? net_read(nc, b, 2) : -1;
        if (r != 2 || b[1] != 0) {
            VERR_SET(err, VERR_INVALID_PARAMETER, "Proxy password or user name error");
            return -1;
        }
    }
    // The length is given because the third byte is zero and would otherwise end the string early.
    std::string req("\x05\x01\x00", 3);
    os_ipaddr a{};
    os_ipaddr_clear(&a);
    // Numeric addresses are sent in binary, type 1 or 4; any other host goes as a name, type 3,
    // left for the proxy to resolve.
    if (os_ipaddr_ip_cstr_set(&a, host, OS_IPADDR_FAMILY_IPV4)) {
        req += '\x01';
        req.append(reinterpret_cast<const char*>(a.u.ipv4), 4);
    } else if (count_colons(host) >= 2 && os_ipaddr_ip_cstr_set(&a, host, OS_IPADDR_FAMILY_IPV6)) {
        req += '\x04';
        req.append(reinterpret_cast<const char*>(a.u.ipv6.addr), 16);
    } else {
        size_t hlen = std::strlen(host);
        if (hlen == 0 || hlen > 255) {
            VERR_SET(err, VERR_INVALID_PARAMETER, "proxy host [%s] invalid", host);
            return -1;
        }
        req += '\x03';
        req += static_cast<char>(hlen);
        req += host;
    }
    req += static_cast<char>((port >> 8) & 0xff);
    req += static_cast<char>(port & 0xff);
    if (!write_all(nc, req.data(), req.size())) {
        VERR_SET(err, VERR_GENERAL_FAILURE, "proxy send error");
        return -1;
    }
    // These four bytes end with the address type, which determines how much more there is to read.
    r = net_read(nc, b, 4);
    if (r != 4 || b[0] != 5) {
        ZL_LOG(LOG2_DBG, "net", "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", r, b[0], b[1]);
        VERR_SET(err, VERR_INVALID_PARAMETER, "Proxy read return error");
        return -1;
    }
    if (b[1] != 0) {
        static const char* const kReplies[] = {
            nullptr,
            "General SOCKS server failure!",
            "Connection not allowed by ruleset!",
            "Network unreachable!",
            "Host unreachable!",
            "Connection refused!",
            "TTL (packet time to live) expired!",
            "SOCKS Command not supported!",
            "Address type not supported!",
        };
        // Codes 1 to 8 have a text; entry 0 is not reached, as 0 means success. From 9 on the
        // number is reported.
        if (b[1] < sizeof kReplies / sizeof kReplies[0])
            VERR_SET(err, VERR_GENERAL_FAILURE, "%s", kReplies[b[1]]);
        else
            VERR_SET(err, VERR_GENERAL_FAILURE, "proxy unkown error: %d", b[1]);
        return -1;
    }
    // the bound address that follows is read and dropped
    unsigned char bound[262];
    // Address length plus two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6, and at most 255 + 2 for
    // a name, which fits `bound`.
    int need = 0;
    if (b[3] == 3) {
        unsigned char n = 0;
        if (net_read(nc, &n, 1) != 1) {
            VERR_SET(err, VERR_INVALID_PARAMETER, "Proxy read return error");
            return -1;
        }
        need = n + 2;
    } else if (b[3] == 4) {
        need = 18;
    } else if (b[3] == 1) {
        need = 6;
    } else {
        VERR_SET(err, VERR_GENERAL_FAILURE, "Address type not supported!");
        return -1;
    }
    if (net_read(nc, bound, need) != need) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "Proxy read return error");
        return -1;
    }
    return 0;
}
