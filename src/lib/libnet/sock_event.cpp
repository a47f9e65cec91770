// The event environment: the process-wide poller and its event thread.
#include "libnet/sock_event.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "liblog/log2.h"
#include "libnet/sock_server.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"

namespace {

std::atomic<os_poller*> g_os_poller{nullptr};  // set and cleared under g_env_mu

std::mutex g_env_mu;  // start and stop of the environment
os_thread* g_events_thread = nullptr;
std::atomic<int> g_stop{0};
bool g_env_held = false;  // guarded by g_env_mu

// Live command-event and callback records ("events" pool), freed at the
// latest when the environment stops.
std::mutex g_rec_mu;
std::set<sock_event_ctx*> g_records;

// Connections a listener accepts in one round at most; the rest follow in
// the next round, so that one busy listener cannot hold the event thread.
constexpr int kAcceptPerRound = 1024;

struct work_start {
    sock_work_proc work;
    int64_t sock;
};

int work_thread(void* arg) {
    work_start ws = *static_cast<work_start*>(arg);
    delete static_cast<work_start*>(arg);
    return ws.work(ws.sock);
}

int sock_events_thread(void*) {
    ZL_LOG(LOG2_DBG, "net", "==>\n");
    while (g_stop.load(std::memory_order_acquire) == 0) {
        int r = os_poller_wait(g_os_poller, sock_events_callback, 1000);
        if (r < 0 && g_stop.load(std::memory_order_acquire) == 0) {
            ZL_LOG(LOG2_DBG | LOG2_ERRNO, "net", "os_poller_wait error: ");
            os_msleep(10);  // a failing wait must not spin
        }
    }
    ZL_LOG(LOG2_DBG, "net", "<==\n");
    return 0;
}

// Out of descriptors, a listener stays readable while its connections
// wait: the event thread pauses this long between tries instead of
// spinning, and says at most once a second how many connections wait.
constexpr int kNoFdPauseMs = 100;
constexpr int64_t kNoFdLogMs = 1000;
int64_t g_nofd_logged_ms = 0;  // event thread only

void listener_out_of_fds(sock_event_ctx* rec, int64_t lsock) {
    const int64_t now = os_get_mono_ms();
    if (g_nofd_logged_ms == 0 || now - g_nofd_logged_ms >= kNoFdLogMs) {
        g_nofd_logged_ms = now;
        ZL_LOG(LOG2_WARN, "net", "[%s] out of file descriptors: %d connections wait to be accepted\n", rec->name,
               os_socket_accept_queue(lsock));
    }
    os_msleep(kNoFdPauseMs);
}

void listener_accept(sock_event_ctx* rec, int64_t lsock) {
    // the workers of this round's connections are woken together, a batch at
    // a time (and at every return)
    struct held_wakes {
        held_wakes() { sock_tcp_ctx_hold_wakes(); }
        ~held_wakes() { sock_tcp_ctx_release_wakes(); }
    } held;
    for (int i = 0; i < kAcceptPerRound; i++) {
        if (i % SOCK_TCP_CTX_WAKE_BATCH == SOCK_TCP_CTX_WAKE_BATCH - 1) sock_tcp_ctx_wake_held();
        os_ipaddr peer{};
        os_socket_t ns = os_socket_accept(lsock, &peer);
        if (ns == 0) {
            if (os_socket_accept_out_of_fds()) {
                sock_tcp_ctx_wake_held();  // not held over the pause
                listener_out_of_fds(rec, lsock);
            }
            return;
        }
        if (rec->accept != nullptr) {
            rec->accept(ns, &peer, rec->user);
            continue;
        }
        if (!PL_CHECK(rec->work != nullptr)) {
            os_socket_exit(ns);
            return;
        }
        char name[160];
        std::snprintf(name, sizeof name, "%.127s_work", rec->name);
        auto* ws = new work_start{rec->work, ns};
        if (os_thread_start_detached(name, work_thread, ws, 0) != 0) {
            ZL_LOG(LOG2_ERR | LOG2_ERRNO, "net", "os_thread_init error: ");
            delete ws;
            os_socket_exit(ns);
            return;
        }
    }
}

sock_event_ctx* insert_record(sock_event_ctx* rec, int64_t sock, int flags) {
    os_poller* p = sock_env_poller();
    if (p == nullptr) {
        ZL_LOG(LOG2_ERR, "net", "event environment not started\n");
        delete rec;
        return nullptr;
    }
    uint32_t f = static_cast<uint32_t>(flags);
    if (os_poller_support(p, OS_POLLER_EV_EDGE)) f |= OS_POLLER_EV_EDGE;
    {
        std::lock_guard<std::mutex> lk(g_rec_mu);
        g_records.insert(rec);
    }
    if (!os_poller_insert(p, os_poller_object{OS_POLLER_OBJECT_SOCK, sock}, f, rec)) {
        ZL_LOG(LOG2_ERR, "net", "os_poller_insert sock=%lld failed\n", static_cast<long long>(sock));
        std::lock_guard<std::mutex> lk(g_rec_mu);
        g_records.erase(rec);
        delete rec;
        return nullptr;
    }
    // the select poller builds its set at the start of each wait and must be
    // woken to see the new object; epoll takes it at once
    if (os_poller_type(p) != OS_POLLER_TYPE_EPOLL) os_poller_spak(p);
    return rec;
}

int delete_record(sock_event_ctx* ectx) {
    {
        std::lock_guard<std::mutex> lk(g_rec_mu);
        if (g_records.erase(ectx) == 0) {
            ZL_LOG(LOG2_ERR, "net", "record %p is not registered\n", static_cast<void*>(ectx));
            return -1;
        }
    }
    // waits for a handler of this record that runs right now
    os_poller* p = sock_env_poller();
    if (p != nullptr) os_poller_remove(p, os_poller_object{OS_POLLER_OBJECT_SOCK, ectx->sock});
    delete ectx;
    return 0;
}

// Starts the event thread on the poller; g_env_mu is held.
int start_events_thread(os_poller* p) {
    g_events_thread = os_thread_init("sock_listen", sock_events_thread, nullptr, 0);
    if (g_events_thread == nullptr) {
        ZL_LOG(LOG2_CRIT, "net", "os_thread_init failed");
        g_os_poller.store(nullptr, std::memory_order_release);
        os_poller_exit(p);
        return -1;
    }
    return 0;
}

}  // namespace

