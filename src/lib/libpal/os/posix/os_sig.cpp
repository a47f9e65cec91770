// The stop and reload signals: raw handlers, the self-pipe and the wait.
#include "libpal/os/os_sig.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "liblog/log2.h"

static_assert(OS_SIGINT == SIGINT && OS_SIGTERM == SIGTERM && OS_SIGHUP == SIGHUP, "signal numbers");

namespace {

// Self-pipe of the handlers: they only store the signal and write one byte.
int g_sig_pipe[2] = {-1, -1};
// Lock-free, so the raw handlers may store them; read by whichever thread
// waits. The stop signal and the reload request are kept apart: a reload
// never hides a stop.
std::atomic<int> g_sig_pending{0};
std::atomic<int> g_sig_hup{0};
static_assert(std::atomic<int>::is_always_lock_free, "signal flag");

void pipe_poke(int signo) {
    if (g_sig_pipe[1] >= 0) {
        unsigned char b = static_cast<unsigned char>(signo);
        ssize_t n = ::write(g_sig_pipe[1], &b, 1);
        (void)n;
    }
}

void raw_stop_handler(int signo) {
    int saved = errno;
    // the default action first: a second SIGINT/SIGTERM during the stop
    // ends the process at once
    ::signal(signo, SIG_DFL);
    g_sig_pending.store(signo);
    pipe_poke(signo);
    errno = saved;
}

// SIGHUP stays hooked: every one asks for a reload, none ends the process.
void raw_hup_handler(int signo) {
    int saved = errno;
    g_sig_hup.store(1);
    pipe_poke(signo);
    errno = saved;
}

}  // namespace

int os_sig_install() {
    if (g_sig_pipe[0] < 0 && ::pipe2(g_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "pipe2 error: ");
        g_sig_pipe[0] = g_sig_pipe[1] = -1;
    }
    struct sigaction sa {};
    sa.sa_handler = raw_stop_handler;
    sigemptyset(&sa.sa_mask);
    int rc = 0;
    for (int signo : {SIGINT, SIGTERM}) {
        if (::sigaction(signo, &sa, nullptr) != 0) {
            ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "sigaction(%d) error: ", signo);
            rc = -1;
        }
    }
    // SIGHUP is blocked on this thread, and so on every thread started from
    // here on: it waits until a thread lets it through inside os_sig_wait,
    // and never interrupts a session's read or wait.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    int err = ::pthread_sigmask(SIG_BLOCK, &hup, nullptr);
    if (err != 0) {
        errno = err;
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "pthread_sigmask(%d) error: ", SIGHUP);
        rc = -1;
    }
    sa.sa_handler = raw_hup_handler;
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGHUP, &sa, nullptr) != 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "sigaction(%d) error: ", SIGHUP);
        rc = -1;
    }
    return rc;
}

int os_sig_wait(int timeout_ms) {
    bool woken = false;
    if (g_sig_pending.load() == 0 && g_sig_hup.load() == 0) {
        // SIGHUP is let through only during this wait; a signal between the
        // check and the wait still wakes it: the handlers write to the pipe
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigdelset(&mask, SIGHUP);
        timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
        pollfd p{g_sig_pipe[0], POLLIN, 0};
        woken = ::ppoll(&p, g_sig_pipe[0] >= 0 ? 1 : 0, timeout_ms < 0 ? nullptr : &ts, &mask) > 0 &&
                (p.revents & POLLIN) != 0;
    }
    int s = g_sig_pending.exchange(0);
    if (s == 0 && g_sig_hup.exchange(0) != 0) s = OS_SIGHUP;
    // a handler on another thread stores its flag before it writes its byte:
    // a byte that comes after its flag was taken is drained by the next
    // wait, never left to make every later wait return at once
    if (s != 0 || woken) {
        unsigned char buf[16];
        while (g_sig_pipe[0] >= 0 && ::read(g_sig_pipe[0], buf, sizeof buf) > 0) {
        }
    }
    return s;
}

void os_sig_interrupt_self() { (void)kill(getpid(), SIGINT); }

void os_sig_exit() {
    for (int& fd : g_sig_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}
