// The generic poller operations and the core shared by its implementations.
#include "libpal/os/os_poller.h"

#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/posix/os_poller_imp.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_time.h"

namespace zl_poller {

namespace {

// Connects the os_poller function table to the shared core and runs the wait loop over a backend's
// be_* hooks. The os_poller_* functions call through the table, the slot_* functions cast back to
// core, and core changes the registry and the backend's sets together under mu. A wait collects
// ready objects, reads the wake pair, then runs the handlers with mu released. Once start() has
// succeeded, close_pair() must run before the object is deleted.
core* as_core(os_poller* p) { return static_cast<core*>(p); }

// close_pair() reaches be_del, which is pure virtual in core, so it has to run while the derived
// object is still whole; calling it from ~core would be too late.
void slot_exit(os_poller* p) {
    core* c = as_core(p);
    c->send_wake('k');
    c->close_pair();
    delete c;
}
int slot_kill(os_poller* p) { return as_core(p)->send_wake('k'); }
int slot_spak(os_poller* p) { return as_core(p)->send_wake('p'); }
int slot_wait(os_poller* p, os_poller_handler h, int ms) { return as_core(p)->wait(h, ms); }
int slot_insert(os_poller* p, os_poller_object o, uint32_t f, void* u) { return as_core(p)->insert(o, f, u); }
int slot_remove(os_poller* p, os_poller_object o) { return as_core(p)->remove(o); }
int slot_modify(os_poller* p, os_poller_object o, uint32_t f, void* u) { return as_core(p)->modify(o, f, u); }

// Only these bits are stored in the registry; be_add still receives the caller's flags unmasked.
constexpr uint32_t kKeptFlags = OS_POLLER_EV_READ | OS_POLLER_EV_WRITE | OS_POLLER_EV_ONESHOT;

}  // namespace

core::core(void* user_priv, uint16_t poller_type) : os_poller{} {
    priv = user_priv;
    type = poller_type;
    support = OS_POLLER_EV_READ | OS_POLLER_EV_WRITE | OS_POLLER_EV_ONESHOT;
    exit = slot_exit;
    kill = slot_kill;
    spak = slot_spak;
    // The qualified names are needed because core's own wait, insert, remove and modify hide the
    // table's pointers of the same name.
    os_poller::wait = slot_wait;
    os_poller::insert = slot_insert;
    os_poller::remove = slot_remove;
    os_poller::modify = slot_modify;
    attach = nullptr;
}

core::~core() = default;

void core::close_pair() {
    std::lock_guard<std::mutex> lk(mu);
    drop_pair();
}

bool core::start() {
    std::lock_guard<std::mutex> lk(mu);
    return make_pair();
}

// The caller holds mu. The members are set only after the backend has taken the read end, so a
// failure leaves them as they were. The read end never enters reg: backends recognise it by
// wake_rd, and count() leaves it out.
bool core::make_pair() {
    os_socket_t pair[2] = {0, 0};
    if (!os_socket_pair(OS_SOCKET_TYPE_TCP, pair)) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "os_socket_pair error: ");
        return false;
    }
    int rd = os_socket_fd(pair[1]);
    if (!be_accepts(rd) || !be_add(rd, OS_POLLER_EV_READ, false)) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "os_poller_select_insert error: ");
        os_socket_exit(pair[0]);
        os_socket_exit(pair[1]);
        return false;
    }
    wake_pair[0] = pair[0];
    wake_pair[1] = pair[1];
    wake_rd = rd;
    return true;
}

// The caller holds mu. The backend must forget the read end before its socket is closed, while the
// number still refers to it. Resetting the handles to 0 and wake_rd to -1 makes a repeated call do
// nothing.
void core::drop_pair() {
    if (wake_rd >= 0) be_del(wake_rd);
    for (int64_t& h : wake_pair) {
        if (h != 0) os_socket_exit(h);
        h = 0;
    }
    wake_rd = -1;
}

// Returns 1 when the byte was queued, 0 when there is no pair or the send failed. Holding mu keeps
// drain_wake() from replacing the pair during the send.
int core::send_wake(char byte) {
    std::lock_guard<std::mutex> lk(mu);
    if (wake_pair[0] == 0) return 0;
    // a full pair already holds a wake request; that is enough unless it is a
    // kill, which then gets its own try on the next call
    return os_socket_send(wake_pair[0], &byte, 1) == 1 ? 1 : 0;
}

