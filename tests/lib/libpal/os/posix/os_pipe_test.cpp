// Named-pipe pairs: meeting of both sides, exchange, next client, refusals.
#include "libpal/os/os_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "libpal/os/os_socket.h"

namespace {

class OsPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(os_socket_init_env(), 0);  // a write to a gone reader must not kill the test
        name_ = "zeld_test_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        char tmpl[] = "/tmp/zeld_pipe_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        dir_ = base_ + "/run";  // made by the server
        ASSERT_EQ(os_name_pipe_dir_set((dir_ + "/").c_str()), 0);
        EXPECT_EQ(os_name_pipe_dir(), dir_);
        path0_ = dir_ + "/" + name_ + "_0";
        path1_ = dir_ + "/" + name_ + "_1";
    }
    void TearDown() override
    {
        (void)os_name_pipe_dir_set(OS_NAME_PIPE_DIR_DEFAULT);
        std::string cmd = "rm -rf " + base_;
        (void)!system(cmd.c_str());
    }

    // The client retries while the server has not reached its open yet; the
    // loop is bounded.
    os_name_pipe_cli* open_client()
    {
        for (int i = 0; i < 500; ++i) {
            os_name_pipe_cli* cli = os_name_pipe_cli_open(name_.c_str());
            if (cli) return cli;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }

    std::string name_;
    std::string base_;
    std::string dir_;
    std::string path0_;
    std::string path1_;
};

