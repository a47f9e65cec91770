// Threads, mutexes, condition variables and events over POSIX threads.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_util.h"

struct os_thread {
    pthread_t thread;
    uint8_t joined;
    void* map;        // the thread's own stack mapping, guard first (os_thread_init_stack), or null
    size_t map_size;
};

namespace {

// Threads on stacks of their own that were let go before they had ended:
// their stacks are unmapped once they have, looked at whenever another such
// thread starts or is let go.
// The list is never destroyed: threads still let go at the process's end
// stay reachable through it.
std::mutex g_retired_mu;
std::vector<os_thread*>& g_retired = *new std::vector<os_thread*>();

void reap_retired() {
    std::lock_guard<std::mutex> lk(g_retired_mu);
    for (size_t i = 0; i < g_retired.size();) {
        os_thread* t = g_retired[i];
        if (pthread_tryjoin_np(t->thread, nullptr) != 0) {
            i++;
            continue;
        }
        munmap(t->map, t->map_size);
        delete t;
        g_retired[i] = g_retired.back();
        g_retired.pop_back();
    }
}

// Handed to the new thread, which frees it before its entry function runs.
struct thread_start {
    char name[256];
    os_thread_proc entry;
    void* arg;
};

void* thread_main(void* p) {
    auto* st = static_cast<thread_start*>(p);
    (void)os_thread_name_set(st->name);  // an unnamed thread logs with its id only
    os_thread_proc entry = st->entry;
    void* arg = st->arg;
    delete st;
    int rc = entry(arg);
    os_thread_name_del();
    return reinterpret_cast<void*>(static_cast<intptr_t>(rc));
}

// guard 0: the system's guard; own_stack: a stack of stack_size bytes the
// caller made (then no guard is added).
int start_thread(pthread_t* out, const char* name, os_thread_proc entry, void* arg, size_t stack_size,
                 size_t guard, bool detached, void* own_stack = nullptr) {
    if (!entry) {
        ZL_LOG(LOG2_ERR, "pal", "expr[%s]: assert failed\n", "entry!=NULL");
        return -1;
    }
    size_t stack = stack_size ? stack_size : os_thread_default_stack_size();
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
    const size_t page = os_mem_page_size();
    stack = (stack + page - 1) / page * page;
    auto* st = new (std::nothrow) thread_start;
    if (!st) {
        ZL_LOG(LOG2_ERR, "pal", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(thread_start)));
        return -1;
    }
    str_lcpy(st->name, name ? name : "", sizeof st->name);
    st->entry = entry;
    st->arg = arg;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (own_stack != nullptr) {
        pthread_attr_setstack(&attr, own_stack, stack);
    } else {
        pthread_attr_setstacksize(&attr, stack);
        if (guard != 0) pthread_attr_setguardsize(&attr, (guard + page - 1) / page * page);
    }
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(out, &attr, thread_main, st);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete st;
        errno = rc;
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "pthread_create name:%s error: ", name ? name : "");
        return -1;
    }
    return 0;
}

}  // namespace

size_t os_thread_default_stack_size() {
    uint64_t env = str_size_parse(std::getenv("ZL_THREAD_STACK_SIZE"));
    if (env != 0) {
        ZL_LOG(LOG2_VERB, "pal", "ZL_ENV_STACK_SIZE=%d", static_cast<int>(env));
        return static_cast<size_t>(env);
    }
    return OS_THREAD_DEF_STACK_SIZE;
}

