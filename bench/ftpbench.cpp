// ftpbench: a small FTP client for the benchmark in bench/run.sh.
//
// It speaks just enough FTP (USER/PASS, TYPE I, PASV, RETR, STOR, LIST,
// NOOP, QUIT, and AUTH TLS through OpenSSL for the handshake mode) over raw
// sockets to drive a server hard without becoming the bottleneck itself. Every socket operation has a time-out, so a server that
// stops answering fails the run instead of hanging it. Each mode prints one
// line of key=value pairs on stdout ("ok=1 ..." or "ok=0 error=...") and
// exits 0 on success, 1 on failure.
//
// Not part of zeld's build or its tests: bench/run.sh compiles it on its own
// (with OpenSSL's libssl).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so a clock adjustment in mid-run
// cannot distort a measured interval.
double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Options {
    std::string host = "127.0.0.1";
    int port = 21;
    std::string user = "anonymous";
    std::string pass = "bench@";
    int timeout_ms = 15000;  // every connect, send and receive
};

// main fills this from the command line before a mode starts its threads. From then on it is only
// read, which is why the client threads use it without a lock.
Options g_opt;

// Owns one descriptor; move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is set to -1, so only one of the two objects closes the descriptor.
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept
    {
        // Without this test a self-move would close the very descriptor that is to be kept.
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Forgetting the number makes a second reset harmless. Closing it twice could hit a
        // descriptor that another thread has been given in the meantime.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Call it straight after the failing call, because a later library call may overwrite errno.
std::string errno_text(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Connects to host:port within the time-out and leaves the socket blocking
// with send and receive time-outs set. On failure returns an invalid Fd and
// sets err. The send time-out, set first, also bounds the blocking connect
// on this system: four calls a connection, so that the client's own cost
// stays small beside the server's in the many-connection scenarios.
Fd tcp_connect(const std::string &host, int port, std::string &err)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes only a numeric dotted IPv4 address. A name such as localhost is not resolved
    // and ends here as a bad address.
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        err = "bad address " + host;
        return Fd();
    }
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        err = errno_text("socket");
        return Fd();
    }
    // Splits milliseconds into whole seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval tv{g_opt.timeout_ms / 1000, (g_opt.timeout_ms % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        // A blocking connect that outlasts the send time-out fails with EINPROGRESS, whose own
        // text would mislead, so it is reported as a time-out.
        err = errno == EINPROGRESS || errno == EAGAIN ? "connect: timed out" : errno_text("connect");
        return Fd();
    }
    return fd;
}

// Loops because send may take only part of the buffer; p and n move on by what was accepted. With
// n = 0 it succeeds without a system call.
bool send_all(int fd, const char *p, size_t n, std::string &err)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error. Otherwise SIGPIPE
        // would end the whole process before it printed its result line.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            err = (errno == EAGAIN || errno == EWOULDBLOCK) ? "send: timed out" : errno_text("send");
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One control connection: commands out, replies (single or multi-line) in.
class Ctrl {
public:
    std::string err;     // what went wrong last
    // The lines of a multi-line reply are joined with newlines and keep their codes. pasv() parses
    // the address from here and fail_code() quotes it in errors.
    std::string last;    // text of the last reply

    bool open()
    {
        fd_ = tcp_connect(g_opt.host, g_opt.port, err);
        if (!fd_.valid())
            return false;
        // Commands are tiny and each waits for an answer. Without this option the kernel could
        // hold a small segment back until earlier data is acknowledged, and that delay would count
        // as server time.
        int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The greeting must be read before the first command, or each later reply would be matched
        // to the wrong command.
        int code = reply();
        if (code != 220)
            return fail_code("banner", code);
        return true;
    }

    bool login()
    {
        int code = cmd("USER " + g_opt.user);
        // 230 straight after USER means that the server wants no password; 331 asks for one. Other
        // codes are failures.
        if (code == 230)
            return true;
        if (code != 331)
            return fail_code("USER", code);
        code = cmd("PASS " + g_opt.pass);
        if (code != 230)
            return fail_code("PASS", code);
        return true;
    }

    bool connect_login() { return open() && login(); }

    bool type_i()
    {
        int code = cmd("TYPE I");
        // fail_code() returns false, so the right side both records the error and supplies the
        // result.
        return code == 200 || fail_code("TYPE I", code);
    }

    bool noop()
    {
        int code = cmd("NOOP");
        return code == 200 || fail_code("NOOP", code);
    }

    // QUIT, its 221, then the server's close: the server ends the
    // connection first, so the client side leaves no TIME_WAIT behind.
    bool quit()
    {
        int code = cmd("QUIT");
        if (code != 221)
            return fail_code("QUIT", code);
        char b[256];
        for (;;) {
            ssize_t r = recv_some(b, sizeof b);
            if (r == 0)
                break;
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                break;  // a reset or a time-out after 221 is not a failed session
        }
        close();
        return true;
    }

    // AUTH TLS, its 234, then a full TLS handshake on the control
    // connection; every later command and reply goes through it.
    bool auth_tls(SSL_CTX *ctx)
    {
        int code = cmd("AUTH TLS");
        if (code != 234)
            return fail_code("AUTH TLS", code);
        tls_ = SSL_new(ctx);
        if (tls_ == nullptr || SSL_set_fd(tls_, fd_.get()) != 1) {
            err = "SSL_new failed";
            return false;
        }
        int r = SSL_connect(tls_);
        if (r != 1) {
            err = "TLS handshake: " + tls_error(r);
            return false;
        }
        return true;
    }

    // "TLSv1.3/TLS_AES_256_GCM_SHA384/X25519" of the control connection:
    // version, suite and the group of the key exchange.
    std::string tls_params() const
    {
        if (tls_ == nullptr)
            return "";
        int nid = SSL_get_negotiated_group(tls_);
        const char *group = nid != NID_undef ? OBJ_nid2sn(nid & ~TLSEXT_nid_unknown) : nullptr;
        return std::string(SSL_get_version(tls_)) + "/" + SSL_get_cipher_name(tls_) + "/" +
               (group != nullptr ? group : "-");
    }

