// The PROXY header: parser and reader.
#include "libnet/net_proxy_hdr.h"

#include <array>
#include <cstring>
#include <string_view>

#include "libnet/net.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_time.h"

namespace {

constexpr uint8_t kSig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";

constexpr uint8_t kCmdLocal = 0x0;
constexpr uint8_t kCmdProxy = 0x1;
constexpr uint8_t kFamUnspec = 0x0;
constexpr uint8_t kFamInet = 0x1;
constexpr uint8_t kFamInet6 = 0x2;
constexpr uint8_t kTransStream = 0x1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of 1..max_digits digits without a leading zero (but "0"
// itself), at most `max`.
bool parse_dec(std::string_view s, size_t max_digits, unsigned max, unsigned* out) {
    if (s.empty() || s.size() > max_digits || (s.size() > 1 && s[0] == '0')) return false;
    unsigned v = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// Dotted IPv4: four numbers 0..255, no leading zeros.
bool parse_ipv4(std::string_view s, os_ipaddr* out) {
    uint8_t b[4];
    if (!os_ipv4_strict_parse(s, b)) return false;
    os_ipaddr_clear(out);
    return os_ipaddr_family_set(out, OS_IPADDR_FAMILY_IPV4) == 1 && os_ipaddr_ipv4_set(out, b) == 1;
}

// An IPv6 address as text: hexadecimal groups and colons (a dotted IPv4
// tail allowed), no scope, no brackets.
bool parse_ipv6(std::string_view s, os_ipaddr* out) {
    if (s.size() < 2 || s.size() > 45 || s.find(':') == std::string_view::npos) return false;
    for (char c : s)
        if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') return false;
    // libpal's own address parser reads an IPv4 tail loosely (empty parts, leading
    // zeros): it must be a strict dotted quad
    if (s.find('.') != std::string_view::npos && !os_ipv4_strict_parse(s.substr(s.rfind(':') + 1), nullptr))
        return false;
    char text[46];
    memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
    os_ipaddr_clear(out);
    return os_ipaddr_ip_cstr_set(out, text, OS_IPADDR_FAMILY_IPV6) == 1 &&
           os_ipaddr_family(out) == OS_IPADDR_FAMILY_IPV6;
}

// The next field of a version 1 line up to one space (or the end).
std::string_view next_field(std::string_view* rest, bool last) {
    if (last) {
        std::string_view f = *rest;
        *rest = {};
        return f;
    }
    size_t sp = rest->find(' ');
    if (sp == std::string_view::npos) {
        *rest = {};
        return {};
    }
    std::string_view f = rest->substr(0, sp);
    rest->remove_prefix(sp + 1);
    return f;
}

int parse_v1(std::span<const uint8_t> in, proxy_hdr* out) {
    const size_t n = in.size() < PROXY_HDR_V1_MAX ? in.size() : PROXY_HDR_V1_MAX;
    const auto* p = reinterpret_cast<const char*>(in.data());
    size_t lf = 0;
    while (lf < n && p[lf] != '\n') lf++;
    const size_t pre = lf < kV1Prefix.size() ? lf : kV1Prefix.size();
    if (std::string_view(p, pre) != kV1Prefix.substr(0, pre)) return PROXY_HDR_BAD;
    // printable text only; a carriage return only right before the line feed
    for (size_t i = 0; i < lf; i++) {
        const auto c = static_cast<unsigned char>(p[i]);
        if ((c < 0x20 || c > 0x7e) && !(c == '\r' && i + 1 == lf)) return PROXY_HDR_BAD;
    }
    if (lf == n) return n < PROXY_HDR_V1_MAX ? PROXY_HDR_MORE : PROXY_HDR_BAD;
    if (lf < kV1Prefix.size() + 1 || p[lf - 1] != '\r') return PROXY_HDR_BAD;
    std::string_view rest(p + kV1Prefix.size(), lf - 1 - kV1Prefix.size());
    *out = proxy_hdr{};
    out->version = 1;
    out->len = static_cast<uint32_t>(lf + 1);
    if (rest == "UNKNOWN" || rest.starts_with("UNKNOWN ")) {
        // whatever follows UNKNOWN up to the line's end is not read
        out->local = 1;
        return static_cast<int>(out->len);
    }
    std::string_view proto = next_field(&rest, false);
    const bool v4 = proto == "TCP4";
    if (!v4 && proto != "TCP6") return PROXY_HDR_BAD;
    std::string_view src = next_field(&rest, false);
    std::string_view dst = next_field(&rest, false);
    std::string_view sport = next_field(&rest, false);
    std::string_view dport = next_field(&rest, true);
    unsigned sp = 0, dp = 0;
    auto addr = v4 ? parse_ipv4 : parse_ipv6;
    if (!addr(src, &out->src) || !addr(dst, &out->dst) || !parse_dec(sport, 5, 65535, &sp) ||
        !parse_dec(dport, 5, 65535, &dp))
        return PROXY_HDR_BAD;
    os_ipaddr_port_set(&out->src, static_cast<uint16_t>(sp));
    os_ipaddr_port_set(&out->dst, static_cast<uint16_t>(dp));
    return static_cast<int>(out->len);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Extensions: type, two bytes of length, value; they must fill [p, end).
bool tlvs_ok(const uint8_t* p, const uint8_t* end) {
    while (p < end) {
        if (end - p < 3) return false;
        const size_t len = be16(p + 1);
        if (static_cast<size_t>(end - p - 3) < len) return false;
        p += 3 + len;
    }
    return true;
}

int parse_v2(std::span<const uint8_t> in, proxy_hdr* out) {
    const size_t pre = in.size() < sizeof kSig ? in.size() : sizeof kSig;
    if (memcmp(in.data(), kSig, pre) != 0) return PROXY_HDR_BAD;
    if (in.size() <= sizeof kSig) return PROXY_HDR_MORE;
    const uint8_t vc = in[12];
    if ((vc >> 4) != 2) return PROXY_HDR_BAD;
    const uint8_t cmd = vc & 0x0f;
    if (cmd != kCmdLocal && cmd != kCmdProxy) return PROXY_HDR_BAD;
    if (in.size() < 14) return PROXY_HDR_MORE;
    const uint8_t fam = in[13] >> 4;
    const uint8_t trans = in[13] & 0x0f;
    size_t addr_len = 0;
    if (cmd == kCmdProxy) {
        if (fam == kFamUnspec && trans == 0)
            addr_len = 0;
        else if (fam == kFamInet && trans == kTransStream)
            addr_len = 12;
        else if (fam == kFamInet6 && trans == kTransStream)
            addr_len = 36;
        else
            return PROXY_HDR_BAD;  // datagrams, local sockets, unknown values: not a TCP client
    }
    if (in.size() < PROXY_HDR_V2_FIXED) return PROXY_HDR_MORE;
    const size_t len = be16(in.data() + 14);
    if (len < addr_len) return PROXY_HDR_BAD;
    const size_t total = PROXY_HDR_V2_FIXED + len;
    if (in.size() < total) return PROXY_HDR_MORE;
    *out = proxy_hdr{};
    out->version = 2;
    out->len = static_cast<uint32_t>(total);
    // LOCAL: the balancer speaks for itself (a health check); the rest of
    // the block, family included, is not read
    if (cmd == kCmdLocal) {
        out->local = 1;
        return static_cast<int>(total);
    }
    const uint8_t* a = in.data() + PROXY_HDR_V2_FIXED;
    if (!tlvs_ok(a + addr_len, in.data() + total)) return PROXY_HDR_BAD;
    if (fam == kFamUnspec) {
        out->local = 1;
        return static_cast<int>(total);
    }
    os_ipaddr_clear(&out->src);
    os_ipaddr_clear(&out->dst);
    bool ok = false;
    if (fam == kFamInet) {
        ok = os_ipaddr_family_set(&out->src, OS_IPADDR_FAMILY_IPV4) == 1 && os_ipaddr_ipv4_set(&out->src, a) == 1 &&
             os_ipaddr_family_set(&out->dst, OS_IPADDR_FAMILY_IPV4) == 1 && os_ipaddr_ipv4_set(&out->dst, a + 4) == 1;
        a += 8;
    } else {
        ok = os_ipaddr_family_set(&out->src, OS_IPADDR_FAMILY_IPV6) == 1 &&
             os_ipaddr_ipv6_set(&out->src, a, 0) == 1 &&
             os_ipaddr_family_set(&out->dst, OS_IPADDR_FAMILY_IPV6) == 1 &&
             os_ipaddr_ipv6_set(&out->dst, a + 16, 0) == 1;
        a += 32;
    }
    if (!ok) return PROXY_HDR_BAD;
    os_ipaddr_port_set(&out->src, be16(a));
    os_ipaddr_port_set(&out->dst, be16(a + 2));
    return static_cast<int>(total);
}

// Copies up to `room` bytes of what waits on the plain socket stream `nc`
// now to `p`, without taking them or waiting; the count. 0 when nothing
// waits, the peer has closed, or the stream is not a plain socket with
// nothing read ahead: the caller then reads byte by byte, which waits.
size_t peek_now(net* nc, uint8_t* p, size_t room) {
    if ((nc->type != NET_TCP_TYPE && nc->type != NET_TCP2_TYPE) || nc->tls != nullptr ||
        net_transport_of(nc) != &net_transport_plain || net_ahead_len(nc) != 0 || net_stop_get(nc) != 0)
        return 0;
    const os_socket_t sock = net_sock(nc);
    if (sock == 0) return 0;
    const int m = os_socket_peek(sock, p, room);
    return m > 0 ? static_cast<size_t>(m) : 0;
}

}  // namespace

int proxy_hdr_parse(std::span<const uint8_t> in, int versions, proxy_hdr* out) {
    if (out == nullptr) return PROXY_HDR_BAD;
    if (in.empty()) return PROXY_HDR_MORE;
    proxy_hdr h{};
    int r = PROXY_HDR_BAD;
    if (in[0] == 'P' && (versions & PROXY_HDR_V1) != 0)
        r = parse_v1(in, &h);
    else if (in[0] == kSig[0] && (versions & PROXY_HDR_V2) != 0)
        r = parse_v2(in, &h);
    if (r > 0) *out = h;
    return r;
}

int proxy_hdr_read(net* nc, int versions, int timeout_ms, proxy_hdr* out) {
    if (nc == nullptr || out == nullptr) return PROXY_HDR_BAD;
    std::array<uint8_t, PROXY_HDR_READ_MAX> buf;
    size_t got = 0;
    const int saved = nc->timeout;
    const int64_t deadline = os_get_mono_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    int r = PROXY_HDR_MORE;
    while (r == PROXY_HDR_MORE) {
        // the fewest bytes the header still needs: a version 1 line may end
        // at any byte, a version 2 header has its fixed part and then the
        // length it gives
        size_t want = 1;
        if ((got == 0 || buf[0] == 'P') && got < PROXY_HDR_V1_MAX) {
            // on a plain socket a look at what waits tells how much to take
            // at once: a version 1 line up to and with its line feed (all
            // that waits while the line feed has not come: still the
            // line's), the start of a version 2 header up to its fixed part
            uint8_t* at = buf.data() + got;
            const size_t seen = peek_now(nc, at, PROXY_HDR_V1_MAX - got);
            if (seen > 0 && buf[0] == 'P') {
                const auto* lf = static_cast<const uint8_t*>(memchr(at, '\n', seen));
                want = lf != nullptr ? static_cast<size_t>(lf - at) + 1 : seen;
            } else if (seen > 0 && buf[0] == kSig[0]) {
                want = seen < PROXY_HDR_V2_FIXED ? seen : PROXY_HDR_V2_FIXED;
            }
        } else if (got > 0 && buf[0] == kSig[0]) {
            want = got < PROXY_HDR_V2_FIXED ? PROXY_HDR_V2_FIXED - got
                                            : PROXY_HDR_V2_FIXED + be16(buf.data() + 14) - got;
            if (got + want > buf.size()) {
                r = PROXY_HDR_BAD;
                break;
            }
        }
        const int64_t left = deadline - os_get_mono_ms();
        if (left <= 0) {
            r = PROXY_HDR_NONE;
            break;
        }
        nc->timeout = static_cast<int>(left);
        const int n = net_read(nc, buf.data() + got, static_cast<int>(want));
        if (n <= 0) {
            r = PROXY_HDR_NONE;
            break;
        }
        got += static_cast<size_t>(n);
        r = proxy_hdr_parse(std::span<const uint8_t>(buf.data(), got), versions, out);
    }
    nc->timeout = saved;
    return r;
}
