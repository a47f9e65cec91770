// Packing and checking network packets of the binary record log.
#include "libbsv/bsv_net.h"

#include <atomic>
#include <cstring>

#include "libbsv/bsv_value.h"
#include "liblog/log2.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/rc4.h"
#include "libpal/os/os_proc.h"
#include "libpal/tframe/app_frame.h"

#ifndef ZELD_BSV_NET_KEY
#error "ZELD_BSV_NET_KEY (32 hexadecimal digits) must be set by the build"
#endif

namespace {

// Wraps a record into a network packet and takes such packets apart again. Packing fills a fixed
// header from the host's system information, appends host name and record, then length, CRC and
// finally the optional RC4 pass, so parsing undoes these steps in reverse: unscramble, check the
// CRC, compare the length, read the fields. The key is parsed from a build setting at compile
// time, so a malformed one stops the build. The scramble switch is the one piece of changeable
// state here; it affects packing only, since a receiver goes by the packet's own flags.
constexpr int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

struct net_key {
    uint8_t b[BSV_NET_KEY_SIZE];
};

// Turns each pair of digits into one byte, high digit first: "a3" gives 10 * 16 + 3 = 163. It does
// no checking itself and relies on key_ok having accepted the text.
constexpr net_key parse_key(const char* text) {
    net_key k{};
    for (size_t i = 0; i < BSV_NET_KEY_SIZE; ++i)
        k.b[i] = static_cast<uint8_t>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
    return k;
}

constexpr bool key_ok(const char* text) {
    size_t n = 0;
    for (; text[n]; ++n)
        if (hex_digit(text[n]) < 0) return false;
    return n == 2 * BSV_NET_KEY_SIZE;
}

static_assert(key_ok(ZELD_BSV_NET_KEY), "ZELD_BSV_NET_KEY must be 32 hexadecimal digits");
constexpr net_key KEY = parse_key(ZELD_BSV_NET_KEY);

std::atomic<int> g_scramble{0};

// Numbers of a packet are written in the host's byte order.
void put_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Reads a number in the packet's byte order.
uint64_t get_num(const uint8_t* p, size_t width, bool big) {
    // Works byte by byte, so neither the host's byte order nor the alignment of p matters. Bytes
    // 01 02 give 0x0102 = 258 when big is set, otherwise 0x0201 = 513.
    uint64_t v = 0;
    if (big)
        for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    else
        for (size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// RC4 XORs a key stream onto the data, so the same call scrambles and restores. The first four
// bytes stay readable because the receiver needs the flags to know whether to unscramble.
void scramble(uint8_t* pkt, size_t n) {
    if (n > 4) rc4_crypt_once(KEY.b, sizeof KEY.b, pkt + 4, n - 4);
}

}  // namespace

void bsv_net_set_scramble(int on) { g_scramble.store(on ? 1 : 0); }
int bsv_net_get_scramble() { return g_scramble.load(); }

int bsv_pack_net(uint8_t* pkt, size_t size, int type_id, const void* rec, size_t len) {
    if (!pkt || !rec || len == 0 || type_id < 0 || type_id > 0xffff) return -1;
    if (size > BSV_NET_PACKET_MAX) size = BSV_NET_PACKET_MAX;
    if (size < BSV_NET_HEAD_SIZE + 2) return -1;
    if (type_id == 0) type_id = BSV_TYPE_LOG;

    // Read once per packet: the flag byte and the RC4 step below must agree even if another thread
    // flips the switch meanwhile.
    const bool scr = g_scramble.load() != 0;
    const uint8_t flags = static_cast<uint8_t>(BSV_NET_FLAG_CRC | (scr ? BSV_NET_FLAG_RC4 : 0) |
                                               (bsv_type_get_os_endian() ? BSV_NET_FLAG_BE : 0));
    const os_sys_info* si = os_sys_info_get();
    std::memcpy(pkt, "bsv", 3);
    pkt[3] = flags;
    // Placeholder; the length is known only after the body has been placed.
    put_u16(pkt + 4, 0);
    put_u16(pkt + 6, static_cast<uint16_t>(bsv_type_get_os_endian() ? BSV_TYPE_NET_BE : BSV_TYPE_NET));
    // From offset 8 on the bytes follow BSV_SCHEMA_NET field for field, so a change of order or
    // width here must be made in that schema and in bsv_parse_net too.
    put_u64(pkt + 8, si->sid);
    put_u64(pkt + 16, si->bid);
    put_u64(pkt + 24, static_cast<uint64_t>(si->stime));
    put_u32(pkt + 32, g_app.app_ver_num);
    put_u16(pkt + 36, 0);  // the application-number table lists other programs only
    pkt[38] = si->os_id;
    pkt[39] = si->arch_id;
    put_u16(pkt + 40, static_cast<uint16_t>(type_id));

    // Host name and record share the body; the CRC byte is kept out of it so
    // that the largest packet still fits.
    size_t body = BSV_NET_BODY_MAX - 1;
    // With size 100 and host "none", body is 57 and the record starts at 47, leaving room for 52
    // bytes. A 60-byte record is cut to those 52, byte 98 becomes zero, the CRC goes to 99 and the
    // length is 100.
    if (body > size - BSV_NET_HEAD_SIZE - 1) body = size - BSV_NET_HEAD_SIZE - 1;
    size_t pos = BSV_NET_HEAD_SIZE;
    const char* host = si->hostname[0] ? si->hostname : "none";
    size_t hlen = strnlen(host, OS_HOSTNAME_SIZE - 1);
    if (hlen + 2 > body) return -1;  // no room for a record byte
    std::memcpy(pkt + pos, host, hlen);
    pkt[pos + hlen] = 0;
    pos += hlen + 1;
    const size_t room = BSV_NET_HEAD_SIZE + body - pos;
    if (len <= room) {
        std::memcpy(pkt + pos, rec, len);
        pos += len;
    } else {
        std::memcpy(pkt + pos, rec, room);
        pos += room;
        pkt[pos - 1] = 0;  // the last string, cut, keeps its zero byte
    }

    if (pos > BSV_NET_PACKET_MAX - 1) return -1;
    // Must precede the CRC, which covers the length field; the + 1 counts the CRC byte itself.
    put_u16(pkt + 4, static_cast<uint16_t>(pos + 1));
    pkt[pos] = crc8(pkt + 3, pos - 3);
    ++pos;
    if (scr) scramble(pkt, pos);
    return static_cast<int>(pos);
}

// Run this once per received packet: the RC4 flag stays set after unscrambling, so a second call
// would scramble the bytes again. For the same reason bsv_parse_net needs the packet as it was
// received.
int bsv_parse_net_type(uint8_t* pkt, size_t n) {
    if (!pkt || n < 16) {
        ZL_LOG(LOG2_DBG, "bsv", "len=%d error: len<16 \n", static_cast<int>(n));
        return -1;
    }
    if (std::memcmp(pkt, "bsv", 3) != 0) {
        ZL_LOG(LOG2_DBG, "bsv", "magic 0x%x-0x%x-0x%x error\n", pkt[0], pkt[1], pkt[2]);
        return -1;
    }
    const uint8_t flags = pkt[3];
    if (flags >= BSV_NET_FLAG_LIMIT) {
        ZL_LOG(LOG2_DBG, "bsv", "ver=%d not supportd\n", flags);
        return -1;
    }
    // Comes before the CRC test because the sender computed the CRC over the plain bytes and then
    // scrambled it along with them.
    if (flags & BSV_NET_FLAG_RC4) scramble(pkt, n);
    if ((flags & BSV_NET_FLAG_CRC) && crc8(pkt + 3, n - 4) != pkt[n - 1]) {
        ZL_LOG(LOG2_DBG, "bsv", "crc check failed\n");
        return -1;
    }
    const bool big = flags & BSV_NET_FLAG_BE;
    const auto dlen = static_cast<size_t>(get_num(pkt + 4, 2, big));
    if (dlen != n) {
        ZL_LOG(LOG2_DBG, "bsv", "len=%d dlen=%d endian=%d error: len!=dlen\n", static_cast<int>(n),
               static_cast<int>(dlen), big ? 1 : 0);
        return -1;
    }
    return static_cast<int>(get_num(pkt + 6, 2, big));
}

int bsv_parse_net(uint8_t* pkt, size_t n, bsv_net_info* out) {
    if (!out) return -1;
    const int type = bsv_parse_net_type(pkt, n);
    if (type < 0) return -1;
    const bool big = pkt[3] & BSV_NET_FLAG_BE;
    // Leaves the CRC byte out, so that it can neither end the host name nor count as record data.
    const size_t end = (pkt[3] & BSV_NET_FLAG_CRC) ? n - 1 : n;
    if (end <= BSV_NET_HEAD_SIZE) return -1;
    const void* z = std::memchr(pkt + BSV_NET_HEAD_SIZE, 0, end - BSV_NET_HEAD_SIZE);
    if (!z) return -1;
    *out = bsv_net_info{};
    out->packet_type = type;
    out->big_endian = big ? 1 : 0;
    out->sid = get_num(pkt + 8, 8, big);
    out->bid = get_num(pkt + 16, 8, big);
    out->stime = get_num(pkt + 24, 8, big);
    out->ver_id = static_cast<uint32_t>(get_num(pkt + 32, 4, big));
    out->app_id = static_cast<uint16_t>(get_num(pkt + 36, 2, big));
    out->os_id = pkt[38];
    out->arch_id = pkt[39];
    out->type_id = static_cast<uint16_t>(get_num(pkt + 40, 2, big));
    // Host name and record are not copied; both pointers last only as long as the caller's packet
    // buffer. data_len is 0 when the host name's zero byte is the last one before end.
    out->hostname = reinterpret_cast<const char*>(pkt + BSV_NET_HEAD_SIZE);
    out->data = static_cast<const uint8_t*>(z) + 1;
    out->data_len = end - static_cast<size_t>(out->data - pkt);
    return 0;
}
