// The listing texts: permission letters, the time column and the long line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "libftpd/ftpd_list.h"
#include "libvfs/vfs.h"

namespace {

// Runs the time-dependent cases in UTC so that the expected texts are fixed.
class ListText : public ::testing::Test {
protected:
    // The listing prints local time, so the zone of the machine would change the expected texts.
    // The zone is process-wide state, which is why it is saved here and put back in TearDown.
    void SetUp() override
    {
        // getenv returns a pointer into the environment, which setenv below may replace, so the
        // text is copied. The flag keeps an unset TZ apart from one that is set to an empty text.
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_)
            old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library read TZ again; changing the variable alone need not reach the later
        // time conversions.
        tzset();
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

// 2023-11-14 22:13:20 UTC
constexpr int64_t kNow = 1700000000;

// The buffer holds ten letters and the terminator. It is filled with X first and read with
// strnlen, so a missing terminator shows as a wrong text instead of a read past the end.
std::string perm(uint32_t mode)
{
    char out[11];
    memset(out, 'X', sizeof(out));
    ftp_perm_text(mode, out);
    return std::string(out, strnlen(out, sizeof(out)));
}

std::string when(int64_t mtime)
{
    char out[64];
    ftp_time_text(mtime, kNow, out, sizeof(out));
    return out;
}

vfs_dirent entry(const char* name, uint32_t mode, int64_t size, int64_t mtime)
{
    vfs_dirent e{};
    // The top four bits of the mode give the type: 0040755 & 0xF000 is 0x4000, a directory, and
    // 0120777 gives 0xA000, a link. Other values count as files here.
    e.st.type = (mode & 0xF000) == 0x4000 ? VFS_TYPE_DIR : ((mode & 0xF000) == 0xA000 ? VFS_TYPE_LINK : VFS_TYPE_FILE);
    e.st.mode = mode;
    e.st.nlink = 1;
    e.st.uid = 1001;
    e.st.gid = 1001;
    e.st.size = size;
    e.st.mtime.sec = mtime;
    snprintf(e.name, sizeof(e.name), "%s", name);
    return e;
}

}  // namespace

TEST(ListPerm, TypeLettersAndSpecialBits)
{
    // A special bit takes the place of the execute letter, and its case tells whether execute is
    // set too: 0104755 gives "rws", 0104644 gives "rwS". The sticky bit does the same with t and T
    // in the last place. A mode without type bits starts with a question mark.
    struct {
        uint32_t mode;
        const char* text;
    } cases[] = {
        {0100644, "-rw-r--r--"}, {0100755, "-rwxr-xr-x"}, {0100600, "-rw-------"},
        {0040755, "drwxr-xr-x"}, {0041777, "drwxrwxrwt"}, {0041776, "drwxrwxrwT"},
        {0104755, "-rwsr-xr-x"}, {0104644, "-rwSr--r--"}, {0102755, "-rwxr-sr-x"},
        {0102644, "-rw-r-Sr--"}, {0107777, "-rwsrwsrwt"}, {0120777, "lrwxrwxrwx"},
        {0020620, "crw--w----"}, {0060660, "brw-rw----"}, {0010644, "prw-r--r--"},
        {0140755, "srwxr-xr-x"}, {0000644, "?rw-r--r--"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(perm(c.mode), c.text) << std::oct << c.mode;
}

// The set-id letter of the first call must not show up in the second, as it would if the text were
// built on a kept buffer.
TEST(ListPerm, EachCallStartsAfresh)
{
    EXPECT_EQ(perm(0104755), "-rwsr-xr-x");
    EXPECT_EQ(perm(0100600), "-rw-------");
}

TEST_F(ListText, RecentEntriesShowTheClockOlderOnesTheYear)
{
    EXPECT_EQ(when(kNow - 3600), "Nov 14 21:13");
    EXPECT_EQ(when(kNow - 200 * 86400), "Apr 28 2023");
    EXPECT_EQ(when(kNow - 15724800), "May 16 22:13");      // exactly 182 days: still the clock
    EXPECT_EQ(when(kNow - 15724801), "May 16 2023");
    EXPECT_EQ(when(kNow + 86400), "Nov 15 22:13");          // future times show the clock
    EXPECT_EQ(when(kNow - 9 * 86400), "Nov  5 22:13");       // the day is padded to two
}

// The link count is right-aligned to three places; owner, group and size are left-aligned to
// eight. Building the string from the returned length checks that length as well.
TEST_F(ListText, LongLineColumns)
{
    char out[8192];
    vfs_dirent f = entry("a.txt", 0100644, 1234, kNow - 3600);
    size_t n = ftp_long_line(&f, kNow, out, sizeof(out));
    EXPECT_EQ(std::string(out, n), "-rw-r--r--   1 1001     1001     1234     Nov 14 21:13 a.txt\r\n");

    vfs_dirent old = entry("old.bin", 0100600, 7, kNow - 200 * 86400);
    old.st.nlink = 12;
    old.st.uid = 0;
    old.st.gid = 5;
    n = ftp_long_line(&old, kNow, out, sizeof(out));
    EXPECT_EQ(std::string(out, n), "-rw-------  12 0        5        7        Apr 28 2023 old.bin\r\n");

    vfs_dirent l = entry("l", 0120777, 1, kNow - 60);
    snprintf(l.link, sizeof(l.link), "t");
    n = ftp_long_line(&l, kNow, out, sizeof(out));
    EXPECT_EQ(std::string(out, n), "lrwxrwxrwx   1 1001     1001     1        Nov 14 22:12 l -> t\r\n");

    // Eleven digits are more than the eight of the size column: the number is written whole and
    // pushes the date to the right.
    vfs_dirent big = entry("big", 0100644, 12345678901LL, kNow);
    n = ftp_long_line(&big, kNow, out, sizeof(out));
    EXPECT_EQ(std::string(out, n), "-rw-r--r--   1 1001     1001     12345678901 Nov 14 22:13 big\r\n");
}

TEST_F(ListText, CutLineKeepsItsEnding)
{
    char out[24];
    vfs_dirent f = entry("a-very-long-file-name.txt", 0100644, 1, kNow);
    size_t n = ftp_long_line(&f, kNow, out, sizeof(out));
    // The checks below index by n, so a wrong length has to end the test here. Of the 24 bytes one
    // is the terminator and two are the line ending, which leaves 21 for the text.
    ASSERT_EQ(n, sizeof(out) - 1);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(std::string(out + n - 2, 2), "\r\n");
    EXPECT_EQ(std::string(out, 11), "-rw-r--r-- ");
}
