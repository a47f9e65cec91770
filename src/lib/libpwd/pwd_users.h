// The users file: many accounts, each with a salted password hash, its own
// root, rights and limits.
//
// The file is an INI file with one section per account and one section
// "defaults" whose keys every account starts from:
//
//   [defaults]
//   rights=list,read
//   [alice]
//   passwd=$y$j9T$...            (a crypt(3) hash: $y$, $6$ or $2b$)
//   root_dir=/srv/ftp/alice
//   rights=all
//
// Loading turns the file into an immutable snapshot (`pwd_users`). The
// process keeps one current snapshot; a reload builds a new one and swaps it
// in, so a session that holds a snapshot (a shared pointer) keeps a
// consistent view of its account for as long as it needs it. A file that
// does not load (a clear-text password, an unknown hash, a bad value, an
// unknown key) is refused whole, with file, line and account named; a reload
// that fails keeps the snapshot in use.
//
// Password checks run crypt_rn on the caller's thread without any lock
// held. A name that is not in the file is checked against a hash of the
// same kind, so that the time of a refusal does not tell unknown names from
// wrong passwords.
//
// Changes (add, password, delete) rewrite the file atomically: a new file
// beside it (created exclusively, mode 0600, written and synced), then a
// rename over the old one; comments and the order of the file are kept.
// Writers of one file are serialised by a lock on "<file>.lock", so that
// the server and a command line tool do not lose each other's changes.
//
// Thread safety: pwd_users_now, pwd_users_check and the pwd_account helpers
// may be called from any thread at any time. pwd_users_start, _stop and
// _reload may run on any thread; they are serialised among themselves.
#ifndef ZELD_LIBPWD_PWD_USERS_H
#define ZELD_LIBPWD_PWD_USERS_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct os_ipaddr;

// Rights of an account, one bit each.
constexpr uint32_t PWD_RIGHT_LIST = 1u << 0;       // directory listings, MLST, SIZE, MDTM
constexpr uint32_t PWD_RIGHT_READ = 1u << 1;       // downloads
constexpr uint32_t PWD_RIGHT_WRITE = 1u << 2;      // uploads of new files
constexpr uint32_t PWD_RIGHT_OVERWRITE = 1u << 3;  // uploads over existing files
constexpr uint32_t PWD_RIGHT_APPEND = 1u << 4;     // APPE and restarted uploads
constexpr uint32_t PWD_RIGHT_DELETE = 1u << 5;
constexpr uint32_t PWD_RIGHT_RENAME = 1u << 6;
constexpr uint32_t PWD_RIGHT_MKDIR = 1u << 7;
constexpr uint32_t PWD_RIGHT_RMDIR = 1u << 8;
constexpr uint32_t PWD_RIGHT_SETTIME = 1u << 9;    // MFMT
constexpr uint32_t PWD_RIGHTS_ALL = (1u << 10) - 1;
// The rights that change the tree; readonly=1 takes them away.
constexpr uint32_t PWD_RIGHTS_CHANGE = PWD_RIGHTS_ALL & ~(PWD_RIGHT_LIST | PWD_RIGHT_READ);

// Name of the section whose keys every account starts from.
constexpr char PWD_DEFAULTS_SECTION[] = "defaults";
// Longest account name.
constexpr size_t PWD_NAME_MAX = 64;

// An address range of allow_from / deny_from: IPv4 ranges are kept as
// IPv4-mapped IPv6 ranges.
struct pwd_range {
    uint8_t addr[16];
    uint8_t prefix;  // leading bits that must match (0..128)
};

// One range: "a.b.c.d", "a.b.c.d/n", "x:y::z", "x:y::z/n" (brackets allowed
// around an IPv6 address). False for anything else.
[[nodiscard]] bool pwd_range_parse(std::string_view text, pwd_range* out);
// Whether the range holds the address (IPv4 or IPv6; false for others).
[[nodiscard]] bool pwd_range_holds(const pwd_range& r, const os_ipaddr* ip);

// One account of the file, defaults applied.
struct pwd_account {
    std::string name;
    std::string hash;      // the crypt(3) hash of its password
    std::string root_dir;  // "" the server-wide root; else an absolute directory
    bool readonly = false;
    bool disabled = false;
    uint32_t rights = PWD_RIGHTS_ALL;  // as written; see pwd_account_rights
    uint32_t upload_max_rate = 0;      // bytes per second; 0 no limit
    uint32_t download_max_rate = 0;
    int32_t max_sessions = 0;  // 0 no limit
    uint64_t quota_bytes = 0;  // 0 no limit
    uint64_t quota_files = 0;  // 0 no limit
    std::vector<pwd_range> allow_from;  // empty: every address
    std::vector<pwd_range> deny_from;
};

