// The standard scanner of command-line options.
//
// Thread safety: the scanner's position is process-wide; the start-up scans
// on the main thread.
#ifndef ZELD_LIBPAL_OS_OS_GETOPT_H
#define ZELD_LIBPAL_OS_OS_GETOPT_H

// The next option character of argv (its argument in *arg when arg is not
// null, else null), '?' for an unknown option or a missing argument, -1 at
// the end. The host's rules (optstring syntax, its messages on standard
// error, "--" ending the options).
[[nodiscard]] int os_getopt(int argc, char** argv, const char* optstring, const char** arg);

#endif  // ZELD_LIBPAL_OS_OS_GETOPT_H
