// The health check of a load balancer ("zeld:health_port", "health_addr"):
// a small HTTP/1.0 listener that tells whether this node takes FTP
// sessions. Every request, whatever its path, is answered
// "HTTP/1.0 200 OK" with the body "ready\n" while the FTP service accepts
// sessions, and "HTTP/1.0 503 Service Unavailable" with "not ready\n" once
// it drains or stops; then the connection closes. HEAD gets the same status
// without a body; what is no HTTP request gets 400. Nothing else is told:
// no version, no counts, no server name.
//
// Each connection is served by a worker of its own context server
// ("health_srv"), never on the event thread: the request is read for at
// most kHealthReadMs, and at most FTPD_HEALTH_MAX_CONNS connections are
// served at once, FTPD_HEALTH_MAX_PER_SOURCE of them from one source address
// (an IPv6 source counts by its /64); more are closed unanswered. A host
// that holds connections open without a word thus cannot starve the checks
// of a balancer at another address.
//
// Thread safety: start and stop on the main thread, one listener at a time;
// the state is one atomic flag, set from any thread and read by the
// workers; the slots by source are under a lock of their own.
#ifndef ZELD_LIBFTPD_FTPD_HEALTH_H
#define ZELD_LIBFTPD_FTPD_HEALTH_H

#include <cstddef>
#include <string_view>

struct ftpd_health;
struct os_ipaddr;

// Connections served at once, at most.
constexpr int FTPD_HEALTH_MAX_CONNS = 16;
// Of them from one source address, at most.
constexpr int FTPD_HEALTH_MAX_PER_SOURCE = 4;

// Starts the listener on `addr` (null or "": every IPv4 and IPv6 address)
// at `port`. Null after logging "start health_srv [addr:port] failed" when
// no address could be bound (the port is taken, or the address is not
// this host's).
[[nodiscard]] ftpd_health* ftpd_health_start(const char* addr, int port);

// Closes the listener and ends the connections being served. Null is
// ignored.
void ftpd_health_stop(ftpd_health* h);

// What the check answers from now on: ready (true) or not ready.
void ftpd_health_set_ready(bool ready);
[[nodiscard]] bool ftpd_health_ready();

// Whether two client addresses count as one source for the slots: the same
// IPv4 address (an IPv4-mapped one is its IPv4 address), or IPv6 addresses
// in the same /64; ports never matter.
[[nodiscard]] bool ftpd_health_same_source(const os_ipaddr* a, const os_ipaddr* b);

// The answer to the request head `req` (the bytes read so far, which hold
// at least the request line) in the state `ready`: writes it into out and
// returns its length (0 when out is too small).
[[nodiscard]] size_t ftpd_health_answer(std::string_view req, bool ready, char* out, size_t size);

#endif  // ZELD_LIBFTPD_FTPD_HEALTH_H
