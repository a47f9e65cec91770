#include "libpal/os/os_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/os/os_time.h"
#include "lib/libpal/pal_log_capture.h"

namespace {

// Records what a thread saw of itself.
struct probe {
    std::string name;
    size_t stack = 0;
    unsigned long id = 0;
};

int probe_main(void* arg) {
    auto* p = static_cast<probe*>(arg);
    char buf[OS_THREAD_NAME_BUF];
    p->name = os_thread_name_get(buf, sizeof buf);
    p->id = os_thread_id();
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &p->stack);
        pthread_attr_destroy(&a);
    }
    return 42;
}

probe run_probe(const char* name, size_t stack) {
    probe p;
    os_thread* t = os_thread_init(name, probe_main, &p, stack);
    EXPECT_NE(t, nullptr);
    int code = 0;
    EXPECT_EQ(os_thread_wait_kill_exit(t, -1, &code), 0);
    EXPECT_EQ(code, 42);
    return p;
}

TEST(OsThread, NamesInRegistry) {
    probe p = run_probe("ftp_srv", 0);
    EXPECT_TRUE(std::regex_match(p.name, std::regex("ftp_srv_[0-9a-f]{4}_" + std::to_string(p.id)))) << p.name;

    // a thread that never registered shows its bare id
    unsigned long id = 0;
    std::string bare;
    std::thread plain([&] {
        char buf[OS_THREAD_NAME_BUF];
        bare = os_thread_name_get(buf, sizeof buf);
        id = os_thread_id();
    });
    plain.join();
    EXPECT_EQ(bare, std::to_string(id));

    // re-registration replaces, deletion falls back to the id
    char buf[OS_THREAD_NAME_BUF];
    ASSERT_EQ(os_thread_name_set("first"), 0);
    ASSERT_EQ(os_thread_name_set("main"), 0);
    std::string me = os_thread_name_get(buf, sizeof buf);
    EXPECT_TRUE(std::regex_match(me, std::regex("main_[0-9a-f]{4}_" + std::to_string(os_thread_id())))) << me;
    os_thread_name_del();
    EXPECT_EQ(std::string(os_thread_name_get(buf, sizeof buf)), std::to_string(os_thread_id()));

    // long names are cut so that the registered text stays within 63 characters
    std::string longname(100, 'n');
    probe q = run_probe(longname.c_str(), 0);
    std::string text = q.name.substr(0, q.name.rfind('_'));
    EXPECT_EQ(text.size(), OS_THREAD_NAME_MAX);
    char tiny[3];
    EXPECT_EQ(std::strlen(os_thread_name_get(tiny, sizeof tiny)), 2u);  // cut, terminated
}

// The thread sanitizer enlarges small stacks; elsewhere the size is exact.
void expect_stack(size_t actual, size_t want) {
#if defined(__SANITIZE_THREAD__)
    EXPECT_GE(actual, want);
#else
    EXPECT_EQ(actual, want);
#endif
}

TEST(OsThread, StackSizes) {
    unsetenv("ZL_THREAD_STACK_SIZE");
    EXPECT_EQ(os_thread_default_stack_size(), 262144u);
    expect_stack(run_probe("s0", 0).stack, 262144);
    expect_stack(run_probe("s1", 524288).stack, 524288);
    setenv("ZL_THREAD_STACK_SIZE", "1M", 1);
    EXPECT_EQ(os_thread_default_stack_size(), 1048576u);
    expect_stack(run_probe("s2", 0).stack, 1048576);
    setenv("ZL_THREAD_STACK_SIZE", "-1M", 1);
    EXPECT_EQ(os_thread_default_stack_size(), 262144u);
    expect_stack(run_probe("s3", 0).stack, 262144);
    unsetenv("ZL_THREAD_STACK_SIZE");
}

// Writes a stack frame of `n` bytes below the caller's; returns its lowest
// address.
__attribute__((noinline)) uintptr_t touch_stack(size_t n) {
    auto* p = static_cast<volatile char*>(__builtin_alloca(n));
    for (size_t i = 0; i < n; i += 256) p[i] = 1;
    return reinterpret_cast<uintptr_t>(p);
}

