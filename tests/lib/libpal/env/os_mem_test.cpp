/*
 * Checks the page, heap and wipe wrappers against the layer's own counters and, for pages, against
 * what the kernel says is resident. The counter tests share one pattern: snapshot, allocate,
 * compare with the snapshot, free, and expect count and bytes back where they began. Global new
 * feeds the same counters, so a test looks at differences from its snapshot, and anything
 * allocated and still held in between would shift them. Peaks are tested with lower bounds only,
 * because earlier work in the process may have raised them.
 */
#include "libpal/env/os_mem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

os_mem_stat snap() {
    os_mem_stat s;
    os_mem_stat_get(&s);
    return s;
}

// Resident pages of [p, p+len) (both page-aligned).
size_t resident_pages(const void* p, size_t len) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // mincore fills one byte per page. The division drops a partial page, so a caller with an
    // uneven length must round it up first.
    std::vector<unsigned char> v(len / page);
    EXPECT_EQ(mincore(const_cast<void*>(p), len, v.data()), 0);
    size_t n = 0;
    // Only the lowest bit tells residency; the other bits of the byte are not defined for use.
    for (unsigned char c : v) n += c & 1;
    return n;
}

TEST(OsMem, PagesCostMemoryOnlyOnceWrittenAndCanBeGivenBack) {
    constexpr size_t kSize = 1 << 20;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    os_mem_stat a = snap();
    auto* p = static_cast<unsigned char*>(os_pages_alloc(kSize));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(snap().count, a.count + 1);
    EXPECT_EQ(snap().bytes, a.bytes + kSize);
    // Residency has to be asked before the read on the next line, since even a read maps a page.
    EXPECT_EQ(resident_pages(p, kSize), 0u);
    EXPECT_EQ(p[kSize - 1], 0);

    std::memset(p, 'x', kSize / 4);
    EXPECT_EQ(resident_pages(p, kSize / 4), kSize / 4 / page);
    // a range that does not start on a page boundary keeps its partial page
    os_pages_release(p + 100, kSize / 4);
    // The range is rounded inwards. With 4 KiB pages it runs from byte 100 to byte 262243, so
    // pages 1 to 63 go back, while page 0 stays because bytes 0 to 99 lie outside the range.
    EXPECT_EQ(resident_pages(p, page), 1u);
    EXPECT_EQ(p[99], 'x');
    EXPECT_EQ(resident_pages(p + page, kSize / 4 - page), 0u);
    EXPECT_EQ(p[page], 0);
    EXPECT_EQ(p[kSize / 4 - 1], 0);
    // the block stays usable
    std::memset(p + page, 'y', page);
    EXPECT_EQ(p[page + 7], 'y');

    os_pages_free(p, kSize);
    // Null with a nonzero size must leave the counters alone; subtracting kSize here would break
    // the two checks below.
    os_pages_free(nullptr, kSize);
    os_pages_release(nullptr, kSize);
    EXPECT_EQ(snap().count, a.count);
    EXPECT_EQ(snap().bytes, a.bytes);
}

// A reset block reads as zeros whichever of its pages were written; a few
// written pages stay in place (nothing given back), more go back.
TEST(OsMem, ResetBlockReadsAsZerosAgain) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = 40;
    // Touches 41 pages, with indexes 0 to 40; the last one holds only 100 bytes of the block.
    const size_t size = pages * page + 100;  // a part of a last page too
    struct row {
        const char* what;
        size_t first, count;  // pages written
        bool kept;            // still resident after the reset
    };
    // "four" and "five" sit on both sides of the limit: four written pages are cleared in place,
    // five are given back.
    const row rows[] = {
        {"none", 0, 0, true},          {"one", 7, 1, true},
        {"four", 0, 4, true},          {"five", 3, 5, false},
        {"the part page", 40, 1, true}, {"all", 0, 41, false},
    };
    for (const row& r : rows) {
        auto* p = static_cast<unsigned char*>(os_pages_alloc(size));
        ASSERT_NE(p, nullptr);
        for (size_t i = r.first; i < r.first + r.count; i++) {
            const size_t at = i * page;
            // For page 40, size - at is 100, so the fill stops at the end of the block instead of
            // running over a whole page.
            std::memset(p + at, 'x', std::min(page, size - at));
        }
        // Rounded up to 41 whole pages, because resident_pages would otherwise leave out the part
        // page.
        const size_t before = resident_pages(p, (pages + 1) * page);
        os_pages_reset(p, size);
        // counted before the reads below, which map untouched pages
        const size_t after = resident_pages(p, (pages + 1) * page);
        for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << r.what << ": byte " << i;
        if (r.kept)
            EXPECT_EQ(after, before) << r.what;
        else
            EXPECT_LE(after, 1u) << r.what;  // at most the part page the release keeps
        p[5] = 'y';  // the block stays usable
        EXPECT_EQ(p[5], 'y');
        os_pages_free(p, size);
    }
    os_pages_reset(nullptr, size);
}

