// The text log file of the log core and the size-limited line file.
#include "liblog/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "liblog/log2_ctx.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"

namespace {

constexpr size_t PATH_MAX_LEN = 4095;
constexpr size_t DIR_MAX_LEN = 2047;

// True when the path no longer leads to the open file: it was removed, or
// renamed away and something else took the name. A path that cannot be
// looked at (a folder the account served as after the start may not enter)
// keeps the open file.
bool file_was_moved(FILE* f, const std::string& path) {
    os_file_stat open_st{}, path_st{};
    if (os_file_fstat(fileno(f), &open_st) != 0) return false;
    int rc = os_file_stat_path(path.c_str(), &path_st);
    if (rc == -ENOENT || rc == -ENOTDIR) return true;
    if (rc != 0) return false;
    return path_st.dev != open_st.dev || path_st.ino != open_st.ino;
}

bool write_all(FILE* f, const char* s, size_t n) { return n == 0 || std::fwrite(s, 1, n, f) == n; }

// Modes of what the log writes: the log and capture files 0640 (readable
// by the group of administrators), a private line file 0600, a missing
// folder 0750.
constexpr uint32_t LOG_FILE_PERM = 0640;
constexpr uint32_t LOG_PRIVATE_PERM = 0600;
constexpr uint32_t LOG_DIR_PERM = 0750;

// Opens a log stream, 'a' at the end of what is there or 'w' emptied. The
// path is opened without following a symlink in its last component and only
// when the file is a plain file of our own (os_file_open_own), so that a
// link planted by another user cannot turn the log onto a file of theirs or
// of root. The stream can always be read back (halve_if_full). Null with
// -errno in *err on failure.
FILE* open_log_stream(const char* path, char mode, uint32_t perm, int* err) {
    int fd = os_file_open_own(path, OS_FILE_RDWR | (mode == 'a' ? OS_FILE_APPEND : OS_FILE_TRUNC), perm, LOG_DIR_PERM);
    if (fd < 0) {
        if (err) *err = fd;
        return nullptr;
    }
    FILE* f = fdopen(fd, mode == 'a' ? "a+" : "w+");  // fdopen never truncates
    if (!f) {
        if (err) *err = -ENOMEM;
        (void)os_file_close(fd);
    }
    return f;
}

// The reason text of a failed open_log_stream.
std::string open_error(const char* path, int err) {
    char buf[128];
    return std::string("[") + path + "]: " + os_file_own_error_str(err, buf, sizeof buf);
}

// Makes room for a record of `incoming` bytes in a file bounded by max_size
// (0: no bound): when the record would take the file past max_size, the file
// keeps only its newer half, the last max_size / 2 bytes from their first
// line feed on, so that it starts with a whole line and never grows past its
// bound. Works on the open descriptor only: the name may meanwhile name
// something else. The stream is positioned at its end in every case.
int halve_if_full(FILE* f, uint64_t max_size, size_t incoming) {
    if (max_size == 0 || std::fflush(f) != 0) return 0;
    const int fd = fileno(f);
    os_file_stat st{};
    if (os_file_fstat(fd, &st) != 0 || st.size < 0 || static_cast<uint64_t>(st.size) + incoming <= max_size) return 0;
    const size_t keep = static_cast<size_t>(max_size / 2);
    std::vector<char> tail;
    try {
        tail.resize(keep);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    int64_t n = os_file_pread(fd, tail.data(), keep, st.size - static_cast<int64_t>(keep));
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    const char* lf = static_cast<const char*>(std::memchr(tail.data(), '\n', got));
    size_t from = lf ? static_cast<size_t>(lf - tail.data()) + 1 : got;
    if (os_file_ftruncate(fd, 0) != 0) return 0;
    std::fseek(f, 0, SEEK_SET);
    write_all(f, tail.data() + from, got - from);
    std::fflush(f);
    std::fseek(f, 0, SEEK_END);
    return 0;
}

// Serialises opening and closing of log files, which take the context lock
// only in steps (the capture output is opened and closed without it).
std::mutex g_open_mu;

bool ends_with_pcap(const std::string& path) {
    const std::string_view ext = ".pcap";
    return path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

// Detaches the capture output (caller holds g_open_mu, not the context lock).
void capture_close(log2_ctx* ctx) {
    void* out = nullptr;
    const log2_bin_outputs* outs = nullptr;
    {
        std::lock_guard<std::mutex> lk(ctx->lock);
        out = ctx->file.capture;
        outs = ctx->file.capture_ops;
        ctx->file.capture = nullptr;
        ctx->file.capture_ops = nullptr;
        if (out) ctx->file.kind = 2;
    }
    if (out) outs->capture_close(out);
}

}  // namespace

// ---- text log file ---------------------------------------------------------

void log_file_capture_close(log2_ctx* ctx) {
    std::lock_guard<std::mutex> olk(g_open_mu);
    capture_close(ctx);
}

int log_file_ctx_open(log2_ctx* ctx, const char* path) {
    std::lock_guard<std::mutex> olk(g_open_mu);
    capture_close(ctx);
    std::string full;
    char mode;
    uint64_t max_size;
    {
        std::lock_guard<std::mutex> lk(ctx->lock);
        log_file_sink_close(ctx);
        log_file_sink& s = ctx->file;
        s.pending.clear();
        if (!path || !*path) return -1;
        full = (path[0] == '/' || s.dir.empty()) ? std::string(path) : s.dir + '/' + path;
        if (full.size() > PATH_MAX_LEN) full.resize(PATH_MAX_LEN);
        mode = s.mode;
        max_size = s.max_size;
        if (s.hold) {
            // only recorded: log_file_start opens it in the serving process
            s.pending = full;
            char norm[PATH_MAX_LEN + 1];
            os_path_norm(full.c_str(), norm, sizeof norm);
            s.path = norm;
            return 0;
        }
        if (!ends_with_pcap(full)) return log_file_sink_open(ctx, full.c_str());
    }
    // The capture writer logs its own failures: it is made without the lock.
    const log2_bin_outputs* outs = log2_bin_outputs_get();
    void* out = outs ? outs->capture_open(full.c_str(), mode == 'a', max_size) : nullptr;
    if (!out) {
        log2_dbg_printf("bsvf_pcap_file %s err\n", full.c_str());
        std::lock_guard<std::mutex> lk(ctx->lock);
        ctx->file.error = "[" + full + "]: the capture file cannot be opened";
        return -1;
    }
    std::lock_guard<std::mutex> lk(ctx->lock);
    ctx->file.capture = out;
    ctx->file.capture_ops = outs;
    ctx->file.kind = 1;
    char norm[PATH_MAX_LEN + 1];
    os_path_norm(full.c_str(), norm, sizeof norm);
    ctx->file.path = norm;
    return 0;
}

int log_file_sink_open(log2_ctx* ctx, const char* full) {
    log_file_sink& s = ctx->file;
    int err = 0;
    s.file = open_log_stream(full, s.mode, LOG_FILE_PERM, &err);
    if (!s.file) {
        s.error = open_error(full, err);
        log2_dbg_printf("fopen %s err\n", full);
        return -1;
    }
    s.kind = 2;
    char norm[PATH_MAX_LEN + 1];
    os_path_norm(full, norm, sizeof norm);
    s.path = norm;
    return 0;
}

int log_file_sink_set_dir(log2_ctx* ctx, const char* dir) {
    // the folder is made when a file is opened in it, by the serving process
    std::string d(dir ? dir : "");
    if (d.size() > DIR_MAX_LEN) d.resize(DIR_MAX_LEN);
    ctx->file.dir = d;
    return 0;
}

int log_file_sink_set_mode(log2_ctx* ctx, const char* mode) {
    if (mode && (std::strcmp(mode, "a") == 0 || std::strcmp(mode, "w") == 0)) {
        ctx->file.mode = mode[0];
        return 0;
    }
    log2_dbg_printf("mode %s err\n", mode ? mode : "");
    return -1;
}

int log_file_sink_set_size(log2_ctx* ctx, uint64_t bytes) {
    ctx->file.max_size = bytes > LOG_FILE_MIN_SIZE ? bytes : LOG_FILE_MIN_SIZE;
    if (ctx->file.capture) ctx->file.capture_ops->capture_size(ctx->file.capture, ctx->file.max_size);
    return 0;
}

int log_file_sink_close(log2_ctx* ctx) {
    if (ctx->file.file) {
        std::fclose(ctx->file.file);
        ctx->file.file = nullptr;
    }
    return 0;
}

int log_file_sink_write(log2_ctx* ctx, int level, const char* tag, const char* text, size_t len) {
    log_file_sink& s = ctx->file;
    if (!s.file) return -1;
    if (file_was_moved(s.file, s.path)) {
        // removed or renamed while open: start the file again
        std::fclose(s.file);
        s.file = open_log_stream(s.path.c_str(), 'a', LOG_FILE_PERM, nullptr);
        if (!s.file) return -1;
    }

    char header[LOG2_BUF_SIZE];
    char tbuf[40], tname[OS_THREAD_NAME_BUF];
    const char* upper = log_level_2_upper(level);
    int hn = std::snprintf(header, sizeof header, "%s %-5s %d --- [%s] %s ", os_time_str(2, tbuf, sizeof tbuf),
                           upper ? upper : log_level_2_str(level), os_getpid(),
                           os_thread_name_get(tname, sizeof tname), tag ? tag : "");
    size_t hlen = hn < 0 ? 0 : (static_cast<size_t>(hn) < sizeof header ? hn : sizeof header - 1);

    (void)halve_if_full(s.file, s.max_size, hlen + len);
    bool ok = write_all(s.file, header, hlen) && write_all(s.file, text, len) && std::fflush(s.file) == 0 &&
              !std::ferror(s.file);
    if (!ok) {
        log2_dbg_printf("log_file_write: fwrite error\n");
        std::fclose(s.file);
        s.file = open_log_stream(s.path.c_str(), 'a', LOG_FILE_PERM, nullptr);
        if (!s.file) return -1;
        ok = write_all(s.file, header, hlen) && write_all(s.file, text, len) && std::fflush(s.file) == 0 &&
             !std::ferror(s.file);
        if (!ok) {
            std::fclose(s.file);
            s.file = nullptr;
            return -1;
        }
    }
    return 0;
}

namespace {

// Runs one file operation on the default context under its lock.
template <typename Fn>
int with_default(Fn fn) {
    log2_ctx* c = log2_default_ctx();
    if (!c) return -1;
    std::lock_guard<std::mutex> lk(c->lock);
    return fn(c);
}

}  // namespace

int log_file_open(const char* path) {
    log2_ctx* c = log2_default_ctx();
    return c ? log_file_ctx_open(c, path) : -1;
}

int log_file_set_dir(const char* dir) {
    return with_default([&](log2_ctx* c) { return log_file_sink_set_dir(c, dir); });
}

int log_file_set_mode(const char* mode) {
    return with_default([&](log2_ctx* c) { return log_file_sink_set_mode(c, mode); });
}

int log_file_set_size(uint64_t bytes) {
    return with_default([&](log2_ctx* c) { return log_file_sink_set_size(c, bytes); });
}

int log_file_hold() {
    return with_default([](log2_ctx* c) {
        c->file.hold = true;
        return 0;
    });
}

int log_file_start(char* why, size_t size) {
    log2_ctx* c = log2_default_ctx();
    if (why && size) why[0] = '\0';
    if (!c) return -1;
    std::string path;
    {
        std::lock_guard<std::mutex> lk(c->lock);
        c->file.hold = false;
        path = c->file.pending;
        c->file.pending.clear();
        c->file.error.clear();
    }
    if (path.empty()) return 0;
    // the directory is already joined: open the full path as it stands
    if (log_file_ctx_open(c, path.c_str()) == 0) return 0;
    std::lock_guard<std::mutex> lk(c->lock);
    if (why && size) std::snprintf(why, size, "log file %s", c->file.error.c_str());
    return -1;
}

int log_file_close() {
    log2_ctx* c = log2_default_ctx();
    if (!c) return -1;
    log_file_capture_close(c);
    return with_default([&](log2_ctx* cc) { return log_file_sink_close(cc); });
}

int log_file_write(int level, const char* tag, const char* text, size_t len) {
    return with_default([&](log2_ctx* c) { return log_file_sink_write(c, level, tag, text, len); });
}

int log_file_reopen(char* why, size_t size) {
    if (why && size) why[0] = '\0';
    log2_ctx* c = log2_default_ctx();
    if (!c) return 0;
    std::lock_guard<std::mutex> olk(g_open_mu);
    std::string path;
    void* old_capture = nullptr;
    const log2_bin_outputs* outs = nullptr;
    uint64_t max_size = 0;
    {
        std::lock_guard<std::mutex> lk(c->lock);
        log_file_sink& s = c->file;
        if (s.hold || s.path.empty() || (!s.file && !s.capture)) return 0;
        path = s.path;
        if (s.file) {
            // a rotated file is reopened appending, whatever the start mode
            int err = 0;
            FILE* f = open_log_stream(path.c_str(), 'a', LOG_FILE_PERM, &err);
            if (!f) {
                if (why && size) std::snprintf(why, size, "log file %s", open_error(path.c_str(), err).c_str());
                return -1;
            }
            std::fclose(s.file);
            s.file = f;
            return 0;
        }
        old_capture = s.capture;
        outs = s.capture_ops;
        max_size = s.max_size;
    }
    // The capture writer takes the binary record log's hook: it is opened
    // and closed without the context lock. The one opened last receives the
    // records, so the old file is closed after the new one took over.
    void* fresh = outs->capture_open(path.c_str(), true, max_size);
    if (!fresh) {
        if (why && size) std::snprintf(why, size, "capture file [%s]: cannot be opened", path.c_str());
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(c->lock);
        c->file.capture = fresh;
    }
    outs->capture_close(old_capture);
    return 0;
}

// ---- size-limited line file ------------------------------------------------

struct flog {
    FILE* file = nullptr;
    uint32_t perm = LOG_FILE_PERM;
    std::string path;
    uint64_t max_size = 0;
    uint32_t flags = 0;
    int last_result = 0;
    std::mutex lock;
};

flog* flog_open(const char* path, uint64_t max_size, uint32_t flags) {
    if (!path) return nullptr;
    const uint32_t perm = (flags & FLOG_FLAG_PRIVATE) ? LOG_PRIVATE_PERM : LOG_FILE_PERM;
    int err = 0;
    FILE* f = open_log_stream(path, 'a', perm, &err);
    if (!f) {
        char buf[128];
        ZL_LOG(LOG2_ERR, "tag", "fopen %s error: %s\n", path, os_file_own_error_str(err, buf, sizeof buf));
        return nullptr;
    }
    auto* fl = new (std::nothrow) flog;
    if (!fl) {
        std::fclose(f);
        return nullptr;
    }
    fl->file = f;
    fl->perm = perm;
    fl->path = path;
    fl->max_size = max_size;
    fl->flags = flags;
    return fl;
}

int flog_write(flog* f, const char* text, size_t len) {
    if (!f || !text) return -1;
    std::lock_guard<std::mutex> lk(f->lock);
    char prefix[40] = "";
    size_t plen = 0;
    if (f->flags & FLOG_FLAG_TIME) {
        char tbuf[32];
        plen = static_cast<size_t>(std::snprintf(prefix, sizeof prefix, "%s ", os_time_str(0, tbuf, sizeof tbuf)));
        if (plen >= sizeof prefix) plen = sizeof prefix - 1;
    }
    auto put = [&] {
        if (f->file) (void)halve_if_full(f->file, f->max_size, plen + len);
        return f->file && write_all(f->file, prefix, plen) && write_all(f->file, text, len) &&
               std::fflush(f->file) == 0 && !std::ferror(f->file);
    };
    int result = static_cast<int>(plen + len);
    if (!put()) {
        if (f->file) std::fclose(f->file);
        f->file = open_log_stream(f->path.c_str(), 'a', f->perm, nullptr);
        if (!put()) result = -1;
    }
    f->last_result = result;
    return result;
}

int flog_printf(flog* f, const char* fmt, ...) {
    if (!f || !fmt) return -1;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    return flog_write(f, buf, len);
}

int flog_reopen(flog* f, char* why, size_t size) {
    if (why && size) why[0] = '\0';
    if (!f) return -1;
    std::lock_guard<std::mutex> lk(f->lock);
    int err = 0;
    FILE* fresh = open_log_stream(f->path.c_str(), 'a', f->perm, &err);
    if (!fresh) {
        if (why && size) std::snprintf(why, size, "%s", open_error(f->path.c_str(), err).c_str());
        return -1;
    }
    if (f->file) std::fclose(f->file);
    f->file = fresh;
    return 0;
}

void flog_close(flog* f) {
    if (!f) return;
    if (f->file) std::fclose(f->file);
    delete f;
}
