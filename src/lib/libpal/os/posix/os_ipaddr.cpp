// Address values, their texts and the system's socket address records.
#include "libpal/os/os_ipaddr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"

namespace {

// Holds IPv4, IPv6 and local socket addresses in one os_ipaddr value and converts it to and from
// text and the system's sockaddr records. Text comes in through the private parsers, which write
// their output on success alone, and then through the ipv4, ipv6 and unix setters, which rebuild
// the address part. os_sockaddr_load and os_sockaddr_save are the way to and from the socket
// calls, and os_addrinfo_addr passes a resolver answer through the latter. An address can have a
// family without an address part, and then stands for the wildcard in the IP families.
constexpr uint8_t FAMILY_MASK = 0x7f;

// The family byte holds two things: the family number in its low seven bits and the
// OS_IPADDR_HAS_ADDR flag. Compare through this helper, as the raw byte differs once an address is
// present.
int family_of(const os_ipaddr* addr) { return addr->family & FAMILY_MASK; }
bool has_addr(const os_ipaddr* addr) { return (addr->family & OS_IPADDR_HAS_ADDR) != 0; }

// Link-local unicast (fe80::/10) and link-local multicast (ff02::/16 in any
// flag combination) are the addresses whose scope identifier matters.
bool ipv6_is_scoped(const uint8_t* b)
{
    // The masks make whole ranges match: febf::1 counts as well as fe80::1, and ff12::1 counts
    // because 0x12 & 0x0f is 2, while ff05::1 does not.
    return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 0x02);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly four dot-separated decimal parts, each at most 255; an empty part
// reads as 0.
bool parse_ipv4(std::string_view text, uint8_t out[4])
{
    // Filled here first, so that out is untouched when the text is refused. It starts as zeros,
    // which is what gives an empty part its 0: "1..3.4" reads as 1.0.3.4.
    uint8_t ip[4] = {};
    size_t part = 0;
    unsigned value = 0;
    for (char c : text) {
        if (c == '.') {
            if (++part >= 4) return false;
            value = 0;
            continue;
        }
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long run of digits cannot overflow value. Leading zeros
        // are accepted and still read as decimal; os_ipv4_strict_parse is the one that refuses
        // them.
        if (value > 255) return false;
        ip[part] = static_cast<uint8_t>(value);
    }
    if (part != 3) return false;
    memcpy(out, ip, 4);
    return true;
}

// Colon-separated groups of one to four hex digits; at most one "::".
bool parse_ipv6_groups(std::string_view text, uint8_t out[16])
{
    // Groups before the "::" go to head and those after it to tail, since the number of zero
    // groups between them is not known until the text ends.
    uint16_t head[8];
    uint16_t tail[8];
    size_t nhead = 0;
    size_t ntail = 0;
    bool compressed = false;

    size_t pos = 0;
    if (text.starts_with("::")) {
        compressed = true;
        pos = 2;
    } else if (text.starts_with(":")) {
        return false;
    }
    while (pos < text.size()) {
        size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && hex_value(text[pos]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(text[pos]));
            // A fifth digit in a group is refused here, which also keeps value within 16 bits.
            if (pos - start >= 4) return false;
            ++pos;
        }
        if (pos == start) return false;  // empty group, ":::" or a stray character
        uint16_t* groups = compressed ? tail : head;
        size_t& n = compressed ? ntail : nhead;
        // Checked before the store, so neither array is written past its eight places.
        if (nhead + ntail >= 8) return false;
        groups[n++] = static_cast<uint16_t>(value);
        if (pos == text.size()) break;
        if (text[pos] != ':') return false;
        ++pos;
        // A second colon right here is the "::". Text may end after it, so "1::" is accepted,
        // while "1:" is refused below.
        if (pos < text.size() && text[pos] == ':') {
            if (compressed) return false;  // a second "::"
            compressed = true;
            ++pos;
        } else if (pos == text.size()) {
            return false;  // a single trailing ":"
        }
    }
    size_t total = nhead + ntail;
    // "::" has to stand for at least one zero group, so at most seven may be written out; without
    // it there must be exactly eight.
    if (compressed ? total > 7 : total != 8) return false;

