// Directory listings (LIST, NLST), STAT, and the long line shared by both.
#include "libftpd/ftpd_list.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "libftpd/ftpd_clog.h"
#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_data.h"
#include "libftpd/ftpd_mlsx.h"
#include "libftpd/ftpd_path.h"
#include "libftpd/ftpd_reply.h"
#include "libftpd/ftpd_session.h"
#include "libftpd/ftpd_text.h"
#include "libftpd/ftpd_xfer.h"
#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpal/os/os_time.h"
#include "libssl/ssl.h"
#include "libvfs/vfs.h"

void ftp_perm_text(uint32_t mode, char out[11]) {
    char type;
    switch (mode & 0xF000) {
    case 0x8000: type = '-'; break;
    case 0x4000: type = 'd'; break;
    case 0xA000: type = 'l'; break;
    case 0x2000: type = 'c'; break;
    case 0x6000: type = 'b'; break;
    case 0x1000: type = 'p'; break;
    case 0xC000: type = 's'; break;
    default: type = '?'; break;
    }
    out[0] = type;
    static constexpr uint32_t bits[9] = {0x100, 0x80, 0x40, 0x20, 0x10, 0x8, 0x4, 0x2, 0x1};
    static constexpr char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; i++) out[1 + i] = (mode & bits[i]) ? letters[i] : '-';
    // The special bits take the place of the execute letter of their class;
    // the capital shows that the execute bit underneath is clear.
    if (mode & 0x800) out[3] = out[3] == 'x' ? 's' : 'S';
    if (mode & 0x400) out[6] = out[6] == 'x' ? 's' : 'S';
    if (mode & 0x200) out[9] = out[9] == 'x' ? 't' : 'T';
    out[10] = '\0';
}

size_t ftp_time_text(int64_t mtime, int64_t now, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    // Entries older than half a year show the year instead of the clock time,
    // the way directory listings have always done; future times show the clock.
    constexpr int64_t half_year = 15724800;
    const char* fmt = (now - mtime > half_year) ? "%b %e %Y" : "%b %e %H:%M";
    time_t t = static_cast<time_t>(mtime);
    struct tm tmv;
    if (localtime_r(&t, &tmv) == nullptr) return 0;
    size_t n = strftime(out, size, fmt, &tmv);
    if (n == 0) out[0] = '\0';
    return n;
}

namespace {

// The time text of the last entry: entries of one directory often share
// their modification time.
struct time_memo {
    int64_t mtime = 0;
    bool old = false;
    bool valid = false;
    char text[64] = "";
};
thread_local time_memo t_time_memo;

const char* listing_time(int64_t mtime, int64_t now) {
    constexpr int64_t half_year = 15724800;
    bool old = now - mtime > half_year;
    time_memo& m = t_time_memo;
    if (!m.valid || m.mtime != mtime || m.old != old) {
        ftp_time_text(mtime, now, m.text, sizeof m.text);
        m.mtime = mtime;
        m.old = old;
        m.valid = true;
    }
    return m.text;
}

}  // namespace

size_t ftp_long_line(const vfs_dirent* e, int64_t now, char* out, size_t size) {
    if (size == 0) return 0;
    char perm[11];
    ftp_perm_text(e->st.mode, perm);
    const char* tm = listing_time(e->st.mtime.sec, now);
    const bool link = (e->st.type & VFS_TYPE_LINK_BIT) != 0;
    // "perm nlink uid gid size time name[ -> link]\r\n", written directly;
    // a line that does not fit is built and cut below
    ftp_text_writer w{out, size - 1};
    w.put(perm, 10);
    w.put(" ", 1);
    w.num(static_cast<unsigned long long>(e->st.nlink), 3, false);
    w.put(" ", 1);
    w.num(e->st.uid, 8, true);
    w.put(" ", 1);
    w.num(e->st.gid, 8, true);
    w.put(" ", 1);
    w.num(e->st.size, 8, true);
    w.put(" ", 1);
    w.str(tm);
    w.put(" ", 1);
    w.str(e->name);
    if (link) {
        w.put(" -> ", 4);
        w.str(e->link);
    }
    w.put("\r\n", 2);
    if (w.ok) {
        *w.p = '\0';
        return static_cast<size_t>(w.p - out);
    }
    int n;
    if (e->st.type & VFS_TYPE_LINK_BIT)
        n = snprintf(out, size, "%s %3llu %-8u %-8u %-8" PRId64 " %s %s -> %s\r\n", perm,
                     static_cast<unsigned long long>(e->st.nlink), e->st.uid, e->st.gid, e->st.size, tm, e->name,
                     e->link);
    else
        n = snprintf(out, size, "%s %3llu %-8u %-8u %-8" PRId64 " %s %s\r\n", perm,
                     static_cast<unsigned long long>(e->st.nlink), e->st.uid, e->st.gid, e->st.size, tm, e->name);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    if (static_cast<size_t>(n) >= size) {
        // Cut, but keep the line ending so that the listing stays parseable.
        n = static_cast<int>(size - 1);
        if (n >= 2) {
            out[n - 2] = '\r';
            out[n - 1] = '\n';
        }
    }
    return static_cast<size_t>(n);
}

