// The credential store of the one FTP account and its check.
//
// The store holds the configured user name, the password and the password's
// "{SHA}" form (SHA-1 digest in Base64). libpwd_check_user_pwd asks the
// login throttle (ipcheck.h) whether the client address may try, compares the
// credentials and reports the outcome back to the throttle, which counts
// failures and writes the login file. Neither the configured nor an attempted
// password ever reaches a log record.
//
// Thread safety: libpwd_init and libpwd_exit run on the main thread while no
// session runs (FTP service start and stop). libpwd_check_user_pwd may be
// called from many session threads at once: it only reads the store, and the
// throttle has its own lock.
#ifndef ZELD_LIBPWD_LIBPWD_H
#define ZELD_LIBPWD_LIBPWD_H

#include <cstddef>
#include <cstdint>

// Largest text the store keeps, terminating NUL excluded; longer texts are cut.
constexpr size_t LIBPWD_TEXT_MAX = 4095;
// Size of the message buffer callers hand to the check.
constexpr size_t LIBPWD_MSG_SIZE = 4096;

// Start record, filled by the FTP service from its settings. The texts are
// only read during libpwd_init; null means none.
struct libpwd_conf {
    const char* user;
    const char* passwd;
    const char* login_file;     // "" or null: no login file
    int32_t login_file_size;    // bytes; 0 no limit
    int32_t login_fail_count;   // failures before a lock-out; 0 no throttling
    int32_t login_fail_wait_m;  // lock time in minutes; 0 means 60
    int32_t max_ip;             // tracked addresses; 0 means 10000
};

// Results of libpwd_check_user_pwd.
constexpr int LIBPWD_OK = 0;
constexpr int LIBPWD_WRONG = 1;
constexpr int LIBPWD_LOCKED = 2;

// Clears the store, copies user and passwd (cut to LIBPWD_TEXT_MAX), builds
// the "{SHA}" form and starts the throttle with the same record. Returns 0,
// or -1 when the login file cannot be opened (the store is set all the same).
int libpwd_init(const libpwd_conf* conf);

// Overwrites the stored texts with zero bytes and stops the throttle.
// Returns 0.
int libpwd_exit();

// May the client at address `ip` (peer address text) log in as user with
// passwd? Null user or passwd count as "". msg (LIBPWD_MSG_SIZE bytes) gets
// the reason on refusal. Returns LIBPWD_OK, LIBPWD_WRONG ("Wrong user or
// password") or LIBPWD_LOCKED (the throttle's lock-out text).
[[nodiscard]] int libpwd_check_user_pwd(const char* ip, const char* user, const char* passwd, char* msg);

// Writes "{SHA}" + Base64(SHA-1(passwd)) into out (cut to size), or "" for a
// null or empty password. Returns out.
char* libpwd_sha_pwd(const char* passwd, char* out, size_t size);

#endif  // ZELD_LIBPWD_LIBPWD_H
