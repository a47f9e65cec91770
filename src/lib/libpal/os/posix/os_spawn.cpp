// Starting a program without a shell: posix_spawn with a clean environment,
// descriptors 0 and 1 on /dev/null and a process group of its own.
#include "libpal/os/os_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/os/os_time.h"

const char* const OS_SPAWN_ENV[] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
                                    nullptr};

namespace {

// Owners of the spawn records, destroyed once.
struct spawn_actions {
    posix_spawn_file_actions_t a;
    bool ok;
    spawn_actions() : ok(posix_spawn_file_actions_init(&a) == 0) {}
    ~spawn_actions() {
        if (ok) posix_spawn_file_actions_destroy(&a);
    }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
};

struct spawn_attrs {
    posix_spawnattr_t a;
    bool ok;
    spawn_attrs() : ok(posix_spawnattr_init(&a) == 0) {}
    ~spawn_attrs() {
        if (ok) posix_spawnattr_destroy(&a);
    }
    spawn_attrs(const spawn_attrs&) = delete;
    spawn_attrs& operator=(const spawn_attrs&) = delete;
};

// How long one look of os_spawn_wait sleeps between two looks.
constexpr int kWaitStepMs = 10;

}  // namespace

int64_t os_spawn(const char* const* argv) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return -EINVAL;
    spawn_actions fa;
    spawn_attrs at;
    if (!fa.ok || !at.ok) return -ENOMEM;
    int rc = posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa.a, 1, "/dev/null", O_WRONLY, 0);
    // nothing of this process's but standard error reaches the program
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.a, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&at.a, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&at.a, &all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&at.a, 0);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&at.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (rc != 0) return -rc;
    pid_t pid = 0;
    rc = posix_spawn(&pid, argv[0], &fa.a, &at.a, const_cast<char* const*>(argv),
                     const_cast<char* const*>(OS_SPAWN_ENV));
    if (rc != 0) return -rc;
    return pid;
}

int os_spawn_wait(int64_t pid, int timeout_ms, int* status) {
    if (pid <= 0) return -EINVAL;
    const int64_t deadline = os_get_mono_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    while (true) {
        int st = 0;
        pid_t r = waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (r == static_cast<pid_t>(pid)) {
            if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return 1;
        }
        const int64_t left = deadline - os_get_mono_ms();
        if (left <= 0) return 0;
        os_msleep(static_cast<uint64_t>(left < kWaitStepMs ? left : kWaitStepMs));
    }
}

int os_spawn_kill(int64_t pid) {
    if (pid <= 0) return -EINVAL;
    // the group the program leads, and the program itself should it have
    // left it
    int rc = kill(-static_cast<pid_t>(pid), SIGKILL);
    if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) rc = 0;
    return rc == 0 ? 0 : -errno;
}
