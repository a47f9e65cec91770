// The select poller: descriptors below FD_SETSIZE, at most 1024 objects.
#include <sys/select.h>

#include <cerrno>

#include "liblog/log2.h"
#include "libpal/os/posix/os_poller_imp.h"

namespace {

using zl_poller::entry;
using zl_poller::ready;
using zl_poller::round_result;

// Implements core's backend hooks with select(). Two descriptor sets hold what to watch, and core
// calls be_add and be_del with mu held to edit them. be_wait copies the sets under mu and waits on
// the copies without it, because select() overwrites its arguments and other threads may change
// registrations meanwhile. It then locks mu again and turns the set bits into ready records for
// core to deliver. A registration made during a wait is first watched in the next round.
class select_poller final : public zl_poller::core {
public:
    explicit select_poller(void* caller_priv) : core(caller_priv, OS_POLLER_TYPE_SELECT) {
        FD_ZERO(&rset_);
        FD_ZERO(&wset_);
    }

protected:
    bool be_accepts(int fd) override {
        // the sets have FD_SETSIZE bits: a higher descriptor cannot be watched
        if (fd < 0 || fd >= FD_SETSIZE) {
            ZL_LOG(LOG2_DBG, "pal", "fd=%d beyond the select set\n", fd);
            return false;
        }
        if (fd != wake_rd && static_cast<int>(reg.size()) >= OS_POLLER_SELECT_MAX_OBJECTS) return false;
        return true;
    }

    // Clearing both bits first lets one path serve insert and modify: going from read and write to
    // read alone drops the write bit.
    bool be_add(int fd, uint32_t flags, bool) override {
        if (fd < 0 || fd >= FD_SETSIZE) return false;
        FD_CLR(fd, &rset_);
        FD_CLR(fd, &wset_);
        if (flags & OS_POLLER_EV_READ) FD_SET(fd, &rset_);
        if (flags & OS_POLLER_EV_WRITE) FD_SET(fd, &wset_);
        return true;
    }

    void be_del(int fd) override {
        if (fd < 0 || fd >= FD_SETSIZE) return;
        FD_CLR(fd, &rset_);
        FD_CLR(fd, &wset_);
    }

    round_result be_wait(int ms, std::vector<ready>& out, size_t max) override {
        round_result rr;
        fd_set rs;
        fd_set ws;
        int n = 0;
        {
            std::lock_guard<std::mutex> lk(mu);
            rs = rset_;
            ws = wset_;
            n = wake_rd;
            // select() wants the highest descriptor plus one. reg is ordered, so its last key is
            // the highest object: wake_rd 5 and a last key of 9 give n = 10.
            if (!reg.empty() && reg.rbegin()->first > n) n = reg.rbegin()->first;
            n += 1;
        }
        timeval tv{};
        timeval* ptv = nullptr;
        if (ms >= 0) {
            tv.tv_sec = ms / 1000;
            // The remainder becomes microseconds: 2500 ms is 2 s and 500000 us.
            tv.tv_usec = (ms % 1000) * 1000;
            ptv = &tv;
        }
        int r = select(n, &rs, &ws, nullptr, ptv);
        if (r == 0) return rr;
        if (r < 0) {
            if (errno == EINTR) return rr;
            ZL_LOG(LOG2_DBG | LOG2_ERRNO, "pal", "select error: ");
            rr.status = -1;
            return rr;
        }
        rr.status = 1;
        std::lock_guard<std::mutex> lk(mu);
        rr.wake = wake_rd >= 0 && wake_rd < n && FD_ISSET(wake_rd, &rs);
        if (reg.empty()) return rr;
        // the scan starts after the last object of a cut-off round so that
        // high descriptors get their turn
        auto first = reg.lower_bound(cursor_);
        if (first == reg.end()) first = reg.begin();
        auto it = first;
        cursor_ = 0;
        do {
            int fd = it->first;
            const entry& e = it->second;
            uint32_t ev = 0;
            // An object inserted during the wait may lie at or above n, where select() did not
            // look.
            if (fd < n) {
                if ((e.flags & OS_POLLER_EV_READ) && FD_ISSET(fd, &rs)) ev |= OS_POLLER_EV_READ;
                if ((e.flags & OS_POLLER_EV_WRITE) && FD_ISSET(fd, &ws)) ev |= OS_POLLER_EV_WRITE;
            }
            if (ev != 0) {
                ev = add_pending_error(e, fd, ev) | (e.flags & OS_POLLER_EV_ONESHOT);
                out.push_back(ready{fd, e.type, e.user, ev});
                if (out.size() >= max) {
                    // With 4, 7 and 9 ready and max reached at 7, the cursor is 8, so the next
                    // scan runs 9, 4, 7. A scan that is not cut leaves it at 0.
                    cursor_ = fd + 1;
                    break;
                }
            }
            if (++it == reg.end()) it = reg.begin();
        } while (it != first);
        return rr;
    }

private:
    fd_set rset_;
    fd_set wset_;
    int cursor_ = 0;
};

}  // namespace

os_poller* os_poller_select_init(void* priv) {
    auto* p = new select_poller(priv);
    // On failure make_pair() has already closed both sockets, so deleting the object is enough.
    if (!p->start()) {
        ZL_LOG(LOG2_ERR, "pal", "os_poller_select_init failed\n");
        delete p;
        return nullptr;
    }
    return p;
}
