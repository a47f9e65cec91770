// Network outputs of the log system: syslog over UDP or TCP, and the binary
// UDP output's place in a log context.
#include "liblog/log_net.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "liblog/log2_ctx.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_url.h"

namespace {

// The two protocol values are separate bits because syslog_open tests them as a mask: a proto of 6
// would try UDP first and then TCP.
constexpr int SYSLOG_PROTO_UDP = 2;
constexpr int SYSLOG_PROTO_TCP = 4;
// Longest wait for a TCP connection or for room to send a frame; the sender
// runs under the log lock.
constexpr int SYSLOG_WAIT_MS = 1000;
constexpr size_t SYSLOG_URL_MAX = 8191;
// Leading time of the console line: "hh:mm:ss " or "hh:mm:ss.mmm ".
constexpr size_t TIME_PREFIX_LEN = 9;
constexpr size_t TIME_MS_PREFIX_LEN = 13;

// Maps a name to its number. Facility codes are shifted left by three bits, which leaves the low
// three bits for a priority from 0 to 7, so the two can simply be added.
struct code_name {
    const char* name;
    int code;
};

// The standard syslog name tables.
constexpr code_name FACILITIES[] = {
    {"kern", 0 << 3},      {"user", 1 << 3},     {"mail", 2 << 3},     {"daemon", 3 << 3},
    {"auth", 4 << 3},      {"syslog", 5 << 3},   {"lpr", 6 << 3},      {"news", 7 << 3},
    {"uucp", 8 << 3},      {"cron", 9 << 3},     {"authpriv", 10 << 3}, {"ftp", 11 << 3},
    {"security", 4 << 3},  {"mark", 24 << 3},    {"local0", 16 << 3},  {"local1", 17 << 3},
    {"local2", 18 << 3},   {"local3", 19 << 3},  {"local4", 20 << 3},  {"local5", 21 << 3},
    {"local6", 22 << 3},   {"local7", 23 << 3},
};
constexpr code_name PRIORITIES[] = {
    {"emerg", 0}, {"alert", 1}, {"crit", 2},   {"err", 3},  {"error", 3}, {"warning", 4},
    {"warn", 4},  {"notice", 5}, {"info", 6},  {"debug", 7}, {"panic", 0}, {"none", 0x10},
};

// Exact, case-sensitive match; the first hit wins. No table holds a negative code, so -1 can only
// mean an unknown name.
int find_code(const code_name* table, size_t n, const std::string& name) {
    for (size_t i = 0; i < n; ++i)
        if (name == table[i].name) return table[i].code;
    return -1;
}

// The host name of the frames, read once.
const char* frame_host() {
    // The name is copied into static storage on the first call, so the returned pointer stays
    // valid and a later change of the host name is not picked up.
    static std::once_flag once;
    static char host[OS_HOSTNAME_SIZE];
    std::call_once(once, [] {
        const char* h = os_sys_info_get()->hostname;
        // the information record shows a missing name as "none"
        if (h[0] == '\0' || std::strcmp(h, "none") == 0 || std::strcmp(h, "(none)") == 0) h = "unknown";
        std::snprintf(host, sizeof host, "%s", h);
    });
    return host;
}

// "Mmm dd hh:mm:ss" of the local time.
void frame_time(char* out, size_t size) {
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    os_date_time dt{};
    (void)os_localtime_get(&dt);
    // A month outside 1 to 12, such as the zero left when no time was filled in, falls back to
    // "Jan" instead of indexing past the table.
    const char* mon = dt.month >= 1 && dt.month <= 12 ? MONTHS[dt.month - 1] : "Jan";
    // The day is padded with a blank, not a zero: the fifth gives "Jan  5 07:03:09". That keeps
    // the text at 15 characters, the width syslog_frame allows for it.
    std::snprintf(out, size, "%s %2u %02u:%02u:%02u", mon, static_cast<unsigned>(dt.day),
                  static_cast<unsigned>(dt.hour), static_cast<unsigned>(dt.minute), static_cast<unsigned>(dt.second));
}

// Sends the whole frame: one datagram, or the bytes of a stream within the
// wait limit.
bool send_frame(int64_t sock, int proto, const char* buf, size_t len) {
    if (sock == 0) return false;
    if (proto != SYSLOG_PROTO_TCP) return os_udp_send(sock, buf, len) == static_cast<long>(len);
    size_t done = 0;
    // One deadline covers the whole frame, however many partial sends it takes: if the first wait
    // used 400 ms, 600 ms remain for the rest.
    const int64_t until = os_get_mono_ms() + SYSLOG_WAIT_MS;
    while (done < len) {
        const int n = os_socket_send(sock, buf + done, len - done);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
        if (done == len) break;
        const int64_t left = until - os_get_mono_ms();
        // Giving up here can leave part of a frame on the stream. log_syslog_sink_write then
        // closes the connection and sends the frame from its start on a new one.
        if (left <= 0 || os_socket_wait(sock, OS_SOCKET_WAIT_WRITE, static_cast<int>(left)) <= 0) return false;
    }
    return true;
}

// Opens the socket for the stored target; the caller holds the lock and sets the state to 2
// itself. A port of 0 is passed on as null, which makes syslog_open use the service name.
int syslog_connect(log2_ctx* ctx) {
    log_syslog_sink& s = ctx->syslog;
    char port[16];
    if (s.port != 0) std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(s.port));
    s.sock = syslog_open(s.host.c_str(), s.port != 0 ? port : nullptr, s.proto);
    return s.sock != 0 ? 0 : -1;
}

}  // namespace

