// SITE and its sub-commands: SITE HELP lists them, SITE CHMOD sets the
// permission bits of a file or folder.
//
// Thread safety: the handler runs on the session's own thread;
// ftp_site_mode_parse is pure.
#ifndef ZELD_LIBFTPD_FTPD_SITE_H
#define ZELD_LIBFTPD_FTPD_SITE_H

#include <cstdint>

struct ftp_session;

void ftp_cmd_site(ftp_session* ctx);

// An octal mode of SITE CHMOD: one to four octal digits. The set-id and
// sticky bits are dropped (*mode is at most 0777). False for anything else.
[[nodiscard]] bool ftp_site_mode_parse(const char* text, uint32_t* mode);

#endif  // ZELD_LIBFTPD_FTPD_SITE_H
