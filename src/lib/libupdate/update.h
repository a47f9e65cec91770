// Version check: a published version description (INI text with
// "update:ver" and "update:crc") fetched over HTTP, checked and compared.
//
// The description carries the CRC-32 (as zlib's) of its own text from the
// first byte through its last "=", as lowercase hexadecimal without leading
// zeros; so "crc" must be the last key with a value and its own value is not
// covered.
//
// Version numbers: a text of one to four decimal parts separated by "."
// becomes a 64-bit number, the first part in the top 16 bits; a part above
// 65535 counts as 65535. No parts, more than four parts or a first part of 0
// give 0.
//
// Thread safety: reentrant.
#ifndef ZELD_LIBUPDATE_UPDATE_H
#define ZELD_LIBUPDATE_UPDATE_H

#include <cstddef>
#include <cstdint>

// Fetches the description at url (http or https, time-out in ms) and copies
// its version into out (cut to size). stability_sec is accepted and not
// used. 0 when a version was obtained, 1 on any failure (logged).
[[nodiscard]] int update_get_new_ver(const char* url, int timeout, int stability_sec, char* out, size_t size);

// The checks of update_get_new_ver on a body of len bytes: INI text, a CRC
// that matches, a version. 0 with the version in out, or 1 (logged).
[[nodiscard]] int update_parse_ver(const char* body, size_t len, char* out, size_t size);

// The version number of a text (see above).
uint64_t str_ver_num(const char* ver);

// 1 when a's number is greater than b's, 0 when equal, -1 when smaller.
[[nodiscard]] int str_ver_cmp(const char* a, const char* b);

#endif  // ZELD_LIBUPDATE_UPDATE_H
