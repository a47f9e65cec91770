// Capture files of binary records: headers, records, append, the size limit,
// and an independent reading of the file with Python's struct module.
#include "libbsvf/bsvf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/libpal/pal_log_capture.h"
#include "libbsv/bsv.h"

namespace {

namespace fs = std::filesystem;

// Writes capture files through the bsvf_pcap functions and takes them apart again with a separate
// small reader, so that a mistake in the writer is not hidden by shared code. record() builds a
// log record, the fixture's write() passes a run of them to a writer, and read_pcap() splits the
// file into header and records. The first 12 bytes of a record, its seconds and microseconds, end
// up in the capture's record header, and the rest is the payload. A writer has to be flushed or
// closed before the file is looked at, since the reader sees only what has reached it.
struct pcap_rec {
    uint32_t sec, usec, caplen, origlen;
    std::vector<uint8_t> data;
};

// All fields start at zero, so a file too short for its header shows up as magic 0.
struct pcap_file {
    uint32_t magic = 0, zone = 0, accuracy = 0, snaplen = 0, linktype = 0;
    uint16_t vmajor = 0, vminor = 0;
    std::vector<pcap_rec> recs;
    bool whole = false;  // the records end exactly at the end of the file
};

// Builds the number by shifts, so the result does not depend on the host's byte order: d4 c3 b2 a1
// read as little-endian gives 0xa1b2c3d4. The bytes are widened to uint32_t first, because a shift
// by 24 could overflow a signed int.
uint32_t rd32(const uint8_t* p, bool big) {
    return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
               : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}
uint16_t rd16(const uint8_t* p, bool big) { return static_cast<uint16_t>(big ? p[0] << 8 | p[1] : p[1] << 8 | p[0]); }

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Stops at the first record that does not fit and returns what was read up to there, with whole
// still false.
pcap_file read_pcap(const fs::path& path, bool big) {
    const std::vector<uint8_t> d = slurp(path);
    pcap_file f;
    if (d.size() < 24) return f;
    f.magic = rd32(d.data(), big);
    f.vmajor = rd16(d.data() + 4, big);
    f.vminor = rd16(d.data() + 6, big);
    f.zone = rd32(d.data() + 8, big);
    f.accuracy = rd32(d.data() + 12, big);
    f.snaplen = rd32(d.data() + 16, big);
    f.linktype = rd32(d.data() + 20, big);
    size_t off = 24;
    // Fewer than 16 bytes left over end the loop with off short of the file size, which leaves
    // whole false.
    while (off + 16 <= d.size()) {
        pcap_rec r{rd32(&d[off], big), rd32(&d[off + 4], big), rd32(&d[off + 8], big), rd32(&d[off + 12], big), {}};
        off += 16;
        // The length comes from the file, so it is checked before the payload is copied.
        if (off + r.caplen > d.size()) return f;
        r.data.assign(d.begin() + static_cast<long>(off), d.begin() + static_cast<long>(off + r.caplen));
        off += r.caplen;
        f.recs.push_back(std::move(r));
    }
    f.whole = off == d.size();
    return f;
}

// The number i goes into the seconds, the microseconds, the line and the message, so a test can
// tell which record it has read. msg_len adds that many dots and so sets the record's length.
std::vector<uint8_t> record(int i, size_t msg_len = 20) {
    uint8_t rec[BSV_LOG_TYPE_MAX];
    const std::string msg = "record " + std::to_string(i) + std::string(msg_len, '.');
    const size_t n = bsv_log_build(rec, sizeof rec, 1700000000 + i, 1000u * static_cast<uint32_t>(i), 77, 78, 6,
                                   "tag", "main_1", "src/a.cpp", i, "fn", msg.c_str());
    return {rec, rec + n};
}

// Each test works in a folder named after itself, so tests do not meet in one file.
class BsvfPcap : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(ZELD_BINARY_DIR) / "test_tmp" /
               (std::string("bsvf_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of a run that was broken off would upset the append tests, which count on a
        // missing file.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "log.pcap";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes the records from up to, but not including, to. An ASSERT in here leaves just this
    // helper; the calling test goes on to its own checks.
    void write(int append, int from, int to, size_t msg_len = 20, int type = 1) {
        bsvf_pcap* w = bsvf_pcap_create_imp(path_.c_str(), append, type);
        ASSERT_NE(w, nullptr);
        for (int i = from; i < to; ++i) {
            const auto r = record(i, msg_len);
            ASSERT_EQ(bsvf_pcap_write(w, r.data(), r.size()), 0);
        }
        bsvf_pcap_close(w);
    }
    fs::path dir_, path_;
};

TEST_F(BsvfPcap, HeaderAndRecordsReadBack) {
    write(0, 0, 3);
    const pcap_file f = read_pcap(path_, false);
    EXPECT_EQ(f.magic, 0xa1b2c3d4u);
    EXPECT_EQ(f.vmajor, 2);
    EXPECT_EQ(f.vminor, 4);
    EXPECT_EQ(f.zone, 0u);
    EXPECT_EQ(f.accuracy, 0u);
    EXPECT_EQ(f.snaplen, 65536u);
    EXPECT_EQ(f.linktype, 147u);
    ASSERT_EQ(f.recs.size(), 3u);
    EXPECT_TRUE(f.whole);
    for (int i = 0; i < 3; ++i) {
        const auto r = record(i);
        const pcap_rec& p = f.recs[static_cast<size_t>(i)];
        EXPECT_EQ(p.sec, 1700000000u + static_cast<uint32_t>(i));
        EXPECT_EQ(p.usec, 1000u * static_cast<uint32_t>(i));
        // 12 bytes fewer than the record: 8 of seconds and 4 of microseconds are not repeated in
        // the payload.
        EXPECT_EQ(p.caplen, r.size() - 12);
        EXPECT_EQ(p.origlen, r.size() - 12);
        EXPECT_EQ(p.data, std::vector<uint8_t>(r.begin() + 12, r.end()));
    }
    // the file's first bytes: the magic in little-endian order
    const auto raw = slurp(path_);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 4), (std::vector<uint8_t>{0xd4, 0xc3, 0xb2, 0xa1}));
}

