// SHA-1 (FIPS 180-1) over 64-byte blocks.
#include "libpal/hash/sha1.h"

#include <cstring>

namespace {

// n must stay within 1 to 31, since a shift by 32 is undefined; the callers here use 1, 5 and 30.
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Folds one 64-byte block into the five state words. All additions wrap modulo 2^32, as the
// algorithm requires.
void transform(uint32_t st[5], const uint8_t b[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t{b[4 * i]} << 24) | (uint32_t{b[4 * i + 1]} << 16) | (uint32_t{b[4 * i + 2]} << 8) |
               uint32_t{b[4 * i + 3]};
    // Stretches the 16 big-endian input words to 80, one for each round below.
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = st[0], bb = st[1], c = st[2], d = st[3], e = st[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (bb & c) | (~bb & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = bb ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (bb & c) | (bb & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = bb ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(bb, 30);
        bb = a;
        a = t;
    }
    st[0] += a;
    st[1] += bb;
    st[2] += c;
    st[3] += d;
    st[4] += e;
}

}  // namespace

void sha1_init(sha1_ctx* c) {
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
    c->state[4] = 0xc3d2e1f0;
    c->bits = 0;
    c->used = 0;
}

// Input may arrive in pieces of any size. Bytes collect in the block until 64 are there, so used
// is below 64 again on return.
void sha1_update(sha1_ctx* c, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    c->bits += static_cast<uint64_t>(len) * 8;
    while (len > 0) {
        size_t n = 64 - c->used;
        if (n > len) n = len;
        std::memcpy(c->block + c->used, p, n);
        c->used += n;
        p += n;
        len -= n;
        if (c->used == 64) {
            transform(c->state, c->block);
            c->used = 0;
        }
    }
}

void sha1_final(sha1_ctx* c, uint8_t out[SHA1_DIGEST_SIZE]) {
    // Taken before padding, because the sha1_update calls below add to the bit count too.
    uint64_t bits = c->bits;
    uint8_t pad = 0x80;
    sha1_update(c, &pad, 1);
    // Zeros run up to offset 56, leaving room for the 8 length bytes. A 3-byte message gets 52
    // zeros; a 60-byte one fills its block with 3, then needs 56 more in a second block.
    uint8_t zero = 0;
    while (c->used != 56) sha1_update(c, &zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // Brings the block to exactly 64 bytes, which triggers the last transform before the state is
    // read.
    sha1_update(c, len, 8);
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<uint8_t>(c->state[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(c->state[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(c->state[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(c->state[i]);
    }
    // The context needs sha1_init before it can be used again.
    std::memset(c, 0, sizeof *c);
}

void sha1(const void* data, size_t len, uint8_t out[SHA1_DIGEST_SIZE]) {
    sha1_ctx c;
    sha1_init(&c);
    sha1_update(&c, data, len);
    sha1_final(&c, out);
}
