// HTTP/1.1 GET of a URL into memory or into a file, and the transfer meter.
#include "libnet/net_mcat.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libnet/net_open.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_time.h"
#include "libpal/os/os_tty.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/app_frame.h"

namespace {

// Fetches a URL with one HTTP/1.1 GET and delivers the body either as a heap buffer or as a file,
// with an optional progress line on standard error. http_fetch drives the exchange over an open
// stream: it sends the request, checks the status line, takes the length from the headers and then
// passes body blocks to a body_sink, which decides where they go. http_bcat and http_get use
// mem_sink, http_get_file uses file_sink. The order is fixed: begin gets the announced length
// first, then put runs per block and the meter counts what the sink accepted.
constexpr const char* TAG = "net";
// Least time between two redraws in http_meter_add, so about five a second at most.
constexpr int64_t METER_STEP_MS = 200;

// Where the body goes: one call per received block; false stops the fetch.
struct body_sink {
    virtual ~body_sink() = default;
    // The announced length, before any block; false refuses it.
    virtual bool begin(uint64_t length) = 0;
    // The data lies in a buffer that the next read overwrites, so a sink must copy or write it
    // before returning.
    virtual bool put(const char* data, size_t n) = 0;
};

// Reads "Content-Length:" (letters in any case) and the decimal number after
// it. False when the line is another header or the number is not one.
bool content_length(const char* line, uint64_t* out) {
    static constexpr char PREFIX[] = "Content-Length:";
    constexpr size_t PLEN = sizeof PREFIX - 1;
    if (strncasecmp(line, PREFIX, PLEN) != 0) return false;
    const char* p = line + PLEN;
    while (*p == ' ' || *p == '\t') ++p;
    // At least one digit is required: an empty value or "-5" is refused here.
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // The limit is 1844674407370955160; that value times 10 plus a digit of 9 still fits in 64
        // bits, so the next step cannot wrap.
        if (v > (UINT64_MAX - 9) / 10) return false;  // no length this large is real
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    while (*p == ' ' || *p == '\t') ++p;
    // Text after the number, as in "12x" or "12, 12", makes the whole line invalid and leaves *out
    // untouched. The test relies on net_gets having removed the carriage return.
    if (*p != '\0') return false;
    *out = v;
    return true;
}

// Request, status line, headers, then the body into `sink`. 0 or -1 (logged).
int http_fetch(net* nc, const char* url, int timeout, http_meter* meter, body_sink& sink) {
    str_url u{};
    std::vector<char> ubuf(STR_URL_BUFF_SIZE);
    if (url == nullptr || str_url_parse(&u, ubuf.data(), url) != 0 || u.host[0] == '\0') {
        ZL_LOG(LOG2_ERR, TAG, "url_parser failed\n");
        return -1;
    }
    std::string req = "GET ";
    req += u.path[0] ? u.path : "/";
    req += " HTTP/1.1\r\nHost: ";
    req += u.host;
    // One request per connection: the server is asked to close after its response, and the empty
    // line ends the request header.
    req += "\r\nConnection: close\r\n\r\n";
    if (net_write(nc, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size())) {
        ZL_LOG(LOG2_ERR, TAG, "net_write failed\n");
        return -1;
    }

    std::vector<char> line(HTTP_LINE_MAX);
    int n = net_gets(nc, line.data(), HTTP_LINE_MAX);
    if (n <= 0) {
        log2_print(nullptr, LOG2_ERR, TAG, "src/lib/libnet/net_mcat", __LINE__, __func__, "net_gets failed");
        return -1;
    }
    // The match is exact, so redirects, 206 and an HTTP/1.0 answer all fail, with the server's own
    // line in the log.
    if (std::strcmp(line.data(), "HTTP/1.1 200 OK") != 0) {
        ZL_LOG(LOG2_ERR, TAG, "%s", line.data());
        return -1;
    }
    bool have_len = false;
    uint64_t length = 0;
    for (;;) {
        n = net_gets(nc, line.data(), HTTP_LINE_MAX);
        if (n < 0) {
            log2_print(nullptr, LOG2_ERR, TAG, "src/lib/libnet/net_mcat", __LINE__, __func__, "net_gets failed");
            return -1;
        }
        // the empty line ends the header (a line that did not come within
        // the time-out reads the same; the body then cannot come either)
        if (line[0] == '\0') break;
        uint64_t v = 0;
        if (content_length(line.data(), &v)) {
            // When the header is repeated, the last valid one wins.
            length = v;
            have_len = true;
        }
    }
    // The byte count is the only way this loop knows where the body ends, so a response without a
    // length, such as a chunked one, is refused.
    if (!have_len) {
        ZL_LOG(LOG2_ERR, TAG, "Don't know file length");
        return -1;
    }
    // Asked before the meter starts and before any body byte is read, so a refused length costs no
    // transfer.
    if (!sink.begin(length)) return -1;
    if (meter) http_meter_start(meter, length);

    std::vector<char> block(HTTP_BLOCK_SIZE);
    uint64_t got = 0;
    const int64_t began = os_get_mono_ms();
    while (got < length) {
        // Never asks for more than is still missing; otherwise the last read would wait for bytes
        // beyond the body. The cap also keeps the value within int.
        const uint64_t want64 = length - got < HTTP_BLOCK_SIZE ? length - got : HTTP_BLOCK_SIZE;
        const int r = net_read(nc, block.data(), static_cast<int>(want64));
        if (r < 0) {
            ZL_LOG(LOG2_ERR, TAG, "net_read error=%d\n", r);
            return -1;
        }
        if (r == 0) {
            // nothing came: wait on while the time-out allows, but a peer
            // that closed will send nothing more
            if (net_is_disconnected(nc) || (timeout >= 0 && os_get_mono_ms() - began >= timeout)) {
                ZL_LOG(LOG2_ERR, TAG, "body incomplete: %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                       static_cast<unsigned long long>(length));
                return -1;
            }
            continue;
        }
        if (!sink.put(block.data(), static_cast<size_t>(r))) return -1;
        got += static_cast<uint64_t>(r);
        if (meter) http_meter_add(meter, static_cast<uint64_t>(r));
    }
    if (meter) http_meter_end(meter);
    return 0;
}

// The body in one growing buffer with a zero byte after it.
struct mem_sink : body_sink {
    std::vector<char> data;
    bool begin(uint64_t length) override {
        // The announced length is checked up front. Nothing is reserved for it, so memory grows
        // only with bytes that really arrive.
        if (length > HTTP_BODY_MAX) {
            ZL_LOG(LOG2_ERR, TAG, "body of %llu bytes refused (at most %llu)\n",
                   static_cast<unsigned long long>(length), static_cast<unsigned long long>(HTTP_BODY_MAX));
            return false;
        }
        return true;
    }
    bool put(const char* p, size_t n) override {
        try {
            data.insert(data.end(), p, p + n);
        } catch (const std::bad_alloc&) {
            ZL_LOG(LOG2_ERR, TAG, "size=%u malloc failed\n", static_cast<unsigned>(data.size() + n));
            return false;
        }
        return true;
    }
};

// The body written to an open file as it arrives.
struct file_sink : body_sink {
    int fd = -1;
    const char* path = "";
    // Any length is accepted, as the body is never held in memory as a whole.
    bool begin(uint64_t) override { return true; }
    bool put(const char* p, size_t n) override {
        size_t done = 0;
        while (done < n) {
            // One write may take only part of the block, so the loop continues from where it
            // stopped; a result of 0 counts as failure, or it would spin forever.
            int64_t w = os_file_write(fd, p + done, n - done);
            if (w <= 0) {
                ZL_LOG(LOG2_ERR, TAG, "write %s failed: %d\n", path, static_cast<int>(w));
                return false;
            }
            done += static_cast<size_t>(w);
        }
        return true;
    }
};

bool scheme_is_http(const char* url) {
    str_url u{};
    std::vector<char> ubuf(STR_URL_BUFF_SIZE);
    if (url == nullptr || str_url_parse(&u, ubuf.data(), url) != 0) return false;
    return std::strcmp(u.scheme, "http") == 0 || std::strcmp(u.scheme, "https") == 0;
}

// net_open for http and https URLs only.
int open_http(net* nc, const char* url, int timeout) {
    // net_open also takes other schemes, such as "tcps"; without this test they would be connected
    // and sent a GET.
    if (!scheme_is_http(url)) {
        ZL_LOG(LOG2_ERR, TAG, "not an http or https URL\n");
        return -1;
    }
    return net_open(nc, url, timeout);
}

void meter_draw(const http_meter* m, int64_t now) {
    const int64_t ms = now - m->start_ms;
    // Average speed since the start: 524288 bytes in 2000 ms give 512 KiB * 1000 / 2000 = 256.0
    // KiB/s. A zero interval shows 0.0 instead of dividing by zero.
    const double kib_s = ms > 0 ? static_cast<double>(m->done) / 1024.0 * 1000.0 / static_cast<double>(ms) : 0.0;
    // An empty body counts as complete, which also avoids a division by zero.
    const int pct = m->total ? static_cast<int>(m->done * 100 / m->total) : 100;
    // The carriage return puts the cursor back at the line's start, so each redraw overwrites the
    // one before.
    std::fprintf(stderr, "\r%llu/%llu bytes %3d%% %.1f KiB/s", static_cast<unsigned long long>(m->done),
                 static_cast<unsigned long long>(m->total), pct, kib_s);
    std::fflush(stderr);
}

}  // namespace

void http_meter_start(http_meter* m, uint64_t total) {
    m->total = total;
    m->done = 0;
    m->start_ms = os_get_mono_ms();
    m->shown_ms = m->start_ms;  // the first redraw once a speed can be told
    // Descriptor 2 is standard error, where the meter draws; when it is not a terminal, the counts
    // are kept but nothing is printed.
    m->on = os_isatty(2);
}

void http_meter_add(http_meter* m, uint64_t n) {
    m->done += n;
    if (!m->on) return;
    const int64_t now = os_get_mono_ms();
    if (now - m->shown_ms < METER_STEP_MS) return;
    m->shown_ms = now;
    meter_draw(m, now);
}

void http_meter_end(http_meter* m) {
    if (!m->on) return;
    // Drawn regardless of the redraw interval, since the last blocks may have been counted without
    // being shown.
    meter_draw(m, os_get_mono_ms());
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

char* http_bcat(net* nc, const char* url, int timeout, size_t* out_len, http_meter* meter) {
    if (out_len) *out_len = 0;
    if (nc == nullptr) return nullptr;
    mem_sink sink;
    if (http_fetch(nc, url, timeout, meter, sink) != 0) return nullptr;
    char* body = app_text_dup(std::string_view(sink.data.data(), sink.data.size()));
    if (body == nullptr) return nullptr;
    if (out_len) *out_len = sink.data.size();
    return body;
}

char* http_get(const char* url, size_t* out_len, int timeout, http_meter* meter) {
    if (out_len) *out_len = 0;
    net nc{};
    if (open_http(&nc, url, timeout) != 0) return nullptr;
    char* body = http_bcat(&nc, url, timeout, out_len, meter);
    (void)net_close(&nc);
    return body;
}

int http_get_file(const char* url, const char* path, int timeout, http_meter* meter) {
    if (path == nullptr || path[0] == '\0') return -1;
    const std::string target = path;
    const size_t slash = target.rfind('/');
    // A slash at position 0 means the file sits in the root directory, and there is nothing to
    // create; "a/b/c" creates "a/b".
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = target.substr(0, slash);
        if (int r = os_mkdirs(dir.c_str(), 0755); r != 0) {
            ZL_LOG(LOG2_ERR, TAG, "os_mkdirs %s failed: %d\n", dir.c_str(), r);
            return -1;
        }
    }
    net nc{};
    if (open_http(&nc, url, timeout) != 0) return -1;
    // The body goes to a side file, so the target name never shows a partial download. It is
    // opened after the connection stands, so a failed connect does not truncate or create it.
    const std::string part = target + ".part";
    int fd = os_file_open(part.c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_TRUNC, 0644);
    if (fd < 0) {
        ZL_LOG(LOG2_ERR, TAG, "open %s failed: %d\n", part.c_str(), fd);
        (void)net_close(&nc);
        return -1;
    }
    file_sink sink;
    sink.fd = fd;
    // The sink borrows this pointer, for its messages, and the descriptor; both must outlive the
    // fetch, and the descriptor is closed below.
    sink.path = part.c_str();
    int rc = http_fetch(&nc, url, timeout, meter, sink);
    (void)net_close(&nc);
    // The close runs whatever the result, but its failure is reported only when the fetch itself
    // succeeded.
    if (os_file_close(fd) != 0 && rc == 0) {
        ZL_LOG(LOG2_ERR, TAG, "close %s failed\n", part.c_str());
        rc = -1;
    }
    // Only a complete and successfully closed file takes the target name.
    if (rc == 0 && os_file_rename(part.c_str(), path) != 0) {
        ZL_LOG(LOG2_ERR, TAG, "rename %s failed\n", part.c_str());
        rc = -1;
    }
    // Reached by a failed fetch, close or rename alike, so no side file is knowingly left behind.
    if (rc != 0) (void)os_file_unlink(part.c_str());
    return rc;
}
