// The ABOR watch that the event thread runs on the control connection while a
// transfer moves data.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_data.h"
#include "libftpd/ftpd_session.h"
#include "libnet/net.h"
#include "libnet/sock_event.h"
#include "libvfs/vfs.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_socket.h"

namespace {

// Reads from `sock` until `want` bytes came or about five seconds passed.
std::string read_some(os_socket_t sock, size_t want)
{
    std::string got;
    char buf[256];
    for (int i = 0; i < 50 && got.size() < want; i++) {
        (void)os_socket_wait(sock, OS_SOCKET_WAIT_READ, 100);
        int n = os_socket_recv(sock, buf, sizeof(buf));
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A session record whose control and data connections are local socket
// pairs; [1] of each is the client's end. All four close at the end.
struct session_pair {
    os_socket_t ctrl[2] = {0, 0};
    os_socket_t data[2] = {0, 0};
    std::unique_ptr<ftp_session> ctx = std::make_unique<ftp_session>();
    explicit session_pair(int ctrl_timeout)
    {
        EXPECT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, ctrl), 1);
        EXPECT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, data), 1);
        net_sock_attach(&ctx->hdr.nc, ctrl[0], ctrl_timeout);
        net_sock_attach(&ctx->data.nc, data[0], 2000);
    }
    ~session_pair()
    {
        for (os_socket_t s : {ctrl[0], ctrl[1], data[0], data[1]})
            if (s != 0) os_socket_exit(s);
    }
    session_pair(const session_pair&) = delete;
    session_pair& operator=(const session_pair&) = delete;
};

}  // namespace

// When the client drops its control connection during a transfer, the watch
// stops, but its record stays with the session: the transfer's end
// (cmd_event_del) is what releases it, so it is neither leaked nor freed twice.
TEST(FtpAborWatch, ClosedControlLeavesTheRecordToTheSession)
{
    ASSERT_EQ(sock_env_init(), 0);
    session_pair p(2000);
    os_socket_t* ctrl = p.ctrl;
    ftp_session* ctx = p.ctx.get();

    ASSERT_EQ(cmd_event_add(ctx), 0);
    sock_event_ctx* rec = ctx->abor.ectx;
    ASSERT_NE(rec, nullptr);

    // anything but ABOR is answered and dropped
    const char noop[] = "NOOP\r\n";
    ASSERT_EQ(os_socket_send(ctrl[1], noop, sizeof(noop) - 1), static_cast<int>(sizeof(noop) - 1));
    EXPECT_EQ(read_some(ctrl[1], 21), "500 Unknown command\r\n");
    EXPECT_EQ(ftp_abort_get(ctx), 0);

    // the client goes away; wait until the event thread has seen it
    std::atomic_ref<uint8_t> fresh(rec->fresh);
    fresh.store(1, std::memory_order_relaxed);
    os_socket_exit(ctrl[1]);
    ctrl[1] = 0;
    for (int i = 0; i < 500 && fresh.load(std::memory_order_relaxed) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fresh.load(std::memory_order_relaxed), 0);
    // the flag drops as the handler starts; give it time to return
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    EXPECT_EQ(ctx->abor.ectx, rec);
    cmd_event_del(ctx);
    EXPECT_EQ(ctx->abor.ectx, nullptr);
}

// A client that sends other lines during a transfer but reads none of the
// replies must not hold up the event thread: once its control connection is
// full the 500 is dropped at once, and ABOR is still seen.
TEST(FtpAborWatch, ClientThatReadsNoRepliesDoesNotHoldTheHandler)
{
    // a reply that waited for room would wait this long
    session_pair p(60000);
    os_socket_t* ctrl = p.ctrl;
    ftp_session* ctx = p.ctx.get();

    (void)os_socket_ctrl(ctrl[0], OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 4096);
    char junk[1024] = {};
    for (int i = 0; i < 100000 && os_socket_send(ctrl[0], junk, sizeof(junk)) > 0; i++) {
    }
    ASSERT_EQ(os_socket_wait(ctrl[0], OS_SOCKET_WAIT_WRITE, 0) & OS_SOCKET_WAIT_WRITE, 0);

    const char noop[] = "NOOP\r\n";
    ASSERT_EQ(os_socket_send(ctrl[1], noop, sizeof(noop) - 1), static_cast<int>(sizeof(noop) - 1));
    auto run = std::async(std::launch::async, [&] { return cmd_events_handle(ctrl[0], 1, ctx); });
    bool returned = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned)
        net_stop_set(&ctx->hdr.nc, 1);  // lets a waiting write give up
    EXPECT_TRUE(returned);
    EXPECT_EQ(run.get(), 0);

    const char abor[] = "ABOR\r\n";
    ASSERT_EQ(os_socket_send(ctrl[1], abor, sizeof(abor) - 1), static_cast<int>(sizeof(abor) - 1));
    EXPECT_EQ(cmd_events_handle(ctrl[0], 1, ctx), 0);
    EXPECT_EQ(ftp_abort_get(ctx), 1);
}

