// Path resolution and the commands that look at or change the file tree
// without a data connection (PWD, CWD, CDUP, MKD, RMD, DELE, RNFR, RNTO,
// SIZE, MDTM), and the read-only test shared with the upload commands.
//
// Thread safety: every function runs on the session's own worker thread and
// touches only that session.
#ifndef ZELD_LIBFTPD_FTPD_PATH_H
#define ZELD_LIBFTPD_FTPD_PATH_H

struct ftp_session;

// 1 when path is already absolute for the VFS: it begins with "~", "/" or
// "\", or with a letter and ":", or contains "://" or ":\\".
int ftp_path_is_abs(const char* path);

// The absolute VFS path of `path` for the session: path itself when it is
// absolute, else ctx->apath filled with path joined to cdir. Absolute and
// joined paths alike must fit FTP_PATH_SIZE (with the terminating NUL). The
// result is valid until the next call on the same session; never null (an
// empty text when the path does not fit or the join fails: callers refuse
// it, since the VFS would read it as the mount's root).
const char* ftp_get_apath(ftp_session* ctx, const char* path);

// The read-only test of changing commands: in read-only mode replies 550
// "no perm." and returns 1 (the command must end); otherwise returns 0.
int ftp_readonly_refuse(ftp_session* ctx);
// 1 when the session may change nothing: read-only mode, or an anonymous
// session (no configured user) under "zeld:anon_readonly".
int ftp_readonly_on(const ftp_session* ctx);

// Command handlers.
void ftp_cmd_pwd(ftp_session* ctx);
void ftp_cmd_cwd(ftp_session* ctx);
void ftp_cmd_cdup(ftp_session* ctx);
void ftp_cmd_mkd(ftp_session* ctx);
void ftp_cmd_rmd(ftp_session* ctx);
void ftp_cmd_dele(ftp_session* ctx);
void ftp_cmd_rnfr(ftp_session* ctx);
void ftp_cmd_rnto(ftp_session* ctx);
void ftp_cmd_size(ftp_session* ctx);
void ftp_cmd_mdtm(ftp_session* ctx);

#endif  // ZELD_LIBFTPD_FTPD_PATH_H