    bool send_line(const std::string &line)
    {
        std::string s = line + "\r\n";
        if (tls_ == nullptr)
            return send_all(fd_.get(), s.data(), s.size(), err);
        int w = SSL_write(tls_, s.data(), static_cast<int>(s.size()));
        if (w != static_cast<int>(s.size())) {
            err = "TLS write: " + tls_error(w);
            return false;
        }
        return true;
    }

    // Reads one whole reply; returns its code, or -1 (err set).
    int reply()
    {
        last.clear();
        std::string line;
        if (!read_line(line))
            return -1;
        // The size test comes first and keeps the three index reads within the line.
        if (line.size() < 3 || !isdigit(line[0]) || !isdigit(line[1]) || !isdigit(line[2])) {
            err = "bad reply: " + line;
            return -1;
        }
        int code = std::atoi(line.substr(0, 3).c_str());
        last = line;
        // A dash after the code opens a multi-line reply. After "220-Welcome" lines are collected
        // until one starts with "220 "; lines in between may start with anything, including other
        // digits or "220-".
        if (line.size() > 3 && line[3] == '-') {
            std::string end = line.substr(0, 3) + " ";
            for (;;) {
                if (!read_line(line))
                    return -1;
                last += "\n" + line;
                // A line shorter than four characters simply compares unequal, so it needs no
                // length check.
                if (line.compare(0, 4, end) == 0)
                    break;
            }
        }
        return code;
    }

    // Returns -1 both when sending fails and when no valid reply comes; err then holds the reason,
    // to which fail_code() adds the command.
    int cmd(const std::string &line)
    {
        if (!send_line(line))
            return -1;
        return reply();
    }

    // PASV, then a data connection to the address it names.
    Fd pasv()
    {
        int code = cmd("PASV");
        if (code != 227) {
            fail_code("PASV", code);
            return Fd();
        }
        size_t lp = last.find('(');
        unsigned h[4], p[2];
        if (lp == std::string::npos ||
            std::sscanf(last.c_str() + lp, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6) {
            err = "PASV: cannot parse " + last;
            return Fd();
        }
        // Data connections go only to this machine. A server that announces any address outside
        // 127.x.x.x fails here, even when the control connection works.
        if (h[0] != 127) {
            err = "PASV: not a loopback address: " + last;
            return Fd();
        }
        std::string addr = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
                           std::to_string(h[3]);
        Fd d = tcp_connect(addr, static_cast<int>(p[0] * 256 + p[1]), err);
        // The prefix tells a failed data connection from a failed control connection, as both
        // report through tcp_connect().
        if (!d.valid())
            err = "data " + err;
        return d;
    }

    // PASV + a command whose data the server sends (RETR, LIST); counts the
    // bytes and, when lines is given, the lines.
    bool fetch(const std::string &command, uint64_t &bytes, uint64_t *lines = nullptr)
    {
        // The data connection is made before the command is sent. On each early return below, the
        // destructor of d closes it.
        Fd d = pasv();
        if (!d.valid())
            return false;
        int code = cmd(command);
        if (code != 150 && code != 125)
            return fail_code(command, code);
        // One buffer of 1 MiB per thread, allocated on first use and kept, so parallel clients
        // share nothing and small files do not pay for an allocation each.
        static thread_local std::vector<char> buf(1 << 20);
        // Starts from zero whatever the caller passed in; mode_big hands over a variable that
        // already holds its size argument.
        bytes = 0;
        uint64_t nl = 0;
        for (;;) {
            ssize_t r = ::recv(d.get(), buf.data(), buf.size(), 0);
            // The transfer has no length of its own: the end of the data is the server closing the
            // data connection.
            if (r == 0)
                break;
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                err = (errno == EAGAIN || errno == EWOULDBLOCK) ? "data recv: timed out" : errno_text("data recv");
                return false;
            }
            bytes += static_cast<uint64_t>(r);
            // Counting scans each byte again, so it is done only on request, for listings. A last
            // line without a newline is not counted.
            if (lines)
                nl += static_cast<uint64_t>(std::count(buf.data(), buf.data() + r, '\n'));
        }
        d.reset();
        if (lines)
            *lines = nl;
        // The closing reply confirms the transfer and must be read even though all data has
        // arrived; left unread, it would be taken as the answer to the next command.
        code = reply();
        if (code != 226 && code != 250)
            return fail_code(command + " (end)", code);
        return true;
    }

    // PASV + STOR of size bytes from memory.
    bool store(const std::string &path, uint64_t size)
    {
        Fd d = pasv();
        if (!d.valid())
            return false;
        int code = cmd("STOR " + path);
        if (code != 150 && code != 125)
            return fail_code("STOR", code);
        // Filled once per thread with varying bytes and then reused, so the content of an upload
        // repeats every 1 MiB.
        static thread_local std::vector<char> buf = [] {
            std::vector<char> b(1 << 20);
            for (size_t i = 0; i < b.size(); ++i)
                b[i] = static_cast<char>((i * 2654435761u) >> 13);
            return b;
        }();
        uint64_t left = size;
        while (left > 0) {
            // Cuts the upload into buffer-sized pieces: 2500000 bytes go out as 1048576, 1048576
            // and 402848.
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            if (!send_all(d.get(), buf.data(), n, err)) {
                err = "data " + err;
                return false;
            }
            left -= n;
        }
        // Closing the connection is what tells the server that the file is complete. Without it
        // the server would wait for more data and the reply below would time out.
        d.reset();
        code = reply();
        if (code != 226 && code != 250)
            return fail_code("STOR (end)", code);
        return true;
    }

    int raw_fd() const { return fd_.get(); }
    void close()
    {
        if (tls_ != nullptr)
            SSL_free(tls_);
        tls_ = nullptr;
        fd_.reset();
    }

    Ctrl() = default;
    Ctrl(Ctrl &&o) noexcept : err(std::move(o.err)), last(std::move(o.last)), fd_(std::move(o.fd_)),
                              in_(std::move(o.in_)), tls_(o.tls_) { o.tls_ = nullptr; }
    Ctrl(const Ctrl &) = delete;
    Ctrl &operator=(const Ctrl &) = delete;
    ~Ctrl() { close(); }

private:
    Fd fd_;
    std::string in_;
    SSL *tls_ = nullptr;

