// Process services: information record, executable path, daemon mode,
// resource limits, core dumps and the crash handler.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_util.h"

namespace {

// Gathers host and process facts, turns the process into a daemon, raises resource limits and logs
// a last record on a fatal signal. os_sys_info_init() fills g_info, which is handed out by pointer
// without a lock, so it should run before other threads read it. The crash path is prepared in
// advance: the version string, the last-lines callback and the core dump flag sit in atomics that
// panic_handler reads once os_panic_install() has registered it.
os_sys_info g_info{};
std::atomic<int> g_core_dump{0};
std::atomic<const char*> g_app_ver{nullptr};
std::atomic<os_panic_lines_fn> g_last_lines{nullptr};

constexpr int kPanicSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV};

int resource_of(int r) {
    switch (r) {
        case OS_RLIMIT_NOFILE: return RLIMIT_NOFILE;
        case OS_RLIMIT_FSIZE: return RLIMIT_FSIZE;
        case OS_RLIMIT_CORE: return RLIMIT_CORE;
        case OS_RLIMIT_NPROC: return RLIMIT_NPROC;
        default: return -1;
    }
}

}  // namespace

// A null, empty or "(none)" name becomes "none". The copy is bounded by the smaller of size and
// OS_HOSTNAME_SIZE.
void os_sys_hostname_fix(const char* raw, char* out, size_t size) {
    if (!raw || !raw[0] || strcmp(raw, "(none)") == 0) raw = "none";
    size_t cap = size < OS_HOSTNAME_SIZE ? size : OS_HOSTNAME_SIZE;
    str_lcpy(out, raw, cap);
}

// Packs the first non-zero 6-byte address of a non-loopback interface, first byte highest:
// 02:00:00:00:00:01 gives 0x020000000001. Returns 0 when there is none or the list cannot be read.
uint64_t os_get_hw_addr() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint64_t mac = 0;
    for (struct ifaddrs* a = list; a && !mac; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen != 6) continue;
        uint64_t v = 0;
        for (int i = 0; i < 6; ++i) v = (v << 8) | ll->sll_addr[i];
        mac = v;
    }
    freeifaddrs(list);
    return mac;
}

int os_sys_info_init() {
    // The system and processor as the kernel reports them ("linux",
    // "x86_64", "aarch64", ...), lower-cased.
    static char os_name[sizeof(utsname::sysname)] = "linux";
    // Static because g_info keeps pointers to both buffers after the return. If uname() fails, the
    // initial values stand.
    static char arch_name[sizeof(utsname::machine)] = "unknown";
    struct utsname u;
    if (uname(&u) == 0) {
        for (size_t i = 0; i + 1 < sizeof os_name && u.sysname[i] != '\0'; ++i) {
            os_name[i] = static_cast<char>(tolower(static_cast<unsigned char>(u.sysname[i])));
            // Ending the string after each character keeps the tail of the initial "linux" from
            // showing behind a shorter name.
            os_name[i + 1] = '\0';
        }
        snprintf(arch_name, sizeof arch_name, "%s", u.machine);
    }
    g_info.os_name = os_name;
    g_info.arch_name = arch_name;
    g_info.os_id = OS_ID_LINUX;
    g_info.arch_id = strcmp(arch_name, "x86_64") == 0 ? OS_ARCH_X86_64 : 0;
    g_info.bid = 0;
    g_info.sid = os_get_hw_addr();
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    // gethostname() need not terminate a name it had to cut. A failed call leaves an empty string,
    // which os_sys_hostname_fix() turns into "none".
    host[sizeof host - 1] = '\0';
    os_sys_hostname_fix(host, g_info.hostname, sizeof g_info.hostname);
    int64_t ms = os_get_ms();
    g_info.start_ms = ms;
    g_info.stime = ms / 1000;
    return 0;
}

const os_sys_info* os_sys_info_get() { return &g_info; }

