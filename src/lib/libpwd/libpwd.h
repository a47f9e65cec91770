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

#include "libpwd/pwd_users.h"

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
    const char* users_file;     // the users file (pwd_users.h); "" or null: none
};

// Results of libpwd_check_user_pwd.
constexpr int LIBPWD_OK = 0;
constexpr int LIBPWD_WRONG = 1;
constexpr int LIBPWD_LOCKED = 2;

// Clears the store, copies user and passwd (cut to LIBPWD_TEXT_MAX), builds
// the "{SHA}" form, starts the throttle with the same record and loads the
// users file. Returns 0, or -1 when the login file cannot be opened (the
// store is set all the same) or the users file does not load (logged).
[[nodiscard]] int libpwd_init(const libpwd_conf* conf);

// Overwrites the stored texts with zero bytes, stops the throttle and drops
// the users file's snapshot.
// Returns 0.
int libpwd_exit();

// May the client at address `ip` (peer address text) log in as user with
// passwd? Null user or passwd count as "". msg (LIBPWD_MSG_SIZE bytes) gets
// the reason on refusal. Returns LIBPWD_OK, LIBPWD_WRONG ("Wrong user or
// password") or LIBPWD_LOCKED (the throttle's lock-out text).
[[nodiscard]] int libpwd_check_user_pwd(const char* ip, const char* user, const char* passwd, char* msg);

// The account is refused although the password matched (disabled, or the
// address is not allowed); the log record says why.
constexpr int LIBPWD_REFUSED = 3;

// Who a successful login is: an account of the users file (account set, and
// users holding the snapshot it lives in), or the one account of
// "zeld:user" (account null).
struct libpwd_who {
    pwd_users_ptr users;
    const pwd_account* account = nullptr;
};

// The login check with a users file (pwd_users_now not null; without one it
// is libpwd_check_user_pwd). The throttle is asked first as there. A name
// of the users file is checked against its hash; any other name costs one
// hash check as well (the one account of "zeld:user" is then compared as
// libpwd_check_user_pwd does), so that the time of a refusal does not tell
// which part was wrong. A disabled account, or a peer outside its
// allow_from or inside its deny_from, is refused with LIBPWD_REFUSED after
// the password matched, with a warning record naming the reason; the
// client's message is the one of a wrong password. Every refusal but the
// lock-out counts as a failure. peer may be null (no address ranges then
// match). who is filled on LIBPWD_OK.
[[nodiscard]] int libpwd_check_login(const char* ip, const os_ipaddr* peer, const char* user, const char* passwd,
                                     char* msg, libpwd_who* who);

// A login refused before its password, for a name that is not the
// account's: the warning record "ip=[%s] wrong user [%s]\n" and the
// failure reported to the throttle (counted, and a line of the login file),
// as libpwd_check_user_pwd does for a wrong name. ":" (a client's probe) is
// neither logged nor counted.
void libpwd_wrong_user(const char* ip, const char* user);

// Writes "{SHA}" + Base64(SHA-1(passwd)) into out (cut to size), or "" for a
// null or empty password. Returns out.
char* libpwd_sha_pwd(const char* passwd, char* out, size_t size);

#endif  // ZELD_LIBPWD_LIBPWD_H
