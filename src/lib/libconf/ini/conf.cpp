// Configuration front end, the INI backend's table and byte sizes with unit.
#include "libconf/ini/conf.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "libconf/ini/iniparser.h"
#include "liblog/log2.h"
#include "libpal/comm/verr.h"

namespace {

// Keeps settings files in memory behind a small table of format backends, and reads, changes and
// saves them through a handle. A load registers the INI backend once, picks a backend by file name
// or type number, lets it open the input, and pairs the resulting private record with the
// backend's operations. The public functions then check for a null handle and forward to those
// operations. The INI backend keeps everything in one dictionary, where a section stands under its
// bare name and a setting under section, TAB and key. One mutex guards the backend table; handles
// have no lock.
constexpr const char* TAG = "conf";
// Longest section part that split_path hands on; a longer one is cut to this length.
constexpr size_t SECTION_MAX = 8191;
// Passed as the default by the number getters to tell an absent setting from a stored one. It is
// compared by content, so a setting that holds this very text also counts as absent.
constexpr const char* NOT_FOUND = "NOT_FOUND";

// ---- INI backend -----------------------------------------------------------

struct ini_conf {
    std::optional<std::string> path;  // none when parsed from a text
    // Owned by the record. It is set before the record leaves ini_open or ini_open_str, and
    // ini_close must free it, as the record has no destructor that would.
    dictionary* dict = nullptr;
};

// Case-insensitive wildcard match: '*' any run, '?' one character.
bool wild_match(const char* p, const char* s) {
    while (*p) {
        // A star tries the rest of the pattern at each later position. With "*.ini" and
        // "a.ini.ini", the try at the first ".ini" fails because text is left over, and the one at
        // the second succeeds.
        if (*p == '*') {
            while (*p == '*') ++p;
            if (!*p) return true;
            for (; *s; ++s)
                if (wild_match(p, s)) return true;
            // The end of the text need not be tried: the rest of the pattern is not empty and does
            // not start with a star, so it needs at least one more character.
            return false;
        }
        if (!*s) return false;
        // The casts matter for bytes above 127: tolower is undefined for negative values other
        // than EOF.
        if (*p != '?' && std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*s)))
            return false;
        ++p;
        ++s;
    }
    // The whole text must be used up, so "a.ini.bak" does not match "*.ini".
    return *s == '\0';
}

// Matches one of the "|"-separated alternatives of the pattern.
bool wild_match_any(std::string_view patterns, const char* s) {
    while (true) {
        size_t bar = patterns.find('|');
        // The copy supplies the terminating zero that wild_match relies on. Without a further bar
        // the substring runs to the end, which makes it the last alternative.
        std::string one(patterns.substr(0, bar));
        if (wild_match(one.c_str(), s)) return true;
        if (bar == std::string_view::npos) return false;
        patterns.remove_prefix(bar + 1);
    }
}

// Builds the dictionary key of a setting: "net" and "port" give "net<TAB>port". A null or empty
// section gives "<TAB>port", the form the parser uses for settings before the first header. The
// TAB also keeps a setting apart from the entry of its section, which has none.
std::string setting_key(const char* section, const char* key) {
    std::string k(section ? section : "");
    k += '\t';
    k += key ? key : "";
    return k;
}

int ini_accepts(const char* path) { return path && wild_match_any("*.ini|*.zli|*.inf|*.cfg", path) ? 0 : -1; }

// Null with errno telling why: the system's reason for a file that cannot be
// opened or read, EINVAL for a text that cannot be parsed.
void* ini_open(const char* path, int create) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    FILE* f = std::fopen(path, "r");
    if (!f) {
        if (!create) return nullptr;
        f = std::fopen(path, "w+");
        if (!f) return nullptr;
    }
    // Up to here the file has only been found or created empty. The text is read through a fresh
    // read-only stream.
    std::fclose(f);
    f = std::fopen(path, "r");
    if (!f) {
        // Printing may change errno, so the reason is kept aside and put back for the caller.
        int e = errno;
        std::fprintf(stderr, "iniparser: cannot open %s\n", path);
        errno = e;
        return nullptr;
    }
    dictionary* d = iniparser_load_all(f);
    // Taken before fclose, which may overwrite the reason that iniparser_load_all has left.
    int e = errno;
    std::fclose(f);
    if (!d) {
        errno = e;
        return nullptr;
    }
    auto* ic = new (std::nothrow) ini_conf;
    if (!ic) {
        dictionary_del(d);
        return nullptr;
    }
    try {
        ic->path = path;
    } catch (const std::bad_alloc&) {
        // The record does not hold the dictionary yet, so both are freed separately.
        dictionary_del(d);
        delete ic;
        return nullptr;
    }
    ic->dict = d;
    return ic;
}

