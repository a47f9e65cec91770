// Sessions per client address, for the per-address connection limit
// ("zeld:max_per_ip").
//
// Thread safety: every function takes the table's own lock; the accept
// callback (event thread) takes slots, session workers give theirs back.
#ifndef ZELD_LIBFTPD_FTPD_IPCOUNT_H
#define ZELD_LIBFTPD_FTPD_IPCOUNT_H

#include <cstdint>

// Takes a slot of address `ip` for the connection `sock`: 1 when the address
// had fewer than `limit` slots (the slot is now counted), 0 when it has
// `limit` or more (nothing changes). A limit of 0 or below takes nothing and
// answers 1.
int ftp_ip_take(int64_t sock, const char* ip, int limit);
// Gives back the slot of connection `sock`; nothing for a connection
// without one. Call before the connection's descriptor is closed (its
// number is the key).
void ftp_ip_release(int64_t sock);
// The slots counted for `ip`.
int ftp_ip_count(const char* ip);
// Forgets every slot (the service stops).
void ftp_ip_clear();

#endif  // ZELD_LIBFTPD_FTPD_IPCOUNT_H