namespace {

int64_t now_sec() {
    os_timeval tv{};
    (void)os_get_tv(&tv);  // a clock that cannot be read gives the epoch
    return tv.sec;
}

// The listing output goes through the session buffer; `failed` sticks once
// the data connection did not take a write, after which nothing more is sent.
struct list_out {
    ftp_session* ctx;
    bool failed;
};

void list_flush(list_out* o) {
    ftp_session* ctx = o->ctx;
    if (ctx->fill > 0 && !o->failed) {
        const int n = static_cast<int>(ftp_xfer_write(ctx, ctx->buf, ctx->fill));
        if (n != static_cast<int>(ctx->fill)) {
            ZL_LOG(LOG2_ERR, "tag", "net_write wlen=%d ret=%d timeout=%d failed", static_cast<int>(ctx->fill), n,
                   ctx->data.nc.timeout);
            o->failed = true;
        }
    }
    ctx->fill = 0;
}

// A listing goes out in pieces of at most this much (or the block size when
// smaller): the client takes each piece while the next entries are looked
// up, instead of the whole listing at the end.
constexpr uint64_t kListPiece = 65536;

void list_add(list_out* o, const char* line, size_t len) {
    ftp_session* ctx = o->ctx;
    if (ctx->fill + len > std::min<uint64_t>(ctx->download_bs, kListPiece)) list_flush(o);
    if (len > ctx->download_bs) {
        // a line longer than the whole buffer (a long link target with a
        // small block size) goes out on its own
        if (!o->failed && ftp_xfer_write(ctx, line, len) != static_cast<int64_t>(len)) o->failed = true;
        return;
    }
    memcpy(ctx->buf + ctx->fill, line, len);
    ctx->fill += len;
}

// What a listing writes per entry.
enum class list_kind { long_lines, names, facts };

// The MLSD side of a listing: the listed directory and whether entries in it
// may be deleted and renamed (the same for every entry). An entry's path is
// the directory's with the name put after it in `joined` (the directory and
// its "/" are written there once, `prefix` long) wherever the resolver would
// give just that: a plain name in a directory path that is already normal.
struct list_dir {
    const char* path;
    int writable;
    bool join;
    size_t prefix;
    char joined[FTP_PATH_SIZE];
};

// Whether the resolver leaves a directory path as it is (absolute, no "\",
// no "//", no "/" at the end but for the root).
bool dir_is_plain(const char* path) {
    size_t n = strlen(path);
    if (n == 0 || path[0] != '/' || strchr(path, '\\') != nullptr || strstr(path, "//") != nullptr) return false;
    return n == 1 || path[n - 1] != '/';
}

void list_dir_init(list_dir* dir, const char* path) {
    dir->path = path;
    dir->writable = -1;
    dir->join = false;
    dir->prefix = 0;
    if (!dir_is_plain(path)) return;
    size_t n = strlen(path);
    if (n + 1 >= sizeof dir->joined) return;
    memcpy(dir->joined, path, n);
    if (n != 1) dir->joined[n++] = '/';
    dir->joined[n] = '\0';
    dir->prefix = n;
    dir->join = true;
}

// The entry's own path for the facts that look at it, as the resolver gives
// it; null where it gives none (one too long for a path).
const char* list_entry_path(ftp_session* ctx, list_dir* dir, const char* name, char (&buf)[FTP_PATH_SIZE]) {
    if (dir->join && *name != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
        // one pass over the name: its length, and no separator in it (the
        // library's search for either of two characters took longer than
        // the rest of this on names of a few bytes)
        size_t n = 0;
        while (name[n] != '\0' && name[n] != '/' && name[n] != '\\') n++;
        if (name[n] == '\0') {
            if (dir->prefix + n >= sizeof dir->joined) return nullptr;
            memcpy(dir->joined + dir->prefix, name, n + 1);
            return dir->joined;
        }
    }
    if (vfs_get_apath(ctx->mount, dir->path, name, buf, sizeof buf) != 0) return nullptr;
    return buf;
}

void list_entry(list_out* o, const vfs_dirent* e, list_kind kind, list_dir* dir, int64_t now) {
    ftp_session* ctx = o->ctx;
    size_t len;
    if (kind == list_kind::facts) {
        char buf[FTP_PATH_SIZE];
        const char* path = list_entry_path(ctx, dir, e->name, buf);
        if (path == nullptr) return;
        len = ftp_mlsx_entry_text(ctx, path, &e->st, nullptr, e->name, dir->writable, ctx->text, sizeof ctx->text);
    } else if (kind == list_kind::names) {
        int n = snprintf(ctx->text, sizeof(ctx->text), "%s\r\n", e->name);
        len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof(ctx->text) ? static_cast<size_t>(n) : sizeof(ctx->text) - 1);
    } else {
        len = ftp_long_line(e, now, ctx->text, sizeof(ctx->text));
    }
    list_add(o, ctx->text, len);
}

