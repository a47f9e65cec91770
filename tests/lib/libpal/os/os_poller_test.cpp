// The poller, run against both implementations.
#include "libpal/os/os_poller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <vector>

#include "lib/libnet/net_test_util.h"

namespace {

// A local stream pair: `mine` is registered (as a handle), `other` written.
struct sock_pair {
    // -1 marks an end that was never opened, so the destructor skips it if socketpair() fails.
    int fd[2] = {-1, -1};
    // Both ends are non-blocking, which drain() relies on to come to an end.
    sock_pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd); }
    ~sock_pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // A copy would close the same two descriptors a second time.
    sock_pair(const sock_pair&) = delete;
    sock_pair& operator=(const sock_pair&) = delete;
    // A socket's handle is its descriptor plus one, so descriptor 7 is registered as 8. Tests that
    // build an object by hand must add the one too.
    os_poller_object obj() const { return os_poller_object{OS_POLLER_OBJECT_SOCK, fd[0] + 1}; }
    void poke() const { ASSERT_EQ(::write(fd[1], "x", 1), 1); }
    // Reads until the empty socket returns an error instead of data. Unread bytes would keep it
    // ready and have it reported again by the next wait.
    void drain() const {
        char b[64];
        while (::read(fd[0], b, sizeof b) > 0) {
        }
    }
};

struct call {
    int64_t handle;
    uint32_t events;
    void* user;
};

// Handlers get the test fixture through the poller's private pointer.
struct recorder {
    std::vector<call> calls;
    // Optional hook run inside the handler, which lets a test call back into the poller in the
    // middle of a delivery.
    std::function<void(const call&)> action;
};

// The private pointer is the &rec given to the init call in SetUp(). The call is stored before the
// action runs, so it is recorded whatever the action does. The vector has no lock, so tests read
// it only after os_poller_wait() has returned.
int record_handler(os_poller* p, os_poller_object o, uint32_t events, void* user) {
    auto* r = static_cast<recorder*>(os_poller_priv(p));
    call c{o.handle, events, user};
    r->calls.push_back(c);
    if (r->action) r->action(c);
    return 0;
}

class PollerTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        std::string kind = GetParam();
        p = kind == "select" ? os_poller_select_init(&rec) : os_poller_epoll_init(&rec);
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override {
        // This runs even when SetUp() failed, hence the null test. The poller goes here, before
        // the members are destroyed, because it holds a pointer to rec.
        if (p != nullptr) os_poller_exit(p);
    }
    bool is_select() const { return std::string(GetParam()) == "select"; }
    recorder rec;
    os_poller* p = nullptr;
};

TEST_P(PollerTest, DeliversReadinessWithUserPointer) {
    EXPECT_EQ(os_poller_type(p), is_select() ? OS_POLLER_TYPE_SELECT : OS_POLLER_TYPE_EPOLL);
    EXPECT_TRUE(os_poller_support(p, OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT));
    EXPECT_FALSE(os_poller_support(p, OS_POLLER_EV_EDGE));
    sock_pair a, b;
    int ua = 1, ub = 2;
    ASSERT_EQ(os_poller_insert(p, a.obj(), OS_POLLER_EV_READ, &ua), 1);
    // A fresh socket has room to send, so b is ready at once without a poke and one wait delivers
    // both.
    ASSERT_EQ(os_poller_insert(p, b.obj(), OS_POLLER_EV_WRITE, &ub), 1);
    a.poke();
    EXPECT_EQ(os_poller_wait(p, record_handler, 2000), 2);
    std::map<void*, uint32_t> got;
    // Keyed by user pointer because the order of delivery is not fixed.
    for (const call& c : rec.calls) got[c.user] = c.events;
    EXPECT_EQ(got[&ua], OS_POLLER_EV_READ);
    EXPECT_EQ(got[&ub], OS_POLLER_EV_WRITE);

    // modify switches the watched bits and the user pointer
    rec.calls.clear();
    int uc = 3;
    ASSERT_EQ(os_poller_modify(p, b.obj(), OS_POLLER_EV_READ, &uc), 1);
    a.drain();
    // b is still writable and a has been drained, so silence here shows that the write interest is
    // really gone.
    EXPECT_EQ(os_poller_wait(p, record_handler, 50), 0);
    EXPECT_TRUE(rec.calls.empty());
    b.poke();
    EXPECT_EQ(os_poller_wait(p, record_handler, 2000), 1);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].user, &uc);

    EXPECT_EQ(os_poller_remove(p, b.obj()), 1);
    // An object that is not registered gives 0, for removal as for modification, and the count
    // still includes a.
    EXPECT_EQ(os_poller_remove(p, b.obj()), 0);
    EXPECT_EQ(os_poller_modify(p, b.obj(), OS_POLLER_EV_READ, &uc), 0);
    EXPECT_EQ(os_poller_count(p), 1);
}

