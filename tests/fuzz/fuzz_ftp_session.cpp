// A whole FTP session fed with the input as its client's bytes: the
// daemon's own command loop (ftpd_srv) reads them from a TCP connection on
// loopback, splits the lines and dispatches every command, and the replies
// are read back and checked line by line.
//
// The first input byte chooses the mode (the rest is what the client sends):
//   bit 0  the client logs in as anonymous first (a served root of its own,
//          made afresh for the input, so that uploads, deletes and renames
//          act on a real confined tree and every input starts alike);
//   bit 1  the control connection runs over IPv6 (EPRT/EPSV with ::1);
//   bit 2  anonymous sessions are read-only.
// The client's side serves data connections too: it connects once to the
// port of every passive reply, and listens on port 2000 of both loopback
// addresses for active ones (PORT 127,0,0,1,7,208; EPRT |2|::1|2000|); on
// each it sends a few lines and reads until the server closes.
// The process moves into a network namespace of its own at start, where
// only this target listens, so that an active connection to any other
// port is refused at once and none reaches a service of the host; the data
// time-outs are a few milliseconds, so that no input waits long.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz/fuzz_quiet.h"
#include "libftpd/ftpd.h"
#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_session.h"
#include "libnet/net.h"
#include "libpwd/libpwd.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    fprintf(stderr, "fuzz_ftp_session: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
    abort();
}

void must(bool ok, const char* what) {
    if (!ok) {
        perror(what);
        exit(1);
    }
}

