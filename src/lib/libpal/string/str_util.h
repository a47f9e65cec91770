// Text helpers: bounded copy, append and formatting ("cut, never overflow"),
// trimming, the dump quoting rule, byte sizes with unit and duration texts.
//
// Thread safety: reentrant; every function works on the caller's buffers.
#ifndef ZELD_LIBPAL_STRING_STR_UTIL_H
#define ZELD_LIBPAL_STRING_STR_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Copies src into dst (size bytes), cut and always NUL-terminated when
// size > 0. Returns strlen(src): a result >= size means the text was cut.
// A null src copies the empty text.
size_t str_lcpy(char* dst, const char* src, size_t size);
// The same for a view (which need not be terminated); returns src.size().
// The one cut copy into a fixed buffer.
size_t str_lcpy(char* dst, std::string_view src, size_t size);

// Appends src to the text in dst, cut and terminated. Returns the length the
// whole text would have had; >= size means it was cut.
size_t str_lcat(char* dst, const char* src, size_t size);

// snprintf that returns the length actually written (0..size-1), never the
// length the text would have had; negative only on a format error.
int str_snprintf(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Appends formatted text at *pos (kept <= size-1) and advances *pos by what
// was written. Returns 0, or -1 when the text was cut.
int str_appendf(char* buf, size_t size, size_t* pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// Removes leading and trailing blanks, tabs, CR and LF in place. Returns s.
char* str_trim(char* s);
char* str_rtrim(char* s);

// The text without the blanks and tabs at both of its ends.
std::string_view str_trim_blanks(std::string_view s);

// The entries of a setting's list, separated by ';' or ',': each without
// the blanks and tabs around it, empty entries left out, in their order.
// Views into `list`.
std::vector<std::string_view> str_list_items(std::string_view list);

// Dump quoting rule: null or empty -> '' ; a text holding a blank, a tab or
// ';' that does not begin with a single quote -> wrapped in single quotes;
// anything else unchanged. The buffer form cuts at size and returns out.
std::string str_dump_quote(const char* s);
const char* str_dump_quote(const char* s, char* out, size_t size);

// Byte size with unit: "2M" 2097152, "1.5K" 1536, "2MB" 2000000. Single
// letters are powers of 1024 (c 1, w 2, b 512, k/K, M, G, T, P), the "B"
// forms (kB, KB, MB, GB, TB, PB; also kD, KD, MD, GD) powers of 1000; up to
// three trailing letters are units, each unit of the list at most once and
// in the list's order ("2kM" is 2*1024*1048576). A null text, or one that
// begins with white space or a sign, reads as 0; an unknown unit reads as 0;
// more than three trailing letters read as a number alone. The integer part
// is exact; a result too large for 64 bits reads as UINT64_MAX.
uint64_t str_size_parse(const char* text);

// Duration text of a number of seconds: "%d day%s " when >= 1 day, then
// "%d hour%s " when the rest >= 1 hour, then "%d minute%s" (and stop) when
// the rest >= 1 minute, else "%0.3f second%s". Plural "s" from 2 on (for
// seconds: above 1). Returns out.
char* str_duration(double seconds, char* out, size_t size);

// The safe form of text that came from a client, a file or the network, for
// a log record or a log file: every byte below 0x20, the byte 0x7f, every
// byte that is not part of a well-formed UTF-8 character, and the bytes of
// a C1 control character (U+0080 to U+009F) are written as "\xNN" (two
// lower-case hexadecimal digits); everything else is copied. A backslash
// stays as it is, so the form is idempotent: a text in it is left unchanged.
// Appends to the text in out (size bytes) at *pos, cut before an escape or
// a character that does not fit, always terminated. Returns true when all of
// `in` fit.
bool str_escape_append(char* out, size_t size, size_t* pos, std::string_view in);
std::string str_escape(std::string_view in);
// The length of the longest start of `in` that the rule leaves unchanged.
size_t str_escape_clean_len(std::string_view in);

#endif  // ZELD_LIBPAL_STRING_STR_UTIL_H