// The text is built once and is static, so the pointer stays valid; threads arriving during the
// first call wait for it to finish. The joined fields can exceed 256 bytes and are then cut.
const char* os_get_info() {
    static char text[256];
    static std::once_flag once;
    std::call_once(once, [] {
        struct utsname u;
        if (uname(&u) != 0) {
            str_lcpy(text, "linux", sizeof text);
            return;
        }
        char all[sizeof u.sysname * 5 + 8];
        std::snprintf(all, sizeof all, "%s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine);
        str_lcpy(text, all, sizeof text);
        str_trim(text);
    });
    return text;
}

int os_exe_get_name(char* out, size_t size) {
    if (!out || size == 0) return -1;
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n < 0) {
        out[0] = '\0';
        return -1;
    }
    // readlink() cuts silently and adds no terminator, so a result that fills the space cannot be
    // told from a cut one. With size 16, a 14-character path is accepted and a 15-character one
    // refused.
    if (static_cast<size_t>(n) >= size - 1) {
        // the path did not fit: refuse a cut path
        out[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    out[n] = '\0';
    return 0;
}

int os_exe_get_dir(char* out, size_t size) {
    if (os_exe_get_name(out, size) != 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "os_exe_get_name error:");
        return -1;
    }
    char* cut = strrchr(out, '/');
    char* bs = strrchr(out, '\\');
    // Cuts at whichever separator comes last, so "/opt/app/bin" becomes "/opt/app". Without a
    // separator the name stays whole.
    if (bs && (!cut || bs > cut)) cut = bs;
    if (cut) *cut = '\0';
    return 0;
}

namespace {
// The daemon's end of the pipe to the process that started it, until
// os_daemon_ready; -1 outside daemon mode.
int g_ready_fd = -1;
}  // namespace

int os_daemonize() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "can't get file limit\n");
    // The starting process waits for the daemon's start status on this pipe:
    // an init system learns from its exit status whether the service serves.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "can't make the start pipe\n");
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "can't fork\n");
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (pid != 0) {
        close(ready[1]);
        unsigned char status = 1;  // a daemon that ended without a word failed
        ssize_t n;
        do {
            n = read(ready[0], &status, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) status = 1;
        int ws = 0;
        (void)waitpid(pid, &ws, 0);
        _exit(status);
    }
    close(ready[0]);
    g_ready_fd = ready[1];
    setsid();
    // SIGHUP is ignored unless the process handles it already (its handler
    // asks for a reload and must stay)
    struct sigaction old;
    memset(&old, 0, sizeof old);
    if (sigaction(SIGHUP, nullptr, &old) != 0 || old.sa_handler == SIG_DFL) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        if (sigaction(SIGHUP, &sa, nullptr) < 0) ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "can't ignore SIGHUP\n");
    }
    pid = fork();
    if (pid < 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "can't fork\n");
        return -1;
    }
    if (pid != 0) _exit(0);
    umask(0);
    close(0);
    close(1);
    close(2);
    if (open("/dev/null", O_RDWR) < 0) ZL_LOG(LOG2_DBG, "pal", "open /dev/null fail\n");
    if (dup(0) < 0) ZL_LOG(LOG2_DBG, "pal", "dup(0)fail\n");
    if (dup(0) < 0) ZL_LOG(LOG2_DBG, "pal", "dup(0)fail\n");
    return 0;
}

bool os_proc_alive(int pid) {
    if (pid <= 0) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void os_daemon_ready(int status) {
    if (g_ready_fd < 0) return;
    const auto b = static_cast<unsigned char>(status);
    ssize_t n;
    do {
        n = write(g_ready_fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    close(g_ready_fd);
    g_ready_fd = -1;
}

// Tries for no limit first. If that is refused, the soft limit is raised to the old hard limit,
// which needs no privilege: soft 1024 with hard 4096 becomes 4096. An unknown resource gives -1.
int os_ulimit(int resource) {
    int r = resource_of(resource);
    if (r < 0) return -1;
    struct rlimit old;
    if (getrlimit(r, &old) != 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "getrlimit [%d] error:", resource);
        return -1;
    }
    struct rlimit want = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(r, &want) == 0) return 0;
    ZL_LOG(LOG2_VERB, "pal", "rlim.rlim_max=%d\n", static_cast<int>(old.rlim_max));
    want.rlim_cur = old.rlim_max;
    want.rlim_max = old.rlim_max;
    if (setrlimit(r, &want) != 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "setrlimit [%d] error:", resource);
        return -1;
    }
    return 0;
}

int os_panic_init_core_dump() {
    struct rlimit want = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &want) != 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "setrlimit error: ");
        return -1;
    }
    // Set only after the limit was raised; panic_handler uses it to choose between a core dump and
    // a plain exit.
    g_core_dump.store(1);
    return 0;
}

int os_panic_core_dump_enabled() { return g_core_dump.load(); }