    uint16_t groups[8] = {};
    for (size_t i = 0; i < nhead; ++i) groups[i] = head[i];
    // The tail is set against the right end. "2001:db8::1" has two head groups and one tail group,
    // so the 1 lands in group 7 and groups 2 to 6 stay 0.
    for (size_t i = 0; i < ntail; ++i) groups[8 - ntail + i] = tail[i];
    for (size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xff);
    }
    return true;
}

// The prefix has to be given in lower case, as only the text is folded.
bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Full IPv6 text: groups, or "::ffff:" / "::" followed by dotted IPv4, then an
// optional "%scope".
bool parse_ipv6(std::string_view text, uint8_t out[16], uint32_t* scope)
{
    uint32_t scope_id = 0;
    size_t pct = text.find('%');
    if (pct != std::string_view::npos) {
        std::string_view tail = text.substr(pct + 1);
        // A second "%", or a colon or dot after the first, means that the scope is not at the end
        // of the text.
        if (tail.find_first_of(":%.") != std::string_view::npos) return false;
        // A name instead of a number (an interface name) reads as scope 0.
        uint64_t v = 0;
        for (char c : tail) {
            if (c < '0' || c > '9') break;
            v = v * 10 + static_cast<uint64_t>(c - '0');
            // Tested after each digit, so v cannot overflow. Reading stops at the first character
            // that is not a digit, so "%12x" gives 12.
            if (v > 0xffffffffu) return false;
        }
        scope_id = static_cast<uint32_t>(v);
        text = text.substr(0, pct);
    }
    uint8_t ip[16] = {};
    if (starts_with_nocase(text, "::ffff:") && parse_ipv4(text.substr(7), ip + 12)) {
        ip[10] = 0xff;
        ip[11] = 0xff;
    } else if (text.starts_with("::") && text.find('.') != std::string_view::npos) {
        if (!parse_ipv4(text.substr(2), ip + 12)) return false;
    } else if (!parse_ipv6_groups(text, ip)) {
        return false;
    }
    memcpy(out, ip, 16);
    *scope = scope_id;
    return true;
}

int fail_text(char* buf, size_t size)
{
    // Leaves an empty string for callers that ignore the result. buf may be null, because the
    // assertions that use this also test buf itself.
    if (buf && size > 0) buf[0] = '\0';
    return -1;
}

}  // namespace

void os_ipaddr_clear(os_ipaddr* addr)
{
    if (addr) memset(addr, 0, sizeof(*addr));
}

void os_ipaddr_copy(os_ipaddr* dst, const os_ipaddr* src)
{
    PL_ASSERT_V(dst && src);
    if (dst != src) memcpy(dst, src, sizeof(*dst));
}

int os_ipaddr_family(const os_ipaddr* addr) { return addr ? family_of(addr) : OS_IPADDR_FAMILY_NONE; }

// Changes the family and carries the address across between IPv4 and IPv6 where it can; the port
// is kept. Going to or from a local path is refused once a family is set, unless the address is
// first set to OS_IPADDR_FAMILY_NONE, which drops the address flag.
int os_ipaddr_family_set(os_ipaddr* addr, int family)
{
    PL_ASSERT(addr, 0);
    PL_ASSERT(family >= OS_IPADDR_FAMILY_NONE && family <= OS_IPADDR_FAMILY_UNIX, 0);
    int old = family_of(addr);
    if (family == OS_IPADDR_FAMILY_NONE) {
        addr->family = 0;
        return 1;
    }
    if (old == family) return 1;
    if (old != OS_IPADDR_FAMILY_NONE) {
        PL_ASSERT((old == OS_IPADDR_FAMILY_UNIX) == (family == OS_IPADDR_FAMILY_UNIX), 0);
    }
    uint8_t present = addr->family & OS_IPADDR_HAS_ADDR;
    if (present && old == OS_IPADDR_FAMILY_IPV4 && family == OS_IPADDR_FAMILY_IPV6) {
        uint8_t ip[16] = {};
        ip[10] = 0xff;
        ip[11] = 0xff;
        memcpy(ip + 12, addr->u.ipv4, 4);
        addr->u.ipv6.scope_id = 0;
        memcpy(addr->u.ipv6.addr, ip, 16);
    } else if (present && old == OS_IPADDR_FAMILY_IPV6 && family == OS_IPADDR_FAMILY_IPV4) {
        // Only an address that carries an IPv4 address (mapped or compatible)
        // survives; any other becomes the wildcard.
        static const uint8_t zero10[10] = {};
        const uint8_t* b = addr->u.ipv6.addr;
        bool embeds_v4 = memcmp(b, zero10, 10) == 0 &&
                         ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0));
        uint8_t ip[4];
        memcpy(ip, b + 12, 4);
        memset(&addr->u, 0, sizeof(addr->u));
        if (embeds_v4) {
            memcpy(addr->u.ipv4, ip, 4);
        } else {
            present = 0;
        }
    }
    // The flag is put back from present, so an address that had no address part before does not
    // gain one.
    addr->family = static_cast<uint8_t>(family | present);
    return 1;
}

