// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding).
//
// Thread safety: reentrant.
#ifndef ZELD_LIBPAL_HASH_BASE64_H
#define ZELD_LIBPAL_HASH_BASE64_H

#include <cstddef>
#include <cstdint>

// Length of the encoding of n bytes (without the NUL).
constexpr size_t base64_encoded_len(size_t n) { return (n + 2) / 3 * 4; }

// Encodes len bytes into out as a NUL-terminated text. Returns the text
// length, or -1 when out (size bytes) cannot hold it and the NUL (out is then
// the empty text when size > 0).
[[nodiscard]] int base64_encode(const void* data, size_t len, char* out, size_t size);

// Decodes a text (stops at the first "=" or at the end; blanks, CR and LF
// are skipped). Returns the number of bytes written, or -1 on a character
// outside the alphabet. Output beyond size bytes is cut.
[[nodiscard]] int base64_decode(const char* text, uint8_t* out, size_t size);

#endif  // ZELD_LIBPAL_HASH_BASE64_H
