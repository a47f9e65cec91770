// The INI backend's dictionary, parser and writer.
//
// The dictionary is a hash table kept in parallel arrays: a section is an
// entry whose key is the section name and whose value is none; a setting is
// an entry "section<TAB>key" with its value. Names keep their letter case and
// are compared exactly. Every entry carries the comment block (comment and
// blank lines) that stood above it in the file, so that a rewritten file keeps
// its comments and layout. New entries take the first free slot at or after
// index n, which keeps file order as long as nothing is deleted. Each entry
// also keeps the line of the file it was read from and whether a reader has
// asked for it, so that a loader can name the settings nobody knows.
//
// Thread safety: none; a dictionary belongs to one handle and one thread.
#ifndef ZELD_LIBCONF_INI_INIPARSER_H
#define ZELD_LIBCONF_INI_INIPARSER_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Keys are cut to this many characters before lookup.
constexpr size_t DICT_MAX_KEY = 1024;
// Slots of a new dictionary; doubled when a new entry finds every slot used.
constexpr int DICT_MIN_SIZE = 128;
// Longest line (without its line feed) the parser accepts.
constexpr size_t INI_MAX_LINE = 1023;
// Largest file the parser reads (a settings file is a few kilobytes; a device
// or a huge file given by mistake must not fill the memory).
constexpr size_t INI_MAX_FILE = 16u << 20;

struct dictionary {
    int n = 0;     // slots in use
    int size = 0;  // slots
    std::vector<std::optional<std::string>> values;
    std::vector<std::optional<std::string>> keys;  // none marks a free slot
    std::vector<std::optional<std::string>> comments;
    std::vector<uint32_t> hashes;
    std::vector<int> lines;         // line in the file (first line of a joined one); 0 when set later
    std::vector<unsigned char> read;  // 1 once a reader asked for the entry
    std::optional<std::string> trailing;  // comment block after the last entry
};

// Null when out of memory. size below DICT_MIN_SIZE is raised to it.
[[nodiscard]] dictionary* dictionary_new(int size);
void dictionary_del(dictionary* d);
// One-at-a-time hash of the key's bytes (each taken as a signed char).
uint32_t dictionary_hash(std::string_view key);
// Slot of the key, or -1.
[[nodiscard]] int dictionary_find(const dictionary* d, std::string_view key);
// Value of the key (null for a section entry), or def when absent.
const char* dictionary_get(const dictionary* d, std::string_view key, const char* def);
// Stores the value (none when val is null). An existing key gets the new value
// and keeps its comment block; a new key takes a copy of comment. line is the
// line of the file the entry comes from (0: none); a key given again takes
// the later line. 0, or -1 when out of memory.
[[nodiscard]] int dictionary_set(dictionary* d, std::string_view key, const char* val, const char* comment = nullptr,
                   int line = 0);
// Removes the key (no effect when absent).
void dictionary_unset(dictionary* d, std::string_view key);
// Renames a section and all its settings. 0, or -1 when the old section is
// absent or the new one already exists.
[[nodiscard]] int dictionary_secrename(dictionary* d, const char* old_name, const char* new_name);

// Parses INI text read from a stream or held in memory. Null when a line is
// too long (the whole load fails) or no dictionary can be made. Lines with a
// syntax error are dropped. iniparser_load_all reads at most INI_MAX_FILE
// bytes; a longer input fails with errno EFBIG, a read error with the
// system's errno, a text that cannot be parsed with EINVAL.
[[nodiscard]] dictionary* iniparser_load_all(FILE* in);
[[nodiscard]] dictionary* iniparser_load_str(std::string_view text);

// Section names / key names of a section (without the prefix) in slot order.
std::vector<std::string> iniparser_sections(const dictionary* d);
std::vector<std::string> iniparser_keys(const dictionary* d, std::string_view section);

// Writes the dictionary in file form (no byte-order mark). 0, or -1 when a
// write failed.
[[nodiscard]] int iniparser_write(const dictionary* d, FILE* out);
// Writes the file: byte-order mark, then the text. 0, or -1 when the file
// cannot be opened or a write failed.
[[nodiscard]] int ini_conf_save_path(const dictionary* d, const char* path);

#endif  // ZELD_LIBCONF_INI_INIPARSER_H
