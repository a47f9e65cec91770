// Line editor on the process's terminal: raw mode, key bytes from standard
// input, output to standard output, and the plain line reader used when
// standard input is no suitable terminal.
#include "libsh/le.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The settings raw mode replaced, kept so that a process that exits while a
// line is edited (exit() from another thread, Ctrl-C) leaves the terminal
// as it found it.
struct termios g_saved;
volatile sig_atomic_t g_raw_on = 0;

void restore_terminal() {
    if (g_raw_on) {
        const int saved_errno = errno;  // the caller's result (EAGAIN after Ctrl-G) stays
        g_raw_on = 0;
        if (tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved) < 0)
            perror("tcsetattr");
        errno = saved_errno;
    }
}

// Raw mode on standard input for its lifetime: no echo, no canonical input,
// no signal characters, no flow control, so every key reaches the editor.
// Output processing stays on.
class le_raw_mode {
public:
    le_raw_mode() { enter(); }
    ~le_raw_mode() { restore_terminal(); }
    le_raw_mode(const le_raw_mode&) = delete;
    le_raw_mode& operator=(const le_raw_mode&) = delete;

    void enter() {
        static std::once_flag once;
        std::call_once(once, [] { atexit(restore_terminal); });
        if (g_raw_on)
            return;
        struct termios t;
        if (tcgetattr(STDIN_FILENO, &t) < 0) {
            perror("tcsetattr");
            return;
        }
        g_saved = t;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSADRAIN, &t) < 0) {
            perror("tcsetattr");
            return;
        }
        g_raw_on = 1;
    }
};

class le_tty final : public le_term {
public:
    explicit le_tty(le_raw_mode& raw) : raw_(raw) {}

    int read_byte() override {
        unsigned char c;
        for (;;) {
            ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n == 1)
                return c;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // standard input was left non-blocking: wait for the key
                pollfd pf{STDIN_FILENO, POLLIN, 0};
                if (poll(&pf, 1, -1) >= 0 || errno == EINTR)
                    continue;
            }
            return -1;
        }
    }
    void write(std::string_view text) override { fwrite(text.data(), 1, text.size(), stdout); }
    void flush() override { fflush(stdout); }
    void size(int* cols, int* rows) override {
        struct winsize ws {};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            *cols = ws.ws_col;
            *rows = ws.ws_row;
        } else {
            *cols = 160;
            *rows = 24;
        }
    }
    bool color() override { return isatty(STDOUT_FILENO) == 1; }
    bool paging() override { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }
    void interrupt() override {
        restore_terminal();
        fflush(nullptr);
        _exit(1);
    }
    void suspend() override {
        restore_terminal();
        fflush(stdout);
        kill(getpid(), SIGTSTP);
        raw_.enter();
    }
    void clear_screen() override {
        restore_terminal();
        fflush(stdout);
        if (system("clear") != 0)
            fputs("\x1b[H\x1b[2J", stdout);
        raw_.enter();
    }

private:
    le_raw_mode& raw_;
};

bool use_editor() {
    if (isatty(STDIN_FILENO) != 1)
        return false;
    const char* term = getenv("TERM");
    if (term == nullptr)
        return true;
    return strcmp(term, "dumb") != 0 && strcmp(term, "cons25") != 0 && strcmp(term, "emacs") != 0;
}

// One line with the standard line reader; the rest of an over-long line is
// dropped so that it is not taken for the next line.
char* plain_readline(const char* prompt, char* buf, size_t size) {
    if (prompt != nullptr && isatty(STDIN_FILENO) == 1) {
        fputs(prompt, stdout);
        fflush(stdout);
    }
    if (size > static_cast<size_t>(INT_MAX))
        size = INT_MAX;
    if (fgets(buf, static_cast<int>(size), stdin) == nullptr)
        return nullptr;
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] != '\n' && len == size - 1) {
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        buf[--len] = '\0';
    return buf;
}

char* readline_imp(const char* prompt, char* buf, size_t size, bool initial) {
    if (buf == nullptr || size == 0)
        return nullptr;
    if (!use_editor())
        return plain_readline(prompt, buf, size);
    fflush(stdout);
    le_raw_mode raw;
    le_tty tty(raw);
    return le_edit(&tty, prompt, buf, size, initial);
}

}  // namespace

char* le_readline(const char* prompt, char* buf, size_t size) {
    return readline_imp(prompt, buf, size, false);
}

char* le_readline_edit(const char* prompt, char* buf, size_t size) {
    return readline_imp(prompt, buf, size, true);
}
