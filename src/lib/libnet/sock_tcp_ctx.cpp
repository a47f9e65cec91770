// The connection-context server: one record and one worker thread per
// accepted connection.
//
// A worker runs the server's entry with its record and, as its last call,
// hands the record back with sock_tcp_ctx_close. It then waits a while for
// the next connection, so that a busy server does not create and end a
// thread (its stack, its start-up and its end) for every connection; a
// worker that waits too long, or finds enough others waiting, ends. A record
// handed back is zero-filled again and kept for a next connection, so that
// the event thread that opens records does not map pages (and wait for the
// process's memory map, which every worker's page faults also take) for
// every connection, nor the workers unmap them.
//
// Every connection's stream waits on the server's wake descriptor beside
// its socket. Stopping the server marks every live record (stream stop
// state) and sets that descriptor: one call wakes every worker blocked on
// its connection, however many there are, and the workers end their
// sessions and hand their records back side by side. The stop waits for
// every worker to end (reporting the ones that take longer than a few
// seconds), so nothing a session uses is torn down under it. One
// connection is ended by its record (sock_tcp_ctx_kick): its stop state and
// a shutdown of its socket's receiving side wake that worker alone.
#include <algorithm>
#include <atomic>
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
constexpr size_t kIdleWorkers = 256;
constexpr auto kIdleWait = std::chrono::seconds(10);
constexpr auto kIdleTrim = std::chrono::seconds(1);  // when a waiting worker trims its stack
// Records handed back and kept for next connections, at most: one for each
// worker that may wait. A worker that ends after its wait takes the spare
// records beyond the waiting workers' with it.
constexpr size_t kSpareRecords = kIdleWorkers;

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
    std::atomic<int> live_count{0};          // live.size(), read without the lock
    std::vector<worker*> idle;          // workers waiting for a connection, the latest last
    std::vector<os_thread*> stopped;    // workers ended by the stop, for it to join
    std::vector<worker*> spare;         // worker objects whose threads ended, for the next ones
    std::vector<sock_tcp_ctx*> clean;   // handed-back records, zero-filled, for the next connections
    // Changed under the lock, except by the workers that end in the stop:
    // those change them without it, and only the one that brings a count
    // to 0 takes the lock (to wake the stop).
    std::atomic<int> running{0};  // workers inside the entry
    std::atomic<int> threads{0};  // worker threads
    std::atomic<int> refs{1};     // the owner plus every worker thread
    bool stopping = false;
    // Set with `stopping`: read without the lock by the workers, which end
    // their sessions without taking it from then on (tens of thousands of
    // workers woken at once would all queue for it).
    std::atomic<bool> ending{false};
    std::atomic<worker*> ended{nullptr};  // workers that ended in the stop, for it to join
    uint64_t serial = 0;   // of the last record opened
    uint32_t stack = 0;    // worker stack size (0: the default)
    os_wake_t wake = 0;    // set by the stop; every connection's stream waits on it
    ~sock_tcp_ctx_srv();
};

namespace {

// One worker thread; `rec` is its connection (null while it waits), and the
// server's lock guards both fields.
struct worker {
    sock_tcp_ctx_srv* srv = nullptr;
    sock_tcp_ctx* rec = nullptr;
    os_thread* thread = nullptr;
    worker* next = nullptr;  // in the server's list of workers ended in the stop
    std::condition_variable cv;
};

// Workers handed a connection on this thread while it holds their wakes
// (sock_tcp_ctx_hold_wakes), to be woken by sock_tcp_ctx_wake_held.
thread_local bool t_hold_wakes = false;
thread_local std::vector<worker*> t_held;

}  // namespace

// A worker object outlives its thread: the opener may still be waking it
// after letting go of the lock.
sock_tcp_ctx_srv::~sock_tcp_ctx_srv() {
    for (worker* w : spare) delete w;
    os_wake_exit(wake);
    for (sock_tcp_ctx* rec : clean) os_pages_free(rec, size);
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
    bool last = srv->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
    lk.unlock();
    if (last) delete srv;
}

