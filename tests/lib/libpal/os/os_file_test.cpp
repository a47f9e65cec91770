// File-system wrappers: path normalisation and the results they report.
#include "libpal/os/os_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libpal/comm/verr.h"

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
    // Room for three characters and the terminator. The result is the length written, 3, not the 7
    // the full path would need.
    char small[4];
    EXPECT_EQ(os_path_norm("/abcdef", small, sizeof small), 3u);
    EXPECT_STREQ(small, "/ab");
}

TEST(OsFile, FailuresAreNegatedErrnoAndResultsAreCut) {
    // mkdtemp overwrites the X's in place, so the name is copied to dir only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zlosf.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    EXPECT_EQ(os_file_open((dir + "/none").c_str(), OS_FILE_READ, 0), -ENOENT);
    EXPECT_EQ(os_file_mkdir(dir.c_str(), 0755), -EEXIST);
    int fd = os_file_open((dir + "/f").c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_file_open((dir + "/f").c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_EXCL, 0600), -EEXIST);
    // Three bytes at offset 10 end at byte 13; the ten bytes before them are a hole that still
    // counts in the size.
    EXPECT_EQ(os_file_pwrite(fd, "abc", 3, 10), 3);
    os_file_stat st{};
    ASSERT_EQ(os_file_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 13);
    EXPECT_TRUE(os_mode_is_reg(st.mode));
    EXPECT_EQ(os_file_close(fd), 0);

    ASSERT_EQ(os_file_symlink("a-long-target", (dir + "/ln").c_str()), 0);
    // The wrapper keeps one byte for the terminator, which the system's readlink does not write,
    // so five characters of the target remain.
    char buf[6];
    EXPECT_EQ(os_file_readlink((dir + "/ln").c_str(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "a-lon");
    ASSERT_EQ(os_file_lstat((dir + "/ln").c_str(), &st), 0);
    EXPECT_TRUE(os_mode_is_link(st.mode));

    // Starts at a nonzero value, so the check below proves that a successful open stores 0.
    int err = 1;
    os_dir* d = os_dir_open(dir.c_str(), &err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(err, 0);
    int names = 0;
    os_dir_entry e{};
    int rc;
    while ((rc = os_dir_read(d, &e)) == 1) names++;
    // The loop ends on 0 at the end of the directory and also on a negative error; only this check
    // tells them apart.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(names, 4);  // ".", "..", "f", "ln"
    EXPECT_EQ(os_dir_close(d), 0);
    EXPECT_EQ(os_dir_open((dir + "/f").c_str(), &err), nullptr);
    EXPECT_EQ(err, -ENOTDIR);

    std::filesystem::remove_all(dir);
}

// The descriptor-relative calls: resolution beneath a directory, the
// descriptor that only names an object, and the *at calls on a name in a
// directory descriptor.
TEST(OsFile, DescriptorRelativeCalls) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zlosat.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(os_file_mkdir((dir + "/r").c_str(), 0755), 0);
    ASSERT_EQ(os_file_mkdir((dir + "/r/sub").c_str(), 0755), 0);
    // "outside" lies next to the root directory "r", so the link "up" leads out of it. "abs"
    // points to a place inside "r" but by an absolute path, and "in" stays inside by a relative
    // one.
    ASSERT_EQ(os_file_write_bin((dir + "/outside").c_str(), "x", 1, 0644), 0);
    ASSERT_EQ(os_file_symlink("../outside", (dir + "/r/up").c_str()), 0);
    ASSERT_EQ(os_file_symlink((dir + "/r/sub").c_str(), (dir + "/r/abs").c_str()), 0);
    ASSERT_EQ(os_file_symlink("sub", (dir + "/r/in").c_str()), 0);
    int root = os_file_open((dir + "/r").c_str(), OS_FILE_PATH | OS_FILE_DIRECTORY, 0);
    ASSERT_GE(root, 0);
    os_file_guard g(root);

    // beneath the root: a way out and an absolute link are refused
    const uint32_t beneath = OS_RESOLVE_BENEATH | OS_RESOLVE_NO_MAGICLINKS;
    // Doubles as the probe for openat2: a host without it answers -ENOSYS here, before the
    // refusals are tested. "in" itself must open, since a relative link that stays beneath the
    // root is allowed.
    int fd = os_file_openat2(root, "in", OS_FILE_PATH | OS_FILE_DIRECTORY, 0, beneath);
    if (fd == -ENOSYS) GTEST_SKIP() << "no openat2 on this host";
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_file_close(fd), 0);
    struct Case {
        const char* path;
        int want;
    };
    // "../r" would come back to the root, yet it is refused for stepping out on the way. "none"
    // never leaves, so it gets the ordinary -ENOENT.
    const Case refused[] = {{"up", -EXDEV}, {"abs", -EXDEV}, {"../r", -EXDEV}, {"sub/../..", -EXDEV},
                            {"/etc", -EXDEV}, {"none", -ENOENT}};
    for (const Case& c : refused)
        EXPECT_EQ(os_file_openat2(root, c.path, OS_FILE_READ, 0, beneath), c.want) << c.path;
    fd = os_file_openat2(root, "sub/new", OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_EXCL, 0600, beneath);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_file_close(fd), 0);

    // a descriptor of the link itself, and the link read through it
    fd = os_file_openat(root, "up", OS_FILE_PATH | OS_FILE_NOFOLLOW, 0);
    ASSERT_GE(fd, 0);
    os_file_stat st{};
    // An empty name means the object behind the descriptor, here the link and not its target.
    ASSERT_EQ(os_file_fstatat(fd, "", &st, false), 0);
    EXPECT_TRUE(os_mode_is_link(st.mode));
    char buf[64];
    EXPECT_EQ(os_file_readlinkat(fd, "", buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "../outside");
    EXPECT_EQ(os_file_close(fd), 0);
    // Without OS_FILE_PATH a link cannot be opened unfollowed, hence -ELOOP. The next call does
    // follow it, reaches the regular file "outside" and fails because that is no directory.
    EXPECT_EQ(os_file_openat(root, "up", OS_FILE_READ | OS_FILE_NOFOLLOW, 0), -ELOOP);
    EXPECT_EQ(os_file_openat(root, "up", OS_FILE_READ | OS_FILE_DIRECTORY, 0), -ENOTDIR);

    // the *at calls on names in the directory
    EXPECT_EQ(os_file_mkdirat(root, "d", 0700), 0);
    EXPECT_EQ(os_file_mkdirat(root, "d", 0700), -EEXIST);
    EXPECT_EQ(os_file_renameat(root, "sub/new", root, "d/moved", 0), 0);
    EXPECT_EQ(os_file_linkat(root, "d/moved", root, "hard"), 0);
    // "d/moved" exists, so the rename is refused and "hard" keeps its name, which the link count
    // and the unlink below rely on.
    EXPECT_EQ(os_file_renameat(root, "hard", root, "d/moved", OS_RENAME_NOREPLACE), -EEXIST);
    // Swaps the two names in one step. Afterwards "sub" holds "moved", and "d" is the empty former
    // "sub".
    EXPECT_EQ(os_file_renameat(root, "sub", root, "d", OS_RENAME_EXCHANGE), 0);
    ASSERT_EQ(os_file_fstatat(root, "sub/moved", &st, false), 0);  // "sub" is the former "d" now
    // The two names are "sub/moved" and "hard".
    EXPECT_EQ(st.nlink, 2u);
    // Access time first, then modification time.
    const os_timespec t[2] = {{100, 0}, {200, 0}};
    EXPECT_EQ(os_file_utimensat(root, "up", t, false), 0);  // the link's own times
    ASSERT_EQ(os_file_lstat((dir + "/outside").c_str(), &st), 0);
    // A modification time of 200 here would mean that the call had followed the link to its
    // target.
    EXPECT_NE(st.mtime.sec, 200);
    // Linux keeps no changeable mode for a link, so the call that does not follow is refused
    // instead of changing "outside".
    EXPECT_EQ(os_file_fchmodat(root, "up", 0600, false), -EOPNOTSUPP);
    EXPECT_EQ(os_file_faccessat(root, "sub/moved", OS_ACCESS_EXISTS, false), 0);
    // With false the call removes files only, so a directory is refused.
    EXPECT_EQ(os_file_unlinkat(root, "sub", false), -EISDIR);
    EXPECT_EQ(os_file_unlinkat(root, "hard", false), 0);
    EXPECT_EQ(os_file_mkfifoat(root, "fifo", 0600), 0);
    ASSERT_EQ(os_file_fstatat(root, "fifo", &st, false), 0);
    EXPECT_FALSE(os_mode_is_reg(st.mode) || os_mode_is_dir(st.mode));
    os_fs_info fi{};
    // root was opened with OS_FILE_PATH, and the file system can still be queried through it.
    EXPECT_EQ(os_file_fstatfs(root, &fi), 0);
    EXPECT_GT(fi.bsize, 0u);

    // a directory stream over a descriptor, with its entries looked at
    // through the stream's own descriptor
    fd = os_file_openat(root, "sub", OS_FILE_READ | OS_FILE_DIRECTORY, 0);
    ASSERT_GE(fd, 0);
    int err = 1;
    // From here the stream owns fd: os_dir_close closes it, and a separate close would hit a
    // number that may already be in use again.
    os_dir* d = os_dir_open_fd(fd, &err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(err, 0);
    os_dir_entry e{};
    bool seen = false;
    while (os_dir_read(d, &e) == 1) seen = seen || std::string(e.name) == "moved";
    EXPECT_TRUE(seen);
    EXPECT_EQ(os_file_fstatat(os_dir_fd(d), "moved", &st, false), 0);
    EXPECT_EQ(os_dir_close(d), 0);
    // OS_FILE_PATH names the fifo without opening it for data; a plain open for reading would wait
    // for a writer.
    fd = os_file_openat(root, "fifo", OS_FILE_PATH, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_dir_open_fd(fd, &err), nullptr);  // the stream closes what it was given
    EXPECT_EQ(err, -ENOTDIR);
    std::filesystem::remove_all(dir);
}

// A directory whose records take several reads of the host: every name
// once, and the place told before each entry leads back to that entry.
TEST(OsDir, PlacesAcrossSeveralReadsLeadBackToTheirEntries) {
    char tmpl[] = "/tmp/zeld-osdir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    constexpr int kNames = 700;  // about 35 KiB of records
    for (int i = 0; i < kNames; i++) {
        const std::string f = dir + "/a-name-long-enough-to-fill-reads-" + std::to_string(i);
        int fd = os_file_open(f.c_str(), OS_FILE_WRITE | OS_FILE_CREATE, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(os_file_close(fd), 0);
    }
    int err = 1;
    os_dir* d = os_dir_open(dir.c_str(), &err);
    ASSERT_NE(d, nullptr);
    std::vector<std::pair<int64_t, std::string>> read;
    os_dir_entry e{};
    for (;;) {
        // The place is taken before the read, so each pair holds the position that leads to its
        // own entry. The place told at the end of the directory is dropped with the break.
        const int64_t at = os_dir_tell(d);
        ASSERT_GE(at, 0);
        const int rc = os_dir_read(d, &e);
        ASSERT_GE(rc, 0);
        if (rc == 0) break;
        read.emplace_back(at, e.name);
    }
    std::set<std::string> names;
    // insert reports false for a name already in the set, so an entry returned twice by
    // neighbouring reads shows up here.
    for (const auto& r : read) EXPECT_TRUE(names.insert(r.second).second) << r.second;
    // 700 files plus "." and "..".
    EXPECT_EQ(names.size(), static_cast<size_t>(kNames + 2));
    // With 702 entries these are indexes 0, 1, 234, 351 and 701. The first seek goes back from the
    // end of the stream, and the later ones land in different parts of the directory.
    for (size_t k : {size_t{0}, size_t{1}, read.size() / 3, read.size() / 2, read.size() - 1}) {
        ASSERT_EQ(os_dir_seek(d, read[k].first), 0);
        ASSERT_EQ(os_dir_read(d, &e), 1);
        EXPECT_EQ(e.name, read[k].second) << k;
    }
    EXPECT_EQ(os_dir_close(d), 0);
    std::filesystem::remove_all(dir);
}

TEST(OsFile, WriteBinMakesParentsAndSetsTheModeOfAnOldFile) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zlosw.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    const std::string p = dir + "/a/b/c.bin";
    // Neither "a" nor "a/b" exists yet, so the write has to make both.
    ASSERT_EQ(os_file_write_bin(p.c_str(), "0123456789", 10, 0644), 0);
    os_file_stat st{};
    ASSERT_EQ(os_file_stat_path(p.c_str(), &st), 0);
    EXPECT_EQ(st.size, 10);
    // replaced with a shorter content, and the old file's mode is not kept
    ASSERT_EQ(os_file_write_bin(p.c_str(), "xy", 2, 0600), 0);
    ASSERT_EQ(os_file_stat_path(p.c_str(), &st), 0);
    EXPECT_EQ(st.size, 2);
    // The mask removes the file type bits. Had the old mode been kept, this would read 0644.
    EXPECT_EQ(st.mode & 0777, 0600u);
    EXPECT_EQ(os_mkdirs((dir + "/a/b").c_str(), 0755), 0);  // already there
    // p is a regular file, so nothing can be made beneath it. The write below meets the same
    // obstacle while making its parents and passes the error on.
    EXPECT_EQ(os_mkdirs((p + "/d").c_str(), 0755), -ENOTDIR);
    EXPECT_EQ(os_file_write_bin((p + "/d/e").c_str(), "z", 1, 0600), -ENOTDIR);
    std::filesystem::remove_all(dir);
}

TEST(OsFile, UmaskIsReadWithoutChangingIt) {
    const uint32_t old = os_file_umask(027);
    // Read twice, because the system's umask call reads the value only by replacing it; a reader
    // that left its own value behind would fail the second time.
    EXPECT_EQ(os_file_umask_get(), 027u);
    EXPECT_EQ(os_file_umask_get(), 027u);
    // Returns the value being replaced, so this restores the old mask and checks once more that
    // the reads left 027 in place.
    EXPECT_EQ(os_file_umask(old), 027u);
    EXPECT_EQ(os_file_umask_get(), old);
}

// The further account of os_file_open_own: its files are accepted as the
// process's own, and only while it is set.
TEST(OsFile, OpenOwnAcceptsTheAccountServedAs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs chown";
    std::string tmpl = (std::filesystem::temp_directory_path() / "zlown.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string p = tmpl + "/theirs.log";
    ASSERT_EQ(os_file_write_bin(p.c_str(), "x\n", 2, 0640), 0);
    ASSERT_EQ(os_file_chown(p.c_str(), 65534, 65534), 0);
    // The test runs as user 0 and the file now belongs to 65534, so it is refused until that
    // account is set.
    EXPECT_EQ(os_file_open_own(p.c_str(), OS_FILE_WRITE | OS_FILE_APPEND, 0640, 0750), -EPERM);
    os_file_own_uid_set(65534);
    // Checked with EXPECT, not ASSERT, so a failure still reaches the reset below and the setting
    // does not carry over into later tests.
    int fd = os_file_open_own(p.c_str(), OS_FILE_WRITE | OS_FILE_APPEND, 0640, 0750);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(os_file_close(fd), 0);
    }
    // -1 clears the further account, and the same open is refused again.
    os_file_own_uid_set(-1);
    EXPECT_EQ(os_file_open_own(p.c_str(), OS_FILE_WRITE | OS_FILE_APPEND, 0640, 0750), -EPERM);
    std::filesystem::remove_all(tmpl);
}

// A refusal of os_file_open_own is named; any other result is the system's
// text of the error.
TEST(OsFile, OwnErrorTextNamesTheRefusalOrTheSystemError) {
    char sys[128];
    // Taken from the system instead of being written out, as the wording depends on the C library
    // and the locale.
    const std::string enoent = os_errno_str(ENOENT, sys, sizeof sys);
    ASSERT_FALSE(enoent.empty());
    struct row {
        int rc;
        std::string text;
    };
    // The first four codes are the refusals with a text of their own; -ENOENT stands for any other
    // error.
    const row rows[] = {
        {-ELOOP, "is a symbolic link"},
        {-EPERM, "is owned by another user"},
        {-EMLINK, "has more than one link"},
        {-EINVAL, "is not a regular file"},
        {-ENOENT, enoent},
        {ENOENT, enoent},  // a positive number reads the same
    };
    for (const row& r : rows) {
        char buf[128];
        EXPECT_EQ(os_file_own_error_str(r.rc, buf, sizeof buf), r.text) << r.rc;
    }
    char small[6];  // cut at the buffer, never past it
    // Six bytes hold five characters and the terminator, so "No such file or directory" would come
    // back as "No su".
    EXPECT_EQ(std::string(os_file_own_error_str(-ENOENT, small, sizeof small)), enoent.substr(0, 5));
}

}  // namespace