// Type 2 is the big-endian twin of type 1. Its record arrives in big-endian form, and the file's
// own headers must be in that order too.
TEST_F(BsvfPcap, BigEndianTypeSwapsEveryHeaderField) {
    bsvf_pcap* w = bsvf_pcap_create_imp(path_.c_str(), 0, 2);
    ASSERT_NE(w, nullptr);
    // Seconds in 8 bytes, 0x6553f100, then microseconds in 4, 0x3e8 = 1000. The 20 bytes from
    // index 12 on are payload, partly zeros.
    uint8_t rec[32] = {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00, 0, 0, 0x03, 0xe8, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(bsvf_pcap_write(w, rec, sizeof rec), 0);
    bsvf_pcap_close(w);
    const pcap_file f = read_pcap(path_, true);
    EXPECT_EQ(f.magic, 0xa1b2c3d4u);
    EXPECT_EQ(f.vmajor, 2);
    EXPECT_EQ(f.linktype, 148u);
    ASSERT_EQ(f.recs.size(), 1u);
    // The capture header has 32 bits for the seconds, so the low half of the 8-byte field is what
    // appears here.
    EXPECT_EQ(f.recs[0].sec, 0x6553f100u);
    EXPECT_EQ(f.recs[0].usec, 1000u);
    EXPECT_EQ(f.recs[0].caplen, 20u);
}

TEST_F(BsvfPcap, AppendAddsRecordsWithoutASecondHeader) {
    write(1, 0, 2);  // append to a file that does not exist yet: header written
    write(1, 2, 5);
    pcap_file f = read_pcap(path_, false);
    EXPECT_EQ(f.magic, 0xa1b2c3d4u);
    // A second header in the middle would be taken for a record, with the magic as its seconds,
    // and would break the count and the loop below.
    ASSERT_EQ(f.recs.size(), 5u);
    EXPECT_TRUE(f.whole);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.recs[static_cast<size_t>(i)].sec, 1700000000u + static_cast<uint32_t>(i));
    // without append the file starts over
    write(0, 7, 8);
    f = read_pcap(path_, false);
    ASSERT_EQ(f.recs.size(), 1u);
    EXPECT_EQ(f.recs[0].sec, 1700000007u);
}

