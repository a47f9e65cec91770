// Terminal queries of the standard streams.
//
// Thread safety: reentrant.
#ifndef ZELD_LIBPAL_OS_OS_TTY_H
#define ZELD_LIBPAL_OS_OS_TTY_H

// True when the descriptor (0 standard input, 1 output, 2 error) is a
// terminal.
bool os_isatty(int fd);

#endif  // ZELD_LIBPAL_OS_OS_TTY_H
