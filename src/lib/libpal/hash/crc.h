// Checksums: CRC-32 (IEEE 802.3, as zlib), CRC-16 (CCITT, for short tags)
// and CRC-8 (polynomial 0x07, initial 0, no reflection, no final XOR).
//
// Thread safety: reentrant.
#ifndef ZELD_LIBPAL_HASH_CRC_H
#define ZELD_LIBPAL_HASH_CRC_H

#include <cstddef>
#include <cstdint>

// CRC-32 continuing from crc (start with 0).
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
inline uint32_t crc32(const void* data, size_t len) { return crc32_update(0, data, len); }

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xffff).
uint16_t crc16(const void* data, size_t len);

uint8_t crc8(const void* data, size_t len);

#endif  // ZELD_LIBPAL_HASH_CRC_H
