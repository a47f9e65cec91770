// Counted allocation underneath the global operator new/delete and the
// C-style wrappers. Blocks come from malloc (so sanitizers still see every
// block) with a header in front that keeps the requested size.
#include "libpal/env/os_mem.h"

#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"

namespace {

// The header keeps the size in its last 8 bytes; it is as long as the
// alignment handed out so that the user part stays aligned.
constexpr size_t kDefaultAlign = 16;
static_assert(kDefaultAlign >= alignof(std::max_align_t));

// Relaxed ordering is enough throughout because no other data is published through these counters.
// Each one is exact by itself, but several read together need not belong to the same instant.
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_bytes{0};
std::atomic<uint32_t> g_max_size{0};
std::atomic<uint64_t> g_max_count{0};
std::atomic<uint64_t> g_max_bytes{0};
std::atomic<size_t> g_page_size{4096};

// A failed exchange reloads cur with the value another thread stored, so the loop ends once the
// peak is at least value. A peak therefore never moves down.
template <typename T>
void raise_to(std::atomic<T>& peak, T value) {
    T cur = peak.load(std::memory_order_relaxed);
    while (cur < value && !peak.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
}

// Subtracts without going below 0 (a counter that was already low stays 0).
void sub_floor(std::atomic<uint64_t>& c, uint64_t n) {
    uint64_t cur = c.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        // The result is recomputed after each failed exchange, since cur then holds a newer value.
        // With cur 3 and n 5 the counter becomes 0 instead of wrapping to a huge unsigned number.
        next = cur > n ? cur - n : 0;
    } while (!c.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

void count_alloc(size_t size) {
    // fetch_add returns the value before the addition, so adding the same amount again gives the
    // total including this block. The peaks use that result, as a later load could miss a maximum
    // already undone by another thread.
    uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t b = g_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    raise_to(g_max_count, n);
    raise_to(g_max_bytes, b);
    raise_to(g_max_size, size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size));
}

void count_free(size_t size) {
    sub_floor(g_count, 1);
    sub_floor(g_bytes, size);
}

// Alignments 0 and 8 give a 16-byte header, 64 gives a 64-byte one. Allocation and release must
// arrive at the same length, or the start of the block is not found again.
size_t header_size(size_t align) { return align <= kDefaultAlign ? kDefaultAlign : align; }

// The slot always lies directly before the user part, whatever the header length, so the size can
// be read without knowing the alignment.
size_t* size_slot(void* user) { return reinterpret_cast<size_t*>(static_cast<char*>(user) - sizeof(size_t)); }

}  // namespace

void* os_mem_alloc_imp(size_t size, size_t align) {
    size_t hdr = header_size(align);
    // Without this test size + hdr could wrap to a small number and yield a block far shorter than
    // requested.
    if (size > SIZE_MAX - hdr) return nullptr;
    void* base = nullptr;
    // malloc already aligns to 16 here, so only larger alignments need posix_memalign, which
    // accepts only powers of two that are multiples of the pointer size.
    if (hdr == kDefaultAlign) {
        base = std::malloc(size + hdr);
    } else if (posix_memalign(&base, hdr, size + hdr) != 0) {
        base = nullptr;
    }
    if (!base) return nullptr;
    void* user = static_cast<char*>(base) + hdr;
    *size_slot(user) = size;
    count_alloc(size);
    return user;
}

void os_mem_free_imp(void* ptr, size_t align) {
    if (!ptr) return;
    // The size must be read before the free, as the header goes away with the block.
    count_free(*size_slot(ptr));
    std::free(static_cast<char*>(ptr) - header_size(align));
}

void os_mem_stat_get(os_mem_stat* st) {
    if (!st) return;
    st->count = g_count.load(std::memory_order_relaxed);
    st->bytes = g_bytes.load(std::memory_order_relaxed);
    st->max_size = g_max_size.load(std::memory_order_relaxed);
    st->max_count = g_max_count.load(std::memory_order_relaxed);
    st->max_bytes = g_max_bytes.load(std::memory_order_relaxed);
}

std::string os_mem_stat_str() {
    os_mem_stat st;
    os_mem_stat_get(&st);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "malloc_count=%lu\nmalloc_bytes=%lu\nmalloc_max_size=%u\nmalloc_max_count=%lu\nmalloc_max_bytes=%lu\n",
                  static_cast<unsigned long>(st.count), static_cast<unsigned long>(st.bytes), st.max_size,
                  static_cast<unsigned long>(st.max_count), static_cast<unsigned long>(st.max_bytes));
    return buf;
}

void os_mem_init() {
    long ps = sysconf(_SC_PAGESIZE);
    if (ps > 0) g_page_size.store(static_cast<size_t>(ps), std::memory_order_relaxed);
#ifdef __GLIBC__
    // Blocks from 128 KiB up get pages of their own, whatever was freed
    // before: the allocator otherwise raises that bound to the largest block
    // freed so far, after which such blocks (a TLS record buffer each) come
    // from the heaps of the threads, and hundreds of session threads leave
    // each heap holding a few of them long after their sessions ended.
    (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // A few heaps for every thread: by default each of hundreds of session
    // threads may get a heap of its own (up to eight per processor), and the
    // free space scattered over them grows for hours under a steady load.
    // Four keep a server's memory flat; what they cost is a few per cent of
    // the TLS handshake rate. MALLOC_ARENA_MAX in the environment still wins.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, 4);
#endif
}

size_t os_mem_page_size() { return g_page_size.load(std::memory_order_relaxed); }

void* os_pages_alloc(size_t size) {
    // mmap rejects a length of 0, so one byte is requested, which still maps a page. os_pages_free
    // makes the same substitution, while the counters keep the requested 0.
    void* p = mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        ZL_LOG(LOG2_ERR, "pal", "size=%u malloc failed\n", static_cast<unsigned>(size));
        return nullptr;
    }
    count_alloc(size);
    return p;
}