    // What the last TLS call that returned r left: the library's reason, or
    // the system error, or the peer's close.
    std::string tls_error(int r)
    {
        int e = SSL_get_error(tls_, r);
        unsigned long q = ERR_get_error();
        ERR_clear_error();
        if (q != 0) {
            char b[256];
            ERR_error_string_n(q, b, sizeof b);
            return b;
        }
        if (e == SSL_ERROR_ZERO_RETURN)
            return "closed by server";
        if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return errno == EAGAIN || errno == EWOULDBLOCK ? "timed out"
                   : errno != 0                           ? std::strerror(errno)
                                                          : "connection closed by server";
        return "error " + std::to_string(e);
    }

    // The next bytes of the control connection (through TLS once it is on).
    ssize_t recv_some(char *b, size_t n)
    {
        if (tls_ == nullptr)
            return ::recv(fd_.get(), b, n, 0);
        errno = 0;
        int r = SSL_read(tls_, b, static_cast<int>(n));
        if (r > 0)
            return r;
        int e = SSL_get_error(tls_, r);
        if (e == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (e == SSL_ERROR_SYSCALL && errno == 0)
            return 0;  // the connection closed without close_notify
        err = "TLS read: " + tls_error(r);
        errno = EPROTO;
        return -1;
    }

    // Sets err and returns false for direct use in a return statement. With a real code the reply
    // text is quoted, as in "RETR x: 550 ..."; with -1 the reason already in err is kept behind
    // the name, as in "USER: reply: timed out".
    bool fail_code(const std::string &what, int code)
    {
        if (code >= 0)
            err = what + ": " + last;
        else if (err.empty())
            err = what + ": no reply";
        else
            err = what + ": " + err;
        return false;
    }

    bool read_line(std::string &line)
    {
        for (;;) {
            size_t nl = in_.find('\n');
            if (nl != std::string::npos) {
                line.assign(in_, 0, nl);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                in_.erase(0, nl + 1);
                return true;
            }
            if (in_.size() > 65536) {
                err = "reply line too long";
                return false;
            }
            char b[4096];
            ssize_t r = recv_some(b, sizeof b);
            if (r == 0) {
                err = "connection closed by server";
                return false;
            }
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EPROTO)
                    err = (errno == EAGAIN || errno == EWOULDBLOCK) ? "reply: timed out" : errno_text("recv");
                return false;
            }
            in_.append(b, static_cast<size_t>(r));
        }
    }
};

// The text of extra goes in unchanged before error=, so it must bring its own trailing space, as
// "done=3 " does.
void print_fail(const std::string &err, const std::string &extra = "")
{
    std::string e = err;
    // Multi-line replies carry newlines into err, and the result has to stay on one line.
    std::replace(e.begin(), e.end(), '\n', ' ');
    std::printf("ok=0 %serror=%s\n", extra.c_str(), e.c_str());
}

// Raises the soft limit on open descriptors to the hard one, which needs no privilege. mode_hold
// needs a descriptor for each session it keeps open. If the call fails, the old limit stays and
// the run goes on.
void raise_nofile()
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// ---- memory of a process tree (the server and every descendant) ----

struct Mem {
    // Pss divides a shared page among the processes that map it, so it can be added up over a
    // tree. Rss counts the page in full for each process, so its sum grows with every fork.
    uint64_t pss_kib = 0, rss_kib = 0;
    // Processes whose memory figures could be opened; mode_hold takes zero as "no such server".
    unsigned procs = 0;
};

// Works in two passes over /proc: first a map from parent to child for all processes, then a walk
// down from root. Processes come and go meanwhile, so one that cannot be opened is skipped and not
// treated as an error.
Mem tree_mem(int root)
{
    std::multimap<int, int> children;  // ppid -> pid
    if (DIR *d = ::opendir("/proc")) {
        while (dirent *e = ::readdir(d)) {
            int pid = std::atoi(e->d_name);
            // Entries that are not processes, such as "self", convert to 0 and are skipped.
            if (pid <= 0)
                continue;
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            FILE *f = std::fopen(path, "r");
            if (!f)
                continue;
            char buf[1024];
            size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            buf[n] = '\0';
            // The command name stands in parentheses and may itself hold spaces or parentheses, so
            // parsing starts after the last one. "42 (a) b) S 7" leaves " S 7", which is state S
            // and parent 7.
            const char *rp = std::strrchr(buf, ')');
            int ppid = 0;
            char state;
            if (rp && std::sscanf(rp + 1, " %c %d", &state, &ppid) == 2)
                children.emplace(ppid, pid);
        }
        ::closedir(d);
    }
    Mem m;
    std::vector<int> todo{root};
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        // Children are queued before the process itself is opened, so its descendants count even
        // if its own figures cannot be read.
        auto range = children.equal_range(pid);
        for (auto it = range.first; it != range.second; ++it)
            todo.push_back(it->second);
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
        FILE *f = std::fopen(path, "r");
        if (!f)
            continue;
        ++m.procs;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long v;
            // The colon in the pattern keeps out longer names such as "Pss_Anon:", which would
            // otherwise count pages twice.
            if (std::sscanf(line, "Pss: %llu kB", &v) == 1)
                m.pss_kib += v;
            else if (std::sscanf(line, "Rss: %llu kB", &v) == 1)
                m.rss_kib += v;
        }
        std::fclose(f);
    }
    return m;
}

// ---- modes ----

// One big download (size 0) or upload of size bytes, timed from PASV to the
// final reply.
int mode_big(const std::string &path, uint64_t size)
{
    Ctrl c;
    if (!c.connect_login() || !c.type_i()) {
        print_fail(c.err);
        return 1;
    }
    uint64_t bytes = size;
    auto t0 = Clock::now();
    if (!(size == 0 ? c.fetch("RETR " + path, bytes) : c.store(path, size))) {
        print_fail(c.err);
        return 1;
    }
    // Taken before quit(), so the end of the session does not count. The result of quit() is
    // ignored because the final reply has already confirmed the transfer.
    double s = seconds_since(t0);
    c.quit();
    // mbps is in millions of bytes a second: 500000000 bytes in 0.5 s print 1000.00.
    std::printf("ok=1 bytes=%llu secs=%.4f mbps=%.2f\n", static_cast<unsigned long long>(bytes), s, bytes / s / 1e6);
    return 0;
}

