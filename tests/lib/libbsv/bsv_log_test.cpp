// The log record, its way from the log call into the readers' rings and the
// hooks of the binary outputs, and the readers' counters.
#include "libbsv/bsv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/libpal/pal_log_capture.h"
#include "libbsv/bsv_net.h"
#include "libbsv/rbuf.h"
#include "liblog/log2_ctl.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"

namespace {

// Readers see every record of the process: the binary record log is the log
// core's record hook, as the application sets it, and the default context is
// set to let everything through and to keep the console quiet.
class BsvLog : public ::testing::Test {
protected:
    // The old level is read before it is changed, so that TearDown can put it back; the default
    // context belongs to the whole process, not to one test.
    void SetUp() override {
        log2_set_record_hook(bsv_write_log);
        EXPECT_EQ(log2_ioctl(nullptr, LOG2_IOCTL_GET_LEVEL, &old_level_, sizeof old_level_), 0);
        EXPECT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_VERB), 0);
        EXPECT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_CONSOLE_ON, 0), 0);
    }
    void TearDown() override {
        for (bsv_reader* rd : readers_) bsv_close_log(rd);
        EXPECT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_CONSOLE_ON, 1), 0);
        EXPECT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_SET_LEVEL, old_level_), 0);
        log2_set_record_hook(nullptr);
    }
    // Opens a reader and notes it in readers_, so that TearDown closes it even when an ASSERT ends
    // the test early. A failed open returns null and is not noted.
    bsv_reader* open(const char* name) {
        char err[BSV_ERR_SIZE];
        bsv_reader* rd = bsv_open(name, err);
        EXPECT_NE(rd, nullptr) << err;
        if (rd) readers_.push_back(rd);
        return rd;
    }
    // The reader leaves readers_ before it is closed, or TearDown would close it a second time. rd
    // is a copy of the pointer, so close(readers_.back()) still works after the erase has shrunk
    // the vector.
    void close(bsv_reader* rd) {
        std::erase(readers_, rd);
        bsv_close_log(rd);
    }
    static rbuf_stat stat(bsv_reader* rd) {
        rbuf_stat st;
        rbuf_get_stat(bsv_reader_rbuf(rd), &st);
        return st;
    }
    // Messages of every waiting record.
    static std::vector<std::string> drain(bsv_reader* rd) {
        std::vector<std::string> out;
        const uint8_t* rec;
        int n;
        while ((n = bsv_read_raw_log(rd, &rec)) > 0) out.push_back(msg_of(rec, static_cast<size_t>(n)));
        return out;
    }
    // Field 10 of a log record is its message. Before it come seconds (0), microseconds (1),
    // process id (2), thread id (3), level (4), tag (5), thread name (6), source file (7), line
    // (8) and function (9). The type context is opened on the first call and then kept.
    static std::string msg_of(const uint8_t* rec, size_t len) {
        static bsv_value_ctx* t = bsv_type_open_value(BSV_TYPE_LOG);
        return bsv_value_get_str(t, rec, len, 10);
    }

    int old_level_ = LOG2_DBG;
    std::vector<bsv_reader*> readers_;
};

// Pins the byte layout: 21 fixed bytes (8 seconds, 4 microseconds, 4 process id, 4 thread id, 1
// level), then six zero-terminated strings. Integers are little-endian, so 0x0a0b0c0d is stored as
// 0d 0c 0b 0a, while the line number is stored as text. Here that makes 21 + 35 = 56 bytes.
TEST(BsvLogRecord, KnownRecordHasItsExactBytes) {
    uint8_t rec[BSV_LOG_TYPE_MAX];
    const size_t n = bsv_log_build(rec, sizeof rec, 0x0102030405060708, 0x0a0b0c0d, 0x11223344, 0x55667788, 6,
                                   "tag", "main_1", "src/x.cpp", 42, "do_cwd", "hi\n");
    const uint8_t head[] = {8, 7, 6, 5, 4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a, 0x44, 0x33, 0x22,
                            0x11, 0x88, 0x77, 0x66, 0x55, 6};
    // The literal is split before 42 because \0 followed by digits would be read as one octal
    // escape: \042 is a double quote.
    const char strs[] = "tag\0main_1\0src/x.cpp\0" "42\0do_cwd\0hi\n";  // and the final zero
    ASSERT_EQ(n, sizeof head + sizeof strs);
    EXPECT_EQ(std::memcmp(rec, head, sizeof head), 0);
    EXPECT_EQ(std::memcmp(rec + sizeof head, strs, sizeof strs), 0);
}

