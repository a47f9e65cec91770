// Dictionary: an open-addressing hash table keyed by NUL-terminated strings
// (MurmurHash2 with seed 0x0badcafe, perturbed probing, capacity a power of
// two starting at 8).
//
// With DICT_COPY_KEY keys are copied; with DICT_COPY_VAL values are texts
// that are copied; with DICT_COPY_VAL or DICT_FREE_VAL the dictionary owns
// its values and releases them with os_free when replaced or removed and in
// dict_exit. The empty string is a valid key.
//
// Thread safety: none; callers that share a dictionary hold their own lock.
#ifndef ZELD_LIBPAL_BASIC_DICT_H
#define ZELD_LIBPAL_BASIC_DICT_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t DICT_COPY_KEY = 0x1;
constexpr uint32_t DICT_COPY_VAL = 0x100;
constexpr uint32_t DICT_FREE_VAL = 0x200;

constexpr uint32_t DICT_INIT_CAPACITY = 8;
constexpr uint32_t DICT_HASH_SEED = 0x0badcafe;

struct dict_slot {
    const char* key;  // null: empty; DICT_REMOVED: removed entry
    void* value;
    uint32_t hash;
};

// Key pointer of a removed entry.
#define DICT_REMOVED (reinterpret_cast<const char*>(~static_cast<uintptr_t>(0)))

struct dict {
    uint32_t flags;
    uint32_t used;  // slots holding a key or a removal marker
    uint32_t count;  // live keys
    uint32_t capacity;
    dict_slot* slots;
};

// MurmurHash2 (32-bit) of the key's bytes with the dictionary's seed; the
// empty key hashes to 0.
uint32_t dict_hash(const char* key);

// New empty dictionary of capacity 8, or null (logged).
[[nodiscard]] dict* dict_create(uint32_t flags);

// Inserts or replaces. 0, or -1 on a null argument (assertion logged) or
// allocation failure (dictionary unchanged).
[[nodiscard]] int dict_set(dict* d, const char* key, const void* value);

// Value of the key, or null when absent.
[[nodiscard]] void* dict_get(const dict* d, const char* key);

// 1 when the key is present.
[[nodiscard]] int dict_has(const dict* d, const char* key);

// Removes the key. 0, or -1 when it is absent or an argument is null.
[[nodiscard]] int dict_del(dict* d, const char* key);

// Number of live keys (0 for null).
uint32_t dict_count(const dict* d);

// The first live slot at or after index: stores its key and value (either
// output may be null) and returns its index, or -1 when there is none.
// Iterate with i = dict_next(d, 0, ...); i >= 0; i = dict_next(d, i + 1, ...).
[[nodiscard]] int64_t dict_next(const dict* d, int64_t index, const char** key, void** value);

// Singly linked list of key copies in slot order (os_malloc'ed); free it with
// dict_key_list_free. Null for an empty dictionary or on failure.
struct dict_key_list {
    dict_key_list* next;
    char* key;
};
[[nodiscard]] dict_key_list* dict_get_key_list(const dict* d);
void dict_key_list_free(dict_key_list* l);

// One line "[rank=%d] %s: %s\n" per live entry in slot order; the value is
// shown as text ("UNDEF" when null), so dump only dictionaries of texts.
std::string dict_dump(const dict* d);

// Frees the dictionary, copied keys and owned values. Null logs the
// assertion and returns.
void dict_exit(dict* d);

#endif  // ZELD_LIBPAL_BASIC_DICT_H
