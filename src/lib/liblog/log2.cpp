// The log core: records, levels, flags, the console line, the last-lines
// buffer, control codes and configuration from the "log" section.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libconf/ini/conf.h"
#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "liblog/log2_ctx.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_util.h"

namespace {

// One row per level. `name` is the spelling that configuration accepts and log_level_2_str
// returns; `upper` is what log_level_2_upper returns.
struct level_info {
    const char* name;
    const char* upper;
    const char* colour;  // null: written without escape sequences
};

// Indexed by level minus LEVEL_MIN, so the row order is the numeric order: level 4 reads row 2,
// "warn". A new level needs its row at the matching place and LEVEL_MAX moved with it, since
// level_of checks only the range.
constexpr level_info LEVELS[] = {
    {"crit", "CRIT", "\x1b[01;07;31m"}, {"err", "ERROR", "\x1b[01;31m"}, {"warn", "WARN", "\x1b[01;33m"},
    {"noti", "NOTI", "\x1b[07;37m"},    {"info", "INFO", nullptr},       {"dbg", "DEBUG", "\x1b[36m"},
    {"verb", "VERB", "\x1b[32m"},
};
constexpr int LEVEL_MIN = 2;
constexpr int LEVEL_MAX = 8;
constexpr const char* COLOUR_RESET = "\x1b[0m";
constexpr const char* FILE_SIZE_KEY_TAG = "tag";
constexpr int LOG_FILE_SIZE_MIN_CONF = 2048;

// Returns null outside 2..8. Level numbers can come from a caller unchecked, so each user of the
// result has to handle null.
const level_info* level_of(int level) {
    if (level < LEVEL_MIN || level > LEVEL_MAX) return nullptr;
    return &LEVELS[level - LEVEL_MIN];
}

// The default context lives in static storage and is never destroyed, so a
// thread that still logs while the process shuts down never touches freed
// memory; log2_exit only closes its outputs and retires it.
alignas(log2_ctx) unsigned char g_default_storage[sizeof(log2_ctx)];
// Published with a release store only after the context is constructed, so the lock-free load in
// log2_default_ctx sees a complete object. Null before the first use and again after log2_exit.
std::atomic<log2_ctx*> g_default{nullptr};
std::mutex g_default_mu;
// States of the default context: created by the first log call (ON_DEMAND), claimed by the first
// log2_init_imp (INITIALISED), retired by log2_exit (EXITED). Nothing leaves EXITED, which keeps a
// late log call from building the context again.
enum { CTX_ABSENT, CTX_ON_DEMAND, CTX_INITIALISED, CTX_EXITED };
int g_default_state = CTX_ABSENT;  // guarded by g_default_mu

// Threshold and flags for records written after log2_exit: they go to
// standard output only.
std::atomic<int> g_exit_level{LOG2_DEFAULT_LEVEL};
// Both values are copied from the default context by log2_exit, so late records keep the
// configured threshold and prefixes.
std::atomic<uint32_t> g_exit_flags{LOG2_DEFAULT_FLAGS};

std::atomic<bool> g_dbg_on{false};
std::atomic<log2_record_fn> g_record_hook{nullptr};
std::atomic<const log2_bin_outputs*> g_bin_outputs{nullptr};

// Bounded text builder over a caller's buffer: appends are cut, never
// overflowed, and the text stays terminated.
struct text_buf {
    char* buf;
    size_t cap;
    size_t len = 0;