// The path a LIST or NLST argument names: leading words that begin with "-"
// are options of the client's own listing command and are skipped. Returns
// null for the current directory.
const char* list_path_arg(const char* arg) {
    if (arg == nullptr) return nullptr;
    const char* p = arg;
    while (true) {
        while (*p == ' ') p++;
        if (*p != '-') break;
        while (*p && *p != ' ') p++;
    }
    return *p ? p : nullptr;
}

// Keeps a resolved path apart from ctx->text, which the listing reuses. The
// resolver never gives a path longer than its own buffer of this size; one
// that would not fit is kept as the empty text, which every caller refuses.
void path_keep(char (&out)[FTP_PATH_SIZE], const char* path) {
    size_t n = strlen(path);
    if (n >= sizeof(out)) n = 0;
    memcpy(out, path, n);
    out[n] = '\0';
}

// The listed directory itself ("." as cdir) and, below the root, its
// parent (".." as pdir) at the head of an MLSD listing.
void list_dir_heads(list_out* o, const char* path) {
    ftp_session* ctx = o->ctx;
    char parent[FTP_PATH_SIZE];
    vfs_stat st{};
    if (vfs_stat_path(ctx->mount, path, &st) == 0) {
        size_t len = ftp_mlsx_entry_text(ctx, path, &st, "cdir", ".", -1, ctx->text, sizeof ctx->text);
        list_add(o, ctx->text, len);
    }
    if (strcmp(path, "/") != 0 && vfs_get_apath(ctx->mount, path, "..", parent, sizeof parent) == 0 &&
        vfs_stat_path(ctx->mount, parent, &st) == 0) {
        size_t len = ftp_mlsx_entry_text(ctx, parent, &st, "pdir", "..", -1, ctx->text, sizeof ctx->text);
        list_add(o, ctx->text, len);
    }
}

