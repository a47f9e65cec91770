// Start and stop of the platform layer.
//
// pl_init() prepares the process for the rest of the system (process
// information record, resource limits, random seeds, crash handler, ignored
// SIGPIPE, memory bookkeeping); pl_exit() releases what it created.
//
// Thread safety: both run on the main thread, pl_init before any other thread
// exists and pl_exit after all of them have stopped.
//
// Results, in every layer's interface: a status or a handle that a function
// returns is [[nodiscard]]; a caller that has nothing to do on failure casts
// the call to void and says why. Not marked: releasing and waking calls
// (close, exit, kill, shutdown, wake-ups), whose object is gone or whose
// wake-up is a hint either way; writers into bounded buffers, whose result
// is a length or a "was cut" mark; the log's own outputs, whose failure has
// nowhere to be reported; and calls documented to always succeed.
#ifndef ZELD_LIBPAL_PAL_H
#define ZELD_LIBPAL_PAL_H

// Longest path the platform layer handles, terminating NUL included.
constexpr int PL_MAX_PATH = 4096;

// Once per process; a second call returns 0 at once. Always returns 0:
// individual failures are logged and the process goes on.
int pl_init();

// Undoes pl_init (thread-name registry and its mutex among others). Does
// nothing when pl_init did not run.
void pl_exit();

// 1 after pl_init ran and before pl_exit, else 0.
[[nodiscard]] int pl_is_init();

#endif  // ZELD_LIBPAL_PAL_H