TEST(BsvLogRecord, LongTextsAreCutAndNothingFollowsACutString) {
    uint8_t rec[BSV_LOG_TYPE_MAX];
    const std::string msg(2000, 'm');
    size_t n = bsv_log_build(rec, sizeof rec, 1, 2, 3, 4, 6, "tag", "t", "f", 1, "fn", msg.c_str());
    ASSERT_EQ(n, BSV_LOG_REC_MAX);
    EXPECT_EQ(rec[n - 1], 0);
    bsv_value_ctx* t = bsv_type_open_value(BSV_TYPE_LOG);
    const std::string got = bsv_value_get_str(t, rec, n, 10);
    // The strings before the message take 13 bytes with their zeros (tag 4, t 2, f 2, 1 2, fn 3),
    // and the message's own zero takes one more. The message gets what is then left of
    // BSV_LOG_REC_MAX after the head.
    EXPECT_EQ(got, std::string(BSV_LOG_REC_MAX - BSV_LOG_HEAD_SIZE - (4 + 2 + 2 + 2 + 3) - 1, 'm'));
    EXPECT_STREQ(bsv_value_get_str(t, rec, n, 9), "fn");

    const std::string tag(1500, 't');
    n = bsv_log_build(rec, sizeof rec, 1, 2, 3, 4, 6, tag.c_str(), "t", "f", 1, "fn", "msg");
    ASSERT_EQ(n, BSV_LOG_REC_MAX);
    EXPECT_EQ(std::strlen(bsv_value_get_str(t, rec, n, 5)), BSV_LOG_REC_MAX - BSV_LOG_HEAD_SIZE - 1);
    // The tag has used up all the room, so the later strings have no bytes in the record; reading
    // them has to give an empty text and not run past the end.
    for (int f = 6; f <= 10; ++f) EXPECT_STREQ(bsv_value_get_str(t, rec, n, f), "") << f;
    bsv_value_exit(t);
}

TEST_F(BsvLog, LogCallReachesTheReaderAsOneTextLine) {
    bsv_reader* rd = open("log");
    ASSERT_NE(rd, nullptr);
    int lv = 0;
    char text[2048];
    EXPECT_EQ(bsv_read_log(rd, &lv, text, sizeof text), 0);

    ZL_LOG(LOG2_WARN, "tag", "hello %d\n", 1);
    const int n = bsv_read_log(rd, &lv, text, sizeof text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(n, static_cast<int>(std::strlen(text)));
    EXPECT_EQ(lv, 4);
    char tname[OS_THREAD_NAME_BUF];
    os_thread_name_get(tname, sizeof tname);
    // "YYYY-MM-DD hh:mm:ss.mmm", then the fixed part
    const std::string t(text);
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    ASSERT_GT(t.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(t[i])) != 0 : t[i] == shape[i]) << t;
    // The function shows as TestBody because GoogleTest turns the body of a TEST_F into a method
    // of that name.
    EXPECT_EQ(t.substr(shape.size()), " WARN  " + std::to_string(os_getpid()) + " --- [" + tname +
                                          "] tag TestBody(): hello 1\n");
    // the date is today's
    char now[40];
    os_time_str(0, now, sizeof now);
    EXPECT_EQ(t.substr(0, 10), std::string(now).substr(0, 10));
    EXPECT_EQ(bsv_read_log(rd, &lv, text, sizeof text), 0);

    // cut to the caller's buffer
    ZL_LOG(LOG2_INFO, "tag", "%s\n", std::string(500, 'x').c_str());
    char small[40];
    EXPECT_EQ(bsv_read_log(rd, &lv, small, sizeof small), 39);
    EXPECT_EQ(std::strlen(small), 39u);
}

