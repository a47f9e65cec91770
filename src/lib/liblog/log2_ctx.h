// The log context record, shared by the log core and its file output. Not
// for use outside liblog.
//
// Thread safety: level, flags, the output switches and the hooks are atomics
// read without the lock; everything else (sinks, last-lines buffer) is guarded
// by the context's lock.
#ifndef ZELD_LIBLOG_LOG2_CTX_H
#define ZELD_LIBLOG_LOG2_CTX_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "liblog/log2_ctl.h"
#include "liblog/log_file.h"

constexpr uint32_t LOG2_DEFAULT_FLAGS = LOG2_FLAG_COLOUR | LOG2_FLAG_TIME | LOG2_FLAG_TID | LOG2_FLAG_FUNC;
constexpr int LOG2_DEFAULT_LEVEL = 7;
constexpr size_t LOG2_LAST_LINES_SIZE = 1024;
constexpr size_t LOG2_BUF_SIZE = 8192;

// Text log file output.
struct log_file_sink {
    std::string path;  // full path of the current file (up to 4095 bytes)
    std::string dir;   // directory for relative names (up to 2047 bytes)
    char mode = 'w';   // 'a' append, 'w' new file
    uint64_t max_size = LOG_FILE_DEFAULT_MAX_SIZE;
    int kind = 2;  // 2 text file, 1 packet-capture file
    FILE* file = nullptr;
    void* capture = nullptr;  // kind 1: the capture output
    const log2_bin_outputs* capture_ops = nullptr;  // the outputs that opened it
    bool hold = false;      // opening is held: a path is only recorded in pending
    std::string pending;    // full path recorded while held ("" none)
    std::string error;      // why the last open failed ("[path]: reason")
};

// Syslog output.
struct log_syslog_sink {
    std::string url;   // the target URL, unchanged
    std::string host;
    uint16_t port = 0;  // 0: the service name's port
    int proto = 2;      // 4 TCP, 2 UDP
    int64_t sock = 0;   // connected socket handle, 0 when none
    int state = 0;      // 0 no target, 1 target set, 2 connected
};

// Binary UDP output: its URL and the output's handle (log2_bin_outputs).
struct log_bsv_sink {
    std::string url;         // guarded by the context lock
    void* out = nullptr;     // owned by the opener and closer
    const log2_bin_outputs* ops = nullptr;  // the outputs that opened it
};

struct log2_ctx {
    std::atomic<uint32_t> flags{LOG2_DEFAULT_FLAGS};
    std::atomic<int> level{LOG2_DEFAULT_LEVEL};
    std::atomic<uint8_t> console_on{1};
    std::atomic<uint8_t> file_on{0};
    std::atomic<uint8_t> syslog_on{0};
    std::atomic<log2_hook_fn> hook_info{nullptr};
    std::atomic<log2_hook_fn> hook_warn{nullptr};
    std::mutex lock;
    char last_lines[LOG2_LAST_LINES_SIZE] = {};
    size_t last_len = 0;
    log_file_sink file;
    log_syslog_sink syslog;
    log_bsv_sink bsv;
};

// Opens the log file of a context (a name ending in ".pcap": the capture
// file of the binary record log). Takes the context lock itself: the caller
// must not hold it.
[[nodiscard]] int log_file_ctx_open(log2_ctx* ctx, const char* path);
// Closes the capture output; the caller must not hold the context lock.
void log_file_capture_close(log2_ctx* ctx);
// File output on a given context; the caller holds ctx->lock.
// log_file_sink_open opens a text file at the full path `full`.
[[nodiscard]] int log_file_sink_open(log2_ctx* ctx, const char* full);
[[nodiscard]] int log_file_sink_set_dir(log2_ctx* ctx, const char* dir);
[[nodiscard]] int log_file_sink_set_mode(log2_ctx* ctx, const char* mode);
[[nodiscard]] int log_file_sink_set_size(log2_ctx* ctx, uint64_t bytes);
int log_file_sink_close(log2_ctx* ctx);
int log_file_sink_write(log2_ctx* ctx, int level, const char* tag, const char* text, size_t len);

// Syslog output of a context; the caller holds ctx->lock. The sender writes
// no log record (it runs under the lock): failures go to standard output.
[[nodiscard]] int log_syslog_sink_set(log2_ctx* ctx, const char* url);
void log_syslog_sink_close(log2_ctx* ctx);
int log_syslog_sink_write(log2_ctx* ctx, int level, const char* tag, const char* line);

// Binary UDP output of a context (through the installed outputs); the
// caller must not hold ctx->lock.
[[nodiscard]] int log_bsv_udp_ctx_open(log2_ctx* ctx, const char* url);
void log_bsv_udp_ctx_close(log2_ctx* ctx);

// The default context, created on demand; null after log2_exit.
[[nodiscard]] log2_ctx* log2_default_ctx();

// The installed binary outputs, or null.
const log2_bin_outputs* log2_bin_outputs_get();

// Adds one line to the context's last-lines buffer; the caller holds the lock.
void log2_last_lines_add(log2_ctx* ctx, const char* line, size_t n);

#endif  // ZELD_LIBLOG_LOG2_CTX_H
