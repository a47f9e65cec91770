// The record ring.
#include "libbsv/rbuf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"

// Passes records from writers to readers through a fixed number of equal slots. Writers copy in at
// windex and readers take from rindex, both under one mutex, so records leave in the order they
// came. On a full ring rbuf_write discards the oldest record, while rbuf_write_wait sleeps until a
// reader or rbuf_clear makes room. Two condition variables keep the sleepers apart: one for
// readers without data, one for writers without a slot. The sizes are fixed by rbuf_init, which is
// why they can be read without the lock.
struct rbuf {
    size_t max_rec;
    size_t prefix;  // 2, or 4 in the wide form
    size_t slot_size;
    size_t slot_count;
    // Not zeroed on allocation; a slot holds meaningful bytes only while it is among the filled
    // ones.
    std::unique_ptr<uint8_t[]> area;

    std::mutex lock;
    std::condition_variable data_cv;  // readers wait for records
    std::condition_variable room_cv;  // blocking writers wait for a slot
    size_t windex = 0;  // next slot to write
    size_t rindex = 0;  // oldest unread slot
    // Needed besides the indexes, because windex equals rindex both when the ring is empty and
    // when it is full.
    size_t filled = 0;
    // Sum of the unread record lengths without prefixes. It changes under the lock together with
    // filled, and is above 0 whenever a record waits, since records have at least one byte.
    std::atomic<int64_t> readable{0};
    rbuf_stat st{};
};

namespace {

uint8_t* slot(rbuf* r, size_t i) { return r->area.get() + i * r->slot_size; }

// Copies the prefix out with memcpy because a slot may start at an odd address: max_rec 101 makes
// slots of 103 bytes.
size_t slot_len(rbuf* r, size_t i) {
    const uint8_t* p = slot(r, i);
    if (r->prefix == 2) {
        uint16_t n;
        std::memcpy(&n, p, 2);
        return n;
    }
    uint32_t n;
    std::memcpy(&n, p, 4);
    return n;
}

// The caller holds the lock and has made sure of a free slot and of len <= max_rec; otherwise an
// unread record or the neighbouring slot would be overwritten.
void put(rbuf* r, const void* rec, size_t len) {
    uint8_t* p = slot(r, r->windex);
    if (r->prefix == 2) {
        const auto n = static_cast<uint16_t>(len);
        std::memcpy(p, &n, 2);
    } else {
        const auto n = static_cast<uint32_t>(len);
        std::memcpy(p, &n, 4);
    }
    std::memcpy(p + r->prefix, rec, len);
    r->windex = (r->windex + 1) % r->slot_count;
    ++r->filled;
    r->st.write_count += 1;
    r->st.write_byte += static_cast<int64_t>(len);
    r->readable.fetch_add(static_cast<int64_t>(len));
}

// Takes the oldest record off the ring; the caller counts it.
size_t take(rbuf* r) {
    const size_t n = slot_len(r, r->rindex);
    r->rindex = (r->rindex + 1) % r->slot_count;
    --r->filled;
    r->readable.fetch_sub(static_cast<int64_t>(n));
    return n;
}

// Waits with the lock held until a record is there or the time ran out.
bool wait_data(rbuf* r, std::unique_lock<std::mutex>& lk, int timeout_ms) {
    if (r->filled > 0 || timeout_ms == 0) return r->filled > 0;
    if (timeout_ms < 0) {
        // The condition is tested again after each wake-up, as another reader may have emptied the
        // ring first.
        r->data_cv.wait(lk, [r] { return r->filled > 0; });
        return true;
    }
    return r->data_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [r] { return r->filled > 0; });
}

}  // namespace

rbuf* rbuf_init(size_t total_size, size_t max_rec) {
    PL_ASSERT(max_rec >= 3, nullptr);
    PL_ASSERT(total_size > 2, nullptr);
    const size_t prefix = max_rec > 65535 ? 4 : 2;
    // Keeps the slot size within 32 bits, so that the sum below cannot wrap and a length fits the
    // 4-byte prefix.
    if (max_rec > UINT32_MAX - prefix) return nullptr;
    const size_t slot_size = max_rec + prefix;
    // A remainder too small for a slot is not allocated: 1000 bytes with max_rec 100 give slots of
    // 102 bytes, 9 of them, using 918.
    const size_t count = total_size / slot_size;
    if (count < 2) {
        ZL_LOG(LOG2_ERR, "bsv", "MaxQueueSize=%d <2 error\n", static_cast<int>(count));
        return nullptr;
    }
    auto* r = new (std::nothrow) rbuf;
    if (!r) return nullptr;
    r->area.reset(new (std::nothrow) uint8_t[count * slot_size]);
    if (!r->area) {
        delete r;
        return nullptr;
    }
    r->max_rec = max_rec;
    r->prefix = prefix;
    r->slot_size = slot_size;
    r->slot_count = count;
    return r;
}

// No other thread may still be using the ring or waiting on it at this point.
void rbuf_exit(rbuf* r) { delete r; }