// Wakes the stop once a count it waits for reached 0: under the lock, so
// that the stop cannot miss it between its look at the count and its wait.
void count_down(sock_tcp_ctx_srv* srv, std::atomic<int>& count) {
    if (count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard<std::mutex> lk(srv->mu);
    srv->cv.notify_all();
}

// The end of a worker whose session ended in the stop, without the lock:
// the worker goes on the list the stop joins, then leaves the counts. The
// stop keeps the server until it has joined the thread.
void end_in_stop(sock_tcp_ctx_srv* srv, worker* w) {
    w->next = srv->ended.load(std::memory_order_relaxed);
    while (!srv->ended.compare_exchange_weak(w->next, w, std::memory_order_release, std::memory_order_relaxed)) {
    }
    srv->refs.fetch_sub(1, std::memory_order_acq_rel);  // the owner's reference outlasts the stop
    count_down(srv, srv->running);
    count_down(srv, srv->threads);
}

// After a connection: waits for the next one. False when the worker is to
// end instead (the server stops, enough others wait, or none came in time).
bool wait_for_next(sock_tcp_ctx_srv* srv, worker* w, std::unique_lock<std::mutex>& lk) {
    w->rec = nullptr;
    if (srv->stopping || srv->idle.size() >= kIdleWorkers) return false;
    srv->idle.push_back(w);
    auto next = [&] { return w->rec != nullptr || srv->stopping; };
    // a worker that found nothing for a while gives back the stack pages its
    // sessions touched (a burst leaves many such workers waiting)
    if (!w->cv.wait_for(lk, kIdleTrim, next)) {
        lk.unlock();
        os_thread_stack_trim();
        lk.lock();
        w->cv.wait_for(lk, kIdleWait - kIdleTrim, next);
    }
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
        if (srv->ending.load(std::memory_order_acquire)) {
            end_in_stop(srv, w);
            return 0;
        }
        lk.lock();
        // only the stop waits on cv, for the last one
        if (--srv->running == 0) srv->cv.notify_all();
    } while (wait_for_next(srv, w, lk));
    // The stop joins the threads it ends; a worker that ends on its own
    // lets its thread go.
    std::vector<sock_tcp_ctx*> unneeded;
    if (srv->stopping) {
        srv->stopped.push_back(w->thread);
    } else {
        os_thread_exit(w->thread);
        while (srv->clean.size() > srv->idle.size()) {
            unneeded.push_back(srv->clean.back());
            srv->clean.pop_back();
        }
    }
    w->thread = nullptr;
    srv->spare.push_back(w);
    if (--srv->threads == 0) srv->cv.notify_all();
    const uint32_t size = srv->size;
    drop_ref(srv, lk);
    for (sock_tcp_ctx* rec : unneeded) os_pages_free(rec, size);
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
    srv->stack = conf->stack_size;
    // without it the stop still ends every wait, by the time steps of the
    // waits that have them and by the stop shutting the sockets down
    srv->wake = os_wake_init();
    return srv;
}

sock_tcp_ctx* sock_tcp_ctx_open(sock_tcp_ctx_srv* srv, int64_t sock, uint32_t mark) {
    PL_ASSERT(srv != nullptr, nullptr);
    std::unique_lock<std::mutex> lk(srv->mu);
    if (srv->stopping) return nullptr;
    sock_tcp_ctx* rec = nullptr;
    if (!srv->clean.empty()) {
        rec = srv->clean.back();
        srv->clean.pop_back();
    } else {
        lk.unlock();
        rec = static_cast<sock_tcp_ctx*>(os_pages_alloc(srv->size));
        if (rec == nullptr) return nullptr;
        lk.lock();
        if (srv->stopping) {
            lk.unlock();
            os_pages_free(rec, srv->size);
            return nullptr;
        }
    }
    rec->nc.type = NET_TCP_TYPE;
    rec->nc.handle = static_cast<intptr_t>(sock);
    rec->nc.wake = srv->wake;
    rec->srv = srv;
    rec->mark = mark;
    rec->serial = ++srv->serial;
    if (!srv->idle.empty()) {
        worker* w = srv->idle.back();
        srv->idle.pop_back();
        w->rec = rec;
        rec->thread = w->thread;
        srv->live.insert(rec);
        srv->live_count.store(static_cast<int>(srv->live.size()), std::memory_order_relaxed);
        srv->running++;
        // woken without the lock, so that it does not wake only to wait for it
        lk.unlock();
        if (t_hold_wakes)
            t_held.push_back(w);
        else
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
    os_thread* t = srv->stack != 0 ? os_thread_init_stack(srv->name, worker_main, w, srv->stack, SOCK_TCP_CTX_GUARD)
                                   : os_thread_init(srv->name, worker_main, w, 0);
    if (t == nullptr) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "net", "os_thread_init error: ");
        srv->running--;
        srv->threads--;
        srv->refs--;
        srv->spare.push_back(w);
        lk.unlock();
        free_record(rec);
        return nullptr;
    }
    w->thread = t;
    rec->thread = t;
    srv->live.insert(rec);
    srv->live_count.store(static_cast<int>(srv->live.size()), std::memory_order_relaxed);
    return rec;
}

void sock_tcp_ctx_hold_wakes() {
    t_hold_wakes = true;
    t_held.reserve(SOCK_TCP_CTX_WAKE_BATCH);
}

void sock_tcp_ctx_wake_held() {
    // a worker handed a connection waits for it until it is woken (its
    // object stays until its server is gone, after its listeners)
    for (worker* w : t_held) w->cv.notify_one();
    t_held.clear();
}

void sock_tcp_ctx_release_wakes() {
    sock_tcp_ctx_wake_held();
    t_hold_wakes = false;
}

int sock_tcp_ctx_count(sock_tcp_ctx_srv* srv) {
    PL_ASSERT(srv != nullptr, 0);
    // the event thread asks for every connection: it does not wait for the
    // lock that every session's start and end take
    return srv->live_count.load(std::memory_order_relaxed);
}

