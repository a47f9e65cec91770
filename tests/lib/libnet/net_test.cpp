// The stream object: socket time-outs, peer close, stop state, line reading,
// the named-pipe and the memory transports.
#include "libnet/net.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/libnet/net_test_util.h"
#include "libpal/os/os_pipe.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"

using nettest::now_ms;
using nettest::tcp_pair;

namespace {

net sock_net(const tcp_pair& p, int timeout) {
    net nc{};
    net_sock_attach(&nc, p.sock, timeout);
    return nc;
}

}  // namespace

TEST(NetSock, ReadReturnsShortCountAfterTimeout) {
    tcp_pair p;
    net nc = sock_net(p, 200);
    p.send_peer("abcd");
    char buf[10];
    int64_t t0 = now_ms();
    EXPECT_EQ(net_read(&nc, buf, 10), 4);
    EXPECT_GE(now_ms() - t0, 150);  // it waited for the rest
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_FALSE(net_is_disconnected(&nc));
}

TEST(NetSock, PeerCloseMarksDisconnectedAndLaterReadsFail) {
    tcp_pair p;
    net nc = sock_net(p, 5000);
    p.send_peer("xyz");
    p.close_peer();
    char buf[10];
    EXPECT_EQ(net_read(&nc, buf, 10), 3);
    EXPECT_TRUE(net_is_disconnected(&nc));
    int64_t t0 = now_ms();
    EXPECT_EQ(net_read(&nc, buf, 10), -1);
    EXPECT_EQ(net_write(&nc, "a", 1), -1);
    EXPECT_LT(now_ms() - t0, 4000);  // not the 5 s time-out
    EXPECT_EQ(net_close(&nc), 0);
    EXPECT_FALSE(net_is_disconnected(&nc));
    EXPECT_EQ(net_sock(&nc), 0);
    p.forget_sock();
}

