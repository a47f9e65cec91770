// The PROXY header: a table of good, bad and unfinished headers for the
// parser, and the reader on a loopback connection.
#include "libnet/net_proxy_hdr.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libnet/net.h"
#include "lib/libnet/net_test_util.h"
#include "libpal/os/os_ipaddr.h"

using namespace nettest;

namespace {

using bytes = std::vector<uint8_t>;

// Going through std::string means a literal ends at its first NUL, so a header with a zero byte in
// it has to be put together with cat instead.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The first byte differs from the 'P' of a version 1 line, and GoodHeaders relies on this to tell
// which version a row expects.
const uint8_t kSig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A version 2 header: version/command byte, family/transport byte, the
// block after the fixed part, and its length as given (-1: the block's).
bytes v2(uint8_t vc, uint8_t ft, const bytes& block, int len = -1) {
    // The fixed part comes to 16 bytes: 12 of signature, the two bytes given, and two of length.
    // The expected lengths in good_cases are 16 plus the block, so 28 for kInet.
    bytes b(kSig, kSig + 12);
    b.push_back(vc);
    b.push_back(ft);
    // A given len changes only the length field and never the bytes appended, so a header can
    // announce more than it carries.
    const auto n = static_cast<uint16_t>(len < 0 ? block.size() : static_cast<size_t>(len));
    // The length goes out high byte first. For kInet with kTlvs it is 12 + 9 = 21, written as 0x00
    // 0x15, and the whole header has 37 bytes.
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.push_back(static_cast<uint8_t>(n & 0xff));
    b.insert(b.end(), block.begin(), block.end());
    return b;
}

// The first argument is taken by value, so shared constants such as kInet can be extended without
// being changed for later rows.
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 192.0.2.7:56324 -> 10.0.0.1:21
const bytes kInet = {192, 0, 2, 7, 10, 0, 0, 1, 0xdc, 0x04, 0x00, 0x15};
// 2001:db8::5:4000 -> 2001:db8::1:21
const bytes kInet6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5,
                      0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                      0x0f, 0xa0, 0x00, 0x15};
// two extensions: an ALPN of "ftp" and an empty no-op
const bytes kTlvs = {0x01, 0x00, 0x03, 'f', 't', 'p', 0x04, 0x00, 0x00};

// One row of input the parser must accept. The input may run on past the header, so len can be
// smaller than in.size(). When local is true, src is null and must not be used.
struct good_case {
    const char* name;
    bytes in;
    int versions;
    size_t len;       // expected header length
    bool local;
    const char* src;  // expected source address (not local)
    int sport;
};