// The limit is applied after each record while the writer stays open, so later writes must also
// land correctly in a file that has just been cut.
TEST_F(BsvfPcap, SizeLimitKeepsTheNewestWholeRecords) {
    bsvf_pcap* w = bsvf_pcap_create_imp(path_.c_str(), 1, 1);
    ASSERT_NE(w, nullptr);
    constexpr uint64_t kLimit = 4096;
    int cuts = 0;
    for (int i = 0; i < 200; ++i) {
        // The extra length runs through 0, 13, 26 and so on to 78, so the record ends fall at
        // changing distances from the limit.
        const auto r = record(i, static_cast<size_t>(i % 7) * 13);
        ASSERT_EQ(bsvf_pcap_write(w, r.data(), r.size()), 0);
        // Without the flush, file_size would miss bytes still held by the writer.
        ASSERT_EQ(bsvf_pcap_flush(w), 0);
        const auto before = fs::file_size(path_);
        ASSERT_EQ(pcap_dump_set_fsize(w, kLimit), 0);
        const auto after = fs::file_size(path_);
        // A smaller file means a cut was made. That may happen only once the limit is reached, and
        // it must bring the file below the limit.
        if (after < before) {
            ++cuts;
            EXPECT_GE(before, kLimit);
            EXPECT_LT(after, kLimit);
        }
        const pcap_file f = read_pcap(path_, false);
        ASSERT_EQ(f.magic, 0xa1b2c3d4u);
        ASSERT_EQ(f.linktype, 147u);
        ASSERT_TRUE(f.whole) << i;
        ASSERT_FALSE(f.recs.empty());
        EXPECT_EQ(f.recs.back().sec, 1700000000u + static_cast<uint32_t>(i));  // the newest stays
        // Seconds that rise by one show that the cut took records from the front and left no hole.
        for (size_t k = 1; k < f.recs.size(); ++k) EXPECT_EQ(f.recs[k].sec, f.recs[k - 1].sec + 1);
    }
    EXPECT_GT(cuts, 3);
    bsvf_pcap_close(w);
}