    // `c` must be at least 1, because the terminator is written at once.
    text_buf(char* b, size_t c) : buf(b), cap(c) { buf[0] = '\0'; }
    // One byte stays reserved for the terminator: with cap 8 the buffer is full at len 7.
    bool full() const { return len + 1 >= cap; }
    void add(const char* s, size_t n) {
        if (full()) return;
        if (n > cap - 1 - len) n = cap - 1 - len;
        std::memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void add(const char* s) { add(s, std::strlen(s)); }
    // A piece that does not fit is cut, and later appends then do nothing.
    void addf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (full()) return;
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(buf + len, cap - len, fmt, ap);
        va_end(ap);
        // After a formatting error the bytes behind `len` are unreliable, so the old end of the
        // text is restored.
        if (n < 0) {
            buf[len] = '\0';
            return;
        }
        // vsnprintf returns the length it wanted, not the length it stored. With cap 10 and len 4
        // there are 6 bytes left; a wanted length of 9 stores 5 characters, and len becomes 9, the
        // last position before the end.
        len += static_cast<size_t>(n) < cap - len ? static_cast<size_t>(n) : cap - 1 - len;
    }
    // Ends the text with exactly one line feed; a full buffer gives up its
    // last character for it.
    void end_line() {
        // With cap 8 and 7 characters stored, len drops to 6, the line feed goes to index 6 and
        // the terminator to index 7.
        if (len > 0 && buf[len - 1] == '\n') return;
        if (full()) --len;
        buf[len++] = '\n';
        buf[len] = '\0';
    }
};

// Accepts both separators: "src/a.cpp" gives "a.cpp". The result points into `path`, nothing is
// copied.
const char* base_name(const char* path) {
    const char* b = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

// Can still return null: the default context is gone after log2_exit, so callers must check.
log2_ctx* resolve(log2_ctx* ctx) { return ctx ? ctx : log2_default_ctx(); }

// Delivers one finished record to the outputs of a context. The context lock is held throughout,
// so lines of different threads do not mix and the last-lines buffer has the same order as the
// outputs. The hooks run under this lock too and must not log to the same context, which would
// wait for the lock already held.
void fan_out(log2_ctx* ctx, int level, const char* tag, const char* line, size_t len, const char* ftext,
             size_t flen) {
    std::lock_guard<std::mutex> lk(ctx->lock);
    // log2_print compared the level without the lock; the threshold may have been lowered since
    // then.
    if (level > ctx->level.load(std::memory_order_relaxed)) return;
    // The hooks and the file sink get this copy, cut at 255 characters, with a null tag turned
    // into an empty text.
    char tagbuf[256];
    std::snprintf(tagbuf, sizeof tagbuf, "%s", tag ? tag : "");

    log2_hook_fn hi = ctx->hook_info.load(), hw = ctx->hook_warn.load();
    // The hooks work only as a pair: with one of them unset neither is called. Levels 2 to 4 go to
    // the warning hook, 5 to 8 to the information hook.
    if (hi && hw) {
        if (level >= 2 && level <= 4)
            hw(level, tagbuf, line, static_cast<int>(len));
        else if (level >= 5 && level <= 8)
            hi(level, tagbuf, line, static_cast<int>(len));
    }
    // The escape sequences are written around the line and are not part of it, so the syslog sink
    // and the last-lines buffer get the text without colour.
    if (ctx->console_on.load()) {
        const level_info* li = level_of(level);
        const char* colour = (ctx->flags.load() & LOG2_FLAG_COLOUR) && li ? li->colour : nullptr;
        if (colour) std::fputs(colour, stdout);
        std::fwrite(line, 1, len, stdout);
        if (colour) std::fputs(COLOUR_RESET, stdout);
        std::fflush(stdout);
    }
    // The file sink gets the shorter text, which lacks the time, thread and source position
    // prefixes of the console line.
    if (ctx->file_on.load()) log_file_sink_write(ctx, level, tagbuf, ftext, flen);
    // Syslog can tell a missing tag from a given one, so null is passed on here instead of the
    // empty copy.
    if (ctx->syslog_on.load()) log_syslog_sink_write(ctx, level, tag ? tagbuf : nullptr, line);
    // Kept even when console, file and syslog are all off, so a crash report still has the recent
    // lines.
    log2_last_lines_add(ctx, line, len);
}

// An unknown name is reported on standard output and leaves the level as it was.
int set_level_name(log2_ctx* ctx, const char* name) {
    int lv = log_level_2_int(name);
    if (lv < 0) {
        std::printf("error: invalid level [%s]\n", name ? name : "");
        std::fflush(stdout);
        return -1;
    }
    ctx->level.store(lv);
    return 0;
}

const char* text_arg(void* value) { return value ? static_cast<const char*>(value) : ""; }
// The number travels in the pointer value itself; nothing is dereferenced.
long int_arg(void* value) { return static_cast<long>(reinterpret_cast<intptr_t>(value)); }

const char* hide_url(const std::string& url, char* out, size_t size) {
    return str_url_hide_password(url.c_str(), out, size);
}

// Sets the syslog target; the sender connects lazily on the first record.
int syslog_target_set(log2_ctx* ctx, const char* url) {
    char shown[STR_URL_BUFF_SIZE];
    // The argument is evaluated even when debug output is off, so `shown` is filled for the
    // failure message below.
    log2_dbg_printf("log_net_open [%s]\n", str_url_hide_password(url, shown, sizeof shown));
    str_url u;
    char ubuf[STR_URL_BUFF_SIZE];
    // Parsed only to reject a malformed URL before the current target is touched; the sink is
    // given the original text.
    if (str_url_parse(&u, ubuf, url) != 0) {
        ZL_LOG(LOG2_DBG, "tag", "url_parser %s failed\n", shown);
        return -1;
    }
    // Taken only after the failure record above: fan_out locks the same mutex, so logging to this
    // context while holding it would block.
    std::lock_guard<std::mutex> lk(ctx->lock);
    return log_syslog_sink_set(ctx, url);
}

// Closes the outputs of a context (binary UDP, syslog, file).
void close_outputs(log2_ctx* ctx) {
    // the hooks of the binary record log are removed without the lock
    log_bsv_udp_ctx_close(ctx);
    log_file_capture_close(ctx);
    std::lock_guard<std::mutex> lk(ctx->lock);
    // Cleared under the lock because log2_conf_dump reads it under the lock.
    ctx->bsv.url.clear();
    log_syslog_sink_close(ctx);
    // The reset must follow the close, which still needs the old state. Afterwards the dump shows
    // no syslog target.
    ctx->syslog = log_syslog_sink{};
    log_file_sink_close(ctx);
}

}  // namespace

namespace {

// The crash handler's view of the last lines (libpal asks through a hook).
size_t default_last_lines(char* out, size_t size) { return log2_get_last_lines(nullptr, out, size); }

}  // namespace

// Returns the default context, creating it on first use, or null after log2_exit. The usual case
// is a single atomic load; the mutex is taken only while no context is published.
log2_ctx* log2_default_ctx() {
    log2_ctx* c = g_default.load(std::memory_order_acquire);
    if (c) return c;
    std::lock_guard<std::mutex> lk(g_default_mu);
    if (g_default_state == CTX_EXITED) return nullptr;
    // Looked up again under the mutex: another thread may have built the context since the first
    // load, and a second construction would overwrite a live object.
    c = g_default.load(std::memory_order_relaxed);
    if (!c) {
        c = new (g_default_storage) log2_ctx;
        g_default_state = CTX_ON_DEMAND;
        g_default.store(c, std::memory_order_release);
        // From here on a crash report can fetch the last lines; log2_exit removes the hook.
        os_panic_set_last_lines(default_last_lines);
    }
    return c;
}

// A separate context on the heap, unlike the default one; log2_exit closes and deletes it. Null
// when the record cannot be allocated.
log2_ctx* log2_ctx_create() { return new (std::nothrow) log2_ctx; }

void log2_set_record_hook(log2_record_fn fn) { g_record_hook.store(fn); }

void log2_set_bin_outputs(const log2_bin_outputs* outs) { g_bin_outputs.store(outs); }

const log2_bin_outputs* log2_bin_outputs_get() { return g_bin_outputs.load(); }

namespace {

// The record itself: three 8 KiB texts on the stack. Kept out of log2_print so
// that a call its level filters out does not pay for (and, with stack-clash
// protection, probe) a frame of that size.
[[gnu::noinline]] int log2_emit(log2_ctx* c, uint32_t level, int lv, const char* tag, const char* file, int line,
                                const char* func, int saved_errno, const char* fmt, va_list ap) {
    const uint32_t flags = c ? c->flags.load(std::memory_order_relaxed) : g_exit_flags.load();

    char line_mem[LOG2_BUF_SIZE], file_mem[LOG2_BUF_SIZE], msg_mem[LOG2_BUF_SIZE];
    text_buf cl(line_mem, sizeof line_mem), ft(file_mem, sizeof file_mem), msg(msg_mem, sizeof msg_mem);

    char tbuf[32];
    if (flags & LOG2_FLAG_TIME)
        cl.addf("%s ", os_time_str(3, tbuf, sizeof tbuf));
    else if (flags & LOG2_FLAG_TIME_MS)
        cl.addf("%s ", os_time_str(4, tbuf, sizeof tbuf));
    if (flags & LOG2_FLAG_TID) cl.addf("[%u] ", static_cast<unsigned>(os_thread_id()));
    if (flags & LOG2_FLAG_TID_NAME) {
        char name[OS_THREAD_NAME_BUF];
        cl.addf("[%s] ", os_thread_name_get(name, sizeof name));
    }
    if ((flags & LOG2_FLAG_FILE) && file)
        cl.addf("[%s:%d] ", (flags & LOG2_FLAG_FILE_BASE) ? base_name(file) : file, line);
    if ((flags & LOG2_FLAG_FUNC) && func) {
        cl.addf("%s(): ", func);
        ft.addf("%s(): ", func);
    }

    if (fmt) {
        int n = std::vsnprintf(msg_mem, sizeof msg_mem, fmt, ap);
        if (n < 0) msg_mem[0] = '\0';
        msg.len = std::strlen(msg_mem);
    }
    // Names, paths and commands of clients reach records through the
    // arguments: every output gets the message in the safe form of
    // str_escape (control bytes and what is not UTF-8 as \xNN), so that no
    // record forges a line or drives a terminal. Only the line feed that
    // ends the message stays. A message that does not fit is cut before a
    // whole escape or character, one byte short of the buffer, so that the
    // line feed end_line() adds does not take the place of its last byte.
    const bool final_lf = msg.len > 0 && msg.buf[msg.len - 1] == '\n';
    const std::string_view body(msg.buf, msg.len - (final_lf ? 1 : 0));
    const auto fits = [&body](const text_buf& t) { return t.len + body.size() + 1 < t.cap; };
    if (str_escape_clean_len(body) == body.size() && fits(cl) && fits(ft)) {
        cl.add(msg.buf, msg.len);
        ft.add(msg.buf, msg.len);
    } else {
        const size_t ft_start = ft.len;
        (void)str_escape_append(cl.buf, cl.cap - 1, &cl.len, body);
        (void)str_escape_append(ft.buf, ft.cap - 1, &ft.len, body);
        if (final_lf) {
            cl.add("\n");
            ft.add("\n");
        }
        // the record log gets the same text
        msg.len = ft.len - ft_start;
        std::memcpy(msg_mem, ft.buf + ft_start, msg.len);
        msg_mem[msg.len] = '\0';
    }
    if (level & LOG2_ERRNO) {
        char ebuf[256];
        const char* etext = os_errno_str(saved_errno, ebuf, sizeof ebuf);
        for (text_buf* t : {&cl, &ft, &msg}) {
            t->add(etext);
            t->add("\n");
        }
    }

    // the binary record log (not after log2_exit: it stops with the core)
    if (log2_record_fn hook = g_record_hook.load(); hook && c) hook(level, tag, file, line, func, msg.buf);

    const size_t console_len = cl.len;
    if (!(level & LOG2_BSVONLY)) {
        cl.end_line();
        ft.end_line();
        if (c) {
            fan_out(c, lv, tag, cl.buf, cl.len, ft.buf, ft.len);
        } else {
            std::fwrite(cl.buf, 1, cl.len, stdout);
            std::fflush(stdout);
        }
    }
    if (lv == LOG2_CRIT && !(level & LOG2_NOEXIT)) {
        // other threads may still run: leave without running destructors
        std::fflush(nullptr);
        std::_Exit(1);
    }
    errno = saved_errno;
    return static_cast<int>(console_len);
}

}  // namespace

int log2_print(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
               const char* fmt, ...) {
    const int saved_errno = errno;
    if (tag && !*tag) tag = "tag";
    const int lv = static_cast<int>(level & 0xff);

    log2_ctx* c = resolve(ctx);
    const int threshold = c ? c->level.load(std::memory_order_relaxed) : g_exit_level.load();
    if (lv > threshold) {
        errno = saved_errno;
        return 0;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = log2_emit(c, level, lv, tag, file, line, func, saved_errno, fmt, ap);
    va_end(ap);
    return n;
}

// The caller holds the context lock. The text stays terminated, so last_len is always below
// LOG2_LAST_LINES_SIZE. Example with a size of 16: the buffer holds "aa", "bbbb" and "cccc", each
// with its line feed, 13 characters; adding 4 needs 18 bytes. Dropping the first line frees 3, the
// second makes it 8, which is enough; 5 remain, and 9 are in use after the append.
void log2_last_lines_add(log2_ctx* ctx, const char* line, size_t n) {
    char* buf = ctx->last_lines;
    if (ctx->last_len + n + 1 > LOG2_LAST_LINES_SIZE) {
        // drop whole lines from the front until at least n characters went
        size_t removed = 0;
        // Freeing at least `n` characters is sufficient, because the text then grows no longer
        // than it was before, and that fitted.
        while (removed < n) {
            const void* lf = std::memchr(buf + removed, '\n', ctx->last_len - removed);
            if (!lf) break;
            removed = static_cast<size_t>(static_cast<const char*>(lf) - buf) + 1;
        }
        if (removed < n) {
            // out of whole lines: the new line replaces them all when it fits
            // alone, else it is not kept
            if (n + 1 > LOG2_LAST_LINES_SIZE) return;
            // Everything goes, including a last piece without a line feed.
            removed = ctx->last_len;
        }
        std::memmove(buf, buf + removed, ctx->last_len - removed);
        ctx->last_len -= removed;
        buf[ctx->last_len] = '\0';
    }
    std::memcpy(buf + ctx->last_len, line, n);
    ctx->last_len += n;
    buf[ctx->last_len] = '\0';
}

// Copies the text from its oldest line on, so a small `out` loses the newest part. A result of 0
// means no text, no context, or a lock that could not be had.
size_t log2_get_last_lines(log2_ctx* ctx, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    log2_ctx* c = resolve(ctx);
    if (!c) return 0;
    // a crashed thread may hold the lock for good: wait half a second at most
    std::unique_lock<std::mutex> lk(c->lock, std::try_to_lock);
    for (int i = 0; i < 500 && !lk.owns_lock(); ++i) {
        os_msleep(1);
        lk.try_lock();
    }
    if (!lk.owns_lock()) return 0;
    // One byte of `out` is kept for the terminator.
    size_t n = c->last_len < size - 1 ? c->last_len : size - 1;
    std::memcpy(out, c->last_lines, n);
    out[n] = '\0';
    return n;
}

// Exact, case-sensitive match against the short names: "err" gives 3, while "ERROR" and "error"
// give -1.
int log_level_2_int(const char* name) {
    if (!name) return -1;
    for (int lv = LEVEL_MIN; lv <= LEVEL_MAX; ++lv)
        if (std::strcmp(name, LEVELS[lv - LEVEL_MIN].name) == 0) return lv;
    return -1;
}

// For an unknown level the text is in a per-thread buffer and lasts until the next unknown level
// on the same thread; 9 gives "unkown(9)".
const char* log_level_2_str(int level) {
    if (const level_info* li = level_of(level)) return li->name;
    thread_local char unknown[32];
    std::snprintf(unknown, sizeof unknown, "unkown(%d)", level);
    return unknown;
}

const char* log_level_2_upper(int level) {
    const level_info* li = level_of(level);
    return li ? li->upper : nullptr;
}

// Starts with colour alone and applies the words from left to right, so order matters:
// "time|time_ms" leaves only the millisecond flag, "time_ms|time" sets both. Null or empty text
// gives colour only.
uint32_t log_flags_2_int(const char* words) {
    uint32_t flags = LOG2_FLAG_COLOUR;
    std::string_view rest(words ? words : "");
    while (!rest.empty()) {
        size_t bar = rest.find('|');
        std::string word(rest.substr(0, bar));
        // An empty word in the middle, as in "tid||time", is reported as invalid, but a bar at the
        // end is not, because the loop stops once the rest is empty.
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        if (word == "tid")
            flags |= LOG2_FLAG_TID;
        else if (word == "time")
            flags |= LOG2_FLAG_TIME;
        else if (word == "func")
            flags |= LOG2_FLAG_FUNC;
        else if (word == "file")
            flags |= LOG2_FLAG_FILE | LOG2_FLAG_FILE_BASE;
        else if (word == "no_colour")
            flags &= ~LOG2_FLAG_COLOUR;
        else if (word == "time_ms")
            flags = (flags | LOG2_FLAG_TIME_MS) & ~LOG2_FLAG_TIME;
        else if (word == "tid_name")
            flags |= LOG2_FLAG_TID_NAME;
        else {
            // The bad word is skipped and the remaining ones still count.
            std::printf("Invalid tags: [%s]\n", word.c_str());
            std::fflush(stdout);
        }
    }
    log2_dbg_printf("log_flags_2_int=%s 0x%x\n", words ? words : "", flags);
    return flags;
}

// Unlike the LOG2_IOCTL_SET_LEVEL_STR command, it prints nothing for an unknown name.
int log2_set_level_str(log2_ctx* ctx, const char* name) {
    log2_ctx* c = resolve(ctx);
    int lv = log_level_2_int(name);
    if (!c || lv < 0) return -1;
    c->level.store(lv);
    return 0;
}

// Still answers after log2_exit, from the level saved there.
const char* log2_get_level_str(log2_ctx* ctx) {
    log2_ctx* c = resolve(ctx);
    return log_level_2_str(c ? c->level.load() : g_exit_level.load());
}

// Depending on `code`, `value` is a pointer or a number carried in the pointer itself; `size`
// matters only for LOG2_IOCTL_GET_LEVEL. Returns -1 for an unknown code, and for the null context
// after log2_exit.
int log2_ioctl(log2_ctx* ctx, int code, void* value, int size) {
    log2_ctx* c = resolve(ctx);
    if (!c) return -1;
    switch (code) {
        case LOG2_IOCTL_SET_LEVEL:
            // Stored without a range check: 0, for instance, filters out all named levels.
            c->level.store(static_cast<int>(int_arg(value)));
            return 0;
        case LOG2_IOCTL_SET_FLAGS:
            c->flags.store(static_cast<uint32_t>(int_arg(value)));
            return 0;
        case LOG2_IOCTL_SET_LEVEL_STR:
            return set_level_name(c, static_cast<const char*>(value));
        case LOG2_IOCTL_SET_FLAGS_STR:
            c->flags.store(log_flags_2_int(text_arg(value)));
            return 0;
        case LOG2_IOCTL_SET_HOOK_INFO:
            c->hook_info.store(reinterpret_cast<log2_hook_fn>(value));
            return 0;
        case LOG2_IOCTL_SET_HOOK_WARN:
            c->hook_warn.store(reinterpret_cast<log2_hook_fn>(value));
            return 0;
        case LOG2_IOCTL_GET_LEVEL:
            if (!value || size < 4) return -1;
            *static_cast<int*>(value) = c->level.load();
            return 0;
        case LOG2_IOCTL_FILE_OPEN:
            return log_file_ctx_open(c, text_arg(value));
        case LOG2_IOCTL_FILE_DIR: {
            // fan_out writes to the file sink under this lock, so its settings change only between
            // two records.
            std::lock_guard<std::mutex> lk(c->lock);
            return log_file_sink_set_dir(c, text_arg(value));
        }
        case LOG2_IOCTL_FILE_SIZE: {
            long v = int_arg(value);
            std::lock_guard<std::mutex> lk(c->lock);
            // A negative size would turn into a huge unsigned one, so it is passed as 0.
            return log_file_sink_set_size(c, v > 0 ? static_cast<uint64_t>(v) : 0);
        }
        case LOG2_IOCTL_BSVNET_OPEN:
            return log_bsv_udp_ctx_open(c, text_arg(value));
        case LOG2_IOCTL_SYSLOG_OPEN:
            return syslog_target_set(c, text_arg(value));
        case LOG2_IOCTL_CONSOLE_ON:
            c->console_on.store(int_arg(value) ? 1 : 0);
            return 0;
        case LOG2_IOCTL_FILE_ON:
            c->file_on.store(int_arg(value) ? 1 : 0);
            return 0;
        case LOG2_IOCTL_SYSLOG_ON:
            c->syslog_on.store(int_arg(value) ? 1 : 0);
            return 0;
        default:
            std::printf("Invalid command code\n");
            std::fflush(stdout);
            return -1;
    }
}

log2_ctx* log2_init_imp(const char* type, const char* conf, const char* suffix) {
    if (std::getenv("ZLDBGLOG")) g_dbg_on.store(true);

    log2_ctx* ctx = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_default_mu);
        if (g_default_state == CTX_ABSENT || g_default_state == CTX_ON_DEMAND) {
            ctx = g_default.load();
            if (!ctx) {
                ctx = new (g_default_storage) log2_ctx;
                g_default.store(ctx, std::memory_order_release);
                os_panic_set_last_lines(default_last_lines);
            }
            g_default_state = CTX_INITIALISED;
        }
    }
    if (!ctx) ctx = log2_ctx_create();
    if (!ctx) return nullptr;