void list_common(ftp_session* ctx, list_kind kind) {
    // MLSD takes a path as it is; LIST and NLST skip option words first
    const char* given =
        kind == list_kind::facts ? (ctx->arg && *ctx->arg ? ctx->arg : nullptr) : list_path_arg(ctx->arg);
    // ctx->text is reused for every line below, so the path is kept apart.
    char path[FTP_PATH_SIZE];
    path_keep(path, ftp_get_apath(ctx, given ? given : "."));

    vfs_dirent single{};
    vfs_dh* d = nullptr;
    vfs_stat st{};
    if (*path == '\0') {
        ftp_data_close(ctx);
        ftp_relply(ctx, 550, ftp_reply::kDirOpenFail);
        return;
    }
    if (kind == list_kind::facts && given && vfs_stat_path(ctx->mount, path, &st) == 0 && st.type != VFS_TYPE_DIR) {
        // MLSD lists directories only
        ftp_data_close(ctx);
        ftp_relply(ctx, 501, "Not a directory.");
        return;
    }
    if (given && vfs_stat_path(ctx->mount, path, &st) == 0 && st.type != VFS_TYPE_DIR) {
        if (vfs_ldirent(ctx->mount, path, &single) != 0) {
            ZL_LOG(LOG2_ERR, "tag", "ldirent [%s] error: %s", path, vfs_errstr(ctx->mount));
            ftp_data_close(ctx);
            ftp_relply(ctx, 550, ftp_reply::kDirOpenFail);
            return;
        }
    } else {
        d = vfs_opendir(ctx->mount, path);
        if (d == nullptr) {
            ftp_clog_fail(ctx, ctx->cmd, path, ctx->mount);
            ftp_data_close(ctx);
            ftp_relply(ctx, 550, ftp_reply::kDirOpenFail);
            return;
        }
    }
    if (get_fd(ctx) != 0) {
        if (d) (void)vfs_closedir(d);
        return;
    }
    ftp_relply(ctx, 150, "Here comes the directory listing");
    if (ftp_data_tls_start(ctx) != 0) {
        if (d) (void)vfs_closedir(d);
        return;
    }
    list_out o{ctx, false};
    ctx->fill = 0;
    int64_t now = now_sec();
    bool read_failed = false;
    list_dir dir;
    list_dir_init(&dir, path);
    if (d && kind == list_kind::facts) {
        list_dir_heads(&o, path);
        dir.writable = vfs_access(ctx->mount, path, FTP_ACC_W | FTP_ACC_X) == 0 ? 1 : 0;
    }
    if (d) {
        vfs_dirent* e = nullptr;
        for (e = vfs_readdir(d); e != nullptr && !o.failed; e = vfs_readdir(d)) {
            if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
            list_entry(&o, e, kind, &dir, now);
        }
        // a listing cut short by a failed read is not a complete one
        if (e == nullptr && vfs_errno(d, nullptr) != 0) {
            ZL_LOG(LOG2_ERR, "tag", "readdir [%s] error: %s", path, vfs_errstr(d));
            read_failed = true;
        }
        (void)vfs_closedir(d);
    } else {
        list_entry(&o, &single, kind, &dir, now);
    }
    list_flush(&o);
    // the data connection ends before the reply, the passive listener after
    ftp_data_hangup(ctx);
    if (o.failed)
        ftp_relply(ctx, 426, ftp_reply::kDownWriteFail);
    else if (read_failed)
        ftp_relply(ctx, 451, ftp_reply::kDownReadFail);
    else
        ftp_relply(ctx, 226, "Directory send OK");
    ftp_data_close(ctx);
}

}  // namespace

void ftp_cmd_list(ftp_session* ctx) { list_common(ctx, list_kind::long_lines); }

void ftp_cmd_nlst(ftp_session* ctx) { list_common(ctx, list_kind::names); }

void ftp_cmd_mlsd(ftp_session* ctx) { list_common(ctx, list_kind::facts); }

void ftp_cmd_stat(ftp_session* ctx) {
    if (ctx->arg && *ctx->arg) {
        char path[FTP_PATH_SIZE];
        path_keep(path, ftp_get_apath(ctx, ctx->arg));
        if (*path == '\0') {
            ftp_relply(ctx, 550, ftp_reply::kFileOpenFail);
            return;
        }
        ftp_lrelply(ctx, 213, "Status follows:");
        vfs_dirent e{};
        if (*path != '\0' && vfs_ldirent(ctx->mount, path, &e) == 0) {
            size_t len = ftp_long_line(&e, now_sec(), ctx->text, sizeof(ctx->text));
            // a failed write on the control connection ends the session at its next read
            (void)net_write(&ctx->hdr.nc, ctx->text, static_cast<int>(len));
        } else {
            ZL_LOG(LOG2_ERR, "tag", "ldirent [%s] error: %s", path, vfs_errstr(ctx->mount));
        }
        ftp_relply(ctx, 213, "End of status");
        return;
    }
    // the name the session logged in with (an account's, or the one given
    // to USER for anonymous access)
    char who[1024];
    snprintf(who, sizeof(who), "Logged in as %s", ctx->user ? ctx->user : "");
    ftp_lrelply(ctx, 211, "FTP server status:");
    ftp_line(ctx, who);
    ftp_line(ctx, ctx->ascii ? "TYPE: ASCII" : "TYPE: BINARY");
    char tls[160];
    if (ctx->tls.on && ctx->hdr.nc.tls != nullptr) {
        const auto* s = static_cast<const ssl_sess*>(ctx->hdr.nc.tls);
        snprintf(tls, sizeof(tls), "Control connection is encrypted (%s, %s%s)", ssl_sess_proto(s), ssl_sess_cipher(s),
                 ctx->tls.implicit ? ", implicit TLS" : "");
    } else {
        snprintf(tls, sizeof(tls), "Control connection is plain text");
    }
    ftp_line(ctx, tls);
    ftp_line(ctx, ctx->tls.prot_p ? "Data connections will be encrypted" : "Data connections will be plain text");
    ftp_relply(ctx, 211, "End of status");
}
