// Network packets: layout, CRC, scrambling, round trips and the refusal of
// damaged packets.
#include "libbsv/bsv_net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/libpal/pal_log_capture.h"
#include "libbsv/bsv.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/rc4.h"
#include "libpal/os/os_proc.h"
#include "libpal/pal.h"

namespace {

// Two hex digits make one byte, so "a1b2" gives the bytes a1 and b2; a last odd digit would be
// left out.
std::vector<uint8_t> key_bytes() {
    const std::string hex = ZELD_BSV_NET_KEY;
    std::vector<uint8_t> k;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) k.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return k;
}

class BsvNet : public ::testing::Test {
protected:
    // Scrambling is a setting of the whole process, not of one packet. A test that turns it on
    // would change the packets of the next one, so it is cleared before and after each test.
    void SetUp() override {
        pl_init();  // the process information record
        bsv_net_set_scramble(0);
        len_ = bsv_log_build(rec_, sizeof rec_, 1700000000, 123456, 42, 43, 6, "tag", "main_1", "src/a.cpp", 9,
                             "fn", "packet body\n");
    }
    void TearDown() override { bsv_net_set_scramble(0); }
    // Packs whatever rec_ and len_ hold at the time of the call, so a test can put in another
    // record first. The result is the packet length.
    int pack(uint8_t* pkt) { return bsv_pack_net(pkt, BSV_NET_PACKET_MAX, 0, rec_, len_); }

    uint8_t rec_[BSV_LOG_TYPE_MAX];
    size_t len_ = 0;
};

TEST_F(BsvNet, PlainPacketLayout) {
    uint8_t pkt[BSV_NET_PACKET_MAX];
    const int n = pack(pkt);
    const os_sys_info* si = os_sys_info_get();
    const size_t host = std::strlen(si->hostname);
    // The sum is 42 header bytes, the host name with its zero, the record, and one CRC byte.
    ASSERT_EQ(n, static_cast<int>(42 + host + 1 + len_ + 1));
    EXPECT_EQ(std::memcmp(pkt, "bsv\x02", 4), 0);
    EXPECT_EQ(pkt[4] | pkt[5] << 8, n);
    EXPECT_EQ(pkt[6] | pkt[7] << 8, 5);
    // The values are copied out instead of read through a cast pointer, since a byte buffer
    // promises no alignment for 8-byte integers.
    uint64_t sid, stime;
    std::memcpy(&sid, pkt + 8, 8);
    std::memcpy(&stime, pkt + 24, 8);
    EXPECT_EQ(sid, si->sid);
    EXPECT_EQ(static_cast<int64_t>(stime), si->stime);
    EXPECT_EQ(pkt[38], si->os_id);
    EXPECT_EQ(pkt[39], si->arch_id);
    EXPECT_EQ(pkt[40] | pkt[41] << 8, 1);  // type 0 stands for the log type
    EXPECT_STREQ(reinterpret_cast<char*>(pkt + 42), si->hostname);
    EXPECT_EQ(std::memcmp(pkt + 42 + host + 1, rec_, len_), 0);
    // The CRC covers offset 3 (the version) up to the byte before itself, which is n - 4 bytes.
    // The three magic letters are outside it.
    EXPECT_EQ(pkt[n - 1], crc8(pkt + 3, static_cast<size_t>(n) - 4));

    bsv_net_info info;
    ASSERT_EQ(bsv_parse_net(pkt, static_cast<size_t>(n), &info), 0);
    EXPECT_EQ(info.packet_type, 5);
    EXPECT_EQ(info.sid, si->sid);
    EXPECT_EQ(info.type_id, 1);
    EXPECT_STREQ(info.hostname, si->hostname);
    EXPECT_EQ(info.data_len, len_);
    EXPECT_EQ(std::memcmp(info.data, rec_, len_), 0);
}