// Loopback of a network namespace of this process's own, up.
void private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        perror("fuzz_ftp_session: unshare(CLONE_NEWNET) (the target needs root, to keep its data "
               "connections away from this host's services)");
        exit(1);
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    must(s >= 0, "socket");
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    must(ioctl(s, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    must(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS");
    close(s);
    // Thousands of connections a second, each leaving a port in TIME_WAIT
    // for a minute, would use up the local ports: in this namespace no
    // connection waits there.
    for (const auto& [key, value] : {std::pair{"/proc/sys/net/ipv4/tcp_max_tw_buckets", "0"},
                                     std::pair{"/proc/sys/net/ipv4/ip_local_port_range", "1024 65535"}}) {
        FILE* f = fopen(key, "w");
        must(f != nullptr && fputs(value, f) >= 0 && fclose(f) == 0, key);
    }
}

// The socket calls of the client's side, taken up again after a signal
// (libFuzzer's timer interrupts them).
ssize_t recv_r(int fd, void* buf, size_t len) {
    ssize_t n;
    while ((n = recv(fd, buf, len, 0)) < 0 && errno == EINTR) {}
    return n;
}

ssize_t send_r(int fd, const void* buf, size_t len) {
    ssize_t n;
    while ((n = send(fd, buf, len, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
    return n;
}

int accept_r(int l, int flags) {
    int fd;
    while ((fd = accept4(l, nullptr, nullptr, flags)) < 0 && errno == EINTR) {}
    return fd;
}

// An interrupted connect goes on by itself: its end is waited for.
bool connect_r(int fd, const sockaddr* sa, socklen_t len) {
    if (connect(fd, sa, len) == 0) return true;
    if (errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, 1000) < 0 && errno == EINTR) {}
    int err = 0;
    socklen_t el = sizeof err;
    return (p.revents & POLLOUT) != 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
}

void put(const std::string& path, std::string_view data) {
    FILE* f = fopen(path.c_str(), "w");
    must(f != nullptr, "fopen");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// The served tree: a few directories, files (one of them larger than a
// transfer block) and links, one of them out of the root.
void make_tree(const std::string& root) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    for (const char* d : {"", "/pub", "/pub/sub", "/upload", "/sp ace"})
        must(mkdir((root + d).c_str(), 0755) == 0, "mkdir");
    put(root + "/readme.txt", "hello\r\nworld\n");
    put(root + "/pub/big.bin", std::string(9000, 'x'));
    put(root + "/pub/sub/empty", "");
    must(symlink("pub", (root + "/link").c_str()) == 0, "symlink");
    must(symlink("../outside", (root + "/out").c_str()) == 0, "symlink");
}

void active_peer_start();

// The names and content of two files beside the served root: none may
// ever reach the client. Each holds a line feed or a carriage return, which
// no command line carries to a command: no name the client makes and
// nothing it has echoed can look like them (and a reply line with either
// inside fails check_replies).
constexpr std::string_view kOutsideNames[] = {"zl\noutside-7f3a", "zl\routside-7f3a"};
constexpr std::string_view kOutsideData = "zl\noutside content\n";

bool shows_outside(std::string_view got) {
    return got.find("zl\noutside") != std::string_view::npos || got.find("zl\routside") != std::string_view::npos;
}

// Set by a data connection that received either.
std::atomic<bool> g_outside_seen{false};

struct fixture {
    std::string base;
    std::string root;
};

fixture& the_fixture() {
    static fixture* f = [] {
        private_network();
        fuzz_quiet_log();
        auto* fx = new fixture;
        char tmpl[] = "/tmp/zlfuzzftp.XXXXXX";
        must(mkdtemp(tmpl) != nullptr, "mkdtemp");
        char canon[4096];
        must(realpath(tmpl, canon) != nullptr, "realpath");
        fx->base = canon;
        fx->root = fx->base + "/root";
        must(mkdir((fx->base + "/outside").c_str(), 0755) == 0, "mkdir");
        for (std::string_view name : kOutsideNames) put(fx->base + "/outside/" + std::string(name), kOutsideData);
        make_tree(fx->root);
        static std::string base = fx->base;
        atexit([] { std::filesystem::remove_all(base); });

        must(libftpd_init() == 0, "libftpd_init");
        ftpd_conf_fill_start_values();
        must(ftpd_conf_str_set(&ftpd_conf.root_dir, fx->root.c_str()) == 0, "root_dir");
        ftpd_conf.readonly = 0;
        ftpd_conf.login_timeout = 60000;
        ftpd_conf.idle_session_timeout = 0;
        ftpd_conf.command_spin_us = 0;
        ftpd_conf.ctrl_timeout = 100;
        ftpd_conf.read_timeout = 20;
        ftpd_conf.connect_timeout = 5;
        // a passive listener waits this long (ms) for a connection that
        // does not come: a second transfer on one PASV
        ftpd_conf.accept_timeout = 3;
        ftpd_conf.upload_bs = 4096;
        ftpd_conf.download_bs = 4096;
        ftpd_conf.upload_max_rate = 0;
        ftpd_conf.download_max_rate = 0;
        libpwd_conf pc{};
        pc.user = ftpd_conf.user;
        pc.passwd = ftpd_conf.passwd;
        pc.login_file = "";
        pc.login_fail_count = ftpd_conf.login_fail_count;
        pc.login_fail_wait_m = ftpd_conf.login_fail_wait_m;
        pc.users_file = "";
        must(libpwd_init(&pc) == 0, "libpwd_init");
        active_peer_start();
        return fx;
    }();
    return *f;
}

// A connected TCP pair on loopback: the server's end (non-blocking, as the
// daemon's accepted sockets are) and the client's. The listener goes at
// once, so that no later connection can reach it.
bool tcp_pair(bool v6, int* server, int* client) {
    const int fam = v6 ? AF_INET6 : AF_INET;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    int l = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0) return false;
    bool ok = bind(l, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(l, 1) == 0 &&
              getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    *client = ok ? socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && *client >= 0 && connect_r(*client, reinterpret_cast<sockaddr*>(&ss), len);
    *server = ok ? accept_r(l, SOCK_NONBLOCK | SOCK_CLOEXEC) : -1;
    close(l);
    if (*server < 0) {
        if (*client >= 0) close(*client);
        return false;
    }
    return true;
}

// --- the client's side of data connections ---------------------------------
//
// What the client sends on every data connection (an upload's content; a
// download's server never reads it).
constexpr std::string_view kUpload = "upload line 1\r\nline 2\n";

// One data connection from the client's side: sends kUpload, ends its
// sending and reads until the server closes (or a short while passed).
void data_serve(int fd) {
    timeval tv{0, 50 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)send_r(fd, kUpload.data(), kUpload.size());
    shutdown(fd, SHUT_WR);
    // what the server sent, with the room for a token cut in two by a read
    std::string got;
    char buf[16384];
    for (ssize_t n; (n = recv_r(fd, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
        if (shows_outside(got)) g_outside_seen = true;
        if (got.size() > 64) got.erase(0, got.size() - 64);
    }
    close(fd);
}

// The active side: the client listens on port kActivePort of both
// loopback addresses (PORT 127,0,0,1,7,208 and EPRT |2|::1|2000| reach it)
// and serves each connection in turn, on a thread of its own for the
// process's life.
constexpr int kActivePort = 2000;

int g_active_ls[2] = {-1, -1};
// connections taken or about to be taken and not served to their end yet
std::atomic<int> g_active_busy{0};

void active_peer_start() {
    int* ls = g_active_ls;
    for (int i = 0; i < 2; i++) {
        const bool v6 = i == 1;
        // non-blocking: a connection that went again after the poll leaves
        // no accept waiting
        ls[i] = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        must(ls[i] >= 0, "socket");
        int one = 1;
        setsockopt(ls[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (v6) {
            setsockopt(ls[i], IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(kActivePort);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(kActivePort);
            len = sizeof *a;
        }
        if (bind(ls[i], reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(ls[i], 8) != 0) {
            // a namespace without IPv6 loopback has the IPv4 side only
            must(v6, "bind the active peer");
            close(ls[i]);
            ls[i] = -1;
        }
    }
    std::thread([ls] {
        for (;;) {
            pollfd p[2] = {{ls[0], POLLIN, 0}, {ls[1], POLLIN, 0}};
            if (poll(p, 2, -1) <= 0) continue;
            for (const pollfd& q : p)
                if (q.fd >= 0 && (q.revents & POLLIN) != 0) {
                    // counted before the connection leaves the backlog
                    g_active_busy++;
                    int fd = accept_r(q.fd, SOCK_CLOEXEC);
                    if (fd >= 0) data_serve(fd);
                    g_active_busy--;
                }
        }
    }).detach();
}

// Waits (a little) until the active side has served every connection the
// session made, so that what they carried counts for this input.
void active_peer_settle() {
    for (int i = 0; i < 500; i++) {
        pollfd p[2] = {{g_active_ls[0], POLLIN, 0}, {g_active_ls[1], POLLIN, 0}};
        const bool pending = poll(p, 2, 0) > 0;
        if (!pending && g_active_busy.load() == 0) return;
        usleep(1000);
    }
}

// The passive side: the port of a 227 or 229 reply line, or 0.
int passive_port(std::string_view line) {
    unsigned q[6];
    if (line.substr(0, 4) == "227 ") {
        size_t open = line.find('(');
        if (open == std::string_view::npos) return 0;
        std::string rest(line.substr(open + 1));
        if (sscanf(rest.c_str(), "%u,%u,%u,%u,%u,%u", &q[0], &q[1], &q[2], &q[3], &q[4], &q[5]) != 6) return 0;
        return static_cast<int>((q[4] & 0xff) * 256 + (q[5] & 0xff));
    }
    if (line.substr(0, 4) == "229 ") {
        size_t at = line.find("(|||");
        if (at == std::string_view::npos) return 0;
        return atoi(std::string(line.substr(at + 4)).c_str());
    }
    return 0;
}

// Connects to a passive listener of the session (which takes one
// connection), on its own thread.
std::thread passive_connect(bool v6, int port) {
    return std::thread([v6, port] {
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(static_cast<uint16_t>(port));
            len = sizeof *a;
        }
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (!connect_r(fd, reinterpret_cast<sockaddr*>(&ss), len)) {
            close(fd);
            return;
        }
        data_serve(fd);
    });
}

// Every reply line is "ddd text" or "ddd-text" (a multi-line reply's
// first line) or, inside a multi-line reply, any text; each ends with CR LF
// and holds no other CR or LF, NUL or line longer than a reply may be.
void check_replies(std::string_view out) {
    bool inner = false;
    int open_code = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t eol = out.find("\r\n", at);
        if (eol == std::string_view::npos) fail("reply without CR LF", out.substr(at));
        std::string_view line = out.substr(at, eol - at);
        at = eol + 2;
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            fail("CR, LF or NUL inside a reply line", line);
        if (line.size() > FTP_TEXT_SIZE) fail("reply line too long", line.substr(0, 80));
        const bool coded = line.size() >= 4 && line[0] >= '1' && line[0] <= '6' && isdigit(line[1]) &&
                           isdigit(line[2]) && (line[3] == ' ' || line[3] == '-');
        const int code = coded ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : 0;
        if (inner) {
            if (coded && line[3] == ' ' && code == open_code) inner = false;
            continue;
        }
        if (!coded) fail("reply line without its code", line);
        if (line[3] == '-') {
            inner = true;
            open_code = code;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fixture& fx = the_fixture();
    const uint8_t mode = data[0];
    const bool login = (mode & 1) != 0;
    const bool v6 = (mode & 2) != 0;
    ftpd_conf.anon_readonly = (mode & 4) != 0 ? 1 : 0;

    std::string in;
    if (login) {
        make_tree(fx.root);
        in = "USER anonymous\r\nPASS guest@\r\n";
    }
    in.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    int server = -1, client = -1;
    if (!tcp_pair(v6, &server, &client)) {
        // a namespace without IPv6 loopback serves the IPv4 runs only
        if (v6) return 0;
        fail("no loopback connection", strerror(errno));
    }
    // The replies are read while the session runs, so that no reply waits
    // for room; each passive reply gets one connection, as a client would
    // make. The client's bytes go first, then the end of its sending.
    std::string replies;
    std::thread reader([client, v6, &replies] {
        std::vector<std::thread> data;
        char buf[16384];
        size_t scanned = 0;
        for (;;) {
            ssize_t n = recv_r(client, buf, sizeof buf);
            if (n <= 0) break;
            replies.append(buf, static_cast<size_t>(n));
            for (size_t eol; (eol = replies.find("\r\n", scanned)) != std::string::npos; scanned = eol + 2) {
                const int port = passive_port(std::string_view(replies).substr(scanned, eol - scanned));
                if (port > 0 && data.size() < 64) data.push_back(passive_connect(v6, port));
            }
        }
        for (std::thread& t : data) t.join();
    });
    for (size_t off = 0; off < in.size();) {
        ssize_t n = send_r(client, in.data() + off, in.size() - off);
        if (n <= 0) break;  // the session may end before it has read all
        off += static_cast<size_t>(n);
    }
    shutdown(client, SHUT_WR);

    auto ctx = std::make_unique<ftp_session>();
    net_sock_attach(&ctx->hdr.nc, static_cast<int64_t>(server) + 1, ftpd_conf.ctrl_timeout);
    ftpd_srv(ctx.get());
    (void)net_close(&ctx->hdr.nc);
    reader.join();
    close(client);
    active_peer_settle();

    // ZELD_FUZZ_SHOW=1 shows the replies of the inputs run (to read a crash's)
    static const bool show = getenv("ZELD_FUZZ_SHOW") != nullptr;
    if (show) fprintf(stderr, "%s", replies.c_str());
    if (g_outside_seen.exchange(false)) fail("a data connection carried what lies outside the root", replies);
    if (replies.compare(0, 4, "220 ") != 0) fail("no greeting", replies.substr(0, 80));
    if (login && replies.find("\r\n230 ") == std::string::npos) fail("the harness's login failed", replies);
    check_replies(replies);
    return 0;
}