// One session, passes x count PASV+RETR of the files DIR/f00000,
// DIR/f00001, ... (each pass takes them all once), each of which must be
// exactly fsize bytes. Several passes make a run long enough that a moment's
// hold-up of the machine does not decide its rate.
int mode_small(const std::string &dir, int count, uint64_t fsize, int passes)
{
    Ctrl c;
    if (!c.connect_login() || !c.type_i()) {
        print_fail(c.err);
        return 1;
    }
    auto t0 = Clock::now();
    const int total = count * passes;
    for (int i = 0; i < total; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%05d", i % count);
        uint64_t bytes = 0;
        if (!c.fetch("RETR " + dir + name, bytes)) {
            print_fail(c.err, "done=" + std::to_string(i) + " ");
            return 1;
        }
        if (bytes != fsize) {
            print_fail("short file: " + std::to_string(bytes) + " bytes", "done=" + std::to_string(i) + " ");
            return 1;
        }
    }
    double s = seconds_since(t0);
    c.quit();
    std::printf("ok=1 done=%d secs=%.4f ops=%.2f\n", total, s, total / s);
    return 0;
}

int mode_list(const std::string &dir, uint64_t expect)
{
    Ctrl c;
    if (!c.connect_login() || !c.type_i()) {
        print_fail(c.err);
        return 1;
    }
    uint64_t bytes = 0, lines = 0;
    auto t0 = Clock::now();
    if (!c.fetch("LIST " + dir, bytes, &lines)) {
        print_fail(c.err);
        return 1;
    }
    double s = seconds_since(t0);
    c.quit();
    // Only too few lines are an error, since a listing may hold more than the files the caller
    // counted.
    if (lines < expect) {
        print_fail("listed " + std::to_string(lines) + " lines, expected " + std::to_string(expect));
        return 1;
    }
    std::printf("ok=1 lines=%llu bytes=%llu secs=%.4f\n", static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(bytes), s);
    return 0;
}

double percentile(std::vector<double> v, double q);

// One session, reps x PASV+MLSD DIR; the median time of one MLSD.
int mode_mlsd(const std::string &dir, uint64_t expect, int reps)
{
    Ctrl c;
    if (!c.connect_login() || !c.type_i()) {
        print_fail(c.err);
        return 1;
    }
    std::vector<double> secs;
    uint64_t bytes = 0, lines = 0;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        if (!c.fetch("MLSD " + dir, bytes, &lines)) {
            print_fail(c.err);
            return 1;
        }
        secs.push_back(seconds_since(t0));
        if (lines < expect) {
            print_fail("listed " + std::to_string(lines) + " lines, expected " + std::to_string(expect));
            return 1;
        }
    }
    c.quit();
    std::printf("ok=1 lines=%llu bytes=%llu secs=%.6f min=%.6f\n", static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(bytes), percentile(secs, 0.5),
                *std::min_element(secs.begin(), secs.end()));
    return 0;
}

// Picks the nearest rank and does not interpolate. With 5 values, q = 0.50 gives 0.5 * 4 + 0.5 =
// 2.5, so index 2, the middle one; q = 0.99 gives 4.46, so index 4, the largest. The vector is
// passed by value because it is sorted here.
double percentile(std::vector<double> v, double q)
{
    // Also needed for the arithmetic below, where size() - 1 would wrap around for an empty
    // vector.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Error texts of failed sessions, the first few of each kind.
class ErrorLog {
public:
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Cutting at 80 characters merges messages that differ only further on and keeps the
        // summary short.
        ++counts_[e.substr(0, 80)];
    }
    std::string summary()
    {
        std::lock_guard<std::mutex> lk(mu_);
        std::string s;
        int shown = 0;
        for (auto &[e, n] : counts_) {
            // The map is ordered by text, so the three kinds shown are the first in that order,
            // not the most frequent.
            if (shown++ == 3)
                break;
            if (!s.empty())
                s += " | ";
            s += std::to_string(n) + "x " + e;
        }
        // The summary becomes a single value in a line of key=value pairs, where a space would end
        // it: "3x USER: reply" becomes "3x_USER:_reply".
        std::replace(s.begin(), s.end(), ' ', '_');
        return s;
    }

private:
    std::mutex mu_;
    std::map<std::string, unsigned> counts_;
};

