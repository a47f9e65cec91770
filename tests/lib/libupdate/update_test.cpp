// Version numbers and their comparison, and the checks of a published version
// description (CRC-32 through the last "=", required keys).
#include "libupdate/update.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/libpal/pal_log_capture.h"

namespace {

// CRC-32 values of the texts through their last "=", computed with zlib.
const std::string DESC_A = "[update]\nver=1.0.0.1\ncrc=";
const std::string CRC_A = "1344520";  // 0x01344520: no leading zero
const std::string DESC_B = "; published\n[update]\nver=2.3\nnote=a=b\ncrc=";
const std::string CRC_B = "431d2bb4";

int parse(const std::string& body, std::string* ver = nullptr) {
    char out[32] = "untouched";
    int rc = update_parse_ver(body.data(), body.size(), out, sizeof out);
    if (ver) *ver = out;
    return rc;
}

}  // namespace

TEST(StrVer, NumbersAndComparison) {
    EXPECT_EQ(str_ver_num("1.2.3.4"), 0x0001000200030004ull);
    EXPECT_EQ(str_ver_num("1"), 0x0001000000000000ull);
    EXPECT_EQ(str_ver_num("1.0.0.0"), 0x0001000000000000ull);
    EXPECT_EQ(str_ver_num("65535.65535.65535.65535"), 0xffffffffffffffffull);
    EXPECT_EQ(str_ver_num("1.2.3.4.5"), 0u);  // five parts
    EXPECT_EQ(str_ver_num("0.9"), 0u);        // first part 0
    EXPECT_EQ(str_ver_num(""), 0u);
    EXPECT_EQ(str_ver_num(nullptr), 0u);
    EXPECT_EQ(str_ver_num("1.99999"), str_ver_num("1.65535"));  // a part stays within its 16 bits

    struct row {
        const char* a;
        const char* b;
        int want;
    };
    const row rows[] = {
        {"1.2.10", "1.2.9", 1}, {"1.2.9", "1.2.10", -1}, {"1.2", "1.2.0.0", 0}, {"1.0.0.1", "1.0.0.0", 1},
        {"0.9", "0.1", 0},      {"0.9", "1.0", -1},      {"2", "1.65535.65535.65535", 1},
        {"1.2.3.4.5", "0.1", 0}, {"10.0", "9.99", 1},
    };
    for (const row& r : rows) EXPECT_EQ(str_ver_cmp(r.a, r.b), r.want) << r.a << " vs " << r.b;
}

TEST(UpdateParse, AcceptsAMatchingCrc) {
    std::string ver;
    EXPECT_EQ(parse(DESC_A + CRC_A + "\n", &ver), 0);
    EXPECT_EQ(ver, "1.0.0.1");
    EXPECT_EQ(parse(DESC_B + CRC_B + "\n", &ver), 0);  // a "=" inside a value is covered too
    EXPECT_EQ(ver, "2.3");
    // the version is cut to the caller's buffer
    char small[4];
    const std::string body = DESC_A + CRC_A;
    EXPECT_EQ(update_parse_ver(body.data(), body.size(), small, sizeof small), 0);
    EXPECT_STREQ(small, "1.0");
}

TEST(UpdateParse, RefusesDescriptionsThatFailTheirChecks) {
    pal_log_capture cap;
    std::string changed = DESC_A + CRC_A + "\n";
    changed[10] = '2';  // ver=2.0.0.1 under the old CRC
    EXPECT_EQ(parse(changed), 1);
    EXPECT_EQ(cap.count("Version conf file integrity error"), 1);

    EXPECT_EQ(parse(DESC_A + "1344521\n"), 1);           // wrong value
    EXPECT_EQ(parse(DESC_A + "01344520\n"), 1);          // leading zero: not the "%x" text
    EXPECT_EQ(parse("[update]\nver=1.0.0.1\n"), 1);      // no CRC at all
    EXPECT_EQ(parse(DESC_A + CRC_A + "\nx=1\n"), 1);     // a key after "crc" moves the last "="
    EXPECT_EQ(cap.count("Version conf file integrity error"), 4);

    // a description without a version
    const std::string no_ver = "[update]\ncrc=";
    EXPECT_EQ(parse(no_ver + "538234ac\n"), 1);
    // a zero byte inside the body
    std::string with_nul = DESC_A + CRC_A + "\n";
    with_nul.insert(9, 1, '\0');
    EXPECT_EQ(parse(with_nul), 1);
}
