// The PROXY header: what a balancer in front of the server sends first on
// each connection it forwards, naming the client's own address and port
// and the address the client connected to. Version 1 is one text line
// ("PROXY TCP4 <src> <dst> <sport> <dport>\r\n", at most 107 bytes),
// version 2 a binary block (a 12-byte signature, version and command,
// family and transport, the length of the rest, the addresses and ports,
// then type-length-value extensions, which are checked for shape and
// skipped).
//
// The parser is a pure function of the bytes; the reader takes exactly the
// header's bytes from a stream and not one byte more, so that what follows
// (the client's first command, a TLS handshake) stays on the socket for the
// one who reads next.
//
// Thread safety: no shared state.
#ifndef ZELD_LIBNET_NET_PROXY_HDR_H
#define ZELD_LIBNET_NET_PROXY_HDR_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "libpal/os/os_ipaddr.h"

struct net;

// Versions accepted (bit mask).
constexpr int PROXY_HDR_V1 = 1;
constexpr int PROXY_HDR_V2 = 2;
constexpr int PROXY_HDR_ANY = PROXY_HDR_V1 | PROXY_HDR_V2;

// Longest version 1 line, CR LF included.
constexpr size_t PROXY_HDR_V1_MAX = 107;
// The fixed part of a version 2 header: signature, version and command,
// family and transport, length.
constexpr size_t PROXY_HDR_V2_FIXED = 16;
// Longest header the reader takes: a balancer's addresses and its usual
// extensions fit many times over; a longer one is refused.
constexpr size_t PROXY_HDR_READ_MAX = 4096;

// Results of the parser and the reader besides a header's length (> 0).
constexpr int PROXY_HDR_MORE = 0;   // the bytes are the start of a header that may still be valid
constexpr int PROXY_HDR_BAD = -1;   // not a valid header of an accepted version
constexpr int PROXY_HDR_NONE = -2;  // (reader) no whole header came in time, or the stream ended or stopped

struct proxy_hdr {
    int version;     // 1 or 2
    int local;       // 1: no addresses to use (v1 UNKNOWN, v2 LOCAL or an unspecified family):
                     // the connection's own peer stays the peer
    os_ipaddr src;   // the client's address and port (local == 0)
    os_ipaddr dst;   // the address and port the client connected to (local == 0)
    uint32_t len;    // bytes of the header
};

// Parses the header at the start of `in`, of a version in `versions`
// (PROXY_HDR_V1, PROXY_HDR_V2 or both). Strict: version 1 with single
// spaces, "TCP4" with dotted IPv4 addresses, "TCP6" with IPv6 addresses,
// decimal ports 0..65535 without leading zeros, ending in CR LF within 107
// bytes, or "UNKNOWN" followed by anything up to its CR LF; version 2 with
// version 2, command LOCAL or PROXY, for PROXY the family unspecified or
// TCP over IPv4 or IPv6 and a length that holds its addresses, and
// extensions that fill the rest exactly. Returns the header's length (out
// filled, out->len set), PROXY_HDR_MORE when `in` is a proper start of a
// header that may still turn out valid, or PROXY_HDR_BAD. Bytes behind the
// header are not looked at.
[[nodiscard]] int proxy_hdr_parse(std::span<const uint8_t> in, int versions, proxy_hdr* out);

// Reads the header that opens the socket stream `nc` within `timeout_ms`
// over the whole read: version 1 up to its line feed (on a plain socket a
// look at what waits finds it, and exactly the line is taken; byte by byte
// while the line is not all there), version 2 its fixed part and then the
// length it gives, so that no byte behind the header is taken. The
// stream's stop, wake descriptor and abort check end the read as they end
// any read. Returns the header's length (out filled), PROXY_HDR_BAD for
// bytes that cannot begin or be a header of an accepted version (also one
// longer than PROXY_HDR_READ_MAX), or PROXY_HDR_NONE when no whole header
// came in time or the stream ended. The stream's time-out is put back.
[[nodiscard]] int proxy_hdr_read(net* nc, int versions, int timeout_ms, proxy_hdr* out);

#endif  // ZELD_LIBNET_NET_PROXY_HDR_H