int os_painc_set_dump_dir(const char* dump_dir, const char* app_name) {
    ZL_LOG(LOG2_VERB, "pal", "[%s][%s]==>\n", dump_dir ? dump_dir : "", app_name ? app_name : "");
    if (!os_is_root()) return -1;
    if (dump_dir && dump_dir[0]) return os_panic_init_core_dump();
    return 0;
}

// Only the pointer is kept, so the string must stay valid until the process ends. Null is logged
// as an empty version.
void os_panic_set_app_ver(const char* ver) { g_app_ver.store(ver); }

void os_panic_set_last_lines(os_panic_lines_fn fn) { g_last_lines.store(fn); }

// out is emptied first, so the caller has a valid string even when no callback is set.
size_t os_panic_last_lines(char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    os_panic_lines_fn fn = g_last_lines.load();
    return fn ? fn(out, size) : 0;
}

void panic_handler(int signo) {
    // static: the crashing thread's stack may be nearly used up
    static char lines[1024];
    lines[0] = '\0';
    os_panic_last_lines(lines, sizeof lines);
    // one record per line: the log escapes a line feed inside a record, which
    // would fold the lines into one
    const char* p = lines;
    do {
        const char* end = strchr(p, '\n');
        const int n = end ? static_cast<int>(end - p) : static_cast<int>(strlen(p));
        ZL_LOG(LOG2_CRIT | LOG2_BSVONLY | LOG2_NOEXIT, "pal", "[%.*s]", n, p);
        p += n + (end ? 1 : 0);
    } while (*p != '\0');
    ZL_LOG(LOG2_CRIT | LOG2_BSVNET | LOG2_NOEXIT, "pal", "signo=%d [%s]\n", signo, strsignal(signo));
    const char* ver = g_app_ver.load();
    ZL_LOG(LOG2_CRIT | LOG2_NOEXIT, "pal", "info: os=%s arch=%s ver=%s\n", "linux", "x86_64", ver ? ver : "");
    if (g_core_dump.load()) {
        // pending until the handler returns, then the default action ends the
        // process and writes the core; a signal sent by raise or kill would
        // otherwise not come again the way a repeated fault does
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    _exit(254);
}

// Goes on after a failure so that the remaining signals still get the handler; one failure is
// enough for -1.
int os_panic_install() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = panic_handler;
    sigemptyset(&sa.sa_mask);
    int rc = 0;
    for (int s : kPanicSignals)
        if (sigaction(s, &sa, nullptr) != 0) rc = -1;
    return rc;
}

bool os_is_root() { return geteuid() == 0; }

uint32_t os_getuid() { return static_cast<uint32_t>(getuid()); }

uint32_t os_getgid() { return static_cast<uint32_t>(getgid()); }

// --- giving up privileges -----------------------------------------------

