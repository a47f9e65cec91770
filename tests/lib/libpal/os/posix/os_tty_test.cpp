// The terminal wrappers on a pseudo-terminal standing in for the process's
// terminal: raw mode switches exactly the line discipline's input flags and
// restores what it found, key bytes arrive also on a non-blocking standard
// input, the window size is the terminal's, and a stream that is no
// terminal tells none.
#include "libpal/os/os_tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Runs body in a child whose standard input and output are the slave side
// of a new pseudo-terminal; the parent keeps the master side. Returns the
// child's exit status (0: every check held; otherwise the failed check's
// number).
template <typename Body, typename Master>
int on_pty(Body body, Master master_side) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 100;
    const char* name = ptsname(master);
    if (name == nullptr) return 101;
    int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) return 102;
    winsize ws{};
    ws.ws_col = 97;
    ws.ws_row = 31;
    if (ioctl(slave, TIOCSWINSZ, &ws) != 0) return 103;
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        dup2(slave, 0);
        dup2(slave, 1);
        _exit(body(slave));
    }
    close(slave);
    master_side(master);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace

TEST(OsTty, RawModeAndItsRestore) {
    int rc = on_pty(
        [](int) {
            termios before{};
            tcgetattr(0, &before);
            if (!os_isatty(0) || !os_isatty(1)) return 1;
            if (os_tty_raw_on() != 0 || os_tty_raw_on() != 0) return 2;  // a second call does nothing
            termios raw{};
            tcgetattr(0, &raw);
            if (raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) return 3;
            if (raw.c_iflag & (IXON | ICRNL | INLCR | IGNCR)) return 4;
            if (raw.c_cc[VMIN] != 1 || raw.c_cc[VTIME] != 0) return 5;
            if (!(raw.c_oflag & OPOST)) return 6;  // output processing stays
            errno = EAGAIN;
            os_tty_raw_off();
            if (errno != EAGAIN) return 7;  // the caller's errno stays
            termios after{};
            tcgetattr(0, &after);
            if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag) return 8;
            int cols = 0, rows = 0;
            if (!os_tty_size(&cols, &rows) || cols != 97 || rows != 31) return 9;
            return 0;
        },
        [](int) {});
    EXPECT_EQ(rc, 0);
}

TEST(OsTty, KeyBytesOnANonBlockingInput) {
    int rc = on_pty(
        [](int) {
            if (os_tty_raw_on() != 0) return 1;
            fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
            // the bytes come later: the read waits for them
            const int a = os_tty_read_byte(), b = os_tty_read_byte();
            os_tty_raw_off();
            return a == 'q' && b == 0xff ? 0 : 2;
        },
        [](int master) {
            usleep(100000);
            const unsigned char keys[] = {'q', 0xff};
            (void)!write(master, keys, sizeof keys);
        });
    EXPECT_EQ(rc, 0);
}

TEST(OsTty, NoTerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(os_isatty(fds[0]));
    close(fds[0]);
    close(fds[1]);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        int cols = 5, rows = 6;
        _exit(!os_tty_size(&cols, &rows) && cols == 5 && rows == 6 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
