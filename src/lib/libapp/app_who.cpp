// The shell's view of who is connected: show sessions, status, bans,
// passive and tls, and the kick, ban and unban commands.
#include "libapp/app_who.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libftpd/ftpd.h"
#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_session.h"
#include "libftpd/ftpd_who.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_util.h"
#include "libpal/tframe/app_frame.h"
#include "libpwd/ipcheck.h"
#include "libdbg/dbg_http.h"
#include "libsh/libsh.h"
#include "libssl/ssl.h"

namespace {

constexpr char kKickUsage[] =
    "kick ID             end the session of that number (show sessions)\n"
    "kick user NAME      end every session logged in as NAME\n"
    "kick ip ADDRESS     end every session from ADDRESS\n"
    "The sessions get 421 and end at once; a running transfer is aborted.\n";
constexpr char kBanUsage[] =
    "ban ADDRESS [MINUTES]  refuse logins from ADDRESS for MINUTES (default: the lock time)\n";
constexpr char kUnbanUsage[] = "unban ADDRESS          lift the lock of ADDRESS (manual or after failed logins)\n";

// The attribute lets the compiler check the arguments against the format: fmt is parameter 2 and
// the values begin at 3.
void appendf(std::string* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* s, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would need, not what it stored. One call
    // therefore adds at most 1023 bytes: for a text of 1500 the first 1023 are appended, and on an
    // error nothing is.
    if (n > 0) s->append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

char* dup(const std::string& s) { return app_text_dup(s.c_str()); }

// Texts from clients (user names, paths) reach the operator's terminal in
// the safe form of every log (str_escape: control characters, C1 controls
// and what is not UTF-8 as \xNN), and blanks become "?": one session stays
// one line of fields.
std::string clean(const std::string& s) {
    // The escaping runs first and the blanks are replaced in its result, so "my file" becomes
    // "my?file". An empty text becomes "-", which keeps the field from looking cut off after its
    // equals sign.
    std::string out = str_escape(s);
    for (char& c : out)
        if (c == ' ') c = '?';
    return out.empty() ? "-" : out;
}

std::string host_port(const std::string& addr, int port) {
    // A colon inside the address means IPv6, which needs brackets to keep the port apart; an
    // address that already has them is left alone. The search also guards front(), which must not
    // be called on an empty string.
    if (addr.find(':') != std::string::npos && addr.front() != '[') return "[" + addr + "]:" + std::to_string(port);
    return addr + ":" + std::to_string(port);
}

char* sessions_get() {
    std::vector<ftp_who_row> rows;
    // The rows are collected first and formatted afterwards from this local copy.
    ftp_who_list(&rows);
    std::string s;
    for (const ftp_who_row& r : rows) {
        char since[64] = "";
        // Milliseconds are split into seconds and microseconds: 1500 becomes 1 s and 500000 us.
        os_timeval tv{r.since_ms / 1000, (r.since_ms % 1000) * 1000};
        (void)os_time_str_at(0, &tv, since, sizeof since);
        appendf(&s, "%" PRIu64 " user=%s addr=%s since=\"%s\" idle=%" PRIu64 "s tls=\"%s\" cmd=%s", r.id,
                clean(r.user).c_str(), host_port(r.addr, r.port).c_str(), since, r.idle_ms / 1000, r.tls.c_str(),
                clean(r.cmd).c_str());
        // The transfer fields appear only while a transfer runs, so a reader of the line must not
        // count on them being there.
        if (r.xfer != FTP_WHO_NONE)
            appendf(&s, " xfer=%s file=%s done=%" PRIu64 " total=%" PRIu64 " rate=%" PRIu64 "B/s",
                    r.xfer == FTP_WHO_UPLOAD ? "up" : "down", clean(r.file).c_str(), r.done, r.total, r.rate);
        if (r.kicked) s += " ending";
        s += "\n";
    }
    return dup(s);
}

char* bans_get() {
    std::vector<ipcheck_lock> locks;
    ipcheck_locks(&locks);
    std::string s;
    // The time left is rounded up, so a lock with 1 ms to go shows 1s rather than 0s, and 1001 ms
    // shows 2s.
    for (const ipcheck_lock& l : locks)
        appendf(&s, "%s %s fails=%d left=%" PRIu64 "s\n", l.ip.c_str(), l.manual ? "manual" : "failed-logins", l.fails,
                (l.left_ms + 999) / 1000);
    return dup(s);
}

char* passive_get() {
    std::string s;
    appendf(&s, "range=%d-%d\n", ftpd_conf.passive_begin_port, ftpd_conf.passive_end_port);
    std::vector<ftp_who_row> rows;
    // Both loops below walk this one list, so in_use matches the number of port lines printed
    // under it.
    ftp_who_list(&rows);
    int used = 0;
    for (const ftp_who_row& r : rows)
        if (r.pasv_port != 0) used++;
    appendf(&s, "in_use=%d\n", used);
    for (const ftp_who_row& r : rows)
        if (r.pasv_port != 0)
            appendf(&s, "port=%d session=%" PRIu64 " user=%s\n", r.pasv_port, r.id, clean(r.user).c_str());
    return dup(s);
}

char* tls_get() {
    std::string s;
    ssl_cert_info ci{};
    // tls_conf may be null, and the test in front keeps the library call from seeing that. The
    // handshake totals further down are printed with or without a certificate.
    if (tls_conf != nullptr && ssl_srv_conf_cert(tls_conf, &ci) == 0)
        appendf(&s, "subject=%s\nnames=%s\nexpires=%s UTC\n", ci.subject, ci.names, ci.not_after);
    else
        s += "no certificate in force\n";
    long entries = 0, bound = 0;
    if (tls_conf != nullptr && ssl_srv_conf_cache(tls_conf, &entries, &bound) == 0)
        appendf(&s, "session cache entries=%ld max=%ld\n", entries, bound);
    ftp_who_totals t;
    ftp_who_sum(&t);
    // Slot 0 of the handshake counters is TLSv1.2 and slot 1 is TLSv1.3, the same order
    // prometheus_text relies on.
    appendf(&s, "handshakes TLSv1.2=%" PRIu64 " TLSv1.3=%" PRIu64 " failed=%" PRIu64 "\n", t.tls_handshakes[0],
            t.tls_handshakes[1], t.tls_failures);
    return dup(s);
}

bool parse_u64(const char* text, uint64_t* out) {
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
    // first character has to be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would
    // otherwise refuse a good number. "12x" is refused by the end pointer, and out is written only
    // on success.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

bool wants_help(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], "-h") == 0; }

int fn_kick(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    uint64_t id = 0;
    // Stays -1 when no form of the command matches, which leads to the usage text; "kick -h" takes
    // that way too, because "-h" is no number.
    int n = -1;
    if (argc == 2 && parse_u64(argv[1], &id))
        n = ftp_who_kick_id(id);
    else if (argc == 3 && std::strcmp(argv[1], "user") == 0)
        n = ftp_who_kick_user(argv[2]);
    else if (argc == 3 && std::strcmp(argv[1], "ip") == 0)
        n = ftp_who_kick_addr(argv[2]);
    if (n < 0) {
        ctx->out_printf(ctx->out, "%s", kKickUsage);
        return wants_help(argc, argv) ? 0 : -1;
    }
    ctx->out_printf(ctx->out, "kicked %d session%s\n", n, n == 1 ? "" : "s");
    // A well-formed kick that found no session prints "kicked 0 sessions" and returns -1, so a
    // caller can tell that nothing was ended.
    return n > 0 ? 0 : -1;
}

int fn_ban(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    uint64_t minutes = 0;
    // The help test has to be here: "ban -h" has two words and would otherwise pass "-h" on as an
    // address. Leaving out MINUTES and giving 0 are the same thing, since minutes starts at 0.
    if (wants_help(argc, argv) || argc < 2 || argc > 3 || (argc == 3 && !parse_u64(argv[2], &minutes))) {
        ctx->out_printf(ctx->out, "%s", kBanUsage);
        return wants_help(argc, argv) ? 0 : -1;
    }
    // The cap is applied before the cast, because a value above the int64_t range would turn
    // negative.
    if (ipcheck_ban(argv[1], static_cast<int64_t>(minutes > 1000000000 ? 1000000000 : minutes)) != 0) {
        ctx->out_printf(ctx->out, "error: %s cannot be locked\n", argv[1]);
        return -1;
    }
    ZL_LOG(LOG2_INFO, "tag", "address [%s] locked out by the operator\n", argv[1]);
    ctx->out_printf(ctx->out, "%s locked\n", argv[1]);
    return 0;
}

int fn_unban(dbgsh_srv_ctx* ctx, int argc, char** argv) {
    if (argc != 2 || wants_help(argc, argv)) {
        ctx->out_printf(ctx->out, "%s", kUnbanUsage);
        return wants_help(argc, argv) ? 0 : -1;
    }
    // A result of 0 means there was no lock to lift, which is reported as a failure of the
    // command.
    if (ipcheck_unban(argv[1]) == 0) {
        ctx->out_printf(ctx->out, "%s was not locked\n", argv[1]);
        return -1;
    }
    ZL_LOG(LOG2_INFO, "tag", "address [%s] unlocked by the operator\n", argv[1]);
    ctx->out_printf(ctx->out, "%s unlocked\n", argv[1]);
    return 0;
}

// These entries live for the whole process, as app_who_register hands their addresses to the
// shell's registry. Each getter returns a text made by dup.
rvar g_sessions_var = {"sessions", "The FTP sessions: id, user, client, since, idle, TLS, command, transfer",
                       sessions_get};
rvar g_bans_var = {"bans", "Addresses locked out of logins (manual and after failed logins)", bans_get};
rvar g_passive_var = {"passive", "The passive port range and the ports in use by session", passive_get};
rvar g_tls_var = {"tls", "The certificate in force and the TLS handshakes by version", tls_get};
fvar g_kick_fn = {"kick", "End FTP sessions: kick ID, kick user NAME, kick ip ADDRESS", fn_kick};
fvar g_ban_fn = {"ban", "Lock an address out of logins: ban ADDRESS [MINUTES]", fn_ban};
fvar g_unban_fn = {"unban", "Lift the lock of an address: unban ADDRESS", fn_unban};

// --- the Prometheus text exposition -----------------------------------------

int64_t g_start_ms = 0;       // wall clock at registration
int64_t g_start_mono_ms = 0;  // monotonic clock at registration

// Descriptors open in the process (entries of /proc/self/fd less the one
// the count itself holds); -1 when unknown.
int64_t open_fds() {
    int err = 0;
    os_dir* d = os_dir_open("/proc/self/fd", &err);
    if (d == nullptr) return -1;
    int64_t n = 0;
    os_dir_entry e{};
    // The two directory links "." and ".." are no descriptors and are left out of the count.
    while (os_dir_read(d, &e) == 1)
        if (std::strcmp(e.name, ".") != 0 && std::strcmp(e.name, "..") != 0) n++;
    (void)os_dir_close(d);
    // Reading the directory takes a descriptor of its own, which is listed as well: 12 entries
    // mean 11 others. A count of 0 is returned as it is, so that it cannot turn into the -1 for
    // unknown.
    return n > 0 ? n - 1 : n;
}

// Resident memory in bytes (/proc/self/statm); -1 when unknown.
int64_t resident_bytes() {
    const int fd = os_file_open("/proc/self/statm", OS_FILE_READ, 0);
    if (fd < 0) return -1;
    // The zeroed buffer and the byte held back from the read keep the text terminated for sscanf.
    char buf[128] = {};
    const int64_t n = os_file_read(fd, buf, sizeof buf - 1);
    (void)os_file_close(fd);
    unsigned long long size = 0, rss = 0;
    if (n <= 0 || std::sscanf(buf, "%llu %llu", &size, &rss) != 2) return -1;
    // The second number of statm is the resident size in pages: 2500 pages of 4096 bytes give
    // 10240000.
    return static_cast<int64_t>(rss * os_mem_page_size());
}

// The HELP and TYPE lines must come before the samples of their metric and only once per name, so
// call this once and then append all samples of that name.
void metric(std::string* s, const char* name, const char* type, const char* help) {
    appendf(s, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// Label values are escaped as the format asks (backslash, quote, line feed).
std::string label_value(const char* v) {
    std::string out;
    for (const char* p = v; *p != 0; p++) {
        if (*p == '\\' || *p == '"') out.push_back('\\');
        // A raw line feed would end the sample in the middle of its label, so it is written as a
        // backslash and an n. A quote gets a backslash in front: a"b becomes a\"b.
        if (*p == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(*p);
    }
    return out;
}

// Builds the whole page on each call. The counters come from one ftp_who_sum at the top, while the
// cache, descriptor, thread and memory figures are read as their lines are written. A figure that
// cannot be had is left out together with its HELP and TYPE lines, so -1 never shows up as a
// value.
std::string prometheus_text() {
    ftp_who_totals t;
    ftp_who_sum(&t);
    std::vector<ipcheck_lock> locks;
    ipcheck_locks(&locks);
    std::string s;
    s.reserve(8192);
    metric(&s, "zeld_sessions_open", "gauge", "FTP sessions connected now.");
    appendf(&s, "zeld_sessions_open %" PRIu64 "\n", t.sessions_open);
    metric(&s, "zeld_sessions_total", "counter", "FTP sessions since the start.");
    appendf(&s, "zeld_sessions_total %" PRIu64 "\n", t.sessions_total);
    metric(&s, "zeld_logins_total", "counter", "Logins by result.");
    appendf(&s, "zeld_logins_total{result=\"ok\"} %" PRIu64 "\nzeld_logins_total{result=\"failed\"} %" PRIu64 "\n",
            t.logins_ok, t.logins_failed);
    metric(&s, "zeld_locked_addresses", "gauge", "Client addresses locked out of logins now.");
    appendf(&s, "zeld_locked_addresses %zu\n", locks.size());
    metric(&s, "zeld_transfer_bytes_total", "counter", "Bytes of file transfers by direction.");
    appendf(&s, "zeld_transfer_bytes_total{direction=\"in\"} %" PRIu64 "\n", t.bytes_in);
    appendf(&s, "zeld_transfer_bytes_total{direction=\"out\"} %" PRIu64 "\n", t.bytes_out);
    metric(&s, "zeld_transfers_open", "gauge", "File transfers running now.");
    appendf(&s, "zeld_transfers_open %" PRIu64 "\n", t.transfers_open);
    metric(&s, "zeld_transfers_total", "counter", "Ended file transfers by direction and result.");
    // The counters are indexed by direction, then by result with 0 for ok and 1 for failed. All
    // four samples are written even at zero, so the series exist from the first scrape.
    for (int d : {FTP_WHO_UPLOAD, FTP_WHO_DOWNLOAD})
        for (int k = 0; k < 2; k++)
            appendf(&s, "zeld_transfers_total{direction=\"%s\",result=\"%s\"} %" PRIu64 "\n",
                    d == FTP_WHO_UPLOAD ? "upload" : "download", k == 0 ? "ok" : "failed", t.xfers[d][k]);
    metric(&s, "zeld_replies_total", "counter", "FTP replies by class.");
    // The index is the first digit of the reply code, so 226 counts under "2xx"; slot 0 is not
    // exported.
    for (int c = 1; c <= 5; c++) appendf(&s, "zeld_replies_total{class=\"%dxx\"} %" PRIu64 "\n", c, t.replies[c]);
    metric(&s, "zeld_tls_handshakes_total", "counter", "TLS handshakes of control connections by version.");
    appendf(&s, "zeld_tls_handshakes_total{version=\"1.2\"} %" PRIu64 "\n", t.tls_handshakes[0]);
    appendf(&s, "zeld_tls_handshakes_total{version=\"1.3\"} %" PRIu64 "\n", t.tls_handshakes[1]);
    metric(&s, "zeld_tls_handshake_failures_total", "counter", "Failed TLS handshakes of control connections.");
    appendf(&s, "zeld_tls_handshake_failures_total %" PRIu64 "\n", t.tls_failures);
    long entries = 0, bound = 0;
    if (tls_conf != nullptr && ssl_srv_conf_cache(tls_conf, &entries, &bound) == 0) {
        metric(&s, "zeld_tls_session_cache_entries", "gauge", "TLS sessions held in the session-ID cache now.");
        appendf(&s, "zeld_tls_session_cache_entries %ld\n", entries);
        metric(&s, "zeld_tls_session_cache_max", "gauge", "The bound of the TLS session-ID cache.");
        appendf(&s, "zeld_tls_session_cache_max %ld\n", bound);
    }
    metric(&s, "zeld_passive_ports_in_use", "gauge", "Passive data ports listening now.");
    appendf(&s, "zeld_passive_ports_in_use %" PRIu64 "\n", t.pasv_in_use);
    metric(&s, "zeld_commands_total", "counter", "FTP commands by name (other: words that are no command).");
    // rows that differ only in Telnet control bytes in front (ABOR after an
    // interrupt) are one command
    std::map<std::string, uint64_t> by_name;
    // The last slot counts the words that are no command, so the loop stops before it and it is
    // added as "other" below. A null name marks the end of a command table shorter than the array.
    for (int i = 0; i < FTP_WHO_CMDS - 1; i++) {
        const char* name = ftp_cmd_table_name(i);
        if (name == nullptr) break;
        std::string printable;
        for (const char* p = name; *p != 0; p++)
            if (*p > 0x20 && *p < 0x7f) printable.push_back(*p);
        // Adding instead of assigning merges rows whose names become equal. Two samples with the
        // same label would break the format, and the map gives each name one line, in sorted
        // order.
        by_name[printable] += t.cmds[i];
    }
    by_name["other"] += t.cmds[FTP_WHO_CMDS - 1];
    for (const auto& [name, n] : by_name)
        appendf(&s, "zeld_commands_total{command=\"%s\"} %" PRIu64 "\n", label_value(name.c_str()).c_str(), n);
    if (const int64_t fds = open_fds(); fds >= 0) {
        metric(&s, "zeld_process_open_fds", "gauge", "Open file descriptors of the process.");
        appendf(&s, "zeld_process_open_fds %" PRId64 "\n", fds);
    }
    if (const int threads = os_proc_thread_count(); threads >= 0) {
        metric(&s, "zeld_process_threads", "gauge", "Threads of the process.");
        appendf(&s, "zeld_process_threads %d\n", threads);
    }
    if (const int64_t rss = resident_bytes(); rss >= 0) {
        metric(&s, "zeld_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
        appendf(&s, "zeld_process_resident_memory_bytes %" PRId64 "\n", rss);
    }
    metric(&s, "zeld_start_time_seconds", "gauge", "Start of the process, seconds since the epoch.");
    // Milliseconds become seconds with three decimals: 1700000000123 is written as 1700000000.123.
    appendf(&s, "zeld_start_time_seconds %.3f\n", static_cast<double>(g_start_ms) / 1000.0);
    metric(&s, "zeld_uptime_seconds", "gauge", "Seconds since the start of the process.");
    // The uptime is a difference of the monotonic clock, so setting the system time does not make
    // it jump; only the start time above uses the wall clock.
    appendf(&s, "zeld_uptime_seconds %.3f\n", static_cast<double>(os_get_mono_ms() - g_start_mono_ms) / 1000.0);
    metric(&s, "zeld_build_info", "gauge", "The build of the running zeld (always 1).");
    // The value is a constant 1 and the information sits in the label; a missing version gives an
    // empty label rather than a null pointer for label_value to read.
    appendf(&s, "zeld_build_info{version=\"%s\"} 1\n", label_value(g_app.app_ver != nullptr ? g_app.app_ver : "").c_str());
    return s;
}

}  // namespace

// The short form of the totals on a single line, for which the locks are fetched just to be
// counted. The text comes from dup, as with the getters above.
char* app_who_status() {
    ftp_who_totals t;
    ftp_who_sum(&t);
    std::vector<ipcheck_lock> locks;
    ipcheck_locks(&locks);
    std::string s;
    appendf(&s,
            "sessions=%" PRIu64 " sessions_total=%" PRIu64 " transfers=%" PRIu64 " bytes_in=%" PRIu64
            " bytes_out=%" PRIu64 " logins_ok=%" PRIu64 " logins_failed=%" PRIu64 " locked=%zu\n",
            t.sessions_open, t.sessions_total, t.transfers_open, t.bytes_in, t.bytes_out, t.logins_ok,
            t.logins_failed, locks.size());
    return dup(s);
}

int app_who_register() {
    // Both clocks are read before prometheus_text is handed to the web page, since that function
    // computes the start time and the uptime from them. They mark this call, so it belongs early
    // in the start.
    g_start_ms = os_get_ms();
    g_start_mono_ms = os_get_mono_ms();
    debug_http_set_prometheus(prometheus_text);
    // The first refusal ends the registration with -1; what was added before it is not taken back
    // here.
    for (rvar* v : {&g_sessions_var, &g_bans_var, &g_passive_var, &g_tls_var})
        if (libsh_rvar_add(v) != 0) return -1;
    for (fvar* f : {&g_kick_fn, &g_ban_fn, &g_unban_fn})
        if (libsh_fvar_add(f) != 0) return -1;
    // The aliases come last, when the functions they call are registered. They let the operator
    // type "kick 7" instead of "call kick 7".
    if (alias_set("kick", "call kick") != 0 || alias_set("ban", "call ban") != 0 ||
        alias_set("unban", "call unban") != 0)
        return -1;
    return 0;
}
