// Counted memory: every allocation of the process (global operator new and
// the C-style wrappers below) is counted in process-wide counters that the
// shell's "memory" variable shows.
//
// Each block carries a small header with its requested size, so blocks of
// these wrappers must be released by os_free (never by free), and the
// wrappers must not release blocks from malloc.
//
// Thread safety: all functions may be called from any thread; the counters
// are atomics and no update is lost under concurrent use.
#ifndef ZELD_LIBPAL_ENV_OS_MEM_H
#define ZELD_LIBPAL_ENV_OS_MEM_H

#include <cstddef>
#include <cstdint>
#include <string>

struct os_mem_stat {
    uint64_t count;  // live blocks
    uint64_t bytes;  // live requested bytes
    uint32_t max_size;  // largest single request (cut at 32 bits)
    uint64_t max_count;  // peak live blocks
    uint64_t max_bytes;  // peak live bytes
};

// A snapshot of the counters (each field read atomically).
void os_mem_stat_get(os_mem_stat* st);

// The "memory" variable text: "malloc_count=%lu\nmalloc_bytes=%lu\n
// malloc_max_size=%u\nmalloc_max_count=%lu\nmalloc_max_bytes=%lu\n".
std::string os_mem_stat_str();

// Records the page size (pl_init does this).
void os_mem_init();
size_t os_mem_page_size();

// Counted allocation. Null on failure ("size=%u malloc failed" logged).
// os_malloc(0) returns a valid block of size 0.
[[nodiscard]] void* os_malloc(size_t size);
[[nodiscard]] void* os_calloc(size_t n, size_t size);  // zeroed; null when n*size overflows
// Resizes a block of os_malloc (null ptr acts as os_malloc). On failure
// returns null and the old block stays valid.
[[nodiscard]] void* os_realloc(void* ptr, size_t size);
[[nodiscard]] char* os_strdup(const char* s);  // null for a null text
[[nodiscard]] char* os_strndup(const char* s, size_t n);
void os_free(void* ptr);  // null is ignored

// Whole pages straight from the system, for large long-lived blocks whose
// pages are mostly never touched (session records, transfer buffers): they
// read as zeros, and a page costs memory only once it is first written.
// Counted like os_malloc. Null on failure (logged).
[[nodiscard]] void* os_pages_alloc(size_t size);
// Returns the block of os_pages_alloc (size as allocated). Null is ignored.
void os_pages_free(void* p, size_t size);
// Gives the memory of the whole pages inside [p, p+size) back to the system;
// they stay mapped and read as zeros afterwards. The block stays valid.
void os_pages_release(void* p, size_t size);
// Makes a whole block of os_pages_alloc read as zeros again for its next
// use. A block with few pages written (4 at most) has them zeroed in place:
// giving pages back makes every processor that runs the process drop its
// cached address translations, which costs more than writing a few pages.
// A block with more is given back as os_pages_release does.
void os_pages_reset(void* p, size_t size);

// Overwrites n bytes at p with zeros in a way the compiler may not drop as a
// dead store (the block is usually freed or goes out of scope right after).
// The one wipe of secrets (passwords, keys, tokens, credentials); null or 0
// does nothing.
void os_mem_wipe(void* p, size_t n);

// Overwrites a text with zero bytes and frees it (passwords).
void os_free_secret(char* s);

// Building blocks of the replaced global operator new/delete. align 0 means
// the default alignment of new. These never log (logging allocates).
[[nodiscard]] void* os_mem_alloc_imp(size_t size, size_t align);
void os_mem_free_imp(void* ptr, size_t align);

#endif  // ZELD_LIBPAL_ENV_OS_MEM_H
