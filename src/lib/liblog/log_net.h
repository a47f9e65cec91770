// Network outputs of the log system: the syslog output over UDP or TCP and
// the binary UDP output that carries binary records to a remote collector.
//
// Syslog: every text record becomes one frame
// "<%d>%.15s %.32s %.64s%s: %.800s" (priority, local time as "Mmm dd
// hh:mm:ss", host name, tag, "[pid]", the console line without its leading
// time) sent whole in one send, also over TCP. The output connects lazily on
// its first record and tries one reconnection per record. A URL without a
// port uses the service "syslog" (UDP) or "syslog-conn" (TCP, scheme "tcp").
//
// Binary UDP: a start-up thread "bsvnet" opens the endpoint; the first packet
// produced meanwhile is kept and sent once it is open. Only records whose
// level word carries 0x400 or 0x800 become packets. The scheme "udps" sends
// the scrambled form.
//
// Thread safety: the functions act on the default log context and may be
// called from any thread; sends to syslog happen under the context's lock,
// sends to the binary UDP output under that output's own lock.
#ifndef ZELD_LIBLOG_LOG_NET_H
#define ZELD_LIBLOG_LOG_NET_H

#include <cstddef>
#include <cstdint>

// Size of a syslog frame buffer.
constexpr size_t SYSLOG_FRAME_SIZE = 1536;
// Port of the binary UDP output when the URL names none.
constexpr uint16_t LOG_BSV_UDP_PORT = 514;

// Sets the syslog target (log2_ioctl code 24). 0, or -1 when the URL does not
// parse (a level-7 record "url_parser %s failed\n").
int log_net_open(const char* url);
// Closes the syslog socket and forgets the target. 0.
int log_net_close();
// Sends one record to the syslog target (connecting first when needed). The
// bytes sent, or -1.
int syslog_write(int level, const char* tag, const char* line);

// Connects to host and port (a decimal port text, or null for the service
// name) over UDP when proto has bit 2, then over TCP when it has bit 4. The
// connected socket handle, or 0 ("failed to resolve name %s port %s" or
// "failed to connect to %s port %s" on standard output).
int64_t syslog_open(const char* host, const char* port, int proto);

// The syslog severity name of a log level ("crit", "error", "warn",
// "notice", "info", "debug"; "debug" outside 2..8).
const char* syslog_level_2_severity(int level);
// Priority of a "facility.severity" selector with the standard name tables
// ("user.error" gives 11); an unknown name prints "unknown facility name:
// %s" or "unknown priority name: %s" and gives -1.
int syslog_decode_pri(const char* selector);
// Formats a frame into out (SYSLOG_FRAME_SIZE bytes, cut, never
// overflowed): time15 is the 15-character time text, tag null shows as
// "<someone>". Returns the frame length.
size_t syslog_frame(char* out, size_t size, int pri, const char* time15, const char* host, const char* tag,
                    int pid, const char* msg);

// Starts the binary UDP output to the URL (log2_ioctl code 23 and the
// "bsvlog" key): port 514 when none is given. 0, or -1 when the URL does not
// parse or the start-up thread cannot start.
int log_bsv_udp_open(const char* url);
// Removes the hook, waits for the start-up thread and closes the endpoint. 0.
int log_bsv_udp_close();
// The hook through which the binary record log hands each network packet.
void log_bsv_udp_send(uint32_t level, const void* packet, size_t len);

#endif  // ZELD_LIBLOG_LOG_NET_H