namespace {

// Writes the reason of a failure; returns -1.
int why_set(char* why, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int why_set(char* why, size_t size, const char* fmt, ...) {
    if (why != nullptr && size > 0) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(why, size, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// The system's text of errno (after a failed call).
std::string err_text(int eno) {
    char buf[256];
    return os_errno_str(eno, buf, sizeof buf);
}

// A whole decimal number in 0..2^32-2 (the last id is the "no id" mark).
bool parse_id(const char* text, uint32_t* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    unsigned long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v >= 0xffffffffULL) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// The look-up buffer the system suggests, grown while it is too small.
template <class Rec, class Fn>
int db_lookup(Fn fn, Rec* rec, std::vector<char>& buf, Rec** found) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        int rc = fn(rec, buf.data(), buf.size(), found);
        if (rc != ERANGE || buf.size() >= (1u << 24)) return rc;
        buf.resize(buf.size() * 2);
    }
}

// The three capability sets of the calling thread (version 3: two words).
bool caps_get(__user_cap_data_struct data[2]) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    std::memset(data, 0, 2 * sizeof(__user_cap_data_struct));
    return syscall(SYS_capget, &hdr, data) == 0;
}

// One "Name:\tvalues" line of a status file, or "" when missing.
std::string status_field(const std::string& text, const char* name) {
    std::string key = std::string("\n") + name + ":";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = text.find('\n', at);
    std::string v = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t b = v.find_first_not_of(" \t");
    return b == std::string::npos ? "" : v.substr(b);
}

// "N\tN\tN\tN" with every number equal to id.
bool ids_all(const std::string& field, uint32_t id) {
    if (field.empty()) return false;
    size_t n = 0, start = 0;
    while (start < field.size()) {
        size_t end = field.find_first_of(" \t", start);
        if (end == std::string::npos) end = field.size();
        if (end > start) {
            if (field.compare(start, end - start, std::to_string(id)) != 0) return false;
            n++;
        }
        start = end + 1;
    }
    return n == 4;
}

bool hex_zero(const std::string& field) { return !field.empty() && field.find_first_not_of('0') == std::string::npos; }

bool read_text(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.assign(1, '\n');  // every field then follows a line end
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// The thread ids listed in /proc/self/task (empty when /proc is missing).
std::vector<std::string> task_ids() {
    std::vector<std::string> ids;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return ids;
    while (dirent* e = readdir(d))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.emplace_back(e->d_name);
    closedir(d);
    return ids;
}

}  // namespace

int os_run_as_lookup(const char* user, const char* group, os_run_as* out, char* why, size_t why_size) {
    if (user == nullptr || *user == '\0') return why_set(why, why_size, "no user named");
    passwd pw{};
    passwd* pfound = nullptr;
    std::vector<char> buf;
    int rc = db_lookup([user](passwd* r, char* b, size_t n, passwd** f) { return getpwnam_r(user, r, b, n, f); }, &pw,
                       buf, &pfound);
    uint32_t num = 0;
    if (rc == 0 && pfound == nullptr && parse_id(user, &num))
        rc = db_lookup([num](passwd* r, char* b, size_t n, passwd** f) { return getpwuid_r(num, r, b, n, f); }, &pw,
                       buf, &pfound);
    if (rc != 0) return why_set(why, why_size, "user look-up failed: %s", err_text(rc).c_str());
    if (pfound == nullptr) return why_set(why, why_size, "no such user");
    out->uid = static_cast<uint32_t>(pw.pw_uid);
    out->gid = static_cast<uint32_t>(pw.pw_gid);
    std::snprintf(out->user, sizeof out->user, "%s", pw.pw_name);
    if (std::strlen(pw.pw_name) >= sizeof out->user) return why_set(why, why_size, "user name too long");
    if (group == nullptr || *group == '\0') return 0;
    ::group gr{};
    ::group* gfound = nullptr;
    rc = db_lookup([group](::group* r, char* b, size_t n, ::group** f) { return getgrnam_r(group, r, b, n, f); }, &gr,
                   buf, &gfound);
    if (rc == 0 && gfound == nullptr && parse_id(group, &num))
        rc = db_lookup([num](::group* r, char* b, size_t n, ::group** f) { return getgrgid_r(num, r, b, n, f); }, &gr,
                       buf, &gfound);
    if (rc != 0) return why_set(why, why_size, "group look-up failed: %s", err_text(rc).c_str());
    if (gfound == nullptr) return why_set(why, why_size, "no such group");
    out->gid = static_cast<uint32_t>(gr.gr_gid);
    return 0;
}

int os_run_as_drop(const os_run_as* who, char* why, size_t why_size) {
    if (who == nullptr) return why_set(why, why_size, "no account");
    if (who->uid == 0) return why_set(why, why_size, "uid 0 is the superuser");
    if (geteuid() == 0) {
        // the capabilities must not survive the change of the user id
        if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0)
            return why_set(why, why_size, "PR_SET_KEEPCAPS: %s", err_text(errno).c_str());
        // the bounding set can only shrink, and only while CAP_SETPCAP is
        // held: before the user id changes. The kernel's last capability
        // ends the walk (EINVAL).
        for (int cap = 0; cap < 64; ++cap) {
            if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
                return why_set(why, why_size, "PR_CAPBSET_DROP %d: %s", cap, err_text(errno).c_str());
        }
        if (initgroups(who->user, static_cast<gid_t>(who->gid)) != 0)
            return why_set(why, why_size, "initgroups(%s): %s", who->user, err_text(errno).c_str());
        gid_t g = static_cast<gid_t>(who->gid);
        if (setresgid(g, g, g) != 0)
            return why_set(why, why_size, "setresgid(%u): %s", who->gid, err_text(errno).c_str());
        uid_t u = static_cast<uid_t>(who->uid);
        if (setresuid(u, u, u) != 0)
            return why_set(why, why_size, "setresuid(%u): %s", who->uid, err_text(errno).c_str());
        // no other process of the account may read this one's memory (the
        // key, the password), whatever fs.suid_dumpable says
        if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
            return why_set(why, why_size, "PR_SET_DUMPABLE: %s", err_text(errno).c_str());
    } else if (geteuid() != static_cast<uid_t>(who->uid) || getuid() != static_cast<uid_t>(who->uid)) {
        return why_set(why, why_size, "zeld runs as uid %u, not as the superuser, and cannot change to uid %u",
                       static_cast<unsigned>(geteuid()), who->uid);
    } else {
        // an unprivileged start keeps its groups; a bounding set can only be
        // cut with CAP_SETPCAP, which such a process seldom has
        for (int cap = 0; cap < 64; ++cap) {
            if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;
            (void)prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        }
    }
    // The change of the user id emptied the permitted and effective sets,
    // but not the inheritable one; a start as the account itself (a unit
    // with ambient capabilities) still holds what it was given.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return why_set(why, why_size, "PR_CAP_AMBIENT_CLEAR_ALL: %s", err_text(errno).c_str());
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    if (syscall(SYS_capset, &hdr, none) != 0) return why_set(why, why_size, "capset: %s", err_text(errno).c_str());
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return why_set(why, why_size, "PR_SET_NO_NEW_PRIVS: %s", err_text(errno).c_str());
    return 0;
}

