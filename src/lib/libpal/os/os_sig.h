// The stop and reload signals of the process, brought to a waiting thread.
//
// The raw handlers only record the signal and poke a self-pipe
// (async-signal-safe); whatever the signal asks for runs on the thread that
// waits with os_sig_wait, where taking locks, joining threads and logging
// are safe. SIGINT and SIGTERM are recorded once (the default action comes
// back, so a second one ends the process at once); SIGHUP is recorded every
// time and never ends the process. SIGHUP is blocked on the installing
// thread, and so on every thread it starts afterwards: it arrives only while
// a thread waits in os_sig_wait, and interrupts no other call.
//
// Thread safety: install once, on the main thread, before other threads
// start; one thread waits at a time.
#ifndef ZELD_LIBPAL_OS_OS_SIG_H
#define ZELD_LIBPAL_OS_OS_SIG_H

// The signal numbers os_sig_wait answers with.
constexpr int OS_SIGHUP = 1;
constexpr int OS_SIGINT = 2;
constexpr int OS_SIGTERM = 15;

// Installs the handlers (again: the stop signals are armed anew). 0, or -1
// after logging when one could not be installed.
[[nodiscard]] int os_sig_install();

// Waits up to timeout_ms (negative: no limit) for SIGINT, SIGTERM or SIGHUP.
// Returns the signal number (a stop signal before a SIGHUP that arrived with
// it; several SIGHUP since the last call count as one), or 0 when none
// arrived in time.
[[nodiscard]] int os_sig_wait(int timeout_ms);

// Closes the self-pipe (the process's end); handlers that still run find it
// closed and only record.
void os_sig_exit();

// Sends SIGINT to the process itself, as the terminal's interrupt key does:
// the thread that waits in os_sig_wait gets it (without the handlers
// installed, the default action ends the process).
void os_sig_interrupt_self();

#endif  // ZELD_LIBPAL_OS_OS_SIG_H