    const bool is_text = type && std::strcmp(type, "ini_str") == 0;
    // an INI text may hold credentials: only file paths are echoed
    const char* shown = is_text && conf ? "str" : conf;
    log2_dbg_printf("conf=[%s]\n", shown ? shown : "(null)");
    if (!conf) return ctx;

    conf_ctx* cf = nullptr;
    if (type && std::strcmp(type, "ini_file") == 0) {
        cf = conf_load(conf);
        if (!cf) log2_dbg_printf("conf_load [%s] failed\n", conf);
    } else if (is_text) {
        cf = conf_load_str(conf, CONF_TYPE_INI);
        if (!cf) log2_dbg_printf("conf_load_str [%s] failed\n", shown);
    } else {
        log2_dbg_printf("type [%s] error\n", type ? type : "(null)");
    }
    if (!cf) return ctx;

    char section[64];
    if (suffix)
        std::snprintf(section, sizeof section, "log_%s", suffix);
    else
        std::snprintf(section, sizeof section, "log");
    auto get = [&](const char* key) {
        const char* v = conf_get(cf, section, key, "");
        return std::string(v ? v : "");
    };
    char hidden[STR_URL_BUFF_SIZE];
    const std::string debug = get("debug"), level = get("level"), flags = get("flags"), syslog = get("syslog"),
                      bsvlog = get("bsvlog"), file_dir = get("file_dir"), file_mode = get("file_mode"),
                      file = get("file"), file_size = get("file_size");
    conf_close(cf);

