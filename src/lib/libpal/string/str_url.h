// The URL grammar of the system and its query helpers.
//
// Every endpoint (listener, outbound connection, pipe, proxy, log output,
// mount source) is named by a URL-like text: "scheme://user:password@host:
// port/path?query#fragment", or a plain path ("file" scheme). The parser
// never rejects a text; missing parts come back as empty strings and each
// consumer checks what it needs.
//
// Passwords in URLs are secrets: no function here writes one into a log line
// or an error text; str_url_hide_password gives a text fit for logging.
//
// Thread safety: no shared state; records and buffers belong to the caller.
#ifndef ZELD_LIBPAL_STRING_STR_URL_H
#define ZELD_LIBPAL_STRING_STR_URL_H

#include <cstddef>
#include <cstdint>

// Size of the parse buffer and of URL texts edited in place, NUL included.
constexpr size_t STR_URL_BUFF_SIZE = 8192;
// Size of the path buffer of url_get_path.
constexpr size_t STR_URL_PATH_SIZE = 4096;

// A parsed URL; every text points into `buffer` and is never null after a
// parse.
struct str_url {
    const char* scheme;    // before "://"; "file" when there is none
    const char* user;      // empty when absent
    const char* password;  // empty when absent
    const char* host;      // without brackets
    uint16_t port;         // 0 when absent
    const char* path;      // "/" at least when an authority was present
    const char* query;     // without the "?"
    const char* fragment;  // without the "#"
    char* buffer;          // the caller's STR_URL_BUFF_SIZE-byte buffer
};

// Clears `url` and `buffer` (STR_URL_BUFF_SIZE bytes) and parses `text` (a
// null text parses as empty). Returns 0; -1 only for null arguments.
[[nodiscard]] int str_url_parse(str_url* url, char* buffer, const char* text);
// The parser itself (no clearing); texts beyond the buffer's end are dropped.
[[nodiscard]] int url_parser_imp(str_url* url, char* buffer, const char* text);

// Copies `text` into `out` with the password of an authority part replaced by
// "***" (cut to `size`). Returns `out`, so that it can go straight into a log
// call.
const char* str_url_hide_password(const char* text, char* out, size_t size);

// The value of `key` in the query of `text` (after the first "?", or the
// whole text when it has none), percent-decoded and cut to `size`. When the
// key is absent `out` receives `def` (empty for null). Returns 0 found, -1
// absent.
[[nodiscard]] int url_get_query(const char* text, const char* key, const char* def, char* out, size_t size);
// The value parsed as a decimal integer; `def` when absent or empty.
[[nodiscard]] int64_t url_get_query_int(const char* text, const char* key, int64_t def);

// The same lookup on a bare query text, decoded straight into `out`: when the
// encoded value does not fit, logs "len<=bsize" and yields an empty value.
// Returns 0 found, -1 absent (out emptied).
[[nodiscard]] int url_query_get(const char* query, const char* key, char* out, size_t size);

// Percent-decodes one query value `text` by the rules of url_get_query into
// `out`, cut to `size`. Returns the decoded length (before the cut), or -1
// for null arguments.
[[nodiscard]] int url_decode_arg(const char* text, char* out, size_t size);

// Copies the path of the URL `text` into `out` (cut to `size`). Returns 0, or
// -1 when the parsed path is empty.
[[nodiscard]] int url_get_path(const char* text, char* out, size_t size = STR_URL_PATH_SIZE);

// url_set_query modes.
constexpr int URL_QUERY_SET_ALWAYS = 1;     // "set_always"
constexpr int URL_QUERY_SET_NOT_EXIST = 2;  // "set_not_exist"
constexpr int URL_QUERY_SET_EXIST = 3;      // "set_exist"
constexpr int URL_QUERY_DEL_EXIST = 4;      // "del_exist"

// Edits the query of the URL text `url` (a STR_URL_BUFF_SIZE-byte buffer) in
// place: sets key=val (percent-encoded when `escape`) or deletes the key
// according to `mode`. Returns 0, or -1 with the reason logged and `url`
// unchanged (bad key or value, unknown mode, result too long).
[[nodiscard]] int url_set_query(char* url, const char* key, const char* val, int escape, int mode);
[[nodiscard]] int url_set_query_int(char* url, const char* key, int64_t val, int escape, int mode);

#endif  // ZELD_LIBPAL_STRING_STR_URL_H
