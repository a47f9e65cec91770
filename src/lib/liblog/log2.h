// The one log call of the system and its levels.
//
// Every module reports through log2_print(): a level word, a short subsystem
// tag, the source position and a printf-style message. This header is kept
// free of everything but the call, its levels and their names and the
// convenience macros, so that every layer (the platform layer included) may
// include it.
//
// Thread safety: log2_print may be called from any thread at any time; the
// control operations (log2_ioctl) are plain stores and may race harmlessly
// with printing threads.
#ifndef ZELD_LIBLOG_LOG2_H
#define ZELD_LIBLOG_LOG2_H

#include <cstddef>
#include <cstdint>

struct log2_ctx;

// Levels (low byte of the level word); a smaller number is more severe.
constexpr uint32_t LOG2_CRIT = 2;  // ends the process with status 1
constexpr uint32_t LOG2_ERR = 3;
constexpr uint32_t LOG2_WARN = 4;
constexpr uint32_t LOG2_NOTI = 5;
constexpr uint32_t LOG2_INFO = 6;
constexpr uint32_t LOG2_DBG = 7;
constexpr uint32_t LOG2_VERB = 8;

// Modifier bits of the level word.
constexpr uint32_t LOG2_ERRNO = 0x100;     // append the system error text
constexpr uint32_t LOG2_NOEXIT = 0x200;    // a level-2 record does not end the process
constexpr uint32_t LOG2_BSVNET = 0x400;    // also to the binary UDP output
constexpr uint32_t LOG2_BSVONLY = 0x800;   // binary record log only

// The list of level names as offered to users.
constexpr const char* LOG2_LEVEL_NAMES = "verb|dbg|info|noti|warn|err|crit";

// Level name ("verb".."crit", case-sensitive) to number, or -1.
[[nodiscard]] int log_level_2_int(const char* name);
// Short name of a level; "unkown(%d)" for a number outside 2..8 (the text is
// kept in a per-thread buffer).
const char* log_level_2_str(int level);
// Upper-case name of a level as used in the log file ("ERROR"...), or null.
const char* log_level_2_upper(int level);

// Writes one record. ctx may be null (the default context). Returns the
// length of the console line, or 0 when the record did not pass the
// threshold. The caller's errno is left unchanged.
int log2_print(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
               const char* func, const char* fmt, ...) __attribute__((format(printf, 7, 8)));

// Source paths are relative to the source tree: the build maps the tree's
// prefix away from __FILE__ (-fmacro-prefix-map).
#define ZL_LOG(level, tag, ...) ::log2_print(nullptr, (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)

#endif  // ZELD_LIBLOG_LOG2_H
