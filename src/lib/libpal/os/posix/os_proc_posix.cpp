// Process services: information record, executable path, daemon mode,
// resource limits, core dumps and the crash handler.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_util.h"

namespace {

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
        default: return -1;
    }
}

}  // namespace

void os_sys_hostname_fix(const char* raw, char* out, size_t size) {
    if (!raw || !raw[0] || strcmp(raw, "(none)") == 0) raw = "none";
    size_t cap = size < OS_HOSTNAME_SIZE ? size : OS_HOSTNAME_SIZE;
    str_lcpy(out, raw, cap);
}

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
    static char arch_name[sizeof(utsname::machine)] = "unknown";
    struct utsname u;
    if (uname(&u) == 0) {
        for (size_t i = 0; i + 1 < sizeof os_name && u.sysname[i] != '\0'; ++i) {
            os_name[i] = static_cast<char>(tolower(static_cast<unsigned char>(u.sysname[i])));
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
    host[sizeof host - 1] = '\0';
    os_sys_hostname_fix(host, g_info.hostname, sizeof g_info.hostname);
    int64_t ms = os_get_ms();
    g_info.start_ms = ms;
    g_info.stime = ms / 1000;
    return 0;
}

const os_sys_info* os_sys_info_get() { return &g_info; }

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
    if (bs && (!cut || bs > cut)) cut = bs;
    if (cut) *cut = '\0';
    return 0;
}

int os_daemonize() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "can't get file limit\n");
    pid_t pid = fork();
    if (pid < 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "can't fork\n");
        return -1;
    }
    if (pid != 0) _exit(0);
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

void os_panic_set_app_ver(const char* ver) { g_app_ver.store(ver); }

void os_panic_set_last_lines(os_panic_lines_fn fn) { g_last_lines.store(fn); }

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
    ZL_LOG(LOG2_CRIT | LOG2_BSVONLY | LOG2_NOEXIT, "pal", "[%s]", lines);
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

int os_getpid() { return static_cast<int>(getpid()); }

const char* os_getenv(const char* name) { return name ? getenv(name) : nullptr; }

void assert_dump_stack() { ZL_LOG(LOG2_ERR, "pal", "[%s]\n", "release no stack info"); }

bool pl_check_imp(bool ok, const char* expr, const char* file, int line, const char* func) {
    if (!ok) {
        log2_print(nullptr, LOG2_ERR, "pal", file, line, func, "expr[%s]: assert failed\n", expr);
        assert_dump_stack();
    }
    return ok;
}
