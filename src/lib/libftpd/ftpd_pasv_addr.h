// The address that PASV advertises ("zeld:passive_address"), for a server
// behind NAT or a balancer. The setting is a list, separated by ';' or ',',
// of `network=address` pairs and at most one bare address, the default:
//
//   10.0.0.0/8=10.0.0.5;192.168.0.0/16=192.168.1.5;203.0.113.7
//
// A session's real client address picks the first pair whose network holds
// it (IPv4 or IPv6 networks: behind a PROXY-speaking balancer an IPv6 client
// may reach the node over IPv4, where PASV works); a client in none of them
// gets the default. Each address is an IPv4 address or a host name, resolved
// again once its answer is older than a minute, the last good answer kept.
// Without a setting, without a default for a client outside every pair, for
// an entry of 0.0.0.0 (the way to say "the local address" for a network), or
// while the chosen name has never resolved, PASV advertises the control
// connection's local address. EPSV carries no address and is not affected.
//
// Thread safety: one record serves every session; its lock guards the
// cached answers (the resolver itself runs outside the lock). The entries
// are set once, before sessions run.
#ifndef ZELD_LIBFTPD_FTPD_PASV_ADDR_H
#define ZELD_LIBFTPD_FTPD_PASV_ADDR_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libpwd/pwd_users.h"

struct os_ipaddr;

// A resolver: the IPv4 address of `name` as text into out. 1, or 0 when the
// name does not resolve (or resolves to 0.0.0.0, which no client can use).
typedef int (*ftp_resolve_proc)(const char* name, char* out, size_t size);

// How long an answer is used before the name is resolved again.
constexpr int64_t FTP_PASV_ADDR_TTL_MS = 60000;

// One entry of the setting with its cached answer.
struct ftp_pasv_entry {
    bool any = false;    // the bare default, for every client
    pwd_range net{};     // else the clients it is for
    std::string name;    // IPv4 address or host name, as written
    bool local = false;  // 0.0.0.0: the local address, never resolved
    std::string addr;    // the last good answer, or empty
    int64_t at_ms = 0;   // when it was last resolved (or tried)
    bool tried = false;  // resolved at least once
};

struct ftp_pasv_addr {
    std::mutex lock;
    std::vector<ftp_pasv_entry> entries;  // in the setting's order
    ftp_resolve_proc resolve = nullptr;
};

// The record of the service, set up by ftpd_start.
extern ftp_pasv_addr g_pasv_addr;

// Reads a setting into entries (no answers yet). Blanks around entries are
// dropped, empty entries skipped. A network that is no address range, an
// address that is neither an IPv4 address nor a host name, or a second
// default is refused: false, with `why` saying which entry and what is
// wrong. 0.0.0.0 is taken as the local address.
[[nodiscard]] bool ftp_pasv_addr_parse(std::string_view text, std::vector<ftp_pasv_entry>* out, std::string* why);

// Sets the entries of a setting and the resolver and forgets every cached
// answer. False (the record emptied: the local address) when the setting
// is refused, with `why` as ftp_pasv_addr_parse gives it.
[[nodiscard]] bool ftp_pasv_addr_set(ftp_pasv_addr* pa, const char* setting, ftp_resolve_proc resolve,
                                     std::string* why);

// The address to advertise to `client` (null: only the default applies) at
// time now_ms (monotonic): 1 with the IPv4 text in out, 0 when the local
// address is to be used. A name whose answer is older than
// FTP_PASV_ADDR_TTL_MS is resolved again; when that fails the last good
// answer stays in use (logged) and the next try comes a minute later.
int ftp_pasv_addr_get(ftp_pasv_addr* pa, const os_ipaddr* client, int64_t now_ms, char* out, size_t size);

// The system resolver, IPv4 only.
int ftp_resolve_ipv4(const char* name, char* out, size_t size);

#endif  // ZELD_LIBFTPD_FTPD_PASV_ADDR_H
