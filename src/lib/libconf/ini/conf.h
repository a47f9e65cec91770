// Configuration store: settings files loaded into memory and addressed as
// section:key.
//
// A small front end over a table of format backends; the backend is chosen by
// the file name (the INI backend takes "*.ini", "*.zli", "*.inf" and "*.cfg",
// letter case ignored). Readers load a file, query it with the typed getters
// and close it at once; nothing keeps a handle open while the server runs.
//
// Thread safety: a handle belongs to the thread that loaded it and must not be
// shared. Different handles may be used on different threads at the same time.
// The backend table is registered on the first load (start-up, main thread).
#ifndef ZELD_LIBCONF_INI_CONF_H
#define ZELD_LIBCONF_INI_CONF_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/string/str_util.h"

// Type number of the INI backend (conf_load_str).
constexpr int CONF_TYPE_INI = 0;
// Largest number of backends the front end keeps.
constexpr int CONF_MAX_BACKENDS = 4;

// Operations of one file format, in table order. priv is the backend's own
// record made by open/open_str and released by close.
struct conf_ops {
    int type;
    // 0 when this backend handles the file name.
    int (*accepts)(const char* path);
    // Opens a file; with create an absent file is first created empty.
    // Returns the private record or null.
    void* (*open)(const char* path, int create);
    // Parses a text. Returns the private record or null.
    void* (*open_str)(const char* text);
    void (*close)(void* priv);
    // The stored value, or def when the setting is absent. The pointer stays
    // valid until the setting changes or the handle is closed.
    const char* (*get)(void* priv, const char* section, const char* key, const char* def);
    int (*set)(void* priv, const char* section, const char* key, const char* value);
    std::vector<std::string> (*sections)(void* priv);
    std::vector<std::string> (*keys)(void* priv, const char* section);
    int (*del_section)(void* priv, const char* section);
    int (*del_key)(void* priv, const char* section, const char* key);
    int (*rename_section)(void* priv, const char* old_name, const char* new_name);
    int (*rename_key)(void* priv, const char* section, const char* old_key, const char* new_key);
    // Writes the file text to standard output.
    int (*dump)(void* priv);
    // Writes the file back to the path it was loaded from.
    int (*save)(void* priv);
    // The path the record was loaded from, or null (parsed from a text).
    const char* (*path)(void* priv);
    // The line of the file a setting stood on; 0 when absent or set later.
    int (*line)(void* priv, const char* section, const char* key);
    // Keys of a section that no get has asked for since the load, in file
    // order.
    std::vector<std::string> (*unread)(void* priv, const char* section);
};

// A loaded configuration: the backend's private record and its table.
struct conf_ctx {
    void* priv;
    const conf_ops* ops;
};

// Registers a backend in the first free place; -1 when the table is full.
// The INI backend registers itself on the first load.
[[nodiscard]] int conf_backend_register(const conf_ops* ops);

// Loads a file through the first backend that accepts its name. Null when no
// backend accepts it or the file is absent or unreadable (no message: callers
// log their own).
[[nodiscard]] conf_ctx* conf_load(const char* path);
// Like conf_load, but on failure why (when not null) receives the reason: the
// system's text when the file cannot be opened or read ("No such file or
// directory", "Permission denied", "Is a directory", "File too large"
// beyond 16 MiB), or the store's own when no backend takes the name or the
// text cannot be parsed (a line longer than 1023 characters).
[[nodiscard]] conf_ctx* conf_load_why(const char* path, std::string* why);
// Like conf_load, but an absent file is first created empty.
[[nodiscard]] conf_ctx* conf_create_load(const char* path);
// Parses a text with the backend of that type number. Null on failure.
[[nodiscard]] conf_ctx* conf_load_str(const char* text, int type);
// Closes and frees the handle; null is accepted.
void conf_close(conf_ctx* cf);