    log2_dbg_printf("log.debug=%s\n", debug.c_str());
    if (debug == "1") g_dbg_on.store(true);
    log2_dbg_printf("log.level=%s\n", level.c_str());
    log2_dbg_printf("log.flags=%s\n", flags.c_str());
    log2_dbg_printf("log.syslog=%s\n", hide_url(syslog, hidden, sizeof hidden));
    log2_dbg_printf("log.bsvlog=%s\n", hide_url(bsvlog, hidden, sizeof hidden));
    log2_dbg_printf("log.file_dir=%s\n", file_dir.c_str());
    log2_dbg_printf("log.file=%s\n", file.c_str());
    log2_dbg_printf("log.file_size=%s\n", file_size.c_str());

    // each operation reports its own failure, and the settings after it still apply
    if (!level.empty()) (void)log2_ioctl_str(ctx, LOG2_IOCTL_SET_LEVEL_STR, level.c_str());
    if (!flags.empty()) (void)log2_ioctl_str(ctx, LOG2_IOCTL_SET_FLAGS_STR, flags.c_str());
    if (!syslog.empty()) {
        (void)log2_ioctl_str(ctx, LOG2_IOCTL_SYSLOG_OPEN, syslog.c_str());
        (void)log2_ioctl_int(ctx, LOG2_IOCTL_SYSLOG_ON, 1);
    }
    if (!bsvlog.empty()) (void)log2_ioctl_str(ctx, LOG2_IOCTL_BSVNET_OPEN, bsvlog.c_str());
    if (!file_dir.empty()) (void)log2_ioctl_str(ctx, LOG2_IOCTL_FILE_DIR, file_dir.c_str());
    if (!file_mode.empty()) {
        std::lock_guard<std::mutex> lk(ctx->lock);
        (void)log_file_sink_set_mode(ctx, file_mode.c_str());
    }
    if (!file.empty()) {
        (void)log2_ioctl_str(ctx, LOG2_IOCTL_FILE_OPEN, file.c_str());
        (void)log2_ioctl_int(ctx, LOG2_IOCTL_FILE_ON, 1);
    }
    if (!file_size.empty()) {
        uint64_t size = str_size_parse(file_size.c_str());
        int shown_size = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (size < static_cast<uint64_t>(LOG_FILE_SIZE_MIN_CONF)) {
            log2_print(ctx, LOG2_WARN, FILE_SIZE_KEY_TAG, __FILE__, __LINE__, __func__,
                       "log2_ioctl log.file_size=%d (must>=%d error)\n", shown_size, LOG_FILE_SIZE_MIN_CONF);
        } else {
            log2_dbg_printf("log2_ioctl log.file_size=%d\n", shown_size);
            (void)log2_ioctl_int(ctx, LOG2_IOCTL_FILE_SIZE, size > LONG_MAX ? LONG_MAX : static_cast<long>(size));
        }
    }
    return ctx;
}

