// Failure replies of the transfer and listing commands when the file system
// fails under them: each command runs in-process on a session whose mount is
// the fault-injecting VFS driver, with its control connection on a socket
// pair and an active data connection to a peer this test runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_data.h"
#include "libftpd/ftpd_list.h"
#include "libftpd/ftpd_mlsx.h"
#include "libftpd/ftpd_session.h"
#include "libftpd/ftpd_xfer.h"
#include "libnet/net.h"
#include "libnet/sock_event.h"
#include "libpal/env/os_mem.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libvfs/vfs.h"
#include "testutil/vfs_fault.h"

namespace {

constexpr int kWaitMs = 5000;  // only a broken command ever waits this long
constexpr size_t kBlock = 4096;

std::string scratch_dir()
{
    char tmpl[] = "/tmp/zlftpfault.XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

void put_file(const std::string& path, const std::string& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

std::string get_file(const std::string& path)
{
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return "<absent>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// The client's side of one active data connection: accepts once, sends
// `upload` and closes its sending side, and reads until the server closes.
// It gives up waiting for the connection once the command has returned
// without making one.
class DataPeer {
public:
    DataPeer()
    {
        listener_ = os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4);
        os_ipaddr a;
        os_ipaddr_clear(&a);
        EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, "127.0.0.1", OS_IPADDR_FAMILY_IPV4), 1);
        os_ipaddr bound;
        if (!listener_ || !os_socket_bind(listener_, &a) || !os_socket_listen(listener_, 1) ||
            !os_socket_local(listener_, &bound))
            return;
        port_ = os_ipaddr_port(&bound);
    }
    ~DataPeer()
    {
        if (thread_.joinable())
            thread_.join();
        if (listener_)
            os_socket_exit(listener_);
    }
    DataPeer(const DataPeer&) = delete;
    DataPeer& operator=(const DataPeer&) = delete;

    int port() const { return port_; }
    void start(std::string upload)
    {
        thread_ = std::thread([this, up = std::move(upload)] { run(up); });
    }
    // What the server sent; waits for the peer to finish.
    std::string finish()
    {
        command_done_ = true;
        if (thread_.joinable())
            thread_.join();
        return received_;
    }

private:
    void run(const std::string& upload)
    {
        // a connection the command made is waiting in the backlog by the time
        // the command returns
        int w = 0;
        for (int i = 0; i < kWaitMs / 50 && w == 0; i++) {
            bool last_look = command_done_;
            w = os_socket_wait(listener_, OS_SOCKET_WAIT_READ, 50);
            if (w == 0 && last_look)
                return;
        }
        if (w != OS_SOCKET_WAIT_READ)
            return;
        os_socket_t s = os_socket_accept(listener_, nullptr);
        if (!s)
            return;
        size_t sent = 0;
        while (sent < upload.size()) {
            int n = os_socket_send(s, upload.data() + sent, upload.size() - sent);
            if (n < 0)
                break;
            sent += static_cast<size_t>(n);
            if (n == 0 && os_socket_wait(s, OS_SOCKET_WAIT_WRITE, kWaitMs) <= 0)
                break;
        }
        if (!upload.empty())
            os_socket_kill(s, 1);
        char buf[4096];
        for (int idle = 0; idle < 50;) {
            int ready = os_socket_wait(s, OS_SOCKET_WAIT_READ, 100);
            if (ready == 0) {
                idle++;
                continue;
            }
            int n = os_socket_recv(s, buf, sizeof buf);
            if (n <= 0 && ready < 0)
                break;
            if (n == 0 && ready > 0)
                break;
            if (n > 0)
                received_.append(buf, static_cast<size_t>(n));
        }
        os_socket_exit(s);
    }

    os_socket_t listener_ = 0;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> command_done_{false};
    std::string received_;
};

class FtpFault : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(sock_env_init(), 0);
        ASSERT_EQ(vfs_fault_register(), 0);
        ftpd_conf_lib_init();
        // the sessions here are anonymous and change files
        ftpd_conf.anon_readonly = 0;
    }

    void SetUp() override
    {
        vfs_fault_reset();
        dir_ = scratch_dir();
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, ctrl_), 1);
        ctx_ = std::make_unique<ftp_session>();
        net_sock_attach(&ctx_->hdr.nc, ctrl_[0], kWaitMs);
        verr_info err{};
        ctx_->mount = vfs_mount("fault:///", &err);
        ASSERT_NE(ctx_->mount, nullptr);
        std::snprintf(ctx_->cdir, sizeof ctx_->cdir, "%s", dir_.c_str());
        ctx_->upload_bs = ctx_->download_bs = kBlock;
        buf_.resize(kBlock);
        ctx_->buf = buf_.data();
        ctx_->buf_size = kBlock;
        ctx_->logged_in = 1;
    }

    void TearDown() override
    {
        if (ctx_) {
            ftp_data_close(ctx_.get());
            EXPECT_EQ(vfs_umount(ctx_->mount), 0);
        }
        for (os_socket_t s : ctrl_)
            if (s)
                os_socket_exit(s);
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    // Runs one command with the data peer on an active connection; returns
    // the control replies it wrote.
    std::string run(void (*handler)(ftp_session*), const char* cmd, const char* arg, DataPeer* peer,
                    const std::string& upload = "")
    {
        std::snprintf(text_, sizeof text_, "%s", arg);
        std::snprintf(cmd_, sizeof cmd_, "%s", cmd);
        ctx_->cmd = cmd_;
        ctx_->arg = text_;
        ctx_->data.mode = FTP_DATA_PORT;
        std::snprintf(ctx_->port_url, sizeof ctx_->port_url, "tcp://127.0.0.1:%d", peer->port());
        peer->start(upload);
        handler(ctx_.get());
        peer->finish();
        return replies();
    }

    // Everything the session wrote on its control connection so far (the
    // command has returned, so its replies are already on their way).
    std::string replies()
    {
        std::string got;
        char buf[1024];
        while (os_socket_wait(ctrl_[1], OS_SOCKET_WAIT_READ, 20) > 0) {
            int n = os_socket_recv(ctrl_[1], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    std::string dir_;
    os_socket_t ctrl_[2] = {0, 0};
    std::unique_ptr<ftp_session> ctx_;
    std::vector<char> buf_;
    char text_[256];
    char cmd_[16];
};

// The last reply line of a reply text ("" when there is none).
std::string last_reply(const std::string& replies)
{
    if (replies.size() < 2)
        return "";
    size_t end = replies.size() - 2;
    size_t start = replies.rfind("\r\n", end - 1);
    start = start == std::string::npos ? 0 : start + 2;
    return replies.substr(start, end - start);
}

const std::string kOld = "old content that is longer than the upload";
const std::string kNew = "new bytes";
// several blocks of the session's upload size, so that the file gets
// several writes
const std::string kBig = [] {
    std::string b(4 * kBlock, '\0');
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<char>('a' + i % 23);
    return b;
}();

struct Case {
    const char* what;
    void (*handler)(ftp_session*);
    const char* cmd;
    vfs_fault_op op;  // VFS_FAULT_OP_COUNT: no fault
    int after;        // successful calls before the fault
    const char* last; // the final reply line
    int err = 0;      // the fault's error code (0: the operation's usual one)
    bool big = false; // an upload of several blocks (several writes) rather than kNew
};

// One row per failure the file system can report, after one row per command
// with no failure (which shows the set-up itself moves the data).
const Case kCases[] = {
    {"download", ftp_cmd_retr, "RETR", VFS_FAULT_OP_COUNT, 0, "226 Transfer complete."},
    {"download: open fails", ftp_cmd_retr, "RETR", VFS_FAULT_OPEN, 0, "550 Failured to open file."},
    {"download: stat fails", ftp_cmd_retr, "RETR", VFS_FAULT_FSTAT, 0, "550 Failured to open file."},
    {"download: read fails", ftp_cmd_retr, "RETR", VFS_FAULT_READ, 0, "426 Failure reading from local file"},
    {"upload", ftp_cmd_stor, "STOR", VFS_FAULT_OP_COUNT, 0, "226 Transfer complete."},
    {"upload: open fails", ftp_cmd_stor, "STOR", VFS_FAULT_OPEN, 0, "553 Could not open file."},
    {"upload: truncate fails", ftp_cmd_stor, "STOR", VFS_FAULT_FTRUNCATE, 0, "550 Could not seek file."},
    {"upload: write fails (disk full)", ftp_cmd_stor, "STOR", VFS_FAULT_WRITE, 0, "452 Insufficient storage space."},
    {"upload: second write fails (disk full)", ftp_cmd_stor, "STOR", VFS_FAULT_WRITE, 1,
     "452 Insufficient storage space.", 0, true},
    {"upload: second write fails (I/O error)", ftp_cmd_stor, "STOR", VFS_FAULT_WRITE, 1,
     "451 Failure recving to network stream.", VERR_DEV_IO_ERROR, true},
    {"upload: close after writing fails", ftp_cmd_stor, "STOR", VFS_FAULT_CLOSE, 0,
     "451 Failure recving to network stream."},
    {"append", ftp_cmd_appe, "APPE", VFS_FAULT_OP_COUNT, 0, "226 Transfer complete."},
    {"append: open fails", ftp_cmd_appe, "APPE", VFS_FAULT_OPEN, 0, "553 Could not open file."},
    {"append: seek to the end fails", ftp_cmd_appe, "APPE", VFS_FAULT_LSEEK, 0, "550 Could not seek file."},
    {"append: second write fails (disk full)", ftp_cmd_appe, "APPE", VFS_FAULT_WRITE, 1,
     "452 Insufficient storage space.", 0, true},
    {"append: second write fails (I/O error)", ftp_cmd_appe, "APPE", VFS_FAULT_WRITE, 1,
     "451 Failure recving to network stream.", VERR_DEV_IO_ERROR, true},
    {"append: close after writing fails", ftp_cmd_appe, "APPE", VFS_FAULT_CLOSE, 0,
     "451 Failure recving to network stream."},
};

TEST_F(FtpFault, TransfersAnswerEveryFileSystemFailure)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "/f";
        put_file(path, kOld);
        vfs_fault_reset();
        if (c.op != VFS_FAULT_OP_COUNT)
            vfs_fault_fail_after(c.op, c.after, 1, c.err);
        bool upload = c.handler != ftp_cmd_retr;
        const std::string sent = c.big ? kBig : kNew;
        DataPeer peer;
        ASSERT_NE(peer.port(), 0);
        std::string r = run(c.handler, c.cmd, path.c_str(), &peer, upload ? sent : "");
        std::string got = peer.finish();
        EXPECT_EQ(last_reply(r), c.last) << r;
        if (c.op != VFS_FAULT_OP_COUNT) {
            EXPECT_EQ(vfs_fault_failures(c.op), 1) << "the fault was not reached";
        }
        // a failed command never delivers what it was asked to
        if (c.handler == ftp_cmd_retr) {
            EXPECT_EQ(got == kOld, c.op == VFS_FAULT_OP_COUNT) << got;
        } else if (c.op == VFS_FAULT_OP_COUNT) {
            EXPECT_EQ(get_file(path), c.handler == ftp_cmd_stor ? kNew : kOld + kNew);
        } else if (c.op == VFS_FAULT_WRITE && c.err == 0) {
            // nothing of an upload the disk had no room for stays: the file
            // it emptied goes, the one it appended to is cut back
            EXPECT_EQ(get_file(path), c.handler == ftp_cmd_stor ? "<absent>" : kOld);
        } else if (c.op == VFS_FAULT_WRITE) {
            // an I/O error keeps what was written before it, for a restart
            const std::string before = c.handler == ftp_cmd_stor ? "" : kOld;
            const std::string kept = get_file(path);
            ASSERT_GT(kept.size(), before.size()) << kept.substr(0, 64);
            EXPECT_LT(kept.size(), before.size() + sent.size());
            EXPECT_EQ(kept, before + sent.substr(0, kept.size() - before.size()));
        }
    }
}

// What another session does to the upload's name while the upload runs.
struct NameRace {
    const char* what;
    void (*handler)(ftp_session*);
    const char* cmd;
    vfs_fault_op at;  // the operation it happens just before
    int call;         // ... at this call of it
    bool rename_away; // the upload's own file is renamed away first
};

const NameRace kNameRaces[] = {
    // the name was free when the upload looked, taken by the time it opened
    {"append to a file made before the open", ftp_cmd_appe, "APPE", VFS_FAULT_OPEN, 1, false},
    // the new file is renamed away and another takes its name
    {"upload whose name is taken over", ftp_cmd_stor, "STOR", VFS_FAULT_WRITE, 2, true},
};

TEST_F(FtpFault, AFailedUploadLeavesAnotherSessionsFileAlone)
{
    for (const NameRace& c : kNameRaces) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "/f";
        std::error_code ec;
        std::filesystem::remove(path, ec);
        vfs_fault_reset();
        vfs_fault_hook(c.at, c.call, [&] {
            if (c.rename_away)
                std::filesystem::rename(path, path + ".moved", ec);
            put_file(path, kOld);
        });
        // the disk fills after the first write
        vfs_fault_fail_after(VFS_FAULT_WRITE, 1, -1);
        DataPeer peer;
        ASSERT_NE(peer.port(), 0);
        std::string r = run(c.handler, c.cmd, path.c_str(), &peer, kBig);
        EXPECT_EQ(last_reply(r), "452 Insufficient storage space.") << r;
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(get_file(path), kOld);
    }
}

