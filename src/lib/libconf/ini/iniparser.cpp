// INI dictionary, parser and writer (see iniparser.h).
#include "libconf/ini/iniparser.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "liblog/log2.h"

namespace {

constexpr const char* TAG = "conf";

std::string_view cut_key(std::string_view key) {
    return key.size() > DICT_MAX_KEY ? key.substr(0, DICT_MAX_KEY) : key;
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Grows every slot array to the new size; the new slots are free.
void dictionary_grow(dictionary* d, int new_size) {
    d->values.resize(new_size);
    d->keys.resize(new_size);
    d->comments.resize(new_size);
    d->hashes.resize(new_size, 0);
    d->lines.resize(new_size, 0);
    d->read.resize(new_size, 0);
    d->size = new_size;
}

bool is_setting_of(const std::string& key, std::string_view section) {
    return key.size() > section.size() && key.compare(0, section.size(), section) == 0 &&
           key[section.size()] == '\t';
}

// Reader over the whole input text: fgets-like reads of bounded chunks.
struct line_reader {
    std::string_view text;
    size_t pos = 0;

    bool at_end() const { return pos >= text.size(); }
    // Appends up to max characters to buf, stopping after a line feed.
    // Returns the number of characters read.
    size_t read(std::string& buf, size_t max) {
        size_t n = 0;
        while (n < max && pos < text.size()) {
            char c = text[pos++];
            buf.push_back(c);
            ++n;
            if (c == '\n') break;
        }
        return n;
    }
};

// The setting patterns, tried in order on a line trimmed of white space. They
// follow scanf semantics: a conversion "%[...]" needs at least one character,
// a blank in the pattern matches any run of white space (also none), and a
// literal that fails after the last conversion does not undo the match.
struct line_scanner {
    std::string_view s;
    size_t pos = 0;

    void skip_blanks() {
        while (pos < s.size() && is_blank(s[pos])) ++pos;
    }
    bool lit(char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // %[^set] (or %[set] with accept): at least one character.
    bool scan_set(const char* set, bool accept, std::string_view* out) {
        size_t start = pos;
        while (pos < s.size() && (std::strchr(set, s[pos]) != nullptr) == accept && s[pos] != '\0') ++pos;
        if (pos == start) return false;
        *out = s.substr(start, pos - start);
        return true;
    }
};

// "%[^=] = " followed by a value conversion. The key part is shared by all
// patterns; returns false when the key conversion or the "=" does not match.
bool scan_key_eq(line_scanner& sc, std::string_view* key) {
    if (!sc.scan_set("=", false, key)) return false;
    sc.skip_blanks();
    if (!sc.lit('=')) return false;
    sc.skip_blanks();
    return true;
}

// Splits one setting line into key and value. false when no pattern matches.
bool parse_setting(std::string_view line, std::string* key, std::string* value) {
    std::string_view k, v;
    {  // key = "value"
        line_scanner sc{line};
        if (scan_key_eq(sc, &k) && sc.lit('"') && sc.scan_set("\"", false, &v)) {
            *key = trim(k);
            *value = v;
            return true;
        }
    }
    {  // key = 'value'
        line_scanner sc{line};
        if (scan_key_eq(sc, &k) && sc.lit('\'') && sc.scan_set("'", false, &v)) {
            *key = trim(k);
            *value = v;
            return true;
        }
    }
    {  // key = value ; comment
        line_scanner sc{line};
        if (scan_key_eq(sc, &k) && sc.scan_set(";#", false, &v)) {
            *key = trim(k);
            v = trim(v);
            if (v == "\"\"" || v == "''") v = {};
            *value = v;
            return true;
        }
    }
    {  // key = ;comment
        line_scanner sc{line};
        if (scan_key_eq(sc, &k) && sc.scan_set(";#", true, &v)) {
            *key = trim(k);
            value->clear();
            return true;
        }
    }
    {  // key =
        line_scanner sc{line};
        if (sc.scan_set("=", false, &k)) {
            sc.skip_blanks();
            if (sc.scan_set("=", true, &v)) {
                *key = trim(k);
                value->clear();
                return true;
            }
        }
    }
    return false;
}

// A value that would read back differently when written bare (a comment
// character, surrounding blanks, a leading quote, a trailing backslash that
// would join the next line, a trailing "]" that would make the line of a key
// starting with "[" a section header) is written inside quotes, which the
// parser takes unchanged. Values that need no quotes are written bare, as
// they always were.
std::string quote_value(std::string_view v) {
    bool needs = v.find_first_of(";#") != std::string_view::npos || v.front() == '"' || v.front() == '\'' ||
                 is_blank(v.front()) || is_blank(v.back()) || v.back() == '\\' || v.back() == ']';
    if (!needs) return std::string(v);
    if (v.find('"') == std::string_view::npos) return '"' + std::string(v) + '"';
    if (v.find('\'') == std::string_view::npos) return '\'' + std::string(v) + '\'';
    // holds both quote characters: cannot be quoted. A comment after it
    // keeps a trailing backslash from joining the next line (and a trailing
    // "]" from making a header), so that the settings after it stay whole.
    if (v.back() == '\\' || v.back() == ']') return std::string(v) + " ;";
    return std::string(v);
}

int write_str(FILE* out, std::string_view s) {
    if (s.empty()) return 0;
    return std::fwrite(s.data(), 1, s.size(), out) == s.size() ? 0 : -1;
}

}  // namespace

dictionary* dictionary_new(int size) {
    if (size < DICT_MIN_SIZE) size = DICT_MIN_SIZE;
    auto* d = new (std::nothrow) dictionary;
    if (!d) return nullptr;
    try {
        dictionary_grow(d, size);
    } catch (const std::bad_alloc&) {
        delete d;
        return nullptr;
    }
    return d;
}

void dictionary_del(dictionary* d) { delete d; }

uint32_t dictionary_hash(std::string_view key) {
    uint32_t h = 0;
    for (char c : key) {
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

int dictionary_find(const dictionary* d, std::string_view key) {
    if (!d) return -1;
    key = cut_key(key);
    uint32_t h = dictionary_hash(key);
    for (int i = 0; i < d->size; ++i) {
        if (!d->keys[i]) continue;
        if (d->hashes[i] == h && *d->keys[i] == key) return i;
    }
    return -1;
}

const char* dictionary_get(const dictionary* d, std::string_view key, const char* def) {
    int i = dictionary_find(d, key);
    if (i < 0) return def;
    return d->values[i] ? d->values[i]->c_str() : nullptr;
}

int dictionary_set(dictionary* d, std::string_view key, const char* val, const char* comment, int line) {
    if (!d) return -1;
    key = cut_key(key);
    try {
        int i = dictionary_find(d, key);
        if (i >= 0) {
            if (val)
                d->values[i] = std::string(val);
            else
                d->values[i].reset();
            if (line > 0) d->lines[i] = line;
            return 0;
        }
        if (d->n == d->size) dictionary_grow(d, d->size * 2);
        // first free slot at or after n, wrapping to 0
        int slot = d->n;
        while (d->keys[slot]) slot = (slot + 1) % d->size;
        d->keys[slot] = std::string(key);
        if (val) d->values[slot] = std::string(val);
        if (comment && *comment) d->comments[slot] = std::string(comment);
        d->hashes[slot] = dictionary_hash(key);
        d->lines[slot] = line;
        d->read[slot] = 0;
        d->n++;
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

void dictionary_unset(dictionary* d, std::string_view key) {
    int i = dictionary_find(d, key);
    if (i < 0) return;
    d->keys[i].reset();
    d->values[i].reset();
    d->comments[i].reset();
    d->hashes[i] = 0;
    d->lines[i] = 0;
    d->read[i] = 0;
    d->n--;
}

int dictionary_secrename(dictionary* d, const char* old_name, const char* new_name) {
    if (!d || !old_name || !new_name) return -1;
    if (dictionary_find(d, old_name) < 0 || dictionary_find(d, new_name) >= 0) return -1;
    std::string_view old_sv(old_name);
    try {
        for (int i = 0; i < d->size; ++i) {
            if (!d->keys[i]) continue;
            std::string& k = *d->keys[i];
            if (k == old_sv) {
                k = new_name;
            } else if (is_setting_of(k, old_sv)) {
                k = std::string(new_name) + k.substr(old_sv.size());
            } else {
                continue;
            }
            k = std::string(cut_key(k));
            d->hashes[i] = dictionary_hash(k);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

dictionary* iniparser_load_str(std::string_view text) {
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());

    dictionary* d = dictionary_new(0);
    if (!d) return nullptr;
    line_reader in{text};
    std::string line;     // the line being read; continuation lines join it
    std::string comment;  // pending comment block
    std::string section;  // current section; "" before the first header
    size_t last = 0;      // where the next read goes (after a continuation)
    int lineno = 0;
    int entry_line = 0;   // first line of the entry being read
    try {
        line.reserve(INI_MAX_LINE + 2);
        for (;;) {
            line.resize(last);
            // one read holds the longest line and its line feed
            if (in.read(line, INI_MAX_LINE + 1 - last) == 0) break;
            lineno++;
            if (last == 0) entry_line = lineno;
            if (line.size() <= 1) {
                comment += '\n';
                last = 0;
                continue;
            }
            if (line.back() != '\n' && !in.at_end()) {
                ZL_LOG(LOG2_ERR, TAG, "input line too long in (%d): \n", lineno);
                dictionary_del(d);
                return nullptr;
            }
            // a NUL byte ends the line's text: what follows it would not
            // survive a save, where comments and values are C strings
            line.resize(std::strlen(line.c_str()));
            while (!line.empty() && is_blank(line.back())) line.pop_back();
            if (!line.empty() && line.back() == '\\') {
                ZL_LOG(LOG2_DBG, TAG, "null_line_3\n");
                line.pop_back();
                last = line.size();
                continue;
            }
            last = 0;

            std::string_view s = trim(line);
            int rc = 0;
            if (s.empty()) {
                comment += '\n';
            } else if (s.front() == '#' || s.front() == ';') {
                comment += line;
                comment += '\n';
            } else if (s.front() == '[' && s.back() == ']') {
                std::string_view name = s.substr(1);
                name = trim(name.substr(0, name.find(']')));
                section = name;
                // a TAB inside the name would read as the separator of a
                // section and its key: it stands for a blank
                for (char& c : section)
                    if (c == '\t') c = ' ';
                rc = dictionary_set(d, section, nullptr, comment.c_str(), entry_line);
                comment.clear();
            } else {
                std::string key, value;
                if (parse_setting(s, &key, &value)) {
                    rc = dictionary_set(d, section + '\t' + key, value.c_str(), comment.c_str(), entry_line);
                    comment.clear();
                } else {
                    ZL_LOG(LOG2_DBG, TAG, "syntax error in (%d): -> %s\n", lineno, line.c_str());
                }
            }
            if (rc != 0) {
                ZL_LOG(LOG2_ERR, TAG, "memory allocation failure\n");
                break;
            }
        }
        if (!comment.empty()) d->trailing = std::move(comment);
    } catch (const std::bad_alloc&) {
        // keep what was read so far
        ZL_LOG(LOG2_ERR, TAG, "memory allocation failure\n");
    }
    return d;
}

dictionary* iniparser_load_all(FILE* in) {
    if (!in) return nullptr;
    std::string text;
    char buf[4096];
    size_t n;
    errno = 0;
    try {
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
            if (text.size() + n > INI_MAX_FILE) {
                errno = EFBIG;
                return nullptr;
            }
            text.append(buf, n);
        }
    } catch (const std::bad_alloc&) {
        ZL_LOG(LOG2_ERR, TAG, "memory allocation failure\n");
        errno = ENOMEM;
        return nullptr;
    }
    if (std::ferror(in)) {
        if (errno == 0) errno = EIO;
        return nullptr;
    }
    dictionary* d = iniparser_load_str(text);
    if (!d) errno = EINVAL;
    return d;
}

std::vector<std::string> iniparser_sections(const dictionary* d) {
    std::vector<std::string> out;
    if (!d) return out;
    for (int i = 0; i < d->size; ++i) {
        if (d->keys[i] && d->keys[i]->find('\t') == std::string::npos) out.push_back(*d->keys[i]);
    }
    return out;
}

std::vector<std::string> iniparser_keys(const dictionary* d, std::string_view section) {
    std::vector<std::string> out;
    if (!d) return out;
    for (int i = 0; i < d->size; ++i) {
        if (d->keys[i] && is_setting_of(*d->keys[i], section)) out.push_back(d->keys[i]->substr(section.size() + 1));
    }
    return out;
}

int iniparser_write(const dictionary* d, FILE* out) {
    if (!d || !out) return -1;
    int rc = 0;
    auto put = [&](std::string_view s) {
        if (write_str(out, s) != 0) rc = -1;
    };
    auto put_settings = [&](std::string_view section) {
        for (int j = 0; j < d->size; ++j) {
            if (!d->keys[j] || !is_setting_of(*d->keys[j], section)) continue;
            if (d->comments[j]) put(*d->comments[j]);
            put(std::string_view(*d->keys[j]).substr(section.size() + 1));
            put("=");
            if (d->values[j] && !d->values[j]->empty()) put(quote_value(*d->values[j]));
            put("\n");
        }
    };

    std::vector<std::string> sections = iniparser_sections(d);
    if (sections.empty()) {
        for (int i = 0; i < d->size; ++i) {
            if (!d->keys[i]) continue;
            put(*d->keys[i]);
            put(" = ");
            if (d->values[i] && !d->values[i]->empty()) put(quote_value(*d->values[i]));
            put("\n");
        }
        return rc;
    }
    // Settings that stood before the first header (section "") are written
    // first, without a header, so that a rewrite does not lose them.
    bool has_empty_section = false;
    for (const auto& s : sections) has_empty_section |= s.empty();
    if (!has_empty_section) put_settings("");

    bool first = true;
    for (int i = 0; i < d->size; ++i) {
        if (!d->keys[i] || d->keys[i]->find('\t') != std::string::npos) continue;
        if (d->comments[i])
            put(*d->comments[i]);
        else if (!first)
            put("\n");
        first = false;
        put("[");
        put(*d->keys[i]);
        put("]\n");
        put_settings(*d->keys[i]);
    }
    put(d->trailing ? std::string_view(*d->trailing) : std::string_view("\n"));
    return rc;
}

int ini_conf_save_path(const dictionary* d, const char* path) {
    if (!d || !path) return -1;
    FILE* f = std::fopen(path, "w+");
    if (!f) {
        ZL_LOG(LOG2_DBG | LOG2_ERRNO, TAG, "fopen [%s] err: ", path);
        return -1;
    }
    int rc = write_str(f, "\xEF\xBB\xBF");
    if (iniparser_write(d, f) != 0) rc = -1;
    if (std::fflush(f) != 0) rc = -1;
    if (std::fclose(f) != 0) rc = -1;
    return rc;
}
