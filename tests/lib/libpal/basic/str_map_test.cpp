/*
 * Checks a string map that keeps its items in an indexed array, in order of insertion or sorted by
 * key. Flags given at the start decide whether keys and values are copied, whether the map frees
 * its values and whether it sorts. The tests set up a map through a guard, change it, and read it
 * back by key and by index, so order and duplicates are visible. Some also look at capacity and at
 * item pointers, which ties them to the growth steps and to the layout of an item.
 */
#include "libpal/basic/str_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/os_mem.h"

namespace {

// Holds the map itself and not a pointer, so str_map_init and str_map_exit only set up and clear
// what is inside it.
struct map_guard {
    str_map m;
    explicit map_guard(uint32_t flags) { str_map_init(&m, flags); }
    ~map_guard() { str_map_exit(&m); }
};

// Reads by index, so the result shows the stored order and contains duplicates.
std::vector<std::string> keys_of(const str_map* m) {
    std::vector<std::string> v;
    for (uint64_t i = 0; i < m->count; ++i) v.emplace_back(str_map_get_key(m, i));
    return v;
}

TEST(StrMap, GrowsByFourThenByTwo) {
    map_guard g(STR_MAP_COPY_KEY);
    EXPECT_EQ(g.m.capacity, 0u);
    char key[32];
    struct step {
        uint64_t items;
        uint64_t capacity;
    };
    // 16 -> x4 ... 16384 -> 65536 (below 64001 still x4), then x2
    const step steps[] = {{1, 16}, {16, 16}, {17, 64}, {65, 256}, {16385, 65536}, {65537, 131072}};
    uint64_t n = 0;
    for (const auto& s : steps) {
        // n carries on from one step to the next, so each step adds only the missing items. The
        // 17th item takes the capacity from 16 to 64, the 65537th from 65536 to 131072.
        for (; n < s.items; ++n) {
            snprintf(key, sizeof key, "k%06lu", static_cast<unsigned long>(n));
            ASSERT_EQ(str_map_add(&g.m, key, nullptr), 0);
        }
        EXPECT_EQ(g.m.capacity, s.capacity) << "after " << s.items << " items";
    }
    EXPECT_EQ(g.m.count, 65537u);
    // Indexes start at 0, so the last of 65537 items is found at 65536.
    EXPECT_EQ(str_map_find(&g.m, "k065536"), 65536);
}

TEST(StrMap, AddKeepsDuplicatesSetReplacesValueOnly) {
    map_guard g(STR_MAP_COPY_KEY | STR_MAP_COPY_VAL);
    ASSERT_EQ(str_map_add(&g.m, "a", "1"), 0);
    ASSERT_EQ(str_map_add(&g.m, "b", "2"), 0);
    ASSERT_EQ(str_map_add(&g.m, "a", "3"), 0);
    EXPECT_EQ(g.m.count, 3u);
    EXPECT_STREQ(static_cast<char*>(str_map_get(&g.m, "a")), "1");  // first equal key wins

    ASSERT_EQ(str_map_set(&g.m, "b", "changed"), 0);
    EXPECT_EQ(g.m.count, 3u);
    // Replacing a value neither moves the item nor touches the second "a".
    EXPECT_EQ((keys_of(&g.m)), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_STREQ(static_cast<char*>(str_map_get(&g.m, "b")), "changed");

    ASSERT_EQ(str_map_set(&g.m, "c", "new"), 0);  // absent key is added
    EXPECT_EQ(g.m.count, 4u);
    EXPECT_STREQ(static_cast<char*>(str_map_get_value(&g.m, 3)), "new");
    // Index 4 equals the count and is the first one out of range; both getters answer null.
    EXPECT_EQ(str_map_get_key(&g.m, 4), nullptr);
    EXPECT_EQ(str_map_get_value(&g.m, 4), nullptr);
}

TEST(StrMap, CopiedValueReplacedInPlaceOrReallocated) {
    map_guard g(STR_MAP_COPY_KEY | STR_MAP_COPY_VAL);
    ASSERT_EQ(str_map_add(&g.m, "key", "medium"), 0);
    void* item = g.m.items[0];
    // the item starts with the key, so it prints as the key
    EXPECT_STREQ(static_cast<char*>(item), "key");

    ASSERT_EQ(str_map_set(&g.m, "key", "short"), 0);
    // "short" needs less room than "medium", so the value is rewritten inside the same item and
    // its address stays.
    EXPECT_EQ(g.m.items[0], item);
    EXPECT_STREQ(static_cast<char*>(str_map_get(&g.m, "key")), "short");

    // These 26 characters do not fit the old item. It may move, so the saved pointer is not used
    // any more and the item is read from the array again.
    ASSERT_EQ(str_map_set(&g.m, "key", "a value longer than before"), 0);
    EXPECT_STREQ(static_cast<char*>(str_map_get(&g.m, "key")), "a value longer than before");
    EXPECT_STREQ(static_cast<char*>(g.m.items[0]), "key");
}

TEST(StrMap, CallerKeysAndPointerValues) {
    // Without flags the map stores the caller's pointers for keys and values, so both must live as
    // long as the map uses them.
    map_guard g(0);
    const char* k1 = "one";
    int v1 = 1, v2 = 2;
    ASSERT_EQ(str_map_add(&g.m, k1, &v1), 0);
    EXPECT_EQ(str_map_get_key(&g.m, 0), k1);  // the caller's pointer is kept
    std::string other = "one";
    EXPECT_EQ(str_map_get(&g.m, other.c_str()), &v1);  // compared by bytes
    ASSERT_EQ(str_map_set(&g.m, "one", &v2), 0);
    EXPECT_EQ(str_map_get(&g.m, "one"), &v2);
}

TEST(StrMap, SortedMapKeepsOrderAndBisects) {
    map_guard g(STR_MAP_COPY_KEY | STR_MAP_SORTED);
    const char* in[] = {"RETR", "CWD", "USER", "", "PASS", "ABOR", "STOR", "list"};
    // Only keys are copied here. The values are the literals themselves, which stay valid for the
    // whole program.
    for (const char* k : in) ASSERT_EQ(str_map_add(&g.m, k, k), 0);
    // The order is by byte value, so capital letters come before small ones and "list" ends up
    // last.
    EXPECT_EQ((keys_of(&g.m)),
              (std::vector<std::string>{"", "ABOR", "CWD", "PASS", "RETR", "STOR", "USER", "list"}));
    for (const char* k : in) {
        int64_t i = str_map_find(&g.m, k);
        ASSERT_GE(i, 0) << k;
        EXPECT_STREQ(str_map_get_key(&g.m, static_cast<uint64_t>(i)), k);
    }
    EXPECT_EQ(str_map_find(&g.m, "LIST"), -1);  // case matters
    EXPECT_EQ(str_map_find(&g.m, "ZZZ"), -1);
    // The start of a stored key is not a match: "A" must not find "ABOR".
    EXPECT_EQ(str_map_find(&g.m, "A"), -1);
}

TEST(StrMap, SetSortedSortsExistingItems) {
    map_guard g(STR_MAP_COPY_KEY);
    for (const char* k : {"c", "a", "b"}) ASSERT_EQ(str_map_add(&g.m, k, nullptr), 0);
    EXPECT_EQ((keys_of(&g.m)), (std::vector<std::string>{"c", "a", "b"}));
    // Sorts what is there and also changes how later items are added: "0" has a lower byte value
    // than "a" and goes in at index 0.
    str_map_set_sorted(&g.m);
    EXPECT_EQ((keys_of(&g.m)), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(str_map_add(&g.m, "0", nullptr), 0);
    EXPECT_EQ(str_map_find(&g.m, "0"), 0);
}

TEST(StrMap, DeleteClosesGapInOrder) {
    map_guard g(STR_MAP_COPY_KEY);
    for (const char* k : {"a", "b", "c", "d"}) ASSERT_EQ(str_map_add(&g.m, k, nullptr), 0);
    EXPECT_EQ(str_map_del(&g.m, "b"), 0);
    EXPECT_EQ(str_map_del(&g.m, "b"), -1);
    EXPECT_EQ((keys_of(&g.m)), (std::vector<std::string>{"a", "c", "d"}));
    // Removes the last item, where there is nothing behind it to move up.
    EXPECT_EQ(str_map_del(&g.m, "d"), 0);
    EXPECT_EQ((keys_of(&g.m)), (std::vector<std::string>{"a", "c"}));
}

TEST(StrMap, OwnedValuesAreReleased) {
    os_mem_stat before, after;
    os_mem_stat_get(&before);
    {
        // With STR_MAP_FREE_VAL the map takes over the os_strdup strings. The guard ends inside
        // the braces, so whatever is still stored is freed before the second reading.
        map_guard g(STR_MAP_COPY_KEY | STR_MAP_FREE_VAL);
        ASSERT_EQ(str_map_add(&g.m, "a", os_strdup("first")), 0);
        ASSERT_EQ(str_map_set(&g.m, "a", os_strdup("second")), 0);  // frees "first"
        char* same = static_cast<char*>(str_map_get(&g.m, "a"));
        ASSERT_EQ(str_map_set(&g.m, "a", same), 0);  // same pointer: kept, not freed
        EXPECT_STREQ(static_cast<char*>(str_map_get(&g.m, "a")), "second");
        ASSERT_EQ(str_map_add(&g.m, "b", os_strdup("x")), 0);
        ASSERT_EQ(str_map_del(&g.m, "b"), 0);
    }
    os_mem_stat_get(&after);
    EXPECT_EQ(after.count, before.count);
    EXPECT_EQ(after.bytes, before.bytes);
}

}  // namespace
