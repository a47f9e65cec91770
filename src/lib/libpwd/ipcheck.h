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

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// An attempt let through counts against the limit until its result comes
// (ipcheck_login_fail, ipcheck_login_ok or ipcheck_attempt_end); one that
// the attempts under way would take past the limit first waits for them.
[[nodiscard]] int ipcheck_check(const char* ip, char* msg);

// Writes the failure line and counts one failure for the address. Returns 0.
[[nodiscard]] int ipcheck_login_fail(const char* ip, const char* user);

// Writes the success line and forgets the address's failures. Returns 0.
[[nodiscard]] int ipcheck_login_ok(const char* ip, const char* user);

// Ends an attempt that ipcheck_check let through without a success or a
// failure to record (nothing is counted or written).
void ipcheck_attempt_end(const char* ip);

// Opens the login file again by its name (after a rotation; flog_reopen).
// 0 (also without a login file), or -1 with the path and the reason in why.
[[nodiscard]] int ipcheck_reopen(char* why, size_t size);

// Replaces the wall clock (milliseconds since the epoch) the throttle reads;
// null restores the system clock. For tests: set it before ipcheck_init.
void ipcheck_set_clock(uint64_t (*now_ms)());

// Number of addresses in the table (0 when throttling is off).
[[nodiscard]] int ipcheck_count();

// ---- the operator's entries ---------------------------------------------
//
// An operator may lock an address out by hand (the shell's ban) and lift
// any lock (unban). Manual locks hold whether the throttle is on or not and
// outlast a restart of the FTP service within the process. Addresses are
// compared in one form: no brackets, no IPv4-mapped prefix, lower case.

// One locked address.
struct ipcheck_lock {
    std::string ip;
    int32_t fails = 0;     // failures counted (0 for a manual lock)
    uint64_t left_ms = 0;  // until the lock ends
    bool manual = false;   // set by the operator
};

// An address as a session notes it and as an operator types it, in one
// form: no brackets, no IPv4-mapped prefix, lower case. Bans and kicks
// match addresses by it.
[[nodiscard]] std::string ipcheck_addr_key(std::string_view addr);

// Locks ip out for minutes (0 or less: the throttle's lock time, 60 when it
// is off). 0, or -1 for an empty address or a table that is full (at most
// 10000 manual locks).
[[nodiscard]] int ipcheck_ban(const char* ip, int64_t minutes);
// Lifts the manual lock and forgets the failures of ip. 1 when there was a
// lock to lift, 0 when the address was not locked.
[[nodiscard]] int ipcheck_unban(const char* ip);
// The addresses locked now, manual ones first, each group by address.
void ipcheck_locks(std::vector<ipcheck_lock>* out);

#endif  // ZELD_LIBPWD_IPCHECK_H
