// Network packets of the binary record log: a record wrapped with the
// sender's identity, a length, a CRC-8 and optionally scrambled with RC4
// under a 16-byte key shared by sender and receiver (a build setting).
//
// Layout (numbers in the byte order given by flag bit 0):
//   0 "bsv"  3 flags  4 length(u16)  6 packet type(u16)=5  8 sid(u64)
//   16 bid(u64)  24 stime(u64)  32 ver_id(u32)  36 app_id(u16)  38 os_id(u8)
//   39 arch_id(u8)  40 type_id(u16)  42 host name and zero byte, then the
//   record byte for byte; last byte the CRC-8 over bytes 3..length-2.
// With flag bit 2 every byte from offset 4 on is scrambled.
//
// Thread safety: packing and parsing are reentrant; the scramble switch is
// an atomic.
#ifndef ZELD_LIBBSV_BSV_NET_H
#define ZELD_LIBBSV_BSV_NET_H

#include <cstddef>
#include <cstdint>

constexpr size_t BSV_NET_HEAD_SIZE = 42;
constexpr size_t BSV_NET_BODY_MAX = 1430;    // host name and record
constexpr size_t BSV_NET_PACKET_MAX = 1472;  // largest packet, CRC byte included
constexpr size_t BSV_NET_KEY_SIZE = 16;

constexpr uint8_t BSV_NET_FLAG_BE = 0x01;
constexpr uint8_t BSV_NET_FLAG_CRC = 0x02;
constexpr uint8_t BSV_NET_FLAG_RC4 = 0x04;
constexpr uint8_t BSV_NET_FLAG_LIMIT = 16;  // flags from here on: unsupported version

// Switches the scrambled form of the packets made by bsv_pack_net.
void bsv_net_set_scramble(int on);
[[nodiscard]] int bsv_net_get_scramble();

// Builds a packet around a record of type type_id (0: the "log" type, 1)
// into pkt (size bytes; at most BSV_NET_PACKET_MAX are used). Host name and
// record together are cut to fit, the record's last byte then zero. Returns
// the packet length, or -1 (bad arguments, packet too large).
[[nodiscard]] int bsv_pack_net(uint8_t* pkt, size_t size, int type_id, const void* rec, size_t len);

// Checks a received packet of n bytes (unscrambling it in place first when
// it is scrambled). Returns its packet type, or -1 after a trace record
// naming the fault (short, bad magic, unsupported version, CRC, length).
[[nodiscard]] int bsv_parse_net_type(uint8_t* pkt, size_t n);

// The parts of a packet that passed bsv_parse_net_type.
struct bsv_net_info {
    int packet_type;
    int big_endian;
    uint64_t sid, bid, stime;
    uint32_t ver_id;
    uint16_t app_id;
    uint8_t os_id, arch_id;
    uint16_t type_id;
    const char* hostname;  // points into the packet
    const uint8_t* data;   // the carried record
    size_t data_len;
};
// bsv_parse_net_type, then the header fields, host name and record. 0 or -1.
[[nodiscard]] int bsv_parse_net(uint8_t* pkt, size_t n, bsv_net_info* out);

#endif  // ZELD_LIBBSV_BSV_NET_H