// The cut has to step from record to record, so a false length makes it give up instead of cutting
// at a wrong place.
TEST_F(BsvfPcap, SizeLimitLeavesADamagedFileAlone) {
    write(0, 0, 10);
    // the first record claims more bytes than the file holds
    std::vector<uint8_t> d = slurp(path_);
    // The captured length sits 8 bytes into the record header, which follows the 24-byte file
    // header. These are its two low bytes.
    d[24 + 8] = 0xff;
    d[24 + 9] = 0xff;
    {
        // The inner block closes the stream, so the bytes are in the file before the writer opens
        // it.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    }
    bsvf_pcap* w = bsvf_pcap_create_imp(path_.c_str(), 1, 1);
    ASSERT_NE(w, nullptr);
    pal_log_capture cap;
    EXPECT_EQ(pcap_dump_set_fsize(w, 256), -1);
    // The offset named is where the next record would start: 24 + 16 + 65535 = 65575, plus the
    // third length byte, which was not changed.
    EXPECT_EQ(cap.count("file error offset=" + std::to_string(24 + 16 + 0xffff + (d[24 + 10] << 16)) +
                        " fsize=" + std::to_string(d.size())),
              1);
    bsvf_pcap_close(w);
    EXPECT_EQ(slurp(path_), d);
}

TEST_F(BsvfPcap, CreateFailures) {
    pal_log_capture cap;
    // The link type is the record type plus 146, from 1 up to 15.
    EXPECT_EQ(bsvf_type_2_dlt(1), 147);
    EXPECT_EQ(bsvf_type_2_dlt(15), 161);
    EXPECT_EQ(bsvf_type_2_dlt(16), -1);
    EXPECT_EQ(cap.count("type=16 error"), 1);
    EXPECT_EQ(bsvf_pcap_create_imp(path_.c_str(), 0, 4), nullptr);  // a link type, but no such record type
    EXPECT_EQ(cap.count("bsv_value_init_form_type failed."), 1);
    // a missing folder is made (0750); a symlink at the path is never followed
    const fs::path made = dir_ / "missing" / "x.pcap";
    bsvf_pcap* m = bsvf_pcap_create_imp(made.c_str(), 0, 1);
    ASSERT_NE(m, nullptr);
    bsvf_pcap_close(m);
    EXPECT_EQ(fs::status(made.parent_path()).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0640));
    const fs::path link = dir_ / "link.pcap";
    fs::create_symlink(made, link);
    // The link's target is compared before and after, because opening without append would have
    // emptied it.
    const std::vector<uint8_t> before = slurp(made);
    EXPECT_EQ(bsvf_pcap_create_imp(link.c_str(), 0, 1), nullptr);
    const std::string refused = "pcap_dump_open [" + link.string() + "] failed: is a symbolic link";
    EXPECT_EQ(cap.count(refused), 1);
    EXPECT_EQ(cap.level_of(refused), 3);
    EXPECT_EQ(slurp(made), before);
    bsvf_pcap* w = bsvf_pcap_create_imp(path_.c_str(), 0, 1);
    ASSERT_NE(w, nullptr);
    // Just the 12 bytes of time and no payload; at least one byte more is required.
    const uint8_t short_rec[12] = {};
    EXPECT_EQ(bsvf_pcap_write(w, short_rec, sizeof short_rec), -1);
    EXPECT_EQ(cap.count("expr[len > BSVF_REC_SKIP]: assert failed"), 1);
    bsvf_pcap_close(w);
}

// The file as a third party reads it: Python's struct module, no capture
// tools needed.
TEST_F(BsvfPcap, PythonReadsTheCapture) {
    if (std::system("python3 -c 'import struct' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    // Two separate writes, so the script also reads across the place where the second one was
    // appended.
    write(1, 0, 4);
    write(1, 4, 6);
    // The format '<IHHiIII' covers 4+2+2+4+4+4+4 = 24 bytes. In a payload the two ids and the
    // level take 9 bytes; the strings follow, and the message is the sixth, strs[5].
    const std::string script = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
magic, vmaj, vmin, zone, acc, snap, link = struct.unpack('<IHHiIII', d[:24])
assert (magic, vmaj, vmin, zone, acc, snap, link) == (0xa1b2c3d4, 2, 4, 0, 0, 65536, 147), d[:24]
off, n = 24, 0
while off < len(d):
    sec, usec, cap, orig = struct.unpack('<IIII', d[off:off + 16])
    assert cap == orig and sec == 1700000000 + n and usec == 1000 * n, (sec, usec, cap, orig)
    body = d[off + 16:off + 16 + cap]
    pid, tid, level = struct.unpack('<IIB', body[:9])
    strs = body[9:].split(b'\0')
    assert (pid, tid, level) == (77, 78, 6) and strs[0] == b'tag' and strs[5].startswith(b'record %d' % n), strs
    off += 16 + cap
    n += 1
assert off == len(d) and n == 6, (off, len(d), n)
print('ok', n)
)";
    const fs::path py = dir_ / "check.py";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before Python starts.
    std::ofstream(py) << script;
    // Error output is joined to the normal output, so a failed assert in the script shows up in
    // the test's message.
    const std::string cmd = "python3 " + py.string() + " " + path_.string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[4096] = {};
    // One byte is kept back for the zero byte set below.
    const size_t got = fread(out, 1, sizeof out - 1, p);
    out[got] = '\0';
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_STREQ(out, "ok 6\n");
}

}  // namespace
