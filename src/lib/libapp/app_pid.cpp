// The process number file of the serving process.
#include "libapp/app_pid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_proc.h"

namespace {

// The file this process wrote, for its removal at the stop.
std::string g_written;

// The number in the file at path, or 0 when there is none.
int pid_in(const char* path) {
    const int fd = os_file_open(path, OS_FILE_READ, 0);
    if (fd < 0) return 0;
    char buf[32] = "";
    // One byte of the buffer is kept back for the terminator, so at most 31 bytes of the file are
    // looked at.
    const int64_t n = os_file_read(fd, buf, sizeof buf - 1);
    (void)os_file_close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    long v = 0;
    const char* p = buf;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        // A number above 2147483647 counts as no number, so the cast to int at the end keeps the
        // value.
        if (v > 0x7fffffff) return 0;
    }
    // Digits must come first and end at a line feed or at the end of the text: "12\n" gives 12,
    // while "12 x", " 12" and an empty line give 0, which the callers treat as no process.
    if (p == buf || (*p != '\0' && *p != '\n')) return 0;
    return static_cast<int>(v);
}

bool given(const char* path) { return path != nullptr && *path != '\0'; }

}  // namespace

int app_pid_file_check(const char* path) {
    if (!given(path)) return 0;
    const int pid = pid_in(path);
    // The process's own number is let through, since a file left by an earlier run can hold the
    // number this run was given.
    if (pid != 0 && pid != os_getpid() && os_proc_alive(pid)) {
        ZL_LOG(LOG2_ERR, "tag", "pid_file=[%s] names the running process %d: is the server running already?\n", path,
               pid);
        return -1;
    }
    return 0;
}

int app_pid_file_write(const char* path) {
    if (!given(path)) return 0;
    const int fd = os_file_open_own(path, OS_FILE_WRITE | OS_FILE_TRUNC, 0644, 0755);
    if (fd < 0) {
        char buf[128];
        ZL_LOG(LOG2_ERR, "tag", "pid_file=[%s] cannot be written: %s\n", path, os_file_own_error_str(fd, buf, sizeof buf));
        return -1;
    }
    char text[24];
    const int n = snprintf(text, sizeof text, "%d\n", os_getpid());
    const bool ok = os_file_write(fd, text, static_cast<size_t>(n)) == n;
    // The close comes first in the condition so that the descriptor is released even after a short
    // write; a failure of either one removes the incomplete file.
    if (os_file_close(fd) != 0 || !ok) {
        ZL_LOG(LOG2_ERR, "tag", "pid_file=[%s] cannot be written\n", path);
        (void)os_file_unlink(path);
        return -1;
    }
    // Remembered only once the file is complete, so app_pid_file_remove does nothing after a
    // failed write or when no file was asked for.
    g_written = path;
    return 0;
}

void app_pid_file_remove() {
    if (g_written.empty()) return;
    // a file another process has written meanwhile stays
    if (pid_in(g_written.c_str()) == os_getpid() && os_file_unlink(g_written.c_str()) != 0)
        ZL_LOG(LOG2_WARN, "tag", "pid_file=[%s] could not be removed\n", g_written.c_str());
    // Forgetting the path makes a second call return at once.
    g_written.clear();
}