// An immutable snapshot of the file.
struct pwd_users {
    std::string path;
    std::vector<pwd_account> accounts;  // sorted by name
    std::string dummy_hash;             // checked for names that are not in the file
    uint64_t generation = 0;            // grows with every snapshot the process makes
};

using pwd_users_ptr = std::shared_ptr<const pwd_users>;

// The account of that name (exact, case-sensitive), or null.
const pwd_account* pwd_users_find(const pwd_users* u, std::string_view name);

// The rights in effect: the rights written, less the changing ones when the
// account is readonly.
uint32_t pwd_account_rights(const pwd_account* a);
// May a client from this address log in? Not when a deny_from range holds
// it, nor when allow_from has ranges and none of them holds it.
[[nodiscard]] bool pwd_account_addr_ok(const pwd_account* a, const os_ipaddr* ip);

// The rights as the file writes them: "all", "none" or names joined by ",".
std::string pwd_rights_text(uint32_t rights);
// One line that describes the account for listings, without its hash:
// "<name> root_dir=<dir> rights=<rights>" and " disabled" when it is.
std::string pwd_account_line(const pwd_account* a);

// Parses the text of a users file; path names the file in messages (and in
// the snapshot). Null on refusal, why (when not null) then says where and
// what: "<path>:<line>: account [<name>]: <what>".
pwd_users_ptr pwd_users_parse(std::string_view text, const char* path, std::string* why);
// Reads and parses the file.
pwd_users_ptr pwd_users_load(const char* path, std::string* why);

// Checks a password against the account of that name in the snapshot. One
// hash is computed whether or not the name exists. True when the account
// exists and the password matches; *out (when not null) then names it, else
// it is null. Disabled accounts and addresses are the caller's to check.
[[nodiscard]] bool pwd_users_check(const pwd_users* u, std::string_view name, const char* passwd, const pwd_account** out);

// A hash is accepted when crypt_rn of passwd with it gives it back; the
// comparison takes the same time wherever the texts differ.
[[nodiscard]] bool pwd_hash_matches(const char* passwd, const char* hash);
// A yescrypt hash of passwd with a fresh salt (libxcrypt's default cost).
// 0, or -1 when the system cannot make one.
[[nodiscard]] int pwd_hash_make(const char* passwd, std::string* out);
// Whether the text is a hash the file accepts; why says what is wrong.
[[nodiscard]] bool pwd_hash_valid(std::string_view hash, std::string* why);
// Whether the text may be an account name: 1 to PWD_NAME_MAX printable
// ASCII characters, none of the credential rule's ten nor "[]=", and not
// the name of the defaults section.
[[nodiscard]] bool pwd_name_valid(std::string_view name);

// ---- the process's current snapshot -------------------------------------

// Loads the file as the current snapshot. An empty path or null means no
// users file (pwd_users_now gives null). 0, or -1 after logging why.
[[nodiscard]] int pwd_users_start(const char* path);
// Drops the current snapshot (sessions that hold one keep theirs).
void pwd_users_stop();
// Loads the file again; on success the new snapshot replaces the current
// one and the reload hook runs. 0 (also without a users file), or -1 after
// logging why: the current snapshot stays.
[[nodiscard]] int pwd_users_reload();
// The current snapshot, or null when no users file is set.
pwd_users_ptr pwd_users_now();
// The path of the users file in use ("" none).
std::string pwd_users_path();
// Called after every successful reload with the new snapshot (the FTP
// server ends the sessions of accounts that went away). One hook; null
// removes it.
void pwd_users_set_reload_hook(void (*hook)(const pwd_users_ptr& now));

// ---- changes to the file ------------------------------------------------

// Adds an account with a yescrypt hash of passwd. -1 (why set) when the
// name is not valid or already there, or the file cannot be rewritten. The
// file is created when it does not exist.
[[nodiscard]] int pwd_users_file_add(const char* path, std::string_view name, const char* passwd, std::string* why);
// Gives the account a new password (a new yescrypt hash).
[[nodiscard]] int pwd_users_file_passwd(const char* path, std::string_view name, const char* passwd, std::string* why);
// Removes the account's section and its keys.
[[nodiscard]] int pwd_users_file_del(const char* path, std::string_view name, std::string* why);

// Writes text to path atomically: a new file in the same directory
// (exclusive, not following links, mode 0600), synced, renamed over path,
// then the directory synced. 0, or -1 (why set; nothing changed).
[[nodiscard]] int pwd_file_write_atomic(const char* path, std::string_view text, std::string* why);

#endif  // ZELD_LIBPWD_PWD_USERS_H