TEST_P(PollerTest, ProcessObjectsAreRefused) {
    // The object kind decides: insert, remove and modify all answer 0 for it.
    os_poller_object proc{OS_POLLER_OBJECT_PROC, 5};
    EXPECT_EQ(os_poller_insert(p, proc, OS_POLLER_EV_READ, nullptr), 0);
    EXPECT_EQ(os_poller_remove(p, proc), 0);
    EXPECT_EQ(os_poller_modify(p, proc, OS_POLLER_EV_READ, nullptr), 0);
}

TEST_P(PollerTest, SpakWakesUnlimitedWaitWithoutEvents) {
    sock_pair a;
    ASSERT_EQ(os_poller_insert(p, a.obj(), OS_POLLER_EV_READ, nullptr), 1);
    auto w = std::async(std::launch::async, [&] { return os_poller_wait(p, record_handler, -1); });
    // Gives the other thread time to enter its wait, so that the wake-up normally meets a blocked
    // poller.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(os_poller_spak(p), 1);
    ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The wake-up is no event: it ends the wait with 0 and reaches no handler.
    EXPECT_EQ(w.get(), 0);
    EXPECT_TRUE(rec.calls.empty());
}

TEST_P(PollerTest, KillEndsWaitAfterDeliveringCollectedEvents) {
    sock_pair a;
    ASSERT_EQ(os_poller_insert(p, a.obj(), OS_POLLER_EV_READ, nullptr), 1);
    a.poke();
    // Issued before any wait has begun, so the request has to be kept until the next one.
    EXPECT_EQ(os_poller_kill(p), 1);
    // The result is -1 although one event was delivered; the kill takes precedence over the count.
    EXPECT_EQ(os_poller_wait(p, record_handler, -1), -1);
    EXPECT_EQ(rec.calls.size(), 1u);
    // the kill was consumed: the next wait times out normally
    a.drain();
    EXPECT_EQ(os_poller_wait(p, record_handler, 30), 0);
}

TEST_P(PollerTest, OneShotIsUnregisteredBeforeItsHandler) {
    sock_pair a;
    int u = 0;
    ASSERT_EQ(os_poller_insert(p, a.obj(), OS_POLLER_EV_READ | OS_POLLER_EV_ONESHOT, &u), 1);
    // -1 would remain if the handler never ran, which keeps that case apart from a true count of
    // 0.
    int count_in_handler = -1;
    rec.action = [&](const call&) { count_in_handler = os_poller_count(p); };
    a.poke();
    EXPECT_EQ(os_poller_wait(p, record_handler, 2000), 1);
    EXPECT_EQ(count_in_handler, 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].events, OS_POLLER_EV_READ);  // the one-shot bit is cleared
    // The byte is still unread, so only the lost registration can explain that nothing is
    // delivered.
    EXPECT_EQ(os_poller_wait(p, record_handler, 50), 0);
    EXPECT_EQ(rec.calls.size(), 1u);
}

TEST_P(PollerTest, HandlerRemovingAnotherReadyObjectStopsItsDelivery) {
    sock_pair a, b;
    ASSERT_EQ(os_poller_insert(p, a.obj(), OS_POLLER_EV_READ, &a), 1);
    ASSERT_EQ(os_poller_insert(p, b.obj(), OS_POLLER_EV_READ, &b), 1);
    a.poke();
    b.poke();
    // whichever comes first removes the other
    rec.action = [&](const call& c) { os_poller_remove(p, c.user == &a ? b.obj() : a.obj()); };
    EXPECT_EQ(os_poller_wait(p, record_handler, 2000), 1);
    EXPECT_EQ(rec.calls.size(), 1u);
}

