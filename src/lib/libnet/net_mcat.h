// HTTP/1.1 GET over an outbound stream: the body of a URL into memory or
// into a file, with an optional transfer meter on standard error.
//
// The fetch is deliberately small: one request with "Connection: close", a
// status line that must read exactly "HTTP/1.1 200 OK" (so no redirect is
// ever followed), a body whose length the reply must announce with
// Content-Length, and no chunked transfer coding. A body held in memory is
// refused when it announces more than HTTP_BODY_MAX bytes; a body written to
// a file is streamed and never held whole.
//
// Thread safety: every call works on its own records; the meter belongs to
// the calling thread.
#ifndef ZELD_LIBNET_NET_MCAT_H
#define ZELD_LIBNET_NET_MCAT_H

#include <cstddef>
#include <cstdint>

#include "libnet/net.h"

// Largest body http_bcat and http_get keep in memory.
constexpr uint64_t HTTP_BODY_MAX = 64ull * 1024 * 1024;
// Largest status or header line, and largest block read at once.
constexpr int HTTP_LINE_MAX = 32768;
constexpr int HTTP_BLOCK_SIZE = 32768;

// Transfer meter: received bytes, percentage and speed on one line of
// standard error, redrawn at most five times a second. It stays silent when
// standard error is not a terminal.
struct http_meter {
    uint64_t total;     // announced length
    uint64_t done;      // bytes received so far
    int64_t start_ms;   // monotonic start
    int64_t shown_ms;   // last redraw
    bool on;            // standard error is a terminal
};
// Starts the meter for `total` bytes.
void http_meter_start(http_meter* m, uint64_t total);
// Counts n more bytes and redraws when due.
void http_meter_add(http_meter* m, uint64_t n);
// Draws the final state and ends the line.
void http_meter_end(http_meter* m);

// Sends the GET for `url` on the open stream `nc` and reads the reply. The
// body (with a zero byte after it, not counted) is returned new[]-allocated
// with its length in *out_len, or null on failure (logged). `meter` may be
// null. `timeout` ms bounds the wait for body bytes that stop coming.
[[nodiscard]] char* http_bcat(net* nc, const char* url, int timeout, size_t* out_len, http_meter* meter);

// net_open on the URL ("http" or "https"), http_bcat, net_close. The body is
// new[]-allocated and zero-terminated (the zero is not counted), or null.
[[nodiscard]] char* http_get(const char* url, size_t* out_len, int timeout, http_meter* meter);

// Fetches the URL into the file `path`: missing parent directories are made,
// the body is written as it arrives into "<path>.part" beside it, which
// replaces `path` only when the whole body came. 0, or -1 (logged; no
// partial file is left).
[[nodiscard]] int http_get_file(const char* url, const char* path, int timeout, http_meter* meter);

#endif  // ZELD_LIBNET_NET_MCAT_H