int os_run_as_check(const os_run_as* who, bool bounding_empty, char* why, size_t why_size) {
    if (who == nullptr) return why_set(why, why_size, "no account");
    // the way back must be closed: a successful setuid(0) is a failure
    if (setuid(0) == 0) return why_set(why, why_size, "setuid(0) succeeded after the change");
    uid_t r = 0, e = 0, sv = 0;
    if (getresuid(&r, &e, &sv) != 0 || r != who->uid || e != who->uid || sv != who->uid)
        return why_set(why, why_size, "user ids %u/%u/%u, not %u", static_cast<unsigned>(r), static_cast<unsigned>(e),
                       static_cast<unsigned>(sv), who->uid);
    gid_t gr = 0, ge = 0, gs = 0;
    if (getresgid(&gr, &ge, &gs) != 0 || gr != who->gid || ge != who->gid || gs != who->gid)
        return why_set(why, why_size, "group ids %u/%u/%u, not %u", static_cast<unsigned>(gr),
                       static_cast<unsigned>(ge), static_cast<unsigned>(gs), who->gid);
    __user_cap_data_struct data[2];
    if (!caps_get(data)) return why_set(why, why_size, "capget: %s", err_text(errno).c_str());
    for (const auto& d : data)
        if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0)
            return why_set(why, why_size, "capabilities left on the calling thread");
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return why_set(why, why_size, "no-new-privileges is not set");
    // every thread, as the kernel reports it
    for (const std::string& tid : task_ids()) {
        std::string st;
        if (!read_text("/proc/self/task/" + tid + "/status", st)) continue;  // ended meanwhile
        if (!ids_all(status_field(st, "Uid"), who->uid) || !ids_all(status_field(st, "Gid"), who->gid))
            return why_set(why, why_size, "thread %s keeps other ids", tid.c_str());
        for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"})
            if (!status_field(st, set).empty() && !hex_zero(status_field(st, set)))
                return why_set(why, why_size, "thread %s keeps capabilities (%s)", tid.c_str(), set);
        if (bounding_empty && !hex_zero(status_field(st, "CapBnd")))
            return why_set(why, why_size, "thread %s keeps a bounding set", tid.c_str());
    }
    return 0;
}

int os_proc_thread_count() {
    std::vector<std::string> ids = task_ids();
    return ids.empty() ? -1 : static_cast<int>(ids.size());
}

uint32_t os_geteuid() { return static_cast<uint32_t>(geteuid()); }

int os_getpid() { return static_cast<int>(getpid()); }

const char* os_getenv(const char* name) { return name ? getenv(name) : nullptr; }

void assert_dump_stack() { ZL_LOG(LOG2_ERR, "pal", "[%s]\n", "release no stack info"); }

// Logs a failed check and hands ok back, so the caller decides how to go on; the process is not
// ended here.
bool pl_check_imp(bool ok, const char* expr, const char* file, int line, const char* func) {
    if (!ok) {
        log2_print(nullptr, LOG2_ERR, "pal", file, line, func, "expr[%s]: assert failed\n", expr);
        assert_dump_stack();
    }
    return ok;
}
