// Path resolution and the file-system commands that need no data connection.
#include "libftpd/ftpd_path.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "libftpd/ftpd_accounts.h"
#include "libftpd/ftpd_clog.h"
#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_mlsx.h"
#include "libftpd/ftpd_reply.h"
#include "libftpd/ftpd_session.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libvfs/vfs.h"

namespace {

// Replies "<code> \"<path>\"" (the path as it is, quotes inside not doubled).
void reply_quoted(ftp_session* ctx, int code, const char* path) {
    char text[FTP_TEXT_SIZE];
    snprintf(text, sizeof(text), "\"%s\"", path);
    ftp_relply(ctx, code, text);
}

}  // namespace

// The tests look at the text alone, so a relative name such as "a:b" also counts as absolute.
// Reading path[1] stays inside the string, because the letter test before it has ruled out an
// empty path.
int ftp_path_is_abs(const char* path) {
    if (path == nullptr) return 0;
    char c = path[0];
    if (c == '~' || c == '/' || c == '\\') return 1;
    if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && path[1] == ':') return 1;
    if (strstr(path, "://") != nullptr || strstr(path, ":\\\\") != nullptr) return 1;
    return 0;
}

// The result points either into the caller's own text or into ctx->apath. For a command argument
// both are overwritten by later commands, so a path that must outlive its command has to be
// copied, as RNFR does.
const char* ftp_get_apath(ftp_session* ctx, const char* path) {
    if (path == nullptr) path = "";
    ZL_LOG(LOG2_VERB, "tag", "ctx->cdir=[%s] path=[%s]", ctx->cdir, path);
    if (ftp_path_is_abs(path)) {
        // The same limit as a joined path: a cut path would name another
        // object (its prefix), so one that does not fit names nothing.
        if (strlen(path) >= sizeof(ctx->apath)) {
            ZL_LOG(LOG2_ERR, "tag", "get_apath [%.64s...] error: path too long", path);
            // Without this the caller would get the path that an earlier command left in the
            // buffer.
            ctx->apath[0] = '\0';
            return ctx->apath;
        }
        return path;
    }
    if (vfs_get_apath(ctx->mount, ctx->cdir, path, ctx->apath, sizeof(ctx->apath)) != 0) {
        // An empty text names the root of the mount, so every caller that
        // changes the tree refuses it instead of acting on "/".
        ZL_LOG(LOG2_ERR, "tag", "get_apath [%s] error: %s", path, vfs_errstr(ctx->mount));
        ctx->apath[0] = '\0';
    }
    ZL_LOG(LOG2_VERB, "tag", "[%s]", ctx->apath);
    return ctx->apath;
}

int ftp_readonly_on(const ftp_session* ctx) {
    if (ftpd_conf.readonly != 0) return 1;
    // an account of the users file is held to its own rights (checked at
    // dispatch); it is read-only when none of them changes anything
    if (ctx->account != nullptr) return (ftp_session_rights(ctx) & PWD_RIGHTS_CHANGE) == 0 ? 1 : 0;
    const bool anonymous = ftpd_conf.user == nullptr || *ftpd_conf.user == '\0';
    return anonymous && ftpd_conf.anon_readonly != 0 ? 1 : 0;
}

// The 550 has been sent when this returns 1, so the caller must return without a second reply.
int ftp_readonly_refuse(ftp_session* ctx) {
    if (!ftp_readonly_on(ctx)) return 0;
    ftp_relply(ctx, 550, ftp_reply::kNoPerm);
    return 1;
}

void ftp_cmd_pwd(ftp_session* ctx) { reply_quoted(ctx, 257, ctx->cdir); }

void ftp_cmd_cwd(ftp_session* ctx) {
    // The VFS joins the argument itself and checks that it names a directory.
    if (vfs_chdir_mt(ctx->mount, ctx->cdir, sizeof(ctx->cdir), ctx->arg) != 0) {
        ftp_clog_fail(ctx, "CWD", ctx->arg, ctx->mount);
        ftp_relply(ctx, 550, ftp_reply::kCwdFail);
        return;
    }
    ftp_relply(ctx, 250, ftp_reply::kCwdOk);
}

void ftp_cmd_cdup(ftp_session* ctx) {
    if (vfs_chdir_mt(ctx->mount, ctx->cdir, sizeof(ctx->cdir), "..") != 0) {
        ftp_clog_fail(ctx, "CDUP", "..", ctx->mount);
        ftp_relply(ctx, 550, ftp_reply::kCwdFail);
        return;
    }
    ftp_relply(ctx, 250, ftp_reply::kCwdOk);
}

