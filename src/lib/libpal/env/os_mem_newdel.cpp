// The process-wide operator new/delete: every C++ allocation goes through
// the counted allocator of the platform layer (libpal/env/os_mem.cpp). This
// file is linked into every executable directly, so the replacement is
// always the one in effect.
#include <cstddef>
#include <new>

#include "libpal/env/os_mem.h"

namespace {

// Returns only with a block. After each failure the installed new handler runs and the allocation
// is tried again, so a handler must free memory, install another handler or none, throw, or end
// the process; otherwise the loop never finishes.
void* new_imp(std::size_t size, std::size_t align) {
    for (;;) {
        void* p = os_mem_alloc_imp(size, align);
        if (p) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

// Going through new_imp still gives the new handler its chance. Whatever is thrown, by the handler
// too, becomes null, since an exception leaving a noexcept function would terminate the process.
void* new_nothrow_imp(std::size_t size, std::size_t align) noexcept {
    try {
        return new_imp(size, align);
    } catch (...) {
        return nullptr;
    }
}

std::size_t al(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

void* operator new(std::size_t size) { return new_imp(size, 0); }
void* operator new[](std::size_t size) { return new_imp(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return new_nothrow_imp(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return new_nothrow_imp(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return new_imp(size, al(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return new_imp(size, al(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return new_nothrow_imp(size, al(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return new_nothrow_imp(size, al(a));
}

void operator delete(void* p) noexcept { os_mem_free_imp(p, 0); }
void operator delete[](void* p) noexcept { os_mem_free_imp(p, 0); }
// The nothrow forms of delete are called by the language when a constructor throws after the
// matching nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept { os_mem_free_imp(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { os_mem_free_imp(p, 0); }
// The size argument is not needed, because the block's header already holds the size to subtract.
void operator delete(void* p, std::size_t) noexcept { os_mem_free_imp(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { os_mem_free_imp(p, 0); }
// The alignment must equal the one given to new: a block aligned to 64 starts 64 bytes before p,
// and stepping back only the default 16 would hand free a pointer inside the block.
void operator delete(void* p, std::align_val_t a) noexcept { os_mem_free_imp(p, al(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { os_mem_free_imp(p, al(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { os_mem_free_imp(p, al(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { os_mem_free_imp(p, al(a)); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { os_mem_free_imp(p, al(a)); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept { os_mem_free_imp(p, al(a)); }