void os_pages_free(void* p, size_t size) {
    if (!p) return;
    munmap(p, size == 0 ? 1 : size);
    count_free(size);
}

void os_pages_release(void* p, size_t size) {
    if (!p) return;
    size_t page = os_mem_page_size();
    // The start is rounded up and the end down, because the partial pages at either edge also hold
    // bytes outside the range. With 4096-byte pages, p 5000 and size 10000 give lo 8192 and hi
    // 12288, so one page is released.
    auto lo = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    auto hi = (reinterpret_cast<uintptr_t>(p) + size) / page * page;
    // A range holding no whole page can give hi below lo, and the unsigned difference would then
    // wrap to a huge length.
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

void os_pages_reset(void* p, size_t size) {
    if (!p || size == 0) return;
    constexpr size_t kZeroInPlaceMax = 4;  // pages
    auto* base = static_cast<unsigned char*>(p);
    const size_t page = os_mem_page_size();
    const size_t pages = (size + page - 1) / page;
    size_t dirty[kZeroInPlaceMax];
    size_t n = 0;
    bool many = false;
    unsigned char vec[256];
    for (size_t first = 0; first < pages && !many; first += sizeof vec) {
        const size_t k = pages - first < sizeof vec ? pages - first : sizeof vec;
        if (mincore(base + first * page, k * page, vec) != 0) {
            many = true;  // not known: every page is taken as written
            break;
        }
        for (size_t i = 0; i < k; i++) {
            if ((vec[i] & 1) == 0) continue;
            if (n == kZeroInPlaceMax) {
                many = true;
                break;
            }
            dirty[n++] = first + i;
        }
    }
    if (many) {
        os_pages_release(p, size);
        // the part of a last page the release keeps
        const size_t whole = size / page * page;
        if (whole < size) std::memset(base + whole, 0, size - whole);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        const size_t at = dirty[i] * page;
        std::memset(base + at, 0, size - at < page ? size - at : page);
    }
    // A page that was written and then swapped out is not resident either:
    // the runs between the zeroed pages are given back, which drops any such
    // copy. They have no present mappings, so this costs no flush of the
    // processors' address translations.
    size_t from = 0;
    for (size_t i = 0; i <= n; i++) {
        const size_t to = i < n ? dirty[i] : pages;
        // whole pages: the block's mapping ends on a page boundary
        if (to > from) os_pages_release(base + from * page, (to - from) * page);
        from = to + 1;
    }
}

void* os_malloc(size_t size) {
    void* p = os_mem_alloc_imp(size, 0);
    if (!p) ZL_LOG(LOG2_ERR, "pal", "size=%u malloc failed\n", static_cast<unsigned>(size));
    return p;
}

void* os_calloc(size_t n, size_t size) {
    // Dividing tests the product without computing it, and the check for 0 comes first to avoid a
    // division by zero.
    if (size != 0 && n > SIZE_MAX / size) {
        ZL_LOG(LOG2_ERR, "pal", "size=%u malloc failed\n", static_cast<unsigned>(n * size));
        return nullptr;
    }
    void* p = os_malloc(n * size);
    if (p) std::memset(p, 0, n * size);
    return p;
}

void* os_realloc(void* ptr, size_t size) {
    if (!ptr) return os_malloc(size);
    // The old size is read now because realloc may move the block and release the old header.
    size_t old = *size_slot(ptr);
    // The fixed header length limits this function to blocks allocated with the default alignment.
    void* base = static_cast<char*>(ptr) - kDefaultAlign;
    void* nb = size > SIZE_MAX - kDefaultAlign ? nullptr : std::realloc(base, size + kDefaultAlign);
    // Neither the old block nor the counters have been changed at this point, so the caller can go
    // on using ptr.
    if (!nb) {
        ZL_LOG(LOG2_ERR, "pal", "size=%u malloc failed\n", static_cast<unsigned>(size));
        return nullptr;
    }
    void* user = static_cast<char*>(nb) + kDefaultAlign;
    *size_slot(user) = size;
    // The block count stays as it is and only the difference is booked: growing from 100 to 150
    // adds 50. Two branches are needed because the sizes are unsigned.
    if (size >= old) {
        uint64_t b = g_bytes.fetch_add(size - old, std::memory_order_relaxed) + (size - old);
        raise_to(g_max_bytes, b);
    } else {
        sub_floor(g_bytes, old - size);
    }
    raise_to(g_max_size, size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size));
    return user;
}

char* os_strndup(const char* s, size_t n) {
    if (!s) return nullptr;
    // strnlen reads at most n bytes, so s needs no terminator within them.
    size_t len = strnlen(s, n);
    char* p = static_cast<char*>(os_malloc(len + 1));
    if (!p) return nullptr;
    std::memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

char* os_strdup(const char* s) { return s ? os_strndup(s, std::strlen(s)) : nullptr; }

void os_free(void* ptr) { os_mem_free_imp(ptr, 0); }

void os_mem_wipe(void* p, size_t n) {
    // explicit_bzero is not removed as a dead store before a free or a return
    if (p != nullptr && n > 0) explicit_bzero(p, n);
}

void os_free_secret(char* s) {
    if (!s) return;
    os_mem_wipe(s, std::strlen(s));
    os_free(s);
}