// Two rules keep a record out: the tag net or bsv, and a level past the context's threshold. An
// empty tag or LOG2_BSVONLY does not.
TEST_F(BsvLog, WhatIsNotStored) {
    bsv_reader* rd = open("log");
    ASSERT_NE(rd, nullptr);
    ZL_LOG(LOG2_INFO, "net", "from the network layer\n");
    ZL_LOG(LOG2_INFO, "bsv", "from the binary outputs\n");
    EXPECT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_INFO), 0);
    ZL_LOG(LOG2_DBG, "tag", "below the threshold\n");
    ZL_LOG(LOG2_INFO, "", "empty tag\n");
    ZL_LOG(LOG2_INFO | LOG2_BSVONLY, "tag", "binary only\n");
    EXPECT_EQ(drain(rd), (std::vector<std::string>{"empty tag\n", "binary only\n"}));
    // A refused record never enters the ring, so it is missing from write_count too, unlike one
    // that is stored and pushed out later.
    EXPECT_EQ(stat(rd).write_count, 2);
}

TEST_F(BsvLog, RecordFieldsFromTheLogCall) {
    bsv_reader* rd = open("log");
    ASSERT_NE(rd, nullptr);
    // LOG2_ERRNO makes the log call add the text for errno, so nothing that could change errno may
    // come between this line and the call.
    errno = ENOENT;
    log2_print(nullptr, LOG2_ERR | LOG2_ERRNO, "", ZELD_SOURCE_DIR "/src/lib/libx/x.cpp", 77, "do_x", "open: ");
    const uint8_t* rec;
    const int n = bsv_read_raw_log(rd, &rec);
    ASSERT_GT(n, 0);
    bsv_value_ctx* t = bsv_type_open_value(BSV_TYPE_LOG);
    const auto len = static_cast<size_t>(n);
    os_timeval now{};
    EXPECT_EQ(os_get_tv(&now), 1);
    EXPECT_LE(static_cast<int64_t>(bsv_value_get_u64(t, rec, len, 0)), now.sec);
    EXPECT_GT(static_cast<int64_t>(bsv_value_get_u64(t, rec, len, 0)), now.sec - 60);
    EXPECT_LT(bsv_value_get_u32(t, rec, len, 1), 1000000u);
    EXPECT_EQ(bsv_value_get_u32(t, rec, len, 2), static_cast<uint32_t>(os_getpid()));
    EXPECT_EQ(bsv_value_get_u32(t, rec, len, 3), static_cast<uint32_t>(os_thread_id()));
    EXPECT_EQ(bsv_value_get_u8(t, rec, len, 4), 3);
    // The call gave an empty tag; the record holds the default, which is the word tag.
    EXPECT_STREQ(bsv_value_get_str(t, rec, len, 5), "tag");
    EXPECT_STREQ(bsv_value_get_str(t, rec, len, 7), "src/lib/libx/x.cpp");  // build-tree prefix removed
    EXPECT_STREQ(bsv_value_get_str(t, rec, len, 8), "77");
    EXPECT_STREQ(bsv_value_get_str(t, rec, len, 9), "do_x");
    const std::string msg = bsv_value_get_str(t, rec, len, 10);
    EXPECT_EQ(msg.rfind("open: ", 0), 0u);
    // The prefix (6 characters) and a newline alone make 7, so a longer message shows that error
    // text was added. The newline is added as well, as the call gave none.
    EXPECT_GT(msg.size(), 7u);
    EXPECT_EQ(msg.back(), '\n');
    bsv_value_exit(t);
}

