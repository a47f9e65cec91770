// Directory listings of an FTP session (LIST, NLST, and MLSD through the
// same path), STAT, and the texts of their lines.
//
// Thread safety: the command handlers run on the session's own worker
// thread; the text functions are pure and may run on any thread.
#ifndef ZELD_LIBFTPD_FTPD_LIST_H
#define ZELD_LIBFTPD_FTPD_LIST_H

#include <cstddef>
#include <cstdint>

struct ftp_session;
struct vfs_dirent;

// LIST (long lines) and NLST (names) of the current directory, or of the
// path in the argument after any leading "-" option words: a directory lists
// its entries, another object its own entry, a missing path answers 550.
void ftp_cmd_list(ftp_session* ctx);
void ftp_cmd_nlst(ftp_session* ctx);
// STAT with a path: its long line inside 213; without: the session status.
void ftp_cmd_stat(ftp_session* ctx);

// The ten-character permission text of a host mode ("drwxr-sr-t"), with the
// set-id and sticky letters in place of the execute letters, NUL-terminated.
void ftp_perm_text(uint32_t mode, char out[11]);

// The time column of a long line: local time as "%b %e %Y" when mtime lies
// more than 182 days before now, else "%b %e %H:%M". Returns the length
// written (0 and an empty text when it does not fit).
size_t ftp_time_text(int64_t mtime, int64_t now, char* out, size_t size);

// The long line of one entry ("-rw-r--r--   1 0        0        1234     Jan  2 03:04 a.txt\r\n",
// "name -> target" for a symbolic link) into out, cut to size. Returns the
// length of the text in out.
size_t ftp_long_line(const vfs_dirent* e, int64_t now, char* out, size_t size);

#endif  // ZELD_LIBFTPD_FTPD_LIST_H
