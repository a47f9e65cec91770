// Helpers shared by the outbound-connection files of libnet (private).
//
// Thread safety: pure functions.
#ifndef ZELD_LIBNET_NET_PROXY_IMP_H
#define ZELD_LIBNET_NET_PROXY_IMP_H

#include <cstddef>

namespace zl_net {

// The URL without its user part and query, for log lines and error texts.
const char* url_no_secret(const char* url, char* out, size_t size);
// Number of ":" in s.
[[nodiscard]] int count_colons(const char* s);

}  // namespace zl_net

#endif  // ZELD_LIBNET_NET_PROXY_IMP_H