log2_ctx* log2_init(const char* path, const char* suffix) { return log2_init_imp("ini_file", path, suffix); }

int log2_conf_check(conf_ctx* cf, const char* path) {
    // the keys log2_init_imp reads from its section
    static constexpr const char* kKeys[] = {"debug",    "level",     "flags", "syslog",   "bsvlog",
                                            "file_dir", "file_mode", "file",  "file_size"};
    for (const char* k : kKeys) (void)conf_get(cf, "log", k, nullptr);
    (void)conf_warn_unknown(cf, "log");
    const char* size = conf_get(cf, "log", "file_size", nullptr);
    constexpr uint64_t kMax = 1ULL << 40;
    uint64_t v = 0;
    if (size == nullptr || size[0] == '\0') return 0;
    if (conf_parse_size_strict(size, &v) && v >= static_cast<uint64_t>(LOG_FILE_SIZE_MIN_CONF) && v <= kMax) return 0;
    ZL_LOG(LOG2_ERR, "log", "log:file_size=[%s] is invalid (%s line %d): accepted %d to %llu bytes (units such as 64K "
           "or 2M allowed)\n", size, path != nullptr ? path : "", conf_line(cf, "log", "file_size"),
           LOG_FILE_SIZE_MIN_CONF, static_cast<unsigned long long>(kMax));
    return -1;
}

