// Control of the log core: configuration from the "log" section of an INI
// file, numbered control operations, level names, the last-lines buffer, the
// settings dump, the debug channel and shutdown.
//
// Every operation takes a context; null means the process-wide default
// context, created with its defaults on first use (threshold 7 "dbg", flags
// 0x27, console on).
//
// Thread safety: all operations may be called from any thread. Threshold and
// flags are plain atomic stores; outputs and the last-lines buffer are guarded
// by the context's lock. log2_exit must be the last logging step of the
// process; records written after it go to standard output only.
#ifndef ZELD_LIBLOG_LOG2_CTL_H
#define ZELD_LIBLOG_LOG2_CTL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "liblog/log2.h"

// Flags word: parts of the console line prefix and the colour.
constexpr uint32_t LOG2_FLAG_TID = 0x01;        // "[%u] " thread id
constexpr uint32_t LOG2_FLAG_TIME = 0x02;       // local time, whole seconds
constexpr uint32_t LOG2_FLAG_FUNC = 0x04;       // "%s(): " function name
constexpr uint32_t LOG2_FLAG_FILE = 0x08;       // "[%s:%d] " source and line
constexpr uint32_t LOG2_FLAG_FILE_BASE = 0x10;  // source reduced to its base name
constexpr uint32_t LOG2_FLAG_COLOUR = 0x20;     // console coloured by level
constexpr uint32_t LOG2_FLAG_TIME_MS = 0x40;    // local time with milliseconds
constexpr uint32_t LOG2_FLAG_TID_NAME = 0x80;   // "[%s] " thread name

// Control codes of log2_ioctl.
constexpr int LOG2_IOCTL_SET_LEVEL = 1;        // value: integer
constexpr int LOG2_IOCTL_SET_FLAGS = 2;        // value: integer
constexpr int LOG2_IOCTL_SET_LEVEL_STR = 3;    // value: level name
constexpr int LOG2_IOCTL_SET_FLAGS_STR = 4;    // value: "time|tid|func"...
constexpr int LOG2_IOCTL_SET_HOOK_INFO = 5;    // value: log2_hook_fn
constexpr int LOG2_IOCTL_SET_HOOK_WARN = 6;    // value: log2_hook_fn
constexpr int LOG2_IOCTL_GET_LEVEL = 7;        // value: int*, size >= 4
constexpr int LOG2_IOCTL_FILE_OPEN = 20;       // value: path
constexpr int LOG2_IOCTL_FILE_DIR = 21;        // value: directory
constexpr int LOG2_IOCTL_FILE_SIZE = 22;       // value: integer (bytes)
constexpr int LOG2_IOCTL_BSVNET_OPEN = 23;     // value: URL
constexpr int LOG2_IOCTL_SYSLOG_OPEN = 24;     // value: URL
constexpr int LOG2_IOCTL_CONSOLE_ON = 40;      // value: 0 or 1
constexpr int LOG2_IOCTL_FILE_ON = 42;         // value: 0 or 1
constexpr int LOG2_IOCTL_SYSLOG_ON = 43;       // value: 0 or 1

// Display hook: called under the context lock with the level byte, the tag
// and the console line (with its final line feed) and its length. A hook must
// not write log records itself (the lock is not recursive).
typedef void (*log2_hook_fn)(int level, const char* tag, const char* line, int len);

// Hook point of the binary record log: when set, every record that passed the
// threshold is handed to it (before the text outputs, without the context
// lock) with the level word, tag, source position and message; records that
// carry LOG2_BSVONLY reach only this hook, and none after log2_exit. The log
// core itself knows nothing of binary records: the application sets the
// record writer of the binary record log here at its start and removes it
// at its end (log2_exit removes it too).
typedef int (*log2_record_fn)(uint32_t level, const char* tag, const char* file, int line,
                              const char* func, const char* msg);
void log2_set_record_hook(log2_record_fn fn);

