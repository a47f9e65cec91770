// The address that PASV advertises ("zeld:passive_address"), for a server
// behind NAT: an IPv4 address or a host name, resolved again once its
// answer is older than a minute. Without a setting, or while the name has
// never resolved, PASV advertises the control connection's local address.
//
// Thread safety: one record serves every session; its lock guards the
// cached answer (the resolver itself runs outside the lock).
#ifndef ZELD_LIBFTPD_FTPD_PASV_ADDR_H
#define ZELD_LIBFTPD_FTPD_PASV_ADDR_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// A resolver: the IPv4 address of `name` as text into out. 1, or 0 when the
// name does not resolve (or resolves to 0.0.0.0, which no client can use).
typedef int (*ftp_resolve_proc)(const char* name, char* out, size_t size);

// How long an answer is used before the name is resolved again.
constexpr int64_t FTP_PASV_ADDR_TTL_MS = 60000;

struct ftp_pasv_addr {
    std::mutex lock;
    std::string name;    // the setting; empty: the local address
    std::string addr;    // the last good answer, or empty
    int64_t at_ms = 0;   // when it was last resolved (or tried)
    bool tried = false;  // resolved at least once
    ftp_resolve_proc resolve = nullptr;
};

// The record of the service, set up by ftpd_start.
extern ftp_pasv_addr g_pasv_addr;

// Sets the name and the resolver and forgets any cached answer.
void ftp_pasv_addr_set(ftp_pasv_addr* pa, const char* name, ftp_resolve_proc resolve);

// The address to advertise at time now_ms (monotonic): 1 with the IPv4 text
// in out, 0 when the local address is to be used (no setting, or a name
// that has never resolved). A name whose answer is older than
// FTP_PASV_ADDR_TTL_MS is resolved again; when that fails the last good
// answer stays in use (logged) and the next try comes a minute later.
int ftp_pasv_addr_get(ftp_pasv_addr* pa, int64_t now_ms, char* out, size_t size);

// The system resolver, IPv4 only.
int ftp_resolve_ipv4(const char* name, char* out, size_t size);

#endif  // ZELD_LIBFTPD_FTPD_PASV_ADDR_H