// The path stays unset here, which is how ini_path and ini_conf_save recognise a configuration
// without a file.
void* ini_open_str(const char* text) {
    dictionary* d = text ? iniparser_load_str(text) : nullptr;
    if (!d) {
        // the text itself is not echoed: it may hold credentials
        std::fprintf(stderr, "iniparser: cannot open [str]\n");
        return nullptr;
    }
    auto* ic = new (std::nothrow) ini_conf;
    if (!ic) {
        dictionary_del(d);
        return nullptr;
    }
    ic->dict = d;
    return ic;
}

void ini_close(void* priv) {
    auto* ic = static_cast<ini_conf*>(priv);
    if (!ic) return;
    dictionary_del(ic->dict);
    delete ic;
}

// A null record gives a null dictionary. dictionary_find answers that with -1, so lookups treat it
// as an absent setting.
dictionary* dict_of(void* priv) { return priv ? static_cast<ini_conf*>(priv)->dict : nullptr; }

const char* ini_get(void* priv, const char* section, const char* key, const char* def) {
    dictionary* d = dict_of(priv);
    int i = dictionary_find(d, setting_key(section, key));
    if (i < 0) return def;
    // This mark is what ini_unread goes by. Listing keys or asking for a line does not set it.
    d->read[i] = 1;
    // An entry stored without a value gives null, not def, so callers must check for null even
    // when they pass a default.
    return d->values[i] ? d->values[i]->c_str() : nullptr;
}

const char* ini_path(void* priv) {
    auto* ic = static_cast<ini_conf*>(priv);
    return ic && ic->path ? ic->path->c_str() : nullptr;
}

int ini_line(void* priv, const char* section, const char* key) {
    dictionary* d = dict_of(priv);
    int i = dictionary_find(d, setting_key(section, key));
    return i < 0 ? 0 : d->lines[i];
}

std::vector<std::string> ini_unread(void* priv, const char* section) {
    std::vector<std::string> out;
    dictionary* d = dict_of(priv);
    if (!d) return out;
    std::string prefix(section ? section : "");
    prefix += '\t';
    for (int i = 0; i < d->size; ++i) {
        const auto& k = d->keys[i];
        // The TAB in the prefix keeps section "net" from catching keys of "network", and the size
        // test drops a setting whose key name is empty.
        if (k && !d->read[i] && k->size() > prefix.size() && k->compare(0, prefix.size(), prefix) == 0)
            out.push_back(k->substr(prefix.size()));
    }
    return out;
}

int ini_set(void* priv, const char* section, const char* key, const char* value) {
    dictionary* d = dict_of(priv);
    if (!d || !section || !key) return -1;
    // The section entry has to exist first: iniparser_write prints settings below their section's
    // entry, so a setting in a named section without one would be left out of a file that has
    // other sections.
    if (dictionary_find(d, section) < 0 && dictionary_set(d, section, nullptr) != 0) return -1;
    return dictionary_set(d, setting_key(section, key), value);
}

std::vector<std::string> ini_sections(void* priv) { return iniparser_sections(dict_of(priv)); }

std::vector<std::string> ini_keys(void* priv, const char* section) {
    return iniparser_keys(dict_of(priv), section ? section : "");
}

int ini_del_section(void* priv, const char* section) {
    dictionary* d = dict_of(priv);
    if (!d || !section) return -1;
    // iniparser_keys returns copies of the names, so entries can be removed during the loop. A
    // section that does not exist still gives 0.
    for (const auto& k : iniparser_keys(d, section)) dictionary_unset(d, setting_key(section, k.c_str()));
    dictionary_unset(d, section);
    return 0;
}

int ini_del_key(void* priv, const char* section, const char* key) {
    dictionary* d = dict_of(priv);
    if (!d) return -1;
    // Only the setting goes; the section entry stays even when this was its last key. An absent
    // key is no error.
    dictionary_unset(d, setting_key(section, key));
    return 0;
}

int ini_rename_section(void* priv, const char* old_name, const char* new_name) {
    // Fails when the old name is absent or the new one is taken. Keys are rewritten in their
    // slots, so order, comments, line numbers and read marks stay as they were.
    return dictionary_secrename(dict_of(priv), old_name, new_name);
}

int ini_conf_rename_key(void*, const char*, const char*, const char*) {
    ZL_LOG(LOG2_WARN, TAG, "noimpl\n");
    return 0;
}

int ini_dump(void* priv) {
    int rc = iniparser_write(dict_of(priv), stdout);
    std::fflush(stdout);
    return rc;
}