// Lines that a client sends in one go with the transfer's command wait in the
// read-ahead, where the poller does not see them: arming the watch takes
// them as the watch would, so a pipelined ABOR still stops the transfer.
TEST(FtpAborWatch, LinesReadAheadWithTheCommandAreWatched)
{
    ASSERT_EQ(sock_env_init(), 0);
    session_pair p(2000);
    os_socket_t* ctrl = p.ctrl;
    ftp_session* ctx = p.ctx.get();
    net_ahead_attach(&ctx->hdr.nc, &ctx->ctrl.ahead);

    const char lines[] = "RETR f\r\nNOOP\r\nABOR\r\n";
    ASSERT_EQ(os_socket_send(ctrl[1], lines, sizeof(lines) - 1), static_cast<int>(sizeof(lines) - 1));
    ASSERT_EQ(os_socket_wait(ctrl[0], OS_SOCKET_WAIT_READ, 2000), OS_SOCKET_WAIT_READ);
    char line[64];
    ASSERT_EQ(net_gets(&ctx->hdr.nc, line, sizeof(line)), 6);
    EXPECT_STREQ(line, "RETR f");
    ASSERT_GT(net_ahead_len(&ctx->hdr.nc), 0);

    ASSERT_EQ(cmd_event_add(ctx), 0);
    EXPECT_EQ(net_ahead_len(&ctx->hdr.nc), 0);
    EXPECT_EQ(ftp_abort_get(ctx), 1);
    EXPECT_EQ(read_some(ctrl[1], 21), "500 Unknown command\r\n");
    cmd_event_del(ctx);
}

namespace {

// The congestion control a TCP socket runs, by name.
std::string congestion_of(os_socket_t sock)
{
    char name[32] = {};
    socklen_t len = sizeof(name) - 1;
    if (getsockopt(os_socket_fd(sock), IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "?";
    return std::string(name, strnlen(name, len));
}

// An IPv4 loopback address with port.
os_ipaddr ipv4(const char* ip, uint16_t port)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, ip, OS_IPADDR_FAMILY_IPV4), 1);
    os_ipaddr_port_set(&a, port);
    return a;
}

// A TCP connection from `from` to a listener on 127.0.0.1; `server` is the
// accepted end, attached as the session's data connection.
struct tcp_data_conn {
    os_socket_t listener = 0, client = 0, server = 0;
    ftp_session ctx{};
    explicit tcp_data_conn(const char* from)
    {
        listener = os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4);
        os_ipaddr any = ipv4("127.0.0.1", 0), bound;
        os_ipaddr_clear(&bound);
        if (listener == 0 || !os_socket_bind(listener, &any) || !os_socket_listen(listener, 4) ||
            !os_socket_local(listener, &bound)) {
            ADD_FAILURE() << "no listener";
            return;
        }
        client = os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4);
        os_ipaddr src = ipv4(from, 0);
        if (client == 0 || !os_socket_bind(client, &src)) {
            ADD_FAILURE() << "cannot bind the client to " << from;
            return;
        }
        if (os_socket_connect(client, &bound) == 0) {
            EXPECT_EQ(os_socket_wait(client, OS_SOCKET_WAIT_WRITE, 5000), OS_SOCKET_WAIT_WRITE);
        }
        EXPECT_EQ(os_socket_wait(listener, OS_SOCKET_WAIT_READ, 5000), OS_SOCKET_WAIT_READ);
        server = os_socket_accept(listener, nullptr);
        EXPECT_NE(server, 0);
        net_sock_attach(&ctx.data.nc, server, 2000);
    }
    ~tcp_data_conn()
    {
        for (os_socket_t s : {listener, client, server})
            if (s != 0) os_socket_exit(s);
    }
    tcp_data_conn(const tcp_data_conn&) = delete;
    tcp_data_conn& operator=(const tcp_data_conn&) = delete;
};

}  // namespace

// Big downloads to a client on this host take the configured congestion
// control; a client elsewhere (here: another loopback address), an empty
// setting and a name the system does not know leave the system's own.
// Only the implicit-TLS listener's connections start TLS before the
// greeting, by the mark that listener gives them: a connection of the plain
// listener stays plain even on a port of the same number (the two listeners
// may sit on different addresses).
TEST(FtpSessionStart, ImplicitTlsFollowsTheListenersMark)
{
    const int saved_port = ftpd_conf.ftps_server_port;
    for (uint32_t mark : {0u, FTP_CONN_IMPLICIT_TLS}) {
        SCOPED_TRACE(mark);
        tcp_data_conn c("127.0.0.1");
        os_ipaddr local;
        os_ipaddr_clear(&local);
        ASSERT_EQ(os_socket_local(c.server, &local), 1);
        ftpd_conf.ftps_server_port = os_ipaddr_port(&local);
        c.ctx.data.nc = net{};
        net_sock_attach(&c.ctx.hdr.nc, c.server, 2000);
        c.ctx.hdr.mark = mark;
        const bool tls = mark == FTP_CONN_IMPLICIT_TLS;
        // without a TLS configuration the handshake cannot start: such a
        // session ends before its greeting
        EXPECT_EQ(ftpd_srv_init(&c.ctx), tls ? -1 : 0);
        EXPECT_EQ(c.ctx.tls.on, tls ? 1 : 0);
        EXPECT_EQ(c.ctx.tls.implicit, tls ? 1 : 0);
        os_free(c.ctx.local_addr);
        os_free(c.ctx.peer_addr);
        EXPECT_EQ(vfs_umount(c.ctx.mount), 0);
        net_ahead_attach(&c.ctx.hdr.nc, nullptr);
    }
    ftpd_conf.ftps_server_port = saved_port;
}