TEST_F(BsvLog, SmallRingDropsTheOldestAndCounts) {
    bsv_reader* rd = open("log?bsv_rbuf_size=4k");
    ASSERT_NE(rd, nullptr);
    // A slot is 1474 bytes and only whole slots count: 4096 / 1474 gives 2. With two slots, the
    // third record pushes out the first.
    EXPECT_EQ(rbuf_slot_count(bsv_reader_rbuf(rd)), 2u);
    EXPECT_EQ(rbuf_slot_size(bsv_reader_rbuf(rd)), 1474u);
    for (const char* m : {"one\n", "two\n", "three\n"}) ZL_LOG(LOG2_INFO, "tag", "%s", m);
    char stats[512];
    const rbuf_stat st = stat(rd);
    bsv_log_stats(rd, stats, sizeof stats);
    EXPECT_EQ(st.drop_count, 1);
    EXPECT_NE(std::string(stats).find("drop_count=1\n"), std::string::npos) << stats;
    EXPECT_EQ(drain(rd), (std::vector<std::string>{"two\n", "three\n"}));
    const rbuf_stat after = stat(rd);
    const std::string want = "write_byte=" + std::to_string(after.write_byte) + "\nread_byte=" +
                             std::to_string(after.read_byte) + "\ndrop_byte=" + std::to_string(after.drop_byte) +
                             "\nwrite_count=3\nread_count=2\ndrop_count=1\n";
    EXPECT_EQ(bsv_log_stats(rd, stats, sizeof stats), static_cast<int>(want.size()));
    EXPECT_EQ(stats, want);
    // This balance needs an empty ring: before the drain, waiting records would be counted in
    // write_byte alone.
    EXPECT_EQ(after.write_byte, after.read_byte + after.drop_byte);

    // the default size, also for 0
    bsv_reader* dflt = open("log?bsv_rbuf_size=0");
    ASSERT_NE(dflt, nullptr);
    EXPECT_EQ(rbuf_slot_count(bsv_reader_rbuf(dflt)), BSV_RBUF_DEFAULT / 1474);
}

TEST_F(BsvLog, SeveralReadersEachGetEveryRecordAndASlowOneDrops) {
    bsv_reader* fast = open("log");
    bsv_reader* slow = open("log?bsv_rbuf_size=4k");
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(slow, nullptr);
    std::vector<std::string> all;
    for (int i = 0; i < 10; ++i) {
        all.push_back("record " + std::to_string(i) + "\n");
        ZL_LOG(LOG2_INFO, "tag", "%s", all.back().c_str());
    }
    // a reader opened now sees none of them
    bsv_reader* late = open("log");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(drain(fast), all);
    EXPECT_EQ(drain(slow), (std::vector<std::string>{all[8], all[9]}));
    EXPECT_TRUE(drain(late).empty());
    EXPECT_EQ(stat(fast).drop_count, 0);
    EXPECT_EQ(stat(slow).drop_count, 8);
    EXPECT_EQ(stat(slow).read_count, 2);

    // a closed reader is detached: the others go on
    close(fast);
    ZL_LOG(LOG2_INFO, "tag", "after close\n");
    EXPECT_EQ(drain(slow), (std::vector<std::string>{"after close\n"}));
    EXPECT_EQ(drain(late), (std::vector<std::string>{"after close\n"}));
}

TEST_F(BsvLog, OpenFailures) {
    char err[BSV_ERR_SIZE];
    EXPECT_EQ(bsv_open("nolog", err), nullptr);
    EXPECT_STREQ(err, "name does not exist");
    EXPECT_EQ(bsv_open("log?bsv_rbuf_size=1k", err), nullptr);  // below two slots
    EXPECT_STREQ(err, "memory allocation failed");
    // The two failed opens above must not have used up a place, or the last of these would fail.
    for (int i = 0; i < BSV_READER_MAX; ++i) ASSERT_NE(open("log?bsv_rbuf_size=4k"), nullptr);
    EXPECT_EQ(bsv_open("log", err), nullptr);
    EXPECT_STREQ(err, "too many readers");
    pal_log_capture cap;
    EXPECT_EQ(bsv_open_log(), nullptr);
    EXPECT_EQ(cap.count("bsv_open(log), error: too many readers"), 1);
    close(readers_.back());
    bsv_reader* rd = bsv_open_log();
    EXPECT_NE(rd, nullptr);
    bsv_close_log(rd);
}

// A reader filter: nonzero keeps the record. Smaller numbers are more severe, so with LOG2_ERR as
// 3 a level of 3 or less passes.
int keep_errors(void*, const bsv_value_ctx* t, const void* rec, size_t len) {
    return bsv_value_get_u8(t, rec, len, 4) <= LOG2_ERR;
}