void put_two_entries(const std::string& dir)
{
    put_file(dir + "/a", "1");
    put_file(dir + "/b", "2");
}

// The listings that go over a data connection: LIST, and MLSD through the
// same path.
struct listing_cmd {
    ftp_cmd_proc proc;
    const char* name;
};
const listing_cmd kListings[] = {{ftp_cmd_list, "LIST"}, {ftp_cmd_mlsd, "MLSD"}};

TEST_F(FtpFault, ListingAnswersAFailedOpen)
{
    put_two_entries(dir_);
    for (const listing_cmd& cmd : kListings) {
        SCOPED_TRACE(cmd.name);
        vfs_fault_reset();
        {
            SCOPED_TRACE("no fault");
            DataPeer peer;
            ASSERT_NE(peer.port(), 0);
            std::string r = run(cmd.proc, cmd.name, dir_.c_str(), &peer);
            std::string got = peer.finish();
            EXPECT_EQ(last_reply(r), "226 Directory send OK") << r;
            EXPECT_NE(got.find(" a\r\n"), std::string::npos) << got;
            EXPECT_NE(got.find(" b\r\n"), std::string::npos) << got;
        }
        vfs_fault_fail_next(VFS_FAULT_OPENDIR);
        DataPeer peer;
        ASSERT_NE(peer.port(), 0);
        std::string r = run(cmd.proc, cmd.name, dir_.c_str(), &peer);
        EXPECT_EQ(vfs_fault_failures(VFS_FAULT_OPENDIR), 1) << "the fault was not reached";
        EXPECT_EQ(last_reply(r), "550 Failed to open directory.") << r;
    }
}