log2_ctx* log2_init_str(const char* text, const char* suffix) { return log2_init_imp("ini_str", text, suffix); }

// Copies the strings under the lock and formats them after releasing it, so slow formatting does
// not hold up logging threads. Returns an empty text after log2_exit.
std::string log2_conf_dump(log2_ctx* ctx) {
    log2_ctx* c = resolve(ctx);
    if (!c) return {};
    std::string file_name, syslog_url, bsv_url;
    uint64_t max_size;
    {
        std::lock_guard<std::mutex> lk(c->lock);
        file_name = c->file.path;
        syslog_url = c->syslog.url;
        bsv_url = c->bsv.url;
        max_size = c->file.max_size;
    }
    char hidden[STR_URL_BUFF_SIZE];
    char out[3 * STR_URL_BUFF_SIZE + 4096];
    size_t pos = 0;
    str_appendf(out, sizeof out, &pos, "log_level=%s\n", log_level_2_str(c->level.load()));
    str_appendf(out, sizeof out, &pos, "log_shell_enale_out=%d\n", c->console_on.load());
    str_appendf(out, sizeof out, &pos, "log_file_enale_out=%d\n", c->file_on.load());
    str_appendf(out, sizeof out, &pos, "log_file_name=%s\n", str_dump_quote(file_name.c_str()).c_str());
    str_appendf(out, sizeof out, &pos, "log_file_max_size=%d\n",
                max_size > INT_MAX ? INT_MAX : static_cast<int>(max_size));
    str_appendf(out, sizeof out, &pos, "log_syslog_enale_out=%d\n", c->syslog_on.load());
    str_appendf(out, sizeof out, &pos, "log_syslog_url=%s\n",
                str_dump_quote(hide_url(syslog_url, hidden, sizeof hidden)).c_str());
    str_appendf(out, sizeof out, &pos, "log_bsvlog_url=%s\n",
                str_dump_quote(hide_url(bsv_url, hidden, sizeof hidden)).c_str());
    return std::string(out, pos);
}

void log2_dbg_set(int on) { g_dbg_on.store(on != 0); }

int log2_dbg_get() { return g_dbg_on.load() ? 1 : 0; }

// Writes directly to standard output and takes no context lock, so it can be called while a
// context is being set up. Text beyond 4095 characters is cut.
void log2_dbg_printf(const char* fmt, ...) {
    if (!g_dbg_on.load()) return;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::fputs(buf, stdout);
    std::fflush(stdout);
}

void log2_exit(log2_ctx* ctx) {
    if (ctx && ctx != g_default.load()) {
        close_outputs(ctx);
        delete ctx;
        return;
    }
    log2_ctx* c = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_default_mu);
        if (g_default_state == CTX_EXITED) return;
        g_default_state = CTX_EXITED;
        c = g_default.exchange(nullptr);
    }
    if (c) {
        g_exit_level.store(c->level.load());
        g_exit_flags.store(c->flags.load());
        close_outputs(c);
    }
    // no record reaches the binary record log any more
    g_record_hook.store(nullptr);
    os_panic_set_last_lines(nullptr);
}