TEST(FtpDataCongestion, OnlyConnectionsWithinThisHostChange)
{
    std::string system_cc;
    {
        tcp_data_conn probe("127.0.0.1");
        ASSERT_NE(probe.server, 0);
        system_cc = congestion_of(probe.server);
    }
    // a name that differs from the system's, so that a change shows
    const char* other = system_cc == "reno" ? "cubic" : "reno";
    char* saved = ftpd_conf.local_data_congestion;
    struct restore {
        char* v;
        ~restore() { ftpd_conf.local_data_congestion = v; }
    } keep{saved};
    {
        tcp_data_conn c("127.0.0.1");
        ASSERT_NE(c.server, 0);
        if (!os_socket_ctrl(c.client, OS_SOCKET_CTRL_SET_TCP_CONGESTION, other)) {
            GTEST_SKIP() << other << " is not available to this user";
        }
        EXPECT_EQ(congestion_of(c.client), other);
    }
    struct {
        const char* from;
        const char* setting;
        std::string want;
    } cases[] = {
        {"127.0.0.1", other, other},
        {"127.0.0.2", other, system_cc},
        {"127.0.0.1", "", system_cc},
        {"127.0.0.1", nullptr, system_cc},
        {"127.0.0.1", "no-such-algorithm", system_cc},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.from) + " " + (t.setting ? t.setting : "(none)"));
        tcp_data_conn c(t.from);
        ASSERT_NE(c.server, 0);
        ftpd_conf.local_data_congestion = const_cast<char*>(t.setting);
        ftp_data_local_congestion(&c.ctx);
        EXPECT_EQ(congestion_of(c.server), t.want);
    }
}

// The arguments of PORT and EPRT: what each parser takes, with the host and
// port it hands out, and what it refuses whole.
TEST(FtpPortArgs, ParsedOrRefusedWhole)
{
    struct Case {
        bool eprt;
        const char* arg;
        const char* host;  // null: refused
        long port;
    } cases[] = {
        {false, "127,0,0,1,4,1", "127.0.0.1", 1025},
        {false, "10,1,2,3,255,255", "10.1.2.3", 65535},
        {false, "127,0,0,1,0,0", nullptr, 0},      // port 0
        {false, "127,0,0,1,4", nullptr, 0},        // five numbers
        {false, "127,0,0,1,4,1,1", nullptr, 0},    // seven
        {false, "127,0,0,1,4,256", nullptr, 0},
        {false, "127,0,,1,4,1", nullptr, 0},
        {false, "127, 0,0,1,4,1", nullptr, 0},
        {false, "127,0,0,1,4,1 ", nullptr, 0},
        {false, "127,0,0,-1,4,1", nullptr, 0},
        {false, "127,0,0,1,+4,1", nullptr, 0},
        {true, "|1|127.0.0.1|1025|", "127.0.0.1", 1025},
        {true, "|2|::1|65535|", "::1", 65535},
        {true, "|2|::1|0|", nullptr, 0},
        {true, "|2|::1|65536|", nullptr, 0},
        {true, "|2|::1||", nullptr, 0},
        {true, "|2|::1|80|x|", nullptr, 0},
        {true, "|2|::1|8 0|", nullptr, 0},
        {false, "", nullptr, 0},
        {true, "", nullptr, 0},
    };
    for (const Case& c : cases) {
        char host[256] = "unset";
        long port = -1;
        const bool ok = c.eprt ? ftp_eprt_parse(c.arg, host, sizeof host, &port)
                               : ftp_port_parse(c.arg, host, sizeof host, &port);
        ASSERT_EQ(ok, c.host != nullptr) << c.arg;
        if (ok) {
            EXPECT_STREQ(host, c.host) << c.arg;
            EXPECT_EQ(port, c.port) << c.arg;
        } else {
            EXPECT_EQ(port, -1) << c.arg;
        }
    }
    EXPECT_FALSE(ftp_port_parse(nullptr, nullptr, 0, nullptr));

    // an argument too long to be split is refused, never cut to a shorter one
    std::string zeros(250, '0');
    const std::string long_port = zeros + "127,0,0,1,4,1";
    char host[256];
    long port = -1;
    EXPECT_FALSE(ftp_port_parse(long_port.c_str(), host, sizeof host, &port));
    EXPECT_FALSE(ftp_eprt_parse(("|2|" + zeros + "|1025|").c_str(), host, sizeof host, &port));
    // a host that does not fit the caller's room is refused, not cut
    char small[9];
    EXPECT_FALSE(ftp_port_parse("127,0,0,1,4,1", small, sizeof small, &port));
    EXPECT_TRUE(ftp_port_parse("127,0,0,1,4,1", host, 10, &port));
}