// The port is held in host byte order; os_sockaddr_load and os_sockaddr_save do the swapping.
uint16_t os_ipaddr_port(const os_ipaddr* addr) { return addr ? addr->port : 0; }

void os_ipaddr_port_set(os_ipaddr* addr, uint16_t port)
{
    PL_ASSERT_V(addr);
    addr->port = port;
}

bool os_ipaddr_is_empty(const os_ipaddr* addr) { return !addr || !has_addr(addr); }

void os_ipaddr_unmap(os_ipaddr* addr)
{
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (addr != nullptr && os_ipaddr_family(addr) == OS_IPADDR_FAMILY_IPV6 && !os_ipaddr_is_empty(addr) &&
        memcmp(addr->u.ipv6.addr, mapped, sizeof(mapped)) == 0)
        (void)os_ipaddr_family_set(addr, OS_IPADDR_FAMILY_IPV4);  // IPv6 to IPv4 always succeeds
}

bool os_ipaddr_same_host(const os_ipaddr* a, const os_ipaddr* b)
{
    if (a == nullptr || b == nullptr || os_ipaddr_is_empty(a) || os_ipaddr_is_empty(b)) return false;
    os_ipaddr x = *a, y = *b;
    os_ipaddr_unmap(&x);
    os_ipaddr_unmap(&y);
    int fam = os_ipaddr_family(&x);
    if (fam != os_ipaddr_family(&y)) return false;
    if (fam == OS_IPADDR_FAMILY_IPV4) return memcmp(x.u.ipv4, y.u.ipv4, 4) == 0;
    if (fam == OS_IPADDR_FAMILY_IPV6) return memcmp(x.u.ipv6.addr, y.u.ipv6.addr, 16) == 0;
    return false;
}

// A null address or an IP address without its address part counts as the wildcard, as do zero
// bytes; a local path does not.
bool os_ipaddr_ip_is_any(const os_ipaddr* addr)
{
    if (!addr) return true;
    int family = family_of(addr);
    if (family == OS_IPADDR_FAMILY_UNIX) return false;
    if (!has_addr(addr)) return true;
    if (family == OS_IPADDR_FAMILY_IPV4) {
        static const uint8_t zero4[4] = {};
        return memcmp(addr->u.ipv4, zero4, 4) == 0;
    }
    if (family == OS_IPADDR_FAMILY_IPV6) {
        static const uint8_t zero16[16] = {};
        return memcmp(addr->u.ipv6.addr, zero16, 16) == 0;
    }
    return true;
}

// Reads text as the given family, or as IPv4 and then IPv6 when the family is NONE. Returns 0 and
// leaves the address alone if the text does not fit. The port survives for the IP families, but a
// local path resets it to 0.
int os_ipaddr_ip_cstr_set(os_ipaddr* addr, const char* text, int family)
{
    PL_ASSERT(addr, 0);
    if (family < OS_IPADDR_FAMILY_NONE || family > OS_IPADDR_FAMILY_UNIX) return 0;
    // No text makes a wildcard of the given family; the port is saved because the clear wipes it.
    if (!text) {
        uint16_t port = addr->port;
        os_ipaddr_clear(addr);
        addr->family = static_cast<uint8_t>(family);
        addr->port = port;
        return 1;
    }
    std::string_view sv(text);
    if (family == OS_IPADDR_FAMILY_UNIX) return os_ipaddr_unix_set(addr, text, false);
    uint8_t ip[16];
    uint32_t scope = 0;
    if ((family == OS_IPADDR_FAMILY_IPV4 || family == OS_IPADDR_FAMILY_NONE) && parse_ipv4(sv, ip)) {
        return os_ipaddr_ipv4_set(addr, ip);
    }
    if ((family == OS_IPADDR_FAMILY_IPV6 || family == OS_IPADDR_FAMILY_NONE) && parse_ipv6(sv, ip, &scope)) {
        return os_ipaddr_ipv6_set(addr, ip, scope);
    }
    return 0;
}

