// The IPv4 and IPv6 text parsers on any text: what parses is written and
// read back to the same address, and agrees with the C library's reading of
// the forms both know; the strict IPv4 form of texts from outside is the C
// library's exactly.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_quiet.h"
#include "libpal/os/os_ipaddr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 128) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();
    const bool has_nul = std::strlen(t) != size;

    for (int family : {OS_IPADDR_FAMILY_NONE, OS_IPADDR_FAMILY_IPV4, OS_IPADDR_FAMILY_IPV6}) {
        os_ipaddr a{};
        os_ipaddr_port_set(&a, 2121);
        if (os_ipaddr_ip_cstr_set(&a, t, family) != 1) {
            FUZZ_CHECK(os_ipaddr_is_empty(&a));
            continue;
        }
        FUZZ_CHECK(!os_ipaddr_is_empty(&a));
        FUZZ_CHECK(os_ipaddr_port(&a) == 2121);
        const int got = os_ipaddr_family(&a);
        FUZZ_CHECK(got == OS_IPADDR_FAMILY_IPV4 || got == OS_IPADDR_FAMILY_IPV6);
        FUZZ_CHECK(family == OS_IPADDR_FAMILY_NONE || got == family);

        char buf[OS_IPADDR_CSTR_MAXN];
        const int n = os_ipaddr_ip_cstr(&a, buf, sizeof buf);
        FUZZ_CHECK(n > 0 && static_cast<size_t>(n) == std::strlen(buf));
        os_ipaddr b{};
        os_ipaddr_port_set(&b, 2121);
        FUZZ_CHECK(os_ipaddr_ip_cstr_set(&b, buf, got) == 1);
        FUZZ_CHECK(os_ipaddr_same_host(&a, &b));
        char full[OS_IPADDR_CSTR_MAXN];
        FUZZ_CHECK(os_ipaddr_cstr(&a, full, sizeof full) > n);

        uint8_t sys[16];
        if (got == OS_IPADDR_FAMILY_IPV6 && !has_nul && std::strchr(t, '%') == nullptr &&
            std::strchr(t, '.') == nullptr) {
            FUZZ_CHECK(inet_pton(AF_INET6, t, sys) == 1);
            FUZZ_CHECK(std::memcmp(sys, a.u.ipv6.addr, 16) == 0);
        }
    }

    // the strict IPv4 form is exactly the C library's dotted quad
    uint8_t strict[4];
    uint8_t sys[16];
    const bool is_strict = os_ipv4_strict_parse(std::string_view(text), strict);
    FUZZ_CHECK(is_strict == (!has_nul && inet_pton(AF_INET, t, sys) == 1));
    if (is_strict) FUZZ_CHECK(std::memcmp(strict, sys, 4) == 0);

    // every text the C library reads as an address, the parser reads alike
    if (!has_nul && inet_pton(AF_INET, t, sys) == 1) {
        os_ipaddr a{};
        FUZZ_CHECK(os_ipaddr_ip_cstr_set(&a, t, OS_IPADDR_FAMILY_IPV4) == 1);
        FUZZ_CHECK(std::memcmp(sys, a.u.ipv4, 4) == 0);
    }
    if (!has_nul && std::strchr(t, '.') == nullptr && inet_pton(AF_INET6, t, sys) == 1) {
        os_ipaddr a{};
        FUZZ_CHECK(os_ipaddr_ip_cstr_set(&a, t, OS_IPADDR_FAMILY_IPV6) == 1);
        FUZZ_CHECK(std::memcmp(sys, a.u.ipv6.addr, 16) == 0);
    }
    return 0;
}