TEST_F(BsvLog, ReaderFilter) {
    bsv_reader* rd = open("log");
    ASSERT_NE(rd, nullptr);
    bsv_reader_set_filter(rd, keep_errors, nullptr);
    ZL_LOG(LOG2_INFO, "tag", "info\n");
    ZL_LOG(LOG2_ERR, "tag", "error\n");
    EXPECT_EQ(drain(rd), (std::vector<std::string>{"error\n"}));
    bsv_reader_set_filter(rd, nullptr, nullptr);
    ZL_LOG(LOG2_INFO, "tag", "info\n");
    EXPECT_EQ(drain(rd), (std::vector<std::string>{"info\n"}));
}

struct hook_log {
    std::vector<std::vector<uint8_t>> items;
    std::vector<uint32_t> levels;
};
int hook_keep(void* ctx, uint32_t level, const void* data, size_t len) {
    auto* h = static_cast<hook_log*>(ctx);
    const auto* p = static_cast<const uint8_t*>(data);
    h->items.emplace_back(p, p + len);
    h->levels.push_back(level);
    // This record would itself qualify for the pcap hook, so without a guard in the log path the
    // call would recurse without end. The item counts in the test below show that it is not
    // delivered.
    ZL_LOG(LOG2_ERR, "bsvf", "a hook that logs is not fed its own record\n");
    return 0;
}

// The pcap hook gets raw records. The UDP hook gets finished packets, and only for records marked
// LOG2_BSVNET or LOG2_BSVONLY. The tag net is refused for both, even when marked.
TEST_F(BsvLog, HooksOfTheBinaryOutputs) {
    hook_log udp, pcap;
    bsv_set_udp_hook(hook_keep, &udp);
    bsv_set_pcap_hook(hook_keep, &pcap);
    ZL_LOG(LOG2_INFO, "tag", "plain\n");
    ZL_LOG(LOG2_INFO | LOG2_BSVNET, "tag", "to the network\n");
    ZL_LOG(LOG2_INFO | LOG2_BSVONLY, "tag", "binary only\n");
    ZL_LOG(LOG2_INFO | LOG2_BSVNET, "net", "never\n");
    // The hooks hold pointers to locals of this test. They are removed before the first ASSERT,
    // which could otherwise leave the function with the pointers still installed.
    bsv_set_udp_hook(nullptr, nullptr);
    bsv_set_pcap_hook(nullptr, nullptr);
    ZL_LOG(LOG2_INFO | LOG2_BSVNET, "tag", "hooks removed\n");

    ASSERT_EQ(pcap.items.size(), 3u);
    EXPECT_EQ(msg_of(pcap.items[0].data(), pcap.items[0].size()), "plain\n");
    EXPECT_EQ(msg_of(pcap.items[2].data(), pcap.items[2].size()), "binary only\n");
    ASSERT_EQ(udp.items.size(), 2u);
    EXPECT_EQ(udp.levels[0], LOG2_INFO | LOG2_BSVNET);
    EXPECT_EQ(udp.levels[1], LOG2_INFO | LOG2_BSVONLY);
    for (size_t i = 0; i < 2; ++i) {
        bsv_net_info info;
        ASSERT_EQ(bsv_parse_net(udp.items[i].data(), udp.items[i].size(), &info), 0);
        EXPECT_EQ(info.type_id, BSV_TYPE_LOG);
        // The plain record went to pcap alone, which shifts the lists by one: packet 0 wraps pcap
        // record 1, and packet 1 wraps record 2.
        const auto& rec = pcap.items[i + 1];
        EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + info.data_len), rec);
    }
}