// ---- syslog ------------------------------------------------------------------

const char* syslog_level_2_severity(int level) {
    // Each name returned here must also stand in PRIORITIES, since log_syslog_sink_write passes it
    // through syslog_decode_pri. Levels outside 2 to 6 count as debug.
    switch (level) {
        case 2: return "crit";
        case 3: return "error";
        case 4: return "warn";
        case 5: return "notice";
        case 6: return "info";
        default: return "debug";
    }
}

// Splits the selector at its first dot and adds both codes: "user.error" gives 8 + 3 = 11. Without
// a dot the priority is empty and matches no table entry, so the result is -1; a null selector
// already fails at the facility.
int syslog_decode_pri(const char* selector) {
    const std::string sel = selector ? selector : "";
    const size_t dot = sel.find('.');
    const std::string fac = sel.substr(0, dot), pri = dot == std::string::npos ? "" : sel.substr(dot + 1);
    const int f = find_code(FACILITIES, sizeof FACILITIES / sizeof FACILITIES[0], fac);
    if (f < 0) {
        std::printf("unknown facility name: %s", fac.c_str());
        std::fflush(stdout);
        return -1;
    }
    const int p = find_code(PRIORITIES, sizeof PRIORITIES / sizeof PRIORITIES[0], pri);
    if (p < 0) {
        std::printf("unknown priority name: %s", pri.c_str());
        std::fflush(stdout);
        return -1;
    }
    return f + p;
}

