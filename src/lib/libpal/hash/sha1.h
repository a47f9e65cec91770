// SHA-1 digests.
//
// Thread safety: a context belongs to one thread; sha1() is reentrant.
#ifndef ZELD_LIBPAL_HASH_SHA1_H
#define ZELD_LIBPAL_HASH_SHA1_H

#include <cstddef>
#include <cstdint>

constexpr size_t SHA1_DIGEST_SIZE = 20;

struct sha1_ctx {
    uint32_t state[5];
    uint64_t bits;
    uint8_t block[64];
    size_t used;
};

void sha1_init(sha1_ctx* c);
void sha1_update(sha1_ctx* c, const void* data, size_t len);
void sha1_final(sha1_ctx* c, uint8_t out[SHA1_DIGEST_SIZE]);

// Digest of one buffer.
void sha1(const void* data, size_t len, uint8_t out[SHA1_DIGEST_SIZE]);

#endif  // ZELD_LIBPAL_HASH_SHA1_H
