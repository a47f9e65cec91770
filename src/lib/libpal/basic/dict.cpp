// Open-addressing dictionary. The probe sequence and growth rule are fixed
// (slot order is the iteration order that dumps show).
#include "libpal/basic/dict.h"

// Assertions spell conditions as "d!=NULL" so that the logged text reads the
// same as in every other module.

#include <cstdio>
#include <cstring>

#include "libpal/comm/pl_assert.h"
#include "libpal/env/os_mem.h"

namespace {

// Stores string keys and untyped values in one slot array, probed from the key's hash. Access by
// key goes through lookup, which hands back the slot to use; dict_set fills slots and triggers
// growth. Removal leaves a marker where the key was so that later probes walk on, and a rebuild
// drops the markers. The flags decide at release time whether key and value belong to the table,
// so they must not change while entries exist. Slot indices hold only until the next rebuild.
bool owns_value(const dict* d) { return (d->flags & (DICT_COPY_VAL | DICT_FREE_VAL)) != 0; }

// A removal marker is non-null but points at no text, so scans need both tests before they read or
// free a key.
bool live(const dict_slot& s) { return s.key != nullptr && s.key != DICT_REMOVED; }

// Slot of the key, or (when absent) the slot an insertion would take: the
// first removal marker met, else the empty slot that ended the search.
// *found tells which; null when the probe limit ran out with no slot.
dict_slot* lookup(dict_slot* slots, uint32_t capacity, const char* key, uint32_t hash, bool* found) {
    uint32_t mask = capacity - 1;
    uint32_t i = hash & mask;
    uint32_t perturb = hash;
    dict_slot* reuse = nullptr;
    *found = false;
    // Perturbed steps can revisit a slot, so the limit counts probes, not distinct slots.
    for (uint32_t n = 0; n < capacity; ++n) {
        dict_slot* s = &slots[i];
        // An empty slot proves the key absent, because dict_del never turns a slot back to empty.
        if (s->key == nullptr) return reuse ? reuse : s;
        if (s->key == DICT_REMOVED) {
            // The search continues past the marker: the key may sit further along, and stopping
            // here could store it twice.
            if (!reuse) reuse = s;
        } else if (s->key == key || (s->hash == hash && std::strcmp(s->key, key) == 0)) {
            *found = true;
            return s;
        }
        // With capacity 8 and hash 13 the slots run 5, then (25 + 1 + 13) & 7 = 7, then (35 + 1 +
        // 0) & 7 = 4. After seven shifts perturb is 0 and 5 * i + 1 alone cycles through the whole
        // table.
        i = (5 * i + 1 + perturb) & mask;
        perturb >>= 5;
    }
    return reuse;
}

void free_value(const dict* d, void* v) {
    if (owns_value(d)) os_free(v);
}

// The separate ok flag is needed because null is also a valid result: a null value is stored as
// null even under DICT_COPY_VAL.
void* copy_value(const dict* d, const void* value, bool* ok) {
    *ok = true;
    if (!(d->flags & DICT_COPY_VAL) || !value) return const_cast<void*>(value);
    char* v = os_strdup(static_cast<const char*>(value));
    *ok = v != nullptr;
    return v;
}

// Grows when the table is two thirds used; see the header for the rule.
// Returns false only when a needed allocation failed.
bool resize(dict* d) {
    // Six live keys at capacity 8 give a bound of 24, so the capacity becomes 32. If removals left
    // one live key, the bound is 4 and the table stays as it is, markers included.
    uint32_t bound = d->capacity >= 64001 ? 2 * d->count : 4 * d->count;
    if (d->capacity > bound) return true;
    uint64_t cap = d->capacity;
    while (cap <= bound) cap *= 2;
    // The doubling runs in 64 bits so it cannot wrap; the largest capacity accepted is 2^30.
    if (cap > UINT32_MAX / 2) return false;
    auto* slots = static_cast<dict_slot*>(os_calloc(cap, sizeof(dict_slot)));
    PL_ASSERT(slots != nullptr, false);
    for (uint32_t i = 0; i < d->capacity; ++i) {
        const dict_slot& s = d->slots[i];
        if (!live(s)) continue;
        bool found;
        // The stored hash saves rehashing. The new array has no markers and more than twice as
        // many slots as live keys, so this yields an empty slot.
        dict_slot* t = lookup(slots, static_cast<uint32_t>(cap), s.key, s.hash, &found);
        *t = s;
    }
    // Key and value pointers moved over with their slots, so only the old array is released.
    os_free(d->slots);
    d->slots = slots;
    d->capacity = static_cast<uint32_t>(cap);
    d->used = d->count;
    return true;
}

}  // namespace

