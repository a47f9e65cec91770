// Line editor on the process's terminal: raw mode, key bytes from standard
// input, output to standard output, and the plain line reader used when
// standard input is no suitable terminal.
#include "libsh/le.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libpal/os/os_sig.h"
#include "libpal/os/os_tty.h"

namespace {

// Raw mode on standard input for its lifetime (the platform restores the
// terminal also when the process exits while a line is edited).
class le_raw_mode {
public:
    le_raw_mode() { enter(); }
    ~le_raw_mode() { os_tty_raw_off(); }
    le_raw_mode(const le_raw_mode&) = delete;
    le_raw_mode& operator=(const le_raw_mode&) = delete;

    void enter() { (void)os_tty_raw_on(); }
};

class le_tty final : public le_term {
public:
    explicit le_tty(le_raw_mode& raw) : raw_(raw) {}

    int read_byte() override { return os_tty_read_byte(); }
    void write(std::string_view text) override { fwrite(text.data(), 1, text.size(), stdout); }
    void flush() override { fflush(stdout); }
    void size(int* cols, int* rows) override {
        if (!os_tty_size(cols, rows)) {
            *cols = 160;
            *rows = 24;
        }
    }
    bool color() override { return os_isatty(1); }
    bool paging() override { return os_isatty(0) && os_isatty(1); }
    // The key in raw mode reaches the process as a byte: it is passed on as
    // the signal it stands for, and the process stops the way SIGINT stops
    // it (the server with status 0). The read then ends.
    void interrupt() override {
        os_tty_raw_off();
        fputs("\n", stdout);
        fflush(nullptr);
        os_sig_interrupt_self();
    }
    void suspend() override {
        os_tty_raw_off();
        fflush(stdout);
        (void)os_tty_suspend();
        raw_.enter();
    }
    void clear_screen() override {
        os_tty_raw_off();
        fflush(stdout);
        if (system("clear") != 0)
            fputs("\x1b[H\x1b[2J", stdout);
        raw_.enter();
    }

private:
    le_raw_mode& raw_;
};

bool use_editor() {
    if (!os_isatty(0))
        return false;
    const char* term = getenv("TERM");
    if (term == nullptr)
        return true;
    return strcmp(term, "dumb") != 0 && strcmp(term, "cons25") != 0 && strcmp(term, "emacs") != 0;
}

// One line with the standard line reader; the rest of an over-long line is
// dropped so that it is not taken for the next line.
char* plain_readline(const char* prompt, char* buf, size_t size) {
    if (prompt != nullptr && os_isatty(0)) {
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
