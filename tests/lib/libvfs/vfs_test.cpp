// VFS core: caches, handle checks, mount rules, unmount clean-up, and the
// fault driver of the tests (a forwarding wrapper over the local driver that
// counts driver calls and fails chosen operations).
#include "libvfs/vfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "libpal/comm/verr.h"
#include "libvfs/vfs_drv.h"
#include "libvfs/vfs_file.h"
#include "testutil/vfs_fault.h"
#include "vfs_fixture.h"

using namespace vfstest;

namespace {

using Call = vfs_fault_call;  // length, offset

// Exercises the VFS core by mounting a scratch directory through the fault driver and comparing
// what callers see with what the driver was asked to do. Tests arm a failure or choose cache sizes
// in the mount query, run VFS calls, then inspect the driver's recorded reads, writes and call
// counts. That record is shared by the mounts, so it has to be reset before a new measurement. The
// tests outside this fixture cover parallel mounts and the limit of the driver table.
class VfsCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(vfs_fault_register(), 0);
    }
    void SetUp() override {
        vfs_fault_reset();
        ASSERT_FALSE(dir_.path().empty());
    }
    vfs_mnt* mount(const std::string& query = "") {
        // The question mark is added only with a query, so "rcache_size=4k" ends the string as
        // "?rcache_size=4k".
        std::string s = "fault://" + dir_.path() + (query.empty() ? "" : "?" + query);
        verr_info err{};
        vfs_mnt* m = vfs_mount(s.c_str(), &err);
        EXPECT_NE(m, nullptr) << verr_info_str(&err);
        return m;
    }
    ScratchDir dir_;
};

TEST_F(VfsCore, ReadCacheDriverReads) {
    const std::string data = pattern(10000);
    struct Case {
        const char* query;
        std::vector<Call> preads;  // length, offset
        std::vector<Call> driver_reads;
    };
    // In the second case the read at 5000 refills with the 5000 bytes left before the recorded
    // size, and the read at 5100 is served from them. In the last case 3996 bytes remain in the
    // first block, so 4 more are needed and the block at 4096 is fetched.
    const Case cases[] = {
        // two following 4096-byte reads: one driver read of the whole (small) file
        {"", {{4096, 0}, {4096, 4096}, {4096, 8192}}, {{10000, 0}}},
        // a read that does not follow on refills from its own offset
        {"", {{100, 0}, {100, 5000}, {100, 5100}}, {{10000, 0}, {5000, 5000}}},
        // at or beyond the recorded size: 0 bytes and no driver read
        {"", {{10, 10000}, {10, 20000}}, {}},
        // a request of at least the block size goes straight to the driver
        {"rcache_size=4k", {{4096, 0}, {5000, 4096}}, {{4096, 0}, {5000, 4096}}},
        // the rest of a block is used, then the next block is read
        {"rcache_size=4k", {{100, 0}, {4000, 100}}, {{4096, 0}, {4096, 4096}}},
    };
    write_file(dir_ / "f", data);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("query=") + c.query + " first=" + std::to_string(c.preads[0].second));
        // Without this the driver reads of earlier cases would add to the list compared below.
        vfs_fault_reset();
        vfs_mnt* m = mount(c.query);
        ASSERT_NE(m, nullptr);
        vfs_fh* f = vfs_open(m, "/f", VFS_O_READ | VFS_O_CARRY);
        ASSERT_NE(f, nullptr) << vfs_errstr(m);
        for (const Call& r : c.preads) {
            std::string buf(r.first, '\0');
            int64_t n = vfs_pread(f, buf.data(), r.first, r.second);
            // Clamps the request to the file: 4096 bytes at 8192 give 1808, and 10 bytes at 20000
            // give 0 instead of a negative count.
            int64_t want = std::max<int64_t>(0, std::min<int64_t>(r.first, 10000 - r.second));
            ASSERT_EQ(n, want);
            if (n > 0) {
                EXPECT_EQ(buf.substr(0, n), data.substr(r.second, n));
            }
        }
        EXPECT_EQ(vfs_fault_reads(), c.driver_reads);
        EXPECT_EQ(vfs_close(f), 0);
        EXPECT_EQ(vfs_umount(m), 0);
    }
}

