// String map: an ordered array of key/value items, in insertion order or,
// with STR_MAP_SORTED, sorted by key and searched by bisection.
//
// Item layout: with STR_MAP_COPY_KEY the item starts with the key's
// characters and NUL (so an item prints as its key), otherwise with the
// caller's key pointer; then either the value pointer or, with
// STR_MAP_COPY_VAL, a copy of the value string. Keys compare as exact byte
// strings; the empty string is a valid key.
//
// Values handed over under STR_MAP_FREE_VAL (without STR_MAP_COPY_VAL) are
// owned by the map and released with os_free when replaced, deleted or when
// the map is released.
//
// Thread safety: none; callers that share a map hold their own lock.
#ifndef ZELD_LIBPAL_BASIC_STR_MAP_H
#define ZELD_LIBPAL_BASIC_STR_MAP_H

#include <cstddef>
#include <cstdint>

constexpr uint32_t STR_MAP_COPY_KEY = 0x1;
constexpr uint32_t STR_MAP_SORTED = 0x80;
constexpr uint32_t STR_MAP_COPY_VAL = 0x100;
constexpr uint32_t STR_MAP_FREE_VAL = 0x200;

// First allocation of the item array; it then grows by 4 while below
// STR_MAP_GROW_LIMIT items, by 2 from then on.
constexpr uint64_t STR_MAP_FIRST_CAPACITY = 16;
constexpr uint64_t STR_MAP_GROW_LIMIT = 64001;

struct str_map {
    void** items;
    uint64_t count;
    uint64_t capacity;
    uint32_t flags;
};

// Sets up an empty map (no allocation).
void str_map_init(str_map* m, uint32_t flags);

// Appends an item without a duplicate check; re-sorts when sorted. With
// STR_MAP_COPY_VAL value is a NUL-terminated text (null counts as empty).
// 0, or -1 on allocation failure (map unchanged).
[[nodiscard]] int str_map_add(str_map* m, const char* key, const void* value);

// Replaces the value of an existing key or adds the key. 0 or -1.
[[nodiscard]] int str_map_set(str_map* m, const char* key, const void* value);

// Sets STR_MAP_SORTED and sorts the current items.
void str_map_set_sorted(str_map* m);

// Index of the key, or -1.
[[nodiscard]] int64_t str_map_find(const str_map* m, const char* key);

// Value of the key (the copied text under STR_MAP_COPY_VAL), or null.
[[nodiscard]] void* str_map_get(const str_map* m, const char* key);

// Key of item n, or null past the end.
const char* str_map_get_key(const str_map* m, uint64_t n);

// Value of item n, or null past the end.
[[nodiscard]] void* str_map_get_value(const str_map* m, uint64_t n);

// Removes the key's item keeping the order of the others. 0, or -1 when the
// key is absent.
[[nodiscard]] int str_map_del(str_map* m, const char* key);

// Frees the items (and the values the map owns); the map is empty again and
// keeps its flags.
void str_map_exit(str_map* m);

#endif  // ZELD_LIBPAL_BASIC_STR_MAP_H
