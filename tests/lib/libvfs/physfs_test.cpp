// Archive driver over PhysicsFS, with zip archives written by the test.
#include <gtest/gtest.h>
#include <physfs.h>

#include <cstdio>
#include <cstdint>
#include <string>

#include "libpal/comm/verr.h"
#include "libvfs/vfs.h"
#include "vfs_fixture.h"

using namespace vfstest;

namespace {

// Bitwise CRC-32 in the reflected form that zip uses. Negating the low bit gives a mask of all
// ones or all zeros, so the polynomial is XORed in only when the bit shifted out is 1. Empty input
// gives 0.
uint32_t crc32(const std::string& d) {
    uint32_t c = 0xffffffffu;
    // Unsigned bytes matter here: a sign-extended char above 0x7f would flip the upper 24 bits of
    // c.
    for (unsigned char b : d) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Zip fields are little-endian, so the low byte goes first whatever the host order: 0x0403 is
// stored as 03 04.
void put16(std::string& o, uint32_t v) {
    o.push_back(static_cast<char>(v & 0xff));
    o.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& o, uint32_t v) {
    put16(o, v & 0xffff);
    put16(o, v >> 16);
}

// Writes a zip archive holding one stored (uncompressed) member.
bool make_zip(const std::string& path, const std::string& member, const std::string& text) {
    const uint32_t crc = crc32(text), size = static_cast<uint32_t>(text.size());
    const uint32_t nlen = static_cast<uint32_t>(member.size());
    std::string z;
    put32(z, 0x04034b50);  // local header
    // Version needed, flags, method 0 (stored), time, date. The date packs month << 5 | day, so
    // 0x21 is 1 January 1980, the earliest valid DOS date.
    put16(z, 10), put16(z, 0), put16(z, 0), put16(z, 0), put16(z, 0x21);
    // Compressed and plain size are equal because the member is stored.
    put32(z, crc), put32(z, size), put32(z, size);
    put16(z, nlen), put16(z, 0);
    z += member + text;
    // The directory starts right after the member's data: for one.zip 30 header bytes + 7 name
    // bytes + 18 text bytes = 55.
    const uint32_t cd_off = static_cast<uint32_t>(z.size());
    put32(z, 0x02014b50);  // central directory entry
    put16(z, 20), put16(z, 10), put16(z, 0), put16(z, 0), put16(z, 0), put16(z, 0x21);
    put32(z, crc), put32(z, size), put32(z, size);
    put16(z, nlen), put16(z, 0), put16(z, 0), put16(z, 0), put16(z, 0);
    // External attributes, then the local header's offset, which is 0 because the only member
    // starts the file.
    put32(z, 0), put32(z, 0);
    z += member;
    const uint32_t cd_len = static_cast<uint32_t>(z.size()) - cd_off;
    put32(z, 0x06054b50);  // end of central directory
    // Two disk numbers, then the entry count for this disk and in total. A second member would
    // have to raise both counts.
    put16(z, 0), put16(z, 0), put16(z, 1), put16(z, 1);
    put32(z, cd_len), put32(z, cd_off), put16(z, 0);
    write_file(path, z);
    return read_file(path) == z;
}

// Returns -1 both when the archive is not mounted and when its mount point does not start with a
// number, so callers can take any value from 0 up as a real mount.
int mount_number(const std::string& archive) {
    // PhysicsFS shows the point "/<n>" as "<n>/"
    const char* mp = PHYSFS_getMountPoint(archive.c_str());
    int n = -1;
    if (!mp) return -1;
    while (*mp == '/') mp++;
    if (std::sscanf(mp, "%d", &n) != 1) return -1;
    return n;
}

class ArchiveDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(make_zip(dir_ / "one.zip", "a/b.txt", "first archive text"));
        ASSERT_TRUE(make_zip(dir_ / "two.ZIP", "a/b.txt", "second"));
    }
    // Uses EXPECT because ASSERT needs a void function. A failed mount therefore still returns
    // null, and each test must check the pointer before using it.
    vfs_mnt* mount(const std::string& s) {
        verr_info err{};
        vfs_mnt* m = vfs_mount(s.c_str(), &err);
        EXPECT_NE(m, nullptr) << s << ": " << verr_info_str(&err);
        return m;
    }
    // Failures come back as text with a prefix naming the step, so a single string comparison
    // covers both content and errors. Reads at most 256 bytes.
    static std::string read_all(vfs_mnt* m, const char* member) {
        vfs_fh* f = vfs_open(m, member, VFS_O_READ);
        if (!f) return std::string("open failed: ") + vfs_errstr(m);
        char buf[256];
        int64_t n = vfs_pread(f, buf, sizeof buf, 0);
        // The error text is taken from the handle, so this must run before the close.
        std::string r = n < 0 ? std::string("read failed: ") + vfs_errstr(f) : std::string(buf, n);
        (void)vfs_close(f);
        return r;
    }
    ScratchDir dir_;
};

