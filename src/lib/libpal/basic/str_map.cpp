// String map: items are single blocks holding the key (copied characters or
// the caller's pointer) followed by the value (pointer or copied text).
#include "libpal/basic/str_map.h"

#include <algorithm>
#include <cstring>

#include "libpal/comm/pl_assert.h"
#include "libpal/env/os_mem.h"

namespace {

// Keeps an array of pointers to separately allocated items and reads each item's layout from the
// map's flags. Adding builds an item and appends it, re-sorting if asked; lookups by key go
// through str_map_find, which bisects or scans, and replacing or deleting starts from the index it
// returns. The copy flags must stay fixed while items exist, or their bytes would be misread. A
// map has to be initialised before its first use.
const char* item_key(const str_map* m, const void* item) {
    if (m->flags & STR_MAP_COPY_KEY) return static_cast<const char*>(item);
    const char* k;
    std::memcpy(&k, item, sizeof k);
    return k;
}

// For a copied key "ab" the value starts at byte 3. A value pointer can thus be unaligned, which
// is why pointers are moved with memcpy.
size_t value_offset(const str_map* m, const void* item) {
    return (m->flags & STR_MAP_COPY_KEY) ? std::strlen(static_cast<const char*>(item)) + 1 : sizeof(const char*);
}

// Under STR_MAP_COPY_VAL the result points into the item, so it dies when the item is replaced or
// deleted.
void* item_value(const str_map* m, void* item) {
    char* at = static_cast<char*>(item) + value_offset(m, item);
    if (m->flags & STR_MAP_COPY_VAL) return at;
    void* v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// STR_MAP_COPY_VAL wins over STR_MAP_FREE_VAL, because a copied text is part of the item and has
// no block of its own.
bool owns_value(const str_map* m) { return (m->flags & STR_MAP_FREE_VAL) && !(m->flags & STR_MAP_COPY_VAL); }

// One block with the key part and the value part; null on failure (logged).
void* make_item(const str_map* m, const char* key, const void* value) {
    size_t key_part = (m->flags & STR_MAP_COPY_KEY) ? std::strlen(key) + 1 : sizeof(const char*);
    const char* vtext = static_cast<const char*>(value) ? static_cast<const char*>(value) : "";
    size_t val_part = (m->flags & STR_MAP_COPY_VAL) ? std::strlen(vtext) + 1 : sizeof(void*);
    // Copying key "ab" and text "xyz" takes 3 + 4 = 7 bytes.
    char* item = static_cast<char*>(os_malloc(key_part + val_part));
    PL_ASSERT(item != nullptr, nullptr);
    if (m->flags & STR_MAP_COPY_KEY)
        std::memcpy(item, key, key_part);
    else
        std::memcpy(item, &key, sizeof key);
    if (m->flags & STR_MAP_COPY_VAL)
        std::memcpy(item + key_part, vtext, val_part);
    else
        std::memcpy(item + key_part, &value, sizeof value);
    return item;
}

void free_item(const str_map* m, void* item) {
    // The value pointer is read out of the item, so this has to precede freeing the item.
    if (owns_value(m)) os_free(item_value(m, item));
    os_free(item);
}

void sort_items(str_map* m) {
    // Stability keeps equal keys in the order they were added, so a lookup finds the oldest in
    // sorted and unsorted maps alike.
    std::stable_sort(m->items, m->items + m->count, [m](void* a, void* b) {
        return std::strcmp(item_key(m, a), item_key(m, b)) < 0;
    });
}

}  // namespace

void str_map_init(str_map* m, uint32_t flags) {
    if (!m) return;
    m->items = nullptr;
    m->count = 0;
    m->capacity = 0;
    m->flags = flags;
}

int str_map_add(str_map* m, const char* key, const void* value) {
    PL_ASSERT(m != nullptr, -1);
    PL_ASSERT(key != nullptr, -1);
    if (m->count == m->capacity) {
        // Capacities run 16, 64, 256, 1024, 4096, 16384, 65536, then 131072.
        uint64_t cap = m->capacity == 0 ? STR_MAP_FIRST_CAPACITY
                       : m->capacity < STR_MAP_GROW_LIMIT ? m->capacity * 4
                                                          : m->capacity * 2;
        // The result goes to a local first, so a failed call leaves the old array in place.
        auto** items = static_cast<void**>(os_realloc(m->items, cap * sizeof(void*)));
        PL_ASSERT(items != nullptr, -1);
        m->items = items;
        m->capacity = cap;
    }
    void* item = make_item(m, key, value);
    if (!item) return -1;
    m->items[m->count++] = item;
    // Each add sorts the whole array again; for bulk loading, add unsorted and call
    // str_map_set_sorted once.
    if (m->flags & STR_MAP_SORTED) sort_items(m);
    return 0;
}

void str_map_set_sorted(str_map* m) {
    if (!m) return;
    m->flags |= STR_MAP_SORTED;
    sort_items(m);
}

int64_t str_map_find(const str_map* m, const char* key) {
    if (!m || !key || m->count == 0) return -1;
    if (m->flags & STR_MAP_SORTED) {
        void** end = m->items + m->count;
        // Finds the first item not below the key, which may be a larger key, hence the equality
        // test that follows.
        void** it = std::lower_bound(m->items, end, key,
                                     [m](void* item, const char* k) { return std::strcmp(item_key(m, item), k) < 0; });
        if (it != end && std::strcmp(item_key(m, *it), key) == 0) return it - m->items;
        return -1;
    }
    for (uint64_t i = 0; i < m->count; ++i)
        if (std::strcmp(item_key(m, m->items[i]), key) == 0) return static_cast<int64_t>(i);
    return -1;
}

void* str_map_get(const str_map* m, const char* key) {
    int64_t i = str_map_find(m, key);
    return i < 0 ? nullptr : item_value(m, m->items[i]);
}

const char* str_map_get_key(const str_map* m, uint64_t n) {
    if (!m || n >= m->count) return nullptr;
    return item_key(m, m->items[n]);
}

void* str_map_get_value(const str_map* m, uint64_t n) {
    if (!m || n >= m->count) return nullptr;
    return item_value(m, m->items[n]);
}

// With duplicate keys only the first match changes. The key part is kept, so a sorted map needs no
// new sort.
int str_map_set(str_map* m, const char* key, const void* value) {
    PL_ASSERT(m != nullptr, -1);
    PL_ASSERT(key != nullptr, -1);
    int64_t i = str_map_find(m, key);
    if (i < 0) return str_map_add(m, key, value);
    void* item = m->items[i];
    size_t off = value_offset(m, item);
    if (m->flags & STR_MAP_COPY_VAL) {
        const char* vtext = static_cast<const char*>(value) ? static_cast<const char*>(value) : "";
        char* old = static_cast<char*>(item) + off;
        size_t len = std::strlen(vtext);
        // Compares with the present text, not the block's size: after "abcdef" is replaced by
        // "ab", setting "abcd" allocates a new item.
        if (len <= std::strlen(old)) {
            // The new text may be a tail of the old one, so the ranges can overlap.
            std::memmove(old, vtext, len + 1);
            return 0;
        }
        char* repl = static_cast<char*>(os_malloc(off + len + 1));
        PL_ASSERT(repl != nullptr, -1);
        std::memcpy(repl, item, off);
        std::memcpy(repl + off, vtext, len + 1);
        m->items[i] = repl;
        // Freed last, since value may point into the old item.
        os_free(item);
        return 0;
    }
    void* old = item_value(m, item);
    // setting the same pointer again must not free what the map keeps
    if (owns_value(m) && old != value) os_free(old);
    std::memcpy(static_cast<char*>(item) + off, &value, sizeof value);
    return 0;
}

int str_map_del(str_map* m, const char* key) {
    int64_t i = str_map_find(m, key);
    if (i < 0) return -1;
    free_item(m, m->items[i]);
    // Deleting index 1 of 5 moves 3 pointers down; deleting the last moves none.
    std::memmove(m->items + i, m->items + i + 1, (m->count - static_cast<uint64_t>(i) - 1) * sizeof(void*));
    --m->count;
    return 0;
}

void str_map_exit(str_map* m) {
    if (!m) return;
    for (uint64_t i = 0; i < m->count; ++i) free_item(m, m->items[i]);
    // With the array pointer and capacity reset below, the next add allocates afresh.
    os_free(m->items);
    m->items = nullptr;
    m->count = 0;
    m->capacity = 0;
}
