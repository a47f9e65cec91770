// The record ring: geometry, read modes, drop-oldest with its counters and
// the waiting reads and writes.
#include "libbsv/rbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/libpal/pal_log_capture.h"

namespace {

// Frees the ring when the test leaves, also after a failed ASSERT. Threads that use the ring must
// be joined before that.
struct rbuf_deleter {
    void operator()(rbuf* r) const { rbuf_exit(r); }
};
using rbuf_ptr = std::unique_ptr<rbuf, rbuf_deleter>;

// Writes by length, so no zero byte is stored. Gives the record's length, and on a full ring makes
// room by dropping the oldest record.
int put(rbuf* r, const std::string& s) { return rbuf_write(r, s.data(), s.size()); }

// Reads one record without its length prefix. Time-out, empty ring and failure all come back as an
// empty string; a real record can't be mistaken for them, since records of 0 bytes are refused on
// writing.
std::string get_one(rbuf* r, int timeout = 0) {
    char buf[2048];
    int n = rbuf_read_imp(r, buf, sizeof buf, RBUF_READ_ONE, timeout);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(Rbuf, GeometryAndBadSizes) {
    rbuf_ptr r(rbuf_init(4096, 1472));
    ASSERT_NE(r, nullptr);
    // A slot is the length prefix and the largest record: 2 + 1472 = 1474. 4096 bytes hold two
    // whole slots, and the remaining 1148 bytes are too few for a third.
    EXPECT_EQ(rbuf_slot_size(r.get()), 1474u);
    EXPECT_EQ(rbuf_slot_count(r.get()), 2u);
    EXPECT_EQ(rbuf_prefix_size(r.get()), 2u);

    // A length of 70000 doesn't fit in 16 bits, so the prefix grows to four bytes and the slot to
    // 70004.
    rbuf_ptr wide(rbuf_init(3 * 70004, 70000));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(rbuf_prefix_size(wide.get()), 4u);
    EXPECT_EQ(rbuf_slot_count(wide.get()), 3u);
    std::string big(70000, 'x');
    // A different last byte makes the final comparison notice a record whose end was lost or
    // moved.
    big[69999] = 'y';
    ASSERT_EQ(rbuf_write(wide.get(), big.data(), big.size()), 70000);
    std::vector<char> out(70000);
    ASSERT_EQ(rbuf_read_imp(wide.get(), out.data(), out.size(), RBUF_READ_ONE, 0), 70000);
    EXPECT_EQ(std::string(out.begin(), out.end()), big);

    pal_log_capture cap;
    // 2000 / 1474 gives one slot, and a ring needs at least two.
    EXPECT_EQ(rbuf_init(2000, 1472), nullptr);
    EXPECT_EQ(cap.count("MaxQueueSize=1 <2 error"), 1);
    EXPECT_EQ(rbuf_init(4096, 2), nullptr);
    EXPECT_EQ(cap.count("expr[max_rec >= 3]: assert failed"), 1);
    EXPECT_EQ(rbuf_init(2, 3), nullptr);
    EXPECT_EQ(cap.count("expr[total_size > 2]: assert failed"), 1);
    // records of 0 or more than max_rec bytes are refused
    EXPECT_EQ(rbuf_write(r.get(), "", 0), -1);
    std::string too_long(1473, 'z');
    EXPECT_EQ(rbuf_write(r.get(), too_long.data(), too_long.size()), -1);
    // Both refused writes left nothing behind in the ring.
    EXPECT_EQ(rbuf_readable(r.get()), 0);
}

TEST(Rbuf, FullRingDropsTheOldestAndCountsIt) {
    rbuf_ptr r(rbuf_init(4096, 1472));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(put(r.get(), "first"), 5);
    EXPECT_EQ(put(r.get(), "second"), 6);
    // Both slots are taken, so this write succeeds by pushing out "first".
    EXPECT_EQ(put(r.get(), "third"), 5);
    EXPECT_EQ(rbuf_get_drop_count(r.get()), 1);
    // Counted in record bytes, without the prefixes: 6 + 5.
    EXPECT_EQ(rbuf_readable(r.get()), 11);
    EXPECT_EQ(get_one(r.get()), "second");
    EXPECT_EQ(get_one(r.get()), "third");
    EXPECT_EQ(get_one(r.get()), "");
    rbuf_stat st;
    rbuf_get_stat(r.get(), &st);
    EXPECT_EQ(st.write_count, 3);
    // Written bytes include those dropped later: 5 + 6 + 5 = 16, which equals the 11 read and the
    // 5 dropped.
    EXPECT_EQ(st.write_byte, 16);
    EXPECT_EQ(st.read_count, 2);
    EXPECT_EQ(st.read_byte, 11);
    EXPECT_EQ(st.drop_count, 1);
    EXPECT_EQ(st.drop_byte, 5);
    EXPECT_EQ(rbuf_readable(r.get()), 0);

    // clearing discards unread records; the ring works on
    put(r.get(), "a");
    put(r.get(), "b");
    // Both slots are full at this point, so the write and read below also show that clearing
    // leaves the ring's positions usable.
    rbuf_clear(r.get());
    EXPECT_EQ(rbuf_readable(r.get()), 0);
    EXPECT_EQ(get_one(r.get()), "");
    put(r.get(), "c");
    EXPECT_EQ(get_one(r.get()), "c");
}

// Callback for the callback read mode. arg is the vector given in rbuf_read_cb, and the bytes are
// copied by length because records carry no zero byte.
void collect(void* arg, const void* rec, size_t len) {
    static_cast<std::vector<std::string>*>(arg)->emplace_back(static_cast<const char*>(rec), len);
}

TEST(Rbuf, ReadModes) {
    rbuf_ptr r(rbuf_init(10 * 12, 10));  // 10 slots of 12 bytes
    ASSERT_NE(r, nullptr);
    for (const char* s : {"aa", "bbb", "c"}) put(r.get(), s);

    // mode 0: prefixed records while a whole slot still fits
    uint8_t buf[64];
    // Before each record a full slot of 12 bytes must be free, however short the record is. Here
    // 24, 20 and 15 bytes are free in turn, so all three fit.
    ASSERT_EQ(rbuf_read_imp(r.get(), buf, 24, RBUF_READ_PACKED, 0), 2 + 2 + 2 + 3 + 2 + 1);
    const uint8_t want[] = {2, 0, 'a', 'a', 3, 0, 'b', 'b', 'b', 1, 0, 'c'};
    EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
    // a buffer below one slot is refused
    pal_log_capture cap;
    // The ring is empty by now, so the refusal comes from the buffer size alone.
    EXPECT_EQ(rbuf_read_imp(r.get(), buf, 11, RBUF_READ_PACKED, 0), -1);
    EXPECT_EQ(cap.count("assert failed"), 1);

    // mode 0 stops when less than a slot is left: 20 bytes hold one record
    for (const char* s : {"1234567890", "abcdefghij"}) put(r.get(), s);
    // The first record takes 2 + 10 bytes and leaves 8, less than a slot, so the second waits for
    // the next read.
    EXPECT_EQ(rbuf_read_imp(r.get(), buf, 20, RBUF_READ_PACKED, 0), 12);
    EXPECT_EQ(rbuf_read_imp(r.get(), buf, 20, RBUF_READ_PACKED, 0), 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 2, 10), "abcdefghij");

    // mode 3: bare records while room + prefix still holds a slot
    for (const char* s : {"xy", "z", "1234567890"}) put(r.get(), s);
    // Without prefixes the rule is room + 2 >= 12. After "xy" 10 bytes are left and "z" still goes
    // in; after that 9 + 2 = 11 is too little, although the records themselves set no bounds in
    // the output.
    EXPECT_EQ(rbuf_read_imp(r.get(), buf, 12, RBUF_READ_BARE, 0), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
    EXPECT_EQ(rbuf_read_imp(r.get(), buf, 12, RBUF_READ_BARE, 0), 10);

    // mode 2: every waiting record to the callback
    for (const char* s : {"p", "q", "r"}) put(r.get(), s);
    std::vector<std::string> got;
    rbuf_read_cb cb{collect, &got};
    // In this mode the buffer argument is the callback structure, so its size is given as 0. The
    // records are one byte long, so the result 3 fits both a count of records and a count of
    // bytes.
    EXPECT_EQ(rbuf_read_imp(r.get(), &cb, 0, RBUF_READ_CB, 0), 3);
    EXPECT_EQ(got, (std::vector<std::string>{"p", "q", "r"}));

    rbuf_stat st;
    rbuf_get_stat(r.get(), &st);
    // Each part above empties the ring before the next begins, so reads and writes must agree
    // exactly with no drops.
    EXPECT_EQ(st.read_count, st.write_count);
    EXPECT_EQ(st.read_byte, st.write_byte);
    EXPECT_EQ(st.drop_count, 0);
}

TEST(Rbuf, WaitingReadAndBlockingWrite) {
    rbuf_ptr r(rbuf_init(2 * 12, 10));
    ASSERT_NE(r, nullptr);
    // a reader that waits is woken by a writer
    std::thread w([&] { put(r.get(), "late"); });
    // Holds whichever thread is first: a record already written is read at once, otherwise the
    // reader waits. The long time-out keeps a lost wake-up from hanging the test.
    EXPECT_EQ(get_one(r.get(), 10000), "late");
    w.join();
    // nothing comes: the time-out gives 0
    EXPECT_EQ(get_one(r.get(), 20), "");

    // the blocking variant fails on a full ring and succeeds once a reader
    // made room
    ASSERT_EQ(rbuf_write_wait(r.get(), "one", 3, 0), 3);
    ASSERT_EQ(rbuf_write_wait(r.get(), "two", 3, 0), 3);
    EXPECT_EQ(rbuf_write_wait(r.get(), "three", 5, 20), -1);
    std::thread rd([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        get_one(r.get());
    });
    // -1 waits without a limit, so this returns once the other thread has taken "one" out. The
    // pause gives the write time to find the ring full.
    EXPECT_EQ(rbuf_write_wait(r.get(), "three", 5, -1), 5);
    rd.join();
    // "one" went to the other thread, and the failed attempt to write "three" left no trace, so
    // exactly these two remain.
    EXPECT_EQ(get_one(r.get()), "two");
    EXPECT_EQ(get_one(r.get()), "three");
    // Unlike rbuf_write, the waiting write never made room by dropping a record here.
    EXPECT_EQ(rbuf_get_drop_count(r.get()), 0);
}

TEST(Rbuf, ConcurrentWritersAndReaderLoseNothingUncounted) {
    // 16 slots of 32 + 2 bytes are few for 20000 records, so the writers can overtake the reader
    // and cause drops.
    rbuf_ptr r(rbuf_init(16 * 34, 32));
    ASSERT_NE(r, nullptr);
    constexpr int kWriters = 4, kEach = 5000;
    std::atomic<int> done{0};
    std::atomic<long> seen{0};
    // last and in_order are plain variables: the reader thread alone uses them while it runs, and
    // the main thread looks at in_order after the join.
    std::vector<int> last(kWriters, -1);
    bool in_order = true;
    std::thread reader([&] {
        char buf[64];
        for (;;) {
            // The short time-out brings the reader back regularly to check whether the writers
            // have finished.
            int n = rbuf_read_imp(r.get(), buf, sizeof buf, RBUF_READ_ONE, 5);
            if (n > 0) {
                int wid = 0, seq = 0;
                std::string s(buf, static_cast<size_t>(n));
                if (std::sscanf(s.c_str(), "w%d-%d", &wid, &seq) != 2 || wid < 0 || wid >= kWriters) {
                    in_order = false;
                    continue;
                }
                // Gaps are allowed because records may be dropped, but one writer's numbers must
                // rise. A repeated or late record fails here.
                if (seq <= last[wid]) in_order = false;
                last[wid] = seq;
                ++seen;
            } else if (done.load() == kWriters && rbuf_readable(r.get()) == 0) {
                break;
            }
        }
    });
    std::vector<std::thread> writers;
    // w is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference.
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) put(r.get(), "w" + std::to_string(w) + "-" + std::to_string(i));
            ++done;
        });
    for (auto& t : writers) t.join();
    // Joined after the writers, as the reader ends once they are all done. From here on the
    // counters no longer move.
    reader.join();
    rbuf_stat st;
    rbuf_get_stat(r.get(), &st);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(st.write_count, kWriters * kEach);
    EXPECT_EQ(st.read_count, seen.load());
    // How many records are dropped depends on timing, so the test fixes the sum and not the parts:
    // each of the 20000 records was either read or counted as dropped, and the same holds for
    // their bytes.
    EXPECT_EQ(st.read_count + st.drop_count, st.write_count);
    EXPECT_EQ(st.read_byte + st.drop_byte, st.write_byte);
}

}  // namespace
