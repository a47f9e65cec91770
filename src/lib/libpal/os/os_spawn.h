// Starting a program without a shell and waiting for it.
//
// A program is started from its argument vector alone (no shell, no search
// of PATH: argv[0] is the file run), with a clean environment, standard
// input and output on /dev/null, standard error shared with this process,
// no other descriptor of this process, every signal at its default and
// unblocked, and in a process group of its own, so that a time-out ends it
// together with whatever it started.
//
// Thread safety: every function may be called from any thread; a started
// process is waited for by one thread.
#ifndef ZELD_LIBPAL_OS_OS_SPAWN_H
#define ZELD_LIBPAL_OS_OS_SPAWN_H

#include <cstdint>

// The whole environment a started program gets.
extern const char* const OS_SPAWN_ENV[];

// Starts argv[0] with the arguments argv (null-terminated). Returns the
// process id (> 0), or -errno (-ENOENT no such program, -EACCES not
// executable, -EINVAL no argv[0]).
[[nodiscard]] int64_t os_spawn(const char* const* argv);

// Waits up to timeout_ms (0: only looks) for the process to end. Returns 1
// once it ended, with *status its exit status, or 128 plus the number of the
// signal that ended it; 0 while it still runs; -errno when it is not a child
// of this process.
[[nodiscard]] int os_spawn_wait(int64_t pid, int timeout_ms, int* status);

// Ends the process group of pid at once (SIGKILL). 0 or -errno.
int os_spawn_kill(int64_t pid);

#endif  // ZELD_LIBPAL_OS_OS_SPAWN_H
