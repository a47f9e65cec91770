// The users file: parsing into snapshots, password hashes, the current
// snapshot and atomic rewrites.
#include "libpwd/pwd_users.h"

#include <crypt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libpwd/pwd_text.h"
#include "libconf/ini/conf.h"
#include "libconf/ini/iniparser.h"
#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_random.h"

namespace {

constexpr char TAG[] = "pwd";

// ---- small helpers --------------------------------------------------------

// A dictionary owner.
struct dict_owner {
    dictionary* d = nullptr;
    explicit dict_owner(dictionary* p) : d(p) {}
    // A copy would delete the same dictionary a second time, so the owner can be neither copied
    // nor assigned.
    dict_owner(const dict_owner&) = delete;
    dict_owner& operator=(const dict_owner&) = delete;
    ~dict_owner() { dictionary_del(d); }
};

void set_why(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
}

// Takes the negative error code that the os_file calls return and turns the sign round: -ENOENT is
// looked up as ENOENT.
std::string errno_text(int neg) {
    char buf[256];
    return os_errno_str(-neg, buf, sizeof buf);
}

using pwd_text::printable;

// Cuts blanks and tabs at both ends only: " a b\t" becomes "a b", and a text of nothing but blanks
// becomes "".
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
    return std::string(s.substr(b, e - b));
}