uint32_t dict_hash(const char* key) {
    size_t len = std::strlen(key);
    if (len == 0) return 0;
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    uint32_t h = DICT_HASH_SEED ^ static_cast<uint32_t>(len);
    const auto* p = reinterpret_cast<const unsigned char*>(key);
    while (len >= 4) {
        // Assembling the word byte by byte gives the same hash, and so the same slot order, on any
        // byte order and alignment.
        uint32_t k = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    switch (len) {
        case 3: h ^= uint32_t{p[2]} << 16; [[fallthrough]];
        case 2: h ^= uint32_t{p[1]} << 8; [[fallthrough]];
        case 1:
            h ^= p[0];
            h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

dict* dict_create(uint32_t flags) {
    auto* d = static_cast<dict*>(os_malloc(sizeof(dict)));
    PL_ASSERT(d!=NULL, nullptr);
    d->slots = static_cast<dict_slot*>(os_calloc(DICT_INIT_CAPACITY, sizeof(dict_slot)));
    // The header block must be released before the assertion macro returns.
    if (!d->slots) {
        os_free(d);
        PL_ASSERT(false, nullptr);
    }
    d->flags = flags;
    d->used = 0;
    d->count = 0;
    d->capacity = DICT_INIT_CAPACITY;
    return d;
}

int dict_set(dict* d, const char* key, const void* value) {
    PL_ASSERT(d!=NULL, -1);
    PL_ASSERT(key!=NULL, -1);
    uint32_t hash = dict_hash(key);
    bool found;
    dict_slot* s = lookup(d->slots, d->capacity, key, hash, &found);
    if (!s) {
        ZL_LOG(LOG2_DBG, "pal", "dict_lookup failed resize retry...\n");
        if (!resize(d)) return -1;
        s = lookup(d->slots, d->capacity, key, hash, &found);
        if (!s) return -1;
    }
    bool ok;
    // Copying precedes the release of the old value, so a failed copy changes no entry and value
    // may point at the text stored now.
    void* v = copy_value(d, value, &ok);
    if (!ok) return -1;
    if (found) {
        // Storing the same pointer again must not free it. The slot also keeps its earlier key
        // pointer, which matters without DICT_COPY_KEY.
        if (s->value != v) free_value(d, s->value);
        s->value = v;
        return 0;
    }
    const char* k = key;
    if (d->flags & DICT_COPY_KEY) {
        k = os_strdup(key);
        if (!k) {
            // Only a copy made here is released; a value passed through still belongs to the
            // caller.
            if (v != value) os_free(v);
            return -1;
        }
    }
    // Read before the key is overwritten: a reused marker is already counted in used, an empty
    // slot is not.
    bool fresh = s->key == nullptr;
    s->key = k;
    s->value = v;
    s->hash = hash;
    ++d->count;
    if (fresh) {
        ++d->used;
        // a failed grow leaves a valid (fuller) table behind
        if (3 * static_cast<uint64_t>(d->used) >= 2 * static_cast<uint64_t>(d->capacity)) resize(d);
    }
    return 0;
}

// A stored null looks the same as an absent key; dict_has tells them apart.
void* dict_get(const dict* d, const char* key) {
    if (!d || !key) return nullptr;
    bool found;
    dict_slot* s = lookup(d->slots, d->capacity, key, dict_hash(key), &found);
    return found ? s->value : nullptr;
}

int dict_has(const dict* d, const char* key) {
    if (!d || !key) return 0;
    bool found;
    lookup(d->slots, d->capacity, key, dict_hash(key), &found);
    return found ? 1 : 0;
}

int dict_del(dict* d, const char* key) {
    PL_ASSERT(d!=NULL, -1);
    PL_ASSERT(key!=NULL, -1);
    bool found;
    dict_slot* s = lookup(d->slots, d->capacity, key, dict_hash(key), &found);
    if (!found) return -1;
    if (d->flags & DICT_COPY_KEY) os_free(const_cast<char*>(s->key));
    free_value(d, s->value);
    // The slot stays counted in used, since it still lengthens probe sequences.
    s->key = DICT_REMOVED;
    s->value = nullptr;
    --d->count;
    return 0;
}

uint32_t dict_count(const dict* d) { return d ? d->count : 0; }

// Removing the returned key while iterating is fine, as dict_del moves no slots; an insertion may
// rebuild the table and renumber them.
int64_t dict_next(const dict* d, int64_t index, const char** key, void** value) {
    if (!d || index < 0) return -1;
    for (int64_t i = index; i < d->capacity; ++i) {
        const dict_slot& s = d->slots[i];
        if (!live(s)) continue;
        if (key) *key = s.key;
        if (value) *value = s.value;
        return i;
    }
    return -1;
}

dict_key_list* dict_get_key_list(const dict* d) {
    PL_ASSERT(d!=NULL, nullptr);
    dict_key_list* head = nullptr;
    // Points at the link to fill next, so the first node needs no special case and the list stays
    // terminated for the cleanup on failure.
    dict_key_list** tail = &head;
    for (uint32_t i = 0; i < d->capacity; ++i) {
        if (!live(d->slots[i])) continue;
        auto* n = static_cast<dict_key_list*>(os_malloc(sizeof(dict_key_list)));
        char* k = n ? os_strdup(d->slots[i].key) : nullptr;
        if (!k) {
            os_free(n);
            dict_key_list_free(head);
            return nullptr;
        }
        n->key = k;
        n->next = nullptr;
        *tail = n;
        tail = &n->next;
    }
    return head;
}

void dict_key_list_free(dict_key_list* l) {
    while (l) {
        dict_key_list* next = l->next;
        os_free(l->key);
        os_free(l);
        l = next;
    }
}

std::string dict_dump(const dict* d) {
    std::string out;
    if (!d) return out;
    int rank = 0;
    for (uint32_t i = 0; i < d->capacity; ++i) {
        const dict_slot& s = d->slots[i];
        if (!live(s)) continue;
        const char* v = s.value ? static_cast<const char*>(s.value) : "UNDEF";
        // The first call only measures; the second writes the line, its NUL landing on the
        // string's own terminator.
        int n = std::snprintf(nullptr, 0, "[rank=%d] %s: %s\n", rank, s.key, v);
        std::string line(static_cast<size_t>(n), '\0');
        std::snprintf(line.data(), line.size() + 1, "[rank=%d] %s: %s\n", rank, s.key, v);
        out += line;
        ++rank;
    }
    return out;
}

void dict_exit(dict* d) {
    PL_ASSERT_V(d!=NULL);
    for (uint32_t i = 0; i < d->capacity; ++i) {
        dict_slot& s = d->slots[i];
        if (!live(s)) continue;
        if (d->flags & DICT_COPY_KEY) os_free(const_cast<char*>(s.key));
        free_value(d, s.value);
    }
    os_free(d->slots);
    os_free(d);
}
