// The command watch of a session after its reply: what it finds, and how a
// client that does not answer in time makes the session skip its next
// watches.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_session.h"
#include "libnet/net.h"
#include "libpal/os/os_socket.h"

namespace {

class FtpCommandWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, ctrl_), 1);
        net_sock_attach(&ctx_->hdr.nc, ctrl_[0], 2000);
        saved_ = ftpd_conf.command_spin_us;
        ftpd_conf.command_spin_us = 200;
    }
    void TearDown() override
    {
        ftpd_conf.command_spin_us = saved_;
        for (os_socket_t s : ctrl_)
            if (s != 0) os_socket_exit(s);
    }
    // Watches until one watch happens (the skipped ones before it counted).
    bool watch_once(int* skipped)
    {
        *skipped = 0;
        while (ctx_->ctrl.watch_skip > 0) {
            EXPECT_FALSE(ftp_command_watch(ctx_.get()));
            ++*skipped;
        }
        return ftp_command_watch(ctx_.get());
    }

    os_socket_t ctrl_[2] = {0, 0};
    std::unique_ptr<ftp_session> ctx_ = std::make_unique<ftp_session>();
    int saved_ = 0;
};

TEST_F(FtpCommandWatch, MissesDoubleTheSkippedWatchesAndAHitEndsThem)
{
    // a command already waiting is found at once
    ASSERT_EQ(os_socket_send(ctrl_[1], "NOOP\r\n", 6), 6);
    int skipped = -1;
    EXPECT_TRUE(watch_once(&skipped));
    EXPECT_EQ(skipped, 0);
    char buf[16];
    ASSERT_EQ(os_socket_recv(ctrl_[0], buf, sizeof buf), 6);

    // a client that stays silent: each miss skips twice as many watches as
    // the one before, up to the limit
    std::vector<int> skips;
    for (int i = 0; i < 9; i++) {
        EXPECT_FALSE(watch_once(&skipped));
        skips.push_back(skipped);
    }
    const std::vector<int> want = {0, 1, 2, 4, 8, 16, 32, 64, 64};
    EXPECT_EQ(skips, want);
    EXPECT_EQ(ctx_->ctrl.watch_skip, FTP_WATCH_MAX_SKIP);

    // skipped watches never report what is waiting; the next real watch does,
    // and the session watches after every reply again
    ASSERT_EQ(os_socket_send(ctrl_[1], "PASV\r\n", 6), 6);
    EXPECT_TRUE(watch_once(&skipped));
    EXPECT_EQ(skipped, 64);
    EXPECT_EQ(ctx_->ctrl.watch_skip, 0u);
    EXPECT_TRUE(ftp_command_watch(ctx_.get()));
}

TEST_F(FtpCommandWatch, NoneWhenTurnedOffOrWithoutAConnection)
{
    ASSERT_EQ(os_socket_send(ctrl_[1], "NOOP\r\n", 6), 6);
    ftpd_conf.command_spin_us = 0;
    EXPECT_FALSE(ftp_command_watch(ctx_.get()));
    EXPECT_EQ(ctx_->ctrl.watch_skip, 0u) << "a watch that did not happen is no miss";
    ftpd_conf.command_spin_us = 200;
    auto bare = std::make_unique<ftp_session>();
    EXPECT_FALSE(ftp_command_watch(bare.get()));
    EXPECT_TRUE(ftp_command_watch(ctx_.get()));
}

// The transfer buffer of an ended session is the next session's on the same
// thread, zero-filled again; another thread maps its own.
TEST(FtpSessionBuf, NextSessionOnTheThreadGetsTheBufferZeroFilled)
{
    auto first = std::make_unique<ftp_session>();
    first->download_bs = first->upload_bs = 256 * 1024;
    ASSERT_TRUE(ftp_session_buf(first.get()));
    char* const kept = first->buf;
    const size_t size = first->buf_size;
    // a few pages written (zeroed in place) and a long stretch (given back)
    for (size_t len : {size_t{100}, size}) {
        std::memset(first->buf, 'x', len);
        ftp_session_buf_drop(first.get());
        EXPECT_EQ(first->buf, nullptr);
        auto next = std::make_unique<ftp_session>();
        next->download_bs = next->upload_bs = 256 * 1024;
        ASSERT_TRUE(ftp_session_buf(next.get()));
        EXPECT_EQ(next->buf, kept);
        ASSERT_EQ(next->buf_size, size);
        for (size_t i = 0; i < size; i++) ASSERT_EQ(next->buf[i], 0) << "byte " << i << " after " << len;
        std::swap(first, next);
        ftp_session_buf_drop(next.get());  // nothing to give up
    }
    std::thread([kept] {
        auto other = std::make_unique<ftp_session>();
        other->download_bs = other->upload_bs = 256 * 1024;
        ASSERT_TRUE(ftp_session_buf(other.get()));
        EXPECT_NE(other->buf, kept);
        ftp_session_buf_drop(other.get());
    }).join();
    // a session with another buffer size maps a buffer of its own
    ftp_session_buf_drop(first.get());
    auto bigger = std::make_unique<ftp_session>();
    bigger->download_bs = bigger->upload_bs = 512 * 1024;
    ASSERT_TRUE(ftp_session_buf(bigger.get()));
    EXPECT_EQ(bigger->buf_size, 512u * 1024);
    bigger->buf[bigger->buf_size - 1] = 'y';
    ftp_session_buf_drop(bigger.get());
}

}  // namespace