// The items of a list written with commas and/or blanks.
std::vector<std::string> split_list(std::string_view s) {
    // Each separator ends the current item, and empty items are dropped. In "list, read" the comma
    // stores "list", the blank after it finds cur empty and adds nothing, and the end of the text
    // stores "read".
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has no defined content, so it is cleared before the next item is
            // collected.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Reads a whole file (at most INI_MAX_FILE bytes).
int read_file(const char* path, std::string* out, std::string* why) {
    os_file_guard f(os_file_open(path, OS_FILE_READ, 0));
    if (f.get() < 0) {
        set_why(why, std::string(path) + ": " + errno_text(f.get()));
        // The open error is passed on unchanged, because file_change tells an absent file
        // (-ENOENT) from one that cannot be read.
        return f.get();
    }
    out->clear();
    char buf[8192];
    for (;;) {
        const int64_t n = os_file_read(f.get(), buf, sizeof buf);
        if (n < 0) {
            set_why(why, std::string(path) + ": " + errno_text(static_cast<int>(n)));
            // Every read error becomes -EIO, so a failure in the middle of a file cannot be taken
            // for an absent one.
            return -EIO;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
        // The size is tested after each block, so out may pass the limit by up to one buffer of
        // 8192 bytes before the file is refused.
        if (out->size() > INI_MAX_FILE) {
            set_why(why, std::string(path) + ": File too large");
            return -EFBIG;
        }
    }
    return 0;
}

// ---- hashes ---------------------------------------------------------------

// The kinds of hash the file accepts: prefix, the length of the whole hash
// (0: not fixed) and the fewest "$" of a whole one ("$y$" parameters, salt
// and checksum: "$y$j9T$<salt>$<hash>"; "$6$<salt>$<hash>"; "$2b$05$<salt
// and hash>"), so that a hash cut before its checksum is refused.
struct hash_kind {
    const char* prefix;
    size_t len;
    long dollars;
};
// A "$2b$" hash has a fixed length: 7 characters for "$2b$05$", 22 of salt and 31 of checksum make
// 60. The dollar counts are minimums, since "$6$rounds=5000$<salt>$<hash>" has four where the
// short form has three.
constexpr hash_kind kHashKinds[] = {{"$y$", 0, 4}, {"$6$", 0, 3}, {"$2b$", 60, 3}};

// The crypt alphabet plus the two characters of the parameter part: "$" separates the fields, and
// "=" is needed for settings such as "rounds=5000".
bool hash_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
           c == '$' || c == '=';
}

// crypt_rn's work area is 32 KiB and more: it lives on the heap, not on a
// session thread's stack.
struct crypt_area {
    crypt_data data;
};

// ---- address ranges -------------------------------------------------------

// The address as 16 bytes, IPv4 mapped. False for other families.
bool addr16(const os_ipaddr* ip, uint8_t out[16]) {
    if (ip == nullptr || os_ipaddr_is_empty(ip)) return false;
    const int fam = os_ipaddr_family(ip);
    if (fam == OS_IPADDR_FAMILY_IPV4) {
        std::memset(out, 0, 10);
        out[10] = out[11] = 0xff;
        std::memcpy(out + 12, ip->u.ipv4, 4);
        return true;
    }
    if (fam == OS_IPADDR_FAMILY_IPV6) {
        std::memcpy(out, ip->u.ipv6.addr, 16);
        return true;
    }
    return false;
}

bool range_holds(const pwd_range& r, const uint8_t a[16]) {
    unsigned bits = r.prefix;
    for (int i = 0; i < 16 && bits > 0; i++) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<uint8_t>(0xff << (8 - take));
        if ((a[i] & mask) != (r.addr[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// "a.b.c.d", "a.b.c.d/n", "x:y::z", "x:y::z/n" (brackets allowed).
bool range_parse(const std::string& text, pwd_range* out) {
    // Fills out only with a prefix counted over the 16-byte form. A false return may leave
    // out->addr already written, so the caller must drop out in that case.
    std::string addr = text;
    int prefix = -1;
    // The prefix is cut off before the brackets are looked at, so "[2001:db8::]/32" leaves
    // "[2001:db8::]" for the bracket test. 128 is the bound for both families here; the tighter
    // one for IPv4 follows once the family is known.
    if (size_t slash = text.find('/'); slash != std::string::npos) {
        long long n = 0;
        if (!conf_parse_int_strict(std::string_view(text).substr(slash + 1), &n) || n < 0 || n > 128) return false;
        prefix = static_cast<int>(n);
        addr = text.substr(0, slash);
    }
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    os_ipaddr ip{};
    if (addr.empty() || os_ipaddr_ip_cstr_set(&ip, addr.c_str(), 0) != 1 || !addr16(&ip, out->addr)) return false;
    const bool v4 = os_ipaddr_family(&ip) == OS_IPADDR_FAMILY_IPV4;
    // An address without a prefix means that one address, so all 128 bits must match, for IPv4
    // too.
    if (prefix < 0) prefix = 128;
    else if (v4) {
        if (prefix > 32) return false;
        prefix += 96;
    }
    out->prefix = static_cast<uint8_t>(prefix);
    return true;
}

// ---- the file's keys ------------------------------------------------------

struct right_name {
    const char* name;
    uint32_t bits;
};
// apply_key looks names up here and pwd_rights_text writes them out in this order. "all" and
// "none" serve the reading side; the writer handles those two values itself and skips their rows.
constexpr right_name kRights[] = {
    {"list", PWD_RIGHT_LIST},       {"read", PWD_RIGHT_READ},       {"write", PWD_RIGHT_WRITE},
    {"overwrite", PWD_RIGHT_OVERWRITE}, {"append", PWD_RIGHT_APPEND}, {"delete", PWD_RIGHT_DELETE},
    {"rename", PWD_RIGHT_RENAME},   {"mkdir", PWD_RIGHT_MKDIR},     {"rmdir", PWD_RIGHT_RMDIR},
    {"settime", PWD_RIGHT_SETTIME}, {"all", PWD_RIGHTS_ALL},        {"none", 0},
};

// Accepts 0 and 1 only, and leaves *out alone on failure.
bool parse_bool(const std::string& v, bool* out) {
    long long n = 0;
    if (!conf_parse_int_strict(v, &n) || (n != 0 && n != 1)) return false;
    *out = n != 0;
    return true;
}

// Applies one key to the account. Empty on success, else what is wrong
// (never the value of passwd).
std::string apply_key(pwd_account* a, const std::string& key, const std::string& value, bool defaults) {
    // Each key replaces what the account already holds, so a value from the defaults is
    // overridden, not added to. A message from here ends the load of the whole file, with the
    // place put in front by read_section.
    if (key == "passwd") {
        if (defaults) return "passwd belongs to an account, not to the defaults";
        std::string why;
        if (!pwd_hash_valid(value, &why)) return why;
        // The hash is stored only after it passed the check, so a non-empty hash in an account is
        // a well-formed one; parse_dict takes an empty one to mean that passwd was missing.
        a->hash = value;
    } else if (key == "root_dir") {
        // An empty value is accepted and clears a root_dir taken over from the defaults.
        if (!value.empty() && value[0] != '/') return "root_dir=[" + printable(value) + "] is not an absolute path";
        a->root_dir = value;
    } else if (key == "readonly" || key == "disabled") {
        if (!parse_bool(value, key == "readonly" ? &a->readonly : &a->disabled))
            return key + "=[" + printable(value) + "] is invalid: 0 or 1";
    } else if (key == "rights") {
        // The bits are gathered from zero and replace the default rights. "none, read" gives 0 |
        // read, which is read alone, and an empty value gives no rights at all.
        uint32_t bits = 0;
        for (const std::string& item : split_list(value)) {
            const right_name* hit = nullptr;
            for (const right_name& r : kRights)
                if (item == r.name) hit = &r;
            if (hit == nullptr)
                return "rights: unknown right [" + printable(item) +
                       "] (list, read, write, overwrite, append, delete, rename, mkdir, rmdir, settime, all, none)";
            bits |= hit->bits;
        }
        a->rights = bits;
    } else if (key == "upload_max_rate" || key == "download_max_rate") {
        uint64_t n = 0;
        // The fields are 32 bits wide: without the upper bound, 4294967296 would be cast to 0.
        if (!conf_parse_size_strict(value, &n) || n > UINT32_MAX)
            return key + "=[" + printable(value) + "] is invalid: bytes per second (units allowed), at most 4294967295";
        (key == "upload_max_rate" ? a->upload_max_rate : a->download_max_rate) = static_cast<uint32_t>(n);
    } else if (key == "max_sessions") {
        long long n = 0;
        if (!conf_parse_int_strict(value, &n) || n < 0 || n > 1000000)
            return "max_sessions=[" + printable(value) + "] is invalid: 0 to 1000000";
        a->max_sessions = static_cast<int32_t>(n);
    } else if (key == "quota_bytes") {
        uint64_t n = 0;
        if (!conf_parse_size_strict(value, &n)) return "quota_bytes=[" + printable(value) + "] is invalid: a size";
        a->quota_bytes = n;
    } else if (key == "quota_files") {
        long long n = 0;
        if (!conf_parse_int_strict(value, &n) || n < 0) return "quota_files=[" + printable(value) + "] is invalid";
        a->quota_files = static_cast<uint64_t>(n);
    } else if (key == "allow_from" || key == "deny_from") {
        // The list is built aside and moved in only when every item parsed. It replaces the
        // inherited list as a whole, so an empty "deny_from" removes the ranges of the defaults.
        std::vector<pwd_range> ranges;
        for (const std::string& item : split_list(value)) {
            pwd_range r{};
            if (!range_parse(item, &r))
                return key + ": [" + printable(item) + "] is not an address or an address/prefix range";
            ranges.push_back(r);
        }
        (key == "allow_from" ? a->allow_from : a->deny_from) = std::move(ranges);
    } else {
        // An unknown key is an error, not a warning: a misspelt deny_from would otherwise load as
        // an account without that restriction.
        return "unknown key [" + printable(key) + "]";
    }
    return {};
}

// Builds the start of a message, for example "/etc/users.ini:12: account [bob]: ", with the
// section name escaped because it comes from the file.
std::string where(const char* path, int line, std::string_view account) {
    return std::string(path) + ":" + std::to_string(line) + ": account [" + printable(account) + "]: ";
}

// Reads one section into the account (defaults already in it).
bool read_section(const dictionary* d, const char* path, const std::string& sec, pwd_account* a, bool defaults,
                  std::string* why) {
    // Stops at the first bad key and leaves the account half filled; parse_dict then gives up the
    // whole file, so such an account does not reach a snapshot.
    for (const std::string& key : iniparser_keys(d, sec)) {
        // The dictionary stores a setting under section, tab, key, and the section itself under
        // its bare name. The same form is used wherever this code looks up or changes an entry.
        const std::string full = sec + "\t" + key;
        const int slot = dictionary_find(d, full);
        // A key may stand in the file without a value; it is then applied as an empty text, and
        // the rules of that key decide whether this is allowed.
        const char* v = slot >= 0 && d->values[slot] ? d->values[slot]->c_str() : "";
        const int line = slot >= 0 ? d->lines[slot] : 0;
        std::string bad = apply_key(a, key, trim(v), defaults);
        if (!bad.empty()) {
            set_why(why, where(path, line, sec) + bad);
            return false;
        }
    }
    return true;
}

// Sequence number of the snapshots of this process.
std::atomic<uint64_t> g_generation{0};

// A yescrypt hash of nothing anyone knows, for files without accounts.
std::string fresh_dummy_hash() {
    // Two hex digits for each of the 24 bytes make 48 characters, and the one added byte takes the
    // final NUL. Hex is used because a zero byte among the raw ones would end the C string that
    // pwd_hash_make reads.
    unsigned char secret[24];
    char text[sizeof secret * 2 + 1];
    if (os_random_bytes(secret, sizeof secret) != 0) return "$y$j9T$dummydummydummydummy.$";
    for (size_t i = 0; i < sizeof secret; i++) std::snprintf(text + 2 * i, 3, "%02x", secret[i]);
    std::string out;
    if (pwd_hash_make(text, &out) != 0) out = "$y$j9T$dummydummydummydummy.$";
    os_mem_wipe(secret, sizeof secret);
    os_mem_wipe(text, sizeof text);
    return out;
}

// Builds a snapshot in full or not at all: the first fault sets why and returns null, so no caller
// sees part of a file. Stray settings are looked for first, then the defaults are read, then the
// accounts.
pwd_users_ptr parse_dict(const dictionary* d, const char* path, std::string* why) {
    auto u = std::make_shared<pwd_users>();
    u->path = path;
    // settings above the first section belong to no account
    if (!iniparser_keys(d, "").empty()) {
        const std::string key = iniparser_keys(d, "").front();
        // Settings above the first section are stored with an empty section name, hence the key
        // that starts with the tab.
        const int slot = dictionary_find(d, "\t" + key);
        set_why(why, std::string(path) + ":" + std::to_string(slot >= 0 ? d->lines[slot] : 0) + ": [" +
                         printable(key) + "] stands outside an account section");
        return nullptr;
    }
    pwd_account defaults;
    // The defaults are read before any account, wherever their section stands in the file, so they
    // also apply to accounts written above them.
    if (dictionary_find(d, PWD_DEFAULTS_SECTION) >= 0 &&
        !read_section(d, path, PWD_DEFAULTS_SECTION, &defaults, true, why))
        return nullptr;
    for (const std::string& sec : iniparser_sections(d)) {
        if (sec == PWD_DEFAULTS_SECTION) continue;
        const int slot = dictionary_find(d, sec);
        const int line = slot >= 0 ? d->lines[slot] : 0;
        if (!pwd_name_valid(sec)) {
            set_why(why, where(path, line, sec) + "not a valid account name");
            return nullptr;
        }
        // The account starts as a copy of the defaults and its own keys then overwrite them: with
        // default rights "list,read", an account that says "rights=write" ends up with write
        // alone.
        pwd_account a = defaults;
        a.name = sec;
        if (!read_section(d, path, sec, &a, false, why)) return nullptr;
        // The defaults cannot carry a passwd, so each account has to bring its own.
        if (a.hash.empty()) {
            set_why(why, where(path, line, sec) + "no passwd");
            return nullptr;
        }
        // usage is counted over the account's own tree
        if ((a.quota_bytes != 0 || a.quota_files != 0) && a.root_dir.empty()) {
            set_why(why, where(path, line, sec) + "quota_bytes and quota_files need the account's own root_dir");
            return nullptr;
        }
        u->accounts.push_back(std::move(a));
    }
    // pwd_users_find searches by halves and relies on this order; the comparison here and the one
    // there must stay the same.
    std::sort(u->accounts.begin(), u->accounts.end(),
              [](const pwd_account& x, const pwd_account& y) { return x.name < y.name; });
    // Unknown names are checked against a real account's hash: the same kind
    // and cost, so the same time, and never a match (the name is not there).
    u->dummy_hash = u->accounts.empty() ? fresh_dummy_hash() : u->accounts.front().hash;
    // Each parse that succeeds takes a number, also the trial parse of file_change whose result is
    // thrown away. Installed snapshots therefore have rising numbers, but not necessarily
    // consecutive ones.
    u->generation = ++g_generation;
    return u;
}

// ---- the current snapshot -------------------------------------------------

struct users_state {
    std::mutex mu;         // guards now, path and hook (held for pointer copies only)
    // Taken before mu where both are needed. It is held while the file is read, which may take
    // long, so that readers wait only for the short mu.
    std::mutex reload_mu;  // serialises start, stop and reload
    // Null means that no users file is in use. A replaced snapshot lives on until the last session
    // holding a copy of the pointer lets it go.
    pwd_users_ptr now;
    std::string path;
    void (*hook)(const pwd_users_ptr&) = nullptr;
};
// The static is made on the first call, so the state exists whenever another part of the program
// first asks for it.
users_state& state() {
    static users_state s;
    return s;
}

// ---- rewriting the file ---------------------------------------------------

// "<path>.lock", held with an exclusive lock while a change is made.
struct file_lock {
    // The lock is taken on a file of its own because pwd_file_write_atomic replaces the users file
    // by a rename: a lock on the users file would stay with the replaced one, and the next writer
    // could lock the new one at the same time. fd is -1 when the lock was not obtained, and the
    // user of this type must test it.
    int fd = -1;
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    explicit file_lock(const char* path, std::string* why) {
        const std::string lp = std::string(path) + ".lock";
        fd = os_file_open(lp.c_str(), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_NOFOLLOW, 0600);
        if (fd < 0) {
            set_why(why, lp + ": " + errno_text(fd));
            return;
        }
        if (const int rc = os_file_flock(fd, OS_LOCK_EX); rc != 0) {
            set_why(why, lp + ": " + errno_text(rc));
            (void)os_file_close(fd);
            // Marks the lock as not held and keeps the destructor from closing the descriptor
            // again.
            fd = -1;
        }
    }
    ~file_lock() {
        if (fd >= 0) (void)os_file_close(fd);  // the lock goes with the descriptor
    }
};

// The file as text (written with the byte-order mark the store writes).
int dict_text(const dictionary* d, std::string* out) {
    // The file is written to memory first, so that file_change can parse the exact bytes before
    // they go to disk.
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (f == nullptr) return -1;
    std::fputs("\xEF\xBB\xBF", f);
    int rc = iniparser_write(d, f);
    // buf and len are settled only once the stream is closed, so the text is taken after this
    // call. A failed close counts as a failed write.
    if (std::fclose(f) != 0) rc = -1;
    if (rc == 0) out->assign(buf, len);
    // The stream's buffer belongs to the caller of open_memstream and is freed on failure as well.
    std::free(buf);
    return rc;
}

// Loads the file for a change (an absent file is an empty one), lets edit
// change the dictionary, refuses the result when it would not load, and
// writes it back atomically.
template <typename Edit>
int file_change(const char* path, std::string* why, Edit edit) {
    // The common path of add, passwd and del. edit returns false, with why set, to leave the file
    // as it is. The accounts in use do not change here: a running service takes the new file on
    // pwd_users_reload.
    if (path == nullptr || *path == '\0') {
        set_why(why, "no users file is set (zeld:users_file)");
        return -1;
    }
    // Taken before the file is read and held until the return. Two changes at once would otherwise
    // both start from the same text, and the later rename would drop the earlier change.
    file_lock lock(path, why);
    if (lock.fd < 0) return -1;
    std::string text;
    // An own text for the read error, so that the case of an absent file, which is no error here,
    // leaves nothing in why.
    std::string rwhy;
    const int rc = read_file(path, &text, &rwhy);
    if (rc == -ENOENT) {
        text.clear();
    } else if (rc != 0) {
        set_why(why, rwhy);
        return -1;
    }
    dict_owner d(iniparser_load_str(text));
    if (d.d == nullptr) {
        set_why(why, std::string(path) + ": cannot be parsed");
        return -1;
    }
    if (!edit(d.d, why)) return -1;
    std::string out;
    if (dict_text(d.d, &out) != 0) {
        set_why(why, "out of memory");
        return -1;
    }
    // The whole result is checked, not just the edited account, so a fault elsewhere in the file
    // also stops the change. What gets written is therefore a file that pwd_users_load accepts.
    if (pwd_users_parse(out, path, why) == nullptr) return -1;
    return pwd_file_write_atomic(path, out, why);
}

}  // namespace

// ---- address ranges (shared) ----------------------------------------------

bool pwd_range_parse(std::string_view text, pwd_range* out) { return out != nullptr && range_parse(std::string(text), out); }

// An address that has no 16-byte form, such as a null or empty one, lies in no range.
bool pwd_range_holds(const pwd_range& r, const os_ipaddr* ip) {
    uint8_t b[16];
    return addr16(ip, b) && range_holds(r, b);
}

// ---- accounts -------------------------------------------------------------

const pwd_account* pwd_users_find(const pwd_users* u, std::string_view name) {
    // The returned pointer leads into u->accounts, so it is good only while the caller holds the
    // snapshot.
    if (u == nullptr) return nullptr;
    auto it = std::lower_bound(u->accounts.begin(), u->accounts.end(), name,
                               [](const pwd_account& a, std::string_view n) { return a.name < n; });
    // lower_bound gives the first name not less than the one asked for, which may be another name:
    // "bob" among "alice" and "carl" finds "carl", so equality must be tested.
    return it != u->accounts.end() && it->name == name ? &*it : nullptr;
}

uint32_t pwd_account_rights(const pwd_account* a) {
    if (a == nullptr) return 0;
    // readonly takes the changing rights away at the moment of asking and leaves a->rights as
    // configured. Code that decides what a session may do should ask here, not read the field.
    return a->readonly ? a->rights & ~PWD_RIGHTS_CHANGE : a->rights;
}

bool pwd_account_addr_ok(const pwd_account* a, const os_ipaddr* ip) {
    if (a == nullptr) return false;
    if (a->allow_from.empty() && a->deny_from.empty()) return true;
    uint8_t b[16];
    // Reached only when the account has a list: an unknown address cannot be shown to satisfy it,
    // so it is refused. An account without lists does not need the address.
    if (!addr16(ip, b)) return false;
    for (const pwd_range& r : a->deny_from)
        if (range_holds(r, b)) return false;
    // With a deny list alone, whoever is not on it may log in.
    if (a->allow_from.empty()) return true;
    for (const pwd_range& r : a->allow_from)
        if (range_holds(r, b)) return true;
    return false;
}

std::string pwd_rights_text(uint32_t rights) {
    // Unknown bits are dropped first, else they would spoil the comparisons with "all" and "none".
    rights &= PWD_RIGHTS_ALL;
    if (rights == PWD_RIGHTS_ALL) return "all";
    if (rights == 0) return "none";
    std::string out;
    for (const right_name& r : kRights) {
        // Leaves out the rows "all" and "none", which are no single rights. The result, such as
        // "list,read", is a value that the rights key accepts and turns back into the same bits.
        if (r.bits == PWD_RIGHTS_ALL || r.bits == 0 || (rights & r.bits) == 0) continue;
        if (!out.empty()) out += ",";
        out += r.name;
    }
    return out;
}

// Shows the effective rights, after readonly, and leaves out the hash: "bob root_dir=/srv/bob
// rights=list,read disabled".
std::string pwd_account_line(const pwd_account* a) {
    if (a == nullptr) return {};
    std::string out = a->name + " root_dir=" + a->root_dir + " rights=" + pwd_rights_text(pwd_account_rights(a));
    if (a->disabled) out += " disabled";
    return out;
}

bool pwd_name_valid(std::string_view name) {
    if (name.empty() || name.size() > PWD_NAME_MAX || name == PWD_DEFAULTS_SECTION) return false;
    for (char c : name) {
        // Bytes from 0x80 up are refused whether char is signed or not: as negative values they
        // fail the first test, as positive ones the second. The tab, which separates section and
        // key in the dictionary, falls under the first as well.
        if (c <= 0x20 || c >= 0x7f) return false;
        // Brackets, "=", ";" and "#" have a meaning in the INI syntax, so a name with them might
        // not be read back as it was written. strchr would also find the terminating NUL, but that
        // byte is refused one line above.
        if (std::strchr(";/\\\"'?:@#[]=", c) != nullptr) return false;
    }
    return true;
}

// ---- hashes -----------------------------------------------------------------

bool pwd_hash_valid(std::string_view hash, std::string* why) {
    // Goes from cheap tests of form to the library's own verdict. The messages name the expected
    // kind at most and do not repeat the value, since it may be a clear password put there by
    // mistake.
    const hash_kind* kind = nullptr;
    for (const hash_kind& k : kHashKinds)
        if (hash.substr(0, std::strlen(k.prefix)) == k.prefix) kind = &k;
    if (kind == nullptr) {
        set_why(why, "passwd is not a crypt(3) hash of a known kind ($y$, $6$ or $2b$); clear text is refused");
        return false;
    }
    bool chars = std::all_of(hash.begin(), hash.end(), hash_char);
    // Something must follow the last "$": "$6$salt$" has the three dollars its kind asks for but
    // ends there, so it lacks its checksum and is refused.
    const size_t last = hash.rfind('$');
    const bool complete = last != std::string_view::npos && last + 1 < hash.size() &&
                          std::count(hash.begin(), hash.end(), '$') >= kind->dollars;
    if (!chars || !complete || (kind->len != 0 && hash.size() != kind->len) || hash.size() >= CRYPT_OUTPUT_SIZE) {
        set_why(why, std::string("passwd is not a well-formed ") + kind->prefix + " hash");
        return false;
    }
    // crypt_checksalt needs a NUL-terminated text, which a string_view does not promise.
    const std::string h(hash);
    // Only a setting the library calls invalid is refused; its other verdicts, such as one for a
    // legacy method, let the hash pass.
    if (crypt_checksalt(h.c_str()) == CRYPT_SALT_INVALID) {
        set_why(why, std::string("passwd is not a well-formed ") + kind->prefix + " hash");
        return false;
    }
    return true;
}

bool pwd_hash_matches(const char* passwd, const char* hash) {
    if (passwd == nullptr || hash == nullptr || *hash == '\0') return false;
    auto area = std::make_unique<crypt_area>();
    std::memset(&area->data, 0, sizeof area->data);
    // The stored hash itself is the setting: crypt_rn reads method, cost and salt from its front
    // and computes the checksum again, so the right password reproduces the whole text.
    const char* out = crypt_rn(passwd, hash, &area->data, sizeof area->data);
    // a failed crypt_rn gives null or a text starting with '*', which is
    // never a stored hash
    const bool ok = out != nullptr && out[0] != '*' && pwd_text::const_time_equal(hash, out);
    // out may point into this area, so the comparison has to be finished before the wipe. The area
    // is wiped because it holds data derived from the password.
    os_mem_wipe(&area->data, sizeof area->data);
    return ok;
}

int pwd_hash_make(const char* passwd, std::string* out) {
    if (passwd == nullptr || out == nullptr) return -1;
    // Receives method, cost and a new random salt; the count of 0 asks for the library's default
    // cost. Because of the salt, the same password gives another hash on each call.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // null random bytes: libxcrypt draws them from the system's generator
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return -1;
    auto area = std::make_unique<crypt_area>();
    std::memset(&area->data, 0, sizeof area->data);
    const char* h = crypt_rn(passwd, setting, &area->data, sizeof area->data);
    int rc = -1;
    if (h != nullptr && h[0] != '*') {
        // The result lies in the work area, so it is copied before the wipe below. On failure *out
        // keeps what it held.
        out->assign(h);
        rc = 0;
    }
    os_mem_wipe(&area->data, sizeof area->data);
    return rc;
}

bool pwd_users_check(const pwd_users* u, std::string_view name, const char* passwd, const pwd_account** out) {
    if (out != nullptr) *out = nullptr;
    if (u == nullptr) return false;
    const pwd_account* a = pwd_users_find(u, name);
    // one hash either way: unknown names take as long as wrong passwords
    const bool match = pwd_hash_matches(passwd != nullptr ? passwd : "", a ? a->hash.c_str() : u->dummy_hash.c_str());
    // The test for a is needed, not just the one for match: dummy_hash is usually a real account's
    // hash, so an unknown name sent with that account's password does match.
    if (a == nullptr || !match) return false;
    if (out != nullptr) *out = a;
    return true;
}

// ---- loading ----------------------------------------------------------------

pwd_users_ptr pwd_users_parse(std::string_view text, const char* path, std::string* why) {
    if (path == nullptr) path = "";
    dict_owner d(iniparser_load_str(text));
    if (d.d == nullptr) {
        set_why(why, std::string(path) + ": cannot be parsed (a line longer than 1023 characters?)");
        return nullptr;
    }
    return parse_dict(d.d, path, why);
}

pwd_users_ptr pwd_users_load(const char* path, std::string* why) {
    std::string text;
    if (read_file(path, &text, why) != 0) return nullptr;
    // Reading and parsing are separate so that file_change can run the same parser on a text not
    // yet on disk.
    return pwd_users_parse(text, path, why);
}

int pwd_users_start(const char* path) {
    // Loads the file first and touches the state only afterwards: on failure both the current
    // snapshot and the path stay as they were. A null or empty path installs a null snapshot, and
    // libpwd_check_login then uses the one account.
    users_state& s = state();
    std::lock_guard<std::mutex> rl(s.reload_mu);
    pwd_users_ptr u;
    if (path != nullptr && *path != '\0') {
        std::string why;
        u = pwd_users_load(path, &why);
        if (u == nullptr) {
            ZL_LOG(LOG2_ERR, TAG, "users_file: %s\n", why.c_str());
            return -1;
        }
        ZL_LOG(LOG2_INFO, TAG, "users_file [%s]: %u accounts\n", path, static_cast<unsigned>(u->accounts.size()));
    }
    // mu is taken only now, after the slow reading, so pwd_users_now is held up for no longer than
    // two assignments.
    std::lock_guard<std::mutex> l(s.mu);
    s.now = std::move(u);
    s.path = path != nullptr ? path : "";
    return 0;
}

void pwd_users_stop() {
    users_state& s = state();
    std::lock_guard<std::mutex> rl(s.reload_mu);
    // Declared outside the inner block so that the last reference, if this is it, is dropped after
    // mu is released; freeing many accounts then does not hold up readers.
    pwd_users_ptr old;
    {
        std::lock_guard<std::mutex> l(s.mu);
        old = std::move(s.now);
        s.now.reset();
        s.path.clear();
    }
}

int pwd_users_reload() {
    users_state& s = state();
    std::lock_guard<std::mutex> rl(s.reload_mu);
    // pwd_users_path takes mu itself, so mu must not be held here. The path cannot change until
    // the end of the reload, because start and stop wait for reload_mu.
    std::string path = pwd_users_path();
    if (path.empty()) return 0;
    std::string why;
    pwd_users_ptr u = pwd_users_load(path.c_str(), &why);
    if (u == nullptr) {
        ZL_LOG(LOG2_ERR, TAG, "users_file reload refused, the accounts stay as they were: %s\n", why.c_str());
        // Nothing was changed up to here, so a faulty file leaves the sessions with the accounts
        // they had.
        return -1;
    }
    void (*hook)(const pwd_users_ptr&) = nullptr;
    {
        std::lock_guard<std::mutex> l(s.mu);
        s.now = u;
        // The pointer is copied under mu and called after mu is released, so the hook can call
        // pwd_users_now or pwd_users_path without locking itself out.
        hook = s.hook;
    }
    ZL_LOG(LOG2_INFO, TAG, "users_file [%s] reloaded: %u accounts\n", path.c_str(),
           static_cast<unsigned>(u->accounts.size()));
    // reload_mu is still held during this call: a hook that called pwd_users_start, pwd_users_stop
    // or pwd_users_reload on this thread would wait for itself.
    if (hook != nullptr) hook(u);
    return 0;
}

// Returns a copy of the pointer, so the caller's snapshot stays whole while a reload installs the
// next one. Take it once for a piece of work; two calls may give two different snapshots.
pwd_users_ptr pwd_users_now() {
    users_state& s = state();
    std::lock_guard<std::mutex> l(s.mu);
    return s.now;
}

std::string pwd_users_path() {
    users_state& s = state();
    std::lock_guard<std::mutex> l(s.mu);
    return s.path;
}

// Null removes the hook. It runs after a successful reload only, not when pwd_users_start installs
// the first snapshot.
void pwd_users_set_reload_hook(void (*hook)(const pwd_users_ptr& now)) {
    users_state& s = state();
    std::lock_guard<std::mutex> l(s.mu);
    s.hook = hook;
}

// ---- changes ----------------------------------------------------------------

int pwd_file_write_atomic(const char* path, std::string_view text, std::string* why) {
    // The new text goes to a temporary file that is then renamed over the old one, so a reader
    // sees either the whole old file or the whole new one. The temporary file must be in the same
    // directory, since a rename does not cross file systems: "/etc/users.ini" gives "/etc" and
    // "/etc/.users.ini.tmp-" plus 12 hex digits, and a bare "users.ini" gives ".".
    const std::string p(path);
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    os_file_stat st{};
    // A rename would replace the link itself and leave the file it points to unchanged, so a link
    // is refused.
    if (os_file_lstat(path, &st) == 0 && os_mode_is_link(st.mode)) {
        set_why(why, p + ": is a symbolic link; not rewritten");
        return -1;
    }
    unsigned char rnd[6];
    if (os_random_bytes(rnd, sizeof rnd) != 0) {
        set_why(why, "no random bytes for a temporary name");
        return -1;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
    const std::string tmp = dir + "/." + base + ".tmp-" + suffix;
    // With the exclusive flag an existing file of that name makes the open fail instead of being
    // written over.
    int fd = os_file_open(tmp.c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_EXCL | OS_FILE_NOFOLLOW, 0600);
    if (fd < 0) {
        set_why(why, tmp + ": " + errno_text(fd));
        return -1;
    }
    // The way out for errors while the descriptor is open: it closes and removes the temporary
    // file. The failed close further down cannot use it, because it would close the descriptor
    // twice. err is 0 or a negative code; only the latter adds a text.
    auto fail = [&](const std::string& what, int err) {
        set_why(why, tmp + ": " + what + (err < 0 ? ": " + errno_text(err) : std::string()));
        (void)os_file_close(fd);
        (void)os_file_unlink(tmp.c_str());
        return -1;
    };
    // the file keeps its owner (the service's account may have to read it
    // after it gave up root); only root can hand it over, others keep theirs
    if (os_file_stat_path(path, &st) == 0) (void)os_file_fchown(fd, st.uid, st.gid);
    // the creation mask may have taken bits; 0600 whatever it is
    if (int rc = os_file_fchmod(fd, 0600); rc != 0) return fail("chmod", rc);
    size_t done = 0;
    while (done < text.size()) {
        const int64_t n = os_file_write(fd, text.data() + done, text.size() - done);
        // A write may take fewer bytes than asked, so the loop goes on from done. A result of 0 is
        // treated as an error, since the loop would otherwise not end.
        if (n <= 0) return fail("write", n < 0 ? static_cast<int>(n) : -EIO);
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename; after a crash the name could otherwise lead to
    // an empty or partial file.
    if (int rc = os_file_fsync(fd); rc != 0) return fail("fsync", rc);
    if (int rc = os_file_close(fd); rc != 0) {
        fd = -1;
        (void)os_file_unlink(tmp.c_str());
        set_why(why, tmp + ": close: " + errno_text(rc));
        return -1;
    }
    // Up to this point the old file is untouched, so each failure before it costs only the
    // temporary file.
    if (int rc = os_file_rename(tmp.c_str(), path); rc != 0) {
        (void)os_file_unlink(tmp.c_str());
        set_why(why, p + ": rename: " + errno_text(rc));
        return -1;
    }
    // the rename itself is on disk once the directory is
    os_file_guard dfd(os_file_open(dir.c_str(), OS_FILE_READ | OS_FILE_DIRECTORY, 0));
    // The result is ignored because the new file is already in place and there is nothing left to
    // undo.
    if (dfd.get() >= 0) (void)os_file_fsync(dfd.get());
    return 0;
}

int pwd_users_file_add(const char* path, std::string_view name, const char* passwd, std::string* why) {
    if (!pwd_name_valid(name)) {
        set_why(why, "[" + printable(name) + "] is not a valid account name");
        return -1;
    }
    std::string hash;
    // Hashing is slow by design and is done before file_change takes the lock, so other writers do
    // not wait for it. A null passwd also ends here.
    if (pwd_hash_make(passwd, &hash) != 0) {
        set_why(why, "the password cannot be hashed");
        return -1;
    }
    const std::string sec(name);
    return file_change(path, why, [&](dictionary* d, std::string* w) {
        if (dictionary_find(d, sec) >= 0) {
            set_why(w, "account [" + sec + "] already exists");
            return false;
        }
        // The section entry comes first, then its only key. Everything else about the new account
        // comes from the defaults section when the file is loaded.
        if (dictionary_set(d, sec, nullptr) != 0 || dictionary_set(d, sec + "\tpasswd", hash.c_str()) != 0) {
            set_why(w, "out of memory");
            return false;
        }
        return true;
    });
}

int pwd_users_file_passwd(const char* path, std::string_view name, const char* passwd, std::string* why) {
    std::string hash;
    if (pwd_hash_make(passwd, &hash) != 0) {
        set_why(why, "the password cannot be hashed");
        return -1;
    }
    const std::string sec(name);
    return file_change(path, why, [&](dictionary* d, std::string* w) {
        // The defaults section exists in the dictionary like an account does, so it has to be
        // excluded by name.
        if (sec == PWD_DEFAULTS_SECTION || dictionary_find(d, sec) < 0) {
            set_why(w, "no account [" + printable(sec) + "]");
            return false;
        }
        // Replaces the one value; the account's other keys stay as they are.
        if (dictionary_set(d, sec + "\tpasswd", hash.c_str()) != 0) {
            set_why(w, "out of memory");
            return false;
        }
        return true;
    });
}

int pwd_users_file_del(const char* path, std::string_view name, std::string* why) {
    const std::string sec(name);
    return file_change(path, why, [&](dictionary* d, std::string* w) {
        if (sec == PWD_DEFAULTS_SECTION || dictionary_find(d, sec) < 0) {
            set_why(w, "no account [" + printable(sec) + "]");
            return false;
        }
        // The keys are entries of their own, so removing the section entry alone would leave them
        // in the dictionary. Removing the last account is allowed: parse_dict accepts a file
        // without accounts and makes a fresh dummy hash for it.
        for (const std::string& key : iniparser_keys(d, sec)) dictionary_unset(d, sec + "\t" + key);
        dictionary_unset(d, sec);
        return true;
    });
}