size_t resident_pages(uintptr_t lo, size_t len) {
    std::vector<unsigned char> v(len / 4096);
    if (mincore(reinterpret_cast<void*>(lo), len, v.data()) != 0) return SIZE_MAX;
    size_t n = 0;
    for (unsigned char c : v) n += c & 1;
    return n;
}

struct trim_seen {
    size_t before = 0, after = 0, again = 0;
};

int trim_main(void* arg) {
    auto* seen = static_cast<trim_seen*>(arg);
    constexpr size_t kDeep = 128 * 1024, kLook = 64 * 1024;
    uintptr_t lo = (touch_stack(kDeep) + 4095) / 4096 * 4096;
    seen->before = resident_pages(lo, kLook);
    os_thread_stack_trim();
    seen->after = resident_pages(lo, kLook);
    touch_stack(kDeep);  // the thread goes on using its stack
    seen->again = resident_pages(lo, kLook);
    return 0;
}

TEST(OsThread, StackTrimGivesBackThePagesBelowTheCurrentFrame) {
    ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096);
    trim_seen seen;
    // room for the deep frames under any build (sanitizers enlarge frames and TLS)
    os_thread* t = os_thread_init("trim", trim_main, &seen, 1 << 20);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait_kill_exit(t, -1, nullptr), 0);
    EXPECT_EQ(seen.before, 16u);
    EXPECT_EQ(seen.after, 0u);
    EXPECT_EQ(seen.again, 16u);
    os_thread_stack_trim();  // the first thread's stack is left alone
}

// A thread on a stack of its own: where its stack is, whether the pages
// below it are inaccessible, and when it may end.
struct own_seen {
    uintptr_t lo = 0;
    size_t size = 0;
    bool guarded = false;
    std::atomic<bool> ready{false};
    std::atomic<bool>* go = nullptr;  // waited for before the end, when set
};

constexpr size_t kOwnStack = 64 * 1024, kOwnGuard = 64 * 1024;

// Whether every page of [lo, lo + len) is mapped (accessible or not).
bool mapped(uintptr_t lo, size_t len) {
    std::vector<unsigned char> v(len / 4096);
    return mincore(reinterpret_cast<void*>(lo), len, v.data()) == 0;
}

// Whether [lo, lo + len) lies in one mapping that cannot be accessed.
bool inaccessible(uintptr_t lo, size_t len) {
    FILE* f = fopen("/proc/self/maps", "r");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long a = 0, b = 0;
        char perms[8] = "";
        if (sscanf(line, "%lx-%lx %7s", &a, &b, perms) == 3 && a <= lo && lo + len <= b)
            found = std::strncmp(perms, "---", 3) == 0;
    }
    fclose(f);
    return found;
}

int own_main(void* arg) {
    auto* seen = static_cast<own_seen*>(arg);
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        void* addr = nullptr;
        pthread_attr_getstack(&a, &addr, &seen->size);
        pthread_attr_destroy(&a);
        seen->lo = reinterpret_cast<uintptr_t>(addr);
    }
    seen->guarded = inaccessible(seen->lo - kOwnGuard, kOwnGuard);
    touch_stack(kOwnStack / 2);
    seen->ready = true;
    while (seen->go != nullptr && !*seen->go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 3;
}

// Threads of os_thread_init_stack get the stack asked for (four times it
// under a sanitizer) above an inaccessible guard; the whole mapping goes with
// the handle after the wait, and for a thread let go before its end once
// it has ended.
TEST(OsThread, OwnStacksHaveTheirSizeAGuardAndGoAfterTheThread) {
    ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096);
    size_t want = kOwnStack;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    want *= 4;
#endif
    own_seen s;
    os_thread* t = os_thread_init_stack("own", own_main, &s, kOwnStack, kOwnGuard);
    ASSERT_NE(t, nullptr);
    int code = 0;
    ASSERT_EQ(os_thread_wait(t, -1, &code), 0);
    EXPECT_EQ(code, 3);
#if defined(__SANITIZE_THREAD__)
    // the system library's stack there, its static TLS added
    EXPECT_GE(s.size, want);
    os_thread_exit(t);
    GTEST_SKIP() << "ThreadSanitizer: the stacks are the system library's";