// The binary outputs a log context can be given: a capture file (a log file
// whose name ends in ".pcap") and the binary UDP output (the "bsvlog" URL,
// log2_ioctl code 23). They belong to the binary record log; the application
// installs them with the record hook. Without them such a file or URL is
// refused. An output is a handle owned by the context that opened it. The
// functions are called without the context lock and may log; capture_size
// only stores the new limit (it runs under the lock).
struct log2_bin_outputs {
    // Opens the capture file at path (append: after the records already
    // there), kept to max_size bytes by whole records. Null on failure (the
    // writer logs why).
    void* (*capture_open)(const char* path, bool append, uint64_t max_size);
    void (*capture_size)(void* out, uint64_t max_size);
    void (*capture_close)(void* out);
    // Starts the binary UDP output to url. Null when the URL does not parse
    // or the output cannot start.
    void* (*udp_open)(const char* url);
    void (*udp_close)(void* out);
};
// Installs the outputs (null removes them; outputs already open stay with
// their contexts until closed). The record must outlive its use.
void log2_set_bin_outputs(const log2_bin_outputs* outs);

// Reads the "log" section (or "log_<suffix>") of a configuration. type is
// "ini_file" (conf is a path) or "ini_str" (conf is INI text). The first call
// configures the default context; later calls create and configure a new,
// separate context. Returns the context (never null unless out of memory);
// a configuration that cannot be loaded leaves it unconfigured.
[[nodiscard]] log2_ctx* log2_init_imp(const char* type, const char* conf, const char* suffix);
// log2_init_imp with "ini_file" and "ini_str".
[[nodiscard]] log2_ctx* log2_init(const char* path, const char* suffix);
// Checks the "log" section of a loaded configuration the way the start-up
// refuses mistakes: a key log2_init_imp does not read is logged as unknown
// (warning, with file and line; see conf_warn_unknown), and a "file_size"
// that is not a size with unit, or lies outside 2048 bytes to 1T, is logged
// at error level with the value and the range. Returns 0, or -1 after such an
// error. path names the file in the records.
struct conf_ctx;
[[nodiscard]] int log2_conf_check(conf_ctx* cf, const char* path);
[[nodiscard]] log2_ctx* log2_init_str(const char* text, const char* suffix);

// A new, separate context with the defaults (not the default context);
// released with log2_exit(ctx). Null when out of memory.
[[nodiscard]] log2_ctx* log2_ctx_create();

// Numbered control operation; 0 on success, -1 on failure. An unknown code
// prints "Invalid command code\n" on standard output and answers -1.
// Integers travel in the pointer (see log2_ioctl_int).
[[nodiscard]] int log2_ioctl(log2_ctx* ctx, int code, void* value, int size);
[[nodiscard]] inline int log2_ioctl_int(log2_ctx* ctx, int code, long value) {
    return log2_ioctl(ctx, code, reinterpret_cast<void*>(static_cast<intptr_t>(value)), sizeof value);
}
[[nodiscard]] inline int log2_ioctl_str(log2_ctx* ctx, int code, const char* text) {
    return log2_ioctl(ctx, code, const_cast<char*>(text), 0);
}

// Flag words separated by "|" to a flags word; starts from colour on. An
// unknown word prints "Invalid tags: [%s]\n" and is skipped.
uint32_t log_flags_2_int(const char* words);

// 0, or -1 for an unknown name (threshold unchanged).
[[nodiscard]] int log2_set_level_str(log2_ctx* ctx, const char* name);
// Short name of the threshold.
const char* log2_get_level_str(log2_ctx* ctx);

// Copies the last-lines buffer (the most recent console lines, at most 1023
// characters) into out, cut to size; returns the length copied. Allocates
// nothing, so the crash handler may use it; when the context lock stays busy
// (a thread crashed while logging) it copies nothing and returns 0.
size_t log2_get_last_lines(log2_ctx* ctx, char* out, size_t size);

// Eight "name=value\n" lines with the log settings (the configuration dump).
std::string log2_conf_dump(log2_ctx* ctx);

// Debug channel: formatted into 4096 bytes and written to standard output
// when the switch is on ("ZLDBGLOG" in the environment at log2_init_imp, or
// "debug=1" in the log section).
void log2_dbg_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log2_dbg_set(int on);
[[nodiscard]] int log2_dbg_get();

// Shutdown. With null: once per process, closes the outputs of the default
// context and releases it. With a context made by log2_init_imp: closes and
// releases that context.
void log2_exit(log2_ctx* ctx);

#endif  // ZELD_LIBLOG_LOG2_CTL_H
