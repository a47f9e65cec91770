// Start and stop of the platform layer.
//
// pl_init() prepares the process for the rest of the system (process
// information record, resource limits, random seeds, crash handler, ignored
// SIGPIPE, memory bookkeeping); pl_exit() releases what it created.
//
// Thread safety: both run on the main thread, pl_init before any other thread
// exists and pl_exit after all of them have stopped.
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
int pl_is_init();

#endif  // ZELD_LIBPAL_PAL_H