std::vector<good_case> good_cases() {
    // The line is filled up to exactly 107 bytes: 14 for "PROXY UNKNOWN ", 91 of filler, and 2 for
    // CR LF. The "line too long" row in bad_cases has one filler byte more, 108 in all, so the two
    // rows pin the limit from both sides.
    const std::string max_unknown = "PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n";
    return {
        {"v1 tcp4", text("PROXY TCP4 192.0.2.7 10.0.0.1 56324 21\r\n"), PROXY_HDR_ANY, 40, false, "192.0.2.7", 56324},
        {"v1 tcp4 only v1", text("PROXY TCP4 127.0.0.5 127.0.0.1 0 65535\r\n"), PROXY_HDR_V1, 40, false, "127.0.0.5", 0},
        {"v1 tcp6", text("PROXY TCP6 2001:db8::5 2001:db8::1 4000 21\r\n"), PROXY_HDR_ANY, 44, false, "2001:db8::5",
         4000},
        {"v1 tcp6 mapped", text("PROXY TCP6 ::ffff:192.0.2.9 ::1 1 2\r\n"), PROXY_HDR_ANY, 37, false,
         "::ffff:192.0.2.9", 1},
        {"v1 unknown", text("PROXY UNKNOWN\r\n"), PROXY_HDR_ANY, 15, true, nullptr, 0},
        {"v1 unknown with addresses", text("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n"), PROXY_HDR_ANY, 35, true, nullptr,
         0},
        {"v1 longest line", text(max_unknown), PROXY_HDR_ANY, 107, true, nullptr, 0},
        {"v1 command behind", text("PROXY TCP4 192.0.2.7 10.0.0.1 1 21\r\nUSER a\r\n"), PROXY_HDR_ANY, 36, false,
         "192.0.2.7", 1},
        {"v2 inet", v2(0x21, 0x11, kInet), PROXY_HDR_ANY, 28, false, "192.0.2.7", 56324},
        {"v2 inet only v2", v2(0x21, 0x11, kInet), PROXY_HDR_V2, 28, false, "192.0.2.7", 56324},
        {"v2 inet extensions", v2(0x21, 0x11, cat(kInet, kTlvs)), PROXY_HDR_ANY, 37, false, "192.0.2.7", 56324},
        {"v2 inet6", v2(0x21, 0x21, kInet6), PROXY_HDR_ANY, 52, false, "2001:db8::5", 4000},
        {"v2 inet6 extensions", v2(0x21, 0x21, cat(kInet6, kTlvs)), PROXY_HDR_ANY, 61, false, "2001:db8::5", 4000},
        {"v2 local", v2(0x20, 0x00, {}), PROXY_HDR_ANY, 16, true, nullptr, 0},
        // LOCAL: the block is not read, whatever family it claims
        {"v2 local block skipped", v2(0x20, 0x31, bytes(20, 0xee)), PROXY_HDR_ANY, 36, true, nullptr, 0},
        {"v2 unspecified family", v2(0x21, 0x00, kTlvs), PROXY_HDR_ANY, 25, true, nullptr, 0},
        {"v2 command behind", cat(v2(0x21, 0x11, kInet), text("USER a\r\n")), PROXY_HDR_ANY, 28, false, "192.0.2.7",
         56324},
    };
}

// No expected result is kept here, because each row must give PROXY_HDR_BAD.
struct bad_case {
    const char* name;
    bytes in;
    int versions;
};

