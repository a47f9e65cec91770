// RC4 stream cipher, used only to scramble binary log packets on the wire
// (a shared-key obfuscation, not a protection of secrets).
//
// Thread safety: a context belongs to one thread; rc4_crypt_once is
// reentrant.
#ifndef ZELD_LIBPAL_HASH_RC4_H
#define ZELD_LIBPAL_HASH_RC4_H

#include <cstddef>
#include <cstdint>

struct rc4_ctx {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};

// Keys the context (key length 1 to 256 bytes; a longer key uses its first
// 256 bytes, an empty key leaves the identity permutation).
void rc4_init(rc4_ctx* c, const void* key, size_t key_len);
// XORs len bytes of data with the next bytes of the key stream, in place.
void rc4_crypt(rc4_ctx* c, void* data, size_t len);
// Keys a fresh context and runs it over one buffer.
void rc4_crypt_once(const void* key, size_t key_len, void* data, size_t len);

#endif  // ZELD_LIBPAL_HASH_RC4_H
