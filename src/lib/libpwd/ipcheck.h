// Login-failure throttle and login file.
//
// Per client address the throttle counts failed logins; an address that
// reaches the failure limit is refused for the lock time. Every success and
// failure is also written as one line to the size-limited login file.
//
// Thread safety: ipcheck_init and ipcheck_exit run on the main thread while no
// session runs. ipcheck_check, ipcheck_login_fail and ipcheck_login_ok may be
// called from any thread at once: the address table has one mutex, the login
// file its own lock (the file line is written before the table lock is
// taken).
#ifndef ZELD_LIBPWD_IPCHECK_H
#define ZELD_LIBPWD_IPCHECK_H

#include <cstdint>

struct libpwd_conf;

// Result of ipcheck_check for a locked-out address.
constexpr int IPCHECK_LOCKED = 2;

// Opens the login file (when a path is given; see flog_open: never through
// a symlink, a new file 0600) and, unless the failure limit is 0, creates
// the address table. Returns 0, or -1 when the login file cannot be opened
// (its path and reason are logged; the throttle works all the same).
[[nodiscard]] int ipcheck_init(const libpwd_conf* conf);

// Releases the table and closes the login file.
void ipcheck_exit();

// 0 when the address may try, IPCHECK_LOCKED when it is locked out (msg, 4096
// bytes, then holds "Login failed N times, Please try again in M minutes").
[[nodiscard]] int ipcheck_check(const char* ip, char* msg);

// Writes the failure line and counts one failure for the address. Returns 0.
[[nodiscard]] int ipcheck_login_fail(const char* ip, const char* user);

// Writes the success line and forgets the address's failures. Returns 0.
[[nodiscard]] int ipcheck_login_ok(const char* ip, const char* user);

// Replaces the wall clock (milliseconds since the epoch) the throttle reads;
// null restores the system clock. For tests: set it before ipcheck_init.
void ipcheck_set_clock(uint64_t (*now_ms)());

// Number of addresses in the table (0 when throttling is off).
[[nodiscard]] int ipcheck_count();

#endif  // ZELD_LIBPWD_IPCHECK_H