// Reads up to 64 bytes at a time until a short read, and a 'k' anywhere outranks the other bytes.
// With 70 bytes queued, reads of 64 and 6 end the loop. If a full read is followed by r <= 0, got
// still keeps the pair from being taken as broken.
int core::drain_wake(bool* rebuilt_ok) {
    char buf[64];
    bool got = false;
    bool killed = false;
    int r = 0;
    for (;;) {
        // Cleared so that the test after the loop can tell r == 0 with an error set, a spurious
        // readiness, from r == 0 with none, a closed pair.
        errno = 0;
        r = os_socket_recv(wake_pair[1], buf, sizeof buf);
        if (r <= 0) break;
        got = true;
        if (std::memchr(buf, 'k', static_cast<size_t>(r)) != nullptr) killed = true;
        if (r < static_cast<int>(sizeof buf)) break;
    }
    if (killed) {
        ZL_LOG(LOG2_DBG, "pal", "req killed exit\n");
        return 1;
    }
    if (got || (r == 0 && errno != 0)) return 0;  // woken, or a spurious readiness
    // the pair is broken (closed or failing): make a new one
    ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "recv ret=%d error: ", r);
    // Dropping and remaking under one lock means send_wake() sees either a complete pair or none.
    std::lock_guard<std::mutex> lk(mu);
    drop_pair();
    *rebuilt_ok = make_pair();
    return -1;
}

uint32_t core::add_pending_error(const entry& e, int fd, uint32_t events) {
    if (e.type != OS_POLLER_OBJECT_SOCK) return events;
    int err = 0;
    if (os_socket_ctrl(static_cast<os_socket_t>(fd) + 1, OS_SOCKET_CTRL_GET_ERROR, static_cast<void*>(&err)) &&
        err != 0)
        events |= OS_POLLER_EV_ERROR;
    return events;
}

// Inserting a registered object again replaces its flags, user pointer and type, and skips
// be_accepts because it already has its place. Handles are descriptor + 1, so handle 5 is
// descriptor 4. The registry is written last: if the backend refuses, an earlier entry stays.
int core::insert(os_poller_object object, uint32_t flags, void* user) {
    PL_ASSERT(object.type != OS_POLLER_OBJECT_PROC, 0);
    PL_ASSERT(object.handle > 0, 0);
    int fd = static_cast<int>(object.handle - 1);
    std::lock_guard<std::mutex> lk(mu);
    bool existed = reg.count(fd) != 0;
    if (!existed && !be_accepts(fd)) return 0;
    if (!be_add(fd, flags, existed)) return 0;
    reg[fd] = entry{user, flags & kKeptFlags, object.type};
    return 1;
}

// Returns 1 if the object was registered, else 0, but waits for a running delivery in both cases,
// because a one-shot entry is erased before its handler runs. A handler removing its own object
// passes through at once by the thread id test; otherwise it would wait for itself.
int core::remove(os_poller_object object) {
    PL_ASSERT(object.type != OS_POLLER_OBJECT_PROC, 0);
    PL_ASSERT(object.handle > 0, 0);
    int fd = static_cast<int>(object.handle - 1);
    std::unique_lock<std::mutex> lk(mu);
    int r = 0;
    auto it = reg.find(fd);
    if (it != reg.end()) {
        be_del(fd);
        reg.erase(it);
        r = 1;
    }
    // a delivery to this object under way on the waiting thread must end
    // before the caller may free what the user pointer refers to
    cv.wait(lk, [&] { return delivering_fd != fd || deliver_tid == std::this_thread::get_id(); });
    return r;
}

int core::modify(os_poller_object object, uint32_t flags, void* user) {
    PL_ASSERT(object.type != OS_POLLER_OBJECT_PROC, 0);
    PL_ASSERT(object.handle > 0, 0);
    int fd = static_cast<int>(object.handle - 1);
    std::lock_guard<std::mutex> lk(mu);
    auto it = reg.find(fd);
    if (it == reg.end()) return 0;
    if (!be_add(fd, flags, true)) return 0;
    it->second.flags = flags & kKeptFlags;
    it->second.user = user;
    return 1;
}

int core::count() {
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<int>(reg.size());
}

