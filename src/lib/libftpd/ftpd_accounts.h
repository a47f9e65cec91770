// Sessions of the users file's accounts: who is logged in as which account,
// the account's own root, its rights and rates, its session limit, and the
// end of the sessions of accounts that a reload removed or disabled.
//
// A session that logs in as an account enters the registry with the
// snapshot its account lives in (libpwd_who); the registry keeps that
// snapshot alive until the session leaves, so `ftp_session::account` stays
// valid without a lock for as long as the session is logged in.
//
// Thread safety: ftp_account_enter and ftp_account_leave run on the
// session's own thread; ftp_accounts_reloaded on whatever thread reloads
// (shell, signal); one mutex guards the registry and is never held during a
// hash check or a file operation. The account getters read the session's
// own record (session thread).
#ifndef ZELD_LIBFTPD_FTPD_ACCOUNTS_H
#define ZELD_LIBFTPD_FTPD_ACCOUNTS_H

#include <cstdint>
#include <memory>

#include "libpwd/libpwd.h"

struct ftp_session;
struct ftp_usage;

// Enters a session that logged in as who.account: refuses it when the
// account has max_sessions sessions already (421, logged), mounts the
// account's root when it has one (530 when that fails, logged), and notes
// the session. 0 when the session goes on as the account, -1 after the
// refusal reply (the session is then not logged in).
[[nodiscard]] int ftp_account_enter(ftp_session* ctx, libpwd_who&& who);

// The session stops being the account (end, new USER, AUTH): it leaves the
// registry, and a session that had the account's root mounted gets the
// server-wide root back. No effect for a session that is no account.
void ftp_account_leave(ftp_session* ctx);
// The same at the session's end: the mount is left for the end to release.
void ftp_account_end(ftp_session* ctx);

// The reload hook of the users file: every session whose account is gone
// from the new snapshot or disabled in it is ended (its control connection
// is shut down and a running transfer stops).
void ftp_accounts_reloaded(const pwd_users_ptr& now);

// Reads the users file again (SIGHUP, the shell's reload and user reload):
// the new accounts serve the next logins, and sessions of accounts that went
// away or were disabled end. 0 (also without a users file, or before the
// service started), or -1 when the file was refused (logged; the accounts
// stay as they were).
[[nodiscard]] int ftpd_users_reload();

// Logged-in sessions of the account of that name.
[[nodiscard]] int ftp_account_sessions(const char* name);

// The rights in effect for the session (pwd_users.h PWD_RIGHT_*): the
// account's, or every right for a session that is no account (the server's
// readonly settings apply to those as before).
[[nodiscard]] uint32_t ftp_session_rights(const ftp_session* ctx);

// The rights check of the command table: the current command (ctx->cmd,
// ctx->arg) against the session's rights. A command its account may not run
// gets 550 "Permission denied." (an upload into a folder that does not
// exist, without the mkdir right, 553 "Could not create file.") and true:
// nothing of it runs. STOR and APPE need write for a new file, overwrite
// for STOR over an existing one, append for APPE or a restarted STOR on an
// existing one. Sessions that are no account pass (false).
[[nodiscard]] bool ftp_rights_refuse(ftp_session* ctx);
// Anonymous sessions ("zeld:anon_upload_dir" set) get the same check for
// the upload folder: a new file into a folder that is there passes (553
// when the folder is missing), every other listed command on a path in it
// gets 550 "Permission denied.".

// Whether the upload to path (an absolute VFS path) is an anonymous STOR
// into the upload folder, which the read-only rules let through (the
// rights check above has made sure the file is new).
[[nodiscard]] bool ftp_anon_upload_ok(ftp_session* ctx, const char* path);

// The VFS open flags that hold an upload to what the check allowed even
// when the tree changes in between: VFS_O_EXCL when the session may not
// write over a file that is there (a file another session makes meanwhile
// is not replaced), VFS_O_NOPARENTS when it may not make folders. 0 for a
// session that may do both.
[[nodiscard]] uint32_t ftp_upload_open_flags(ftp_session* ctx, const char* path, bool append, int64_t offset);

// ---- quotas ------------------------------------------------------------
//
// An account with quota_bytes or quota_files has its usage (bytes and
// files of regular files under its root, links not followed) counted at
// its first login since the start, or since its root changed; from then on
// every upload and delete of any of its sessions keeps it, under one lock
// per account, so that parallel uploads cannot together pass the quota.

// One upload's share of its account's usage, and what the upload does to
// its file (filled also when the account counts nothing).
struct ftp_quota_upload {
    std::shared_ptr<ftp_usage> usage;  // null: nothing is counted
    bool new_file = false;             // the upload makes the file
    bool replaces = false;             // a STOR from 0 over a file (its old bytes are given back)
    int64_t old_size = 0;              // size of the file before (appends go back to it)
    int64_t overlap = 0;               // bytes a restarted STOR writes over the old ones (not counted)
    int64_t taken = 0;                 // bytes counted for this upload so far
};

// Before an upload to path (absolute VFS path): looks at the file once (new,
// emptied or added to); a new file is counted, an emptied one gives its
// bytes back. False when the account's quota_files is reached (the caller
// replies 552 and nothing is opened).
[[nodiscard]] bool ftp_quota_begin(ftp_session* ctx, const char* path, bool append, int64_t offset,
                                   ftp_quota_upload* q);
// Before n more bytes of the upload are written: false (nothing counted)
// when they would pass quota_bytes.
[[nodiscard]] bool ftp_quota_take(ftp_quota_upload* q, int64_t n);
// An upload that cannot be kept (the quota, a full disk, the file-size
// limit): what it counted is given back. True when the file goes (a new
// file, or one it emptied), false when it is cut back (an append to a file
// that was there); the caller holds this against the open file, which
// another session may have made meanwhile.
bool ftp_quota_undo(ftp_quota_upload* q);
// The size of the file at path when the session's account counts usage,
// else -1 (before a delete).
[[nodiscard]] int64_t ftp_quota_size(ftp_session* ctx, const char* path);
// A file of that size was deleted: its bytes and the file are given back.
void ftp_quota_freed(ftp_session* ctx, int64_t size);
// The account's usage as now counted, for logs and tests: false when the
// session's account counts none.
[[nodiscard]] bool ftp_quota_usage(ftp_session* ctx, uint64_t* bytes, uint64_t* files);

// The rate limit of the session's uploads or downloads, bytes per second (0
// none): the account's own when it sets one, else the server's.
[[nodiscard]] uint32_t ftp_session_max_rate(const ftp_session* ctx, bool upload);

#endif  // ZELD_LIBFTPD_FTPD_ACCOUNTS_H
