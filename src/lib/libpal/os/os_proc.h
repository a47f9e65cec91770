// Process services: the process information record, the executable's path,
// daemon mode, resource limits, core dumps, the crash handler and the change
// to an unprivileged account.
//
// Thread safety: the information record is written once by pl_init before
// other threads exist and is read-only afterwards. os_daemonize runs on the
// main thread early in start-up; only that thread goes on in the daemon
// (modules that started threads restart them through os_atfork).
// os_run_as_drop runs on the main thread before the serving threads start.
// The rest may be called from any thread.
#ifndef ZELD_LIBPAL_OS_OS_PROC_H
#define ZELD_LIBPAL_OS_OS_PROC_H

#include <cstddef>
#include <cstdint>

constexpr uint8_t OS_ID_LINUX = 2;
constexpr uint8_t OS_ARCH_X86_64 = 1;
constexpr size_t OS_HOSTNAME_SIZE = 128;

// Process information record (also copied into binary record headers).
struct os_sys_info {
    const char* os_name;    // the kernel's system name, lower-cased: "linux"
    const char* arch_name;  // the processor as uname reports it: "x86_64", "aarch64"
    uint64_t sid;  // hardware address of a network interface as a 48-bit number, 0 if none
    uint64_t bid;  // always 0
    char hostname[OS_HOSTNAME_SIZE];  // "none" when the system reports none
    int64_t stime;  // process start, seconds since the epoch
    int64_t start_ms;  // process start, milliseconds since the epoch
    uint8_t os_id;  // OS_ID_LINUX
    uint8_t arch_id;  // OS_ARCH_X86_64
};

// Fills the record (pl_init does this). 0 or -1.
[[nodiscard]] int os_sys_info_init();

// The record; zero-filled until os_sys_info_init ran. Never null.
const os_sys_info* os_sys_info_get();

// Host name rule of the record: an empty name or "(none)" becomes "none";
// the name is cut at 127 characters.
void os_sys_hostname_fix(const char* raw, char* out, size_t size);

// Operating-system description: system name, host name, release, version
// and machine joined by blanks and trimmed (at most 255 characters), made
// once and kept.
const char* os_get_info();

// Hardware address of the first network interface that has one (loopback
// excluded), as a 48-bit number; 0 when there is none.
uint64_t os_get_hw_addr();

// Full path of the running executable. 0 or -1.
[[nodiscard]] int os_exe_get_name(char* out, size_t size);

// The executable's path cut at its last "/" or "\\". 0 or -1 (logged
// "os_exe_get_name error:").
[[nodiscard]] int os_exe_get_dir(char* out, size_t size);

// Detaches from the terminal: two forks, a new session, SIGHUP ignored
// (left alone when a handler is installed), umask 0, descriptors 0-2 on
// /dev/null. The calling process does not return: it waits until the
// daemon reports its start with os_daemon_ready and exits with that status
// (1 when the daemon ends without reporting). Returns 0 in the daemon, -1
// when a fork failed. The caller registers the main thread's name again
// afterwards.
[[nodiscard]] int os_daemonize();

// The daemon's start is over with this status (0: it serves): the process
// that started it exits with it. Only the first call counts; no effect
// outside daemon mode.
void os_daemon_ready(int status);

// Whether a process of that number runs (also one of another user).
[[nodiscard]] bool os_proc_alive(int pid);

// Resources for os_ulimit.
constexpr int OS_RLIMIT_NOFILE = 1;
constexpr int OS_RLIMIT_FSIZE = 2;
constexpr int OS_RLIMIT_CORE = 3;
constexpr int OS_RLIMIT_NPROC = 4;  // the tasks (threads too) of the process's user

// Raises the soft and hard limit of the resource to unlimited, or to the old
// hard limit when that is refused. 0 or -1 (logged).
[[nodiscard]] int os_ulimit(int resource);

// Enables core dumps when running as the superuser and dump_dir is not
// empty. 0, or -1 when not the superuser or the limit cannot be raised.
[[nodiscard]] int os_painc_set_dump_dir(const char* dump_dir, const char* app_name);

// Sets the core-file size limits to unlimited and records that core dumps
// are on. 0 or -1.
[[nodiscard]] int os_panic_init_core_dump();

// 1 when core dumps are enabled, else 0.
[[nodiscard]] int os_panic_core_dump_enabled();

// Installs panic_handler for SIGILL, SIGABRT, SIGBUS, SIGFPE and SIGSEGV
// (pl_init does this). 0 or -1.
[[nodiscard]] int os_panic_install();

// The application version the crash handler reports (the application hands
// it down; empty until set). The text must stay valid.
void os_panic_set_app_ver(const char* ver);

// Source of the last log lines the crash handler writes: copies them into
// out (cut to size, terminated) and returns the length. It runs inside the
// crash handler, so it must neither allocate nor wait long. The log core
// registers it when its default context starts; null unregisters.
typedef size_t (*os_panic_lines_fn)(char* out, size_t size);
void os_panic_set_last_lines(os_panic_lines_fn fn);
// The last log lines through the registered source; 0 and "" without one.
size_t os_panic_last_lines(char* out, size_t size);

// The crash handler: logs the last log lines, the signal and the system
// information, then hands the signal back to the system when core dumps are
// on, else ends the process with status 254.
void panic_handler(int signo);

// 1 when the effective user is the superuser.
[[nodiscard]] bool os_is_root();

// The effective user id.
uint32_t os_geteuid();

// --- giving up privileges -----------------------------------------------

// An account to serve as: its user and group ids and the user name its
// supplementary groups are taken from.
struct os_run_as {
    uint32_t uid;
    uint32_t gid;
    char user[256];
};

// Looks up `user` (a name, or a number naming an account of the user
// database) and `group` (a name or a number; null or "" the account's
// primary group) in the system's databases. Returns 0, or -1 with the
// reason in why ("no such user", the system's error text).
[[nodiscard]] int os_run_as_lookup(const char* user, const char* group, os_run_as* out, char* why, size_t why_size);

// Gives up the superuser's rights for good. As the superuser: keep-caps
// off, every capability dropped from the bounding set, the account's
// supplementary groups, then the group and the user id (real, effective and
// saved; the C library applies the id changes to every thread of the
// process), and the process made undumpable. Then, whoever runs: the
// permitted, effective, inheritable and ambient capability sets emptied and
// no-new-privileges set, on the calling thread. Threads started afterwards inherit all of it: call it before any
// other thread runs. A process that is not the superuser may only "change"
// to its own user id. Returns 0, or -1 with the reason in why (the process
// must then not serve: a part of the change may have happened).
[[nodiscard]] int os_run_as_drop(const os_run_as* who, char* why, size_t why_size);

// The check after os_run_as_drop: setuid(0) fails; the real, effective and
// saved user and group ids are the account's on every thread of the process
// (each one's /proc/self/task/N/status, where /proc is mounted); no thread
// holds a permitted or effective capability; with `bounding_empty` every
// thread's bounding set is empty too; the calling thread has
// no-new-privileges. Returns 0, or -1 with the first failure in why.
[[nodiscard]] int os_run_as_check(const os_run_as* who, bool bounding_empty, char* why, size_t why_size);

// The threads of the process (entries of /proc/self/task); -1 when unknown.
[[nodiscard]] int os_proc_thread_count();

// The real user and group ids of the process.
uint32_t os_getuid();
uint32_t os_getgid();

// Process id.
[[nodiscard]] int os_getpid();

// Value of an environment variable or null.
const char* os_getenv(const char* name);

#endif  // ZELD_LIBPAL_OS_OS_PROC_H
