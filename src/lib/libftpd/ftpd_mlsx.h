// Machine-readable listings (MLSD, MLST), their fact selection (OPTS MLST)
// and the setting of modification times (MFMT, MDTM with a time).
//
// Thread safety: the command handlers run on the session's own worker thread
// and touch only that session; the text helpers are pure (any thread).
#ifndef ZELD_LIBFTPD_FTPD_MLSX_H
#define ZELD_LIBFTPD_FTPD_MLSX_H

#include <cstddef>
#include <cstdint>

struct ftp_session;
struct vfs_stat;

// The facts an entry line can carry, in the order they are written.
constexpr uint32_t FTP_FACT_TYPE = 0x01;
constexpr uint32_t FTP_FACT_SIZE = 0x02;
constexpr uint32_t FTP_FACT_MODIFY = 0x04;
constexpr uint32_t FTP_FACT_PERM = 0x08;
constexpr uint32_t FTP_FACT_UNIX_MODE = 0x10;
constexpr uint32_t FTP_FACT_UNIQUE = 0x20;
constexpr uint32_t FTP_FACTS_ALL = 0x3F;
// The facts a session shows until OPTS MLST chooses others.
constexpr uint32_t FTP_FACTS_DEFAULT = FTP_FACT_TYPE | FTP_FACT_SIZE | FTP_FACT_MODIFY | FTP_FACT_PERM;

// Access bits of an entry as the server may use it (OS access bits).
constexpr uint32_t FTP_ACC_R = 4;
constexpr uint32_t FTP_ACC_W = 2;
constexpr uint32_t FTP_ACC_X = 1;

// One entry of a listing: its stat record (of the link's target for a link
// that resolves), the type text ("file", "dir", "cdir", "pdir",
// "OS.unix=symlink"), the perm text and the name as it is written.
struct ftp_mlsx_entry {
    const vfs_stat* st;
    const char* type;
    const char* perm;
    const char* name;
};

// The perm fact: for a file "r" (read), "a" and "w" (append, store), "d" and
// "f" (delete, rename, both by the writable parent); for a directory "e"
// (enter), "l" (list), "c", "m" and "p" (create files, make directories,
// remove entries: a writable directory), "d" and "f". A read-only session
// keeps only the reading letters. `dir` tells which set applies; `access`
// holds FTP_ACC_* of the entry itself.
void ftp_mlsx_perm(bool dir, uint32_t access, bool parent_writable, bool readonly, char out[16]);

// The entry line "fact=value;...; name\r\n" with the facts of `facts`
// (size only for files; modify as UTC YYYYMMDDHHMMSS; unix.mode in octal;
// unique as device and inode in hexadecimal). Cut to size, the line ending
// kept. Returns the length written.
size_t ftp_mlsx_line(const ftp_mlsx_entry* e, uint32_t facts, char* out, size_t size);

// The fact list of OPTS MLST ("type;size;" in any case; unknown names are
// ignored; an empty list chooses none). Returns the chosen facts.
uint32_t ftp_mlst_opts_parse(const char* list);

// The fact names of `facts` as OPTS MLST answers them ("type;size;").
void ftp_mlst_fact_names(uint32_t facts, char* out, size_t size);

// The FEAT line: every fact, the chosen ones marked with "*"
// ("MLST type*;size*;modify*;perm*;unix.mode;unique;").
void ftp_mlst_feat_line(uint32_t facts, char* out, size_t size);

// The time argument of MFMT and of MDTM with a time: 14 digits
// YYYYMMDDHHMMSS (UTC, optionally followed by "." and fraction digits,
// which are dropped) and a valid calendar time. 1 with the seconds since the
// epoch in *sec, else 0.
int ftp_mdtm_time_parse(const char* text, size_t len, int64_t* sec);

// The entry line of the object at the absolute path `path` whose own
// (link) stat record is `lst`, written as `name`, with the session's facts:
// a link that resolves is shown as its target; `type_override` ("cdir",
// "pdir") names a listed directory itself; `parent_writable` is 1 or 0, or
// -1 to look it up. Returns the length written to out.
size_t ftp_mlsx_entry_text(ftp_session* ctx, const char* path, const vfs_stat* lst, const char* type_override,
                           const char* name, int parent_writable, char* out, size_t size);

// Command handlers (MLSD lists through ftpd_list.cpp's listing path).
void ftp_cmd_mlsd(ftp_session* ctx);
void ftp_cmd_mlst(ftp_session* ctx);
void ftp_cmd_mfmt(ftp_session* ctx);
// OPTS MLST with the text after "MLST" (may be empty).
void ftp_opts_mlst(ftp_session* ctx, const char* list);
// MDTM with a time and a path ("MDTM YYYYMMDDHHMMSS path"): 1 when the
// argument has that form and no object of the whole argument's name exists
// (the command has then been answered), else 0 (MDTM reads the time).
int ftp_mdtm_set(ftp_session* ctx);

#endif  // ZELD_LIBFTPD_FTPD_MLSX_H