std::vector<bad_case> bad_cases() {
    bytes sig_off = v2(0x21, 0x11, kInet);
    // One byte inside the 12-byte signature is changed from 0x51 to 0x50 and the rest stays valid,
    // so only the signature comparison can refuse this row.
    sig_off[7] = 0x50;
    // In the rows with a short block, v2 writes the block's true length, so the input is complete
    // by its own count and must be BAD, not MORE. For example, 11 bytes are announced and present
    // where two IPv4 addresses and ports need 12. "v2 extension overruns" does the same one level
    // down: the extension claims 4 bytes and 3 are left.
    return {
        {"not a header", text("USER anonymous\r\n"), PROXY_HDR_ANY},
        {"lower case", text("proxy TCP4 192.0.2.7 10.0.0.1 1 21\r\n"), PROXY_HDR_ANY},
        {"v1 not accepted", text("PROXY TCP4 192.0.2.7 10.0.0.1 1 21\r\n"), PROXY_HDR_V2},
        {"two spaces", text("PROXY TCP4  192.0.2.7 10.0.0.1 1 21\r\n"), PROXY_HDR_ANY},
        {"space before CR", text("PROXY TCP4 192.0.2.7 10.0.0.1 1 21 \r\n"), PROXY_HDR_ANY},
        {"tab", text("PROXY TCP4\t192.0.2.7 10.0.0.1 1 21\r\n"), PROXY_HDR_ANY},
        {"LF without CR", text("PROXY TCP4 192.0.2.7 10.0.0.1 1 21\n"), PROXY_HDR_ANY},
        {"CR inside", text("PROXY TCP4 192.0.2.7\r 10.0.0.1 1 21\r\n"), PROXY_HDR_ANY},
        {"NUL inside", cat(text("PROXY UNKNOWN "), bytes{0, '\r', '\n'}), PROXY_HDR_ANY},
        {"unknown protocol", text("PROXY TCP5 192.0.2.7 10.0.0.1 1 21\r\n"), PROXY_HDR_ANY},
        {"field missing", text("PROXY TCP4 192.0.2.7 10.0.0.1 21\r\n"), PROXY_HDR_ANY},
        {"field too many", text("PROXY TCP4 192.0.2.7 10.0.0.1 1 21 3\r\n"), PROXY_HDR_ANY},
        {"port leading zero", text("PROXY TCP4 192.0.2.7 10.0.0.1 01 21\r\n"), PROXY_HDR_ANY},
        {"port too big", text("PROXY TCP4 192.0.2.7 10.0.0.1 65536 21\r\n"), PROXY_HDR_ANY},
        {"port sign", text("PROXY TCP4 192.0.2.7 10.0.0.1 +1 21\r\n"), PROXY_HDR_ANY},
        {"octet leading zero", text("PROXY TCP4 192.0.2.07 10.0.0.1 1 21\r\n"), PROXY_HDR_ANY},
        {"octet too big", text("PROXY TCP4 192.0.2.256 10.0.0.1 1 21\r\n"), PROXY_HDR_ANY},
        {"three octets", text("PROXY TCP4 192.0.2 10.0.0.1 1 21\r\n"), PROXY_HDR_ANY},
        {"five octets", text("PROXY TCP4 192.0.2.7.1 10.0.0.1 1 21\r\n"), PROXY_HDR_ANY},
        {"tcp4 with ipv6", text("PROXY TCP4 2001:db8::5 10.0.0.1 1 21\r\n"), PROXY_HDR_ANY},
        {"tcp6 with ipv4", text("PROXY TCP6 192.0.2.7 2001:db8::1 1 21\r\n"), PROXY_HDR_ANY},
        {"tcp6 scope", text("PROXY TCP6 fe80::1%eth0 2001:db8::1 1 21\r\n"), PROXY_HDR_ANY},
        {"tcp6 brackets", text("PROXY TCP6 [2001:db8::5] 2001:db8::1 1 21\r\n"), PROXY_HDR_ANY},
        {"tcp6 not an address", text("PROXY TCP6 2001:db8:::5 2001:db8::1 1 21\r\n"), PROXY_HDR_ANY},
        {"tcp6 ipv4 tail empty parts", text("PROXY TCP6 ::ffff:1...2 ::1 1 2\r\n"), PROXY_HDR_ANY},
        {"tcp6 ipv4 tail leading zero", text("PROXY TCP6 ::ffff:192.0.2.07 ::1 1 2\r\n"), PROXY_HDR_ANY},
        {"tcp6 ipv4 tail in destination", text("PROXY TCP6 ::1 ::ffff:10.0.0.01 1 2\r\n"), PROXY_HDR_ANY},
        {"line too long", text("PROXY UNKNOWN " + std::string(107 - 15, 'x') + "\r\n"), PROXY_HDR_ANY},
        {"no line end in 107", text("PROXY UNKNOWN " + std::string(200, 'x')), PROXY_HDR_ANY},
        {"v2 not accepted", v2(0x21, 0x11, kInet), PROXY_HDR_V1},
        {"v2 signature", sig_off, PROXY_HDR_ANY},
        {"v2 version 1", v2(0x11, 0x11, kInet), PROXY_HDR_ANY},
        {"v2 version 3", v2(0x31, 0x11, kInet), PROXY_HDR_ANY},
        {"v2 command 2", v2(0x22, 0x11, kInet), PROXY_HDR_ANY},
        {"v2 datagram", v2(0x21, 0x12, kInet), PROXY_HDR_ANY},
        {"v2 local socket", v2(0x21, 0x31, bytes(216, 0)), PROXY_HDR_ANY},
        {"v2 family 4", v2(0x21, 0x41, kInet), PROXY_HDR_ANY},
        {"v2 inet transport unspecified", v2(0x21, 0x10, kInet), PROXY_HDR_ANY},
        {"v2 length short of addresses", v2(0x21, 0x11, bytes(kInet.begin(), kInet.begin() + 11)), PROXY_HDR_ANY},
        {"v2 inet6 length short", v2(0x21, 0x21, kInet), PROXY_HDR_ANY},
        {"v2 extension overruns", v2(0x21, 0x11, cat(kInet, {0x01, 0x00, 0x04, 'f', 't', 'p'})), PROXY_HDR_ANY},
        {"v2 extension cut", v2(0x21, 0x11, cat(kInet, {0x01, 0x00})), PROXY_HDR_ANY},
    };
}

