#include "libpal/string/str_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(StrUtil, DumpQuoteRule) {
    const char* rows[][2] = {
        {"", "''"},          {"plain", "plain"},         {"a b", "'a b'"},   {"a\tb", "'a\tb'"},
        {"x;y", "'x;y'"},    {"'a b", "'a b"},           {"'", "'"},         {"a'b", "a'b"},
        {"1 minute", "'1 minute'"},
    };
    char buf[64];
    for (const auto& r : rows) {
        EXPECT_EQ(str_dump_quote(r[0]), r[1]) << r[0];
        EXPECT_STREQ(str_dump_quote(r[0], buf, sizeof buf), r[1]) << r[0];
    }
    EXPECT_EQ(str_dump_quote(nullptr), "''");
    char small[4];
    EXPECT_STREQ(str_dump_quote("a b c", small, sizeof small), "'a ");  // cut, terminated
}

TEST(StrUtil, BoundedCopyAppendFormat) {
    char b[8];
    EXPECT_EQ(str_lcpy(b, "abcdefghij", sizeof b), 10u);
    EXPECT_STREQ(b, "abcdefg");
    EXPECT_EQ(str_lcpy(b, "ab", sizeof b), 2u);
    EXPECT_EQ(str_lcat(b, "cd", sizeof b), 4u);
    EXPECT_STREQ(b, "abcd");
    EXPECT_EQ(str_lcat(b, "efghij", sizeof b), 10u);
    EXPECT_STREQ(b, "abcdefg");

    EXPECT_EQ(str_snprintf(b, sizeof b, "%d-%s", 12, "long text"), 7);
    EXPECT_STREQ(b, "12-long");

    char out[10] = "";
    size_t pos = 0;
    EXPECT_EQ(str_appendf(out, sizeof out, &pos, "%s", "1234"), 0);
    EXPECT_EQ(str_appendf(out, sizeof out, &pos, "%s", "5678"), 0);
    EXPECT_EQ(pos, 8u);
    EXPECT_EQ(str_appendf(out, sizeof out, &pos, "%s", "abc"), -1);
    EXPECT_STREQ(out, "12345678a");
    EXPECT_EQ(pos, 9u);
    EXPECT_EQ(str_appendf(out, sizeof out, &pos, "%s", "z"), -1);
    EXPECT_STREQ(out, "12345678a");
}

TEST(StrUtil, Trim) {
    char a[] = " \t x y \r\n";
    EXPECT_STREQ(str_trim(a), "x y");
    char b[] = "  keep lead\n";
    EXPECT_STREQ(str_rtrim(b), "  keep lead");
    char c[] = " \t ";
    EXPECT_STREQ(str_trim(c), "");
}

TEST(StrUtil, ListItems) {
    using items = std::vector<std::string_view>;
    EXPECT_EQ(str_list_items(" a ;\tb c,, ;d;"), (items{"a", "b c", "d"}));
    EXPECT_EQ(str_list_items("10.0.0.0/8=10.0.0.5"), (items{"10.0.0.0/8=10.0.0.5"}));
    EXPECT_EQ(str_list_items(" ;, \t"), items{});
    EXPECT_EQ(str_list_items(""), items{});
    EXPECT_EQ(str_trim_blanks(" \t x y \t"), "x y");
    EXPECT_EQ(str_trim_blanks("x\r"), "x\r");  // blanks and tabs only
}

TEST(StrUtil, ByteSizeWithUnit) {
    struct row {
        const char* text;
        uint64_t value;
    };
    const row rows[] = {
        {"2M", 2097152},
        {"1.5K", 1536},
        {"0.5M", 524288},
        {"2MB", 2000000},
        {"512k", 524288},
        {"3kB", 3000},
        {"1KB", 1000},
        {"1KD", 1000},
        {"1G", 1073741824ull},
        {"1GB", 1000000000ull},
        {"2T", 2ull << 40},
        {"1PB", 1000000000000000ull},
        {"4b", 2048},
        {"3w", 6},
        {"7c", 7},
        {"100", 100},
        {"1.9c", 1},  // the fraction of a unit of one byte is dropped
        // each unit of the list at most once, in the list's order
        {"2kM", 2ull * 1024 * 1048576},
        {"1bK", 524288},
        {"1Kb", 0},
        {"1bb", 0},
        // a sign or leading white space, an unknown unit
        {"-1", 0},
        {"+5", 0},
        {" 5", 0},
        {"\t1", 0},
        {"3X", 0},
        // more than three letters: the number alone
        {"12abcd", 12},
        {"", 0},
        // too large for 64 bits
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX},
        {"99999P", UINT64_MAX},
    };
    for (const auto& r : rows) EXPECT_EQ(str_size_parse(r.text), r.value) << '"' << r.text << '"';
    EXPECT_EQ(str_size_parse(nullptr), 0u);
}

TEST(StrUtil, DurationText) {
    struct row {
        double secs;
        const char* text;
    };
    const row rows[] = {
        {86400 + 2 * 3600 + 3 * 60 + 4, "1 day 2 hours 3 minutes"},
        {3612.5, "1 hour 12.500 seconds"},
        {0.25, "0.250 second"},
        {1.0, "1.000 second"},
        {90, "1 minute"},
        {2 * 86400 + 120, "2 days 2 minutes"},
        {172800, "2 days 0.000 second"},
    };
    char buf[64];
    for (const auto& r : rows) EXPECT_STREQ(str_duration(r.secs, buf, sizeof buf), r.text) << r.secs;
}

// The safe form of client text: controls, DEL, C1 controls and bytes that
// are not well-formed UTF-8 become \xNN; printable text and UTF-8 stay.
TEST(StrUtil, EscapeRule) {
    using namespace std::string_literals;
    const std::string rows[][2] = {
        {"plain text ~", "plain text ~"},
        {"a\r\nb\tc\x1b[31m\x7f"s, "a\\x0d\\x0ab\\x09c\\x1b[31m\\x7f"},
        {"nul\0x"s, "nul\\x00x"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b[2J", "\\xc2\\x9b[2J"},               // C1 CSI as UTF-8
        {"\x9b\xff\xfe", "\\x9b\\xff\\xfe"},             // lone bytes
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},  // overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},             // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},     // above U+10FFFF
        {"\xe2\x82", "\\xe2\\x82"},                     // cut short
        {"\\x41 stays", "\\x41 stays"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(str_escape(r[0]), r[1]) << r[0];
        EXPECT_EQ(str_escape(r[1]), r[1]) << "idempotent: " << r[1];
    }
    EXPECT_EQ(str_escape_clean_len("ab\x01" "cd"), 2u);
    EXPECT_EQ(str_escape_clean_len("caf\xc3\xa9"), 5u);

    // appends cut before an escape or a character that does not fit whole
    char b[8] = "ab";
    size_t pos = 2;
    EXPECT_FALSE(str_escape_append(b, sizeof b, &pos, "c\x01" "d"));
    EXPECT_STREQ(b, "abc\\x01");
    EXPECT_EQ(pos, 7u);
    pos = 2;
    EXPECT_FALSE(str_escape_append(b, sizeof b, &pos, "\x01\xc3\xa9"));
    EXPECT_STREQ(b, "ab\\x01");
    pos = 0;
    EXPECT_TRUE(str_escape_append(b, sizeof b, &pos, "\x01x"));
    EXPECT_STREQ(b, "\\x01x");
}

}  // namespace