os_poller* sock_env_poller() { return g_os_poller.load(std::memory_order_acquire); }

void sock_env_hold() {
    std::lock_guard<std::mutex> lk(g_env_mu);
    g_env_held = true;
}

int sock_env_release() {
    std::lock_guard<std::mutex> lk(g_env_mu);
    g_env_held = false;
    if (g_os_poller == nullptr || g_events_thread != nullptr) return 0;
    return start_events_thread(g_os_poller);
}

int sock_env_init() {
    std::lock_guard<std::mutex> lk(g_env_mu);
    if (g_os_poller != nullptr) return 0;
    os_poller* p = os_poller_init(nullptr);
    if (p == nullptr) {
        ZL_LOG(LOG2_CRIT, "net", "os_poller_init failed\n");
        return -1;
    }
    (void)os_poller_attach(p);  // no back end of this host has an attach slot: 0
    g_stop.store(0, std::memory_order_release);
    g_os_poller.store(p, std::memory_order_release);
    if (g_env_held) return 0;
    if (start_events_thread(p) != 0) return -1;
    // give the event thread its first wait before listeners arrive
    os_sleep(1);
    return 0;
}

void sock_env_exit() {
    ZL_LOG(LOG2_DBG, "net", "==>\n");
    std::lock_guard<std::mutex> lk(g_env_mu);
    if (g_os_poller == nullptr) return;
    log2_print(nullptr, LOG2_DBG, "net", __FILE__, __LINE__, "sock_env_stop", "==>\n");
    int expected = 0;
    g_stop.compare_exchange_strong(expected, 1);
    os_poller_kill(g_os_poller);
    // the kill ends the current wait and the thread sees the stop flag, so an
    // unlimited join ends as soon as a running handler has returned
    // a start that failed during the hold never started the thread
    if (g_events_thread != nullptr) {
        int code = 0;
        int r = os_thread_wait_kill_exit(g_events_thread, -1, &code);
        if (r != 0) ZL_LOG(LOG2_ERR, "net", "os_thread_wait_kill_exit ret=%d error=%d\n", r, code);
    }
    g_events_thread = nullptr;
    g_env_held = false;
    os_poller* p = g_os_poller;
    g_os_poller.store(nullptr, std::memory_order_release);
    os_poller_exit(p);
    std::lock_guard<std::mutex> rk(g_rec_mu);
    for (sock_event_ctx* rec : g_records) delete rec;
    g_records.clear();
}

sock_event_ctx* sock_insert_event_proc(int64_t sock, int flags, sock_event_proc handler, void* ctx) {
    PL_ASSERT(sock != 0 && handler != nullptr, nullptr);
    auto* rec = new sock_event_ctx{};
    rec->type = SOCKET_TYPE_EVENT;
    rec->handler = handler;
    rec->ctx = ctx;
    rec->sock = sock;
    rec->fresh = 1;
    rec->last = os_get_ms();
    return insert_record(rec, sock, flags);
}

int sock_del_event_proc(sock_event_ctx* ectx) {
    PL_ASSERT(ectx != nullptr, -1);
    PL_ASSERT(ectx->type == SOCKET_TYPE_EVENT, -1);
    return delete_record(ectx);
}

sock_event_ctx* sock_insert_callback_proc(int64_t sock, int flags, sock_callback_proc callback, void* user) {
    PL_ASSERT(sock != 0 && callback != nullptr, nullptr);
    auto* rec = new sock_event_ctx{};
    rec->type = SOCKET_TYPE_CALLBACK;
    rec->callback = callback;
    rec->user = user;
    rec->sock = sock;
    return insert_record(rec, sock, flags);
}

int sock_del_callback_proc(sock_event_ctx* ectx) {
    PL_ASSERT(ectx != nullptr, -1);
    PL_ASSERT(ectx->type == SOCKET_TYPE_CALLBACK, -1);
    return delete_record(ectx);
}

int sock_events_callback(os_poller* poller, os_poller_object object, uint32_t events, void* record) {
    ZL_LOG(LOG2_VERB, "net", "==>\n");
    auto* rec = static_cast<sock_event_ctx*>(record);
    PL_ASSERT(rec != nullptr, -1);
    switch (rec->type) {
        case SOCKET_TYPE_EVENT: {
            std::atomic_ref<uint8_t>(rec->fresh).store(0, std::memory_order_relaxed);
            std::atomic_ref<int64_t>(rec->last).store(os_get_ms(), std::memory_order_relaxed);
            int r = rec->handler(object.handle, static_cast<int>(events), rec->ctx);
            // the handler asked to stop watching: unregister here; the record
            // itself stays with its owner, who frees it with
            // sock_del_event_proc (freeing it here would race with that call)
            if (r < 0) os_poller_remove(poller, object);
            return r;
        }
        case SOCKET_TYPE_CALLBACK:
            return rec->callback(object.handle, 0, rec->user);
        case SOCKET_TYPE_LISTEN:
            listener_accept(rec, object.handle);
            return 0;
        default:
            ZL_LOG(LOG2_ERR, "net", "invalid type=%d\n", static_cast<int>(rec->type));
            return -1;
    }
}
