// The syslog output of the log system, over UDP or TCP.
//
// Syslog: every text record becomes one frame
// "<%d>%.15s %.32s %.64s%s: %.800s" (priority, local time as "Mmm dd
// hh:mm:ss", host name, tag, "[pid]", the console line without its leading
// time) sent whole in one send, also over TCP. The output connects lazily on
// its first record and tries one reconnection per record. A URL without a
// port uses the service "syslog" (UDP) or "syslog-conn" (TCP, scheme "tcp").
//
// The binary UDP output ("bsvlog") belongs to the binary record log, which
// installs it into the log core (log2_bin_outputs).
//
// Thread safety: the functions act on the default log context and may be
// called from any thread; sends to syslog happen under the context's lock.
#ifndef ZELD_LIBLOG_LOG_NET_H
#define ZELD_LIBLOG_LOG_NET_H

#include <cstddef>
#include <cstdint>

// Size of a syslog frame buffer.
constexpr size_t SYSLOG_FRAME_SIZE = 1536;

// Sets the syslog target (log2_ioctl code 24). 0, or -1 when the URL does not
// parse (a level-7 record "url_parser %s failed\n").
[[nodiscard]] int log_net_open(const char* url);
// Closes the syslog socket and forgets the target. 0.
int log_net_close();
// Sends one record to the syslog target (connecting first when needed). The
// bytes sent, or -1.
int syslog_write(int level, const char* tag, const char* line);

// Connects to host and port (a decimal port text, or null for the service
// name) over UDP when proto has bit 2, then over TCP when it has bit 4. The
// connected socket handle, or 0 ("failed to resolve name %s port %s" or
// "failed to connect to %s port %s" on standard output).
[[nodiscard]] int64_t syslog_open(const char* host, const char* port, int proto);

// The syslog severity name of a log level ("crit", "error", "warn",
// "notice", "info", "debug"; "debug" outside 2..8).
const char* syslog_level_2_severity(int level);
// Priority of a "facility.severity" selector with the standard name tables
// ("user.error" gives 11); an unknown name prints "unknown facility name:
// %s" or "unknown priority name: %s" and gives -1.
[[nodiscard]] int syslog_decode_pri(const char* selector);
// Formats a frame into out (SYSLOG_FRAME_SIZE bytes, cut, never
// overflowed): time15 is the 15-character time text, tag null shows as
// "<someone>". Returns the frame length.
size_t syslog_frame(char* out, size_t size, int pri, const char* time15, const char* host, const char* tag,
                    int pid, const char* msg);

#endif  // ZELD_LIBLOG_LOG_NET_H