TEST_F(ArchiveDriver, MountStringPicksTheDriverByArchiveExtension) {
    struct Case {
        std::string mstr;
        int32_t kind;
    };
    const Case cases[] = {
        {dir_ / "one.zip", 1},
        {dir_ / "two.ZIP", 1},
        {dir_ / "notes.txt", 2},
        {dir_.path(), 2},
    };
    for (const Case& c : cases) {
        vfs_mnt* m = mount(c.mstr);
        ASSERT_NE(m, nullptr);
        // Starts at 0, which matches neither expected kind, so an ioctl that leaves it unset fails
        // the check.
        int32_t kind = 0;
        EXPECT_EQ(vfs_ioctl(m, VFS_IOCTL_KIND, &kind, sizeof kind), 0);
        EXPECT_EQ(kind, c.kind) << c.mstr;
        EXPECT_EQ(vfs_umount(m), 0);
    }
    // an archive that is not there cannot be mounted
    verr_info err{};
    EXPECT_EQ(vfs_mount((dir_ / "missing.zip").c_str(), &err), nullptr);
    EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
    EXPECT_NE(err.msg[0], '\0');
}

TEST_F(ArchiveDriver, MembersAreReadOnlyAndSeekOnlyFromTheStart) {
    // The read cache is turned off because reads through it fail for this driver, as
    // DefaultReadCacheFailsWithoutFstat shows.
    vfs_mnt* m = mount(dir_ / "one.zip?rcache_size=0");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(read_all(m, "a/b.txt"), "first archive text");
    EXPECT_EQ(read_all(m, "/a/b.txt"), "first archive text");

    vfs_fh* f = vfs_open(m, "a/b.txt", VFS_O_READ);
    ASSERT_NE(f, nullptr);
    char buf[32];
    ASSERT_EQ(vfs_pread(f, buf, 7, 6), 7);
    EXPECT_EQ(std::string(buf, 7), "archive");
    EXPECT_EQ(vfs_lseek(f, 14, VFS_SEEK_SET), 14);
    // Offset -1 reads from the current position, here the 14 set by the seek. Only 4 of the 18
    // bytes remain, so the read is short.
    ASSERT_EQ(vfs_pread(f, buf, sizeof buf, -1), 4);
    EXPECT_EQ(std::string(buf, 4), "text");
    for (int whence : {VFS_SEEK_CUR, VFS_SEEK_END}) {
        EXPECT_EQ(vfs_lseek(f, 0, whence), -1);
        EXPECT_STREQ(vfs_errstr(f), "ony support whence==0");
    }
    vfs_stat st{};
    EXPECT_EQ(vfs_fstat(f, &st), -1);
    EXPECT_EQ(vfs_errno(f, nullptr), VERR_NOT_SUPPORTED);
    EXPECT_EQ(vfs_write(f, "x", 1), -1);
    EXPECT_EQ(vfs_close(f), 0);

    EXPECT_EQ(vfs_opendir(m, "a"), nullptr);
    // A failed open yields no handle, so the error is read from the mount instead.
    EXPECT_STREQ(vfs_errstr(m), "Not supported.");
    EXPECT_EQ(vfs_open(m, "a/none.txt", VFS_O_READ), nullptr);
    EXPECT_EQ(vfs_errno(m, nullptr), VERR_GENERAL_FAILURE);
    EXPECT_EQ(vfs_mkdir(m, "x"), -1);
    EXPECT_EQ(vfs_umount(m), 0);
}