bool os_ipv4_strict_parse(std::string_view text, uint8_t* out)
{
    uint8_t ip[4];
    for (int i = 0; i < 4; i++) {
        // The last part takes the whole rest, so in "1.2.3.4.5" it is "4.5", which fails at the
        // dot.
        const size_t end = i < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos || end == 0 || end > 3) return false;
        const std::string_view part = text.substr(0, end);
        if (part.size() > 1 && part[0] == '0') return false;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return false;
        ip[i] = static_cast<uint8_t>(value);
        text.remove_prefix(i < 3 ? end + 1 : end);
    }
    if (out) memcpy(out, ip, 4);
    return true;
}

// Writes the address without its port and returns the length, or -1 with an empty string. For the
// IP families the buffer must have the full size for that family, even if this particular text is
// shorter.
int os_ipaddr_ip_cstr(const os_ipaddr* addr, char* buf, size_t size)
{
    PL_ASSERT(addr && buf, fail_text(buf, size));
    int family = family_of(addr);
    int n = -1;
    switch (family) {
    case OS_IPADDR_FAMILY_NONE:
    case OS_IPADDR_FAMILY_IPV4: {
        if (size < OS_IPV4_CSTR_MAXN) return fail_text(buf, size);
        const uint8_t* b = addr->u.ipv4;
        if (!has_addr(addr) || family == OS_IPADDR_FAMILY_NONE) {
            n = snprintf(buf, size, "0.0.0.0");
        } else {
            n = snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        }
        break;
    }
    case OS_IPADDR_FAMILY_IPV6: {
        if (size < OS_IPV6_CSTR_MAXN) return fail_text(buf, size);
        if (!has_addr(addr)) {
            n = snprintf(buf, size, "::");
            break;
        }
        const uint8_t* b = addr->u.ipv6.addr;
        unsigned g[8];
        for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
        char scope[16] = "";
        // The scope is written where ipv6_is_scoped says it matters. The array has room for "%"
        // and the ten digits of the largest value.
        if (ipv6_is_scoped(b)) snprintf(scope, sizeof(scope), "%%%u", addr->u.ipv6.scope_id);
        // Groups are written in full, without "::", so one address has one text: fe80::1 with
        // scope 2 gives "fe80:0000:0000:0000:0000:0000:0000:0001%2".
        n = snprintf(buf, size, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", g[0], g[1], g[2], g[3], g[4],
                     g[5], g[6], g[7], scope);
        break;
    }
    case OS_IPADDR_FAMILY_UNIX: {
        const char* path = has_addr(addr) ? addr->u.local.path : "";
        // The length is bounded by the array, so a path that fills it without a terminator is
        // still read correctly.
        size_t len = strnlen(path, sizeof(addr->u.local.path));
        if (len + 1 > size) return fail_text(buf, size);
        memcpy(buf, path, len);
        buf[len] = '\0';
        n = static_cast<int>(len);
        break;
    }
    default:
        return fail_text(buf, size);
    }
    if (n < 0 || static_cast<size_t>(n) >= size) return fail_text(buf, size);
    return n;
}

int os_ipaddr_cstr(const os_ipaddr* addr, char* buf, size_t size)
{
    PL_ASSERT(addr && buf, fail_text(buf, size));
    if (size < OS_IPADDR_CSTR_MAXN) return fail_text(buf, size);
    if (!has_addr(addr)) return snprintf(buf, size, "0.0.0.0:0");
    int family = family_of(addr);
    if (family == OS_IPADDR_FAMILY_UNIX) return os_ipaddr_ip_cstr(addr, buf, size);
    char ip[OS_IPV6_CSTR_MAXN];
    if (os_ipaddr_ip_cstr(addr, ip, sizeof(ip)) < 0) return fail_text(buf, size);
    bool v6 = family == OS_IPADDR_FAMILY_IPV6;
    int n = snprintf(buf, size, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "", addr->port);
    if (n < 0 || static_cast<size_t>(n) >= size) return fail_text(buf, size);
    return n;
}

