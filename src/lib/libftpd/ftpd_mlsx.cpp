// Machine-readable listings: the entry facts, MLST, OPTS MLST, and the
// commands that set a modification time (MFMT, MDTM with a time). MLSD runs
// through the listing path of ftpd_list.cpp.
#include "libftpd/ftpd_mlsx.h"

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "libftpd/ftpd_clog.h"
#include "libftpd/ftpd_path.h"
#include "libftpd/ftpd_reply.h"
#include "libftpd/ftpd_session.h"
#include "libftpd/ftpd_text.h"
#include "liblog/log2.h"
#include "libvfs/vfs.h"

namespace {

struct fact_name {
    uint32_t bit;
    const char* name;
};

constexpr fact_name kFacts[] = {
    {FTP_FACT_TYPE, "type"}, {FTP_FACT_SIZE, "size"},           {FTP_FACT_MODIFY, "modify"},
    {FTP_FACT_PERM, "perm"}, {FTP_FACT_UNIX_MODE, "unix.mode"}, {FTP_FACT_UNIQUE, "unique"},
};

constexpr char kMfmtFail[] = "Could not set file modification time.";
constexpr char kMlstFail[] = "Could not get file status.";

// Appends printf output at *len, never beyond size - 1.
void put(char* out, size_t size, size_t* len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void put(char* out, size_t size, size_t* len, const char* fmt, ...) {
    if (*len >= size - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out + *len, size - *len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    *len += static_cast<size_t>(n) < size - *len ? static_cast<size_t>(n) : size - *len - 1;
}

bool is_digits(const char* s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int num(const char* s, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; i++) v = v * 10 + (s[i] - '0');
    return v;
}

// UTC YYYYMMDDHHMMSS of a time; false when the time cannot be shown.
bool utc_text(int64_t sec, char out[32]) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return false;
    snprintf(out, 32, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return true;
}

// UTC text of a time as utc_text gives it, kept for the next entry: the
// entries of one directory often share their modification time.
struct utc_memo {
    int64_t sec = 0;
    bool valid = false;
    bool ok = false;
    char text[32] = "";
};
thread_local utc_memo t_utc_memo;

const char* utc_text_memo(int64_t sec) {
    utc_memo& m = t_utc_memo;
    if (!m.valid || m.sec != sec) {
        m.ok = utc_text(sec, m.text);
        m.sec = sec;
        m.valid = true;
    }
    return m.ok ? m.text : nullptr;
}

// The rights the perm fact of an entry shows letters for: a file's read
// and write, a directory's search and, when it may be searched, its read
// and write; write not on a read-only session, where it shows nothing.
// A test of several rights passes only when each of them would: the usual
// answer (all of them) takes one test.
uint32_t access_of(ftp_session* ctx, const char* path, bool dir, bool readonly) {
    uint32_t a = 0;
    auto test = [&](uint32_t bit) {
        if (vfs_access(ctx->mount, path, bit) == 0) a |= bit;
    };
    const uint32_t all = (dir ? FTP_ACC_X : 0u) | FTP_ACC_R | (readonly ? 0u : FTP_ACC_W);
    if (vfs_access(ctx->mount, path, all) == 0) return all;
    if (all == FTP_ACC_R) return 0;  // the one right, just refused
    if (dir) {
        test(FTP_ACC_X);
        if (!(a & FTP_ACC_X)) return a;
    }
    test(FTP_ACC_R);
    if (!readonly) test(FTP_ACC_W);
    return a;
}

}  // namespace

void ftp_mlsx_perm(bool dir, uint32_t access, bool parent_writable, bool readonly, char out[16]) {
    size_t n = 0;
    const bool r = access & FTP_ACC_R, w = !readonly && (access & FTP_ACC_W), x = access & FTP_ACC_X;
    const bool pw = !readonly && parent_writable;
    if (dir) {
        if (x) out[n++] = 'e';
        if (r && x) out[n++] = 'l';
        if (w && x) {
            out[n++] = 'c';
            out[n++] = 'm';
            out[n++] = 'p';
        }
    } else {
        if (r) out[n++] = 'r';
        if (w) {
            out[n++] = 'a';
            out[n++] = 'w';
        }
    }
    if (pw) {
        out[n++] = 'd';
        out[n++] = 'f';
    }
    out[n] = '\0';
}

size_t ftp_mlsx_line(const ftp_mlsx_entry* e, uint32_t facts, char* out, size_t size) {
    if (size < 3) {
        if (size > 0) out[0] = '\0';
        return 0;
    }
    const vfs_stat* st = e->st;
    {
        // written directly; a line that does not fit is built and cut below
        ftp_text_writer w{out, size - 1};
        if (facts & FTP_FACT_TYPE) {
            w.put("type=", 5);
            w.str(e->type);
            w.put(";", 1);
        }
        if ((facts & FTP_FACT_SIZE) && strcmp(e->type, "file") == 0) {
            w.put("size=", 5);
            w.num(st->size, 10);
            w.put(";", 1);
        }
        const char* mt = (facts & FTP_FACT_MODIFY) ? utc_text_memo(st->mtime.sec) : nullptr;
        if (mt != nullptr) {
            w.put("modify=", 7);
            w.str(mt);
            w.put(";", 1);
        }
        if (facts & FTP_FACT_PERM) {
            w.put("perm=", 5);
            if (e->perm) w.str(e->perm);
            w.put(";", 1);
        }
        if (facts & FTP_FACT_UNIX_MODE) {
            w.put("unix.mode=0", 11);
            w.num(st->mode & 07777u, 8);
            w.put(";", 1);
        }
        if (facts & FTP_FACT_UNIQUE) {
            w.put("unique=", 7);
            w.num(static_cast<uint64_t>(st->dev), 16);
            w.put("U", 1);
            w.num(static_cast<uint64_t>(st->ino), 16);
            w.put(";", 1);
        }
        w.put(" ", 1);
        w.str(e->name);
        w.put("\r\n", 2);
        if (w.ok) {
            *w.p = '\0';
            return static_cast<size_t>(w.p - out);
        }
    }
    size_t len = 0;
    out[0] = '\0';
    if (facts & FTP_FACT_TYPE) put(out, size, &len, "type=%s;", e->type);
    if ((facts & FTP_FACT_SIZE) && strcmp(e->type, "file") == 0) put(out, size, &len, "size=%" PRId64 ";", st->size);
    char tm[32];
    if ((facts & FTP_FACT_MODIFY) && utc_text(st->mtime.sec, tm)) put(out, size, &len, "modify=%s;", tm);
    if (facts & FTP_FACT_PERM) put(out, size, &len, "perm=%s;", e->perm ? e->perm : "");
    if (facts & FTP_FACT_UNIX_MODE) put(out, size, &len, "unix.mode=0%o;", st->mode & 07777u);
    if (facts & FTP_FACT_UNIQUE)
        put(out, size, &len, "unique=%" PRIx64 "U%" PRIx64 ";", static_cast<uint64_t>(st->dev),
            static_cast<uint64_t>(st->ino));
    put(out, size, &len, " %s\r\n", e->name);
    if (len < 2 || out[len - 1] != '\n') {
        // cut: keep the line ending so that the listing stays parseable
        len = size - 1;
        out[len - 2] = '\r';
        out[len - 1] = '\n';
        out[len] = '\0';
    }
    return len;
}

uint32_t ftp_mlst_opts_parse(const char* list) {
    uint32_t facts = 0;
    const char* p = list ? list : "";
    while (*p) {
        const char* end = strchr(p, ';');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        for (const fact_name& f : kFacts)
            if (strlen(f.name) == n && strncasecmp(p, f.name, n) == 0) facts |= f.bit;
        p += n;
        if (*p == ';') p++;
    }
    return facts;
}

void ftp_mlst_fact_names(uint32_t facts, char* out, size_t size) {
    size_t len = 0;
    out[0] = '\0';
    for (const fact_name& f : kFacts)
        if (facts & f.bit) put(out, size, &len, "%s;", f.name);
}

void ftp_mlst_feat_line(uint32_t facts, char* out, size_t size) {
    size_t len = 0;
    out[0] = '\0';
    put(out, size, &len, "MLST ");
    for (const fact_name& f : kFacts) put(out, size, &len, "%s%s;", f.name, (facts & f.bit) ? "*" : "");
}

int ftp_mdtm_time_parse(const char* text, size_t len, int64_t* sec) {
    if (text == nullptr || len < 14 || !is_digits(text, 14)) return 0;
    if (len > 14) {
        // a fraction of a second may follow; it is dropped
        if (text[14] != '.' || len == 15 || !is_digits(text + 15, len - 15)) return 0;
    }
    struct tm tm {};
    tm.tm_year = num(text, 4) - 1900;
    tm.tm_mon = num(text + 4, 2) - 1;
    tm.tm_mday = num(text + 6, 2);
    tm.tm_hour = num(text + 8, 2);
    tm.tm_min = num(text + 10, 2);
    tm.tm_sec = num(text + 12, 2);
    const struct tm want = tm;
    time_t t = timegm(&tm);
    // timegm moves out-of-range fields on (Feb 30 becomes Mar 2): such a
    // time is not a calendar time
    if (tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon || tm.tm_mday != want.tm_mday ||
        tm.tm_hour != want.tm_hour || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec)
        return 0;
    *sec = static_cast<int64_t>(t);
    return 1;
}

size_t ftp_mlsx_entry_text(ftp_session* ctx, const char* path, const vfs_stat* lst, const char* type_override,
                           const char* name, int parent_writable, char* out, size_t size) {
    vfs_stat st = *lst;
    const char* type = nullptr;
    if (lst->type & VFS_TYPE_LINK_BIT) {
        // a link is shown as what it leads to, when that is reachable
        vfs_stat target{};
        if (vfs_stat_path(ctx->mount, path, &target) == 0 && !(target.type & VFS_TYPE_LINK_BIT))
            st = target;
        else
            type = "OS.unix=symlink";
    }
    if (type == nullptr) type = type_override ? type_override : st.type == VFS_TYPE_DIR ? "dir" : "file";
    char perm[16] = "";
    if ((ctx->mlst_facts & FTP_FACT_PERM) && !(st.type & VFS_TYPE_LINK_BIT)) {
        if (parent_writable < 0) {
            char parent[FTP_PATH_SIZE];
            parent_writable = vfs_get_apath(ctx->mount, path, "..", parent, sizeof parent) == 0 &&
                                      vfs_access(ctx->mount, parent, FTP_ACC_W | FTP_ACC_X) == 0
                                  ? 1
                                  : 0;
        }
        const bool dir = st.type == VFS_TYPE_DIR, readonly = ftp_readonly_on(ctx) != 0;
        ftp_mlsx_perm(dir, access_of(ctx, path, dir, readonly), parent_writable == 1, readonly, perm);
    }
    ftp_mlsx_entry e{&st, type, perm, name};
    return ftp_mlsx_line(&e, ctx->mlst_facts, out, size);
}

void ftp_cmd_mlst(ftp_session* ctx) {
    const char* given = ctx->arg != nullptr && *ctx->arg != '\0' ? ctx->arg : ".";
    char path[FTP_PATH_SIZE];
    snprintf(path, sizeof path, "%s", ftp_get_apath(ctx, given));
    vfs_stat lst{};
    if (*path == '\0' || vfs_lstat_path(ctx->mount, path, &lst) != 0) {
        ftp_clog_fail(ctx, "MLST", path, ctx->mount);
        ftp_relply(ctx, 550, kMlstFail);
        return;
    }
    const bool is_cdir = strcmp(path, ctx->cdir) == 0;
    size_t len =
        ftp_mlsx_entry_text(ctx, path, &lst, is_cdir ? "cdir" : nullptr, path, -1, ctx->text, sizeof ctx->text);
    // the entry is an inner line of the reply: ftp_line adds the blank and
    // the line ending
    if (len >= 2) ctx->text[len - 2] = '\0';
    char head[FTP_PATH_SIZE + 32];
    snprintf(head, sizeof head, "Listing %s", path);
    ftp_lrelply(ctx, 250, head);
    ftp_line(ctx, ctx->text);
    ftp_relply(ctx, 250, "End");
}

void ftp_opts_mlst(ftp_session* ctx, const char* list) {
    while (*list == ' ') list++;
    ctx->mlst_facts = ftp_mlst_opts_parse(list);
    char names[128];
    ftp_mlst_fact_names(ctx->mlst_facts, names, sizeof names);
    char text[160];
    snprintf(text, sizeof text, "MLST OPTS %s", names);
    ftp_relply(ctx, 200, text);
}

namespace {

// Sets the modification time of `path` (the access time is kept) and
// answers 213 "Modify=...; <path as given>".
void set_mtime(ftp_session* ctx, int64_t sec, const char* stamp, const char* given) {
    if (ftp_readonly_refuse(ctx)) return;
    char path[FTP_PATH_SIZE];
    snprintf(path, sizeof path, "%s", ftp_get_apath(ctx, given));
    vfs_stat st{};
    if (*path == '\0' || vfs_stat_path(ctx->mount, path, &st) != 0) {
        ftp_clog_fail(ctx, ctx->cmd, path, ctx->mount);
        ftp_relply(ctx, 550, kMfmtFail);
        return;
    }
    // {0,0} would mean now: an access time at the very epoch stays as near
    // as it can
    vfs_timespec times[2] = {st.atime, {sec, 0}};
    if (times[0].sec == 0 && times[0].nsec == 0) times[0].nsec = 1;
    if (times[1].sec == 0) times[1].nsec = 1;
    if (vfs_utimes(ctx->mount, path, times) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "utimes [%s] error: %s", path, vfs_errstr(ctx->mount));
        ftp_relply(ctx, 550, kMfmtFail);
        return;
    }
    char text[FTP_TEXT_SIZE];
    snprintf(text, sizeof text, "Modify=%.14s; %s", stamp, given);
    ftp_relply(ctx, 213, text);
}

// Splits "<time> <path>": true with the time and the path when the argument
// has that form.
bool time_and_path(const char* arg, int64_t* sec, const char** path) {
    const char* sp = strchr(arg, ' ');
    if (sp == nullptr || sp[1] == '\0') return false;
    if (!ftp_mdtm_time_parse(arg, static_cast<size_t>(sp - arg), sec)) return false;
    *path = sp + 1;
    return true;
}

}  // namespace

void ftp_cmd_mfmt(ftp_session* ctx) {
    int64_t sec = 0;
    const char* path = nullptr;
    if (!time_and_path(ctx->arg, &sec, &path)) {
        ftp_relply(ctx, 501, "Syntax error in parameters.");
        return;
    }
    set_mtime(ctx, sec, ctx->arg, path);
}

int ftp_mdtm_set(ftp_session* ctx) {
    int64_t sec = 0;
    const char* path = nullptr;
    if (!time_and_path(ctx->arg, &sec, &path)) return 0;
    // a file whose name itself looks like "<time> <name>" is read, not set
    vfs_stat st{};
    const char* whole = ftp_get_apath(ctx, ctx->arg);
    if (*whole != '\0' && vfs_stat_path(ctx->mount, whole, &st) == 0) return 0;
    set_mtime(ctx, sec, ctx->arg, path);
    return 1;
}