int ini_conf_save(void* priv) {
    auto* ic = static_cast<ini_conf*>(priv);
    if (!ic || !ic->path) return -1;
    return ini_conf_save_path(ic->dict, ic->path->c_str());
}

// Filled by position, so the order must follow the fields of conf_ops. Neighbours of the same
// type, such as dump and save, could be swapped without a compile error.
const conf_ops g_ini_conf_ops = {
    CONF_TYPE_INI, ini_accepts,     ini_open,        ini_open_str,       ini_close,
    ini_get,       ini_set,         ini_sections,    ini_keys,           ini_del_section,
    ini_del_key,   ini_rename_section, ini_conf_rename_key, ini_dump,    ini_conf_save,
    ini_path,      ini_line,        ini_unread,
};

// ---- front end -------------------------------------------------------------

const conf_ops* g_backends[CONF_MAX_BACKENDS];
// Guards g_backends. A pointer found under the lock is used after its release, which works because
// slots are filled once and not emptied or replaced.
std::mutex g_backends_lock;
std::once_flag g_ini_once;

// Must run before a backend is looked up, and without g_backends_lock held, since
// conf_backend_register takes that lock itself.
void register_builtin() {
    // the first registration of the process: the table has room
    std::call_once(g_ini_once, [] { (void)conf_backend_register(&g_ini_conf_ops); });
}

const conf_ops* backend_for_path(const char* path) {
    // accepts runs with the lock held, so a backend must not register another one from there. The
    // first match in slot order wins.
    std::lock_guard<std::mutex> lk(g_backends_lock);
    for (const conf_ops* ops : g_backends)
        if (ops && ops->accepts(path) == 0) return ops;
    return nullptr;
}

const conf_ops* backend_for_type(int type) {
    std::lock_guard<std::mutex> lk(g_backends_lock);
    for (const conf_ops* ops : g_backends)
        if (ops && ops->type == type) return ops;
    return nullptr;
}

// Takes over priv: if the handle cannot be allocated, the record is closed here. A null priv
// passes through, so the result of open can be handed in directly.
conf_ctx* make_ctx(void* priv, const conf_ops* ops) {
    if (!priv) return nullptr;
    auto* cf = new (std::nothrow) conf_ctx{priv, ops};
    if (!cf) ops->close(priv);
    return cf;
}

conf_ctx* load_path(const char* path, int create) {
    if (!path) return nullptr;
    register_builtin();
    const conf_ops* ops = backend_for_path(path);
    if (!ops) return nullptr;
    return make_ctx(ops->open(path, create), ops);
}

// Splits "section:key" (or "section<TAB>key") into its parts.
bool split_path(const char* path, std::string* section, const char** key) {
    if (!path) return false;
    // A TAB wins over a colon, so a section name may itself hold colons: "a:b<TAB>c" gives section
    // "a:b" and key "c", while "a:b:c" gives "a" and "b:c". The key points into path and lives
    // only as long as it does.
    const char* sep = std::strchr(path, '\t');
    if (!sep) sep = std::strchr(path, ':');
    if (!sep) return false;
    size_t len = static_cast<size_t>(sep - path);
    section->assign(path, len < SECTION_MAX ? len : SECTION_MAX);
    *key = sep + 1;
    return true;
}

// A fixed set of ASCII characters, independent of the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The unit names of the byte sizes, as str_size_parse knows them.
constexpr const char* kSizeUnits[] = {"c",  "w",  "b", "kB", "kD", "k", "KB", "KD", "K", "MB",
                                      "MD", "M", "GB", "GD", "G",  "TB", "T",  "PB", "P"};