// Processor time (user and system) of this process, every thread, seconds.
double self_cpu_seconds()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// nthreads clients, each repeating connect, login, TYPE I, PASV+LIST,
// PASV+RETR, QUIT until duration seconds have passed.
int mode_concurrent(int nthreads, double duration, const std::string &listdir, const std::string &file, uint64_t fsize)
{
    std::vector<std::vector<double>> lat(static_cast<size_t>(nthreads));
    std::atomic<uint64_t> failed{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    ErrorLog errors;
    Clock::time_point t0, deadline;
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; ++t) {
        threads.emplace_back([&, t] {
            ready++;
            while (!go.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto &mine = lat[static_cast<size_t>(t)];
            while (Clock::now() < deadline) {
                auto s0 = Clock::now();
                Ctrl c;
                uint64_t bytes = 0, lines = 0;
                bool ok = c.connect_login() && c.type_i() && c.fetch("LIST " + listdir, bytes, &lines) &&
                          c.fetch("RETR " + file, bytes) && c.quit();
                if (ok && bytes != fsize) {
                    ok = false;
                    c.err = "short file";
                }
                if (ok) {
                    mine.push_back(seconds_since(s0) * 1000.0);
                } else {
                    failed++;
                    errors.add(c.err);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }
    while (ready.load() < nthreads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpu0 = self_cpu_seconds();
    t0 = Clock::now();
    deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    go = true;
    for (auto &th : threads)
        th.join();
    double s = seconds_since(t0);
    const double cpu = self_cpu_seconds() - cpu0;
    std::vector<double> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    std::string err = errors.summary();
    std::printf("ok=1 sessions=%zu failed=%llu secs=%.3f rate=%.2f p50_ms=%.2f p99_ms=%.2f client_cpu_pct=%.1f%s%s\n",
                all.size(), static_cast<unsigned long long>(failed.load()), s, all.size() / s,
                percentile(all, 0.50), percentile(all, 0.99), 100.0 * cpu / s, err.empty() ? "" : " errors=",
                err.c_str());
    return 0;
}

// Sequential connect, USER, PASS, QUIT for duration seconds.
int mode_login(double duration)
{
    uint64_t ok = 0, failed = 0;
    ErrorLog errors;
    auto t0 = Clock::now();
    while (seconds_since(t0) < duration) {
        Ctrl c;
        // A login counts only when QUIT was answered too, so the rate covers whole sessions.
        if (c.connect_login() && c.quit()) {
            ++ok;
        } else {
            ++failed;
            errors.add(c.err);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    double s = seconds_since(t0);
    std::string err = errors.summary();
    std::printf("ok=1 logins=%llu failed=%llu secs=%.3f rate=%.2f%s%s\n", static_cast<unsigned long long>(ok),
                static_cast<unsigned long long>(failed), s, ok / s, err.empty() ? "" : " errors=", err.c_str());
    return 0;
}

// Processor time (user and system) of this process's ended and waited-for
// children, seconds.
double children_cpu_seconds()
{
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One client process of mode_tls_login: connect, AUTH TLS, USER, PASS, QUIT
// from `start` until `deadline`; writes "ok failed params errors" on `out`.
[[noreturn]] void tls_login_child(SSL_CTX *ctx, Clock::time_point start, Clock::time_point deadline, int out)
{
    uint64_t ok = 0, failed = 0;
    std::string params;
    ErrorLog errors;
    std::this_thread::sleep_until(start);
    while (Clock::now() < deadline) {
        Ctrl c;
        bool good = c.open() && c.auth_tls(ctx);
        std::string p = good ? c.tls_params() : "";
        good = good && c.login() && c.quit();
        if (good) {
            if (ok++ == 0)
                params = p;
        } else {
            failed++;
            errors.add(c.err);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string line = std::to_string(ok) + " " + std::to_string(failed) + " " + (params.empty() ? "-" : params) +
                       " " + errors.summary() + "\n";
    for (size_t at = 0; at < line.size();) {  // a pipe: one write of under PIPE_BUF bytes, unless cut
        ssize_t w = ::write(out, line.data() + at, line.size() - at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        at += static_cast<size_t>(w);
    }
    ::_exit(0);
}

// nprocs client processes (one session at a time each, in processes of
// their own so that the library's locks are not shared between them), each
// repeating connect, AUTH TLS with a full handshake (no session is offered
// again), USER, PASS, QUIT for duration seconds. `version` is "1.2", "1.3"
// or "any" (what both sides support); `groups` the key-exchange groups the
// client offers, first preferred (empty: the system's OpenSSL configuration
// decides). Prints the rate, the protocol, suite and group of a session
// and how busy the client processes were (their processor time over
// nprocs x run time).
int mode_tls_login(int nprocs, double duration, const std::string &version, const std::string &groups)
{
    if (nprocs < 1 || nprocs > 64 || duration <= 0 || duration > 600) {
        print_fail("processes must be 1..64 and seconds 0..600");
        return 1;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        print_fail("SSL_CTX_new failed");
        return 1;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the benchmark's self-signed certificate
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    int v = version == "1.2" ? TLS1_2_VERSION : version == "1.3" ? TLS1_3_VERSION : 0;
    if (version != "any" && v == 0) {
        print_fail("version must be 1.2, 1.3 or any");
        SSL_CTX_free(ctx);
        return 1;
    }
    SSL_CTX_set_min_proto_version(ctx, v != 0 ? v : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, v);
    if (!groups.empty() && SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
        print_fail("unknown groups " + groups);
        SSL_CTX_free(ctx);
        return 1;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        print_fail(errno_text("pipe"));
        SSL_CTX_free(ctx);
        return 1;
    }
    Fd rd(fds[0]), wr(fds[1]);
    double cpu0 = children_cpu_seconds();
    // Every process starts at the same moment, after all are forked.
    auto t0 = Clock::now() + std::chrono::milliseconds(100 + 2 * nprocs);
    auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    std::vector<pid_t> kids;
    std::fflush(stdout);
    for (int i = 0; i < nprocs; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            rd.reset();
            tls_login_child(ctx, t0, deadline, wr.get());
        }
        if (pid < 0) {
            print_fail(errno_text("fork"));
            break;
        }
        kids.push_back(pid);
    }
    wr.reset();
    std::string all;
    char b[4096];
    for (;;) {
        ssize_t r = ::read(rd.get(), b, sizeof b);
        if (r > 0) {
            all.append(b, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        break;  // every child has written and exited (or died)
    }
    for (pid_t pid : kids) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    double s = seconds_since(t0);
    double cpu = children_cpu_seconds() - cpu0;
    SSL_CTX_free(ctx);
    if (static_cast<int>(kids.size()) != nprocs)
        return 1;
    uint64_t ok = 0, failed = 0;
    int reported = 0;
    std::string params = "-", err;
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? all.size() : nl + 1;
        char p[256] = "", e[2048] = "";
        unsigned long long k_ok = 0, k_failed = 0;
        if (std::sscanf(line.c_str(), "%llu %llu %255s %2047s", &k_ok, &k_failed, p, e) < 3)
            continue;
        ++reported;
        ok += k_ok;
        failed += k_failed;
        if (params == "-")
            params = p;
        if (e[0] != '\0' && err.size() < 400)
            err += std::string(err.empty() ? "" : "_|_") + e;
    }
    if (reported != nprocs) {
        print_fail(std::to_string(nprocs - reported) + " of " + std::to_string(nprocs) +
                   " client processes reported nothing");
        return 1;
    }
    std::printf("ok=1 sessions=%llu failed=%llu secs=%.3f rate=%.2f client_cpu_pct=%.1f tls=%s%s%s\n",
                static_cast<unsigned long long>(ok), static_cast<unsigned long long>(failed), s,
                static_cast<double>(ok) / s, 100.0 * cpu / (s * nprocs), params.c_str(),
                err.empty() ? "" : " errors=", err.c_str());
    return 0;
}

// Opens n logged-in sessions (each after one RETR of file when given), lets
// them sit idle for settle seconds, measures the memory of the server's
// process tree against its memory before, then has every session answer a
// NOOP.
int mode_hold(int n, int server_pid, const std::string &file, uint64_t fsize, double settle)
{
    // Must be taken before the first session opens, since the growth per session is measured
    // against it.
    Mem base = tree_mem(server_pid);
    if (base.procs == 0) {
        print_fail("no such server process " + std::to_string(server_pid));
        return 1;
    }
    // Sized once, so the elements do not move while the openers work on them. A session stays open
    // for as long as its element lives.
    std::vector<Ctrl> sessions(static_cast<size_t>(n));
    ErrorLog errors;
    std::atomic<int> held{0}, failed{0};
    auto t0 = Clock::now();
    // A few openers at once, so that a server that forks per session is
    // not measured by how long a sequential login takes.
    constexpr int kOpeners = 4;
    std::vector<std::thread> openers;
    for (int t = 0; t < kOpeners; ++t) {
        openers.emplace_back([&, t] {
            int fail_run = 0;
            // Each opener takes every fourth session, so no two touch the same element: opener 1
            // has 1, 5, 9 and so on.
            for (size_t i = static_cast<size_t>(t); i < sessions.size(); i += kOpeners) {
                Ctrl &c = sessions[i];
                bool ok = c.connect_login();
                if (ok && !file.empty()) {
                    uint64_t bytes = 0;
                    ok = c.type_i() && c.fetch("RETR " + file, bytes);
                    if (ok && bytes != fsize) {
                        ok = false;
                        c.err = "short file";
                    }
                }
                if (ok) {
                    ++held;
                    fail_run = 0;
                } else {
                    ++failed;
                    errors.add(c.err);
                    // Marks the session as closed, so the NOOP and QUIT loops below pass over it.
                    c.close();
                    // Counts failures in a row for this opener only; a success resets it. Sessions
                    // skipped by the break count as neither held nor failed, so the two may add up
                    // to less than n.
                    if (++fail_run == 20)
                        break;  // the server takes no more
                }
            }
        });
    }
    for (auto &th : openers)
        th.join();
    double open_s = seconds_since(t0);
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    Mem m = tree_mem(server_pid);
    // Every held session answers a NOOP: all commands out, then the replies.
    int answered = 0;
    // Sending all commands before reading any reply makes the server handle the sessions at the
    // same time. A session whose send fails is closed and so left out of the reading loop.
    for (auto &c : sessions)
        if (c.raw_fd() >= 0 && !c.send_line("NOOP"))
            c.close();
    for (auto &c : sessions) {
        if (c.raw_fd() < 0)
            continue;
        if (c.reply() == 200)
            ++answered;
        else
            errors.add("NOOP: " + c.err);
    }
    for (auto &c : sessions)
        if (c.raw_fd() >= 0)
            c.send_line("QUIT");
    // Closes all connections without waiting for the answers to QUIT, as the measurement is over.
    sessions.clear();
    // Turns growth into a figure per held session: from 4000 KiB to 24000 KiB with 100 held gives
    // 200.0. With none held the factor is 0, which avoids a division by zero.
    double per = held > 0 ? 1.0 / held.load() : 0.0;
    std::string err = errors.summary();
    // Succeeds only if all n sessions were opened and all of them answered after the idle time.
    bool all = held == n && answered == n;
    // The subtraction is done in double because the tree may have shrunk; the unsigned difference
    // would wrap to a huge number.
    std::printf("ok=%d held=%d failed=%d noop_ok=%d open_secs=%.2f procs=%u pss_kib=%.1f rss_kib=%.1f "
                "base_pss_kib=%llu base_rss_kib=%llu%s%s\n",
                all ? 1 : 0, held.load(), failed.load(), answered, open_s, m.procs,
                (static_cast<double>(m.pss_kib) - static_cast<double>(base.pss_kib)) * per,
                (static_cast<double>(m.rss_kib) - static_cast<double>(base.rss_kib)) * per,
                static_cast<unsigned long long>(base.pss_kib), static_cast<unsigned long long>(base.rss_kib),
                err.empty() ? "" : " error=", err.c_str());
    return all ? 0 : 1;
}

// ---- many sessions: epoll, several source addresses, client processes ----

// One session of the mass mode: a non-blocking control connection driven
// by an epoll loop, and what of the current reply has come.
struct MassConn {
    int fd = -1;
    int stage = 0;         // 0 connecting, 1 greeting, 2 USER sent, 3 PASS sent, 4 held, 5 NOOP sent, 6 closed
    std::string in;        // bytes of the reply so far
};

// The code of the last line of a complete reply in `in` (and drops the
// reply), 0 while it is incomplete, -1 for a line that is no reply.
int mass_reply(std::string &in)
{
    size_t pos = 0;
    for (size_t nl; (nl = in.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string_view line(in.data() + pos, nl - pos);
        // the last line of a reply: three digits and a space
        if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == ' ') {
            int code = std::atoi(std::string(line.substr(0, 3)).c_str());
            in.erase(0, nl + 1);
            return code;
        }
    }
    return 0;
}

// One client process of the mass mode: holds `n` sessions from source
// address 127.0.0.`src0`.. (`per_src` sessions each), answering the
// parent's commands on `cmd` ('n': every session sends NOOP; 'c': wait
// until the server has closed every connection) with one line on `out`.
// The first line it writes tells how many sessions it holds.
[[noreturn]] void mass_child(int n, int src0, int per_src, int cmd, int out, double limit_s)
{
    std::vector<MassConn> conns(static_cast<size_t>(n));
    Fd ep(::epoll_create1(EPOLL_CLOEXEC));
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(g_opt.port));
    ::inet_pton(AF_INET, g_opt.host.c_str(), &dst.sin_addr);
    const std::string user = "USER " + g_opt.user + "\r\n", pass = "PASS " + g_opt.pass + "\r\n";
    ErrorLog errors;
    int next = 0, pending = 0, held = 0, failed = 0;
    constexpr int kInFlight = 128;  // logins under way at once
    auto fail = [&](MassConn &c, const std::string &why) {
        errors.add(why);
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
        c.stage = 6;
        --pending;
        ++failed;
    };
    auto start = [&](size_t i) {
        MassConn &c = conns[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ++pending;
        if (c.fd < 0)
            return fail(c, errno_text("socket"));
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(src0 + static_cast<int>(i) / per_src));
        if (::bind(c.fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0)
            return fail(c, errno_text("bind"));
        if (::connect(c.fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)
            return fail(c, errno_text("connect"));
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.fd, &ev);
        c.stage = 1;
    };
    auto say = [&](MassConn &c, const std::string &line) {
        if (::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            fail(c, errno_text("send"));
            return false;
        }
        return true;
    };
    // Runs the loop until done() or the time limit; false on time-out.
    std::vector<epoll_event> evs(1024);
    int noop_ok = 0, closed = 0;
    auto loop = [&](auto done) {
        auto t0 = Clock::now();
        while (!done()) {
            if (seconds_since(t0) > limit_s)
                return false;
            while (next < n && pending < kInFlight)
                start(static_cast<size_t>(next++));
            int k = ::epoll_wait(ep.get(), evs.data(), static_cast<int>(evs.size()), 100);
            for (int e = 0; e < k; ++e) {
                MassConn &c = conns[evs[static_cast<size_t>(e)].data.u64];
                if (c.fd < 0)
                    continue;
                char buf[4096];
                ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r <= 0) {
                    if (r < 0 && errno == EAGAIN)
                        continue;
                    // the server closed the connection
                    ::close(c.fd);
                    c.fd = -1;
                    if (c.stage >= 4) {
                        ++closed;
                    } else {
                        c.stage = 6;
                        errors.add(r == 0 ? "closed during login" : errno_text("recv"));
                        --pending;
                        ++failed;
                    }
                    continue;
                }
                c.in.append(buf, static_cast<size_t>(r));
                for (int code; (code = mass_reply(c.in)) != 0 && c.fd >= 0;) {
                    if (c.stage == 1 && code == 220) {
                        if (say(c, user))
                            c.stage = 2;
                    } else if (c.stage == 2 && code == 331) {
                        if (say(c, pass))
                            c.stage = 3;
                    } else if (c.stage == 3 && code == 230) {
                        c.stage = 4;
                        --pending;
                        ++held;
                    } else if (c.stage == 5 && code == 200) {
                        c.stage = 4;
                        ++noop_ok;
                    } else if (c.stage < 4) {
                        fail(c, "reply " + std::to_string(code) + " at login step " + std::to_string(c.stage));
                    } else {
                        errors.add("reply " + std::to_string(code) + " to NOOP");
                    }
                }
            }
        }
        return true;
    };
    auto report = [&](const std::string &line) {
        std::string l = line + "\n";
        if (::write(out, l.data(), l.size()) < 0)
            std::_Exit(1);
    };
    bool in_time = loop([&] { return next == n && pending == 0; });
    report("held=" + std::to_string(held) + " failed=" + std::to_string(failed) + (in_time ? "" : " timeout=1") +
           " error=" + errors.summary());
    char c;
    while (::read(cmd, &c, 1) == 1) {
        if (c == 'n') {
            int want = 0;
            noop_ok = 0;
            for (auto &s : conns)
                if (s.fd >= 0 && s.stage == 4 && say(s, "NOOP\r\n")) {
                    s.stage = 5;
                    ++want;
                }
            in_time = loop([&] { return noop_ok == want; });
            report("noop_ok=" + std::to_string(noop_ok) + (in_time ? "" : " timeout=1"));
        } else if (c == 'c') {
            in_time = loop([&] { return closed == held; });
            report("closed=" + std::to_string(closed) + (in_time ? "" : " timeout=1"));
        }
    }
    std::_Exit(0);
}

// A child of the mass mode, seen from the parent.
struct MassChild {
    pid_t pid = -1;
    Fd cmd, out;
    FILE *in = nullptr;
};

// The value of key=... in a child's line (0 when missing).
long mass_field(const std::string &line, const std::string &key)
{
    size_t p = line.find(key + "=");
    return p == std::string::npos ? 0 : std::atol(line.c_str() + p + key.size() + 1);
}

// Holds n logged-in sessions at once from source addresses 127.0.0.2 and
// up (at most per_src connections each: loopback has one range of
// ephemeral ports for each source address), in client processes of at
// most kPerChild sessions each (the open-file limit of one process), every
// one an epoll loop. Then measures the server's memory against before, has
// every session answer a NOOP (the time of the whole round), signals the
// server to stop and times until every connection was closed by the server
// and until its process ended.
int mode_mass(int n, int server_pid, double settle)
{
    Mem base = tree_mem(server_pid);
    if (base.procs == 0) {
        print_fail("no such server process " + std::to_string(server_pid));
        return 1;
    }
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    const int per_child = std::max(100, static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20)) - 200);
    constexpr int kPerSrc = 20000;
    const double limit_s = 120 + n * 0.002;
    std::vector<MassChild> kids;
    auto t0 = Clock::now();
    int next_src = 2;
    for (int first = 0; first < n; first += per_child) {
        int cnt = std::min(per_child, n - first);
        const int src0 = next_src;
        next_src += (cnt + kPerSrc - 1) / kPerSrc;
        if (next_src > 255) {
            print_fail("more sessions than 127.0.0.2-255 can open");
            return 1;
        }
        int cp[2], op[2];
        if (::pipe2(cp, O_CLOEXEC) != 0 || ::pipe2(op, O_CLOEXEC) != 0) {
            print_fail(errno_text("pipe"));
            return 1;
        }
        // every child has source addresses of its own
        pid_t pid = ::fork();
        if (pid < 0) {
            print_fail(errno_text("fork"));
            return 1;
        }
        if (pid == 0) {
            ::close(cp[1]);
            ::close(op[0]);
            // the pipes of the children before: theirs alone, or they never
            // see their end
            for (auto &k : kids) {
                ::close(k.cmd.get());
                ::close(k.out.get());
                ::close(::fileno(k.in));
            }
            mass_child(cnt, src0, kPerSrc, cp[0], op[1], limit_s);
        }
        ::close(cp[0]);
        ::close(op[1]);
        MassChild k;
        k.pid = pid;
        k.cmd = Fd(cp[1]);
        k.out = Fd(op[0]);
        k.in = ::fdopen(::dup(op[0]), "r");
        kids.push_back(std::move(k));
    }
    auto gather = [&](const char *key, std::string &errs) {
        long sum = 0;
        for (auto &k : kids) {
            char line[4096] = "";
            if (!std::fgets(line, sizeof line, k.in)) {
                errs += " a client process ended";
                continue;
            }
            std::string l(line);
            sum += mass_field(l, key);
            if (mass_field(l, "timeout"))
                errs += " time-out";
            size_t e = l.find("error=");
            if (e != std::string::npos && l.size() > e + 7)
                errs += " " + l.substr(e + 6, l.find_last_not_of("\n") - e - 5);
        }
        return sum;
    };
    auto order = [&](char c) {
        for (auto &k : kids)
            if (::write(k.cmd.get(), &c, 1) != 1)
                return false;
        return true;
    };
    std::string errs;
    long held = gather("held", errs);
    double open_s = seconds_since(t0);
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    Mem m = tree_mem(server_pid);
    auto t1 = Clock::now();
    long noop_ok = order('n') ? gather("noop_ok", errs) : 0;
    double noop_s = seconds_since(t1);
    // the stop: from the signal until the server closed every connection,
    // and until its process ended
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server_pid, 0));
    auto t2 = Clock::now();
    ::kill(server_pid, SIGTERM);
    long closed = order('c') ? gather("closed", errs) : 0;
    double closed_s = seconds_since(t2);
    double exit_s = -1;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit_s * 1000)) == 1)
            exit_s = seconds_since(t2);
        ::close(pidfd);
    }
    for (auto &k : kids) {
        k.cmd.reset();
        std::fclose(k.in);
        int st;
        ::waitpid(k.pid, &st, 0);
    }
    double per = held > 0 ? 1.0 / static_cast<double>(held) : 0.0;
    bool all = held == n && noop_ok == n && closed == n;
    std::replace(errs.begin(), errs.end(), '\n', ' ');
    std::printf("ok=%d held=%ld noop_ok=%ld closed=%ld procs=%zu open_secs=%.2f pss_kib=%.1f rss_kib=%.1f "
                "noop_ms=%.1f stop_closed_secs=%.3f stop_exit_secs=%.3f%s%s\n",
                all ? 1 : 0, held, noop_ok, closed, kids.size(), open_s,
                (static_cast<double>(m.pss_kib) - static_cast<double>(base.pss_kib)) * per,
                (static_cast<double>(m.rss_kib) - static_cast<double>(base.rss_kib)) * per, noop_s * 1000,
                closed_s, exit_s, errs.empty() ? "" : " error=", errs.c_str());
    return all ? 0 : 1;
}

[[noreturn]] void usage()
{
    std::fputs(
        "usage: ftpbench [-H host] [-P port] [-u user] [-p pass] [-t timeout_s] MODE ARGS\n"
        "  retr PATH                              one RETR, MB/s\n"
        "  stor PATH SIZE                         one STOR of SIZE bytes from memory, MB/s\n"
        "  small DIR COUNT FSIZE [PASSES]         one session, PASSES (1) x COUNT x PASV+RETR DIR/fNNNNN\n"
        "  list DIR EXPECT                        one LIST, seconds; at least EXPECT lines\n"
        "  mlsd DIR EXPECT REPS                   REPS x MLSD in one session, median seconds\n"
        "  concurrent N SECS LISTDIR FILE FSIZE   N parallel session loops\n"
        "  login SECS                             sequential logins\n"
        "  tls_login N SECS 1.2|1.3|any [GROUPS]  N processes looping connect, AUTH TLS, login, QUIT\n"
        "  hold N PID FILE|- FSIZE SETTLE         N idle sessions, memory of PID's tree\n"
        "  mass N PID SETTLE                      N sessions (epoll, 127.0.0.2 and up), NOOP round, stop of PID\n",
        stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    int opt;
    while ((opt = ::getopt(argc, argv, "+H:P:u:p:t:")) != -1) {
        switch (opt) {
        case 'H': g_opt.host = optarg; break;
        case 'P': g_opt.port = std::atoi(optarg); break;
        case 'u': g_opt.user = optarg; break;
        case 'p': g_opt.pass = optarg; break;
        case 't': g_opt.timeout_ms = static_cast<int>(std::atof(optarg) * 1000); break;
        default: usage();
        }
    }
    std::vector<std::string> a(argv + optind, argv + argc);
    if (a.empty())
        usage();
    raise_nofile();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string &m = a[0];
    auto u64 = [](const std::string &s) { return std::strtoull(s.c_str(), nullptr, 10); };
    if (m == "retr" && a.size() == 2)
        return mode_big(a[1], 0);
    if (m == "stor" && a.size() == 3 && u64(a[2]) > 0)
        return mode_big(a[1], u64(a[2]));
    if (m == "small" && (a.size() == 4 || a.size() == 5) && std::atoi(a[2].c_str()) > 0 &&
        (a.size() == 4 || std::atoi(a[4].c_str()) > 0))
        return mode_small(a[1], std::atoi(a[2].c_str()), u64(a[3]), a.size() == 5 ? std::atoi(a[4].c_str()) : 1);
    if (m == "list" && a.size() == 3)
        return mode_list(a[1], u64(a[2]));
    if (m == "mlsd" && a.size() == 4 && std::atoi(a[3].c_str()) > 0)
        return mode_mlsd(a[1], u64(a[2]), std::atoi(a[3].c_str()));
    if (m == "concurrent" && a.size() == 6)
        return mode_concurrent(std::atoi(a[1].c_str()), std::atof(a[2].c_str()), a[3], a[4], u64(a[5]));
    if (m == "login" && a.size() == 2)
        return mode_login(std::atof(a[1].c_str()));
    if (m == "tls_login" && (a.size() == 4 || a.size() == 5))
        return mode_tls_login(std::atoi(a[1].c_str()), std::atof(a[2].c_str()), a[3], a.size() == 5 ? a[4] : "");
    if (m == "hold" && a.size() == 6)
        return mode_hold(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()), a[3] == "-" ? "" : a[3], u64(a[4]),
                         std::atof(a[5].c_str()));
    if (m == "mass" && a.size() == 4 && std::atoi(a[1].c_str()) > 0)
        return mode_mass(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()), std::atof(a[3].c_str()));
    usage();
}