TEST_F(ArchiveDriver, SendCopiesAMemberAndReserveIsRefused) {
    vfs_mnt* m = mount(dir_ / "one.zip?rcache_size=0");
    ASSERT_NE(m, nullptr);
    vfs_fh* f = vfs_open(m, "a/b.txt", VFS_O_READ);
    ASSERT_NE(f, nullptr);
    SendPair sp(1000);
    char buf[5];
    // no zero-copy for a member: without waiting nothing goes out
    vfs_send_res r = vfs_send(f, &sp.out, 6, 100, buf, VFS_SEND_NOWAIT);
    EXPECT_EQ(r.end, VFS_SEND_FULL);
    EXPECT_EQ(r.sent, 0);
    // the copy goes in pieces of the buffer's size, to the member's end
    r = vfs_send(f, &sp.out, 6, 100, buf);
    EXPECT_EQ(r.end, VFS_SEND_EOF);
    EXPECT_EQ(r.sent, 12);
    EXPECT_EQ(sp.take(12), "archive text");
    EXPECT_EQ(vfs_reserve(f, 0, 1 << 20), -1);
    EXPECT_EQ(vfs_errno(f, nullptr), VERR_NOT_SUPPORTED);
    EXPECT_EQ(vfs_close(f), 0);
    EXPECT_EQ(vfs_umount(m), 0);
}

TEST_F(ArchiveDriver, DefaultReadCacheFailsWithoutFstat) {
    vfs_mnt* m = mount(dir_ / "one.zip");
    ASSERT_NE(m, nullptr);
    // The "read failed" prefix shows that mount and open both succeed and that the error first
    // appears on the read.
    EXPECT_EQ(read_all(m, "a/b.txt"), "read failed: Not supported.");
    EXPECT_EQ(vfs_umount(m), 0);
}

TEST_F(ArchiveDriver, EachMountHasItsOwnPointAndUnmountRemovesIt) {
    const std::string z1 = dir_ / "one.zip", z2 = dir_ / "two.ZIP";
    vfs_mnt* m1 = mount(z1 + "?rcache_size=0");
    vfs_mnt* m2 = mount(z2 + "?rcache_size=0");
    ASSERT_NE(m1, nullptr);
    ASSERT_NE(m2, nullptr);
    int n1 = mount_number(z1), n2 = mount_number(z2);
    ASSERT_GE(n1, 0);
    // Only the distance between the numbers is checked, since earlier mounts in the same process
    // may have moved the starting value.
    EXPECT_EQ(n2, n1 + 1);
    EXPECT_EQ(read_all(m1, "a/b.txt"), "first archive text");
    // Both archives hold a member of the same name, so different texts prove that the mounts do
    // not shadow each other.
    EXPECT_EQ(read_all(m2, "a/b.txt"), "second");

    EXPECT_EQ(vfs_umount(m1), 0);
    EXPECT_EQ(PHYSFS_getMountPoint(z1.c_str()), nullptr);
    const std::string gone = "/" + std::to_string(n1) + "/a/b.txt";
    EXPECT_EQ(PHYSFS_exists(gone.c_str()), 0);
    // Removing the first mount must leave the second one readable.
    EXPECT_EQ(read_all(m2, "a/b.txt"), "second");
    // mount numbers are not reused
    vfs_mnt* m3 = mount(z1 + "?rcache_size=0");
    ASSERT_NE(m3, nullptr);
    // If n1 is 3 and n2 is 4, the remounted archive gets 5, although 3 is free again.
    EXPECT_EQ(mount_number(z1), n2 + 1);
    EXPECT_EQ(vfs_umount(m3), 0);
    EXPECT_EQ(vfs_umount(m2), 0);
}

}  // namespace