int rbuf_write(rbuf* r, const void* rec, size_t len) {
    PL_ASSERT(r != nullptr && rec != nullptr, -1);
    PL_ASSERT(len >= 1 && len <= r->max_rec, -1);
    {
        std::lock_guard<std::mutex> lk(r->lock);
        if (r->filled == r->slot_count) {
            // Frees the slot that put fills next, under the same lock. Blocked writers are not
            // woken, because the ring is full again afterwards.
            const size_t n = take(r);
            r->st.drop_count += 1;
            r->st.drop_byte += static_cast<int64_t>(n);
        }
        put(r, rec, len);
    }
    // Notified after the lock is released, so that woken readers do not run straight into a held
    // mutex.
    r->data_cv.notify_all();
    return static_cast<int>(len);
}

int rbuf_write_wait(rbuf* r, const void* rec, size_t len, int timeout_ms) {
    PL_ASSERT(r != nullptr && rec != nullptr, -1);
    PL_ASSERT(len >= 1 && len <= r->max_rec, -1);
    {
        std::unique_lock<std::mutex> lk(r->lock);
        auto room = [r] { return r->filled < r->slot_count; };
        // The room test runs before any sleep, so a timeout of 0 stores the record if a slot is
        // free and otherwise returns -1 at once.
        if (timeout_ms < 0)
            r->room_cv.wait(lk, room);
        else if (!r->room_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), room))
            return -1;
        put(r, rec, len);
    }
    r->data_cv.notify_all();
    return static_cast<int>(len);
}

// Mode 1 takes a single record, modes 0 and 3 as many as the buffer is sure to hold, and mode 2
// drains the ring and ignores len. The size checks up front guarantee that the first record fits,
// so a 0 means that nothing was there.
int rbuf_read_imp(rbuf* r, void* buf, size_t len, int mode, int timeout_ms) {
    PL_ASSERT(r != nullptr, -1);
    PL_ASSERT(buf != nullptr, -1);
    switch (mode) {
        case RBUF_READ_PACKED:
            PL_ASSERT(len >= r->slot_size, -1);
            break;
        case RBUF_READ_ONE:
        case RBUF_READ_BARE:
            PL_ASSERT(len >= r->max_rec, -1);
            break;
        case RBUF_READ_CB:
            PL_ASSERT(static_cast<rbuf_read_cb*>(buf)->fn != nullptr, -1);
            break;
        default:
            PL_ASSERT(mode>=0 && mode<=3, -1);
    }
    // nothing there and no wait: leave without the lock
    if (timeout_ms == 0 && r->readable.load() == 0) return 0;

    size_t out = 0;
    {
        std::unique_lock<std::mutex> lk(r->lock);
        if (!wait_data(r, lk, timeout_ms)) return 0;
        auto* dst = static_cast<uint8_t*>(buf);
        while (r->filled > 0) {
            const uint8_t* src = slot(r, r->rindex);
            const size_t n = slot_len(r, r->rindex);
            if (mode == RBUF_READ_PACKED) {
                // Asks for room for a full slot, not just for this record. With slots of 100, a
                // 2-byte prefix, a 250-byte buffer and records of 60 bytes, three go in (186
                // bytes); the remaining 64 end the loop although another 62 would fit.
                if (len - out < r->slot_size) break;
                std::memcpy(dst + out, src, r->prefix + n);
                out += r->prefix + n;
            } else if (mode == RBUF_READ_BARE) {
                // The same test without the prefix: stops when less than max_rec bytes are left.
                if (len - out + r->prefix < r->slot_size) break;
                std::memcpy(dst + out, src + r->prefix, n);
                out += n;
            } else if (mode == RBUF_READ_ONE) {
                std::memcpy(dst, src + r->prefix, n);
                out = n;
            } else {
                const rbuf_read_cb* cb = static_cast<rbuf_read_cb*>(buf);
                // The callback gets a pointer into the slot, good only during the call; once the
                // lock is released a writer may reuse that slot. A slow callback holds up all
                // other readers and writers.
                cb->fn(cb->arg, src + r->prefix, n);
                out += n;
            }
            take(r);
            r->st.read_count += 1;
            r->st.read_byte += static_cast<int64_t>(n);
            if (mode == RBUF_READ_ONE) break;
        }
    }
    // One read can free several slots, so all blocked writers are woken and test for room
    // themselves.
    r->room_cv.notify_all();
    return static_cast<int>(out);
}

void rbuf_clear(rbuf* r) {
    if (!r) return;
    {
        std::lock_guard<std::mutex> lk(r->lock);
        // The counters in st stay as they are. Written records therefore equal read plus dropped
        // plus unread ones only as long as nothing unread has been cleared.
        r->windex = r->rindex = r->filled = 0;
        r->readable.store(0);
    }
    r->room_cv.notify_all();
}

int64_t rbuf_get_drop_count(rbuf* r) {
    if (!r) return 0;
    std::lock_guard<std::mutex> lk(r->lock);
    return r->st.drop_count;
}

void rbuf_get_stat(rbuf* r, rbuf_stat* st) {
    if (!st) return;
    *st = rbuf_stat{};
    if (!r) return;
    // The lock makes the six counters a consistent snapshot.
    std::lock_guard<std::mutex> lk(r->lock);
    *st = r->st;
}

// A momentary value: other threads may change it before the caller acts on it.
int64_t rbuf_readable(const rbuf* r) { return r ? r->readable.load() : 0; }
size_t rbuf_slot_size(const rbuf* r) { return r ? r->slot_size : 0; }
size_t rbuf_slot_count(const rbuf* r) { return r ? r->slot_count : 0; }
size_t rbuf_prefix_size(const rbuf* r) { return r ? r->prefix : 0; }