// Builds "<11>Jan  5 07:03:09 host tag[42]: text". The precisions in the format cap the time at 15
// bytes, the host at 32, the tag at 64 and the message at 800, so long input is cut.
size_t syslog_frame(char* out, size_t size, int pri, const char* time15, const char* host, const char* tag,
                    int pid, const char* msg) {
    if (out == nullptr || size == 0) return 0;
    char pid_text[24];
    std::snprintf(pid_text, sizeof pid_text, "[%d]", pid);
    const int n = std::snprintf(out, size, "<%d>%.15s %.32s %.64s%s: %.800s", pri, time15 ? time15 : "",
                                host ? host : "", tag ? tag : "<someone>", pid_text, msg ? msg : "");
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // snprintf reports the length it would have needed; after a cut only size - 1 bytes are in the
    // buffer, and the sender must not read beyond them.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// Returns the socket, or 0 on failure. A failed connection moves on to the next protocol in the
// mask, while a name that cannot be resolved ends the search at once.
int64_t syslog_open(const char* host, const char* port, int proto) {
    log2_dbg_printf("syslog_open [%s:%s]==>\n", host ? host : "", port ? port : "");
    struct attempt {
        int bit;
        int type;
        const char* service;
        const char* number;  // the registered port, for systems whose service table lacks the name
    };
    constexpr attempt ATTEMPTS[] = {{SYSLOG_PROTO_UDP, OS_SOCKET_TYPE_UDP, "syslog", "514"},
                                    {SYSLOG_PROTO_TCP, OS_SOCKET_TYPE_TCP, "syslog-conn", "601"}};
    const char* shown_port = port;
    for (const attempt& a : ATTEMPTS) {
        if (!(proto & a.bit)) continue;
        const char* service = port ? port : a.service;
        shown_port = service;
        int stage = 0;
        int64_t sock = os_socket_open_service(host, service, a.type, SYSLOG_WAIT_MS, &stage);
        // The number is tried only when the caller gave no port, as a given port must not be
        // replaced. The retry overwrites stage, so the check below judges the latest attempt.
        if (sock == 0 && stage == OS_SOCKET_OPEN_RESOLVE && !port)
            sock = os_socket_open_service(host, a.number, a.type, SYSLOG_WAIT_MS, &stage);
        if (sock != 0) return sock;
        if (stage == OS_SOCKET_OPEN_RESOLVE) {
            std::printf("failed to resolve name %s port %s", host ? host : "", service);
            std::fflush(stdout);
            return 0;
        }
    }
    std::printf("failed to connect to %s port %s", host ? host : "", shown_port ? shown_port : "");
    std::fflush(stdout);
    return 0;
}

int log_syslog_sink_set(log2_ctx* ctx, const char* url) {
    str_url u;
    char ubuf[STR_URL_BUFF_SIZE];
    // Parsing comes before the close, so a malformed URL leaves the present target and its
    // connection untouched.
    if (url == nullptr || str_url_parse(&u, ubuf, url) != 0) return -1;
    log_syslog_sink_close(ctx);
    log_syslog_sink& s = ctx->syslog;
    s.url.assign(url, strnlen(url, SYSLOG_URL_MAX));
    // Any scheme other than "tcp" selects UDP.
    s.proto = std::strcmp(u.scheme, "tcp") == 0 ? SYSLOG_PROTO_TCP : SYSLOG_PROTO_UDP;
    s.host = u.host;
    s.port = u.port;
    // Nothing is connected yet; the first record written opens the socket.
    s.state = 1;
    return 0;
}

void log_syslog_sink_close(log2_ctx* ctx) {
    log_syslog_sink& s = ctx->syslog;
    if (s.sock != 0) {
        (void)os_socket_exit(s.sock);
        s.sock = 0;
    }
    // The target is kept, so the next write connects again; a sink without a target stays at 0.
    if (s.state == 2) s.state = 1;
}

// Returns the frame's length, 0 when no target is set, or -1. While connecting fails the state
// stays 1, so each further record tries again and may wait for the connection under the lock.
int log_syslog_sink_write(log2_ctx* ctx, int level, const char* tag, const char* line) {
    log_syslog_sink& s = ctx->syslog;
    if (s.state == 0) return 0;
    if (s.state == 1) {
        if (syslog_connect(ctx) != 0) return -1;
        s.state = 2;
    }
    char selector[32];
    std::snprintf(selector, sizeof selector, "user.%s", syslog_level_2_severity(level));
    const int pri = syslog_decode_pri(selector);

    // the message is the console line without its leading time
    const uint32_t flags = ctx->flags.load();
    const size_t skip = (flags & LOG2_FLAG_TIME) ? TIME_PREFIX_LEN : (flags & LOG2_FLAG_TIME_MS) ? TIME_MS_PREFIX_LEN : 0;
    const char* msg = line ? line : "";
    // strnlen stops at the terminator, so a line shorter than the time prefix yields an empty
    // message instead of a pointer past its end.
    msg += strnlen(msg, skip);

    char when[32];
    frame_time(when, sizeof when);
    char frame[SYSLOG_FRAME_SIZE];
    const size_t n = syslog_frame(frame, sizeof frame, pri, when, frame_host(), tag, os_getpid(), msg);
    if (send_frame(s.sock, s.proto, frame, n)) return static_cast<int>(n);

    // one reconnection per record
    log_syslog_sink_close(ctx);
    if (syslog_connect(ctx) == 0 && send_frame(s.sock, s.proto, frame, n)) {
        // The close above put the state back to 1, so it has to be raised again for the next
        // record to reuse this socket.
        s.state = 2;
        return static_cast<int>(n);
    }
    std::printf("syslog_write %s err\n", s.url.c_str());
    std::fflush(stdout);
    return -1;
}

int log_net_open(const char* url) {
    log2_ctx* c = log2_default_ctx();
    if (!c) return -1;
    return log2_ioctl_str(c, LOG2_IOCTL_SYSLOG_OPEN, url);
}

int log_net_close() {
    log2_ctx* c = log2_default_ctx();
    if (!c) return 0;
    std::lock_guard<std::mutex> lk(c->lock);
    log_syslog_sink_close(c);
    // The reset must follow the close, because it zeroes the socket handle. With the state back at
    // 0, later writes return 0 without sending.
    c->syslog = log_syslog_sink{};
    return 0;
}

int syslog_write(int level, const char* tag, const char* line) {
    log2_ctx* c = log2_default_ctx();
    if (!c) return -1;
    std::lock_guard<std::mutex> lk(c->lock);
    return log_syslog_sink_write(c, level, tag, line);
}

// ---- binary UDP output -------------------------------------------------------

int log_bsv_udp_ctx_open(log2_ctx* ctx, const char* url) {
    // the output itself belongs to the binary record log
    const log2_bin_outputs* outs = log2_bin_outputs_get();
    // The new output is opened before the old one is closed, so a failed open leaves the old one
    // in use.
    void* out = outs != nullptr && url != nullptr ? outs->udp_open(url) : nullptr;
    if (out == nullptr) return -1;
    log_bsv_udp_ctx_close(ctx);
    ctx->bsv.out = out;
    ctx->bsv.ops = outs;
    // The lock is taken only now, for the URL, so that the outputs' open and close calls run
    // without it.
    std::lock_guard<std::mutex> lk(ctx->lock);
    ctx->bsv.url.assign(url, strnlen(url, SYSLOG_URL_MAX));
    return 0;
}

void log_bsv_udp_ctx_close(log2_ctx* ctx) {
    // The fields are emptied before the close, so a second call finds null and does nothing. The
    // stored operations are used rather than the installed ones, so an output is closed by the set
    // that opened it.
    void* out = std::exchange(ctx->bsv.out, nullptr);
    const log2_bin_outputs* outs = std::exchange(ctx->bsv.ops, nullptr);
    if (out != nullptr) outs->udp_close(out);
}
