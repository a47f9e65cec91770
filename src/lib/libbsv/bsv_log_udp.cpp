// The binary UDP output of the log: the endpoint, its start-up thread and
// the fork handling.
#include "libbsv/bsv_log_udp.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "libbsv/bsv.h"
#include "libbsv/bsv_net.h"
#include "liblog/log2.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_url.h"

namespace {

// The endpoint and the pending packet live in a state record shared with the
// start-up thread (which may outlive a close, for instance in a process that
// detached from its parent meanwhile); its own lock guards them, because the
// binary record log calls the send hook without the log context's lock.
constexpr size_t PENDING_MAX = 8192;
struct udp_state {
    std::string host;  // written before the start-up thread runs
    uint16_t port = BSV_LOG_UDP_PORT;
    std::mutex mu;
    int64_t udp = 0;        // guarded by mu
    bool starting = true;   // guarded by mu: the start-up thread runs
    bool closed = false;    // guarded by mu: the output was closed
    bool finished = false;  // guarded by mu: the start-up thread has done its work
    std::condition_variable finished_cv;
    uint8_t pending[PENDING_MAX] = {};  // guarded by mu
    size_t pending_len = 0;             // guarded by mu
};

// The handle given to the log core.
struct udp_out {
    std::shared_ptr<udp_state> state;
};

// The output state that holds the (process-wide) UDP hook of the binary
// record log, so that closing another output leaves it alone.
std::atomic<udp_state*> g_udp_owner{nullptr};

int udp_hook(void* arg, uint32_t /*level*/, const void* data, size_t len) {
    auto* st = static_cast<udp_state*>(arg);
    if (len == 0) return 0;
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->starting && st->pending_len == 0) {
        st->pending_len = len < sizeof st->pending ? len : sizeof st->pending;
        std::memcpy(st->pending, data, st->pending_len);
        return 0;
    }
    if (st->udp != 0) (void)os_udp_send(st->udp, data, len);
    return 0;
}

// The start-up thread: opens the endpoint, then sends the kept packet. It
// holds its own reference to the state and ends on its own.
int open_thread(void* arg) {
    std::unique_ptr<std::shared_ptr<udp_state>> ref(static_cast<std::shared_ptr<udp_state>*>(arg));
    udp_state& st = **ref;
    int64_t udp = os_udp_open(st.host.c_str(), st.port);
    bool closed;
    {
        std::lock_guard<std::mutex> lk(st.mu);
        closed = st.closed;
        if (!closed) {
            st.udp = udp;
            if (udp != 0 && st.pending_len > 0) (void)os_udp_send(udp, st.pending, st.pending_len);
        }
        st.pending_len = 0;
        st.starting = false;
    }
    if (closed && udp != 0) os_udp_close(udp);
    if (udp == 0) ZL_LOG(LOG2_DBG, "bsv", "os_udp_open %s:%d failed\n", st.host.c_str(), static_cast<int>(st.port));
    {
        std::lock_guard<std::mutex> lk(st.mu);
        st.finished = true;
    }
    st.finished_cv.notify_all();
    return 0;
}

int start_open_thread(const std::shared_ptr<udp_state>& st) {
    auto* ref = new std::shared_ptr<udp_state>(st);
    if (os_thread_start_detached("bsvnet", open_thread, ref, 0) != 0) {
        delete ref;
        return -1;
    }
    return 0;
}

// A daemon forks early, while the start-up thread may still be resolving:
// that thread does not go on in the child, and a lock it holds at the fork
// would stay locked there. The fork waits (a little) for the thread to end
// its work, holds the output locked across the fork, and the child starts
// the thread again when it had not opened the endpoint yet.
constexpr auto FORK_WAIT = std::chrono::seconds(2);
// g_fork_state is also the open output that bsv_log_udp_send writes to.
std::mutex g_fork_mu;
std::shared_ptr<udp_state> g_fork_state;  // guarded by g_fork_mu

void fork_prepare() {
    g_fork_mu.lock();
    if (g_fork_state) {
        std::unique_lock<std::mutex> lk(g_fork_state->mu);
        udp_state& st = *g_fork_state;
        st.finished_cv.wait_for(lk, FORK_WAIT, [&st] { return st.finished || st.closed; });
        lk.release();  // stays locked across the fork
    }
}

void fork_parent() {
    if (g_fork_state) g_fork_state->mu.unlock();
    g_fork_mu.unlock();
}

void fork_child() {
    if (g_fork_state) {
        const bool restart = g_fork_state->starting && !g_fork_state->closed;
        g_fork_state->mu.unlock();
        if (restart) (void)start_open_thread(g_fork_state);
    }
    g_fork_mu.unlock();
}

}  // namespace

void* bsv_log_udp_open(const char* url) {
    str_url u;
    char ubuf[STR_URL_BUFF_SIZE];
    char shown[STR_URL_BUFF_SIZE];
    str_url_hide_password(url ? url : "", shown, sizeof shown);
    if (url == nullptr || str_url_parse(&u, ubuf, url) != 0 || u.host[0] == '\0') {
        ZL_LOG(LOG2_DBG, "bsv", "url_parser%s failed\n", shown);
        return nullptr;
    }
    auto st = std::make_shared<udp_state>();
    st->host = u.host;
    st->port = u.port ? u.port : BSV_LOG_UDP_PORT;
    auto* out = new (std::nothrow) udp_out{st};
    if (out == nullptr) return nullptr;
    bsv_net_set_scramble(std::strcmp(u.scheme, "udps") == 0);
    g_udp_owner.store(st.get());
    bsv_set_udp_hook(udp_hook, st.get());
    static std::once_flag atfork_once;
    std::call_once(atfork_once, [] { (void)os_atfork(fork_prepare, fork_parent, fork_child); });
    {
        std::lock_guard<std::mutex> lk(g_fork_mu);
        g_fork_state = st;
    }
    if (start_open_thread(st) != 0) {
        bsv_log_udp_close(out);
        return nullptr;
    }
    return out;
}

void bsv_log_udp_close(void* handle) {
    std::unique_ptr<udp_out> out(static_cast<udp_out*>(handle));
    if (!out) return;
    std::shared_ptr<udp_state> st = std::move(out->state);
    udp_state* expected = st.get();
    if (g_udp_owner.compare_exchange_strong(expected, nullptr)) bsv_set_udp_hook(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lk(g_fork_mu);
        if (g_fork_state == st) g_fork_state.reset();
    }
    std::lock_guard<std::mutex> lk(st->mu);
    st->closed = true;
    if (st->udp != 0) {
        os_udp_close(st->udp);
        st->udp = 0;
    }
    st->pending_len = 0;
}

void bsv_log_udp_send(uint32_t level, const void* packet, size_t len) {
    std::shared_ptr<udp_state> st;
    {
        std::lock_guard<std::mutex> lk(g_fork_mu);
        st = g_fork_state;
    }
    if (st) (void)udp_hook(st.get(), level, packet, len);
}
