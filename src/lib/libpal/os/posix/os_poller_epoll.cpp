// The epoll poller: level-triggered, any descriptor number, no object limit.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "liblog/log2.h"
#include "libpal/os/posix/os_poller_imp.h"

namespace {

using zl_poller::entry;
using zl_poller::ready;
using zl_poller::round_result;

class epoll_poller final : public zl_poller::core {
public:
    explicit epoll_poller(void* caller_priv) : core(caller_priv, OS_POLLER_TYPE_EPOLL) {
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
    }
    ~epoll_poller() override {
        if (epfd_ >= 0) close(epfd_);
    }
    bool ok() const { return epfd_ >= 0; }

protected:
    bool be_accepts(int fd) override { return fd >= 0; }

    bool be_add(int fd, uint32_t flags, bool existed) override {
        if ((flags & (OS_POLLER_EV_READ | OS_POLLER_EV_WRITE)) == 0) {
            // nothing to watch: kept out of the epoll set, where a hang-up
            // would still be reported and make every wait return at once
            if (existed) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
            return true;
        }
        epoll_event ev{};
        if (flags & OS_POLLER_EV_READ) ev.events |= EPOLLIN | EPOLLRDHUP;
        if (flags & OS_POLLER_EV_WRITE) ev.events |= EPOLLOUT;
        ev.data.fd = fd;
        int r = epoll_ctl(epfd_, existed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
        // a registered descriptor closed by its owner has left the epoll set on
        // its own, and a new one may carry the same number: switch operations
        if (r < 0 && existed && errno == ENOENT) r = epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
        if (r < 0 && !existed && errno == EEXIST) r = epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
        if (r < 0) {
            ZL_LOG(LOG2_DBG | LOG2_ERRNO, "pal", "epoll_ctl fd=%d error: ", fd);
            return false;
        }
        return true;
    }

    void be_del(int fd) override {
        // fails harmlessly when the owner closed the descriptor already
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    }

    round_result be_wait(int ms, std::vector<ready>& out, size_t max) override {
        round_result rr;
        epoll_event evs[OS_POLLER_MAX_EVENTS];
        int cap = static_cast<int>(max < static_cast<size_t>(OS_POLLER_MAX_EVENTS) ? max : OS_POLLER_MAX_EVENTS);
        int n = epoll_wait(epfd_, evs, cap, ms < 0 ? -1 : ms);
        if (n == 0) return rr;
        if (n < 0) {
            if (errno == EINTR) return rr;
            ZL_LOG(LOG2_DBG | LOG2_ERRNO, "pal", "epoll_wait error: ");
            rr.status = -1;
            return rr;
        }
        rr.status = 1;
        std::lock_guard<std::mutex> lk(mu);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            uint32_t got = evs[i].events;
            if (fd == wake_rd) {
                rr.wake = true;
                continue;
            }
            auto it = reg.find(fd);
            if (it == reg.end()) continue;
            const entry& e = it->second;
            uint32_t ev = 0;
            if ((e.flags & OS_POLLER_EV_READ) && (got & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                ev |= OS_POLLER_EV_READ;
            if ((e.flags & OS_POLLER_EV_WRITE) && (got & (EPOLLOUT | EPOLLHUP | EPOLLERR))) ev |= OS_POLLER_EV_WRITE;
            if (ev == 0) continue;
            ev = add_pending_error(e, fd, ev) | (e.flags & OS_POLLER_EV_ONESHOT);
            out.push_back(ready{fd, e.type, e.user, ev});
        }
        return rr;
    }

private:
    int epfd_ = -1;
};

}  // namespace

os_poller* os_poller_epoll_init(void* priv) {
    auto* p = new epoll_poller(priv);
    if (!p->ok() || !p->start()) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "os_poller_epoll_init failed: ");
        p->close_pair();
        delete p;
        return nullptr;
    }
    return p;
}
