// The binary UDP output of the log: network packets of the binary records
// marked for it (level word bit 0x400 or 0x800) sent to a remote collector.
//
// The log core reaches it through its installed binary outputs (the "bsvlog"
// key of the log section, log2_ioctl code 23): the application hands it
// these functions. A start-up thread "bsvnet" opens the endpoint; the first
// packet produced meanwhile is kept and sent once it is open. The scheme
// "udps" sends the scrambled form. A process that forks while the start-up
// thread runs keeps a working output in the child.
//
// Thread safety: open and close may be called from any thread (never while
// holding the log context's lock: they set the UDP hook of the binary record
// log); sends run under the output's own lock.
#ifndef ZELD_LIBBSV_BSV_LOG_UDP_H
#define ZELD_LIBBSV_BSV_LOG_UDP_H

#include <cstddef>
#include <cstdint>

// Port of the binary UDP output when the URL names none.
constexpr uint16_t BSV_LOG_UDP_PORT = 514;

// Starts the output to the URL (port 514 when none is given) and makes it
// the one the binary record log sends to. The output's handle, or null when
// the URL does not parse (a level-7 record "url_parser%s failed\n") or the
// start-up thread cannot start.
[[nodiscard]] void* bsv_log_udp_open(const char* url);
// Stops sending through the output (when it is still the current one) and
// closes its endpoint. Null is ignored.
void bsv_log_udp_close(void* out);
// Hands one ready packet to the current output, as the binary record log
// does with each packet.
void bsv_log_udp_send(uint32_t level, const void* packet, size_t len);

#endif  // ZELD_LIBBSV_BSV_LOG_UDP_H
