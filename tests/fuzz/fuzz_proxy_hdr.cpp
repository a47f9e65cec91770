// The PROXY header parser on any bytes, with each set of versions: what it
// takes must be a whole header of the version it says (a v1 line ending in
// CR LF within 107 bytes, a v2 block of its fixed part and the length it
// gives), the same with or without the bytes behind it, and unfinished at
// every shorter length; what it refuses stays refused whatever follows.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "libnet/net_proxy_hdr.h"
#include "libpal/os/os_ipaddr.h"

namespace {

bool same(const proxy_hdr& a, const proxy_hdr& b) {
    return a.version == b.version && a.local == b.local && a.len == b.len &&
           (a.local != 0 || (os_ipaddr_same_host(&a.src, &b.src) && os_ipaddr_port(&a.src) == os_ipaddr_port(&b.src) &&
                             os_ipaddr_same_host(&a.dst, &b.dst) && os_ipaddr_port(&a.dst) == os_ipaddr_port(&b.dst)));
}

void one(std::span<const uint8_t> in, int versions) {
    proxy_hdr h{};
    const int r = proxy_hdr_parse(in, versions, &h);
    FUZZ_CHECK(r == PROXY_HDR_MORE || r == PROXY_HDR_BAD || r > 0);
    if (r == PROXY_HDR_MORE) {
        FUZZ_CHECK(in.size() < PROXY_HDR_V2_FIXED + 65535);
        return;
    }
    if (r == PROXY_HDR_BAD) {
        // nothing behind the bytes makes them a header
        std::vector<uint8_t> more(in.begin(), in.end());
        more.insert(more.end(), {'\r', '\n', 0, 0});
        proxy_hdr g{};
        FUZZ_CHECK(proxy_hdr_parse(more, versions, &g) == PROXY_HDR_BAD);
        return;
    }
    const auto n = static_cast<size_t>(r);
    FUZZ_CHECK(n <= in.size() && h.len == n);
    if (h.version == 1) {
        FUZZ_CHECK((versions & PROXY_HDR_V1) != 0);
        FUZZ_CHECK(n <= PROXY_HDR_V1_MAX && n >= 8 && std::memcmp(in.data(), "PROXY ", 6) == 0);
        FUZZ_CHECK(in[n - 2] == '\r' && in[n - 1] == '\n');
        FUZZ_CHECK(std::memchr(in.data(), '\n', n - 1) == nullptr);
    } else {
        FUZZ_CHECK(h.version == 2 && (versions & PROXY_HDR_V2) != 0);
        FUZZ_CHECK(n >= PROXY_HDR_V2_FIXED && n == PROXY_HDR_V2_FIXED + ((size_t{in[14]} << 8) | in[15]));
    }
    if (h.local == 0) {
        const int fam = os_ipaddr_family(&h.src);
        FUZZ_CHECK(fam == OS_IPADDR_FAMILY_IPV4 || fam == OS_IPADDR_FAMILY_IPV6);
        FUZZ_CHECK(os_ipaddr_family(&h.dst) == fam && !os_ipaddr_is_empty(&h.src) && !os_ipaddr_is_empty(&h.dst));
    }
    // the bytes behind the header are not looked at
    proxy_hdr g{};
    FUZZ_CHECK(proxy_hdr_parse(in.first(n), versions, &g) == r && same(g, h));
    // and one byte less is a header not yet whole
    FUZZ_CHECK(proxy_hdr_parse(in.first(n - 1), versions, &g) == PROXY_HDR_MORE);
    // the other version's setting does not change how a header of this one reads
    FUZZ_CHECK(proxy_hdr_parse(in, PROXY_HDR_ANY, &g) == r && same(g, h));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    for (int versions : {PROXY_HDR_V1, PROXY_HDR_V2, PROXY_HDR_ANY}) one(in, versions);
    return 0;
}
