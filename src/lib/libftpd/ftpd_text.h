// A writer of reply and listing lines into a fixed buffer: the pieces go in
// as they come, numbers without a format string.
#ifndef ZELD_LIBFTPD_FTPD_TEXT_H
#define ZELD_LIBFTPD_FTPD_TEXT_H

#include <charconv>
#include <cstddef>
#include <cstring>

// Appends to a fixed buffer; `ok` turns false (and stays) once a piece does
// not fit, with room for the terminating NUL kept.
struct ftp_text_writer {
    char* p;
    size_t left;  // bytes that may still be written, the NUL not counted
    bool ok = true;

    void put(const char* s, size_t n) {
        if (!ok || n > left) {
            ok = false;
            return;
        }
        memcpy(p, s, n);
        p += n;
        left -= n;
    }
    void str(const char* s) { put(s, strlen(s)); }
    void pad(size_t n) {
        static constexpr char spaces[] = "        ";
        while (ok && n > 0) {
            size_t k = n < 8 ? n : 8;
            put(spaces, k);
            n -= k;
        }
    }
    // A number in `base`.
    template <typename T>
    void num(T v, int base) {
        char t[24];
        put(t, static_cast<size_t>(std::to_chars(t, t + sizeof t, v, base).ptr - t));
    }
    // A decimal number at least `width` wide: padded on the left
    // (right-aligned) or on the right (left-aligned).
    template <typename T>
    void num(T v, size_t width, bool left_align) {
        char t[24];
        size_t n = static_cast<size_t>(std::to_chars(t, t + sizeof t, v).ptr - t);
        if (!left_align && n < width) pad(width - n);
        put(t, n);
        if (left_align && n < width) pad(width - n);
    }
};

#endif  // ZELD_LIBFTPD_FTPD_TEXT_H