TEST_F(VfsCore, WriteCacheGathersFollowingWritesAndFlushesBeforeOtherOps) {
    vfs_mnt* m = mount("wcache_size=8k");
    ASSERT_NE(m, nullptr);
    vfs_fh* f = vfs_open(m, "/out", VFS_O_WRITE | VFS_O_CREATE);
    ASSERT_NE(f, nullptr) << vfs_errstr(m);
    const std::string data = pattern(9000);
    // Two adjoining writes fit in the block as 2000 bytes, so the driver sees nothing yet.
    EXPECT_EQ(vfs_pwrite(f, data.data(), 1000, 0), 1000);
    EXPECT_EQ(vfs_pwrite(f, data.data() + 1000, 1000, 1000), 1000);
    EXPECT_TRUE(vfs_fault_writes().empty());
    // the next piece would overflow the 8192-byte block
    EXPECT_EQ(vfs_pwrite(f, data.data() + 2000, 7000, 2000), 7000);
    // 2000 + 7000 is 9000, above 8192, so the first 2000 bytes go out. The 7000 new ones fit an
    // empty block and stay there.
    EXPECT_EQ(vfs_fault_writes(), (std::vector<Call>{{2000, 0}}));
    // a write that does not follow on flushes first
    EXPECT_EQ(vfs_pwrite(f, "tail", 4, 20000), 4);
    EXPECT_EQ(vfs_fault_writes(), (std::vector<Call>{{2000, 0}, {7000, 2000}}));
    // any other operation flushes too
    vfs_stat st{};
    // The size counts the 4 bytes at 20000, which proves they were flushed before the driver was
    // asked.
    ASSERT_EQ(vfs_fstat(f, &st), 0);
    EXPECT_EQ(st.size, 20004);
    EXPECT_EQ(vfs_close(f), 0);
    std::string got = read_file(dir_ / "out");
    ASSERT_EQ(got.size(), 20004u);
    EXPECT_EQ(got.substr(0, 9000), data);
    EXPECT_EQ(got.substr(20000), "tail");
    EXPECT_EQ(vfs_umount(m), 0);
}

TEST_F(VfsCore, FailedFlushOnCloseKeepsFileOpenUntilUnmount) {
    vfs_mnt* m = mount();
    ASSERT_NE(m, nullptr);
    vfs_fh* f = vfs_open(m, "/held", VFS_O_WRITE | VFS_O_CREATE);
    ASSERT_NE(f, nullptr);
    // The bytes are only gathered here, so success does not mean they reached the driver.
    ASSERT_EQ(vfs_pwrite(f, "0123456789", 10, 0), 10);
    // Armed after the write, so it hits the flush that closing performs.
    vfs_fault_fail_next(VFS_FAULT_WRITE);
    EXPECT_EQ(vfs_close(f), -1);
    EXPECT_STREQ(vfs_errstr(m), "injected: write");
    EXPECT_EQ(vfs_errno(m, nullptr), VERR_DISK_FULL);
    // The failed flush stops the close before the driver's own close is called, which is why the
    // handle survives.
    EXPECT_EQ(vfs_fault_calls(VFS_FAULT_CLOSE), 0);
    // the handle is still valid and still owns its bytes
    EXPECT_STREQ(vfs_errstr(f), "injected: write");
    // Just one failure was armed, so the flush is tried again here and succeeds, then the file is
    // closed. The handle must not be used afterwards.
    EXPECT_EQ(vfs_umount(m), 0);
    EXPECT_EQ(vfs_fault_calls(VFS_FAULT_CLOSE), 1);
    EXPECT_EQ(read_file(dir_ / "held"), "0123456789");
}

