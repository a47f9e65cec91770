// The process's terminal: queries, raw mode, key bytes, size and suspend.
#include "libpal/os/os_tty.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// The settings raw mode replaced, kept so that a process that exits while a
// line is edited (exit() from another thread, Ctrl-C) leaves the terminal
// as it found it.
struct termios g_saved;
std::atomic<int> g_raw_on{0};  // the exit path may run on another thread

void restore_at_exit() { os_tty_raw_off(); }

}  // namespace

bool os_isatty(int fd) { return ::isatty(fd) == 1; }

int os_tty_raw_on() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(restore_at_exit); });
    if (g_raw_on.load() != 0) return 0;
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) < 0) {
        std::perror("tcsetattr");
        return -1;
    }
    g_saved = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &t) < 0) {
        std::perror("tcsetattr");
        return -1;
    }
    g_raw_on.store(1);
    return 0;
}

void os_tty_raw_off() {
    if (g_raw_on.exchange(0) == 0) return;
    const int saved_errno = errno;  // the caller's result (EAGAIN after Ctrl-G) stays
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved) < 0) std::perror("tcsetattr");
    errno = saved_errno;
}

int os_tty_read_byte() {
    unsigned char c;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // standard input was left non-blocking: wait for the key
            pollfd pf{STDIN_FILENO, POLLIN, 0};
            if (::poll(&pf, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return -1;
    }
}

bool os_tty_size(int* cols, int* rows) {
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
    *cols = ws.ws_col;
    *rows = ws.ws_row;
    return true;
}

int os_tty_suspend() { return ::kill(::getpid(), SIGTSTP) == 0 ? 0 : -1; }