int os_ipaddr_ip_host_cstr(const os_ipaddr* addr, char* buf, size_t size)
{
    int n = os_ipaddr_cstr(addr, buf, size);
    if (n < 0) return n;
    // A local path is its own host text; cutting at a ":" inside it would
    // give a different path.
    if (has_addr(addr) && family_of(addr) == OS_IPADDR_FAMILY_UNIX) return n;
    // The text ends in ":" and the port, so the last colon is the one before the port, even among
    // IPv6 groups. The brackets stay in the result.
    char* colon = strrchr(buf, ':');
    if (colon) *colon = '\0';
    return static_cast<int>(strlen(buf));
}

// Replaces the address part and family but keeps the port. ip must not point into addr itself,
// since u is cleared before the copy; the same holds for os_ipaddr_ipv6_set.
int os_ipaddr_ipv4_set(os_ipaddr* addr, const uint8_t ip[4])
{
    PL_ASSERT(addr && ip, 0);
    memset(&addr->u, 0, sizeof(addr->u));
    memcpy(addr->u.ipv4, ip, 4);
    addr->family = OS_IPADDR_FAMILY_IPV4 | OS_IPADDR_HAS_ADDR;
    return 1;
}

int os_ipaddr_ipv6_set(os_ipaddr* addr, const uint8_t ip[16], uint32_t scope_id)
{
    PL_ASSERT(addr && ip, 0);
    memset(&addr->u, 0, sizeof(addr->u));
    addr->u.ipv6.scope_id = scope_id;
    memcpy(addr->u.ipv6.addr, ip, 16);
    addr->family = OS_IPADDR_FAMILY_IPV6 | OS_IPADDR_HAS_ADDR;
    return 1;
}

int os_ipaddr_unix_set(os_ipaddr* addr, const char* path, bool abstract)
{
    PL_ASSERT(addr && path, 0);
    // Looks one byte past the limit, which is enough to tell a path that is too long without
    // scanning the rest. Such a path is refused, and addr stays as it was.
    size_t len = strnlen(path, OS_UNIXADDR_PATH_MAXN + 1);
    if (len > OS_UNIXADDR_PATH_MAXN) return 0;
    memset(&addr->u, 0, sizeof(addr->u));
    addr->u.local.abstract = abstract ? 1 : 0;
    memcpy(addr->u.local.path, path, len);
    addr->family = OS_IPADDR_FAMILY_UNIX | OS_IPADDR_HAS_ADDR;
    addr->port = 0;
    return 1;
}

// Fills the storage and returns the length to give to bind or connect, or 0 if no record can be
// made. The family must be set; NONE ends at the log line below.
unsigned os_sockaddr_load(sockaddr_storage* sa, const os_ipaddr* addr)
{
    PL_ASSERT(sa && addr, 0u);
    memset(sa, 0, sizeof(*sa));
    switch (family_of(addr)) {
    case OS_IPADDR_FAMILY_IPV4: {
        auto* in = reinterpret_cast<sockaddr_in*>(sa);
        in->sin_family = AF_INET;
        in->sin_port = htons(addr->port);
        // no address part: sin_addr stays 0.0.0.0, the wildcard
        if (has_addr(addr)) memcpy(&in->sin_addr, addr->u.ipv4, 4);
        return sizeof(sockaddr_in);
    }
    case OS_IPADDR_FAMILY_IPV6: {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(addr->port);
        if (has_addr(addr)) {
            memcpy(&in6->sin6_addr, addr->u.ipv6.addr, 16);
            // Other addresses get scope 0 even if one was stored, matching what os_ipaddr_ip_cstr
            // prints.
            if (ipv6_is_scoped(addr->u.ipv6.addr)) in6->sin6_scope_id = addr->u.ipv6.scope_id;
        }
        return sizeof(sockaddr_in6);
    }
    case OS_IPADDR_FAMILY_UNIX: {
        auto* un = reinterpret_cast<sockaddr_un*>(sa);
        un->sun_family = AF_UNIX;
        const char* path = has_addr(addr) ? addr->u.local.path : "";
        size_t len = strnlen(path, sizeof(addr->u.local.path));
        if (has_addr(addr) && addr->u.local.abstract) {
            // an abstract name is the bytes after a leading NUL, no terminator
            if (len + 1 > sizeof(un->sun_path)) return 0;
            memcpy(un->sun_path + 1, path, len);
            // The length itself marks where an abstract name ends, so it must not count a
            // terminator: with a two-byte family field, "abc" gives 2 + 1 + 3 = 6. A path "/abc"
            // gives 2 + 4 + 1 = 7, its terminator included.
            return static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + 1 + len);
        }
        if (len + 1 > sizeof(un->sun_path)) return 0;
        memcpy(un->sun_path, path, len);
        return static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + len + 1);
    }
    default:
        break;
    }
    ZL_LOG(LOG2_ERR, "pal", "expr[%s]: assert failed\n", "family");
    assert_dump_stack();
    return 0;
}