// Gives two lower-case digits for each byte, so that failure messages can show version 2 headers,
// which are not printable text.
std::string hex(const bytes& b) {
    std::string s;
    // Two digits and the closing NUL need three bytes; a uint8_t never prints wider than that
    // under %02x.
    char h[4];
    for (uint8_t c : b) {
        snprintf(h, sizeof h, "%02x", c);
        s += h;
    }
    return s;
}

void expect_src(const proxy_hdr& h, const char* ip, int port) {
    os_ipaddr want{};
    // A failed ASSERT leaves only this helper, not the test that called it; the caller carries on
    // with its next statement, and the test is still marked as failed.
    ASSERT_EQ(os_ipaddr_ip_cstr_set(&want, ip, 0), 1) << ip;
    EXPECT_TRUE(os_ipaddr_same_host(&h.src, &want)) << ip;
    EXPECT_EQ(os_ipaddr_family(&h.src), os_ipaddr_family(&want)) << ip;
    EXPECT_EQ(os_ipaddr_port(&h.src), port);
}

}  // namespace

TEST(ProxyHdrParse, GoodHeaders) {
    for (const good_case& c : good_cases()) {
        SCOPED_TRACE(c.name);
        // A fresh, zeroed result for each row keeps values of the row before from satisfying the
        // checks.
        proxy_hdr h{};
        // The result is the header's length, not the input's: "v2 command behind" passes 36 bytes
        // and must get 28. A mismatch ends the whole test, so the rows after it are not tried.
        ASSERT_EQ(proxy_hdr_parse(c.in, c.versions, &h), static_cast<int>(c.len));
        EXPECT_EQ(h.len, c.len);
        EXPECT_EQ(h.version, c.in[0] == 'P' ? 1 : 2);
        EXPECT_EQ(h.local != 0, c.local);
        if (!c.local) expect_src(h, c.src, c.sport);
    }
}

TEST(ProxyHdrParse, EveryShorterStartOfAGoodHeaderWantsMore) {
    for (const good_case& c : good_cases()) {
        SCOPED_TRACE(c.name);
        // k starts at 0, so empty input must ask for more too, and it ends one byte short of the
        // header. For the 15-byte "PROXY UNKNOWN" line the last try has the CR but not the LF.
        // Bytes behind the header are never included, since the bound is c.len and not the input
        // size.
        for (size_t k = 0; k < c.len; k++) {
            proxy_hdr h{};
            ASSERT_EQ(proxy_hdr_parse(std::span<const uint8_t>(c.in.data(), k), c.versions, &h), PROXY_HDR_MORE)
                << k << " bytes";
        }
    }
}

TEST(ProxyHdrParse, BadHeaders) {
    for (const bad_case& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        proxy_hdr h{};
        // 77 is a marker that differs from the zeroed start value, so a parser that clears or
        // fills the length before it refuses the header is caught below.
        h.len = 77;
        // EXPECT rather than ASSERT lets the remaining rows run after one fails.
        EXPECT_EQ(proxy_hdr_parse(c.in, c.versions, &h), PROXY_HDR_BAD) << hex(c.in);
        EXPECT_EQ(h.len, 77u);  // left alone
    }
}

