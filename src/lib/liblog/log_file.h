// File outputs of the log system: the text log file of the log core and the
// size-limited line file (the login log uses it).
//
// The log_file_* operations act on the default log context's file sink; the
// log core also reaches them through log2_ioctl codes 20-22 and 42. When the
// file reaches its largest size, its older half is dropped so that the file
// always starts with a whole line.
//
// Thread safety: log_file_* take the default context's lock, so they may be
// called from any thread. A line file (flog) serialises its writes with its
// own lock; flog_close must not race with writes to the same file.
#ifndef ZELD_LIBLOG_LOG_FILE_H
#define ZELD_LIBLOG_LOG_FILE_H

#include <cstddef>
#include <cstdint>

// Default largest size of the text log file.
constexpr uint64_t LOG_FILE_DEFAULT_MAX_SIZE = 2097152;
// log_file_set_size never goes below this.
constexpr uint64_t LOG_FILE_MIN_SIZE = 1024;

// Files are opened without following a symlink in the last component and
// only when they are plain files owned by root or by the user the process
// runs as; a missing folder is created 0750, a new file 0640 (a private line
// file 0600).
//
// Closes the current file, joins a relative path to the directory set with
// log_file_set_dir and opens it in the current mode ("w" truncates, "a"
// appends). A name ending in ".pcap" makes a packet-capture file of the
// binary records instead (appended to in mode "a" without a second header,
// kept to the largest size by whole records), opened through the installed
// binary outputs (log2_bin_outputs; none installed: refused); no text line
// goes there. 0, or -1 when it cannot be opened. While the opening is held (log_file_hold),
// the path is only recorded and 0 returned.
[[nodiscard]] int log_file_open(const char* path);
// Holds the opening of the default context's file: log_file_open (and the
// "file" key of the log section) then only records the path. A process that
// only reads the configuration (a dump, a one-shot action, a command sent to
// the running server, a refused second start) so never touches the files of
// the server that runs. Returns 0.
[[nodiscard]] int log_file_hold();
// Ends the hold and opens the recorded file, if any. 0, or -1 with the path
// and the reason in why ("log file [/var/log/x.log]: is a symbolic link").
[[nodiscard]] int log_file_start(char* why, size_t size);
// Stores the directory for relative names; it is created (0750) when a file
// is opened in it. Returns 0.
[[nodiscard]] int log_file_set_dir(const char* dir);
// "a" or "w"; anything else echoes "mode %s err\n" and returns -1.
[[nodiscard]] int log_file_set_mode(const char* mode);
// Stores the larger of bytes and 1024. Returns 0.
[[nodiscard]] int log_file_set_size(uint64_t bytes);
// Closes the file. Returns 0.
int log_file_close();
// Opens the file (text or capture) again by its name, appending, on the
// terms of log_file_open: after a rotation renamed it away, the records go
// to a new file of that name. The new file is opened before the old one is
// closed; when it cannot be opened the old one stays in use. 0 (also when no
// file is open), or -1 with the path and the reason in why.
[[nodiscard]] int log_file_reopen(char* why, size_t size);
// Writes one record (header, then text) to the open file, recreating a file
// that was removed or renamed. 0, or -1 when nothing could be written.
int log_file_write(int level, const char* tag, const char* text, size_t len);

// Size-limited line file.
constexpr uint32_t FLOG_FLAG_TIME = 0x01;     // prefix each write with the local time
constexpr uint32_t FLOG_FLAG_PRIVATE = 0x02;  // a new file gets mode 0600 instead of 0640

struct flog;

// Opens path for appending, on the terms of log_file_open. max_size 0 means
// no limit. Null on failure (an error record "fopen %s error: %s\n" with the
// path and the reason is written).
[[nodiscard]] flog* flog_open(const char* path, uint64_t max_size, uint32_t flags);
// Writes the text (with the time prefix when asked) and flushes; when the file
// reaches max_size its older half is dropped from the first line feed. Returns
// the number of bytes written, or -1.
int flog_write(flog* f, const char* text, size_t len);
// flog_write of the text formatted into 4096 bytes (cut, never overflowed).
int flog_printf(flog* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Opens the file again by its name (appending, on the terms of flog_open),
// after a rotation renamed it away; when the new one cannot be opened the
// old one stays in use. 0, or -1 with the path and the reason in why.
[[nodiscard]] int flog_reopen(flog* f, char* why, size_t size);
// Closes and frees; null is accepted.
void flog_close(flog* f);

#endif  // ZELD_LIBLOG_LOG_FILE_H
