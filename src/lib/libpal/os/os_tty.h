// The process's terminal: queries of the standard streams, raw mode of
// standard input, key bytes, the window size and the suspend key's stop.
//
// Thread safety: the queries are reentrant. Raw mode is process-wide: one
// line editor at a time switches it (os_tty_raw_off may also run from an
// exit handler).
#ifndef ZELD_LIBPAL_OS_OS_TTY_H
#define ZELD_LIBPAL_OS_OS_TTY_H

// True when the descriptor (0 standard input, 1 output, 2 error) is a
// terminal.
[[nodiscard]] bool os_isatty(int fd);

// Raw mode on standard input: no echo, no canonical input, no signal
// characters, no flow control, every key byte delivered alone; output
// processing stays on. The settings it replaces are kept and restored by
// os_tty_raw_off, and at the process's exit when raw mode is still on. Does
// nothing when already on. 0, or -1 after "tcsetattr" and the reason on
// standard error.
[[nodiscard]] int os_tty_raw_on();
// Restores the settings raw mode replaced (nothing when it is off). The
// caller's errno is left unchanged; a failure prints "tcsetattr" and the
// reason on standard error.
void os_tty_raw_off();

// The next byte of standard input (0..255), waiting for it (also when the
// descriptor was left non-blocking and across interrupted calls); -1 at the
// end of input or on an error.
[[nodiscard]] int os_tty_read_byte();

// Columns and rows of the terminal on standard output; false (and nothing
// stored) when it tells none.
[[nodiscard]] bool os_tty_size(int* cols, int* rows);

// Stops the process the way the terminal's suspend key does; it goes on
// when continued. 0, or -1.
[[nodiscard]] int os_tty_suspend();

#endif  // ZELD_LIBPAL_OS_OS_TTY_H
