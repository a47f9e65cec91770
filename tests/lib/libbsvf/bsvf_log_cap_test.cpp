// The capture file of the log, reached as the log core reaches it (a log
// file whose name ends in ".pcap"): link type, records without text lines,
// append without a second header, the size limit, the return to a text file,
// and the refusal of a planted link.
#include "libbsvf/bsvf_log_cap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "libbsv/bsv.h"
#include "libbsvf/bsvf.h"
#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "lib/libbsv/bsv_log_fixture.h"
#include "liblog/log2_ctx.h"

namespace fs = std::filesystem;

namespace {

void* no_udp_open(const char*) { return nullptr; }
void no_udp_close(void*) {}
const log2_bin_outputs k_outputs = {bsvf_log_capture_open, bsvf_log_capture_size, bsvf_log_capture_close,
                                    no_udp_open, no_udp_close};

using BsvfLogCapture = bsvtest::BinLogCtx<&k_outputs>;

}  // namespace

namespace {

struct pcap_read {
    bool ok = false;
    uint32_t linktype = 0;
    std::vector<std::string> recs;
};

// Reads a little-endian capture file: one global header, then whole records.
pcap_read read_pcap(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string d = ss.str();
    pcap_read r;
    auto u32 = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, d.data() + off, 4);
        return v;
    };
    if (d.size() < BSVF_PCAP_HEAD_SIZE || u32(0) != BSVF_PCAP_MAGIC) return r;
    r.linktype = u32(20);
    size_t off = BSVF_PCAP_HEAD_SIZE;
    while (off < d.size()) {
        if (d.size() - off < BSVF_PCAP_REC_HEAD_SIZE) return r;
        const uint32_t incl = u32(off + 8), orig = u32(off + 12);
        off += BSVF_PCAP_REC_HEAD_SIZE;
        if (incl != orig || d.size() - off < incl) return r;
        r.recs.push_back(d.substr(off, incl));
        off += incl;
    }
    r.ok = true;
    return r;
}

}  // namespace

TEST_F(BsvfLogCapture, CaptureLogFileAppendsAndKeepsItsLimit) {
    char tmpl[] = "/tmp/bsvf_log_cap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_DIR, dir.c_str()), 0);
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "cap.pcap"), 0);
    ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_FILE_ON, 1), 0);
    for (int i = 0; i < 3; ++i) rec(LOG2_INFO, ("one-" + std::to_string(i)).c_str());
    pcap_read r = read_pcap(dir / "cap.pcap");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.linktype, 147u);
    ASSERT_EQ(r.recs.size(), 3u);
    EXPECT_NE(r.recs[2].find("one-2"), std::string::npos);
    EXPECT_EQ(r.recs[0].find(" --- ["), std::string::npos);  // no text line

    // append mode: the records go on after the old ones, under the one header
    {
        std::lock_guard<std::mutex> lk(ctx_->lock);
        ASSERT_EQ(log_file_sink_set_mode(ctx_, "a"), 0);
    }
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "cap.pcap"), 0);
    rec(LOG2_INFO, "two-0");
    r = read_pcap(dir / "cap.pcap");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.recs.size(), 4u);
    EXPECT_NE(r.recs[3].find("two-0"), std::string::npos);

    // size limit: the file keeps its header and the newest whole records
    ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_FILE_SIZE, 4096), 0);
    for (int i = 0; i < 200; ++i) rec(LOG2_INFO, ("three-" + std::to_string(i)).c_str());
    r = read_pcap(dir / "cap.pcap");
    ASSERT_TRUE(r.ok);
    EXPECT_LE(fs::file_size(dir / "cap.pcap"), 4096u + 1500u);
    ASSERT_FALSE(r.recs.empty());
    EXPECT_NE(r.recs.back().find("three-199"), std::string::npos);

    // a text file again: the capture hook is gone
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "text.log"), 0);
    const auto size = fs::file_size(dir / "cap.pcap");
    rec(LOG2_INFO, "text");
    EXPECT_EQ(fs::file_size(dir / "cap.pcap"), size);
    EXPECT_GT(fs::file_size(dir / "text.log"), 0u);
    (void)log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "");
    fs::remove_all(dir);
}

// The capture file is opened on the terms of every log file: a link planted
// in its place is refused and the file it points at stays as it was.
TEST_F(BsvfLogCapture, PlantedLinkIsRefused) {
    char tmpl[] = "/tmp/bsvf_log_cap_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl, victim = dir / "victim", cap = dir / "zeld.pcap";
    std::ofstream(victim) << "secret";
    fs::create_symlink(victim, cap);
    EXPECT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, cap.c_str()), -1);
    EXPECT_NE(ctx_->file.error.find("the capture file cannot be opened"), std::string::npos) << ctx_->file.error;
    rec(LOG2_ERR, "must not land");
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
    fs::remove_all(dir);
}
