// The log record of a client's request that failed on a path.
//
// A request the file system refuses for reasons of the client's own (no
// such file, no permission, not a directory, not empty, exists already,
// a name too long, a loop of links) is an ordinary event: it is logged at
// info level with the client's address and user. Anything else (an I/O
// error, a full disk, a broken mount) is a fault of the server's and
// logged at error level, with the client's address too.
//
// Thread safety: called by a session's own thread.
#ifndef ZELD_LIBFTPD_FTPD_CLOG_H
#define ZELD_LIBFTPD_FTPD_CLOG_H

struct ftp_session;

// True when the system error number `posix` is the client's doing.
[[nodiscard]] bool ftp_clog_client_errno(int posix);

// Logs "ip=[ADDR] user=[USER] OP [PATH] error: TEXT" for the last failure
// on `handle` (the session's mount, or a file or directory handle of it):
// at info level when the failure is the client's, else at error level.
void ftp_clog_fail(const ftp_session* ctx, const char* op, const char* path, const void* handle);

#endif  // ZELD_LIBFTPD_FTPD_CLOG_H
