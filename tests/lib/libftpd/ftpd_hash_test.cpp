// The argument forms of the X checksum commands and the modes of SITE CHMOD.
#include "libftpd/ftpd_hash.h"
#include "libftpd/ftpd_site.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Table-driven checks of two text parsers, with no files or session behind them. The checksum
// argument parser asks a callback whether a name exists, so these two stubs stand in for the file
// system: one denies every name, the other accepts just the name handed to it as user data. Each
// row pairs an input with the expected verdict and, on success, the parsed values.
bool exists_none(void*, const char*) { return false; }
bool exists_whole(void* user, const char* name) { return strcmp(name, static_cast<const char*>(user)) == 0; }

TEST(FtpHashArgs, Forms) {
    struct row {
        const char* arg;
        const char* there;  // the one name that exists, or null
        bool ok;
        const char* name;
        int64_t start, end;
    };
    // Without quotes, at most two trailing numbers are split off: "x 1 2 3" gives the name "x 1"
    // with range 2 to 3. A single number is the end, with start 0, and -1 marks an absent range.
    // An existing whole name wins over splitting, as the two "a b 12" rows show.
    const row rows[] = {
        {"file", nullptr, true, "file", -1, -1},
        {"file 10 20", nullptr, true, "file", 10, 20},
        {"file, 10, 20", nullptr, true, "file", 10, 20},
        {"file 20", nullptr, true, "file", 0, 20},
        {"\"a b\" 1 2", nullptr, true, "a b", 1, 2},
        {"\"a b\"", nullptr, true, "a b", -1, -1},
        {"a b 12", "a b 12", true, "a b 12", -1, -1},
        {"a b 12", nullptr, true, "a b", 0, 12},
        {"x 1 2 3", nullptr, true, "x 1", 2, 3},
        {"2021", nullptr, true, "2021", -1, -1},
        {"\"a b", nullptr, false, "", -1, -1},
        {"\"a\"b", nullptr, false, "", -1, -1},
        {"\"a\" 1 2 3", nullptr, false, "", -1, -1},
        {"\"a\" x", nullptr, false, "", -1, -1},
        {"\"\"", nullptr, false, "", -1, -1},
        {"", nullptr, false, "", -1, -1},
        {"f 99999999999999999999", nullptr, false, "", -1, -1},  // an offset beyond 63 bits
    };
    for (const row& r : rows) {
        char name[64] = "";
        ftp_hash_range range;
        const bool ok = ftp_hash_args(r.arg, r.there ? exists_whole : exists_none, const_cast<char*>(r.there), name,
                                      sizeof name, &range);
        ASSERT_EQ(ok, r.ok) << r.arg;
        if (!ok) continue;
        EXPECT_STREQ(name, r.name) << r.arg;
        EXPECT_EQ(range.start, r.start) << r.arg;
        EXPECT_EQ(range.end, r.end) << r.arg;
    }
    char tiny[4];
    ftp_hash_range range;
    // Six characters and the terminator cannot fit in four bytes, so the name is refused, not cut
    // short.
    EXPECT_FALSE(ftp_hash_args("longer", exists_none, nullptr, tiny, sizeof tiny, &range));
    EXPECT_FALSE(ftp_hash_args(nullptr, exists_none, nullptr, tiny, sizeof tiny, &range));
}

TEST(FtpSiteMode, OctalWithoutSetIdBits) {
    struct row {
        const char* text;
        bool ok;
        uint32_t mode;
    };
    // A leading set-id digit is dropped, not refused: "4755" gives 0755, while five digits fail.
    const row rows[] = {
        {"644", true, 0644}, {"0600", true, 0600}, {"7", true, 07},      {"4755", true, 0755},
        {"7777", true, 0777}, {"8", false, 0},     {"12345", false, 0}, {"", false, 0},
        {"-644", false, 0},  {"64a", false, 0},
    };
    for (const row& r : rows) {
        // No row expects this value, so a success that leaves the mode unwritten is caught.
        uint32_t m = 0xffff;
        ASSERT_EQ(ftp_site_mode_parse(r.text, &m), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(m, r.mode) << r.text;
        }
    }
}

}  // namespace
