// The transfer engine of an FTP session and the commands that move files:
// REST, RETR, STOR and APPE. Every byte between a VFS handle and the data
// connection passes here: downloads through vfs_send (straight from the file
// where the VFS driver can), uploads from the data connection into the file
// in write pieces, listings' text through ftp_xfer_write; the rate check and
// the ABOR check follow every block.
//
// Thread safety: every function runs on the session's own worker thread;
// ftp_rest_parse is pure.
#ifndef ZELD_LIBFTPD_FTPD_XFER_H
#define ZELD_LIBFTPD_FTPD_XFER_H

#include <cstddef>
#include <cstdint>

struct ftp_session;

// REST stores a non-negative restart offset for the next RETR or STOR; any
// other argument answers 501.
void ftp_cmd_rest(ftp_session* ctx);
// The offset of REST: decimal digits, optionally with a fraction that is
// cut off, fitting 63 bits. 1 with *offset set, else 0 (negative, empty,
// other characters, too large).
[[nodiscard]] int ftp_rest_parse(const char* text, int64_t* offset);
// RETR sends from the restart offset; STOR writes from it (truncating the
// file first when it is 0); APPE appends. 226 on success; 426/451 and, after
// an ABOR, 226 "ABOR successful".
void ftp_cmd_retr(ftp_session* ctx);
void ftp_cmd_stor(ftp_session* ctx);
void ftp_cmd_appe(ftp_session* ctx);
// STOU stores into a new file under a name no file has (the argument, if
// given and free, else it with a number added; without one "upload" and a
// number), answered 150 "FILE: <name>" before the data.
void ftp_cmd_stou(ftp_session* ctx);

// Writes `len` bytes to the data connection through its transport (TLS
// after PROT P), each wait for progress bounded by the data time-out and
// ended by ABOR or a stopping server. Returns the bytes the connection took
// (short when it failed).
[[nodiscard]] int64_t ftp_xfer_write(ftp_session* ctx, const char* p, size_t len);

// The rate check after every block: sleeps as long as the block went faster
// than the limit of its direction (0: no limit) and restarts the clock.
void ftp_rate_check(ftp_session* ctx, uint64_t bytes, bool upload);

#endif  // ZELD_LIBFTPD_FTPD_XFER_H