TEST_F(BsvLog, ConcurrentWritersAndReaders) {
    bsv_reader* fast = open("log");
    bsv_reader* slow = open("log?bsv_rbuf_size=16k");
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(slow, nullptr);
    // That is 6000 records in all. The slow ring has 16384 / 1474 = 11 slots and its reader pauses
    // after each record; the checks below hold whether or not it drops any.
    constexpr int kWriters = 4, kEach = 1500;
    std::atomic<int> done{0};

    struct result {
        long got = 0;
        bool ok = true;
    };
    auto read_loop = [&](bsv_reader* rd, result* res, int pause_us) {
        std::vector<int> last(kWriters, -1);
        for (;;) {
            const uint8_t* rec;
            const int n = bsv_read_raw_log(rd, &rec);
            if (n < 0) res->ok = false;
            if (n > 0) {
                int w = -1, seq = -1;
                const std::string m = msg_of(rec, static_cast<size_t>(n));
                // Numbers from one writer must rise but may skip, as dropped records leave gaps. A
                // repeated, reordered or garbled record fails the check.
                if (std::sscanf(m.c_str(), "w%d-%d", &w, &seq) != 2 || w < 0 || w >= kWriters || seq <= last[w])
                    res->ok = false;
                else
                    last[w] = seq;
                ++res->got;
                if (pause_us) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            } else if (done.load() == kWriters) {
                // The read came up empty before done was checked, and the last records may have
                // arrived in between. So the ring is looked at once more, and the loop ends only
                // if it is still empty.
                if (rbuf_readable(bsv_reader_rbuf(rd)) == 0) break;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    };
    result rf, rs;
    std::thread tf(read_loop, fast, &rf, 0);
    std::thread ts(read_loop, slow, &rs, 50);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) ZL_LOG(LOG2_INFO, "tag", "w%d-%d\n", w, i);
            // Counted after the writer's last record, so a reader that sees kWriters knows that no
            // more will come.
            ++done;
        });
    for (auto& t : writers) t.join();
    tf.join();
    ts.join();

    for (bsv_reader* rd : {fast, slow}) {
        const rbuf_stat st = stat(rd);
        EXPECT_EQ(st.write_count, kWriters * kEach);
        // Both loops ended on an empty ring, so nothing is waiting and every record was either
        // read or dropped.
        EXPECT_EQ(st.read_count + st.drop_count, st.write_count);
        EXPECT_EQ(st.read_byte + st.drop_byte, st.write_byte);
    }
    EXPECT_TRUE(rf.ok);
    EXPECT_TRUE(rs.ok);
    EXPECT_EQ(rf.got, stat(fast).read_count);
    EXPECT_EQ(rs.got, stat(slow).read_count);
}

}  // namespace

namespace {

// The shutdown closes every reader and empties the registry; the registry
// starts afresh afterwards.
TEST(BsvExit, ClosesEveryReaderAndStartsAfresh) {
    log2_set_record_hook(bsv_write_log);
    int old_level = LOG2_DBG;
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_IOCTL_GET_LEVEL, &old_level, sizeof old_level), 0);
    EXPECT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_CONSOLE_ON, 0), 0);
    EXPECT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_INFO), 0);
    // The pointers are not kept, as bsv_exit closes both readers; closing them here too would be a
    // second close.
    ASSERT_NE(bsv_open_log(), nullptr);
    ASSERT_NE(bsv_open_log(), nullptr);
    ASSERT_EQ(bsv_reg_type("other", "a-u32,s-str", 3, 64, 2), 0);
    bsv_exit();  // the two readers are gone (the sanitizers would see a later use)
    // The hook is still installed but no reader is left, so the call has to cope with an empty
    // registry, and the reader opened below must not get this record.
    ZL_LOG(LOG2_INFO, "tag", "after exit\n");
    char err[BSV_ERR_SIZE];
    EXPECT_EQ(bsv_open("other", err), nullptr);
    EXPECT_STREQ(err, "name does not exist");
    bsv_reader* rd = bsv_open_log();
    ASSERT_NE(rd, nullptr);
    ZL_LOG(LOG2_INFO, "tag", "fresh\n");
    char text[512];
    int lv = 0;
    ASSERT_GT(bsv_read_log(rd, &lv, text, sizeof text), 0);
    EXPECT_NE(std::strstr(text, "fresh\n"), nullptr);
    EXPECT_EQ(bsv_read_log(rd, &lv, text, sizeof text), 0);
    bsv_close_log(rd);
    EXPECT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_CONSOLE_ON, 1), 0);
    EXPECT_EQ(log2_ioctl_int(nullptr, LOG2_IOCTL_SET_LEVEL, old_level), 0);
    log2_set_record_hook(nullptr);
}

}  // namespace
