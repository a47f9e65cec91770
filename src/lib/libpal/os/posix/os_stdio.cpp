// Standard input and environment on POSIX systems.
#include "libpal/os/os_stdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

// Polls standard input, checks it for a terminal, hands out the process environment and raises
// SIGSEGV on request.
extern char** environ;

int os_stdin_wait(int ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int n = poll(&p, 1, ms < 0 ? -1 : ms);
    // A signal reads as a time-out: 0, not -1.
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    if (p.revents & POLLNVAL) return -1;
    return 1;
}

int os_stdin_is_tty() { return isatty(STDIN_FILENO) ? 1 : 0; }

const char* const* os_env_list() {
    // Keeps the result non-null.
    static const char* const empty[] = {nullptr};
    return environ != nullptr ? environ : empty;
}

void os_raise_segv() { (void)raise(SIGSEGV); }
