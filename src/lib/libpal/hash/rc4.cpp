/*
 * Keys a 256-byte permutation and XORs its key stream over a buffer in place, so the same
 * operation encrypts and decrypts. Both ends must start from the same key and stay at the same
 * stream position.
 */
#include "libpal/hash/rc4.h"

#include <utility>

void rc4_init(rc4_ctx* c, const void* key, size_t key_len) {
    for (int k = 0; k < 256; ++k) c->s[k] = static_cast<uint8_t>(k);
    c->i = c->j = 0;
    // Also keeps the modulo below from dividing by zero.
    if (key_len == 0) return;
    if (key_len > 256) key_len = 256;
    const auto* kp = static_cast<const uint8_t*>(key);
    uint8_t j = 0;
    for (size_t k = 0; k < 256; ++k) {
        j = static_cast<uint8_t>(j + c->s[k] + kp[k % key_len]);
        std::swap(c->s[k], c->s[j]);
    }
}

void rc4_crypt(rc4_ctx* c, void* data, size_t len) {
    auto* p = static_cast<uint8_t*>(data);
    uint8_t i = c->i, j = c->j;
    for (size_t n = 0; n < len; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + c->s[i]);
        std::swap(c->s[i], c->s[j]);
        p[n] ^= c->s[static_cast<uint8_t>(c->s[i] + c->s[j])];
    }
    // Saving both indices lets the next call continue the key stream.
    c->i = i;
    c->j = j;
}

void rc4_crypt_once(const void* key, size_t key_len, void* data, size_t len) {
    rc4_ctx c;
    rc4_init(&c, key, key_len);
    rc4_crypt(&c, data, len);
}
