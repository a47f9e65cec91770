// The binary UDP output of the log, reached as the log core reaches it (its
// installed outputs and record hook): which records become packets, the
// packet kept while the endpoint opens, the scrambled form, and a child
// forked while the output starts.
#include "libbsv/bsv_log_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libbsv/bsv.h"
#include "libbsv/bsv_net.h"
#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "lib/libbsv/bsv_log_fixture.h"
#include "testutil/local_sock.h"

namespace {

using testutil::local_sock;

void* no_capture_open(const char*, bool, uint64_t) { return nullptr; }
void no_capture_size(void*, uint64_t) {}
void no_capture_close(void*) {}
const log2_bin_outputs k_outputs = {no_capture_open, no_capture_size, no_capture_close, bsv_log_udp_open,
                                    bsv_log_udp_close};

using BsvLogUdp = bsvtest::BinLogCtx<&k_outputs>;

}  // namespace

TEST_F(BsvLogUdp, BinaryUdpCarriesOnlyMarkedRecords) {
    local_sock rx;
    const std::string port = std::to_string(rx.port);
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, ("udp://127.0.0.1:" + port).c_str()), 0);
    auto record_of = [](const std::string& p) {
        std::vector<uint8_t> pkt(p.begin(), p.end());
        bsv_net_info info{};
        if (bsv_parse_net(pkt.data(), pkt.size(), &info) != 0) return std::string("(bad packet)");
        return std::string(reinterpret_cast<const char*>(info.data), info.data_len);
    };
    // the first record may come while the endpoint is still being opened:
    // it is kept and sent then
    rec(LOG2_INFO | LOG2_BSVNET, "first");
    EXPECT_NE(record_of(rx.recv_one()).find("first"), std::string::npos);
    rec(LOG2_INFO, "plain");
    rec(LOG2_INFO | LOG2_BSVNET, "marked");
    rec(LOG2_INFO | LOG2_BSVONLY, "only");
    EXPECT_NE(record_of(rx.recv_one()).find("marked"), std::string::npos);
    EXPECT_NE(record_of(rx.recv_one()).find("only"), std::string::npos);
    local_sock::timeout(rx.fd, 1);
    EXPECT_EQ(rx.recv_one(), "");  // "plain" never came

    // a ready packet handed to the open output goes out as it is
    local_sock::timeout(rx.fd, 3);
    bsv_log_udp_send(LOG2_INFO, "bsv-raw", 7);
    EXPECT_EQ(rx.recv_one(), "bsv-raw");

    // "udps": the scrambled form, which the receiver unscrambles
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, ("udps://127.0.0.1:" + port).c_str()), 0);
    local_sock::timeout(rx.fd, 3);
    rec(LOG2_INFO | LOG2_BSVNET, "secret-ish");
    std::string p = rx.recv_one();
    ASSERT_GT(p.size(), 4u);
    EXPECT_TRUE(p[3] & BSV_NET_FLAG_RC4);
    EXPECT_EQ(p.find("secret-ish"), std::string::npos);
    EXPECT_NE(record_of(p).find("secret-ish"), std::string::npos);
    bsv_net_set_scramble(0);

    EXPECT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, "udp://"), -1);
}

// A process that forks while the start-up thread may still be opening the
// endpoint (a daemon's start) keeps a working output in the child: the first
// record, kept back until the endpoint is open, and later ones arrive.
TEST_F(BsvLogUdp, BinaryUdpWorksInAChildForkedDuringItsStart) {
    local_sock rx;
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, ("udp://127.0.0.1:" + std::to_string(rx.port)).c_str()),
                  0);
        rec(LOG2_INFO | LOG2_BSVNET, "before-fork");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            usleep(300000);  // time for a restarted start-up thread
            rec(LOG2_INFO | LOG2_BSVNET, "in-child");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        std::string got;
        for (std::string p = rx.recv_one(); !p.empty(); p = rx.recv_one()) {
            got += p;
            if (got.find("in-child") != std::string::npos) break;
        }
        EXPECT_NE(got.find("in-child"), std::string::npos) << "round " << round;
        timeval tv{0, 200000};  // drain what the parent's own thread sent
        setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!rx.recv_one().empty()) {
        }
        local_sock::timeout(rx.fd, 3);
    }
}
