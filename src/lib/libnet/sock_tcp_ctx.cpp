// The connection-context server: one record and one worker thread per
// accepted connection.
//
// A worker runs the server's entry with its record and, as its last call,
// hands the record back with sock_tcp_ctx_close. It then waits a while for
// the next connection, so that a busy server does not create and end a
// thread (its stack, its start-up and its end) for every connection; a
// worker that waits too long, or finds enough others waiting, ends. Stopping
// the server marks every live record (stream stop state), shuts the sockets
// down so that blocked reads and writes end, waits for every worker to end
// (reporting the ones that take longer than a few seconds) and then releases
// their records, so nothing a session uses is torn down under it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "liblog/log2.h"
#include "libnet/sock_server.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"

namespace {

// How long a stopping server waits before it reports workers still running.
constexpr int kStopWaitMs = 5000;
// Workers that wait for a next connection: at most this many, each for at
// most this long.
constexpr size_t kIdleWorkers = 32;
constexpr auto kIdleWait = std::chrono::seconds(10);

struct worker;

}  // namespace

struct sock_tcp_ctx_srv {
    char name[256];
    uint32_t size;
    sock_tcp_ctx_close_proc close;
    sock_tcp_ctx_thread_proc entry;

    std::mutex mu;  // the "sock_ctx" pool
    std::condition_variable cv;
    std::unordered_set<sock_tcp_ctx*> live;  // records whose sessions run or ended in the stop
    std::vector<worker*> idle;          // workers waiting for a connection, the latest last
    std::vector<os_thread*> stopped;    // workers ended by the stop, for it to join
    std::vector<worker*> spare;         // worker objects whose threads ended, for the next ones
    int running = 0;       // workers inside the entry
    int threads = 0;       // worker threads
    int refs = 1;          // the owner plus every worker thread
    bool stopping = false;
    ~sock_tcp_ctx_srv();
};

namespace {

// One worker thread; `rec` is its connection (null while it waits), and the
// server's lock guards both fields.
struct worker {
    sock_tcp_ctx_srv* srv = nullptr;
    sock_tcp_ctx* rec = nullptr;
    os_thread* thread = nullptr;
    std::condition_variable cv;
};

}  // namespace

// A worker object outlives its thread: the opener may still be waking it
// after letting go of the lock.
sock_tcp_ctx_srv::~sock_tcp_ctx_srv() {
    for (worker* w : spare) delete w;
}

namespace {

// Records come as whole zero-filled pages: the large buffers at the end of
// a session record cost memory only once a session writes to them.
void free_record(sock_tcp_ctx* rec) { os_pages_free(rec, rec->srv->size); }

// Hook, stream close and free of a record nobody uses any more.
void release_record(sock_tcp_ctx_srv* srv, sock_tcp_ctx* rec) {
    if (srv->close != nullptr) srv->close(rec);
    net_close(&rec->nc);
    free_record(rec);
}

void drop_ref(sock_tcp_ctx_srv* srv, std::unique_lock<std::mutex>& lk) {
    bool last = --srv->refs == 0;
    lk.unlock();
    if (last) delete srv;
}

// After a connection: waits for the next one. False when the worker is to
// end instead (the server stops, enough others wait, or none came in time).
bool wait_for_next(sock_tcp_ctx_srv* srv, worker* w, std::unique_lock<std::mutex>& lk) {
    w->rec = nullptr;
    if (srv->stopping || srv->idle.size() >= kIdleWorkers) return false;
    srv->idle.push_back(w);
    w->cv.wait_for(lk, kIdleWait, [&] { return w->rec != nullptr || srv->stopping; });
    if (w->rec != nullptr) return true;  // taken off the list by the opener
    srv->idle.erase(std::find(srv->idle.begin(), srv->idle.end(), w));
    return false;
}

int worker_main(void* p) {
    auto* w = static_cast<worker*>(p);
    sock_tcp_ctx_srv* srv = w->srv;
    std::unique_lock<std::mutex> lk(srv->mu);
    do {
        sock_tcp_ctx* rec = w->rec;
        lk.unlock();
        srv->entry(rec);
        // the record may be gone by now (handed back); it is not touched here
        lk.lock();
        srv->running--;
        srv->cv.notify_all();
    } while (wait_for_next(srv, w, lk));
    // The stop joins the threads it ends; a worker that ends on its own
    // lets its thread go.
    if (srv->stopping)
        srv->stopped.push_back(w->thread);
    else
        os_thread_exit(w->thread);
    w->thread = nullptr;
    srv->spare.push_back(w);
    srv->threads--;
    srv->cv.notify_all();
    drop_ref(srv, lk);
    return 0;
}

}  // namespace

sock_tcp_ctx_srv* sock_tcp_ctx_init(const sock_tcp_ctx_conf* conf) {
    PL_ASSERT(conf != nullptr && conf->entry != nullptr, nullptr);
    auto* srv = new (std::nothrow) sock_tcp_ctx_srv();
    if (srv == nullptr) {
        ZL_LOG(LOG2_CRIT, "net", "os_list_init error\n");
        return nullptr;
    }
    std::snprintf(srv->name, sizeof srv->name, "%.255s", conf->name != nullptr ? conf->name : "");
    srv->size = conf->size < sizeof(sock_tcp_ctx) ? static_cast<uint32_t>(sizeof(sock_tcp_ctx)) : conf->size;
    srv->close = conf->close;
    srv->entry = conf->entry;
    return srv;
}

