// AES-GCM (128- and 256-bit keys, 96-bit nonces, 128-bit tags) on the
// processor's AES and carry-less multiply instructions, for the record layer
// of established TLS 1.2 sessions. Eight blocks go through the cipher at a
// time and their hash is folded with one reduction, which moves data about
// ten times as fast as the TLS library's one-block-at-a-time GCM.
//
// Only usable where gcm_hw() is true (x86-64 with AES-NI, PCLMULQDQ, SSSE3
// and SSE4.1); the TLS session keeps the library's own record layer
// elsewhere. The instructions run in constant time; the tag comparison too.
//
// Thread safety: a context is read-only after gcm_init, so one context may
// seal or open on several threads at once.
#ifndef ZELD_LIBSSL_SSL_GCM_H
#define ZELD_LIBSSL_SSL_GCM_H

#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t GCM_IV_LEN = 12;
constexpr size_t GCM_TAG_LEN = 16;

// The expanded key and the powers H^1..H^8 of the hash key, as the
// instructions want them.
struct gcm_ctx {
    alignas(16) unsigned char rk[15 * 16];
    alignas(16) unsigned char hpow[8 * 16];
    int rounds;
};

// Whether this processor has the instructions.
bool gcm_hw();

// Sets up `ctx` for a 16- or 32-byte key. False for another length or
// without the instructions.
bool gcm_init(gcm_ctx* ctx, std::span<const unsigned char> key);

// Clears the key material.
void gcm_wipe(gcm_ctx* ctx);

// Encrypts `in` into `out` (in.size() bytes; `out` may be in.data()) and
// writes the tag over the additional data and the cipher text.
void gcm_seal(const gcm_ctx* ctx, std::span<const unsigned char, GCM_IV_LEN> iv, std::span<const unsigned char> aad,
              std::span<const unsigned char> in, unsigned char* out, std::span<unsigned char, GCM_TAG_LEN> tag);

// Checks `tag` and decrypts `in` into `out` (in.size() bytes; `out` may be
// in.data()). False when the tag does not match: `out` is then zeroed.
bool gcm_open(const gcm_ctx* ctx, std::span<const unsigned char, GCM_IV_LEN> iv, std::span<const unsigned char> aad,
              std::span<const unsigned char> in, unsigned char* out, std::span<const unsigned char, GCM_TAG_LEN> tag);

#endif  // ZELD_LIBSSL_SSL_GCM_H
