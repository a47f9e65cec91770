// Standard Base64 with "=" padding.
#include "libpal/hash/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int base64_encode(const void* data, size_t len, char* out, size_t size) {
    size_t need = base64_encoded_len(len);
    // The extra byte is for the terminator. On failure a non-empty buffer still receives an empty
    // text.
    if (!out || size < need + 1) {
        if (out && size) out[0] = '\0';
        return -1;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        // Three bytes form a 24-bit group, with missing ones left as zero bits. The single byte
        // 0x4D gives 0x4D0000, whose first two sextets are 19 and 16, hence "TQ==".
        uint32_t v = uint32_t{p[i]} << 16;
        if (i + 1 < len) v |= uint32_t{p[i + 1]} << 8;
        if (i + 2 < len) v |= p[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

int base64_decode(const char* text, uint8_t* out, size_t size) {
    if (!text) return 0;
    uint32_t acc = 0;
    int bits = 0;
    size_t o = 0;
    for (const char* p = text; *p && *p != '='; ++p) {
        if (*p == ' ' || *p == '\r' || *p == '\n' || *p == '\t') continue;
        int v = value_of(*p);
        if (v < 0) return -1;
        // Bits already written drop off the top of the unsigned accumulator; only the lowest bits
        // count. "TQ" collects 12 bits, yields 0x4D and leaves 4 unused.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (o < size && out) out[o] = static_cast<uint8_t>(acc >> bits);
            ++o;
        }
    }
    // o also counts bytes that did not fit, so the result is capped at size.
    return static_cast<int>(o < size ? o : size);
}