// Decimal integer after optional blanks and sign; stops at the first
// non-digit. Out-of-range values saturate.
int parse_int(const char* s) {
    errno = 0;
    // strtol itself stops at the limits of long, and the checks below narrow that to int. With a
    // 64-bit long, "3000000000" arrives whole and becomes 2147483647; with a 32-bit long strtol
    // already returns that value.
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

// Stores the pointer, not a copy, so the operations table must live as long as backends are looked
// up.
int conf_backend_register(const conf_ops* ops) {
    if (!ops) return -1;
    std::lock_guard<std::mutex> lk(g_backends_lock);
    for (auto& slot : g_backends) {
        // Registering the same table again is a success without a second slot. Slots fill from the
        // front without gaps, so the first free one proves that ops is not further on.
        if (slot == ops) return 0;
        if (!slot) {
            slot = ops;
            return 0;
        }
    }
    return -1;
}

conf_ctx* conf_load(const char* path) { return load_path(path, 0); }

conf_ctx* conf_load_why(const char* path, std::string* why) {
    auto say = [why](const char* text) {
        if (why) *why = text;
    };
    // Clears text left from an earlier call, so why is empty after a success.
    say("");
    if (!path || !*path) {
        say("no file name");
        return nullptr;
    }
    register_builtin();
    const conf_ops* ops = backend_for_path(path);
    if (!ops) {
        say("the name does not end in .ini, .zli, .inf or .cfg");
        return nullptr;
    }
    // Cleared so that an old error is not reported as the reason; 0 after the call then means that
    // the backend gave none.
    errno = 0;
    void* priv = ops->open(path, 0);
    if (!priv) {
        int e = errno;
        if (e == EINVAL) {
            say("the text cannot be parsed (a line longer than 1023 characters)");
        } else if (e == 0) {
            say("it cannot be read");
        } else {
            char buf[256];
            // say copies the text into the string, so buf may go out of scope afterwards.
            say(os_errno_str(e, buf, sizeof buf));
        }
        return nullptr;
    }
    conf_ctx* cf = make_ctx(priv, ops);
    // priv is not null at this point, so a null handle can only mean that its allocation failed.
    if (!cf) say("out of memory");
    return cf;
}

conf_ctx* conf_create_load(const char* path) { return load_path(path, 1); }

conf_ctx* conf_load_str(const char* text, int type) {
    register_builtin();
    const conf_ops* ops = backend_for_type(type);
    if (!ops || !text) return nullptr;
    return make_ctx(ops->open_str(text), ops);
}

void conf_close(conf_ctx* cf) {
    if (!cf) return;
    cf->ops->close(cf->priv);
    delete cf;
}

const char* conf_get(conf_ctx* cf, const char* section, const char* key, const char* def) {
    if (!cf) return def;
    return cf->ops->get(cf->priv, section, key, def);
}

int conf_set(conf_ctx* cf, const char* section, const char* key, const char* value) {
    if (!cf) return -1;
    return cf->ops->set(cf->priv, section, key, value);
}

std::vector<std::string> conf_sections(conf_ctx* cf) {
    if (!cf) return {};
    return cf->ops->sections(cf->priv);
}

std::vector<std::string> conf_keys(conf_ctx* cf, const char* section) {
    if (!cf) return {};
    return cf->ops->keys(cf->priv, section);
}

int conf_del_section(conf_ctx* cf, const char* section) { return cf ? cf->ops->del_section(cf->priv, section) : -1; }

int conf_del_key(conf_ctx* cf, const char* section, const char* key) {
    return cf ? cf->ops->del_key(cf->priv, section, key) : -1;
}

int conf_rename_section(conf_ctx* cf, const char* old_name, const char* new_name) {
    return cf ? cf->ops->rename_section(cf->priv, old_name, new_name) : -1;
}

int conf_dump(conf_ctx* cf) { return cf ? cf->ops->dump(cf->priv) : -1; }

int conf_save(conf_ctx* cf) { return cf ? cf->ops->save(cf->priv) : -1; }

const char* conf_get_str(conf_ctx* cf, const char* path, const char* def) {
    std::string section;
    const char* key;
    if (!split_path(path, &section, &key)) return def;
    return conf_get(cf, section.c_str(), key, def);
}

int conf_get_int(conf_ctx* cf, const char* path, int def) {
    const char* v = conf_get_str(cf, path, NOT_FOUND);
    // Null comes from a setting stored without a value and is treated like an absent one.
    if (!v || std::strcmp(v, NOT_FOUND) == 0) return def;
    return parse_int(v);
}

uint64_t conf_get_size(conf_ctx* cf, const char* path, uint64_t def) {
    const char* v = conf_get_str(cf, path, NOT_FOUND);
    if (!v || std::strcmp(v, NOT_FOUND) == 0) return def;
    return conf_parse_size(v);
}

int conf_set_str(conf_ctx* cf, const char* path, const char* value) {
    std::string section;
    const char* key;
    if (!split_path(path, &section, &key)) return -1;
    return conf_set(cf, section.c_str(), key, value);
}

int conf_get_sec_int(conf_ctx* cf, const char* section, const char* key, int def) {
    const char* v = conf_get(cf, section, key, NOT_FOUND);
    if (!v || std::strcmp(v, NOT_FOUND) == 0) return def;
    return parse_int(v);
}

int conf_set_sec_int(conf_ctx* cf, const char* section, const char* key, int value) {
    // The longest text, "-2147483648", takes 12 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return conf_set(cf, section, key, text);
}

bool conf_has_section(conf_ctx* cf, const char* section) {
    if (!cf || !section) return false;
    for (const auto& s : conf_sections(cf))
        if (s == section) return true;
    return false;
}

bool conf_has_key(conf_ctx* cf, const char* section, const char* key) {
    if (!cf || !section || !key) return false;
    // Searches the key list rather than calling conf_get, so the check neither marks the key as
    // read nor misses one stored without a value. Letter case counts.
    for (const auto& k : conf_keys(cf, section))
        if (k == key) return true;
    return false;
}

// path, line and unread may be null in a backend's table and are checked before use; the other
// operations are called without a check.
const char* conf_file_path(conf_ctx* cf) { return cf && cf->ops->path ? cf->ops->path(cf->priv) : nullptr; }

int conf_line(conf_ctx* cf, const char* section, const char* key) {
    return cf && cf->ops->line ? cf->ops->line(cf->priv, section, key) : 0;
}

std::vector<std::string> conf_unread_keys(conf_ctx* cf, const char* section) {
    if (!cf || !cf->ops->unread) return {};
    return cf->ops->unread(cf->priv, section);
}

// Call it after the loader has fetched every key it knows, as anything not yet fetched is
// reported. Keys are not marked as read here, so a second call reports them again. section is
// printed as it is and must not be null.
int conf_warn_unknown(conf_ctx* cf, const char* section) {
    const char* path = conf_file_path(cf);
    int n = 0;
    for (const auto& key : conf_unread_keys(cf, section)) {
        ZL_LOG(LOG2_WARN, TAG, "%s:%d: unknown key [%s] in section [%s] is ignored\n", path ? path : "[str]",
               conf_line(cf, section, key.c_str()), key.c_str(), section);
        n++;
    }
    return n;
}

bool conf_parse_int_strict(std::string_view text, long long* out) {
    text = trim(text);
    std::string_view digits = text;
    bool neg = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        neg = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    // the magnitude up to LLONG_MAX + 1, which only a negative value may reach
    unsigned long long v = 0;
    const unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX) + (neg ? 1 : 0);
    for (char c : digits) {
        if (!is_digit(c)) return false;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests v * 10 + d against the limit without overflowing. For 9223372036854775808, the
        // last step has v = 922337203685477580 and d = 8: the bound is 922337203685477579 for a
        // positive number, which refuses it, and 922337203685477580 for a negative one, which lets
        // it pass.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    // Negated while still unsigned, because the magnitude of LLONG_MIN does not fit in a long
    // long.
    if (out) *out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return true;
}

bool conf_parse_size_strict(std::string_view text, uint64_t* out) {
    text = trim(text);
    size_t i = 0;
    while (i < text.size() && is_digit(text[i])) ++i;
    // A digit must come first, which refuses signs, ".5M" and a bare unit.
    if (i == 0) return false;
    if (i < text.size() && text[i] == '.') {
        size_t frac = ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == frac) return false;
    }
    // The rest must equal a unit exactly: "1.5MB" leaves "MB" and passes, while "1 MB" leaves a
    // leading blank and "1Mb" the wrong case, and both are refused.
    std::string_view unit = text.substr(i);
    if (!unit.empty()) {
        bool known = false;
        for (const char* u : kSizeUnits) known |= unit == u;
        if (!known) return false;
    }
    // the syntax is checked: the platform's parser gives the value, and its
    // saturation at 2^64 - 1 marks an overflow
    uint64_t v = str_size_parse(std::string(text).c_str());
    // An exact 2^64 - 1 looks the same as saturation and is refused too.
    if (v == UINT64_MAX) return false;
    if (out) *out = v;
    return true;
}

int conf_copy_values(const char* new_path, const char* old_path) {
    conf_ctx* nc = conf_load(new_path);
    if (!nc) return -1;
    conf_ctx* oc = conf_load(old_path);
    if (!oc) {
        conf_close(nc);
        return -1;
    }
    int copied = 0, rc = 0;
    for (const auto& sec : conf_sections(nc)) {
        for (const auto& key : conf_keys(nc, sec.c_str())) {
            if (!conf_has_key(oc, sec.c_str(), key.c_str())) continue;
            // The pointer belongs to oc, which is not changed in this loop, so it stays valid
            // while nc is being set.
            const char* old_value = conf_get(oc, sec.c_str(), key.c_str(), nullptr);
            if (conf_set(nc, sec.c_str(), key.c_str(), old_value) != 0) rc = -1;
            copied++;
        }
    }
    // After a failed set nothing is saved, so the new file on disk keeps its former content
    // instead of a partial mix.
    if (rc == 0 && copied > 0 && conf_save(nc) != 0) rc = -1;
    conf_close(oc);
    conf_close(nc);
    return rc;
}