os_thread* os_thread_init(const char* name, os_thread_proc entry, void* arg, size_t stack_size) {
    auto* t = new (std::nothrow) os_thread{};
    if (!t) {
        ZL_LOG(LOG2_ERR, "pal", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(os_thread)));
        return nullptr;
    }
    if (start_thread(&t->thread, name, entry, arg, stack_size, 0, false) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

os_thread* os_thread_init_stack(const char* name, os_thread_proc entry, void* arg, size_t stack_size,
                                size_t guard_size) {
    auto* t = new (std::nothrow) os_thread{};
    if (!t) {
        ZL_LOG(LOG2_ERR, "pal", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(os_thread)));
        return nullptr;
    }
    reap_retired();
    size_t stack = std::max(stack_size, static_cast<size_t>(PTHREAD_STACK_MIN));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // the sanitizers' instrumentation makes every frame several times larger
    stack *= 4;
#endif
    const size_t page = os_mem_page_size();
    stack = (stack + page - 1) / page * page;
    const size_t guard = std::max((guard_size + page - 1) / page * page, page);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps its large per-thread state in the static TLS,
    // which the system library adds only to stacks of its own making
    if (start_thread(&t->thread, name, entry, arg, stack, guard, false) != 0) {
        delete t;
        return nullptr;
    }
    return t;
#endif
    // The stack is the thread's own mapping rather than the system
    // library's: an ending thread then gives none of it back itself (which
    // would interrupt every processor running another thread of the
    // process, thousands of times when thousands end at once); the whole
    // mapping goes after the thread has been waited for.
    void* m = mmap(nullptr, guard + stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    if (m == MAP_FAILED) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "stack mmap size=%zu error: ", guard + stack);
        delete t;
        return nullptr;
    }
    if (mprotect(m, guard, PROT_NONE) != 0 ||
        start_thread(&t->thread, name, entry, arg, stack, 0, false, static_cast<char*>(m) + guard) != 0) {
        munmap(m, guard + stack);
        delete t;
        return nullptr;
    }
    t->map = m;
    t->map_size = guard + stack;
    return t;
}

int os_thread_start_detached(const char* name, os_thread_proc entry, void* arg, size_t stack_size) {
    pthread_t th;
    return start_thread(&th, name, entry, arg, stack_size, 0, true);
}

int os_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0 ? 0 : -1;
}

int os_thread_wait(os_thread* t, int timeout, int* code) {
    if (!t) return -1;
    if (timeout != -1) {
        ZL_LOG(LOG2_WARN, "pal", "timeout=%d not support!!", timeout);
        return -1;
    }
    if (t->joined) return -1;
    void* ret = nullptr;
    int rc = pthread_join(t->thread, &ret);
    if (rc != 0) {
        ZL_LOG(LOG2_WARN, "pal", "pthread_join ret=%d failed", rc);
        // a thread on its own stack is kept for os_thread_exit to retire
        if (t->map == nullptr) {
            pthread_detach(t->thread);
            t->joined = 1;
        }
        return -1;
    }
    t->joined = 1;
    if (code) *code = static_cast<int>(reinterpret_cast<intptr_t>(ret));
    return 0;
}

// Only requests cancellation; the thread ends at its next cancellation point, unless it has
// disabled cancellation.
int os_thread_kill(os_thread* t) {
    if (!t || t->joined) return -1;
    return pthread_cancel(t->thread) == 0 ? 0 : -1;
}

void os_thread_exit(os_thread* t) {
    if (!t) return;
    if (!t->joined && t->map != nullptr) {
        // its stack goes once it has ended; the ones let go before have
        // ended by now, most likely
        reap_retired();
        std::lock_guard<std::mutex> lk(g_retired_mu);
        g_retired.push_back(t);
        return;
    }
    if (!t->joined) {
        pthread_detach(t->thread);
        t->joined = 1;
    }
    if (t->map != nullptr) munmap(t->map, t->map_size);
    delete t;
}

// A failed wait is followed by a cancel request, so a timeout other than -1 cancels the thread at
// once. The handle is freed in either case, and the result is that of the wait.
int os_thread_wait_kill_exit(os_thread* t, int timeout, int* code) {
    if (!t) return -1;
    int rc = os_thread_wait(t, timeout, code);
    if (rc != 0) os_thread_kill(t);
    os_thread_exit(t);
    return rc;
}

unsigned long os_thread_id() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

namespace {

// The lowest address of the calling thread's stack, looked up on the first
// trim (0: not known, or the process's first thread, whose stack the
// system grows and manages itself).
thread_local uintptr_t t_stack_lo = 0;
thread_local bool t_stack_looked_up = false;

uintptr_t stack_lo() {
    if (t_stack_looked_up) return t_stack_lo;
    // Set before the lookup, so that a failure is remembered as 0 and not tried again on every
    // trim.
    t_stack_looked_up = true;
    if (os_thread_id() == static_cast<unsigned long>(getpid())) return 0;
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) != 0) return 0;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&a, &addr, &size) == 0) t_stack_lo = reinterpret_cast<uintptr_t>(addr);
    pthread_attr_destroy(&a);
    return t_stack_lo;
}

}  // namespace

