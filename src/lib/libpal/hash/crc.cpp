// Table-free CRCs; the inputs here are short (packets, tags, small files).
#include "libpal/hash/crc.h"

// Feeding the previous result back in continues the checksum, so two calls over the halves of a
// buffer equal one call over the whole. A zero length returns crc unchanged.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        // The subtraction yields all ones when the low bit is set and zero otherwise, which
        // applies the polynomial without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint16_t crc16(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint16_t crc = 0xffff;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// The single byte 0x01 shifts up to 0x80 after seven rounds, and the eighth gives 0x07.
uint8_t crc8(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint8_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}
