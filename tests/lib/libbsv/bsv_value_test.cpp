// Schemas, field tables and typed field access.
#include "libbsv/bsv_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/libpal/pal_log_capture.h"

namespace {

// Takes a schema text such as "a-u8,b-u16" to a field table and the table to typed reads and
// writes of a packed record. A table comes from bsv_value_init or bsv_type_open_value and sits in
// a table_ptr, so an ASSERT that leaves a test early still hands it to bsv_value_exit. Records are
// plain byte arrays owned by the tests, and their length goes along with each access, which is how
// a short record is noticed. Refusals are checked through pal_log_capture, which has to be alive
// before the call whose messages it counts.
struct table_deleter {
    void operator()(bsv_value_ctx* t) const { bsv_value_exit(t); }
};
using table_ptr = std::unique_ptr<bsv_value_ctx, table_deleter>;

// Offsets are the running sum of the field widths, without alignment padding: for
// "a-u8,b-u16,c-u32,d-u64" they are 0, 0+1=1, 1+2=3 and 3+4=7, and the numbers end at 7+8=15. A
// "|" lets several names share one type, so "x-u16,a|b-str,c-str" has four fields.
TEST(BsvSchema, GoodSchemasGiveTheirFieldTables) {
    struct row {
        const char* schema;
        std::vector<std::string> names;
        std::vector<uint32_t> offsets;  // numbers only
        // First byte after the numbers, where the strings begin; 0 when the schema has no numbers.
        uint32_t str_start;
    };
    const row rows[] = {
        {BSV_SCHEMA_LOG,
         {"sec", "usec", "pid", "tid", "level", "tag", "tid_name", "file", "line", "func", "msg"},
         {0, 8, 12, 16, 20},
         21},
        {BSV_SCHEMA_LOG_EX,
         {"sec", "usec", "pid", "tid", "cpu_num", "irql", "level", "tag", "tid_name", "file", "line", "func", "msg"},
         {0, 8, 12, 16, 20, 22, 23},
         24},
        {BSV_SCHEMA_NET,
         {"sid", "bid", "stime", "ver_id", "app_id", "os_id", "arch_id", "type_id", "hostname", "data"},
         {0, 8, 16, 24, 28, 30, 31, 32},
         34},
        {"a-u8,b-u16,c-u32,d-u64", {"a", "b", "c", "d"}, {0, 1, 3, 7}, 15},
        {"only-str", {"only"}, {}, 0},
        {"x-u16,a|b-str,c-str", {"x", "a", "b", "c"}, {0}, 2},
        {"abcdefghijklmnopqrstuvwxyz01234-u8", {"abcdefghijklmnopqrstuvwxyz01234"}, {0}, 1},
        {"", {}, {}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.schema);
        table_ptr t(bsv_value_init(r.schema, 0));
        ASSERT_NE(t, nullptr);
        // Must hold before the loop, which uses the expected names as indexes into the table.
        ASSERT_EQ(bsv_value_get_count(t.get()), static_cast<int>(r.names.size()));
        for (size_t i = 0; i < r.names.size(); ++i) {
            EXPECT_EQ(bsv_value_get_name(t.get(), static_cast<int>(i)), r.names[i]);
            // Numbers come before strings in a schema, so the offsets line up with the first
            // names. A string has no fixed offset, as its place depends on the strings before it.
            if (i < r.offsets.size()) {
                EXPECT_EQ(t->val[i].offset, r.offsets[i]) << r.names[i];
            }
        }
        EXPECT_EQ(t->str_start, r.str_start);
    }
}

// A number after a string is refused because its offset would change from record to record. A name
// may have 31 characters, as accepted above, but not 32. In the messages "buf" holds the piece at
// fault and "info" the whole schema.
TEST(BsvSchema, BadSchemasAreRefusedWithTheirMessage) {
    struct row {
        const char* schema;
        const char* message;
    };
    const row rows[] = {
        {"sec-u64,usec", "buf=[usec] info=[sec-u64,usec] error"},
        {"a-u8,b-u128", "type=[u128] error"},
        {"a-", "type=[] error"},
        {"-u8", "buf=[-u8] info=[-u8] error"},
        {"a||b-str", "buf=[a||b-str]"},
        {"abcdefghijklmnopqrstuvwxyz012345-u8", "buf=[abcdefghijklmnopqrstuvwxyz012345-u8]"},
        {"s-str,n-u32", "buf=[n-u32] info=[s-str,n-u32] error"},
        {"a-u8,,b-u8", "buf=[] info=[a-u8,,b-u8] error"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.schema);
        // A fresh capture for each row, so the count of 1 concerns this schema alone.
        pal_log_capture cap;
        EXPECT_EQ(bsv_value_init(r.schema, 0), nullptr);
        EXPECT_EQ(cap.count(r.message), 1);
        EXPECT_EQ(cap.level_of(r.message), 3);
    }
}

// The values read back must be the same with swap off and on; the stored bytes alone differ.
TEST(BsvValue, NumbersRoundTripInBothByteOrders) {
    const char* schema = "a-u8,b-u16,c-u32,d-u64";
    for (int swap : {0, 1}) {
        SCOPED_TRACE(swap);
        table_ptr t(bsv_value_init(schema, swap));
        ASSERT_NE(t, nullptr);
        // Exactly the packed size, 1+2+4+8.
        uint8_t rec[15] = {};
        ASSERT_EQ(bsv_value_set_num(t.get(), rec, sizeof rec, 0, 0x1ab), 0);  // cut to the width
        ASSERT_EQ(bsv_value_set_num(t.get(), rec, sizeof rec, 1, 0xbeef), 0);
        ASSERT_EQ(bsv_value_set_num(t.get(), rec, sizeof rec, 2, 0xdeadbeef), 0);
        ASSERT_EQ(bsv_value_set_num(t.get(), rec, sizeof rec, 3, 0x0102030405060708ull), 0);
        // 0x1ab was stored in one byte, so the bit above the low eight is gone.
        EXPECT_EQ(bsv_value_get_u8(t.get(), rec, sizeof rec, 0), 0xab);
        EXPECT_EQ(bsv_value_get_u16(t.get(), rec, sizeof rec, 1), 0xbeef);
        EXPECT_EQ(bsv_value_get_u32(t.get(), rec, sizeof rec, 2), 0xdeadbeefu);
        EXPECT_EQ(bsv_value_get_u64(t.get(), rec, sizeof rec, 3), 0x0102030405060708ull);
        const bsv_value v = bsv_value_get(t.get(), rec, sizeof rec, 3);
        EXPECT_EQ(v.type, BSV_VALUE_U64);
        EXPECT_EQ(v.num, 0x0102030405060708ull);
        // this host is little-endian: swap on stores the big-endian form
        const uint8_t want_le[] = {0xab, 0xef, 0xbe, 0xef, 0xbe, 0xad, 0xde, 8, 7, 6, 5, 4, 3, 2, 1};
        // The single byte is the same in both forms; 0xbeef is stored as ef be without the swap
        // and as be ef with it.
        const uint8_t want_be[] = {0xab, 0xbe, 0xef, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(std::memcmp(rec, swap ? want_be : want_le, sizeof rec), 0);
        // a field beyond the record: not written, read as 0
        EXPECT_EQ(bsv_value_set_num(t.get(), rec, 10, 3, 1), -1);
        // The last field takes bytes 7 to 14 and needs a length of 15. The buffer still holds its
        // value here, so the 0 comes from the length given and not from the bytes.
        EXPECT_EQ(bsv_value_get_u64(t.get(), rec, 10, 3), 0u);
    }
}

TEST(BsvValue, StringsRoundTripAndCutStringsEndTheRecord) {
    table_ptr t(bsv_value_init("n-u16,a|b|c-str", 0));
    ASSERT_NE(t, nullptr);
    uint8_t rec[16];
    // The strings start right behind the u16; each put moves pos past the text and its zero byte.
    size_t pos = 2;
    ASSERT_EQ(bsv_value_set_num(t.get(), rec, sizeof rec, 0, 7), 0);
    EXPECT_EQ(bsv_value_put_str(rec, sizeof rec, &pos, "one"), 1);
    EXPECT_EQ(bsv_value_put_str(rec, sizeof rec, &pos, ""), 1);
    EXPECT_EQ(bsv_value_put_str(rec, sizeof rec, &pos, "three"), 1);
    // 2 for the number, then 4 for "one", 1 for the empty string and 6 for "three".
    EXPECT_EQ(pos, 13u);
    EXPECT_STREQ(bsv_value_get_str(t.get(), rec, pos, 1), "one");
    EXPECT_STREQ(bsv_value_get_str(t.get(), rec, pos, 2), "");
    EXPECT_STREQ(bsv_value_get_str(t.get(), rec, pos, 3), "three");
    EXPECT_STREQ(bsv_value_get(t.get(), rec, pos, 3).str, "three");

    // "toolong" gets the three bytes left: two characters and the zero byte
    pos = 2;
    // Ten characters and a zero byte fill bytes 2 to 12, which leaves bytes 13 to 15.
    EXPECT_EQ(bsv_value_put_str(rec, sizeof rec, &pos, "abcdefghij"), 1);
    EXPECT_EQ(bsv_value_put_str(rec, sizeof rec, &pos, "toolong"), 0);
    EXPECT_EQ(pos, sizeof rec);
    EXPECT_EQ(rec[15], 0);
    EXPECT_EQ(bsv_value_put_str(rec, sizeof rec, &pos, "x"), 0);
    EXPECT_STREQ(bsv_value_get_str(t.get(), rec, pos, 2), "to");
    // strings missing from the record, or without their zero byte, read empty
    EXPECT_STREQ(bsv_value_get_str(t.get(), rec, 8, 1), "");
    // With 13 bytes the record ends where this string would begin; with 8, above, it ends inside
    // the first string.
    EXPECT_STREQ(bsv_value_get_str(t.get(), rec, 13, 2), "");
}

// A failed assertion is logged and the getter returns 0 or null; the process goes on.
TEST(BsvValue, WrongIndexOrKindIsAnAssertionFailure) {
    table_ptr t(bsv_value_init("n-u32,s-str", 0));
    ASSERT_NE(t, nullptr);
    const uint8_t rec[8] = {1, 0, 0, 0, 'h', 'i', 0, 0};
    // One capture spans the three bad calls, so the line they share is counted three times.
    pal_log_capture cap;
    EXPECT_EQ(bsv_value_get_u32(t.get(), rec, sizeof rec, 2), 0u);
    EXPECT_EQ(cap.count("expr[idx<ctx->count_idx]: assert failed"), 1);
    EXPECT_EQ(bsv_value_get_u32(t.get(), rec, sizeof rec, 1), 0u);
    EXPECT_EQ(cap.count("expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: assert failed"), 1);
    // A wrong kind gives null, unlike a string cut off by the record's end, which reads as empty.
    EXPECT_EQ(bsv_value_get_str(t.get(), rec, sizeof rec, 0), nullptr);
    EXPECT_EQ(cap.count("expr[ctx->val[idx].type==VALUE_TYPE_STRING]: assert failed"), 1);
    EXPECT_EQ(cap.level_of("assert failed"), 3);
    EXPECT_EQ(cap.count("release no stack info"), 3);
    // the right getters still work
    EXPECT_EQ(bsv_value_get_u32(t.get(), rec, sizeof rec, 0), 1u);
    EXPECT_STREQ(bsv_value_get_str(t.get(), rec, sizeof rec, 1), "hi");
}

TEST(BsvType, RecordTypesAndTheirByteOrder) {
    struct row {
        int id;
        int count;
        int swap;
    };
    const row rows[] = {{1, 11, 0}, {2, 11, 1}, {3, 13, 0}, {5, 10, 0}, {6, 10, 1}};
    // The swap flags in the rows are relative to the host and hold for one where this is 0.
    ASSERT_EQ(bsv_type_get_os_endian(), 0);
    for (const row& r : rows) {
        table_ptr t(bsv_type_open_value(r.id));
        ASSERT_NE(t, nullptr) << r.id;
        EXPECT_EQ(bsv_value_get_count(t.get()), r.count);
        EXPECT_EQ(t->swap, r.swap);
    }
    // One id below the known types, one in the gap between 3 and 5, one past the end.
    for (int bad : {0, 4, 7}) {
        pal_log_capture cap;
        EXPECT_EQ(bsv_type_open_value(bad), nullptr);
        EXPECT_EQ(cap.count("type=" + std::to_string(bad) + " error: not found"), 1);
    }
}

}  // namespace