// A wrong byte is refused as soon as it comes, not only once the line or
// block would be whole: the reader stops there.
TEST(ProxyHdrParse, WrongStartIsRefusedAtOnce) {
    proxy_hdr h{};
    EXPECT_EQ(proxy_hdr_parse(text("U"), PROXY_HDR_ANY, &h), PROXY_HDR_BAD);
    EXPECT_EQ(proxy_hdr_parse(text("PROXX"), PROXY_HDR_ANY, &h), PROXY_HDR_BAD);
    // The control byte comes where the first address is still being read and no line end has
    // arrived, so the parser has to check characters before it has a whole line.
    EXPECT_EQ(proxy_hdr_parse(text("PROXY TCP4 1.2.3.4\x01"), PROXY_HDR_ANY, &h), PROXY_HDR_BAD);
    EXPECT_EQ(proxy_hdr_parse(bytes{0x0d, 0x0a, 0x0d, 0x0b}, PROXY_HDR_ANY, &h), PROXY_HDR_BAD);
    bytes vc = v2(0x11, 0x11, kInet);
    // 13 bytes are the signature and the version/command byte. Version 1 in the high half of 0x11
    // must be refused there, without waiting for the family or the length.
    EXPECT_EQ(proxy_hdr_parse(std::span<const uint8_t>(vc.data(), 13), PROXY_HDR_ANY, &h), PROXY_HDR_BAD);
    bytes ft = v2(0x21, 0x12, kInet);
    // 14 bytes end with the family/transport byte. The 0x12 must be refused before the two length
    // bytes have come.
    EXPECT_EQ(proxy_hdr_parse(std::span<const uint8_t>(ft.data(), 14), PROXY_HDR_ANY, &h), PROXY_HDR_BAD);
}

namespace {

// The stream uses the pair's socket without taking over its closing, so the pair must outlive the
// returned object. The time-out is in milliseconds and applies to plain reads such as the one in
// rest_of.
net sock_net(const tcp_pair& p, int timeout) {
    net nc{};
    net_sock_attach(&nc, p.sock, timeout);
    return nc;
}

// What the stream gives after the header: exactly the bytes sent behind it.
std::string rest_of(net* nc, size_t n) {
    std::string s(n, '\0');
    // Asks for exactly n bytes. If the header reader took too many, this waits for the stream's
    // time-out and returns a shorter string, which then fails the caller's comparison; an error
    // gives an empty string.
    const int got = net_read(nc, s.data(), static_cast<int>(n));
    s.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return s;
}

}  // namespace

TEST(ProxyHdrRead, TakesTheHeaderAndNotOneByteMore) {
    const std::string cmd = "USER anonymous\r\n";
    for (const bytes& hdr : {text("PROXY TCP4 192.0.2.7 10.0.0.1 56324 21\r\n"), v2(0x21, 0x11, cat(kInet, kTlvs)),
                             text("PROXY UNKNOWN\r\n"), v2(0x20, 0x00, {})}) {
        SCOPED_TRACE(hex(hdr));
        tcp_pair p;
        // 1234 differs from the 5000 passed to proxy_hdr_read, so the check after the read shows
        // that the stream's own time-out is what it was before.
        net nc = sock_net(p, 1234);
        // Header and command go out in one send, so the command can already be waiting while the
        // header is read; a reader that asks for a large block would swallow it.
        p.send_peer(std::string(hdr.begin(), hdr.end()) + cmd);
        proxy_hdr h{};
        ASSERT_EQ(proxy_hdr_read(&nc, PROXY_HDR_ANY, 5000, &h), static_cast<int>(hdr.size()));
        // The two local headers in the list carry no source address to compare.
        if (h.local == 0) expect_src(h, "192.0.2.7", 56324);
        EXPECT_EQ(nc.timeout, 1234);
        EXPECT_EQ(rest_of(&nc, cmd.size()), cmd);
    }
}

