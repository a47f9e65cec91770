// The network address value of the system and its text forms.
//
// An os_ipaddr holds a family (IPv4, IPv6 or a local socket path), a port and
// optionally the address itself. It is a plain value, copied freely; an
// address whose presence bit is clear has a family and a port but no address
// and stands for the wildcard address. Texts are written in one fixed form
// (dotted IPv4, eight full IPv6 groups, the path of a local socket) and read
// in all the usual forms (compressed IPv6, scope suffix, IPv4-mapped and
// IPv4-compatible addresses).
//
// Also here: conversion to and from the system's socket address records
// (platform-internal callers only) and name resolution.
//
// Thread safety: the functions keep no shared state; a value may be used by
// several threads as long as none of them changes it.
#ifndef ZELD_LIBPAL_OS_OS_IPADDR_H
#define ZELD_LIBPAL_OS_OS_IPADDR_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Family codes (low seven bits of os_ipaddr::family).
constexpr int OS_IPADDR_FAMILY_NONE = 0;
constexpr int OS_IPADDR_FAMILY_IPV4 = 1;
constexpr int OS_IPADDR_FAMILY_IPV6 = 2;
constexpr int OS_IPADDR_FAMILY_UNIX = 3;

// High bit of os_ipaddr::family: the address part holds an address.
constexpr uint8_t OS_IPADDR_HAS_ADDR = 0x80;

// Text buffer sizes, terminating NUL included. A formatter given a smaller
// buffer fails.
constexpr size_t OS_IPV4_CSTR_MAXN = 16;
constexpr size_t OS_IPV6_CSTR_MAXN = 60;
constexpr size_t OS_UNIXADDR_CSTR_MAXN = 108;
constexpr size_t OS_IPADDR_CSTR_MAXN = 80;

// Longest local socket path, without its NUL.
constexpr size_t OS_UNIXADDR_PATH_MAXN = 107;

struct os_ipaddr {
    uint8_t family;  // family code | OS_IPADDR_HAS_ADDR
    uint16_t port;   // host byte order; 0 for the local family
    union {
        uint8_t ipv4[4];  // network order
        struct {
            uint32_t scope_id;
            uint8_t addr[16];
        } ipv6;
        struct {
            uint8_t abstract;  // 1: a name in the abstract namespace
            char path[OS_UNIXADDR_PATH_MAXN + 1];
        } local;
    } u;
};

// Family 0, no address, port 0. Null is ignored.
void os_ipaddr_clear(os_ipaddr* addr);
// Copies the whole value.
void os_ipaddr_copy(os_ipaddr* dst, const os_ipaddr* src);

// Family code (0..3); 0 for null.
[[nodiscard]] int os_ipaddr_family(const os_ipaddr* addr);
// Changes the family. IPv4 to IPv6 turns the address into the IPv4-mapped
// IPv6 address (::ffff:a.b.c.d, scope 0); IPv6 to IPv4 keeps the last four
// bytes of a mapped or compatible address and drops any other address part.
// Between the local family and an IP family: assertion failure, address left
// alone, result 0. Family 0 clears the whole family byte. Returns 1/0.
[[nodiscard]] int os_ipaddr_family_set(os_ipaddr* addr, int family);

uint16_t os_ipaddr_port(const os_ipaddr* addr);
void os_ipaddr_port_set(os_ipaddr* addr, uint16_t port);

// True when there is no address part; true for null.
[[nodiscard]] bool os_ipaddr_is_empty(const os_ipaddr* addr);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the IPv4 address it
// carries, port kept: what a dual-stack socket or a balancer reports for an
// IPv4 client. Any other address, and null, is left as it is.
void os_ipaddr_unmap(os_ipaddr* addr);

// True when a and b name the same host (ports ignored). An IPv4-mapped IPv6
// address compares as the IPv4 address it carries; empty addresses match
// nothing.
[[nodiscard]] bool os_ipaddr_same_host(const os_ipaddr* a, const os_ipaddr* b);
// True when there is no address part or the IP address is all zero; false for
// the local family.
[[nodiscard]] bool os_ipaddr_ip_is_any(const os_ipaddr* addr);

// Parses `text` as an address of `family` (1 IPv4, 2 IPv6, 3 local path,
// 0 = IPv4 then IPv6). On success sets family and presence bit, keeps the
// port and returns 1. A null text sets only the family (no address) and
// returns 1. A text that does not parse leaves the address unchanged and
// returns 0.
[[nodiscard]] int os_ipaddr_ip_cstr_set(os_ipaddr* addr, const char* text, int family);

// The strict dotted IPv4 form of texts from outside (settings, headers):
// exactly four decimal numbers of 0..255 joined by dots, without leading
// zeros (which some parsers read as octal) and nothing else. True with the
// four bytes in out (network order; out may be null); false, out untouched,
// for any other text.
[[nodiscard]] bool os_ipv4_strict_parse(std::string_view text, uint8_t* out);

// The address alone as text. Returns the text length, or -1 (buf emptied when
// size > 0) when the buffer is too small or the address invalid.
[[nodiscard]] int os_ipaddr_ip_cstr(const os_ipaddr* addr, char* buf, size_t size);
// Address and port: "a.b.c.d:port", "[ipv6]:port", the path of a local
// address, "0.0.0.0:0" without an address part. `size` must be at least
// OS_IPADDR_CSTR_MAXN. Returns the length or -1.
[[nodiscard]] int os_ipaddr_cstr(const os_ipaddr* addr, char* buf, size_t size);
// os_ipaddr_cstr without the port (everything from the last ":" cut); IPv6
// keeps its brackets. Returns the length or -1.
[[nodiscard]] int os_ipaddr_ip_host_cstr(const os_ipaddr* addr, char* buf, size_t size);

// Store a binary address of that family and set the presence bit; the port
// is kept. os_ipaddr_unix_set fails (0) for a null path or one longer than
// OS_UNIXADDR_PATH_MAXN; the others return 1 (0 for null arguments).
[[nodiscard]] int os_ipaddr_ipv4_set(os_ipaddr* addr, const uint8_t ip[4]);
[[nodiscard]] int os_ipaddr_ipv6_set(os_ipaddr* addr, const uint8_t ip[16], uint32_t scope_id);
[[nodiscard]] int os_ipaddr_unix_set(os_ipaddr* addr, const char* path, bool abstract);

// System socket addresses (platform-internal).
struct sockaddr;
struct sockaddr_storage;

// Fills `sa` from `addr`: the wildcard for an IP address without (or with an
// all-zero) address part, the port in network order, the scope only for
// link-local addresses, an abstract or plain path for the local family.
// Returns the length of the system record, 0 for any other family or a path
// too long for the system record.
unsigned os_sockaddr_load(sockaddr_storage* sa, const os_ipaddr* addr);
// Reads a system address of `len` bytes back into `addr`. Returns 1/0
// (0 for an unknown family; `addr` then cleared).
[[nodiscard]] int os_sockaddr_save(const sockaddr* sa, unsigned len, os_ipaddr* addr);

// Resolves host `name` with the system resolver, for stream sockets, limited
// to the family `addr` already has (0: any) and with its port as the service
// (none when 0). The first answer replaces family, address and port of
// `addr`. Returns 1/0; on failure `addr` is unchanged.
[[nodiscard]] int os_addrinfo_addr(const char* name, os_ipaddr* addr);

#endif  // ZELD_LIBPAL_OS_OS_IPADDR_H