TEST_F(BsvNet, ScrambledPacketRoundTripsOnlyWithTheSameKey) {
    uint8_t plain[BSV_NET_PACKET_MAX], scr[BSV_NET_PACKET_MAX];
    const int n = pack(plain);
    bsv_net_set_scramble(1);
    ASSERT_EQ(pack(scr), n);
    // This is version 2 with the flag bit 4 set. The byte itself stays unscrambled, as the
    // receiver needs it to know that the rest is not.
    EXPECT_EQ(scr[3], 6);
    // the scrambled form is the plain one from offset 4 on through RC4
    // keyed with the build's key
    std::vector<uint8_t> want(plain, plain + n);
    want[3] = 6;
    // The order matters: the CRC is taken over the plain bytes with the flag already set, and is
    // then scrambled with the rest.
    want[n - 1] = crc8(want.data() + 3, static_cast<size_t>(n) - 4);
    const std::vector<uint8_t> key = key_bytes();
    ASSERT_EQ(key.size(), BSV_NET_KEY_SIZE);
    rc4_crypt_once(key.data(), key.size(), want.data() + 4, want.size() - 4);
    EXPECT_EQ(std::vector<uint8_t>(scr, scr + n), want);
    EXPECT_NE(std::memcmp(scr + 42, plain + 42, 10), 0);

    std::vector<uint8_t> copy(scr, scr + n);
    bsv_net_info info;
    ASSERT_EQ(bsv_parse_net(copy.data(), copy.size(), &info), 0);
    EXPECT_EQ(info.data_len, len_);
    EXPECT_EQ(std::memcmp(info.data, rec_, len_), 0);

    // scrambled with another key: the receiver's CRC check refuses it
    std::vector<uint8_t> other(plain, plain + n);
    // Flag and CRC are made right here, so the one changed key bit is the sole reason for the
    // refusal.
    other[3] = 6;
    other[n - 1] = crc8(other.data() + 3, static_cast<size_t>(n) - 4);
    std::vector<uint8_t> wrong_key = key;
    wrong_key[0] ^= 1;
    rc4_crypt_once(wrong_key.data(), wrong_key.size(), other.data() + 4, other.size() - 4);
    pal_log_capture cap;
    EXPECT_EQ(bsv_parse_net_type(other.data(), other.size()), -1);
    EXPECT_EQ(cap.count("crc check failed"), 1);
}

TEST_F(BsvNet, DamagedPacketsAreRefused) {
    uint8_t good[BSV_NET_PACKET_MAX];
    const int n = pack(good);
    ASSERT_GT(n, 0);
    struct row {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        const char* message;
    };
    const row rows[] = {
        {"last byte changed", [](std::vector<uint8_t>& p) { p.back() ^= 0x5a; }, "crc check failed"},
        {"body byte changed", [](std::vector<uint8_t>& p) { p[50] ^= 1; }, "crc check failed"},
        {"shortened, CRC made good again",
         [](std::vector<uint8_t>& p) {
             // The old CRC byte goes, and the record's last byte is overwritten by a new CRC. That
             // CRC holds, but the length field still says n, so the length check has to catch the
             // packet.
             p.pop_back();
             p.back() = crc8(p.data() + 3, p.size() - 4);
         },
         "error: len!=dlen"},
        {"15 bytes", [](std::vector<uint8_t>& p) { p.resize(15); }, "len=15 error: len<16 "},
        {"bad magic", [](std::vector<uint8_t>& p) { p[1] = 'x'; }, "magic 0x62-0x78-0x76 error"},
        {"newer version", [](std::vector<uint8_t>& p) { p[3] = 0x12; }, "ver=18 not supportd"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> p(good, good + n);
        r.damage(p);
        pal_log_capture cap;
        EXPECT_EQ(bsv_parse_net_type(p.data(), p.size()), -1);
        // Checking the message keeps a row from passing for another reason. It also pins an order:
        // the version row breaks the CRC too, as that covers offset 3, yet the version is what
        // gets reported.
        EXPECT_EQ(cap.count(r.message), 1);
        EXPECT_EQ(cap.level_of(r.message), 7);
    }
    // the shortened packet's message names both lengths
    std::vector<uint8_t> p(good, good + n - 1);
    p.back() = crc8(p.data() + 3, p.size() - 4);
    pal_log_capture cap;
    EXPECT_EQ(bsv_parse_net_type(p.data(), p.size()), -1);
    EXPECT_EQ(cap.count("len=" + std::to_string(n - 1) + " dlen=" + std::to_string(n) + " endian=0 error: len!=dlen"),
              1);
}

TEST_F(BsvNet, LargestRecordIsCutToFitThePacket) {
    const std::string msg(2000, 'm');
    len_ = bsv_log_build(rec_, sizeof rec_, 1, 2, 3, 4, 6, "tag", "t", "f", 1, "fn", msg.c_str());
    ASSERT_EQ(len_, BSV_LOG_REC_MAX);
    uint8_t pkt[BSV_NET_PACKET_MAX];
    const int n = pack(pkt);
    ASSERT_EQ(n, static_cast<int>(BSV_NET_PACKET_MAX));
    bsv_net_info info;
    ASSERT_EQ(bsv_parse_net(pkt, static_cast<size_t>(n), &info), 0);
    EXPECT_LT(info.data_len, len_);
    // The cut record still ends in a zero, so its message can be read as a string; the bytes
    // before that zero are unchanged.
    EXPECT_EQ(info.data[info.data_len - 1], 0);
    EXPECT_EQ(std::memcmp(info.data, rec_, info.data_len - 1), 0);
    // a buffer too small for the header, or no record, is refused
    EXPECT_EQ(bsv_pack_net(pkt, 40, 0, rec_, len_), -1);
    EXPECT_EQ(bsv_pack_net(pkt, sizeof pkt, 0, rec_, 0), -1);
}

}  // namespace
