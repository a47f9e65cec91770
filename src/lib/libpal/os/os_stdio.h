// The process's standard input and environment as the console shell needs
// them.
//
// Thread safety: any thread; the console reads standard input on one thread.
#ifndef ZELD_LIBPAL_OS_OS_STDIO_H
#define ZELD_LIBPAL_OS_OS_STDIO_H

// Waits up to ms milliseconds (negative: no limit) for standard input to
// become readable. Returns 1 when a read will not block (data, end of input
// or an error to report), 0 when the time ran out or a signal arrived, -1
// when standard input cannot be waited on (closed descriptor).
[[nodiscard]] int os_stdin_wait(int ms);

// 1 when standard input is a terminal.
[[nodiscard]] int os_stdin_is_tty();

// The process environment as NAME=VALUE texts, ended by a null entry.
const char* const* os_env_list();

// Raises the invalid-memory-access fault (SIGSEGV) in the calling thread:
// the crash handler's test.
void os_raise_segv();

#endif  // ZELD_LIBPAL_OS_OS_STDIO_H