TEST(ProxyHdrRead, HeaderInPieces) {
    const struct {
        bytes hdr;
        std::vector<size_t> cuts;  // where one write ends and the next begins
        std::string tail;          // sent with the last piece
    } cases[] = {
        // inside the signature, before and after the length, inside the addresses
        {v2(0x21, 0x21, kInet6), {5, 14, 16, 30}, ""},
        // version 1: one byte, inside the words, between CR and LF
        {text("PROXY TCP6 2001:db8::5 2001:db8::1 4000 21\r\n"), {1, 9, 25, 43}, ""},
        // the last piece brings the line feed and the command behind it
        {text("PROXY TCP6 2001:db8::5 2001:db8::1 4000 21\r\n"), {30}, "NOOP\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.hdr));
        tcp_pair p;
        net nc = sock_net(p, 1000);
        std::thread t([&] {
            size_t from = 0;
            std::vector<size_t> ends = c.cuts;
            // The full size closes the list of cuts. For the 52-byte header, cuts at 5, 14, 16 and
            // 30 give pieces of 5, 9, 2, 14 and 22 bytes.
            ends.push_back(c.hdr.size());
            for (size_t to : ends) {
                std::string piece(c.hdr.begin() + static_cast<long>(from), c.hdr.begin() + static_cast<long>(to));
                write_all(p.peer, to == c.hdr.size() ? piece + c.tail : piece);
                from = to;
                // The pause gives the reader time to meet each piece by itself; without it the
                // pieces could pile up in the socket and be read as one.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            write_all(p.peer, "NOOP\r\n");
        });
        proxy_hdr h{};
        // This must not be an ASSERT: leaving the test before the join would destroy a running
        // std::thread, which ends the whole program.
        EXPECT_EQ(proxy_hdr_read(&nc, PROXY_HDR_ANY, 10000, &h), static_cast<int>(c.hdr.size()));
        t.join();
        expect_src(h, "2001:db8::5", 4000);
        // The thread sends one NOOP line after the header in each case. The case with a tail has
        // another before it, so there both lines must still be in the stream, 12 bytes in all.
        const std::string want = c.tail + "NOOP\r\n";
        EXPECT_EQ(rest_of(&nc, want.size()), want);
    }
}

TEST(ProxyHdrRead, MissingWrongOrCutHeaders) {
    {   // nothing comes: the time-out, and no longer
        tcp_pair p;
        net nc = sock_net(p, 5000);
        proxy_hdr h{};
        const int64_t t0 = now_ms();
        EXPECT_EQ(proxy_hdr_read(&nc, PROXY_HDR_ANY, 200, &h), PROXY_HDR_NONE);
        const int64_t spent = now_ms() - t0;
        // The bounds tell the two time-outs apart: the call is given 200 ms and the stream has
        // 5000. The lower one sits a little under 200 to leave room for timer granularity.
        EXPECT_GE(spent, 150);
        EXPECT_LT(spent, 4000);
    }
    {   // a client that speaks first is refused at its first byte
        tcp_pair p;
        net nc = sock_net(p, 5000);
        p.send_peer("USER anonymous\r\n");
        proxy_hdr h{};
        EXPECT_EQ(proxy_hdr_read(&nc, PROXY_HDR_ANY, 5000, &h), PROXY_HDR_BAD);
    }
    {   // a version 2 header longer than the reader takes
        tcp_pair p;
        net nc = sock_net(p, 5000);
        // The length field announces PROXY_HDR_READ_MAX bytes, which with the fixed 16 goes past
        // that figure, but only the 12 bytes of kInet follow. The reader therefore has to refuse
        // on the length alone; if it waited for the rest, it would run into the 5 second time-out
        // and fail the time check below.
        const bytes big = v2(0x21, 0x11, kInet, static_cast<int>(PROXY_HDR_READ_MAX));
        p.send_peer(std::string(big.begin(), big.end()));
        proxy_hdr h{};
        const int64_t t0 = now_ms();
        EXPECT_EQ(proxy_hdr_read(&nc, PROXY_HDR_ANY, 5000, &h), PROXY_HDR_BAD);
        EXPECT_LT(now_ms() - t0, 4000);
    }
    {   // the peer goes away in the middle
        tcp_pair p;
        net nc = sock_net(p, 5000);
        p.send_peer("PROXY TCP4 192.0.2.7 ");
        // What was sent is a valid start, so the result is NONE, the same as for silence, and not
        // BAD.
        p.close_peer();
        proxy_hdr h{};
        EXPECT_EQ(proxy_hdr_read(&nc, PROXY_HDR_ANY, 5000, &h), PROXY_HDR_NONE);
    }
    {   // a header of a version not accepted
        tcp_pair p;
        net nc = sock_net(p, 5000);
        p.send_peer("PROXY TCP4 192.0.2.7 10.0.0.1 1 21\r\n");
        proxy_hdr h{};
        // The line itself is well formed; only the versions argument makes it BAD, which shows
        // that the reader applies the same restriction as the parser.
        EXPECT_EQ(proxy_hdr_read(&nc, PROXY_HDR_V2, 5000, &h), PROXY_HDR_BAD);
    }
}
