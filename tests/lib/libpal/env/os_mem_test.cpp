/*
 * Tests the allocation wrappers and page mappings of os_mem by comparing snapshots of their
 * statistics. The accounting tests take a baseline with snap(), allocate, check the difference,
 * free again and expect count and bytes back at the baseline. Only differences are compared,
 * because the counters cover the whole process and global new is counted too, so the test
 * framework's own blocks are already in them. Whether pages really occupy memory is a separate
 * question, answered by the kernel through resident_pages().
 */
#include "libpal/env/os_mem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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
    // mincore() fills one byte per page, so the vector needs len / page entries.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> v(len / page);
    EXPECT_EQ(mincore(const_cast<void*>(p), len, v.data()), 0);
    size_t n = 0;
    // Only the lowest bit of each byte says that the page is resident; the others carry no promise
    // and are masked off.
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
    // Residency is measured before the first access, since even the read on the next line may
    // bring a page in.
    EXPECT_EQ(resident_pages(p, kSize), 0u);
    EXPECT_EQ(p[kSize - 1], 0);

    std::memset(p, 'x', kSize / 4);
    // With 4096-byte pages, kSize / 4 is 262144 bytes, so 64 pages must now be resident.
    EXPECT_EQ(resident_pages(p, kSize / 4), kSize / 4 / page);
    // a range that does not start on a page boundary keeps its partial page
    os_pages_release(p + 100, kSize / 4);
    EXPECT_EQ(resident_pages(p, page), 1u);
    EXPECT_EQ(p[99], 'x');
    // The release started at byte 100, so page 0 stayed and the whole pages after it went. This
    // check has to precede the reads below, which fault pages back in as zeros.
    EXPECT_EQ(resident_pages(p + page, kSize / 4 - page), 0u);
    EXPECT_EQ(p[page], 0);
    EXPECT_EQ(p[kSize / 4 - 1], 0);
    // the block stays usable
    std::memset(p + page, 'y', page);
    EXPECT_EQ(p[page + 7], 'y');

    os_pages_free(p, kSize);
    // Null is accepted by both calls and must leave the counters alone, although a nonzero size is
    // passed; the snapshots below would show a wrong subtraction.
    os_pages_free(nullptr, kSize);
    os_pages_release(nullptr, kSize);
    EXPECT_EQ(snap().count, a.count);
    EXPECT_EQ(snap().bytes, a.bytes);
}

TEST(OsMem, WrappersCountBlocksBytesAndPeaks) {
    os_mem_stat a = snap();
    void* p = os_malloc(1000);
    ASSERT_NE(p, nullptr);
    os_mem_stat b = snap();
    EXPECT_EQ(b.count, a.count + 1);
    EXPECT_EQ(b.bytes, a.bytes + 1000);
    // Peaks may have been set by earlier allocations in the process, so only a lower bound can be
    // checked.
    EXPECT_GE(b.max_count, b.count);
    EXPECT_GE(b.max_bytes, b.bytes);
    EXPECT_GE(b.max_size, 1000u);

    std::memset(p, 'x', 1000);
    p = os_realloc(p, 5000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<char*>(p)[999], 'x');
    os_mem_stat c = snap();
    // A resize stays one block and replaces its size: bytes go from 1000 to 5000 above the
    // baseline, not to 6000.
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

    os_mem_stat d = snap();
    // The balance also shows that the refused calloc and the strdup of null counted nothing, and
    // that os_free_secret() uncounts its block as os_free() does.
    EXPECT_EQ(d.count, a.count);
    EXPECT_EQ(d.bytes, a.bytes);
}

TEST(OsMem, GlobalNewIsCountedInAllForms) {
    // The alignment exceeds the default of operator new, which selects the aligned overloads. It
    // also pads the 300 bytes to a sizeof of 384.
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
        // Five blocks: the vector object, its 4000-byte buffer, one wide, the array of three and
        // the int. The byte check is a lower bound of 4000 + 4 * 384 + 4 = 5540, since the vector
        // object comes on top.
        EXPECT_EQ(b.count, a.count + 5);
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
                    // 100 characters are too long for the string's inline buffer, so this makes
                    // two counted blocks, the object and its text.
                    auto* q = new std::string(100, 'q');
                    delete q;
                }
            });
        }
        for (auto& t : ts) t.join();
    }
    os_mem_stat b = snap();
    // 8 threads * 50 rounds * 202 blocks give 80800 allocations and as many frees; a single lost
    // update would leave a difference here.
    EXPECT_EQ(b.count, a.count);
    EXPECT_EQ(b.bytes, a.bytes);
    EXPECT_GE(b.max_count, a.count + kHeld);  // at least one thread held all its blocks
}

TEST(OsMem, MemoryVariableText) {
    std::string t = os_mem_stat_str();
    // regex_match() must cover the whole text, so the order of the five lines and the final
    // newline are fixed as well.
    EXPECT_TRUE(std::regex_match(t, std::regex("malloc_count=\\d+\nmalloc_bytes=\\d+\nmalloc_max_size=\\d+\n"
                                               "malloc_max_count=\\d+\nmalloc_max_bytes=\\d+\n")))
        << t;
}

}  // namespace
