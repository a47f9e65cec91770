// The log record of a client's request that failed on a path.
#include "libftpd/ftpd_clog.h"

#include <cerrno>

#include "libftpd/ftpd_session.h"
#include "liblog/log2.h"
#include "libvfs/vfs.h"

bool ftp_clog_client_errno(int posix) {
    switch (posix) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case ENAMETOOLONG:
    case ELOOP:
    case EXDEV:
    case EINVAL:
    case ETXTBSY:
    case EROFS:
        return true;
    default:
        return false;
    }
}

void ftp_clog_fail(const ftp_session* ctx, const char* op, const char* path, const void* handle) {
    int posix = 0;
    (void)vfs_errno(handle, &posix);
    const int level = ftp_clog_client_errno(posix) ? LOG2_INFO : LOG2_ERR;
    ZL_LOG(level, "tag", "ip=[%s] user=[%s] %s [%s] error: %s\n", ctx->peer_addr != nullptr ? ctx->peer_addr : "",
           ctx->user != nullptr ? ctx->user : "", op != nullptr ? op : "", path != nullptr ? path : "",
           vfs_errstr(handle));
}
