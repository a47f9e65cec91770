// The PROXY header on the FTP and FTPS listeners ("zeld:proxy_protocol",
// "zeld:proxy_trusted"): which balancers may send it, which versions are
// taken, and the read of a connection's header.
//
// With the header on, a connection to a listener from an address outside
// proxy_trusted is closed; one from inside must begin with a header of an
// accepted version, whose source address is from then on the session's
// peer (a v1 UNKNOWN or a v2 LOCAL header leaves the balancer's own
// address: a health check). A passive data connection from a trusted
// address carries a header of its own, whose source must be the session's
// client.
//
// Thread safety: the settings are taken by ftp_proxy_start on the main
// thread before the listeners open and dropped by ftp_proxy_stop after they
// closed; in between every thread reads them without a lock.
#ifndef ZELD_LIBFTPD_FTPD_PROXY_H
#define ZELD_LIBFTPD_FTPD_PROXY_H

#include <string>

#include "libnet/net_proxy_hdr.h"
#include "libpal/os/os_ipaddr.h"

struct net;

// How long a balancer has for its header once it connected: it sends the
// header at once, before any byte of the client's.
constexpr int FTP_PROXY_HDR_MS = 5000;

// The versions of a proxy_protocol text: 0 for "off" (also null or ""),
// PROXY_HDR_V1, PROXY_HDR_V2 or PROXY_HDR_ANY for "v1", "v2", "any"
// (case-insensitive); -1 for anything else.
[[nodiscard]] int ftp_proxy_versions_of(const char* text);

// Checks the two settings' texts: 0 when they are sound, else the key at
// fault with what is wrong in *why: a proxy_protocol that is none of its
// values or that turns the header on with nobody trusted to send it
// (FTP_PROXY_BAD_PROTOCOL), an entry of proxy_trusted that is not an
// address or address/prefix range (FTP_PROXY_BAD_TRUSTED; entries
// separated by ';' or ',').
constexpr int FTP_PROXY_BAD_PROTOCOL = 1;
constexpr int FTP_PROXY_BAD_TRUSTED = 2;
[[nodiscard]] int ftp_proxy_conf_check(const char* protocol, const char* trusted, std::string* why);

// Takes the settings of ftpd_conf. 0, or -1 after logging what is wrong
// (as ftp_proxy_conf_check).
[[nodiscard]] int ftp_proxy_start();
// Drops the settings (the header is off again).
void ftp_proxy_stop();

// The versions taken; 0 when the header is off.
[[nodiscard]] int ftp_proxy_versions();
// Whether `from` lies in proxy_trusted.
[[nodiscard]] bool ftp_proxy_trusted(const os_ipaddr* from);

// Reads the header that opens `nc` (within FTP_PROXY_HDR_MS, versions as
// set), as proxy_hdr_read. An IPv4-mapped address in the header (from a
// balancer listening on IPv4 and IPv6 at once) comes out as the IPv4
// address it carries, as the session's peer is named everywhere else.
[[nodiscard]] int ftp_proxy_read(net* nc, proxy_hdr* out);

#endif  // ZELD_LIBFTPD_FTPD_PROXY_H
