// The transfer log: the xferlog line of each transfer and its file.
#include "libftpd/ftpd_xferlog.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_session.h"
#include "liblog/log2.h"
#include "liblog/log_file.h"
#include "libpal/string/str_util.h"

namespace {

// The open transfer log, or null. Replaced only while no session runs
// (start and stop); the line file serialises its own writes.
std::mutex g_mu;
flog* g_file = nullptr;

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One field of the line from client text: a blank would split it, so it
// becomes "_"; control characters would forge a line and are escaped as in
// every log (str_escape). An empty field is "_" too. Cut to keep the line
// within its buffer.
std::string field(const char* s, size_t max) {
    std::string out(max + 1, '\0');
    size_t len = 0;
    (void)str_escape_append(out.data(), out.size(), &len, s != nullptr ? s : "");
    out.resize(len);
    for (char& c : out)
        if (c == ' ') c = '_';
    return out.empty() ? "_" : out;
}

// The address without the brackets of an IPv6 literal.
std::string host_of(const char* h) {
    std::string out;
    for (; h != nullptr && *h != '\0'; h++)
        if (*h != '[' && *h != ']') out += *h;
    return out.empty() ? "0.0.0.0" : field(out.c_str(), 64);
}

}  // namespace

size_t ftp_xferlog_format(const ftp_xferlog_rec* rec, char* out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    out[0] = '\0';
    if (rec == nullptr) return 0;
    const os_date_time& t = rec->end;
    const char* day = kDays[t.wday % 7];
    const char* month = kMonths[(t.month >= 1 && t.month <= 12) ? t.month - 1 : 0];
    // whole seconds, a transfer shorter than one counts as one (readers
    // divide by it)
    const int64_t secs = rec->elapsed_ms > 1000 ? (rec->elapsed_ms + 500) / 1000 : 1;
    const std::string path = field(rec->path, 3000), user = field(rec->user, 256);
    int n = std::snprintf(out, size, "%s %s %2u %02u:%02u:%02u %u %" PRId64 " %s %" PRId64 " %s %c _ %c %c %s ftp 0 * %c\n",
                          day, month, t.day, t.hour, t.minute, t.second, t.year, secs, host_of(rec->host).c_str(),
                          rec->bytes < 0 ? 0 : rec->bytes, path.c_str(), rec->ascii ? 'a' : 'b',
                          rec->upload ? 'i' : 'o', rec->anonymous ? 'a' : 'r', user.c_str(),
                          rec->complete ? 'c' : 'i');
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    if (static_cast<size_t>(n) >= size) {
        // cut, but still one line
        if (size < 2) {
            out[0] = '\0';
            return 0;
        }
        out[size - 2] = '\n';
        out[size - 1] = '\0';
        return size - 1;
    }
    return static_cast<size_t>(n);
}

int ftpd_xferlog_open(const char* path) {
    ftpd_xferlog_close();
    if (path == nullptr || path[0] == '\0') return 0;
    // flog_open logs the path and the reason of a failure
    flog* f = flog_open(path, 0, 0);
    if (f == nullptr) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    g_file = f;
    return 0;
}

void ftpd_xferlog_close() {
    flog* f = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        f = g_file;
        g_file = nullptr;
    }
    flog_close(f);
}

int ftpd_xferlog_reopen(char* why, size_t size) {
    if (why != nullptr && size != 0) why[0] = '\0';
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_file == nullptr) return 0;
    char reason[512];
    if (flog_reopen(g_file, reason, sizeof reason) == 0) return 0;
    if (why != nullptr && size != 0) std::snprintf(why, size, "xferlog_file %s", reason);
    return -1;
}

void ftp_xferlog(const ftp_session* ctx, const char* path, bool upload, int64_t bytes, int64_t start_us,
                 bool complete) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_file == nullptr) return;
    ftp_xferlog_rec rec{};
    (void)os_localtime_get(&rec.end);
    rec.elapsed_ms = (os_get_mono_us() - start_us) / 1000;
    rec.host = ctx->peer_addr;
    rec.bytes = bytes;
    rec.path = path;
    rec.ascii = ctx->ascii != 0;
    rec.upload = upload;
    rec.anonymous = ctx->account == nullptr && (ftpd_conf.user == nullptr || ftpd_conf.user[0] == '\0');
    rec.user = ctx->user != nullptr ? ctx->user : "anonymous";
    rec.complete = complete;
    char line[4096];
    const size_t n = ftp_xferlog_format(&rec, line, sizeof line);
    if (n > 0) (void)flog_write(g_file, line, n);
}