void ftp_cmd_mkd(ftp_session* ctx) {
    const char* path = ftp_get_apath(ctx, ctx->arg);
    if (ftp_readonly_refuse(ctx)) return;
    if (*path == '\0' || vfs_mkdir(ctx->mount, path) != 0) {
        ftp_clog_fail(ctx, "MKD", path, ctx->mount);
        ftp_relply(ctx, 550, "Create directory operation failed");
        return;
    }
    reply_quoted(ctx, 257, path);
}

void ftp_cmd_rmd(ftp_session* ctx) {
    const char* path = ftp_get_apath(ctx, ctx->arg);
    if (ftp_readonly_refuse(ctx)) return;
    if (*path == '\0' || vfs_rmdir(ctx->mount, path) != 0) {
        ftp_clog_fail(ctx, "RMD", path, ctx->mount);
        ftp_relply(ctx, 550, "Remove directory operation failed");
        return;
    }
    ftp_relply(ctx, 250, "Remove directory operation successful.");
}

void ftp_cmd_dele(ftp_session* ctx) {
    const char* path = ftp_get_apath(ctx, ctx->arg);
    if (ftp_readonly_refuse(ctx)) return;
    // a delete gives the account's quota the file back
    const int64_t counted = *path != '\0' ? ftp_quota_size(ctx, path) : -1;
    if (*path == '\0' || vfs_remove(ctx->mount, path) != 0) {
        ftp_clog_fail(ctx, "DELE", path, ctx->mount);
        ftp_relply(ctx, 550, "Delete operation failed.");
        return;
    }
    ftp_quota_freed(ctx, counted);
    ftp_relply(ctx, 250, "Delete operation successful.");
}

void ftp_cmd_rnfr(ftp_session* ctx) {
    // Nothing is checked here: RNTO reports a missing source, and the
    // read-only switch is applied to RNTO, the step that changes the tree.
    const char* path = ftp_get_apath(ctx, ctx->arg);
    char* copy = os_strdup(path);  // out of memory is logged there
    if (copy == nullptr) {
        ftp_relply(ctx, 550, "Rename directory operation failed");
        return;
    }
    os_free(ctx->rnfr);
    ctx->rnfr = copy;
    ftp_relply(ctx, 350, "Ready for RNTO");
}

void ftp_cmd_rnto(ftp_session* ctx) {
    const char* path = ftp_get_apath(ctx, ctx->arg);
    if (ftp_readonly_refuse(ctx)) return;
    if (ctx->rnfr == nullptr) {
        ftp_relply(ctx, 503, "RNFR required first.");
        return;
    }
    if (*ctx->rnfr == '\0' || *path == '\0' || vfs_rename(ctx->mount, ctx->rnfr, path, 1) != 0) {
        ftp_clog_fail(ctx, "RNTO", path, ctx->mount);
        // the source stays, so RNTO can be tried again
        ftp_relply(ctx, 503, "Rename directory operation failed");
        return;
    }
    ftp_relply(ctx, 250, "Rename successful.");
    os_free(ctx->rnfr);
    ctx->rnfr = nullptr;
}

void ftp_cmd_size(ftp_session* ctx) {
    const char* path = ftp_get_apath(ctx, ctx->arg);
    vfs_stat st{};
    if (vfs_stat_path(ctx->mount, path, &st) != 0) {
        ftp_clog_fail(ctx, "SIZE", path, ctx->mount);
        ftp_relply(ctx, 550, ftp_reply::kSizeFail);
        return;
    }
    if (st.type != VFS_TYPE_FILE) {
        ftp_relply(ctx, 550, ftp_reply::kSizeFail);
        return;
    }
    char text[32];
    snprintf(text, sizeof(text), "%" PRId64, st.size);
    ftp_relply(ctx, 213, text);
}

void ftp_cmd_mdtm(ftp_session* ctx) {
    // "MDTM <time> <path>" sets the time, as MFMT does
    if (ftp_mdtm_set(ctx)) return;
    const char* path = ftp_get_apath(ctx, ctx->arg);
    vfs_stat st{};
    if (vfs_stat_path(ctx->mount, path, &st) != 0) {
        ftp_clog_fail(ctx, "MDTM", path, ctx->mount);
        ftp_relply(ctx, 550, ftp_reply::kMdtmFail);
        return;
    }
    time_t t = static_cast<time_t>(st.mtime.sec);
    struct tm tm {};
    if (st.type != VFS_TYPE_FILE || gmtime_r(&t, &tm) == nullptr) {
        ftp_relply(ctx, 550, ftp_reply::kMdtmFail);
        return;
    }
    char text[32];
    snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    ftp_relply(ctx, 213, text);
}