TEST(OsMem, WrappersCountBlocksBytesAndPeaks) {
    os_mem_stat a = snap();
    // The counters move by the size asked for, exactly 1000, not by what the allocator rounds it
    // up to.
    void* p = os_malloc(1000);
    ASSERT_NE(p, nullptr);
    os_mem_stat b = snap();
    EXPECT_EQ(b.count, a.count + 1);
    EXPECT_EQ(b.bytes, a.bytes + 1000);
    EXPECT_GE(b.max_count, b.count);
    EXPECT_GE(b.max_bytes, b.bytes);
    EXPECT_GE(b.max_size, 1000u);

    std::memset(p, 'x', 1000);
    // A realloc swaps the old size for the new one: the block count stays and the bytes go from
    // 1000 to 5000, then to 10 after the shrink below.
    p = os_realloc(p, 5000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<char*>(p)[999], 'x');
    os_mem_stat c = snap();
    EXPECT_EQ(c.count, a.count + 1);
    EXPECT_EQ(c.bytes, a.bytes + 5000);
    p = os_realloc(p, 10);
    EXPECT_EQ(snap().bytes, a.bytes + 10);
    os_free(p);

    auto* z = static_cast<unsigned char*>(os_calloc(64, 4));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(z[i], 0);
    os_free(z);
    EXPECT_EQ(os_calloc(SIZE_MAX / 2, 4), nullptr);  // overflow refused

    char* s = os_strdup("secret");
    EXPECT_STREQ(s, "secret");
    os_free_secret(s);
    char* cut = os_strndup("abcdef", 3);
    EXPECT_STREQ(cut, "abc");
    os_free(cut);
    EXPECT_EQ(os_strdup(nullptr), nullptr);
    os_free(nullptr);

    // The refused calloc, the null strdup and the null free must have left no trace, and
    // os_free_secret must count as a free like os_free.
    os_mem_stat d = snap();
    EXPECT_EQ(d.count, a.count);
    EXPECT_EQ(d.bytes, a.bytes);
}

TEST(OsMem, GlobalNewIsCountedInAllForms) {
    // An alignment of 128 is above what plain new guarantees, so this type goes through the
    // aligned forms of operator new. Its size is 300 rounded up to 384.
    struct alignas(128) wide {
        char b[300];
    };
    os_mem_stat a = snap();
    {
        auto v = std::make_unique<std::vector<int>>(1000);
        auto w = std::make_unique<wide>();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(w.get()) % 128, 0u);
        auto arr = std::make_unique<wide[]>(3);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(arr.get()) % 128, 0u);
        int* nt = new (std::nothrow) int(5);
        os_mem_stat b = snap();
        // The five blocks are the vector object, its buffer of 1000 ints, the single wide, the
        // array of three and the int.
        EXPECT_EQ(b.count, a.count + 5);
        // A lower bound of 4000 + 4 * 384 + 4 = 5540 bytes, as the vector object itself comes on
        // top.
        EXPECT_GE(b.bytes, a.bytes + 4000 + sizeof(wide) * 4 + sizeof(int));
        delete nt;
    }
    os_mem_stat c = snap();
    EXPECT_EQ(c.count, a.count);
    EXPECT_EQ(c.bytes, a.bytes);
    auto one = std::make_unique<char>('c');
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one.get()) % alignof(std::max_align_t), 0u);
}

TEST(OsMem, NoUpdateLostUnderConcurrency) {
    constexpr int kThreads = 8;
    constexpr int kHeld = 200;
    constexpr int kRounds = 50;
    os_mem_stat a = snap();
    {  // the thread list goes before the final count
        std::vector<std::thread> ts;
        ts.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            ts.emplace_back([] {
                void* held[kHeld];
                for (int r = 0; r < kRounds; ++r) {
                    for (auto& p : held) p = os_malloc(24);
                    for (auto& p : held) os_free(p);
                    // 100 characters do not fit the inline buffer of the usual standard libraries,
                    // so the string object and its text are two separate blocks.
                    auto* q = new std::string(100, 'q');
                    delete q;
                }
            });
        }
        for (auto& t : ts) t.join();
    }
    os_mem_stat b = snap();
    EXPECT_EQ(b.count, a.count);
    EXPECT_EQ(b.bytes, a.bytes);
    // The threads need not overlap, so 8 * 200 cannot be demanded.
    EXPECT_GE(b.max_count, a.count + kHeld);  // at least one thread held all its blocks
}

TEST(OsMem, WipeZeroesExactlyItsRange) {
    struct row {
        size_t off, len;
    };
    // {63, 1} reaches the last byte of the block, and {10, 0} must change nothing.
    const row rows[] = {{0, 64}, {5, 1}, {3, 50}, {63, 1}, {10, 0}};
    for (const row& r : rows) {
        unsigned char block[64];
        std::memset(block, 0xA5, sizeof block);
        os_mem_wipe(block + r.off, r.len);
        for (size_t i = 0; i < sizeof block; ++i)
            ASSERT_EQ(block[i], i >= r.off && i < r.off + r.len ? 0 : 0xA5) << "off " << r.off << " len " << r.len
                                                                         << " byte " << i;
    }
    os_mem_wipe(nullptr, 16);  // nothing to wipe
}

TEST(OsMem, MemoryVariableText) {
    // regex_match needs the whole text to fit, so the order of the lines and the final newline are
    // fixed too.
    std::string t = os_mem_stat_str();
    EXPECT_TRUE(std::regex_match(t, std::regex("malloc_count=\\d+\nmalloc_bytes=\\d+\nmalloc_max_size=\\d+\n"
                                               "malloc_max_count=\\d+\nmalloc_max_bytes=\\d+\n")))
        << t;
}

}  // namespace
