// The transfer log: one line per finished or aborted download or upload in
// the xferlog format that log analysers read (webalizer's "ftp" type,
// awstats and the like):
//
//   Sun Jan  3 07:14:04 2027 2 127.0.0.1 1048576 /pub/a_b.txt b _ o r alice ftp 0 * c
//
// the local time the transfer ended (weekday and month in English whatever
// the locale), its whole seconds (at least 1), the client address (IPv6
// without brackets), the bytes moved, the path as the session sees it, "a"
// (TYPE A) or "b", "_" (no special action), "o" download or "i" upload, "a"
// anonymous or "r" an account, the user name, "ftp", "0" (no RFC 931
// identity), "*", and "c" complete or "i" incomplete. A path or a user
// name comes from the client: blanks and control characters in it become
// "_", so that every line keeps its fourteen fields.
//
// Thread safety: ftpd_xferlog_open and _close run on the main thread while
// no session runs (FTP service start and stop); ftp_xferlog and
// ftpd_xferlog_reopen may be called from any thread (the line file has its
// own lock).
#ifndef ZELD_LIBFTPD_FTPD_XFERLOG_H
#define ZELD_LIBFTPD_FTPD_XFERLOG_H

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_time.h"

struct ftp_session;

// One line's facts.
struct ftp_xferlog_rec {
    os_date_time end;    // local time the transfer ended
    int64_t elapsed_ms;  // how long it took
    const char* host;    // client address text (brackets are left out)
    int64_t bytes;       // bytes moved
    const char* path;    // the file's path
    bool ascii;          // TYPE A
    bool upload;         // into the server
    bool anonymous;      // an anonymous session
    const char* user;    // the name the session logged in with
    bool complete;       // the transfer ended with 226
};

// Writes the line of rec (with its line feed) into out, cut to size and
// always terminated. Returns the length written.
size_t ftp_xferlog_format(const ftp_xferlog_rec* rec, char* out, size_t size);

// Opens the transfer log (path null or "": none) on the terms of the log
// files (no symbolic link, a plain file of root or of the user zeld serves
// as; a new one 0640). 0, or -1 with the path and the reason logged.
[[nodiscard]] int ftpd_xferlog_open(const char* path);
// Closes it.
void ftpd_xferlog_close();
// Opens it again by its name after a rotation. 0 (also without one), or -1
// with the path and the reason in why (the old file stays in use).
[[nodiscard]] int ftpd_xferlog_reopen(char* why, size_t size);

// The line of a transfer of the session that has ended: `path` as the
// session sees it, `bytes` moved since `start_us` (monotonic clock). Does
// nothing without a transfer log.
void ftp_xferlog(const ftp_session* ctx, const char* path, bool upload, int64_t bytes, int64_t start_us,
                 bool complete);

#endif  // ZELD_LIBFTPD_FTPD_XFERLOG_H
