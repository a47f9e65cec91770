// Checksums of files: HASH (the algorithm chosen with OPTS HASH, reply
// "213 ALG START-END HASH NAME"), and the older commands XCRC, XMD5, XSHA1,
// XSHA256 and XSHA512 (reply "250 HASH"), which take optional start and end
// offsets after the name. Every file is read once, block by block into the
// session's transfer buffer, through the session's VFS mount.
//
// Thread safety: the handlers run on the session's own thread;
// ftp_hash_args is pure.
#ifndef ZELD_LIBFTPD_FTPD_HASH_H
#define ZELD_LIBFTPD_FTPD_HASH_H

#include <cstddef>
#include <cstdint>

struct ftp_session;

void ftp_cmd_hash(ftp_session* ctx);
void ftp_cmd_xcrc(ftp_session* ctx);
void ftp_cmd_xmd5(ftp_session* ctx);
void ftp_cmd_xsha1(ftp_session* ctx);
void ftp_cmd_xsha256(ftp_session* ctx);
void ftp_cmd_xsha512(ftp_session* ctx);

// OPTS HASH [name]: without a name answers the algorithm in use, with one
// selects it for the session's next HASH commands. `rest` is what follows
// "HASH" in the OPTS argument.
void ftp_opts_hash(ftp_session* ctx, const char* rest);

// The FEAT line of HASH: "HASH " and the algorithms, the session's own
// marked with "*". Writes at most size bytes (NUL included).
void ftp_hash_feat_line(const ftp_session* ctx, char* out, size_t size);

// The argument of an X command: a name, in double quotes when it holds
// blanks, then optionally a start and an end offset (decimal; the end one
// past the last byte). Without a quote the name is the whole argument when
// `whole_exists` says a file of that name is there, else up to the trailing
// numbers. Writes the name (NUL-terminated) into name; *start and *end are
// -1 when not given. False for an argument that is not of that form or a
// name that does not fit.
struct ftp_hash_range {
    int64_t start = -1;
    int64_t end = -1;
};
[[nodiscard]] bool ftp_hash_args(const char* arg, bool (*whole_exists)(void* user, const char* name), void* user,
                                 char* name, size_t size, ftp_hash_range* range);

#endif  // ZELD_LIBFTPD_FTPD_HASH_H
