/*
 * Checks the time library's text formats, clocks and sleep. The fixture pins the process time zone
 * to UTC, so a fixed instant gives exact texts. The other tests read live clocks, so they check
 * only patterns, ranges and differences.
 */
#include "libpal/os/os_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace {

// Time texts of a fixed instant in UTC.
class OsTimeUtc : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Tells an unset TZ from an empty one, so that TearDown restores either exactly.
        had_tz_ = tz != nullptr;
        // Copied before setenv, which may invalidate the pointer from getenv.
        if (tz) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(OsTimeUtc, FormatsOfEveryType) {
    // 2024-07-18 09:05:03.012345 UTC
    os_timeval tv{1721293503, 12345};
    // Indexed by type. The 12345 microseconds are zero-padded to six digits, 012345, and
    // millisecond forms keep the first three, 012.
    const char* want[] = {
        "2024-07-18 09:05:03",  "2024-07-18 09:05:03.012", "2024-07-18 09:05:03.012345", "09:05:03",
        "09:05:03.012",         "20240718090503",          "20240718090503012",          "20240718090503012345",
    };
    char buf[64];
    for (int type = 0; type < 8; ++type) EXPECT_STREQ(os_time_str_at(type, &tv, buf, sizeof buf), want[type]) << type;
    for (int type : {8, -1, 100}) EXPECT_STREQ(os_time_str_at(type, &tv, buf, sizeof buf), "") << type;
    // Room for five characters and the terminator, so "09:05:03" is cut to "09:05".
    char small[6];
    EXPECT_STREQ(os_time_str_at(3, &tv, small, sizeof small), "09:05");
}

TEST(OsTime, CurrentTimeTexts) {
    char buf[64];
    EXPECT_TRUE(std::regex_match(os_time_str(1, buf, sizeof buf),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")))
        << buf;
    EXPECT_TRUE(std::regex_match(os_time_str(7, buf, sizeof buf), std::regex(R"(\d{20})"))) << buf;
    EXPECT_STREQ(os_time_str(8, buf, sizeof buf), "");
}

TEST(OsTime, ClocksAgree) {
    int64_t ms = os_get_ms();
    time_t now = time(nullptr);
    // The clocks are read one after the other and the division drops the fraction, so a second may
    // turn between them.
    EXPECT_LE(std::llabs(ms / 1000 - static_cast<int64_t>(now)), 2);
    EXPECT_EQ(os_get_tv(nullptr), 1);
    os_timeval tv;
    ASSERT_EQ(os_get_tv(&tv), 1);
    EXPECT_GE(tv.usec, 0);
    EXPECT_LT(tv.usec, 1000000);

    os_date_time dt;
    ASSERT_EQ(os_localtime_get(&dt), 0);
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_EQ(dt.year, tm.tm_year + 1900);
    EXPECT_GE(dt.month, 1);
    EXPECT_LE(dt.month, 12);
    EXPECT_LT(dt.msec, 1000);

    int64_t boot = os_get_boot_ms();
    EXPECT_GT(boot, 0);
    EXPECT_LT(boot, ms);

    int64_t m0 = os_get_mono_ms();
    os_msleep(20);
    EXPECT_GE(os_get_mono_ms() - m0, 20);
}

}  // namespace