int sock_tcp_ctx_kick(sock_tcp_ctx_srv* srv, sock_tcp_ctx* ctx, uint64_t serial) {
    PL_ASSERT(srv != nullptr, -1);
    std::lock_guard<std::mutex> lk(srv->mu);
    // a live record stays live until its worker hands it back, which takes
    // this lock: it is neither freed nor given to another connection meanwhile
    if (srv->stopping || ctx == nullptr || srv->live.count(ctx) == 0) return -1;
    if (serial != 0 && ctx->serial != serial) return -1;
    if (net_stop_get(&ctx->nc) != 0) return 0;
    net_stop_set(&ctx->nc, NET_STOP_KICK);
    return 0;
}

void sock_tcp_ctx_close(sock_tcp_ctx_srv* srv, sock_tcp_ctx* ctx) {
    PL_ASSERT_V(srv != nullptr && ctx != nullptr);
    if (srv->ending.load(std::memory_order_acquire)) {
        // In the stop the record stays among the live ones, marked handed
        // back, and the stop frees it once every worker has ended: neither
        // the lock nor memory given back while thousands of workers still
        // run (which costs every processor running one a flush of its
        // address cache).
        if (srv->close != nullptr) srv->close(ctx);
        net_close(&ctx->nc);
        ctx->thread = nullptr;
        return;
    }
    {
        std::lock_guard<std::mutex> lk(srv->mu);
        auto it = srv->live.find(ctx);
        PL_ASSERT_V(it != srv->live.end());
        srv->live.erase(it);
        srv->live_count.store(static_cast<int>(srv->live.size()), std::memory_order_relaxed);
    }
    if (srv->close != nullptr) srv->close(ctx);
    net_close(&ctx->nc);
    // zero-filled here, on the worker's thread, rather than by the opener
    os_pages_reset(ctx, srv->size);
    {
        std::lock_guard<std::mutex> lk(srv->mu);
        if (!srv->stopping && srv->clean.size() < kSpareRecords) {
            srv->clean.push_back(ctx);
            return;
        }
    }
    os_pages_free(ctx, srv->size);
}

void sock_tcp_ctx_exit(sock_tcp_ctx_srv* srv) {
    if (srv == nullptr) return;
    std::unique_lock<std::mutex> lk(srv->mu);
    srv->stopping = true;
    srv->ending.store(true, std::memory_order_release);
    for (sock_tcp_ctx* rec : srv->live) {
        if (srv->wake != 0) {
            net_stop_mark(&rec->nc, NET_STOP_SERVER);
            continue;
        }
        // without the wake descriptor: shutting the socket down wakes a
        // worker blocked in a read or write at once; the descriptor stays
        // open (and its number taken) until the record is released
        net_stop_set(&rec->nc, NET_STOP_SERVER);
        int64_t s = net_sock(&rec->nc);
        if (s != 0) os_socket_kill(s, 2);
    }
    // One set wakes every worker that waits on its connection, all at once,
    // and ends every wait that comes later: no call for each connection on
    // this thread, whose lock every ending worker takes.
    lk.unlock();
    if (srv->wake != 0 && os_wake_set(srv->wake) != 0) ZL_LOG(LOG2_ERR | LOG2_ERRNO, "net", "os_wake_set error: ");
    lk.lock();
    // Every worker is waited for: the libraries a session uses are torn down
    // after this returns, so none may still run then. The stop reaches every
    // blocked read and write within a fraction of a second; a worker that
    // takes longer is reported, and still waited for.
    if (!srv->cv.wait_for(lk, std::chrono::milliseconds(kStopWaitMs), [srv] { return srv->running == 0; })) {
        ZL_LOG(LOG2_WARN, "net", "%s: %d workers still running, waiting for them\n", srv->name, srv->running.load());
        srv->cv.wait(lk, [srv] { return srv->running == 0; });
    }
    // Workers waiting for a connection end now; every worker thread is
    // waited for before the records go.
    for (worker* w : srv->idle) w->cv.notify_one();
    srv->cv.wait(lk, [srv] { return srv->threads == 0; });
    std::unordered_set<sock_tcp_ctx*> ended;
    ended.swap(srv->live);
    srv->live_count.store(0, std::memory_order_relaxed);
    std::vector<os_thread*> joins;
    joins.swap(srv->stopped);
    std::vector<worker*> gone;
    for (worker* w = srv->ended.exchange(nullptr, std::memory_order_acquire); w != nullptr; w = w->next) {
        gone.push_back(w);
        joins.push_back(w->thread);
        w->thread = nullptr;
    }
    lk.unlock();

    // every thread is waited for before any stack goes: memory given back
    // while other workers still end costs each processor running one
    for (os_thread* t : joins) {
        int code = 0;
        if (os_thread_wait(t, -1, &code) != 0) (void)os_thread_kill(t);
    }
    for (os_thread* t : joins) os_thread_exit(t);
    // records handed back in the stop only need their memory freed
    for (sock_tcp_ctx* rec : ended) {
        if (rec->thread == nullptr) {
            free_record(rec);
        } else {
            rec->thread = nullptr;
            release_record(srv, rec);
        }
    }
    lk.lock();
    srv->spare.insert(srv->spare.end(), gone.begin(), gone.end());
    drop_ref(srv, lk);
}
