// Named-pipe pairs in /tmp.
#include "libpal/os/os_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"

namespace {

constexpr const char* PIPE_DIR = "/tmp";

// Owns one descriptor until released.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset()
    {
        if (fd_ >= 0) {
            int err = errno;
            close(fd_);
            errno = err;
        }
        fd_ = -1;
    }

private:
    int fd_;
};

// A pipe name is a plain file name; anything with a "/" would reach outside
// /tmp.
bool make_paths(const char* name, std::string* path0, std::string* path1)
{
    if (!name || !*name || strchr(name, '/')) {
        errno = EINVAL;
        return false;
    }
    *path0 = std::string(PIPE_DIR) + "/" + name + "_0";
    *path1 = std::string(PIPE_DIR) + "/" + name + "_1";
    return true;
}

// Creates the FIFO for the owner alone, or accepts an existing one only when
// it is a FIFO of this user (its mode then narrowed to the owner).
bool make_fifo(const std::string& path)
{
    if (mkfifo(path.c_str(), 0600) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0600) != 0) return false;
    return true;
}

// The client talks only to a FIFO of its own user or of root.
bool fifo_trusted(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISFIFO(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
        errno = EPERM;
        return false;
    }
    return true;
}

int open_logged(const std::string& path, int flags)
{
    int fd;
    do {
        fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "open [%s] error: ", path.c_str());
    return fd;
}

}  // namespace

struct os_name_pipe_srv {
    std::string path0;  // client to server
    std::string path1;  // server to client
    int rfd = -1;
    int wfd = -1;
};

struct os_name_pipe_cli {
    int wfd = -1;
    int rfd = -1;
};

os_name_pipe_srv* os_name_pipe_srv_open(const char* name)
{
    std::string path0;
    std::string path1;
    if (!make_paths(name, &path0, &path1)) return nullptr;
    if (!make_fifo(path0) || !make_fifo(path1)) return nullptr;
    auto* srv = new (std::nothrow) os_name_pipe_srv;
    if (!srv) {
        errno = ENOMEM;
        return nullptr;
    }
    srv->path0 = std::move(path0);
    srv->path1 = std::move(path1);
    return srv;
}

int os_name_pipe_srv_wait_connect(os_name_pipe_srv* srv)
{
    PL_ASSERT(srv, -1);
    os_name_pipe_srv_disconnect(srv);
    unique_fd rfd(open_logged(srv->path0, O_RDONLY));
    if (rfd.get() < 0) return -1;
    unique_fd wfd(open_logged(srv->path1, O_WRONLY));
    if (wfd.get() < 0) return -1;
    srv->rfd = rfd.release();
    srv->wfd = wfd.release();
    return 0;
}

bool os_name_pipe_srv_is_connected(os_name_pipe_srv* srv)
{
    if (!srv) return false;
    if (srv->rfd >= 0 && srv->wfd >= 0) return true;
    return os_name_pipe_srv_wait_connect(srv) == 0;
}

long os_name_pipe_srv_read(os_name_pipe_srv* srv, void* buf, size_t len)
{
    PL_ASSERT(srv && buf, -1);
    if (srv->rfd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    ssize_t n;
    do {
        n = read(srv->rfd, buf, len);
    } while (n < 0 && errno == EINTR);
    // The client closed its end: drop this pair so that the next wait takes
    // the next client.
    if (n == 0 && len > 0) os_name_pipe_srv_disconnect(srv);
    return static_cast<long>(n);
}

long os_name_pipe_srv_write(os_name_pipe_srv* srv, const void* buf, size_t len)
{
    PL_ASSERT(srv && buf, -1);
    if (srv->wfd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    ssize_t n;
    do {
        n = write(srv->wfd, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE) {
        int err = errno;
        os_name_pipe_srv_disconnect(srv);
        errno = err;
    }
    return static_cast<long>(n);
}

void os_name_pipe_srv_disconnect(os_name_pipe_srv* srv)
{
    if (!srv) return;
    unique_fd r(srv->rfd);
    unique_fd w(srv->wfd);
    srv->rfd = -1;
    srv->wfd = -1;
}

void os_name_pipe_srv_hangup(os_name_pipe_srv* srv, int ms)
{
    if (!srv) return;
    unique_fd w(srv->wfd);
    srv->wfd = -1;
    w.reset();
    if (srv->rfd >= 0) {
        struct timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (;;) {
            struct timespec t1;
            clock_gettime(CLOCK_MONOTONIC, &t1);
            long left = ms - ((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000);
            if (left <= 0) break;
            pollfd p{srv->rfd, POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            char buf[256];
            ssize_t r = read(srv->rfd, buf, sizeof buf);
            if (r <= 0 && !(r < 0 && errno == EINTR)) break;
        }
    }
    os_name_pipe_srv_disconnect(srv);
}

void os_name_pipe_srv_close(os_name_pipe_srv* srv)
{
    if (!srv) return;
    os_name_pipe_srv_disconnect(srv);
    delete srv;
}

int os_name_pipe_srv_wake(os_name_pipe_srv* srv)
{
    PL_ASSERT(srv, -1);
    // The read end of N_1 first (never blocks), so that the server's open of
    // N_1 for writing succeeds once it got past N_0; the write end of N_0
    // without blocking succeeds only while the server has N_0 open for
    // reading (or is waiting in that open).
    unique_fd r1(open(srv->path1.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    unique_fd w0(open(srv->path0.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (w0.get() < 0) return -1;
    ssize_t n;
    do {
        n = write(w0.get(), "\n", 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? 0 : -1;
}

os_name_pipe_cli* os_name_pipe_cli_open(const char* name)
{
    std::string path0;
    std::string path1;
    if (!make_paths(name, &path0, &path1)) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "open [%s] error: ", name ? name : "");
        return nullptr;
    }
    for (const std::string* path : {&path0, &path1}) {
        if (!fifo_trusted(*path)) {
            ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "open [%s] error: ", path->c_str());
            return nullptr;
        }
    }
    // Opening the write end without blocking fails at once (ENXIO) when no
    // server is waiting, instead of hanging until one appears.
    unique_fd wfd(open_logged(path0, O_WRONLY | O_NONBLOCK));
    if (wfd.get() < 0) return nullptr;
    int flags = fcntl(wfd.get(), F_GETFL);
    if (flags < 0 || fcntl(wfd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "open [%s] error: ", path0.c_str());
        return nullptr;
    }
    unique_fd rfd(open_logged(path1, O_RDONLY));
    if (rfd.get() < 0) return nullptr;
    auto* cli = new (std::nothrow) os_name_pipe_cli;
    if (!cli) {
        errno = ENOMEM;
        return nullptr;
    }
    cli->wfd = wfd.release();
    cli->rfd = rfd.release();
    return cli;
}

long os_name_pipe_cli_write(os_name_pipe_cli* cli, const void* buf, size_t len)
{
    PL_ASSERT(cli && buf, -1);
    ssize_t n;
    do {
        n = write(cli->wfd, buf, len);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long os_name_pipe_cli_read(os_name_pipe_cli* cli, void* buf, size_t len)
{
    PL_ASSERT(cli && buf, -1);
    ssize_t n;
    do {
        n = read(cli->rfd, buf, len);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

int os_name_pipe_cli_wait_read(os_name_pipe_cli* cli, int ms)
{
    PL_ASSERT(cli, -1);
    pollfd p{cli->rfd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, ms < 0 ? -1 : ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
}

void os_name_pipe_cli_close(os_name_pipe_cli* cli)
{
    if (!cli) return;
    unique_fd w(cli->wfd);
    unique_fd r(cli->rfd);
    delete cli;
}
