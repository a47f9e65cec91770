// Shared core of the poller implementations (private to libnet): the
// registration map, the wake pair, the collect-then-deliver wait loop and the
// removal hand-shake with a delivery under way. A backend supplies the
// system readiness call.
//
// Thread safety: see os_poller.h. `mu` guards the registry, the backend's
// own sets and the delivery marker.
#ifndef ZELD_LIBPAL_OS_POSIX_OS_POLLER_IMP_H
#define ZELD_LIBPAL_OS_POSIX_OS_POLLER_IMP_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "libpal/os/os_poller.h"

namespace zl_poller {

struct entry {
    void* user;
    uint32_t flags;  // OS_POLLER_EV_READ | _WRITE | _ONESHOT
    uint8_t type;    // OS_POLLER_OBJECT_SOCK or _FD
};

struct ready {
    int fd;
    uint8_t type;
    void* user;
    uint32_t events;
};

// Result of one backend round.
struct round_result {
    int status = 0;       // -1 the wait failed, 0 time-out or interrupted, 1 something ready
    bool wake = false;    // the wake pair's read end is readable
};

class core : public os_poller {
public:
    explicit core(void* priv, uint16_t type);
    virtual ~core();
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    // Makes the wake pair and registers it with the backend. false on failure.
    bool start();

    int insert(os_poller_object object, uint32_t flags, void* user);
    int remove(os_poller_object object);
    int modify(os_poller_object object, uint32_t flags, void* user);
    int wait(os_poller_handler handler, int ms);
    int send_wake(char byte);
    int count();
    // Closes the wake pair (before the backend goes away).
    void close_pair();

protected:
    // Backend hooks, called with mu held except be_wait.
    virtual bool be_accepts(int fd) = 0;                      // descriptor within the backend's range
    virtual bool be_add(int fd, uint32_t flags, bool existed) = 0;
    virtual void be_del(int fd) = 0;
    // Waits (without mu) up to ms (< 0 no limit); then, with mu held,
    // appends ready registered objects (at most `max`) to `out`.
    virtual round_result be_wait(int ms, std::vector<ready>& out, size_t max) = 0;

    // Events of a registered socket: adds OS_POLLER_EV_ERROR when the socket
    // reports a pending error.
    static uint32_t add_pending_error(const entry& e, int fd, uint32_t events);

    std::mutex mu;
    std::map<int, entry> reg;
    int wake_rd = -1;  // descriptor of the wake pair's read end (mu)

private:
    bool make_pair();
    void drop_pair();
    // Reads the wake bytes. 1 killed, 0 woken, -1 broken (pair rebuilt or not)
    int drain_wake(bool* rebuilt_ok);

    std::condition_variable cv;
    int64_t wake_pair[2] = {0, 0};  // write end, read end
    int delivering_fd = -1;         // object whose handler runs (mu)
    std::thread::id deliver_tid;
};

}  // namespace zl_poller

#endif  // ZELD_LIBPAL_OS_POSIX_OS_POLLER_IMP_H
