// File-system wrappers: path normalisation and the results they report.
#include "libpal/os/os_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

TEST(OsPathNorm, PlatformRules) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"/a//b///c/", "/a/b/c"},
        {"\\a\\b\\", "/a/b"},
        {"file:///srv/x", "/srv/x"},
        {"file://rel\\p", "rel/p"},
        {"", ""},
        {"a/./b/../c", "a/./b/../c"},  // dots are left to the host
    };
    for (const Case& c : cases) {
        char out[64];
        size_t n = os_path_norm(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.in;
        EXPECT_EQ(n, std::string(c.want).size()) << c.in;
    }
    char small[4];
    // The count is what fitted, 3 characters plus NUL in 4 bytes, and not the 7 that the full path
    // needs.
    EXPECT_EQ(os_path_norm("/abcdef", small, sizeof small), 3u);
    EXPECT_STREQ(small, "/ab");
}

TEST(OsFile, FailuresAreNegatedErrnoAndResultsAreCut) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zlosf.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp() replaces the X characters in place, so the name is copied only after the call.
    const std::string dir = tmpl;
    EXPECT_EQ(os_file_open((dir + "/none").c_str(), OS_FILE_READ, 0), -ENOENT);
    EXPECT_EQ(os_file_mkdir(dir.c_str(), 0755), -EEXIST);
    int fd = os_file_open((dir + "/f").c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_file_open((dir + "/f").c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_EXCL, 0600), -EEXIST);
    EXPECT_EQ(os_file_pwrite(fd, "abc", 3, 10), 3);
    os_file_stat st{};
    ASSERT_EQ(os_file_fstat(fd, &st), 0);
    // Writing 3 bytes at offset 10 leaves a gap before them, and the size becomes 10 + 3 = 13.
    EXPECT_EQ(st.size, 13);
    EXPECT_TRUE(os_mode_is_reg(st.mode));
    EXPECT_EQ(os_file_close(fd), 0);

    ASSERT_EQ(os_file_symlink("a-long-target", (dir + "/ln").c_str()), 0);
    char buf[6];
    // The 13-character target is cut to 5 so that a NUL fits, which the plain readlink() call
    // would not add.
    EXPECT_EQ(os_file_readlink((dir + "/ln").c_str(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "a-lon");
    // The target does not exist, so this succeeds only because the link itself is examined.
    ASSERT_EQ(os_file_lstat((dir + "/ln").c_str(), &st), 0);
    EXPECT_TRUE(os_mode_is_link(st.mode));

    // Starts nonzero so that the check below proves a successful open writes 0.
    int err = 1;
    os_dir* d = os_dir_open(dir.c_str(), &err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(err, 0);
    int names = 0;
    os_dir_entry e{};
    int rc;
    while ((rc = os_dir_read(d, &e)) == 1) names++;
    // The loop ends on any result but 1; 0 tells the end of the directory from a failed read.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(names, 4);  // ".", "..", "f", "ln"
    EXPECT_EQ(os_dir_close(d), 0);
    EXPECT_EQ(os_dir_open((dir + "/f").c_str(), &err), nullptr);
    EXPECT_EQ(err, -ENOTDIR);

    std::filesystem::remove_all(dir);
}

TEST(OsFile, WriteBinMakesParentsAndSetsTheModeOfAnOldFile) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zlosw.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    const std::string p = dir + "/a/b/c.bin";
    ASSERT_EQ(os_file_write_bin(p.c_str(), "0123456789", 10, 0644), 0);
    os_file_stat st{};
    ASSERT_EQ(os_file_stat_path(p.c_str(), &st), 0);
    EXPECT_EQ(st.size, 10);
    // replaced with a shorter content, and the old file's mode is not kept
    ASSERT_EQ(os_file_write_bin(p.c_str(), "xy", 2, 0600), 0);
    ASSERT_EQ(os_file_stat_path(p.c_str(), &st), 0);
    EXPECT_EQ(st.size, 2);
    // The mask removes the file-type bits, which share the field with the permissions.
    EXPECT_EQ(st.mode & 0777, 0600u);
    EXPECT_EQ(os_mkdirs((dir + "/a/b").c_str(), 0755), 0);  // already there
    // p is a regular file, so it cannot serve as a parent; the write below reports the same error
    // from its own parent creation.
    EXPECT_EQ(os_mkdirs((p + "/d").c_str(), 0755), -ENOTDIR);
    EXPECT_EQ(os_file_write_bin((p + "/d/e").c_str(), "z", 1, 0600), -ENOTDIR);
    std::filesystem::remove_all(dir);
}

}  // namespace
