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
// served at once (more are closed unanswered).
//
// Thread safety: start and stop on the main thread; the state is one
// atomic flag, set from any thread and read by the workers.
#ifndef ZELD_LIBFTPD_FTPD_HEALTH_H
#define ZELD_LIBFTPD_FTPD_HEALTH_H

#include <cstddef>
#include <string_view>

struct ftpd_health;

// Connections served at once, at most.
constexpr int FTPD_HEALTH_MAX_CONNS = 16;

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

// The answer to the request head `req` (the bytes read so far, which hold
// at least the request line) in the state `ready`: writes it into out and
// returns its length (0 when out is too small).
[[nodiscard]] size_t ftpd_health_answer(std::string_view req, bool ready, char* out, size_t size);

#endif  // ZELD_LIBFTPD_FTPD_HEALTH_H