sock_tcp_ctx* sock_tcp_ctx_open(sock_tcp_ctx_srv* srv, int64_t sock) {
    PL_ASSERT(srv != nullptr, nullptr);
    void* mem = os_pages_alloc(srv->size);
    if (mem == nullptr) return nullptr;
    auto* rec = static_cast<sock_tcp_ctx*>(mem);
    rec->nc.type = NET_TCP_TYPE;
    rec->nc.handle = static_cast<intptr_t>(sock);
    rec->srv = srv;

    std::unique_lock<std::mutex> lk(srv->mu);
    if (srv->stopping) {
        free_record(rec);
        return nullptr;
    }
    if (!srv->idle.empty()) {
        worker* w = srv->idle.back();
        srv->idle.pop_back();
        w->rec = rec;
        rec->thread = w->thread;
        srv->live.insert(rec);
        srv->running++;
        // woken without the lock, so that it does not wake only to wait for it
        lk.unlock();
        w->cv.notify_one();
        return rec;
    }
    worker* w = nullptr;
    if (!srv->spare.empty()) {
        w = srv->spare.back();
        srv->spare.pop_back();
    } else {
        w = new worker();
    }
    w->srv = srv;
    w->rec = rec;
    srv->running++;
    srv->threads++;
    srv->refs++;
    // the lock is held until the handle is stored, so the worker cannot see
    // its record (or end) without it
    os_thread* t = os_thread_init(srv->name, worker_main, w, 0);
    if (t == nullptr) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "net", "os_thread_init error: ");
        srv->running--;
        srv->threads--;
        srv->refs--;
        srv->spare.push_back(w);
        free_record(rec);
        return nullptr;
    }
    w->thread = t;
    rec->thread = t;
    srv->live.insert(rec);
    return rec;
}

int sock_tcp_ctx_count(sock_tcp_ctx_srv* srv) {
    PL_ASSERT(srv != nullptr, 0);
    std::lock_guard<std::mutex> lk(srv->mu);
    return static_cast<int>(srv->live.size());
}

void sock_tcp_ctx_close(sock_tcp_ctx_srv* srv, sock_tcp_ctx* ctx) {
    PL_ASSERT_V(srv != nullptr && ctx != nullptr);
    {
        std::lock_guard<std::mutex> lk(srv->mu);
        // a stopping server releases the record itself
        if (srv->stopping || net_stop_get(&ctx->nc) == NET_STOP_SERVER) return;
        auto it = srv->live.find(ctx);
        PL_ASSERT_V(it != srv->live.end());
        srv->live.erase(it);
    }
    if (srv->close != nullptr) srv->close(ctx);
    net_close(&ctx->nc);
    ctx->thread = nullptr;
    free_record(ctx);
}

void sock_tcp_ctx_exit(sock_tcp_ctx_srv* srv) {
    if (srv == nullptr) return;
    std::unique_lock<std::mutex> lk(srv->mu);
    srv->stopping = true;
    for (sock_tcp_ctx* rec : srv->live) {
        net_stop_set(&rec->nc, NET_STOP_SERVER);
        // wakes a worker blocked in a read or write at once; the descriptor
        // stays open (and its number taken) until the record is released
        int64_t s = net_sock(&rec->nc);
        if (s != 0) os_socket_kill(s, 2);
    }
    // Every worker is waited for: the libraries a session uses are torn down
    // after this returns, so none may still run then. The stop reaches every
    // blocked read and write within a fraction of a second; a worker that
    // takes longer is reported, and still waited for.
    if (!srv->cv.wait_for(lk, std::chrono::milliseconds(kStopWaitMs), [srv] { return srv->running == 0; })) {
        ZL_LOG(LOG2_WARN, "net", "%s: %d workers still running, waiting for them\n", srv->name, srv->running);
        srv->cv.wait(lk, [srv] { return srv->running == 0; });
    }
    // Workers waiting for a connection end now; every worker thread is
    // waited for before the records go.
    for (worker* w : srv->idle) w->cv.notify_one();
    srv->cv.wait(lk, [srv] { return srv->threads == 0; });
    std::unordered_set<sock_tcp_ctx*> ended;
    ended.swap(srv->live);
    std::vector<os_thread*> joins;
    joins.swap(srv->stopped);
    lk.unlock();

    for (os_thread* t : joins) {
        int code = 0;
        int r = os_thread_wait_kill_exit(t, -1, &code);
        ZL_LOG(LOG2_DBG, "net", "os_thread_wait_kill_exit ret=%d\n", r);
    }
    for (sock_tcp_ctx* rec : ended) {
        rec->thread = nullptr;
        release_record(srv, rec);
    }
    lk.lock();
    drop_ref(srv, lk);
}