#endif
    EXPECT_TRUE(s.guarded);
    EXPECT_EQ(s.size, want);
    EXPECT_TRUE(mapped(s.lo - kOwnGuard, kOwnGuard + s.size));  // until the handle goes
    os_thread_exit(t);
    EXPECT_FALSE(mapped(s.lo, s.size));

    std::atomic<bool> go{false};
    own_seen late;
    late.go = &go;
    os_thread* t2 = os_thread_init_stack("own_late", own_main, &late, kOwnStack, kOwnGuard);
    ASSERT_NE(t2, nullptr);
    for (int i = 0; i < 10000 && !late.ready; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(late.ready.load());
    os_thread_exit(t2);  // let go while it runs: its stack stays
    EXPECT_TRUE(mapped(late.lo, late.size));
    go = true;
    // once it has ended, the next start gives the stack back (a larger one,
    // which cannot take the place the old one leaves)
    for (int i = 0; i < 1000 && mapped(late.lo, late.size); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        own_seen next;
        os_thread* t3 = os_thread_init_stack("own_next", own_main, &next, 4 * kOwnStack, kOwnGuard);
        ASSERT_NE(t3, nullptr);
        ASSERT_EQ(os_thread_wait(t3, -1, nullptr), 0);
        os_thread_exit(t3);
    }
    EXPECT_FALSE(mapped(late.lo, late.size));
}

int wait_for_event(void* arg) {
    return os_event_wait(static_cast<os_event*>(arg), -1) == 0 ? 7 : -7;
}

TEST(OsThread, TimedWaitIsRefusedAndThreadKeepsRunning) {
    os_event_ptr ev(os_event_malloc());
    ASSERT_NE(ev, nullptr);
    os_thread* t = os_thread_init("waiter", wait_for_event, ev.get(), 0);
    ASSERT_NE(t, nullptr);
    {
        pal_log_capture cap;
        int code = -1;
        EXPECT_EQ(os_thread_wait(t, 1000, &code), -1);
        EXPECT_EQ(code, -1);
        EXPECT_EQ(cap.count("timeout=1000 not support!!"), 1);
        EXPECT_EQ(cap.level_of("not support"), static_cast<int>(LOG2_WARN));
    }
    os_event_set(ev.get());  // the thread was still waiting for this
    int code = 0;
    EXPECT_EQ(os_thread_wait(t, -1, &code), 0);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(os_thread_wait(t, -1, &code), -1);  // already joined
    os_thread_exit(t);
}

// Blocks in a cancellation point without stack buffers of its own: a
// cancelled frame that holds sanitizer-guarded locals is never unguarded.
int sleeper(void*) {
    for (;;) pause();
    return 0;
}

TEST(OsThread, KillEndsAThreadThatNeverReturns) {
    os_thread* t = os_thread_init("sleeper", sleeper, nullptr, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_kill(t), 0);
    int code = 0;
    EXPECT_EQ(os_thread_wait(t, -1, &code), 0);
    EXPECT_EQ(code, -1);  // the cancelled marker
    os_thread_exit(t);
}

std::atomic<int> g_detached_done{0};
int detached_main(void* arg) {
    os_event_set(static_cast<os_event*>(arg));
    g_detached_done = 1;
    return 0;
}

TEST(OsThread, DetachedThreadRuns) {
    os_event_ptr ev(os_event_malloc());
    ASSERT_EQ(os_thread_start_detached("http_cli", detached_main, ev.get(), 0), 0);
    EXPECT_EQ(os_event_wait(ev.get(), 30000), 0);
}

TEST(OsSync, EventTimeouts) {
    os_event_ptr ev(os_event_malloc());
    int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(os_event_wait(ev.get(), 50), VERR_TIMEOUT);
    EXPECT_GE(os_get_mono_ms() - t0, 50);
    os_event_set(ev.get());
    EXPECT_EQ(os_event_wait(ev.get(), 0), 0);
    EXPECT_EQ(os_event_wait(ev.get(), -1), 0);  // stays set
    os_event_reset(ev.get());
    EXPECT_EQ(os_event_wait(ev.get(), 0), VERR_TIMEOUT);
}

}  // namespace