// Either close ends the stream cleanly for the peer: everything written
// arrives, then the end of the stream (not a reset).
TEST(NetSock, CloseDeliversAllDataThenTheEnd) {
    for (bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "net_close_owned" : "net_close");
        tcp_pair p;
        net nc = sock_net(p, 5000);
        timeval tv{5, 0};  // a close that never came fails the test instead of hanging it
        ASSERT_EQ(::setsockopt(p.peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
        std::string data(300000, 'q');
        for (size_t i = 0; i < data.size(); i += 977) data[i] = static_cast<char>('a' + i % 26);
        auto reader = std::async(std::launch::async, [&] { return nettest::read_n(p.peer, data.size() + 1); });
        ASSERT_EQ(net_write(&nc, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        EXPECT_EQ(owned ? net_close_owned(&nc) : net_close(&nc), 0);
        EXPECT_EQ(net_sock(&nc), 0);
        p.forget_sock();
        EXPECT_EQ(reader.get(), data);  // all of it, then the end: read_n stopped at 0
        char c;
        EXPECT_EQ(::recv(p.peer, &c, 1, 0), 0);
    }
}

// The copying loop's read: what has come, at once; then 0 at the time-out
// (connection still open) or at the peer's close (marked disconnected).
TEST(NetSock, ReadSomeReturnsWhatCameWithoutWaitingForTheRest) {
    tcp_pair p;
    net nc = sock_net(p, 5000);
    p.send_peer("abcd");
    char buf[100];
    int64_t t0 = now_ms();
    EXPECT_EQ(net_sock_read_some(&nc, buf, sizeof buf), 4);
    EXPECT_LT(now_ms() - t0, 4000);  // not the 5 s time-out
    EXPECT_EQ(std::string(buf, 4), "abcd");

    nc.timeout = 200;
    EXPECT_EQ(net_sock_read_some(&nc, buf, sizeof buf), 0);
    EXPECT_FALSE(net_is_disconnected(&nc));

    nc.timeout = 5000;
    p.send_peer("xy");
    p.close_peer();
    int got = 0;
    int n;
    while ((n = net_sock_read_some(&nc, buf + got, static_cast<int>(sizeof buf) - got)) > 0) got += n;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "xy");
    EXPECT_TRUE(net_is_disconnected(&nc));
    EXPECT_EQ(net_close(&nc), 0);
    p.forget_sock();
}

TEST(NetSock, WriteToSilentPeerReturnsShortCount) {
    tcp_pair p;
    net nc = sock_net(p, 100);
    std::vector<char> big(64 << 20, 'x');
    int r = net_write(&nc, big.data(), static_cast<int>(big.size()));
    EXPECT_GE(r, 0);
    EXPECT_LT(r, static_cast<int>(big.size()));
}

TEST(NetSock, WholeReadAndWriteAcrossChunks) {
    tcp_pair p;
    net nc = sock_net(p, 5000);
    std::string data(300000, 'q');
    std::thread peer([&] {
        std::string got = nettest::read_n(p.peer, data.size());
        nettest::write_all(p.peer, got);
    });
    EXPECT_EQ(net_write(&nc, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    std::string back(data.size(), '\0');
    EXPECT_EQ(net_read(&nc, back.data(), static_cast<int>(back.size())), static_cast<int>(back.size()));
    peer.join();
    EXPECT_EQ(back, data);
}

TEST(NetSock, StopEndsBlockedReadAndWrite) {
    tcp_pair p;
    net nc = sock_net(p, -1);
    auto reader = std::async(std::launch::async, [&] {
        char buf[8];
        return net_read(&nc, buf, sizeof buf);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    net_stop_set(&nc, NET_STOP_SERVER);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);

    // a stopped object also refuses to wait for a full send buffer
    std::vector<char> big(64 << 20, 'x');
    EXPECT_EQ(net_write(&nc, big.data(), static_cast<int>(big.size())), -1);
}

// The wake descriptor that a context server shares among its connections:
// once set it ends every wait of every stream on it (reads, writes and the
// wait for something to read), and later waits end at once; streams
// without it, and the same streams before it is set, wait as before.
TEST(NetSock, WakeDescriptorEndsEveryWaitOfItsStreams) {
    os_wake_t wake = os_wake_init();
    ASSERT_NE(wake, 0);
    tcp_pair a, b, c;
    net ra = sock_net(a, -1), wb = sock_net(b, -1), wc = sock_net(c, -1);
    ra.wake = wb.wake = wc.wake = wake;
    net plain = sock_net(c, -1);  // the same socket, without the descriptor

    // before the set: nothing there, so the wait runs out; bytes end it
    EXPECT_EQ(net_wait_read(&wc, 50), 0);
    c.send_peer("x");
    EXPECT_EQ(net_wait_read(&wc, 5000), 1);
    char one;
    ASSERT_EQ(net_read(&wc, &one, 1), 1);

    auto reader = std::async(std::launch::async, [&] {
        char buf[8];
        return net_read(&ra, buf, sizeof buf);
    });
    auto writer = std::async(std::launch::async, [&] {
        std::vector<char> big(64 << 20, 'x');
        return net_write(&wb, big.data(), static_cast<int>(big.size()));
    });
    auto waiter = std::async(std::launch::async, [&] { return net_wait_read(&wc, -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(os_wake_is_set(wake));
    ASSERT_EQ(os_wake_set(wake), 0);
    EXPECT_TRUE(os_wake_is_set(wake));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
    EXPECT_EQ(writer.get(), -1);
    EXPECT_EQ(waiter.get(), 1);

    // a later wait ends at once; bytes that are there are still read
    char buf[8];
    EXPECT_EQ(net_read(&ra, buf, sizeof buf), -1);
    c.send_peer("yz");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(net_read(&wc, buf, 2), 2);
    // the stream without the descriptor still waits for its time-out
    plain.timeout = 50;
    EXPECT_EQ(net_read(&plain, buf, sizeof buf), 0);
    EXPECT_FALSE(net_is_disconnected(&plain));
    os_wake_exit(wake);
}

// What ends a wait for something to read besides bytes: the peer's close
// and a stop (also reported without waiting once it is set).
TEST(NetSock, WaitReadEndsWithThePeersCloseAndTheStop) {
    tcp_pair p, q;
    net np = sock_net(p, -1), nq = sock_net(q, -1);
    auto closed = std::async(std::launch::async, [&] { return net_wait_read(&np, -1); });
    auto stopped = std::async(std::launch::async, [&] { return net_wait_read(&nq, -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.close_peer();
    net_stop_set(&nq, NET_STOP_KICK);
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(closed.get(), 1);
    EXPECT_EQ(stopped.get(), 1);
    EXPECT_EQ(net_wait_read(&nq, -1), 1);
    char b;
    EXPECT_EQ(net_read(&np, &b, 1), 0);
    EXPECT_TRUE(net_is_disconnected(&np));
    EXPECT_EQ(net_read(&nq, &b, 1), -1);
}

TEST(NetSock, ReadWaitUsesSecondTimeoutForTheRest) {
    tcp_pair p;
    net nc = sock_net(p, 1000);
    p.send_peer("hel");
    char buf[5];
    EXPECT_EQ(net_read_wait(&nc, buf, 5, 100), 3);
    EXPECT_EQ(nc.timeout, 1000);
    nc.timeout = 50;
    EXPECT_EQ(net_read_wait(&nc, buf, 5, 100), 0);  // nothing came
}

// A transport of the test's own: reads fill with 'z', writes take one byte
// less, pending and close are counted.
int g_closed = 0;
const net_transport kTestTransport = {
    "test",
    [](net*, void* b, int len) {
        std::memset(b, 'z', static_cast<size_t>(len));
        return len;
    },
    [](net*, const void*, int len) { return len - 1; },
    [](const net* nc) { return nc->tls != nullptr; },
    [](net* nc) {
        ++g_closed;
        net_transport_set(nc, nullptr, nullptr);
    },
};

TEST(NetSock, TheStreamsTransportMovesItsBytesAndEndsBeforeTheSocket) {
    tcp_pair p;
    net nc = sock_net(p, 100);
    EXPECT_EQ(net_transport_of(&nc), &net_transport_plain);
    EXPECT_FALSE(net_pending(&nc));
    int session = 0;
    net_transport_set(&nc, &kTestTransport, &session);
    char buf[4];
    EXPECT_EQ(net_read(&nc, buf, 4), 4);
    EXPECT_EQ(buf[3], 'z');
    EXPECT_EQ(net_write(&nc, "ab", 2), 1);
    EXPECT_TRUE(net_pending(&nc));
    // a view of the stream uses the same transport
    net view = nc;
    view.timeout = 0;
    EXPECT_EQ(net_write(&view, "abc", 3), 2);
    g_closed = 0;
    EXPECT_EQ(net_close(&nc), 0);
    EXPECT_EQ(g_closed, 1);
    EXPECT_EQ(nc.tls, nullptr);
    EXPECT_EQ(nc.tp, nullptr);
    EXPECT_EQ(net_sock(&nc), 0);
    p.forget_sock();  // closed by net_close
}

TEST(NetStream, UnknownTypeFails) {
    net nc{};
    nc.type = 7;
    char buf[4];
    EXPECT_EQ(net_read(&nc, buf, 4), -1);
    EXPECT_EQ(net_write(&nc, "a", 1), -1);
    EXPECT_EQ(net_write(&nc, "a", 0), 0);
    EXPECT_EQ(net_close(&nc), -1);
}

TEST(NetMem, WriteAfterReadStartsNewContent) {
    net nc{};
    ASSERT_EQ(net_mem_init(&nc, 16), 0);
    EXPECT_EQ(net_write(&nc, "ab", 2), 2);
    EXPECT_EQ(net_write(&nc, "cd", 2), 2);
    char buf[16] = {};
    EXPECT_EQ(net_read(&nc, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(net_write(&nc, "e", 1), 1);
    EXPECT_EQ(net_read(&nc, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'e');
    EXPECT_EQ(net_read(&nc, buf, sizeof buf), 0);

    std::string big(10000, 'm');  // grows past the first capacity
    EXPECT_EQ(net_write(&nc, big.data(), static_cast<int>(big.size())), 10000);
    size_t len = 0;
    const char* d = net_mem_data(&nc, &len);
    ASSERT_EQ(len, big.size());
    EXPECT_EQ(std::string(d, len), big);
    EXPECT_EQ(net_close(&nc), 0);
}

struct gets_case {
    const char* input;
    size_t input_len;
    int size;
    int want;
    const char* text;
    const char* next;  // what the following net_gets reads, or null
};

TEST(NetGets, LinesLimitsAndTerminators) {
    const gets_case cases[] = {
        {"abcdef\n", 7, 4, -1, nullptr, nullptr},
        {"ab\r\n", 4, 4, 2, "ab", nullptr},
        {"abc\n", 4, 4, 3, "abc", nullptr},
        {"\n", 1, 16, 1, "", nullptr},
        {"\r\n", 2, 16, 0, "", nullptr},
        {"a\0b\n", 4, 16, 1, "a", "b"},
        {"x\r\ry\n", 5, 16, 2, "xy", nullptr},
        {"tail", 4, 16, 4, "tail", nullptr},  // the stream runs dry: the line as far as it came
        {"toolong\nok\n", 11, 4, -1, nullptr, "ok"},
        {"", 0, 16, 0, "", nullptr},
    };
    // the same lines from a memory stream, from a socket, where the waiting
    // rest of a line is taken in one read, and from a socket with a
    // read-ahead, where what follows the line waits in the read-ahead
    enum { memory, socket, ahead };
    for (int kind : {memory, socket, ahead})
    for (const gets_case& c : cases) {
        SCOPED_TRACE(std::string(c.input, c.input_len) + " (kind " + std::to_string(kind) + ")");
        net nc{};
        net_ahead ra{};
        nettest::tcp_pair p;
        const bool sock = kind != memory;
        if (sock) {
            net_sock_attach(&nc, p.sock, 2000);
            if (kind == ahead) net_ahead_attach(&nc, &ra);
            if (c.input_len > 0) {
                ASSERT_EQ(::send(p.peer, c.input, c.input_len, 0), static_cast<ssize_t>(c.input_len));
            }
            ::shutdown(p.peer, SHUT_WR);
        } else {
            ASSERT_EQ(net_mem_init(&nc, 64), 0);
            if (c.input_len > 0) {
                EXPECT_EQ(net_write(&nc, c.input, static_cast<int>(c.input_len)), static_cast<int>(c.input_len));
            }
        }
        char buf[64];
        EXPECT_EQ(net_gets(&nc, buf, c.size), c.want);
        if (c.text != nullptr) {
            EXPECT_STREQ(buf, c.text);
        }
        if (c.next != nullptr) {
            EXPECT_EQ(net_gets(&nc, buf, sizeof buf), static_cast<int>(std::strlen(c.next)));
            EXPECT_STREQ(buf, c.next);
        }
        if (sock)
            nc.handle = 0;  // the pair closes its own socket
        else
            net_close(&nc);
    }
}

// With a read-ahead, lines and plain reads see the stream in its order:
// what one read took beyond a line comes before what waits on the socket.
TEST(NetGets, ReadAheadKeepsTheStreamInOrder) {
    tcp_pair p;
    net nc = sock_net(p, 2000);
    net_ahead ra{};
    net_ahead_attach(&nc, &ra);
    p.send_peer("PASV\r\nRETR a\r\nraw");
    ASSERT_EQ(os_socket_wait(p.sock, OS_SOCKET_WAIT_READ, 2000), OS_SOCKET_WAIT_READ);
    char buf[2048];
    EXPECT_EQ(net_gets(&nc, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "PASV");
    EXPECT_EQ(net_ahead_len(&nc), 11);  // "RETR a\r\nraw": the socket is empty
    EXPECT_EQ(net_gets(&nc, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "RETR a");
    // a plain read takes the read-ahead's rest, then waits on the socket
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.send_peer("bytes");
    });
    EXPECT_EQ(net_read(&nc, buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), "rawbytes");
    later.get();
    EXPECT_EQ(net_ahead_len(&nc), 0);

    // a line longer than the read-ahead, in pieces: a line read takes what
    // came and waits for the rest
    const std::string longline(3 * NET_AHEAD_SIZE + 17, 'x');
    p.send_peer(longline.substr(0, 700));
    later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.send_peer(longline.substr(700) + "\nNOOP\n");
    });
    EXPECT_EQ(net_gets(&nc, buf, sizeof buf), static_cast<int>(longline.size()));
    EXPECT_EQ(std::string(buf), longline);
    later.get();
    EXPECT_EQ(net_gets(&nc, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "NOOP");

    // taking a line in pieces without waiting; dropping what waits
    p.send_peer("AB");
    ASSERT_EQ(os_socket_wait(p.sock, OS_SOCKET_WAIT_READ, 2000), OS_SOCKET_WAIT_READ);
    std::string taken;
    auto keep = [](void* user, const char* q, int n) { static_cast<std::string*>(user)->append(q, n); };
    EXPECT_EQ(net_take_line(&nc, keep, &taken), 0);  // no end yet, nothing more there
    p.send_peer("OR\r\nUSER x\r\n");
    ASSERT_EQ(os_socket_wait(p.sock, OS_SOCKET_WAIT_READ, 2000), OS_SOCKET_WAIT_READ);
    EXPECT_EQ(net_take_line(&nc, keep, &taken), 1);
    EXPECT_EQ(taken, "ABOR\r");
    EXPECT_EQ(net_ahead_drop(&nc), 8);
    EXPECT_EQ(net_ahead_len(&nc), 0);
    p.close_peer();
    ASSERT_NE(os_socket_wait(p.sock, OS_SOCKET_WAIT_READ, 2000), 0);
    EXPECT_EQ(net_take_line(&nc, keep, &taken), -1);
}

// The command reader's take: only a line feed ends the line, and a NUL byte
// reaches the caller, which refuses the line whole; with and without a
// read-ahead the bytes after the line stay in the stream.
TEST(NetTakeLine, LfOnlyPassesNulOn) {
    for (bool with_ahead : {true, false}) {
        SCOPED_TRACE(with_ahead);
        tcp_pair p;
        net nc = sock_net(p, 100);
        net_ahead ahead{};
        if (with_ahead) net_ahead_attach(&nc, &ahead);
        std::string taken;
        auto keep = [](void* user, const char* q, int n) { static_cast<std::string*>(user)->append(q, n); };
        p.send_peer(std::string("MKD a\0MKD b\r\nNOOP\r\n", 19));
        ASSERT_EQ(os_socket_wait(p.sock, OS_SOCKET_WAIT_READ, 2000), OS_SOCKET_WAIT_READ);
        EXPECT_EQ(net_take_line(&nc, keep, &taken), 1);
        EXPECT_EQ(taken, std::string("MKD a\0MKD b\r", 12));
        char buf[16];
        EXPECT_EQ(net_gets(&nc, buf, sizeof buf), 4);
        EXPECT_STREQ(buf, "NOOP");
    }
}

TEST(NetGets, GetzEndsAtNulOnly) {
    net nc{};
    ASSERT_EQ(net_mem_init(&nc, 64), 0);
    EXPECT_EQ(net_write(&nc, "a\nb\0c", 5), 5);
    char buf[16];
    EXPECT_EQ(net_getz(&nc, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "a\nb");
    EXPECT_EQ(net_getz(&nc, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "c");
    net_close(&nc);
}

TEST(NetGets, LineOverSocketEndsAtTimeout) {
    tcp_pair p;
    net nc = sock_net(p, 100);
    p.send_peer("USER x\r\nPA");
    char buf[64];
    EXPECT_EQ(net_gets(&nc, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "USER x");
    EXPECT_EQ(net_gets(&nc, buf, sizeof buf), 2);  // the time-out ends the partial line
    EXPECT_STREQ(buf, "PA");
    EXPECT_EQ(net_gets(&nc, buf, sizeof buf), 0);
}

TEST(NetPipe, LinesBothWaysOverNamedPipePair) {
    std::string name = "zl_net_test_" + std::to_string(getpid());
    char tmpl[] = "/tmp/zl_net_pipe_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(os_name_pipe_dir_set(dir.c_str()), 0);
    os_name_pipe_srv* srv = os_name_pipe_srv_open(name.c_str());
    ASSERT_NE(srv, nullptr);
    net server{};
    server.type = NET_PIPE_SRV_TYPE;
    server.handle = reinterpret_cast<intptr_t>(srv);
    auto client = std::async(std::launch::async, [&] {
        // a client is refused at once until the server waits in its open,
        // so it tries again for a bounded time
        os_name_pipe_cli* cli = nullptr;
        for (int i = 0; i < 200 && cli == nullptr; i++) {
            cli = os_name_pipe_cli_open(name.c_str());
            if (cli == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (cli == nullptr) return std::string("no client");
        net nc{};
        nc.type = NET_PIPE_CLI_TYPE;
        nc.handle = reinterpret_cast<intptr_t>(cli);
        EXPECT_EQ(net_write(&nc, "show config\n", 12), 12);
        char buf[64];
        int n = net_gets(&nc, buf, sizeof buf);
        os_name_pipe_cli_close(cli);
        return n >= 0 ? std::string(buf) : std::string("error");
    });
    char line[64];
    // the first read waits for the client to open the pair
    EXPECT_EQ(net_gets(&server, line, sizeof line), 11);
    EXPECT_STREQ(line, "show config");
    EXPECT_EQ(net_write(&server, "ok\r\n", 4), 4);
    ASSERT_EQ(client.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(client.get(), "ok");
    EXPECT_EQ(net_close(&server), 0);  // the pipe record stays with its owner
    os_name_pipe_srv_close(srv);
    std::remove((dir + "/" + name + "_0").c_str());
    std::remove((dir + "/" + name + "_1").c_str());
    std::remove(dir.c_str());
    (void)os_name_pipe_dir_set(OS_NAME_PIPE_DIR_DEFAULT);
}

TEST(NetSock, AbortCheckEndsBlockedWrite) {
    tcp_pair p;
    net nc = sock_net(p, -1);
    net control{};
    net_abort ab{};
    ab.proc = [](void* user, int) { return net_stop_get(static_cast<net*>(user)) != 0 ? 1 : 0; };
    ab.user = &control;
    nc.abort = &ab;
    auto writer = std::async(std::launch::async, [&] {
        std::vector<char> big(64 << 20, 'x');
        return net_write(&nc, big.data(), static_cast<int>(big.size()));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    net_stop_set(&control, NET_STOP_SERVER);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get(), -1);
}
