// The binary record log: the type registry, readers with their rings, the
// log record and the hooks of the binary outputs.
//
// Every log record that passes the log threshold is also built as a compact
// binary record (type "log", id 1) and written into the ring of every open
// reader of that type, handed to the capture hook, and (for records marked
// for the binary UDP output) packed into a network packet for the UDP hook.
// The log core hands the records over through its record hook, where the
// application sets bsv_write_log (log2_set_record_hook).
// A reader receives only records written after it opened; a full ring drops
// its oldest record and counts it.
//
// Thread safety: bsv_write_log runs in every logging thread. One registry
// lock serialises registration, opening and closing readers and the walk
// over the readers; each ring has its own lock. A reader itself is used by
// one thread at a time (its owner serialises the reads). A hook is called
// under its own lock, so once a hook is replaced or removed no call of the
// old one is still running.
#ifndef ZELD_LIBBSV_BSV_H
#define ZELD_LIBBSV_BSV_H

#include <cstddef>
#include <cstdint>

#include "libbsv/bsv_value.h"

constexpr size_t BSV_LOG_REC_MAX = 1470;   // largest log record
constexpr size_t BSV_LOG_HEAD_SIZE = 21;   // numbers of a log record
constexpr size_t BSV_LOG_TYPE_MAX = 1472;  // largest record of the "log" type
constexpr int BSV_TYPE_REG_MAX = 8;        // registered types
constexpr int BSV_READER_MAX = 8;          // readers of the "log" type
constexpr size_t BSV_READ_BATCH = 4096;    // batch buffer of a reader
constexpr size_t BSV_RBUF_DEFAULT = 1048576;
constexpr size_t BSV_ERR_SIZE = 4096;

struct bsv_reader;

// Record filter of a reader: 1 keeps the record, 0 rejects it.
typedef int (*bsv_filter_fn)(void* arg, const bsv_value_ctx* table, const void* rec, size_t len);

// Hooks of the binary outputs: (context, level word, bytes, length).
typedef int (*bsv_hook_fn)(void* ctx, uint32_t level, const void* data, size_t len);

// Registers a record type under a name. 0, or -1 when the name is already
// taken with another id, the table is full or the schema does not parse.
[[nodiscard]] int bsv_reg_type(const char* name, const char* schema, int type_id, size_t max_rec, int max_readers);
// Registers the "log" type once. 0.
int bsv_reg_log();

// Builds the log record for one log call and distributes it (readers,
// capture hook, UDP hook). Records tagged "bsv" or "net" are not stored.
// Returns the record length, 0 when the record was not stored, -1 on error.
// Allocates nothing.
[[nodiscard]] int bsv_write_log(uint32_t level, const char* tag, const char* file, int line, const char* func,
                  const char* msg);
// Builds the log record into out (at least BSV_LOG_REC_MAX bytes) with the
// given time; strings that do not fit are cut and zero-ended, and nothing
// follows a cut string. Returns the record length.
size_t bsv_log_build(uint8_t* out, size_t size, int64_t sec, uint32_t usec, uint32_t pid, uint32_t tid,
                     uint8_t level, const char* tag, const char* tid_name, const char* file, int line,
                     const char* func, const char* msg);

// Opens a reader of the named type; the name may carry the query
// "?bsv_rbuf_size=<size>" (unit suffixes as in the log settings; default
// and 0 mean 1 MiB). On failure writes the reason into err (BSV_ERR_SIZE
// bytes): "name does not exist", "memory allocation failed", "too many
// readers".
[[nodiscard]] bsv_reader* bsv_open(const char* name, char* err);
// A reader of the "log" type with the default ring size (failures logged).
[[nodiscard]] bsv_reader* bsv_open_log();
// Detaches the reader from its type and releases it. Null is ignored.
void bsv_close_log(bsv_reader* rd);
// Record filter (null: every record is kept).
void bsv_reader_set_filter(bsv_reader* rd, bsv_filter_fn fn, void* arg);

// The next record: its length, with *out pointing at its bytes (valid until
// the next call); 0 when none is waiting; -1 on a broken batch. Never waits.
[[nodiscard]] int bsv_read_raw_log(bsv_reader* rd, const uint8_t** out);
// The next record as one text line "YYYY-MM-DD hh:mm:ss.mmm LEVEL pid ---
// [tid_name] tag func(): msg", cut to size. Stores the level number through
// level (when not null). Returns the text length, 0 when none is waiting, -1
// on error.
[[nodiscard]] int bsv_read_log(bsv_reader* rd, int* level, char* text, size_t size);
// The reader ring's counters as "write_byte=..\nread_byte=..\ndrop_byte=..\n
// write_count=..\nread_count=..\ndrop_count=..\n", cut to size. Returns the
// text length.
int bsv_log_stats(bsv_reader* rd, char* out, size_t size);
// Ring of a reader (for its counters).
[[nodiscard]] struct rbuf* bsv_reader_rbuf(bsv_reader* rd);

// Hooks of the binary outputs (null removes). The UDP hook gets network
// packets of records whose level word carries 0x400 or 0x800, the capture
// hook every record. Setting a hook waits for a running call of the old one
// to end; a hook may log (its own records are not stored again), so a hook
// must not be set while holding a lock that the log call takes (the log
// context's lock).
void bsv_set_udp_hook(bsv_hook_fn fn, void* ctx);
void bsv_set_pcap_hook(bsv_hook_fn fn, void* ctx);

// Closes every reader of every type and releases the registry (the
// application's shutdown, once the record hook is removed). Readers handed
// out before are gone afterwards.
void bsv_exit();

#endif  // ZELD_LIBBSV_BSV_H
