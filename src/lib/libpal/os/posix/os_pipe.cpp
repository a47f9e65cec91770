// Named-pipe pairs in the pipe directory.
#include "libpal/os/os_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"

namespace {

// The directory of the pipes (os_name_pipe_dir_set).
std::mutex g_dir_mu;
std::string g_dir = OS_NAME_PIPE_DIR_DEFAULT;

std::string pipe_dir()
{
    std::lock_guard<std::mutex> lock(g_dir_mu);
    return g_dir;
}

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
// the pipe directory.
bool make_leaves(const char* name, std::string* leaf0, std::string* leaf1)
{
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        errno = EINVAL;
        return false;
    }
    *leaf0 = std::string(name) + "_0";
    *leaf1 = std::string(name) + "_1";
    return true;
}

// Opens the pipe directory itself, never through a symlink. The server
// makes it when it is missing (for its user alone) and takes it only when
// it belongs to this user and nobody else may write in it: then nobody else
// can put, swap or remove a file in the pipes' place. The client takes a
// directory that no group or other user may write (it may be the server's
// user's, or root's). -1 with errno on refusal.
int open_pipe_dir(const std::string& dir, bool server)
{
    if (server && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "pipe directory [%s]: ", dir.c_str());
        return -1;
    }
    unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "pipe directory [%s]: ", dir.c_str());
        return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -1;
    if ((st.st_mode & 022) != 0 || (server && st.st_uid != geteuid())) {
        ZL_LOG(LOG2_ERR, "pal",
               "pipe directory [%s] refused: owner uid %u, mode %03o (it must be this user's (uid %u) and writable "
               "by its owner only)\n",
               dir.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
               static_cast<unsigned>(geteuid()));
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

// Creates the FIFO for the owner alone, or accepts an existing one only when
// it is a FIFO of this user (its mode then narrowed to the owner).
bool make_fifo(int dirfd, const std::string& leaf)
{
    if (mkfifoat(dirfd, leaf.c_str(), 0600) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    if (fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    if ((st.st_mode & 077) != 0 && fchmodat(dirfd, leaf.c_str(), 0600, 0) != 0) return false;
    return true;
}

// Opens a FIFO of the pipe directory, never through a symlink, and keeps it
// only when it is a FIFO of one of the owners allowed (owner2 may be -1).
int open_fifo(int dirfd, const std::string& dir, const std::string& leaf, int flags, uid_t owner1, long owner2)
{
    int fd;
    do {
        fd = openat(dirfd, leaf.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "open [%s/%s] error: ", dir.c_str(), leaf.c_str());
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) ||
        (st.st_uid != owner1 && static_cast<long>(st.st_uid) != owner2 && st.st_uid != 0)) {
        ZL_LOG(LOG2_ERR, "pal", "open [%s/%s] refused: not a pipe of uid %u\n", dir.c_str(), leaf.c_str(),
               static_cast<unsigned>(owner1));
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace

struct os_name_pipe_srv {
    std::string dir;
    std::string leaf0;  // client to server
    std::string leaf1;  // server to client
    int dirfd = -1;
    int rfd = -1;
    int wfd = -1;
};

struct os_name_pipe_cli {
    int wfd = -1;
    int rfd = -1;
};

int os_name_pipe_dir_set(const char* dir)
{
    if (!dir || dir[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::string d(dir);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    std::lock_guard<std::mutex> lock(g_dir_mu);
    g_dir = d;
    return 0;
}

std::string os_name_pipe_dir() { return pipe_dir(); }

os_name_pipe_srv* os_name_pipe_srv_open(const char* name)
{
    std::string leaf0;
    std::string leaf1;
    if (!make_leaves(name, &leaf0, &leaf1)) return nullptr;
    std::string dir = pipe_dir();
    unique_fd dirfd(open_pipe_dir(dir, true));
    if (dirfd.get() < 0) return nullptr;
    if (!make_fifo(dirfd.get(), leaf0) || !make_fifo(dirfd.get(), leaf1)) return nullptr;
    auto* srv = new (std::nothrow) os_name_pipe_srv;
    if (!srv) {
        errno = ENOMEM;
        return nullptr;
    }
    srv->dir = std::move(dir);
    srv->leaf0 = std::move(leaf0);
    srv->leaf1 = std::move(leaf1);
    srv->dirfd = dirfd.release();
    return srv;
}

int os_name_pipe_srv_wait_connect(os_name_pipe_srv* srv)
{
    PL_ASSERT(srv, -1);
    os_name_pipe_srv_disconnect(srv);
    uid_t me = geteuid();
    unique_fd rfd(open_fifo(srv->dirfd, srv->dir, srv->leaf0, O_RDONLY, me, -1));
    if (rfd.get() < 0) return -1;
    unique_fd wfd(open_fifo(srv->dirfd, srv->dir, srv->leaf1, O_WRONLY, me, -1));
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
    unique_fd d(srv->dirfd);
    delete srv;
}

int os_name_pipe_srv_wake(os_name_pipe_srv* srv)
{
    PL_ASSERT(srv, -1);
    // The read end of N_1 first (never blocks), so that the server's open of
    // N_1 for writing succeeds once it got past N_0; the write end of N_0
    // without blocking succeeds only while the server has N_0 open for
    // reading (or is waiting in that open).
    unique_fd r1(openat(srv->dirfd, srv->leaf1.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    unique_fd w0(openat(srv->dirfd, srv->leaf0.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (w0.get() < 0) return -1;
    ssize_t n;
    do {
        n = write(w0.get(), "\n", 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? 0 : -1;
}

os_name_pipe_cli* os_name_pipe_cli_open(const char* name)
{
    std::string leaf0;
    std::string leaf1;
    if (!make_leaves(name, &leaf0, &leaf1)) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "open [%s] error: ", name ? name : "");
        return nullptr;
    }
    std::string dir = pipe_dir();
    unique_fd dirfd(open_pipe_dir(dir, false));
    if (dirfd.get() < 0) return nullptr;
    struct stat ds;
    if (fstat(dirfd.get(), &ds) != 0) return nullptr;
    // the server's pipes belong to the directory's owner; this user's or
    // root's are taken too
    uid_t me = geteuid();
    long dir_owner = static_cast<long>(ds.st_uid);
    // Opening the write end without blocking fails at once (ENXIO) when no
    // server is waiting, instead of hanging until one appears.
    unique_fd wfd(open_fifo(dirfd.get(), dir, leaf0, O_WRONLY | O_NONBLOCK, me, dir_owner));
    if (wfd.get() < 0) return nullptr;
    int flags = fcntl(wfd.get(), F_GETFL);
    if (flags < 0 || fcntl(wfd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "pal", "open [%s/%s] error: ", dir.c_str(), leaf0.c_str());
        return nullptr;
    }
    unique_fd rfd(open_fifo(dirfd.get(), dir, leaf1, O_RDONLY, me, dir_owner));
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
