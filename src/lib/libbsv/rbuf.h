// Record ring: a preallocated byte area cut into equal slots, each holding one
// record behind a length prefix (16 bits, or 32 bits when the largest record
// exceeds 65535 bytes). Writers never block and never fail for lack of room:
// when every slot is filled the oldest record is dropped and counted. A
// blocking write variant waits for a free slot instead.
//
// Thread safety: any number of writers and readers may use one ring at the
// same time; a mutex guards the indexes and counters, the readable byte
// count is atomic and may be tested without it.
#ifndef ZELD_LIBBSV_RBUF_H
#define ZELD_LIBBSV_RBUF_H

#include <cstddef>
#include <cstdint>

struct rbuf;

// Read modes of rbuf_read_imp.
constexpr int RBUF_READ_PACKED = 0;  // records with their prefixes, one after another
constexpr int RBUF_READ_ONE = 1;     // one record without its prefix
constexpr int RBUF_READ_CB = 2;      // each record handed to a callback (buf: rbuf_read_cb*)
constexpr int RBUF_READ_BARE = 3;    // records without prefixes, one after another

// Mode 2: fn(arg, record, length) for each record, called with the ring's
// lock held (it must not use the ring).
struct rbuf_read_cb {
    void (*fn)(void* arg, const void* rec, size_t len);
    void* arg;
};

struct rbuf_stat {
    int64_t write_byte;
    int64_t write_count;
    int64_t read_byte;
    int64_t read_count;
    int64_t drop_byte;
    int64_t drop_count;
};

// A ring of total_size bytes for records of at most max_rec bytes. Null
// when max_rec < 3 or total_size <= 2 (assertion failures), when fewer than
// two slots fit ("MaxQueueSize=%d <2 error") or when memory runs out.
[[nodiscard]] rbuf* rbuf_init(size_t total_size, size_t max_rec);
void rbuf_exit(rbuf* r);  // null is ignored

// Stores one record of 1 to max_rec bytes, dropping the oldest when full.
// Returns len, or -1 for a bad length (assertion failure).
[[nodiscard]] int rbuf_write(rbuf* r, const void* rec, size_t len);
// Stores one record, waiting up to timeout_ms (negative: no limit) for a
// free slot. Returns len, or -1 when no slot freed in time.
[[nodiscard]] int rbuf_write_wait(rbuf* r, const void* rec, size_t len, int timeout_ms);

// Reads in the given mode (see above); when nothing is readable waits up to
// timeout_ms (0: not at all, negative: no limit). Returns the bytes placed
// into buf (modes 0, 1, 3) or handed to the callback (mode 2), 0 when
// nothing came, -1 for a bad call (buffer smaller than one slot in mode 0,
// smaller than max_rec in modes 1 and 3).
[[nodiscard]] int rbuf_read_imp(rbuf* r, void* buf, size_t len, int mode, int timeout_ms);
// Mode 1 without waiting.
[[nodiscard]] inline int rbuf_read(rbuf* r, void* buf, size_t len) {
    return rbuf_read_imp(r, buf, len, RBUF_READ_ONE, 0);
}

// Drops every unread record (not counted as dropped).
void rbuf_clear(rbuf* r);

[[nodiscard]] int64_t rbuf_get_drop_count(rbuf* r);
void rbuf_get_stat(rbuf* r, rbuf_stat* st);
// Bytes of unread records (atomic, without the lock).
[[nodiscard]] int64_t rbuf_readable(const rbuf* r);
// Slot geometry.
size_t rbuf_slot_size(const rbuf* r);
size_t rbuf_slot_count(const rbuf* r);
size_t rbuf_prefix_size(const rbuf* r);

#endif  // ZELD_LIBBSV_RBUF_H
