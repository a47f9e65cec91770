// Exclusive creation and creation without parent directories on the local
// driver: what keeps an upload to the rights its session was checked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libpal/comm/verr.h"
#include "libvfs/vfs.h"
#include "vfs_fixture.h"

using namespace vfstest;

namespace {

using CreateFlags = HostMount;

TEST_F(CreateFlags, ExclusiveLeavesAFileThatIsThere) {
    write_file(p("there"), "old");
    constexpr uint32_t kW = VFS_O_WRITE | VFS_O_CREATE;
    EXPECT_EQ(vfs_open(m_, p("there").c_str(), kW | VFS_O_EXCL), nullptr);
    EXPECT_EQ(vfs_open(m_, p("there").c_str(), kW | VFS_O_EXCL | VFS_O_APPEND), nullptr);
    EXPECT_EQ(read_file(p("there")), "old");
    // a new file opens, once
    vfs_fh* f = vfs_open(m_, p("new").c_str(), kW | VFS_O_EXCL);
    ASSERT_NE(f, nullptr) << vfs_errstr(m_);
    EXPECT_EQ(vfs_write(f, "x", 1), 1);
    EXPECT_EQ(vfs_close(f), 0);
    EXPECT_EQ(vfs_open(m_, p("new").c_str(), kW | VFS_O_EXCL), nullptr);
    // without the flag the file that is there opens as before
    f = vfs_open(m_, p("there").c_str(), kW);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vfs_close(f), 0);
}

TEST_F(CreateFlags, NoParentsMakesNoFolder) {
    constexpr uint32_t kW = VFS_O_WRITE | VFS_O_CREATE;
    EXPECT_EQ(vfs_open(m_, p("a/b/up").c_str(), kW | VFS_O_NOPARENTS), nullptr);
    EXPECT_FALSE(std::filesystem::exists(p("a")));
    vfs_fh* f = vfs_open(m_, p("up").c_str(), kW | VFS_O_NOPARENTS);
    ASSERT_NE(f, nullptr) << vfs_errstr(m_);
    EXPECT_EQ(vfs_close(f), 0);
    // without it the folders are made, as always
    f = vfs_open(m_, p("a/b/up").c_str(), kW);
    ASSERT_NE(f, nullptr) << vfs_errstr(m_);
    EXPECT_EQ(vfs_close(f), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(p("a/b/up")));
}

}  // namespace