// A listing cut short by a failed directory read is not a complete listing:
// it must not end with 226.
TEST_F(FtpFault, ListingCutShortByAFailedReadIsNotReportedAsComplete)
{
    put_two_entries(dir_);
    for (const listing_cmd& cmd : kListings) {
        for (int after : {0, 1}) {
            SCOPED_TRACE(std::string(cmd.name) + (after == 0 ? ": the first read fails" : ": a later read fails"));
            vfs_fault_reset();
            vfs_fault_fail_after(VFS_FAULT_READDIR, after, 1);
            DataPeer peer;
            ASSERT_NE(peer.port(), 0);
            std::string r = run(cmd.proc, cmd.name, dir_.c_str(), &peer);
            EXPECT_EQ(vfs_fault_failures(VFS_FAULT_READDIR), 1) << "the fault was not reached";
            std::string last = last_reply(r);
            EXPECT_TRUE(!last.empty() && (last[0] == '4' || last[0] == '5')) << r;
        }
    }
}

// The transfer buffer is mapped by the first transfer or listing that needs
// it. When it cannot be had, the command is refused before its data
// connection and its 150, and the target file is left alone; once blocks of
// a size the system can map are set, the next command maps it and works.
TEST_F(FtpFault, TransfersWithoutATransferBufferAreRefusedBeforeTheirData)
{
    const std::string path = dir_ + "/f";
    struct Row {
        void (*handler)(ftp_session*);
        const char* cmd;
        const char* arg;
    };
    const Row rows[] = {{ftp_cmd_retr, "RETR", path.c_str()},
                        {ftp_cmd_stor, "STOR", path.c_str()},
                        {ftp_cmd_list, "LIST", dir_.c_str()}};
    ctx_->buf = nullptr;
    ctx_->upload_bs = ctx_->download_bs = uint64_t{1} << 50;  // more than the address space
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cmd);
        put_file(path, kOld);
        DataPeer peer;
        ASSERT_NE(peer.port(), 0);
        std::string r = run(row.handler, row.cmd, row.arg, &peer, kNew);
        EXPECT_EQ(r, "451 Local error: no memory for the transfer.\r\n");
        EXPECT_EQ(peer.finish(), "") << "a data connection was made";
        EXPECT_EQ(get_file(path), kOld);
        EXPECT_EQ(ctx_->buf, nullptr);
    }
    ctx_->upload_bs = ctx_->download_bs = kBlock;
    DataPeer peer;
    ASSERT_NE(peer.port(), 0);
    std::string r = run(ftp_cmd_stor, "STOR", path.c_str(), &peer, kNew);
    EXPECT_EQ(last_reply(r), "226 Transfer complete.") << r;
    EXPECT_EQ(get_file(path), kNew);
    ASSERT_NE(ctx_->buf, nullptr);
    EXPECT_EQ(ctx_->buf_size, kBlock);
    os_pages_free(ctx_->buf, ctx_->buf_size);
    ctx_->buf = buf_.data();
}

}  // namespace
