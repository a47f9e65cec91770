// The connection-context server: one record and one worker thread per
// accepted connection.
//
// A worker runs the server's entry with its record and, as its last call,
// hands the record back with sock_tcp_ctx_close. Stopping the server marks
// every live record (stream stop state), shuts the sockets down so that
// blocked reads and writes end, waits for every worker to end (reporting the
// ones that take longer than a few seconds) and then releases their records,
// so nothing a session uses is torn down under it.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "liblog/log2.h"
#include "libnet/sock_server.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"

namespace {

// How long a stopping server waits before it reports workers still running.
constexpr int kStopWaitMs = 5000;

}  // namespace

struct sock_tcp_ctx_srv {
    char name[256];
    uint32_t size;
    sock_tcp_ctx_close_proc close;
    sock_tcp_ctx_thread_proc entry;

    std::mutex mu;  // the "sock_ctx" pool
    std::condition_variable cv;
    std::unordered_map<sock_tcp_ctx*, os_thread*> live;  // record -> its worker
    int running = 0;       // workers whose entry has not returned
    int refs = 1;          // the owner plus every running worker
    bool stopping = false;
};

namespace {

struct worker_arg {
    sock_tcp_ctx_srv* srv;
    sock_tcp_ctx* rec;
};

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

int worker_main(void* p) {
    worker_arg arg = *static_cast<worker_arg*>(p);
    delete static_cast<worker_arg*>(p);
    sock_tcp_ctx_srv* srv = arg.srv;
    srv->entry(arg.rec);
    // the record may be gone by now (handed back); it is not touched here
    std::unique_lock<std::mutex> lk(srv->mu);
    srv->running--;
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

    std::lock_guard<std::mutex> lk(srv->mu);
    if (srv->stopping) {
        free_record(rec);
        return nullptr;
    }
    auto* arg = new worker_arg{srv, rec};
    srv->running++;
    srv->refs++;
    // the lock is held until the handle is stored, so the worker's own
    // sock_tcp_ctx_close cannot see the record without it
    os_thread* t = os_thread_init(srv->name, worker_main, arg, 0);
    if (t == nullptr) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "net", "os_thread_init error: ");
        srv->running--;
        srv->refs--;
        delete arg;
        free_record(rec);
        return nullptr;
    }
    rec->thread = t;
    srv->live.emplace(rec, t);
    return rec;
}

int sock_tcp_ctx_count(sock_tcp_ctx_srv* srv) {
    PL_ASSERT(srv != nullptr, 0);
    std::lock_guard<std::mutex> lk(srv->mu);
    return static_cast<int>(srv->live.size());
}

void sock_tcp_ctx_close(sock_tcp_ctx_srv* srv, sock_tcp_ctx* ctx) {
    PL_ASSERT_V(srv != nullptr && ctx != nullptr);
    os_thread* t = nullptr;
    {
        std::lock_guard<std::mutex> lk(srv->mu);
        // a stopping server releases the record itself
        if (srv->stopping || net_stop_get(&ctx->nc) == NET_STOP_SERVER) return;
        auto it = srv->live.find(ctx);
        PL_ASSERT_V(it != srv->live.end());
        t = it->second;
        srv->live.erase(it);
    }
    if (srv->close != nullptr) srv->close(ctx);
    net_close(&ctx->nc);
    ctx->thread = nullptr;
    // the worker calls this itself: detach, the thread ends right after
    os_thread_exit(t);
    free_record(ctx);
}

void sock_tcp_ctx_exit(sock_tcp_ctx_srv* srv) {
    if (srv == nullptr) return;
    std::unique_lock<std::mutex> lk(srv->mu);
    srv->stopping = true;
    for (auto& [rec, thread] : srv->live) {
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
    std::unordered_map<sock_tcp_ctx*, os_thread*> ended;
    ended.swap(srv->live);
    lk.unlock();

    for (auto& [rec, thread] : ended) {
        int code = 0;
        int r = os_thread_wait_kill_exit(thread, -1, &code);
        ZL_LOG(LOG2_DBG, "net", "os_thread_wait_kill_exit ret=%d\n", r);
        rec->thread = nullptr;
        release_record(srv, rec);
    }
    lk.lock();
    drop_ref(srv, lk);
}