// Returns the number of handlers run, 0 on a time-out or wake, and -1 on a kill or failure. A
// negative ms means no limit.
int core::wait(os_poller_handler handler, int ms) {
    PL_ASSERT(handler != nullptr, -1);
    int64_t start = os_get_mono_ms();
    std::vector<ready> got;
    for (;;) {
        int64_t elapsed = os_get_mono_ms() - start;
        if (ms >= 0 && elapsed >= ms) return 0;
        // A round that reported readiness but collected nothing goes round again with the time
        // left: ms = 100 after 30 ms gives 70.
        int left = ms < 0 ? -1 : static_cast<int>(ms - elapsed);
        got.clear();
        round_result rr = be_wait(left, got, OS_POLLER_MAX_EVENTS);
        if (rr.status < 0) return -1;
        bool killed = false;
        bool woken = false;
        bool broken = false;
        bool rebuilt = false;
        if (rr.wake) {
            int k = drain_wake(&rebuilt);
            if (k == 1) {
                killed = true;
            } else if (k == 0) {
                woken = true;
            } else {
                broken = true;
            }
        }
        // Backends report an interrupted call like a time-out, so this can return before ms has
        // passed.
        if (rr.status == 0 && !rr.wake) return 0;
        int delivered = 0;
        for (const ready& r : got) {
            uint32_t events = r.events;
            {
                std::lock_guard<std::mutex> lk(mu);
                // a handler earlier in this round may have removed or replaced it
                auto it = reg.find(r.fd);
                if (it == reg.end() || it->second.user != r.user) continue;
                // Erased before the handler runs, so that a handler which inserts the same object
                // again keeps its new registration.
                if (it->second.flags & OS_POLLER_EV_ONESHOT) {
                    be_del(r.fd);
                    reg.erase(it);
                }
                // Set under the same lock as the lookup above: a remove() on another thread either
                // erases the entry first, and the event is skipped, or finds this marker and
                // waits.
                delivering_fd = r.fd;
                deliver_tid = std::this_thread::get_id();
            }
            events &= ~OS_POLLER_EV_ONESHOT;
            // mu must be free here, since handlers may call insert, remove or modify, which lock
            // it, and std::mutex is not recursive.
            handler(this, os_poller_object{r.type, static_cast<int64_t>(r.fd) + 1}, events, r.user);
            {
                std::lock_guard<std::mutex> lk(mu);
                delivering_fd = -1;
                deliver_tid = std::thread::id();
            }
            cv.notify_all();
            delivered++;
        }
        // Checked after the loop, so events collected in the same round as a kill are still
        // delivered.
        if (killed) return -1;
        if (broken) return rebuilt ? 0 : -1;
        if (!got.empty()) return delivered;
        if (woken) return 0;
    }
}

}  // namespace zl_poller

os_poller* os_poller_init(void* priv) {
    const char* kind = os_getenv("ZL_POLLER");
    if (kind != nullptr && std::strcmp(kind, "select") == 0) return os_poller_select_init(priv);
    return os_poller_epoll_init(priv);
}

void os_poller_exit(os_poller* p) {
    PL_ASSERT_V(p != nullptr && p->exit != nullptr);
    p->exit(p);
}

int os_poller_kill(os_poller* p) {
    PL_ASSERT(p != nullptr && p->kill != nullptr, 0);
    return p->kill(p);
}

int os_poller_spak(os_poller* p) {
    PL_ASSERT(p != nullptr && p->spak != nullptr, 0);
    return p->spak(p);
}

// True only if every requested bit is supported; one missing bit gives false.
bool os_poller_support(const os_poller* p, uint32_t bits) {
    PL_ASSERT(p != nullptr, false);
    return (p->support & bits) == bits;
}

int os_poller_insert(os_poller* p, os_poller_object object, uint32_t flags, void* user) {
    PL_ASSERT(p != nullptr && p->insert != nullptr, 0);
    return p->insert(p, object, flags, user);
}

int os_poller_remove(os_poller* p, os_poller_object object) {
    PL_ASSERT(p != nullptr && p->remove != nullptr, 0);
    return p->remove(p, object);
}

int os_poller_modify(os_poller* p, os_poller_object object, uint32_t flags, void* user) {
    PL_ASSERT(p != nullptr && p->modify != nullptr, 0);
    return p->modify(p, object, flags, user);
}

int os_poller_wait(os_poller* p, os_poller_handler handler, int ms) {
    PL_ASSERT(p != nullptr && p->wait != nullptr, -1);
    return p->wait(p, handler, ms);
}

int os_poller_attach(os_poller* p) {
    PL_ASSERT(p != nullptr, -1);
    return p->attach != nullptr ? p->attach(p) : 0;
}

void* os_poller_priv(const os_poller* p) {
    PL_ASSERT(p != nullptr, nullptr);
    return p->priv;
}

int os_poller_type(const os_poller* p) {
    PL_ASSERT(p != nullptr, 0);
    return p->type;
}

// Bypasses the function table, so p must really be a core.
int os_poller_count(os_poller* p) {
    PL_ASSERT(p != nullptr, 0);
    return static_cast<zl_poller::core*>(p)->count();
}