// The inverse of os_sockaddr_load. A family not handled here, or a len too short for its record,
// clears addr and returns 0. The result is put together in a local, so addr is written once, at
// the end.
int os_sockaddr_save(const sockaddr* sa, unsigned len, os_ipaddr* addr)
{
    PL_ASSERT(sa && addr, 0);
    os_ipaddr out;
    os_ipaddr_clear(&out);
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        // Copied out because sa need not be aligned for the larger type; the other branches do the
        // same.
        memcpy(&in, sa, sizeof(in));
        (void)os_ipaddr_ipv4_set(&out, reinterpret_cast<const uint8_t*>(&in.sin_addr));  // 1 for non-null arguments
        out.port = ntohs(in.sin_port);
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        memcpy(&in6, sa, sizeof(in6));
        (void)os_ipaddr_ipv6_set(&out, reinterpret_cast<const uint8_t*>(&in6.sin6_addr), in6.sin6_scope_id);
        out.port = ntohs(in6.sin6_port);
    } else if (sa->sa_family == AF_UNIX && len >= offsetof(sockaddr_un, sun_path)) {
        sockaddr_un un;
        // The record may be shorter than sockaddr_un, so the rest has to be zeros.
        memset(&un, 0, sizeof(un));
        memcpy(&un, sa, len < sizeof(un) ? len : sizeof(un));
        // The bytes of name the system gave. It is 0 for an unnamed socket, which becomes a local
        // address with an empty path.
        size_t plen = (len < sizeof(un) ? len : sizeof(un)) - offsetof(sockaddr_un, sun_path);
        // A leading NUL marks an abstract name, whose end comes from plen; a path name ends at its
        // terminator or at plen.
        bool abstract = plen > 0 && un.sun_path[0] == '\0';
        std::string path = abstract ? std::string(un.sun_path + 1, plen - 1)
                                    : std::string(un.sun_path, strnlen(un.sun_path, plen));
        if (path.size() > OS_UNIXADDR_PATH_MAXN) path.resize(OS_UNIXADDR_PATH_MAXN);
        (void)os_ipaddr_unix_set(&out, path.c_str(), abstract);  // the path was cut to the limit above
    } else {
        os_ipaddr_clear(addr);
        return 0;
    }
    *addr = out;
    return 1;
}

// Resolves name with the family and port already in addr: an IPv4 or IPv6 family limits the
// search, and others allow both. The first answer is taken. On failure addr keeps its old value.
// The lookup may block while the resolver waits for an answer.
int os_addrinfo_addr(const char* name, os_ipaddr* addr)
{
    PL_ASSERT(name && addr, 0);
    addrinfo hints{};
    int family = family_of(addr);
    hints.ai_family = family == OS_IPADDR_FAMILY_IPV4 ? AF_INET : family == OS_IPADDR_FAMILY_IPV6 ? AF_INET6 : AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    snprintf(service, sizeof(service), "%u", addr->port);
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, addr->port ? service : nullptr, &hints, &res);
    if (rc != 0 || !res) {
        ZL_LOG(LOG2_DBG, "pal", "getaddrinfo %s error: %s\n", name, gai_strerror(rc));
        if (res) freeaddrinfo(res);
        return 0;
    }
    os_ipaddr out;
    // Decoded into a local, because os_sockaddr_save clears its target on failure. It also has to
    // happen before the list is freed, as ai_addr points into it.
    int ok = os_sockaddr_save(res->ai_addr, static_cast<unsigned>(res->ai_addrlen), &out);
    freeaddrinfo(res);
    if (!ok) return 0;
    *addr = out;
    return 1;
}