// Stored value of section/key, or def. See conf_ops::get for the lifetime.
const char* conf_get(conf_ctx* cf, const char* section, const char* key, const char* def);
// 0, or -1 on failure (null handle, out of memory).
[[nodiscard]] int conf_set(conf_ctx* cf, const char* section, const char* key, const char* value);
// Section names in file order; empty for a null handle.
std::vector<std::string> conf_sections(conf_ctx* cf);
// Key names of a section in file order.
std::vector<std::string> conf_keys(conf_ctx* cf, const char* section);
[[nodiscard]] int conf_del_section(conf_ctx* cf, const char* section);
[[nodiscard]] int conf_del_key(conf_ctx* cf, const char* section, const char* key);
[[nodiscard]] int conf_rename_section(conf_ctx* cf, const char* old_name, const char* new_name);
// Writes the file text (without byte-order mark) to standard output.
[[nodiscard]] int conf_dump(conf_ctx* cf);
// Writes the configuration back to its file; 0 on success, non-zero on
// failure (also for a configuration parsed from a text, which has no file).
[[nodiscard]] int conf_save(conf_ctx* cf);

// Path forms "section:key" (split at the first TAB if there is one, else at
// the first ':').
// The value, or def when the setting is absent or the path has no separator.
const char* conf_get_str(conf_ctx* cf, const char* path, const char* def);
// The value read as a decimal integer (leading blanks and a sign allowed,
// stops at the first non-digit, so "" gives 0 and "12abc" 12); def when absent
// or stored as "NOT_FOUND".
[[nodiscard]] int conf_get_int(conf_ctx* cf, const char* path, int def);
// The value read as a byte size with unit (conf_parse_size); def when absent
// or stored as "NOT_FOUND".
uint64_t conf_get_size(conf_ctx* cf, const char* path, uint64_t def);
// 0, or -1 when the path has no separator or the store fails.
[[nodiscard]] int conf_set_str(conf_ctx* cf, const char* path, const char* value);

// Section and key forms.
[[nodiscard]] int conf_get_sec_int(conf_ctx* cf, const char* section, const char* key, int def);
[[nodiscard]] int conf_set_sec_int(conf_ctx* cf, const char* section, const char* key, int value);
[[nodiscard]] bool conf_has_section(conf_ctx* cf, const char* section);
[[nodiscard]] bool conf_has_key(conf_ctx* cf, const char* section, const char* key);

// For every section and key of the file new_path that also exists in
// old_path the old value replaces the new one; the new file is saved when at
// least one value was copied. 0 on success (also when nothing was copied), -1
// when a file cannot be loaded or the save fails.
[[nodiscard]] int conf_copy_values(const char* new_path, const char* old_path);

// Reads a byte size with unit; the platform layer's parser (str_size_parse),
// under the name the store's callers know.
inline uint64_t conf_parse_size(const char* text) { return str_size_parse(text); }

// ---- checks for loaders that refuse what they cannot read ------------------
//
// Every get marks the setting as read; a loader that has read all it knows
// of a section asks for the rest: those keys are unknown to it (a misspelt
// key, a key of another version).

// The path the handle was loaded from; null for a text or a null handle.
const char* conf_file_path(conf_ctx* cf);
// The line of the file a setting stood on (1 the first); 0 when absent, set
// later or not from a file.
[[nodiscard]] int conf_line(conf_ctx* cf, const char* section, const char* key);
// Keys of the section that no getter has asked for since the load, in file
// order; empty for a null handle.
std::vector<std::string> conf_unread_keys(conf_ctx* cf, const char* section);
// Logs "%s:%d: unknown key [%s] in section [%s] is ignored\n" (file, line,
// key, section) at warning level for every unread key of the section.
// Returns how many there were.
[[nodiscard]] int conf_warn_unknown(conf_ctx* cf, const char* section);

// A whole decimal number: an optional sign and at least one digit, blanks
// around it allowed, nothing else. false for any other text (the empty one
// too) and beyond the range of long long.
[[nodiscard]] bool conf_parse_int_strict(std::string_view text, long long* out);
// A byte size as conf_parse_size reads it, but every character must belong
// to it: digits, an optional fraction, then none or one unit of the table (c,
// w, b, kB, kD, k, KB, KD, K, MB, MD, M, GB, GD, G, TB, T, PB, P), blanks
// around it allowed. false for any other text (the empty one, a sign, an
// unknown or a repeated unit) and beyond 2^64 - 2.
[[nodiscard]] bool conf_parse_size_strict(std::string_view text, uint64_t* out);

#endif  // ZELD_LIBCONF_INI_CONF_H
