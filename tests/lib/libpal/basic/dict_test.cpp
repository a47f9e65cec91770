/*
 * Pins down a string dictionary with open addressing: its hash values, slot choice, growth, the
 * markers that removals leave, iteration and the release of memory. The tests create a dict
 * through a guard, change it with dict_set and dict_del, and then check query results as well as
 * the capacity, used and slots fields. Several expectations name exact slots or capacities, so a
 * change to the hash, the probe step or the growth rule will break them. The last test runs a long
 * random mix against a std::map and compares allocation totals before and after.
 */
#include "libpal/basic/dict.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "libpal/env/os_mem.h"
#include "lib/libpal/pal_log_capture.h"

namespace {

// Frees the dict on every way out of a test, including the early return of a failed ASSERT.
struct dict_guard {
    dict* d;
    explicit dict_guard(uint32_t flags) : d(dict_create(flags)) {}
    ~dict_guard() { dict_exit(d); }
};

// Finds a key's slot by walking the live entries. dict_next returns the index of the first live
// slot at or after the given one, or a negative number at the end, so i + 1 moves on.
int64_t slot_of(const dict* d, const char* key) {
    const char* k;
    for (int64_t i = dict_next(d, 0, &k, nullptr); i >= 0; i = dict_next(d, i + 1, &k, nullptr))
        if (std::string(k) == key) return i;
    return -1;
}

TEST(Dict, MurmurHashVectors) {
    struct row {
        const char* key;
        uint32_t hash;
    };
    // Besides the first row, the keys have 1 to 4, 9 and 11 bytes, so the remainder after whole
    // 4-byte blocks takes each value from 0 to 3.
    const row rows[] = {{"", 0},
                        {"a", 0x489c9307},
                        {"ab", 0x2ea23509},
                        {"abc", 0xada9691c},
                        {"abcd", 0xc40eadaf},
                        {"127.0.0.1", 0x705067bb},
                        {"hello world", 0x6742d4b2}};
    for (const auto& r : rows) EXPECT_EQ(dict_hash(r.key), r.hash) << '"' << r.key << '"';
}

TEST(Dict, FirstSlotAndCollisionProbe) {
    dict_guard g(DICT_COPY_KEY);
    ASSERT_NE(g.d, nullptr);
    EXPECT_EQ(g.d->capacity, 8u);
    // find two keys that start at the same slot
    std::string a = "k0", b;
    for (int i = 1; b.empty(); ++i) {
        std::string k = "k" + std::to_string(i);
        // With 8 slots the low three bits of the hash give the first slot, so keys that agree in
        // them collide.
        if ((dict_hash(k.c_str()) & 7) == (dict_hash(a.c_str()) & 7)) b = k;
    }
    ASSERT_EQ(dict_set(g.d, a.c_str(), nullptr), 0);
    ASSERT_EQ(dict_set(g.d, b.c_str(), nullptr), 0);
    uint32_t ha = dict_hash(a.c_str()), hb = dict_hash(b.c_str());
    EXPECT_EQ(slot_of(g.d, a.c_str()), ha & 7);
    // The second probe is 5 * slot + 1 + hash, cut to the table size. A hash of 10 starts at slot
    // 2 and goes on to (10 + 1 + 10) & 7 = 5.
    EXPECT_EQ(slot_of(g.d, b.c_str()), (5 * (hb & 7) + 1 + hb) & 7);
}

TEST(Dict, ResizeOnSixthFreshSlot) {
    dict_guard g(DICT_COPY_KEY);
    const char* keys[] = {"a", "b", "c", "d", "e", "f"};
    // Five keys stay just below the growth limit, since 3 * 5 = 15 is less than 2 * 8 = 16.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(dict_set(g.d, keys[i], nullptr), 0);
    EXPECT_EQ(g.d->capacity, 8u);
    EXPECT_EQ(g.d->used, 5u);
    ASSERT_EQ(dict_set(g.d, keys[5], nullptr), 0);  // 3*6 >= 2*8
    EXPECT_EQ(g.d->capacity, 32u);  // 8 doubled until above 4*6
    EXPECT_EQ(dict_count(g.d), 6u);
    for (const char* k : keys) {
        EXPECT_TRUE(dict_has(g.d, k)) << k;
        EXPECT_EQ(slot_of(g.d, k) >= 0, true);
    }
}

TEST(Dict, ResizeCountsOnlyLiveKeysAndDropsMarkers) {
    dict_guard g(DICT_COPY_KEY);
    for (const char* k : {"a", "b", "c", "d", "e"}) ASSERT_EQ(dict_set(g.d, k, nullptr), 0);
    // A removal leaves a marker that still counts in used, so one live key remains while used
    // stays at 5.
    for (const char* k : {"a", "b", "c", "d"}) ASSERT_EQ(dict_del(g.d, k), 0);
    EXPECT_EQ(g.d->used, 5u);
    // a key whose first slot is empty takes a sixth fresh slot: 2 live keys
    // give the bound 8, so capacity 8 doubles once and the markers go
    std::string fresh;
    for (int i = 0; fresh.empty(); ++i) {
        std::string k = "n" + std::to_string(i);
        // The slot must never have been used. A key that met a marker could take that slot over,
        // and used would not reach 6.
        if (g.d->slots[dict_hash(k.c_str()) & 7].key == nullptr) fresh = k;
    }
    ASSERT_EQ(dict_set(g.d, fresh.c_str(), nullptr), 0);
    EXPECT_EQ(g.d->capacity, 16u);
    // The resize carries over live keys only, so used and the count agree again.
    EXPECT_EQ(g.d->used, 2u);
    EXPECT_EQ(dict_count(g.d), 2u);
    EXPECT_TRUE(dict_has(g.d, "e"));
    EXPECT_TRUE(dict_has(g.d, fresh.c_str()));
}

TEST(Dict, RemovedSlotIsReused) {
    dict_guard g(DICT_COPY_KEY | DICT_COPY_VAL);
    ASSERT_EQ(dict_set(g.d, "10.0.0.1", "1"), 0);
    ASSERT_EQ(dict_set(g.d, "10.0.0.2", "2"), 0);
    int64_t slot = slot_of(g.d, "10.0.0.1");
    ASSERT_EQ(dict_del(g.d, "10.0.0.1"), 0);
    EXPECT_EQ(dict_del(g.d, "10.0.0.1"), -1);
    EXPECT_EQ(dict_get(g.d, "10.0.0.1"), nullptr);
    EXPECT_EQ(dict_count(g.d), 1u);
    // The count drops at once, but the removed slot stays in used until it is taken again or a
    // resize clears it.
    EXPECT_EQ(g.d->used, 2u);
    ASSERT_EQ(dict_set(g.d, "10.0.0.1", "again"), 0);
    // The key returns to the slot that its marker kept, and therefore used does not grow.
    EXPECT_EQ(slot_of(g.d, "10.0.0.1"), slot);
    EXPECT_EQ(g.d->used, 2u);
    EXPECT_EQ(dict_count(g.d), 2u);
    EXPECT_STREQ(static_cast<char*>(dict_get(g.d, "10.0.0.1")), "again");
}

TEST(Dict, EmptyKeyAndReplace) {
    dict_guard g(DICT_COPY_KEY | DICT_COPY_VAL);
    ASSERT_EQ(dict_set(g.d, "", "empty"), 0);
    EXPECT_STREQ(static_cast<char*>(dict_get(g.d, "")), "empty");
    ASSERT_EQ(dict_set(g.d, "", "other"), 0);
    EXPECT_EQ(dict_count(g.d), 1u);
    EXPECT_STREQ(static_cast<char*>(dict_get(g.d, "")), "other");
    EXPECT_EQ(dict_del(g.d, ""), 0);
    EXPECT_EQ(dict_count(g.d), 0u);
}

TEST(Dict, KeyListDumpAndIterationFollowSlots) {
    dict_guard g(DICT_COPY_KEY | DICT_COPY_VAL);
    ASSERT_EQ(dict_set(g.d, "x", "1"), 0);
    ASSERT_EQ(dict_set(g.d, "y", nullptr), 0);
    std::string expect;
    std::vector<std::string> order;
    const char* k;
    void* v;
    int rank = 0;
    // The expected text is built from the iteration, because the order of the entries follows the
    // hash and not the order of insertion. A null value is printed as UNDEF.
    for (int64_t i = dict_next(g.d, 0, &k, &v); i >= 0; i = dict_next(g.d, i + 1, &k, &v)) {
        order.emplace_back(k);
        expect += "[rank=" + std::to_string(rank++) + "] " + k + ": " + (v ? static_cast<char*>(v) : "UNDEF") + "\n";
    }
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(dict_dump(g.d), expect);
    EXPECT_NE(expect.find("y: UNDEF\n"), std::string::npos);
    dict_key_list* l = dict_get_key_list(g.d);
    std::vector<std::string> listed;
    for (dict_key_list* p = l; p; p = p->next) listed.emplace_back(p->key);
    // The caller owns the list, so the keys are copied into strings before it is freed.
    dict_key_list_free(l);
    EXPECT_EQ(listed, order);
}

TEST(Dict, NullArgumentsAreAssertions) {
    pal_log_capture cap;
    EXPECT_EQ(dict_set(nullptr, "k", nullptr), -1);
    EXPECT_EQ(cap.count("expr[d!=NULL]: assert failed"), 1);
    dict_guard g(0);
    EXPECT_EQ(dict_set(g.d, nullptr, nullptr), -1);
    EXPECT_EQ(dict_del(g.d, nullptr), -1);
    EXPECT_EQ(cap.count("expr[key!=NULL]: assert failed"), 2);
    dict_exit(nullptr);
    // One message came from dict_set and one from dict_exit, and the total is counted from the
    // start of the capture.
    EXPECT_EQ(cap.count("expr[d!=NULL]: assert failed"), 2);
    EXPECT_EQ(cap.level_of("assert failed"), static_cast<int>(LOG2_ERR));
}

TEST(Dict, MatchesModelUnderRandomUse) {
    // Both readings are taken outside the inner braces, so the guard has released the dict before
    // the second one.
    os_mem_stat before, after;
    os_mem_stat_get(&before);
    {
        dict_guard g(DICT_COPY_KEY | DICT_COPY_VAL);
        std::map<std::string, std::string> model;
        // The fixed seed gives the same sequence on every run, so a failure can be repeated.
        std::mt19937 rng(7);
        for (int step = 0; step < 20000; ++step) {
            // Only 500 different keys over 20000 steps, so keys are replaced, removed and added
            // again many times.
            std::string key = "ip" + std::to_string(rng() % 500);
            if (rng() % 3 == 0) {
                // std::map::erase returns how many entries it removed, which tells whether
                // dict_del must find the key.
                EXPECT_EQ(dict_del(g.d, key.c_str()), model.erase(key) ? 0 : -1);
            } else {
                std::string val = std::to_string(step);
                ASSERT_EQ(dict_set(g.d, key.c_str(), val.c_str()), 0);
                model[key] = val;
            }
        }
        ASSERT_EQ(dict_count(g.d), model.size());
        for (const auto& [k, v] : model) {
            auto* got = static_cast<char*>(dict_get(g.d, k.c_str()));
            ASSERT_NE(got, nullptr) << k;
            EXPECT_EQ(v, got);
        }
        // The hash is masked with capacity - 1, which reaches all slots only if the capacity is a
        // power of two.
        EXPECT_EQ(g.d->capacity & (g.d->capacity - 1), 0u);
        // The growth limit must hold after any mix of calls. It also means that free slots remain,
        // where a search for an absent key can end.
        EXPECT_LT(3 * g.d->used, 2 * g.d->capacity);
    }
    os_mem_stat_get(&after);
    EXPECT_EQ(after.count, before.count);  // copied keys and values all released
    EXPECT_EQ(after.bytes, before.bytes);
}

}  // namespace