TEST_F(OsPipe, ServerAndClientExchangeAndServeTheNextClient)
{
    os_name_pipe_srv* srv = os_name_pipe_srv_open(name_.c_str());
    ASSERT_NE(srv, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path0_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // server side: echo one message per client, upper-cased, for two clients
    std::atomic<int> served{0};
    std::thread server([srv, &served] {
        // on any early exit the pair is dropped, so that the client's read
        // ends with 0 instead of waiting for ever
        struct drop {
            os_name_pipe_srv* s;
            ~drop() { os_name_pipe_srv_disconnect(s); }
        } on_exit{srv};
        for (int client = 0; client < 2; ++client) {
            if (!os_name_pipe_srv_is_connected(srv)) return;
            char buf[16];
            long n = os_name_pipe_srv_read(srv, buf, sizeof(buf));
            if (n <= 0) return;
            for (long i = 0; i < n; ++i) buf[i] = static_cast<char>(toupper(buf[i]));
            if (os_name_pipe_srv_write(srv, buf, static_cast<size_t>(n)) != n) return;
            // the client's close reads as 0 and frees the pair for the next one
            if (os_name_pipe_srv_read(srv, buf, sizeof(buf)) != 0) return;
            ++served;
        }
    });

    int round = 0;
    for (const char* msg : {"first", "second"}) {
        // A client that came before the server saw the last one leave would
        // share the old pair; wait for the server to let go of it.
        for (int i = 0; i < 1000 && served.load() < round; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(served.load(), round);
        ++round;
        os_name_pipe_cli* cli = open_client();
        ASSERT_NE(cli, nullptr) << msg;
        ASSERT_EQ(os_name_pipe_cli_write(cli, msg, strlen(msg)), static_cast<long>(strlen(msg)));
        char buf[16] = {};
        ASSERT_EQ(os_name_pipe_cli_read(cli, buf, sizeof(buf) - 1), static_cast<long>(strlen(msg)));
        std::string upper(msg);
        for (char& c : upper) c = static_cast<char>(toupper(c));
        EXPECT_EQ(std::string(buf), upper);
        os_name_pipe_cli_close(cli);
    }
    server.join();
    os_name_pipe_srv_close(srv);

    // the special files stay for the next start
    EXPECT_EQ(access(path0_.c_str(), F_OK), 0);
    EXPECT_EQ(access(path1_.c_str(), F_OK), 0);
}

TEST_F(OsPipe, ClientWithoutServerFailsAtOnce)
{
    EXPECT_EQ(os_name_pipe_cli_open(name_.c_str()), nullptr);  // no directory
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    EXPECT_EQ(os_name_pipe_cli_open(name_.c_str()), nullptr);  // no files at all
    ASSERT_EQ(mkfifo(path0_.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(path1_.c_str(), 0600), 0);
    EXPECT_EQ(os_name_pipe_cli_open(name_.c_str()), nullptr);  // files, but nobody reading
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(OsPipe, RefusesUnsafeNamesAndFiles)
{
    for (const char* bad : {"", "../etc/x", "a/b"}) {
        EXPECT_EQ(os_name_pipe_srv_open(bad), nullptr) << bad;
        EXPECT_EQ(os_name_pipe_cli_open(bad), nullptr) << bad;
    }
    EXPECT_EQ(os_name_pipe_srv_open(nullptr), nullptr);
    EXPECT_EQ(os_name_pipe_dir_set("relative/dir"), -1);
    EXPECT_EQ(os_name_pipe_dir_set(""), -1);
    EXPECT_EQ(os_name_pipe_dir(), dir_);

    os_name_pipe_srv* first = os_name_pipe_srv_open(name_.c_str());
    ASSERT_NE(first, nullptr);
    os_name_pipe_srv_close(first);
    struct stat ds;
    ASSERT_EQ(lstat(dir_.c_str(), &ds), 0);
    EXPECT_TRUE(S_ISDIR(ds.st_mode));
    EXPECT_EQ(ds.st_mode & 0777, 0700u);  // made for this user alone
    unlink(path0_.c_str());
    unlink(path1_.c_str());

    // a plain file in the pipe's place is not taken over
    FILE* f = fopen(path0_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(os_name_pipe_srv_open(name_.c_str()), nullptr);
    unlink(path0_.c_str());

    // an existing FIFO of our own is reused, narrowed to the owner
    ASSERT_EQ(mkfifo(path0_.c_str(), 0600), 0);
    ASSERT_EQ(chmod(path0_.c_str(), 0666), 0);
    os_name_pipe_srv* srv = os_name_pipe_srv_open(name_.c_str());
    ASSERT_NE(srv, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path0_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    os_name_pipe_srv_close(srv);
}

// A directory that others may write in, one reached through a symlink, or
// a pipe's place taken by a symlink or another user's FIFO: refused, and
// nothing is opened or made through them.
TEST_F(OsPipe, RefusesUnsafeDirectoriesLinksAndForeignPipes)
{
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    EXPECT_EQ(os_name_pipe_srv_open(name_.c_str()), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(os_name_pipe_cli_open(name_.c_str()), nullptr);
    EXPECT_EQ(access(path0_.c_str(), F_OK), -1);  // nothing made there
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);

    // the directory as a symlink to a safe one
    std::string real = base_ + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    std::string link = base_ + "/link";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(os_name_pipe_dir_set(link.c_str()), 0);
    EXPECT_EQ(os_name_pipe_srv_open(name_.c_str()), nullptr);
    EXPECT_EQ(access((real + "/" + name_ + "_0").c_str(), F_OK), -1);
    ASSERT_EQ(os_name_pipe_dir_set(dir_.c_str()), 0);

    // a symlink in a pipe's place, pointing at a file to be clobbered
    std::string victim = base_ + "/victim";
    FILE* f = fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), path0_.c_str()), 0);
    EXPECT_EQ(os_name_pipe_srv_open(name_.c_str()), nullptr);
    struct stat vs;
    ASSERT_EQ(lstat(victim.c_str(), &vs), 0);
    EXPECT_TRUE(S_ISREG(vs.st_mode));
    unlink(path0_.c_str());

    if (geteuid() != 0) return;
    // FIFOs of another user: not taken by the server
    ASSERT_EQ(mkfifo(path0_.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(path1_.c_str(), 0600), 0);
    ASSERT_EQ(chown(path0_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(os_name_pipe_srv_open(name_.c_str()), nullptr);
    EXPECT_EQ(errno, EPERM);
    // and a directory of another user neither
    unlink(path0_.c_str());
    unlink(path1_.c_str());
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(os_name_pipe_srv_open(name_.c_str()), nullptr);
    EXPECT_EQ(errno, EPERM);
}

}  // namespace