TEST_P(PollerTest, RemoveFromAnotherThreadWaitsForRunningHandler) {
    sock_pair a;
    ASSERT_EQ(os_poller_insert(p, a.obj(), OS_POLLER_EV_READ, &a), 1);
    std::atomic<bool> in_handler{false};
    std::atomic<bool> handler_done{false};
    rec.action = [&](const call&) {
        in_handler = true;
        // Holds the handler long enough for the removal below to overlap it. Were the removal to
        // return at once, handler_done would still be false.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        handler_done = true;
    };
    a.poke();
    auto w = std::async(std::launch::async, [&] { return os_poller_wait(p, record_handler, 5000); });
    // Waits up to 5000 steps of about a millisecond for the handler to start, since removing
    // earlier would test nothing.
    for (int i = 0; i < 5000 && !in_handler; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(in_handler);
    EXPECT_EQ(os_poller_remove(p, a.obj()), 1);
    EXPECT_TRUE(handler_done);  // remove returned only after the handler
    EXPECT_EQ(w.get(), 1);
}

TEST_P(PollerTest, ServesManyObjectsOverSeveralRounds) {
    // 2000 registered sockets for epoll; the select poller stops at its set
    const int want = is_select() ? 400 : 2000;
    // Each pair takes two descriptors: 400 pairs need 800, which stays below the 1024 that select
    // can hold, and 2000 pairs need 4000. The 200 are spare for what is already open.
    ASSERT_TRUE(nettest::raise_nofile(static_cast<rlim_t>(want) * 2 + 200));
    // The pairs are held by pointer because their addresses are the user pointers and must not
    // move when the vector grows.
    std::vector<std::unique_ptr<sock_pair>> pairs;
    for (int i = 0; i < want; i++) {
        pairs.push_back(std::make_unique<sock_pair>());
        ASSERT_GE(pairs.back()->fd[1], 0);
        ASSERT_EQ(os_poller_insert(p, pairs.back()->obj(), OS_POLLER_EV_READ, pairs.back().get()), 1);
        pairs.back()->poke();
    }
    EXPECT_EQ(os_poller_count(p), want);
    // each handler drains its socket, so every object is delivered once
    std::set<void*> seen;
    int dup = 0;
    rec.action = [&](const call& c) {
        // insert() reports false for an address already seen, which means a second delivery.
        if (!seen.insert(c.user).second) dup++;
        static_cast<sock_pair*>(c.user)->drain();
    };
    int rounds = 0;
    // The round limit keeps a poller that repeats the same objects from looping forever.
    while (static_cast<int>(seen.size()) < want && rounds < 100) {
        int n = os_poller_wait(p, record_handler, 2000);
        ASSERT_GT(n, 0);
        EXPECT_LE(n, OS_POLLER_MAX_EVENTS);
        rounds++;
    }
    EXPECT_EQ(static_cast<int>(seen.size()), want);
    EXPECT_EQ(dup, 0);
    // Division rounded up: one wait delivers at most the limit, so with a limit of 256, for
    // example, 2000 objects would need at least (2000 + 255) / 256 = 8 rounds.
    EXPECT_GE(rounds, (want + OS_POLLER_MAX_EVENTS - 1) / OS_POLLER_MAX_EVENTS);
}

TEST_P(PollerTest, HighDescriptors) {
    ASSERT_TRUE(nettest::raise_nofile(4096));
    sock_pair a;
    // The copy shares the open socket with a.fd[0], so a.poke() makes descriptor 1500 readable as
    // well.
    int high = dup2(a.fd[0], 1500);
    ASSERT_EQ(high, 1500);
    os_poller_object obj{OS_POLLER_OBJECT_SOCK, high + 1};
    if (is_select()) {
        // beyond the 1024-bit set: refused, nothing written outside it
        EXPECT_EQ(os_poller_insert(p, obj, OS_POLLER_EV_READ, nullptr), 0);
        EXPECT_EQ(os_poller_count(p), 0);
    } else {
        int u = 0;
        ASSERT_EQ(os_poller_insert(p, obj, OS_POLLER_EV_READ, &u), 1);
        a.poke();
        EXPECT_EQ(os_poller_wait(p, record_handler, 2000), 1);
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(rec.calls[0].handle, high + 1);
        EXPECT_EQ(rec.calls[0].user, &u);
        // Removed before the close: a.fd[0] keeps the same socket open, and epoll drops a
        // registration by itself only when the last descriptor for it is closed.
        os_poller_remove(p, obj);
    }
    close(high);
}

TEST_P(PollerTest, PendingErrorIsReported) {
    // a connection refused by the peer leaves an error on the socket
    nettest::listener l;
    int port = l.port;
    // With the listener closed, its port is known but nobody accepts on it, so the connection
    // below is refused.
    close(l.fd);
    l.fd = -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The result is ignored because the attempt is meant to fail; on a non-blocking socket the
    // refusal can arrive later as a pending error.
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_EQ(os_poller_insert(p, os_poller_object{OS_POLLER_OBJECT_SOCK, fd + 1}, OS_POLLER_EV_WRITE, nullptr), 1);
    EXPECT_EQ(os_poller_wait(p, record_handler, 2000), 1);
    ASSERT_EQ(rec.calls.size(), 1u);
    // Only write interest was registered, so the error bit comes unasked. It is tested alone,
    // since other bits may accompany it.
    EXPECT_NE(rec.calls[0].events & OS_POLLER_EV_ERROR, 0u);
    os_poller_remove(p, os_poller_object{OS_POLLER_OBJECT_SOCK, fd + 1});
    close(fd);
}

// Runs each test above once per name; SetUp() picks the implementation from the string.
INSTANTIATE_TEST_SUITE_P(Both, PollerTest, ::testing::Values("select", "epoll"));

}  // namespace