TEST_F(VfsCore, FailedFstatFailsTheCachedReadUntilItSucceeds) {
    write_file(dir_ / "f", "abc");
    vfs_mnt* m = mount();
    ASSERT_NE(m, nullptr);
    vfs_fh* f = vfs_open(m, "/f", VFS_O_READ);
    ASSERT_NE(f, nullptr);
    char buf[8];
    // The cached read needs the file size first, so this failure stops it before any driver read.
    vfs_fault_fail_next(VFS_FAULT_FSTAT);
    EXPECT_EQ(vfs_pread(f, buf, sizeof buf, 0), -1);
    EXPECT_STREQ(vfs_errstr(f), "injected: fstat");
    EXPECT_TRUE(vfs_fault_reads().empty());
    // The failure is not remembered: the same call asks for the size again and returns the 3
    // bytes.
    ASSERT_EQ(vfs_pread(f, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(vfs_umount(m), 0);
}

TEST_F(VfsCore, UnmountClosesOpenFilesAndDirectories) {
    write_file(dir_ / "a", "1");
    write_file(dir_ / "b", "2");
    vfs_mnt* m = mount();
    ASSERT_NE(m, nullptr);
    vfs_fh* closed = vfs_open(m, "/a", VFS_O_READ);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(vfs_close(closed), 0);
    ASSERT_NE(vfs_open(m, "/a", VFS_O_READ), nullptr);
    ASSERT_NE(vfs_open(m, "/b", VFS_O_READ), nullptr);
    ASSERT_NE(vfs_opendir(m, "/"), nullptr);
    EXPECT_EQ(vfs_umount(m), 0);
    // One close came from the explicit call and two from the unmount, so the handle closed earlier
    // is not closed twice.
    EXPECT_EQ(vfs_fault_calls(VFS_FAULT_CLOSE), 3);
    EXPECT_EQ(vfs_fault_calls(VFS_FAULT_CLOSEDIR), 1);
}

TEST_F(VfsCore, HandlesWithAWrongHeaderAreRefused) {
    write_file(dir_ / "f", "x");
    vfs_mnt* m = mount();
    ASSERT_NE(m, nullptr);
    vfs_fh* f = vfs_open(m, "/f", VFS_O_READ);
    ASSERT_NE(f, nullptr);
    char buf[4];
    // a handle of another kind
    EXPECT_EQ(vfs_pread(reinterpret_cast<vfs_fh*>(m), buf, 1, 0), -1);
    EXPECT_EQ(vfs_readdir(reinterpret_cast<vfs_dh*>(f)), nullptr);
    EXPECT_EQ(vfs_umount(reinterpret_cast<vfs_mnt*>(f)), -1);
    // no handle, or a zeroed one
    alignas(8) char zero[64] = {};
    // With no valid header there is no error record to read, so a fixed text is returned.
    EXPECT_STREQ(vfs_errstr(nullptr), "invalid handle error");
    EXPECT_STREQ(vfs_errstr(zero), "invalid handle error");
    EXPECT_EQ(vfs_close(reinterpret_cast<vfs_fh*>(zero)), -1);
    EXPECT_EQ(vfs_errno(zero, nullptr), VERR_INVALID_HANDLE);
    // the real ones still work
    EXPECT_EQ(vfs_pread(f, buf, 1, 0), 1);
    EXPECT_EQ(vfs_umount(m), 0);
}

TEST_F(VfsCore, MountStringsAndDriverChoice) {
    verr_info err{};
    EXPECT_EQ(vfs_mount("///saved", &err), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    // The mount returned null, so the caller's own err is the place where the message is found.
    EXPECT_STREQ(err.msg, "url_conf_2_real [///saved] failed\n");

    // The C++ literal is a single backslash. It mounts with kind 2, without a scheme or a
    // directory in the string.
    vfs_mnt* m = vfs_mount("\\", &err);
    ASSERT_NE(m, nullptr);
    int32_t kind = 0;
    EXPECT_EQ(vfs_ioctl(m, VFS_IOCTL_KIND, &kind, sizeof kind), 0);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(vfs_ioctl(m, 999, nullptr, 0), -1);
    EXPECT_EQ(vfs_errno(m, nullptr), VERR_INVALID_PARAMETER);
    EXPECT_EQ(vfs_umount(m), 0);
}

TEST_F(VfsCore, FutimeTurnsZeroTimesIntoNow) {
    vfs_mnt* m = mount();
    ASSERT_NE(m, nullptr);
    vfs_fh* f = vfs_open(m, "/t", VFS_O_WRITE | VFS_O_CREATE);
    ASSERT_NE(f, nullptr);
    // The first entry is the access time and the second the modification time, as the checks below
    // show.
    const vfs_timespec times[3] = {{0, 0}, {1000000000, 5}, {0, 0}};
    ASSERT_EQ(vfs_futime(f, times), 0);
    vfs_stat st{};
    ASSERT_EQ(vfs_fstat(f, &st), 0);
    EXPECT_EQ(st.mtime.sec, 1000000000);
    // The bound lies well above the modification time that was set, so the access time can be
    // neither left at zero nor copied from it.
    EXPECT_GT(st.atime.sec, 1700000000);
    EXPECT_EQ(vfs_umount(m), 0);
}

// Every operation the fault driver can fail reports the failure to the VFS
// caller, with the driver's text in the mount's error record, and does not
// touch the file.
TEST_F(VfsCore, EachInjectedFailureReachesTheCaller) {
    const std::string content = "0123456789";
    // call_fails returns true when the operation reported its failure. The lambdas open what they
    // need themselves and leave most handles to the unmount. The write case expects vfs_write
    // itself to fail, so that call must reach the driver at once, unlike the gathered vfs_pwrite
    // above.
    struct Case {
        vfs_fault_op op;
        const char* text;
        std::function<bool(vfs_mnt*)> call_fails;
    };
    char buf[16];
    const Case cases[] = {
        {VFS_FAULT_OPEN, "injected: open", [](vfs_mnt* m) { return vfs_open(m, "/f", VFS_O_READ) == nullptr; }},
        {VFS_FAULT_READ, "injected: read",
         [&](vfs_mnt* m) { return vfs_pread(vfs_open(m, "/f", VFS_O_READ), buf, 4, 0) == -1; }},
        {VFS_FAULT_WRITE, "injected: write",
         [](vfs_mnt* m) { return vfs_write(vfs_open(m, "/f", VFS_O_WRITE), "xx", 2) == -1; }},
        {VFS_FAULT_LSEEK, "injected: lseek",
         [](vfs_mnt* m) { return vfs_lseek(vfs_open(m, "/f", VFS_O_READ), 2, VFS_SEEK_SET) == -1; }},
        {VFS_FAULT_FSTAT, "injected: fstat",
         [](vfs_mnt* m) {
             vfs_stat st{};
             return vfs_fstat(vfs_open(m, "/f", VFS_O_READ), &st) == -1;
         }},
        {VFS_FAULT_FTRUNCATE, "injected: ftruncate",
         [](vfs_mnt* m) { return vfs_ftruncate(vfs_open(m, "/f", VFS_O_WRITE), 0) == -1; }},
        {VFS_FAULT_CLOSE, "injected: close",
         [](vfs_mnt* m) { return vfs_close(vfs_open(m, "/f", VFS_O_WRITE)) == -1; }},
        {VFS_FAULT_OPENDIR, "injected: opendir", [](vfs_mnt* m) { return vfs_opendir(m, "/") == nullptr; }},
        // the end of a directory is null too: the error record tells them apart
        {VFS_FAULT_READDIR, "injected: readdir",
         [](vfs_mnt* m) {
             return vfs_readdir(vfs_opendir(m, "/")) == nullptr && vfs_errno(m, nullptr) == VERR_DEV_IO_ERROR;
         }},
        {VFS_FAULT_CLOSEDIR, "injected: closedir", [](vfs_mnt* m) { return vfs_closedir(vfs_opendir(m, "/")) == -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Rewritten for every case so that the comparison with content below starts from a known
        // file.
        write_file(dir_ / "f", content);
        vfs_fault_reset();
        vfs_mnt* m = mount();
        ASSERT_NE(m, nullptr);
        // Armed after mounting and for one operation, so the opens inside a lambda succeed unless
        // opening is the operation under test.
        vfs_fault_fail_next(c.op);
        EXPECT_TRUE(c.call_fails(m));
        // Read from the mount even when a file or directory call failed, so errors on those
        // handles must reach the mount's record too.
        EXPECT_STREQ(vfs_errstr(m), c.text);
        EXPECT_EQ(vfs_fault_failures(c.op), 1);
        EXPECT_EQ(read_file(dir_ / "f"), content);
        EXPECT_EQ(vfs_umount(m), 0);
    }
}

TEST_F(VfsCore, FaultsAfterSomeSuccesses) {
    write_file(dir_ / "f", "abcdef");
    // With the cache on, the first read would fetch the whole 6-byte file and the later ones would
    // not reach the driver to be counted.
    vfs_mnt* m = mount("rcache_size=0");
    ASSERT_NE(m, nullptr);
    vfs_fh* f = vfs_open(m, "/f", VFS_O_READ);
    ASSERT_NE(f, nullptr);
    // Lets two reads through, fails one, then works again: offsets 0 and 1 succeed, 2 fails and 3
    // returns 'd'.
    vfs_fault_fail_after(VFS_FAULT_READ, 2, 1);
    char c;
    EXPECT_EQ(vfs_pread(f, &c, 1, 0), 1);
    EXPECT_EQ(vfs_pread(f, &c, 1, 1), 1);
    EXPECT_EQ(vfs_pread(f, &c, 1, 2), -1);
    EXPECT_EQ(vfs_pread(f, &c, 1, 3), 1);
    EXPECT_EQ(c, 'd');
    // The count includes the failed call, while the list of reads holds just the three that
    // succeeded.
    EXPECT_EQ(vfs_fault_calls(VFS_FAULT_READ), 4);
    EXPECT_EQ(vfs_fault_reads(), (std::vector<Call>{{1, 0}, {1, 1}, {1, 3}}));
    // "every call from now on"
    vfs_fault_fail_next(VFS_FAULT_READ, -1);
    for (int i = 0; i < 3; i++) EXPECT_EQ(vfs_pread(f, &c, 1, 0), -1);
    EXPECT_EQ(vfs_umount(m), 0);
}

TEST(VfsSessions, EachThreadWorksOnItsOwnMountAtTheSameTime) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    constexpr int kThreads = 4, kRounds = 25;
    // Threads only add to this counter, and the main thread checks it after they have finished.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // The scratch directory starts empty and nothing here makes this subdirectory, so
            // opening with VFS_O_CREATE has to create it.
            const std::string sub = dir / ("s" + std::to_string(t));
            for (int r = 0; r < kRounds; r++) {
                verr_info err{};
                vfs_mnt* m = vfs_mount("\\", &err);
                if (!m) {
                    failures++;
                    continue;
                }
                const std::string path = sub + "/f";
                // Appending lets the file grow by 2 bytes a round across separate mounts.
                vfs_fh* f = vfs_open(m, path.c_str(), VFS_O_WRITE | VFS_O_CREATE | VFS_O_APPEND);
                if (!f || vfs_write(f, "ab", 2) != 2) failures++;
                // left open on purpose every other round: unmount closes it
                if (f && r % 2 == 0 && vfs_close(f) != 0) failures++;
                char cdir[4096] = "/";
                // The new directory is written into the caller's buffer, and an absolute target
                // replaces the starting "/" entirely.
                if (vfs_chdir_mt(m, cdir, sizeof cdir, sub.c_str()) != 0 || sub != cdir) failures++;
                vfs_stat st{};
                // In odd rounds the file is still open here, so the written bytes must already be
                // visible. After round 3 the size is 8.
                if (vfs_stat_path(m, path.c_str(), &st) != 0 || st.size != 2 * (r + 1)) failures++;
                if (vfs_umount(m) != 0) failures++;
            }
        });
    }
    // The threads use locals of this test by reference, so they must end before it returns and
    // before the counter is read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 25 rounds of 2 bytes leave 50 in each file, which shows that no append was lost or landed in
    // another thread's file.
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(read_file(dir / ("s" + std::to_string(t)) + "/f").size(), 2u * kRounds);
}

TEST(VfsDriverTable, AFifthDriverEndsTheProcess) {
    // This style runs the binary again for the child process, so drivers registered by other tests
    // are not in its table.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit happens in the child, so the test process carries on. Four additions on top of what
    // libvfs_init registers are enough to pass the limit.
    EXPECT_EXIT(
        {
            (void)libvfs_init();
            for (int i = 0; i < 4; i++) (void)add_drv(vfs_fault_drv());
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