void os_thread_stack_trim() {
    uintptr_t lo = stack_lo();
    if (lo == 0) return;
    size_t page = os_mem_page_size();
    // The page of this frame and the one below it stay: the release call
    // itself runs there.
    auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The stack grows down, so what lies below the kept pages is unused. With 4096-byte pages and
    // a frame at 20500, the frame's page starts at 20480 and hi is 16384.
    uintptr_t hi = frame / page * page - page;
    // MADV_DONTNEED gives the memory back but keeps the mapping, so the stack can grow into these
    // pages again and finds them zeroed.
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

int os_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// ---- condition wait ----

namespace {

bool cond_init(pthread_cond_t* c) {
    pthread_condattr_t a;
    if (pthread_condattr_init(&a) != 0) return false;
    // time-outs must not jump with the wall clock
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
    return rc == 0;
}

// Called with m locked; the wait releases it and takes it back before returning. A result of 0 may
// also be a spurious wake-up, so the caller has to check its condition again.
int cond_wait(pthread_cond_t* c, pthread_mutex_t* m, int timeout_ms) {
    if (timeout_ms < 0) {
        pthread_cond_wait(c, m);
        return 0;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // tv_nsec must stay below one second: 700 ms added to 600000000 gives 1300000000, which
    // becomes one more second and 300000000.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    int rc = pthread_cond_timedwait(c, m, &ts);
    return rc == ETIMEDOUT ? VERR_TIMEOUT : 0;
}

}  // namespace

// ---- wake descriptor ----

os_wake_t os_wake_init() {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "eventfd error: ");
        return 0;
    }
    return static_cast<os_wake_t>(fd) + 1;
}

int os_wake_set(os_wake_t w) {
    if (w <= 0) return -1;
    const uint64_t one = 1;
    // Nobody reads the counter, so it only grows: readable from the first
    // set on. A counter that could grow no further is readable already.
    ssize_t n = write(static_cast<int>(w - 1), &one, sizeof one);
    return n == static_cast<ssize_t>(sizeof one) || errno == EAGAIN ? 0 : -1;
}

bool os_wake_is_set(os_wake_t w) {
    if (w <= 0) return false;
    pollfd p{static_cast<int>(w - 1), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void os_wake_exit(os_wake_t w) {
    if (w > 0) close(static_cast<int>(w - 1));
}

// ---- event ----

struct os_event {
    pthread_mutex_t m;
    pthread_cond_t c;
    bool set;
};

os_event* os_event_malloc() {
    auto* e = new (std::nothrow) os_event;
    if (!e) {
        ZL_LOG(LOG2_ERR, "pal", "event_malloc failed\n");
        return nullptr;
    }
    e->set = false;
    if (pthread_mutex_init(&e->m, nullptr) != 0) {
        delete e;
        ZL_LOG(LOG2_ERR, "pal", "event_malloc failed\n");
        return nullptr;
    }
    if (!cond_init(&e->c)) {
        pthread_mutex_destroy(&e->m);
        delete e;
        ZL_LOG(LOG2_ERR, "pal", "event_malloc failed\n");
        return nullptr;
    }
    return e;
}

// No thread may still be waiting on the event or using it.
void os_event_free(os_event* e) {
    if (!e) return;
    pthread_cond_destroy(&e->c);
    pthread_mutex_destroy(&e->m);
    delete e;
}

void os_event_set(os_event* e) {
    pthread_mutex_lock(&e->m);
    e->set = true;
    pthread_cond_broadcast(&e->c);
    pthread_mutex_unlock(&e->m);
}

void os_event_reset(os_event* e) {
    pthread_mutex_lock(&e->m);
    e->set = false;
    pthread_mutex_unlock(&e->m);
}

int os_event_wait(os_event* e, int timeout_ms) {
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    int64_t end_ms = static_cast<int64_t>(end.tv_sec) * 1000 + end.tv_nsec / 1000000 + timeout_ms;
    pthread_mutex_lock(&e->m);
    int rc = 0;
    // Spurious wake-ups do not lengthen the wait, as the remaining time is worked out anew each
    // round. The flag is tested before the time, so timeout 0 succeeds on a set event.
    while (!e->set) {
        int left = -1;
        if (timeout_ms >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t now_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
            if (now_ms >= end_ms) {
                rc = VERR_TIMEOUT;
                break;
            }
            left = static_cast<int>(end_ms - now_ms);
        }
        cond_wait(&e->c, &e->m, left);
    }
    pthread_mutex_unlock(&e->m);
    return rc;
}
