// The local file driver ("file"): host files and directories under a root.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_url.h"
#include "libvfs/vfs_file.h"

// ioctl_path reads the path as the first member of these records
template <class T>
constexpr bool path_first() {
    return std::is_standard_layout_v<T> && offsetof(T, path) == 0 && std::is_same_v<decltype(T::path), const char*>;
}
static_assert(path_first<vfs_ioc_path>() && path_first<vfs_ioc_mode>() && path_first<vfs_ioc_owner>() &&
              path_first<vfs_ioc_stat>() && path_first<vfs_ioc_truncate>() && path_first<vfs_ioc_times>() &&
              path_first<vfs_ioc_path_out>());
static_assert(VFS_SEEK_SET == OS_SEEK_SET && VFS_SEEK_CUR == OS_SEEK_CUR && VFS_SEEK_END == OS_SEEK_END);

namespace {

// The "not a directory" failure of a directory change.
constexpr int kVerrNotADirectory = -126;

struct file_mnt {
    int kind = 1;
    std::string root;      // normalised, ends in "/"
    bool confine = false;  // root is not "/": resolved paths must stay under it
    // canonical form of root (without the last "/"), found at mount or, for a
    // root that does not exist yet, at the first path operation
    mutable std::string real_root;
    verr_info* err = nullptr;
    vfs_mnt* mnt = nullptr;
    int64_t read_timeout_ms = 15000;
    int64_t write_timeout_ms = 8000;
};

struct file_obj {
    int kind = 2;
    int fd = -1;
    file_mnt* fm = nullptr;
    // Regular files never block; kept for drivers of slow media.
    int64_t read_timeout_ms = 0;
    int64_t write_timeout_ms = 0;
};

// One entry of a read-ahead batch: the name, its place in the stream, and
// its lstat result (rc 0, or a negated system error number), valid once the
// batch's `done` flag of the entry is set.
struct ahead_entry {
    os_dir_entry ent;
    int64_t pos;
    int rc;
    os_file_stat st;
};

// Entries are read and looked at in batches of this many; from kSplitMin
// entries on, a second thread takes part in the lstat calls. A batch has
// room for kAheadFirst entries at first and twice as many each time a
// directory fills it, so that listing a small directory does not clear room
// for a thousand entries (about 400 KiB).
constexpr size_t kAheadMax = 1024;
constexpr size_t kAheadFirst = 16;
constexpr size_t kSplitMin = 32;

// A batch: the entries, and who looks each one up. Both the reader and the
// helper claim the next entry not yet claimed; the reader hands entries out
// in order as soon as they are done, so that on a large directory (where a
// listing is mostly these calls) the lookups run on two processors and the
// caller's work on the entries runs beside the helper's lookups.
struct ahead_batch {
    std::vector<ahead_entry> e;                   // the room (up to kAheadMax); the batch is its first n
    std::unique_ptr<std::atomic<uint8_t>[]> done;  // per entry of the room: looked up
    size_t n = 0;
    std::atomic<size_t> claim{0};  // the next entry to look up
    os_dir* d = nullptr;

    explicit ahead_batch(os_dir* dir) : d(dir) { grow(); }

    // Twice the room (kAheadFirst at first), up to kAheadMax; only while
    // the batch is filled, when nobody looks entries up. The entries filled
    // so far keep their names and are all still to be looked up. Throws
    // std::bad_alloc, and then leaves the batch as it was.
    void grow() {
        size_t size = e.empty() ? kAheadFirst : std::min(e.size() * 2, kAheadMax);
        std::unique_ptr<std::atomic<uint8_t>[]> flags(new std::atomic<uint8_t>[size]);
        for (size_t i = 0; i < size; i++) flags[i].store(0, std::memory_order_relaxed);
        e.resize(size);
        done = std::move(flags);
    }

    // Looks up the next unclaimed entry; false when none is left.
    bool work_one() {
        size_t i = claim.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return false;
        e[i].rc = os_dir_lstat(d, e[i].ent.name, &e[i].st);
        done[i].store(1, std::memory_order_release);
        return true;
    }
    // Makes sure entry i is looked up: takes part while entries are left,
    // then waits for the helper's lookup of it (a few microseconds).
    void wait_done(size_t i) {
        unsigned spins = 0;
        while (done[i].load(std::memory_order_acquire) == 0) {
            if (work_one()) continue;
            if (++spins > 64) std::this_thread::yield();
        }
    }
    // No more entries are claimed (the batch is dropped).
    void stop() { claim.store(kAheadMax, std::memory_order_relaxed); }
};

// The second thread of a large directory listing: it works on each batch
// it is given until no entry is left, then waits for the next.
class stat_helper {
public:
    stat_helper() : th_([this] { run(); }) {}
    ~stat_helper() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        th_.join();
    }
    stat_helper(const stat_helper&) = delete;
    stat_helper& operator=(const stat_helper&) = delete;

    void start(ahead_batch* b) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            job_ = b;
            busy_ = true;
        }
        cv_.notify_all();
    }
    // Returns once the helper has left the batch it was given.
    void wait() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return !busy_; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return quit_ || busy_; });
            if (quit_) return;
            ahead_batch* b = job_;
            lk.unlock();
            while (b->work_one()) {
            }
            lk.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    ahead_batch* job_ = nullptr;
    bool busy_ = false;
    bool quit_ = false;
    std::thread th_;  // last: it starts once the fields above are ready
};

struct dir_obj {
    int kind = 3;
    os_dir* d = nullptr;
    file_mnt* fm = nullptr;
    vfs_dirent de{};
    std::unique_ptr<ahead_batch> ahead;  // the current batch (made with the first read)
    size_t next = 0;                     // its next entry to hand out
    int read_rc = 0;                     // a read failure after the batch (negated errno)
    std::unique_ptr<stat_helper> helper;
};

// Records a host failure (rc is a negated system error number).
void rec_sys(verr_info* err, int line, const char* func, int64_t rc) {
    int eno = static_cast<int>(rc < 0 ? -rc : rc);
    char text[256];
    os_errno_str(eno, text, sizeof text);
    verr_set(err, __FILE__, static_cast<uint32_t>(line), func, os_verr_get(eno), "%s", text);
}
#define REC(fm, rc) rec_sys((fm)->err, __LINE__, __func__, (rc))

std::string norm(std::string_view p) {
    std::string in(p);
    std::string out(in.size() + 2, '\0');
    size_t n = os_path_norm(in.c_str(), out.data(), out.size());
    out.resize(n);
    return out;
}

std::string parent_of(const std::string& path);

// Whether the host object of `host` stays inside a confined root once the
// host has resolved every symbolic link on the way. With `follow` the whole
// path is resolved (the operation follows a final link); without, only its
// directory part (the operation acts on the final name itself). A part that
// does not exist yet (a new file, a new directory tree) is judged by its
// deepest existing ancestor; a name that exists but does not resolve (a
// dangling link, a loop) is refused. 0, -EACCES, or the host error.
int confined(const file_mnt* fm, const std::string& host, bool follow) {
    std::string root_host = norm(fm->root);
    if (fm->real_root.empty()) {
        char rr[4096];
        int rc = os_file_realpath(fm->root.c_str(), rr, sizeof rr);
        if (rc != 0) return rc;
        fm->real_root = rr;
    }
    std::string probe = follow || host == root_host ? host : parent_of(host);
    char real[4096];
    while (!probe.empty()) {
        int rc = os_file_realpath(probe.c_str(), real, sizeof real);
        if (rc == 0) return vfs_path_within(fm->real_root.c_str(), real) ? 0 : -EACCES;
        if (rc != -ENOENT) return rc == -ELOOP ? -EACCES : rc;
        os_file_stat s{};
        if (os_file_lstat(probe.c_str(), &s) == 0) return -EACCES;
        std::string up = parent_of(probe);
        if (up == probe) break;
        probe = std::move(up);
    }
    return -EACCES;
}

// The host path of a rooted operation: root and path joined as they are,
// then normalised. Under a root other than "/" a path whose ".." parts
// climb above the root is refused (-EACCES), and so is one whose symbolic
// links lead outside the root (see confined), so that no name reaches
// outside the mount's tree.
int rooted(const file_mnt* fm, const char* path, std::string* out, bool follow = true) {
    if (!path) return -EINVAL;
    std::string host = norm(fm->root + path);
    if (fm->root != "/") {
        std::string root = norm(fm->root);
        if (host.compare(0, root.size(), root) != 0) return -EACCES;
        int depth = 0;
        std::string_view rest(host);
        rest.remove_prefix(root.size());
        while (!rest.empty()) {
            size_t s = rest.find('/');
            std::string_view seg = rest.substr(0, s);
            if (seg == "..") {
                if (--depth < 0) return -EACCES;
            } else if (!seg.empty() && seg != ".") {
                depth++;
            }
            if (s == std::string_view::npos) break;
            rest.remove_prefix(s + 1);
        }
        if (fm->confine) {
            int rc = confined(fm, host, follow);
            if (rc != 0) return rc;
        }
    }
    *out = std::move(host);
    return 0;
}

void to_vfs_stat(const os_file_stat& s, vfs_stat* st) {
    if (os_mode_is_link(s.mode))
        st->type = VFS_TYPE_LINK;
    else if (os_mode_is_dir(s.mode))
        st->type = VFS_TYPE_DIR;
    else
        st->type = VFS_TYPE_FILE;
    st->mode = s.mode;
    st->uid = s.uid;
    st->gid = s.gid;
    st->size = s.size;
    st->atime = {s.atime.sec, s.atime.nsec};
    st->mtime = {s.mtime.sec, s.mtime.nsec};
    st->ctime = {s.ctime.sec, s.ctime.nsec};
    st->nlink = s.nlink;
    st->dev = s.dev;
    st->rdev = s.rdev;
    st->ino = s.ino;
    st->blksize = s.blksize;
    st->blocks = s.blocks;
}

os_timespec now_or(const vfs_timespec& t) {
    if (t.sec != 0 || t.nsec != 0) return {t.sec, t.nsec};
    os_timeval tv{};
    if (!os_get_tv(&tv)) return {0, 0};
    return {tv.sec, tv.usec * 1000};
}

// Creates one directory with exactly `mode` (the creation mask is undone
// by a chmod). 0 when created or already a directory; -EEXIST when a
// non-directory is in the way; -errno otherwise.
int make_dir(const std::string& path, uint32_t mode, bool exact) {
    int rc = os_file_mkdir(path.c_str(), mode);
    if (rc == 0) return exact ? os_file_chmod(path.c_str(), mode) : 0;
    if (rc != -EEXIST) return rc;
    os_file_stat st{};
    if (os_file_stat_path(path.c_str(), &st) == 0 && os_mode_is_dir(st.mode)) return 0;
    return -EEXIST;
}

// Creates every missing directory of path (path itself included).
int make_tree(const std::string& path, uint32_t mode, bool exact) {
    for (size_t p = 1; p <= path.size(); p++) {
        if (p != path.size() && path[p] != '/') continue;
        std::string part = path.substr(0, p);
        int rc = make_dir(part, mode, exact);
        if (rc != 0) return rc;
    }
    return 0;
}

std::string parent_of(const std::string& path) {
    size_t s = path.rfind('/');
    if (s == std::string::npos) return {};
    return s == 0 ? std::string("/") : path.substr(0, s);
}

// Opens with create: a file this call creates gets exactly VFS_FILE_MODE;
// an existing one keeps its mode.
int open_create(const std::string& path, uint32_t of) {
    int fd = os_file_open(path.c_str(), of | OS_FILE_EXCL, VFS_FILE_MODE);
    if (fd >= 0) {
        (void)os_file_fchmod(fd, VFS_FILE_MODE);
        return fd;
    }
    if (fd != -EEXIST) return fd;
    fd = os_file_open(path.c_str(), of & ~(OS_FILE_CREATE | OS_FILE_EXCL), 0);
    // removed between the two opens: create it after all
    if (fd == -ENOENT) fd = os_file_open(path.c_str(), of, VFS_FILE_MODE);
    return fd;
}

template <class T>
T* arg_as(void* arg, size_t size) {
    return (arg && size >= sizeof(T)) ? static_cast<T*>(arg) : nullptr;
}

int apath_imp(const char* cdir, const char* path, std::string* out) {
    std::string d = norm(cdir ? cdir : "");
    std::string p = norm(path ? path : "");
    std::string r;
    if (p == ".") {
        r = d;
    } else if (p == "..") {
        if (d == "/") {
            r = "/";
        } else {
            size_t s = d.rfind('/');
            r = s == std::string::npos ? std::string() : d.substr(0, s + 1);
        }
    } else if (!p.empty() && p[0] == '/') {
        r = p;
    } else {
        r = d + "/" + p;
    }
    *out = norm(r);
    return out->empty() ? -1 : 0;
}

int ioctl_file(file_mnt* fm, uint32_t code, vfs_ioc_file* a) {
    auto* fo = static_cast<file_obj*>(a->drv_file);
    if (!fo || fo->kind != 2) {
        VFS_ERR(fm->err, VERR_INVALID_HANDLE, "%s", "");
        return -1;
    }
    int rc = 0;
    switch (code) {
    case VFS_IOCTL_FILE_FD:
        a->result = fo->fd;
        return 0;
    case VFS_IOCTL_FILE_SEQ: rc = os_file_advise_sequential(fo->fd); break;
    case VFS_IOCTL_FILE_DATASYNC: rc = os_file_fdatasync(fo->fd); break;
    case VFS_IOCTL_FILE_ALLOC: rc = os_file_preallocate(fo->fd, 0, a->arg); break;
    default: rc = -EINVAL; break;
    }
    if (rc != 0) {
        REC(fm, rc);
        return -1;
    }
    return 0;
}

int ioctl_statfs(file_mnt* fm, const char* path, vfs_statfs* out, bool description) {
    std::string hp;
    int rc = rooted(fm, path, &hp);
    os_fs_info fi{};
    if (rc == 0) rc = os_file_statfs(hp.c_str(), &fi);
    if (rc != 0) {
        REC(fm, rc);
        return -1;
    }
    *out = {};
    out->bsize = fi.bsize;
    out->blocks = fi.blocks;
    out->bfree = fi.bfree;
    out->bavail = fi.bavail;
    out->files = fi.files;
    out->ffree = fi.ffree;
    out->fstype = fi.fstype;
    out->namemax = description ? 255 : fi.namemax;
    snprintf(out->fstypename, sizeof out->fstypename, "%s", fi.fstypename);
    return 0;
}

int ioctl_ldirent(file_mnt* fm, vfs_ioc_dirent* a) {
    if (!a->path || !a->de) {
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
        return -1;
    }
    // Under a confined root the path is one of the mount's, like those of
    // the rooted operations; otherwise it is the host's own.
    std::string hp = a->path;
    int rc = fm->confine ? rooted(fm, a->path, &hp, false) : 0;
    os_file_stat s{};
    if (rc == 0) rc = os_file_lstat(hp.c_str(), &s);
    if (rc != 0) {
        REC(fm, rc);
        return -1;
    }
    vfs_dirent* de = a->de;
    *de = {};
    to_vfs_stat(s, &de->st);
    const char* name = a->path;
    for (const char* c = a->path; *c; c++)
        if (*c == '/' || *c == '\\') name = c + 1;
    snprintf(de->name, sizeof de->name, "%s", name);
    if (de->st.type == VFS_TYPE_LINK) {
        int64_t n = os_file_readlink(hp.c_str(), de->link, sizeof de->link);
        if (n < 0) de->link[0] = '\0';
    }
    return 0;
}

int ioctl_chdir_mt(file_mnt* fm, vfs_ioc_chdir* a) {
    if (!a->cdir || a->size == 0 || !a->path) {
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
        return -1;
    }
    std::string r;
    if (apath_imp(a->cdir, a->path, &r) != 0) {
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
        return -1;
    }
    if (r != "/") {
        std::string hp = r;
        int rc = fm->confine ? rooted(fm, r.c_str(), &hp) : 0;
        os_file_stat s{};
        if (rc == 0) rc = os_file_stat_path(hp.c_str(), &s);
        if (rc != 0) {
            REC(fm, rc);
            return -1;
        }
        if (!os_mode_is_dir(s.mode)) {
            VFS_ERR(fm->err, kVerrNotADirectory, "%s", "");
            return -1;
        }
    }
    // a cut path would name another directory
    if (r.size() >= a->size) {
        REC(fm, -ENAMETOOLONG);
        return -1;
    }
    memcpy(a->cdir, r.c_str(), r.size() + 1);
    return 0;
}

int ioctl_apath(file_mnt* fm, vfs_ioc_apath* a) {
    if (!a->out || a->size == 0) {
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
        return -1;
    }
    std::string r;
    if (apath_imp(a->cdir, a->path, &r) != 0) {
        a->out[0] = '\0';
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
        return -1;
    }
    // a cut path would name another file
    if (r.size() >= a->size) {
        a->out[0] = '\0';
        REC(fm, -ENAMETOOLONG);
        return -1;
    }
    memcpy(a->out, r.c_str(), r.size() + 1);
    return 0;
}

int ioctl_xattr(file_mnt* fm, uint32_t code, vfs_ioc_xattr* a) {
    std::string hp;
    int64_t rc = rooted(fm, a->path, &hp);
    if (rc == 0) {
        switch (code) {
        case VFS_IOCTL_GETXATTR: rc = os_file_getxattr(hp.c_str(), a->name, a->buf, a->buf ? a->size : 0); break;
        case VFS_IOCTL_SETXATTR: rc = os_file_setxattr(hp.c_str(), a->name, a->buf, a->size); break;
        case VFS_IOCTL_DELXATTR: rc = os_file_removexattr(hp.c_str(), a->name); break;
        default: rc = os_file_listxattr(hp.c_str(), static_cast<char*>(a->buf), a->buf ? a->size : 0); break;
        }
    }
    if (rc < 0) {
        REC(fm, rc);
        return -1;
    }
    a->result = rc;
    return 0;
}

// Handlers of the path operations: each gets the host path of the record's
// first member and the caller's record, and answers 0 or a negated system
// error number.
using path_op = int (*)(const std::string& hp, void* arg, size_t size);

int path_access(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? os_file_access(hp.c_str(), static_cast<int>(a->mode)) : -EINVAL;
}

int path_touch(const std::string& hp, void*, size_t) {
    os_file_stat s{};
    if (os_file_stat_path(hp.c_str(), &s) == 0) return 0;
    int rc = 0;
    std::string parent = parent_of(hp);
    if (!parent.empty()) rc = make_tree(parent, VFS_DIR_MODE, false);
    if (rc != 0) return rc;
    int fd = os_file_open(hp.c_str(), OS_FILE_WRITE | OS_FILE_CREATE, 0755);
    return fd >= 0 ? os_file_close(fd) : fd;
}

// An existing non-directory in the way answers "access denied".
int dir_result(int rc) { return rc == -EEXIST ? -EACCES : rc; }

int path_mkdir(const std::string& hp, void*, size_t) { return dir_result(make_dir(hp, VFS_DIR_MODE, true)); }

int path_mkdir_mode(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? dir_result(make_dir(hp, a->mode, false)) : -EINVAL;
}

int path_mkdir_tree(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? make_tree(hp, a->mode, false) : -EINVAL;
}

int path_mkfifo(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? os_file_mkfifo(hp.c_str(), a->mode) : -EINVAL;
}

int path_rmdir(const std::string& hp, void*, size_t) {
    int rc = os_file_rmdir(hp.c_str());
    return rc == -ENOTDIR ? os_file_unlink(hp.c_str()) : rc;
}

int path_remove(const std::string& hp, void*, size_t) {
    os_file_stat s{};
    int rc = os_file_lstat(hp.c_str(), &s);
    if (rc != 0) return rc;
    return os_mode_is_dir(s.mode) ? os_file_rmdir(hp.c_str()) : os_file_unlink(hp.c_str());
}

int path_readlink(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_path_out>(arg, size);
    int64_t n = a ? os_file_readlink(hp.c_str(), a->out, a->size) : -EINVAL;
    return n < 0 ? static_cast<int>(n) : 0;
}

int path_stat(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_stat>(arg, size);
    if (!a || !a->st) return -EINVAL;
    os_file_stat s{};
    int rc = os_file_stat_path(hp.c_str(), &s);
    // a dangling link still answers with its own record
    if (rc != 0 && os_file_lstat(hp.c_str(), &s) == 0) rc = 0;
    if (rc == 0) to_vfs_stat(s, a->st);
    return rc;
}

int path_lstat(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_stat>(arg, size);
    if (!a || !a->st) return -EINVAL;
    os_file_stat s{};
    int rc = os_file_lstat(hp.c_str(), &s);
    if (rc == 0) to_vfs_stat(s, a->st);
    return rc;
}

int path_nop(const std::string&, void*, size_t) { return 0; }

int path_truncate(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_truncate>(arg, size);
    return a ? os_file_truncate(hp.c_str(), a->length) : -EINVAL;
}

int path_chmod(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? os_file_chmod(hp.c_str(), a->mode) : -EINVAL;
}

int path_lchmod(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? os_file_lchmod(hp.c_str(), a->mode) : -EINVAL;
}

int path_chown(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_owner>(arg, size);
    return a ? os_file_chown(hp.c_str(), a->uid, a->gid) : -EINVAL;
}

int path_lchown(const std::string& hp, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_owner>(arg, size);
    return a ? os_file_lchown(hp.c_str(), a->uid, a->gid) : -EINVAL;
}

int set_times(const std::string& hp, void* arg, size_t size, bool follow) {
    auto* a = arg_as<vfs_ioc_times>(arg, size);
    if (!a) return -EINVAL;
    os_timespec t[2] = {now_or(a->times[0]), now_or(a->times[1])};
    return os_file_utimens(hp.c_str(), t, follow);
}

int path_utimes(const std::string& hp, void* arg, size_t size) { return set_times(hp, arg, size, true); }
int path_lutimes(const std::string& hp, void* arg, size_t size) { return set_times(hp, arg, size, false); }

// Handlers of the other codes take the caller's record as it is.
using ioctl_op = int (*)(file_mnt* fm, uint32_t code, void* arg, size_t size);

// A missing or short argument record, or an unknown code.
int bad_arg(file_mnt* fm) {
    VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
    return -1;
}

// 0, or the host failure recorded and -1.
int sys_result(file_mnt* fm, int64_t rc) {
    if (rc == 0) return 0;
    REC(fm, rc);
    return -1;
}

int ioc_none(file_mnt*, uint32_t, void* arg, size_t size) {
    if (auto* v = arg_as<int64_t>(arg, size)) *v = 0;
    return -1;
}

int ioc_statfs(file_mnt* fm, uint32_t code, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_statfs>(arg, size);
    if (!a || !a->out) return bad_arg(fm);
    return ioctl_statfs(fm, a->path, a->out, code == VFS_IOCTL_STATFS);
}

int ioc_realpath(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_path_out>(arg, size);
    if (!a || !a->path) return bad_arg(fm);
    return sys_result(fm, os_file_realpath(a->path, a->out, a->size));
}

int ioc_pchdir(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_path>(arg, size);
    if (!a || !a->path) return bad_arg(fm);
    return sys_result(fm, os_chdir(a->path));
}

int ioc_kind(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* v = arg_as<int32_t>(arg, size);
    if (!v) return bad_arg(fm);
    *v = 2;
    return 0;
}

int ioc_umask(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    if (!a) return bad_arg(fm);
    a->old_mode = os_file_umask(a->mode & 0xffff);
    return 0;
}

int ioc_link(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_path2>(arg, size);
    if (!a) return sys_result(fm, -EINVAL);
    std::string from, to;
    int rc = rooted(fm, a->path, &from, false);
    if (rc == 0) rc = rooted(fm, a->path2, &to, false);
    if (rc == 0) rc = os_file_link(from.c_str(), to.c_str());
    return sys_result(fm, rc);
}

int ioc_symlink(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_path2>(arg, size);
    if (!a) return sys_result(fm, -EINVAL);
    if (fm->mnt->link_dir.empty()) {
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "error:mnt_dir not set\n");
        return -1;
    }
    std::string link;
    int rc = a->path ? rooted(fm, a->path2, &link, false) : -EINVAL;
    if (rc == 0) rc = os_file_symlink(a->path, link.c_str());
    return sys_result(fm, rc);
}

int ioc_rename(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_rename>(arg, size);
    if (!a) return sys_result(fm, -EINVAL);
    std::string from, to;
    int rc = rooted(fm, a->from, &from, false);
    if (rc == 0) rc = rooted(fm, a->to, &to, false);
    if (rc == 0 && !a->overwrite) {
        os_file_stat s{};
        if (os_file_lstat(to.c_str(), &s) == 0) rc = -EEXIST;
    }
    if (rc == 0) rc = os_file_rename(from.c_str(), to.c_str());
    return sys_result(fm, rc);
}

int ioc_ldirent(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_dirent>(arg, size);
    return a ? ioctl_ldirent(fm, a) : bad_arg(fm);
}

int ioc_chdir_mt(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_chdir>(arg, size);
    return a ? ioctl_chdir_mt(fm, a) : bad_arg(fm);
}

int ioc_apath(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_apath>(arg, size);
    return a ? ioctl_apath(fm, a) : bad_arg(fm);
}

int ioc_xattr(file_mnt* fm, uint32_t code, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_xattr>(arg, size);
    return a ? ioctl_xattr(fm, code, a) : bad_arg(fm);
}

int ioc_file(file_mnt* fm, uint32_t code, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_file>(arg, size);
    return a ? ioctl_file(fm, code, a) : bad_arg(fm);
}

// One row per ioctl code: either a handler of the caller's record, or a
// handler of one rooted path (the record begins with the path). `nofollow`
// marks the path operations that act on a final symbolic link itself.
struct ioctl_row {
    uint32_t code;
    ioctl_op op;
    path_op on_path;
    bool nofollow = false;
};

constexpr ioctl_row kIoctls[] = {
    {VFS_IOCTL_NONE, ioc_none, nullptr},
    {VFS_IOCTL_STATFS_TOTALS, ioc_statfs, nullptr},
    {VFS_IOCTL_REALPATH, ioc_realpath, nullptr},
    {VFS_IOCTL_PCHDIR, ioc_pchdir, nullptr},
    {VFS_IOCTL_KIND, ioc_kind, nullptr},
    {VFS_IOCTL_STATFS, ioc_statfs, nullptr},
    {VFS_IOCTL_UMASK, ioc_umask, nullptr},
    {VFS_IOCTL_ACCESS, nullptr, path_access},
    {VFS_IOCTL_TOUCH, nullptr, path_touch},
    {VFS_IOCTL_MKDIR, nullptr, path_mkdir, true},
    {VFS_IOCTL_MKDIR_MODE, nullptr, path_mkdir_mode, true},
    {VFS_IOCTL_MKDIR_TREE, nullptr, path_mkdir_tree, true},
    {VFS_IOCTL_MKFIFO, nullptr, path_mkfifo, true},
    {VFS_IOCTL_LINK, ioc_link, nullptr},
    {VFS_IOCTL_SYMLINK, ioc_symlink, nullptr},
    {VFS_IOCTL_RMDIR, nullptr, path_rmdir, true},
    {VFS_IOCTL_REMOVE, nullptr, path_remove, true},
    {VFS_IOCTL_RENAME, ioc_rename, nullptr},
    {VFS_IOCTL_READLINK, nullptr, path_readlink, true},
    {VFS_IOCTL_STAT, nullptr, path_stat},
    {VFS_IOCTL_LSTAT, nullptr, path_lstat, true},
    {VFS_IOCTL_NOP, nullptr, path_nop},
    {VFS_IOCTL_TRUNCATE, nullptr, path_truncate},
    {VFS_IOCTL_CHMOD, nullptr, path_chmod},
    {VFS_IOCTL_LCHMOD, nullptr, path_lchmod, true},
    {VFS_IOCTL_CHOWN, nullptr, path_chown},
    {VFS_IOCTL_LCHOWN, nullptr, path_lchown, true},
    {VFS_IOCTL_UTIMES, nullptr, path_utimes},
    {VFS_IOCTL_LUTIMES, nullptr, path_lutimes, true},
    {VFS_IOCTL_LDIRENT, ioc_ldirent, nullptr},
    {VFS_IOCTL_CHDIR_MT, ioc_chdir_mt, nullptr},
    {VFS_IOCTL_APATH, ioc_apath, nullptr},
    {VFS_IOCTL_GETXATTR, ioc_xattr, nullptr},
    {VFS_IOCTL_SETXATTR, ioc_xattr, nullptr},
    {VFS_IOCTL_DELXATTR, ioc_xattr, nullptr},
    {VFS_IOCTL_LISTXATTR, ioc_xattr, nullptr},
    {VFS_IOCTL_FILE_FD, ioc_file, nullptr},
    {VFS_IOCTL_FILE_SEQ, ioc_file, nullptr},
    {VFS_IOCTL_FILE_DATASYNC, ioc_file, nullptr},
    {VFS_IOCTL_FILE_ALLOC, ioc_file, nullptr},
};

const ioctl_row* find_ioctl(uint32_t code) {
    for (const ioctl_row& r : kIoctls)
        if (r.code == code) return &r;
    return nullptr;
}

// A path operation: roots the record's first member, then runs the handler.
int ioctl_path(file_mnt* fm, const ioctl_row* r, void* arg, size_t size) {
    // every record of these codes begins with the path (a standard-layout
    // record shares its address with its first member)
    if (!arg || size < sizeof(const char*)) return bad_arg(fm);
    std::string hp;
    int rc = rooted(fm, *static_cast<const char* const*>(arg), &hp, !r->nofollow);
    if (rc == 0) rc = r->on_path(hp, arg, size);
    return sys_result(fm, rc);
}

int file_exit() { return 0; }
int file_match(const char*) { return 0; }

int file_umount(void* dmnt) {
    delete static_cast<file_mnt*>(dmnt);
    return 0;
}

int file_getattr(void*, int* out) {
    if (out) *out = 0;
    return 0;
}

void* open_imp(file_mnt* fm, const char* path, int fd_or_err) {
    (void)path;
    if (fd_or_err < 0) {
        REC(fm, fd_or_err);
        return nullptr;
    }
    auto* fo = new file_obj();
    fo->fd = fd_or_err;
    fo->fm = fm;
    return fo;
}

}  // namespace

int vfs_file_init() {
    ZL_LOG(LOG2_VERB, "vfs_loc", "==>\n");
    return 0;
}

void* vfs_file_mount(const char* mstr, uint32_t flags, verr_info* err, vfs_mnt* m) {
    (void)flags;
    std::string buf(STR_URL_BUFF_SIZE, '\0');
    str_url u{};
    if (!mstr || str_url_parse(&u, buf.data(), mstr) != 0 || !u.path || !u.path[0]) {
        VFS_ERR(err, VERR_INVALID_PARAMETER, "%s", "");
        return nullptr;
    }
    auto* fm = new file_mnt();
    fm->err = err;
    fm->mnt = m;
    // the "flags" parameter is accepted and has no effect on local files
    (void)url_get_query_int(mstr, "flags", 0);
    fm->read_timeout_ms = url_get_query_int(mstr, "read_timeout", 15) * 1000;
    fm->write_timeout_ms = url_get_query_int(mstr, "write_timeout", 8) * 1000;
    fm->root = norm(u.path);
    if (fm->root.empty() || fm->root.back() != '/') fm->root.push_back('/');
    if (fm->root != "/") {
        // A root other than "/" confines the mount: its canonical form is
        // what every resolved path must stay under (a root that is "/"
        // after all confines nothing).
        char real[4096];
        fm->confine = true;
        if (os_file_realpath(fm->root.c_str(), real, sizeof real) == 0) {
            fm->real_root = real;
            fm->confine = std::strcmp(real, "/") != 0;
        }
    }
    char link_dir[4096];
    if (url_get_query(mstr, "mnt_dir", "", link_dir, sizeof link_dir) == 0 && link_dir[0]) m->link_dir = link_dir;
    ZL_LOG(LOG2_DBG, "vfs_loc", "root_dir=[%s]\n", fm->root.c_str());
    return fm;
}

int vfs_file_statfs(void* dmnt, vfs_statfs* out) {
    auto* fm = static_cast<file_mnt*>(dmnt);
    if (!out) return VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", ""), -1;
    return ioctl_statfs(fm, "", out, true);
}

void* vfs_file_open(void* dmnt, const char* path, uint32_t flags) {
    auto* fm = static_cast<file_mnt*>(dmnt);
    std::string hp;
    int rc = rooted(fm, path, &hp);
    if (rc != 0) return open_imp(fm, path, rc);
    uint32_t of = OS_FILE_NONBLOCK;
    if (flags & VFS_O_READ)
        of |= OS_FILE_READ;
    else if (flags & VFS_O_WRITE)
        of |= OS_FILE_WRITE;
    else if (flags & VFS_O_RDWR)
        of |= OS_FILE_RDWR;
    if (flags & VFS_O_APPEND) of |= OS_FILE_APPEND;
    if (flags & VFS_O_TRUNC) of |= OS_FILE_TRUNC;
    int fd;
    if (flags & VFS_O_CREATE) {
        of |= OS_FILE_CREATE;
        fd = open_create(hp, of);
        if (fd < 0 && fd != -EPERM && fd != -EACCES) {
            std::string parent = parent_of(hp);
            if (!parent.empty() && make_tree(parent, VFS_DIR_MODE, true) == 0) fd = open_create(hp, of);
        }
    } else {
        fd = os_file_open(hp.c_str(), of, 0);
    }
    auto* fo = static_cast<file_obj*>(open_imp(fm, path, fd));
    if (fo) {
        fo->read_timeout_ms = fm->read_timeout_ms;
        fo->write_timeout_ms = fm->write_timeout_ms;
    }
    return fo;
}

void* vfs_file_wopen(void* dmnt, const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                     uint32_t attributes) {
    (void)share;
    (void)attributes;
    auto* fm = static_cast<file_mnt*>(dmnt);
    std::string hp;
    int rc = rooted(fm, path, &hp);
    if (rc != 0) return open_imp(fm, path, rc);
    bool rd = access & VFS_W_GENERIC_READ, wr = access & VFS_W_GENERIC_WRITE;
    uint32_t of = OS_FILE_NONBLOCK | (rd && wr ? OS_FILE_RDWR : wr ? OS_FILE_WRITE : OS_FILE_READ);
    switch (disposition) {
    case VFS_W_CREATE_NEW: of |= OS_FILE_CREATE | OS_FILE_EXCL; break;
    case VFS_W_CREATE_ALWAYS: of |= OS_FILE_CREATE | OS_FILE_TRUNC; break;
    case VFS_W_OPEN_EXISTING: break;
    case VFS_W_OPEN_ALWAYS: of |= OS_FILE_CREATE; break;
    case VFS_W_TRUNCATE_EXISTING: of |= OS_FILE_TRUNC; break;
    default: return open_imp(fm, path, -EINVAL);
    }
    int fd = os_file_open(hp.c_str(), of, VFS_FILE_MODE);
    auto* fo = static_cast<file_obj*>(open_imp(fm, path, fd));
    if (fo) fo->read_timeout_ms = fm->read_timeout_ms;
    return fo;
}

void* vfs_file_open2(void* dmnt, const char* path, int oflags, uint32_t mode) {
    auto* fm = static_cast<file_mnt*>(dmnt);
    std::string hp;
    int rc = rooted(fm, path, &hp);
    if (rc != 0) return open_imp(fm, path, rc);
    return open_imp(fm, path, os_file_open2(hp.c_str(), oflags, mode));
}

int vfs_file_close(void* dfile) {
    auto* fo = static_cast<file_obj*>(dfile);
    int rc = os_file_close(fo->fd);
    if (rc != 0) REC(fo->fm, rc);
    delete fo;
    return rc == 0 ? 0 : -1;
}

int64_t vfs_file_read(void* dfile, void* buf, size_t len, int64_t off) {
    auto* fo = static_cast<file_obj*>(dfile);
    int64_t n = off == -1 ? os_file_read(fo->fd, buf, len) : os_file_pread(fo->fd, buf, len, off);
    if (n < 0) return REC(fo->fm, n), -1;
    return n;
}

int64_t vfs_file_write(void* dfile, const void* buf, size_t len, int64_t off) {
    auto* fo = static_cast<file_obj*>(dfile);
    int64_t n = off == -1 ? os_file_write(fo->fd, buf, len) : os_file_pwrite(fo->fd, buf, len, off);
    if (n < 0) return REC(fo->fm, n), -1;
    return n;
}

int vfs_file_fsync(void* dfile) {
    auto* fo = static_cast<file_obj*>(dfile);
    int rc = os_file_fsync(fo->fd);
    if (rc != 0) return REC(fo->fm, rc), -1;
    return 0;
}

int64_t vfs_file_lseek(void* dfile, int64_t off, int whence) {
    auto* fo = static_cast<file_obj*>(dfile);
    int64_t r = os_file_lseek(fo->fd, off, whence);
    if (r < 0) return REC(fo->fm, r), -1;
    return r;
}

int vfs_file_fstat(void* dfile, vfs_stat* st) {
    auto* fo = static_cast<file_obj*>(dfile);
    os_file_stat s{};
    int rc = os_file_fstat(fo->fd, &s);
    if (rc != 0) return REC(fo->fm, rc), -1;
    to_vfs_stat(s, st);
    return 0;
}

int vfs_file_ftruncate(void* dfile, int64_t len) {
    auto* fo = static_cast<file_obj*>(dfile);
    int rc = os_file_ftruncate(fo->fd, len);
    if (rc != 0) return REC(fo->fm, rc), -1;
    return 0;
}

int vfs_file_futime(void* dfile, const vfs_timespec times[3]) {
    auto* fo = static_cast<file_obj*>(dfile);
    os_timespec t[2] = {{times[0].sec, times[0].nsec}, {times[1].sec, times[1].nsec}};
    int rc = os_file_futimens(fo->fd, t);
    if (rc != 0) return REC(fo->fm, rc), -1;
    return 0;
}

int vfs_file_flock(void* dfile, int op) {
    auto* fo = static_cast<file_obj*>(dfile);
    int rc = os_file_flock(fo->fd, op);
    if (rc != 0) return REC(fo->fm, rc), -1;
    return 0;
}

void* vfs_file_opendir(void* dmnt, const char* path) {
    auto* fm = static_cast<file_mnt*>(dmnt);
    std::string hp;
    int rc = rooted(fm, path, &hp);
    os_dir* d = rc == 0 ? os_dir_open(hp.c_str(), &rc) : nullptr;
    if (!d) return REC(fm, rc), nullptr;
    auto* dobj = new dir_obj();
    dobj->d = d;
    dobj->fm = fm;
    return dobj;
}

namespace {

// Before the current batch is dropped or refilled: takes the entries not yet
// claimed away from the helper and waits until it has left the batch (at
// once when it was never given this one).
void helper_off(dir_obj* dobj) {
    if (!dobj->helper) return;
    if (dobj->ahead) dobj->ahead->stop();
    dobj->helper->wait();
}

// Reads the next batch of names; their lookups begin (with the helper on a
// large batch) and end as readdir hands them out. False when nothing more
// came (the end, or a read failure left in read_rc).
bool read_ahead(dir_obj* dobj) {
    helper_off(dobj);
    if (!dobj->ahead) {
        try {
            dobj->ahead = std::make_unique<ahead_batch>(dobj->d);
        } catch (const std::bad_alloc&) {
            dobj->read_rc = -ENOMEM;
            return false;
        }
    }
    ahead_batch& b = *dobj->ahead;
    size_t n = 0;
    while (n < kAheadMax) {
        if (n == b.e.size()) {
            try {
                b.grow();
            } catch (const std::bad_alloc&) {
                break;  // the batch is what has room; the next one goes on from there
            }
        }
        ahead_entry& a = b.e[n];
        a.pos = os_dir_tell(dobj->d);
        int rc = os_dir_read(dobj->d, &a.ent);
        if (rc <= 0) {
            dobj->read_rc = rc;
            break;
        }
        b.done[n].store(0, std::memory_order_relaxed);
        n++;
    }
    b.n = n;
    b.claim.store(0, std::memory_order_relaxed);
    dobj->next = 0;
    if (n == 0) return false;
    if (n >= kSplitMin && !dobj->helper) {
        // without a second thread (none could be started) one does it all
        try {
            dobj->helper = std::make_unique<stat_helper>();
        } catch (const std::exception&) {
            dobj->helper.reset();
        }
    }
    if (n >= kSplitMin && dobj->helper) {
        dobj->helper->start(&b);
    }
    return true;
}

void drop_ahead(dir_obj* dobj) {
    helper_off(dobj);
    if (dobj->ahead) dobj->ahead->n = 0;
    dobj->next = 0;
    dobj->read_rc = 0;
}

// Entries in the current batch not handed out yet.
size_t ahead_left(const dir_obj* dobj) { return dobj->ahead ? dobj->ahead->n - dobj->next : 0; }

}  // namespace

vfs_dirent* vfs_file_readdir(void* ddir) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    for (;;) {
        if (ahead_left(dobj) == 0) {
            // a failure after the last batch is reported once its entries
            // are out
            if (dobj->read_rc < 0) {
                int rc = dobj->read_rc;
                drop_ahead(dobj);
                return REC(dobj->fm, rc), nullptr;
            }
            if (!read_ahead(dobj)) {
                if (dobj->read_rc < 0) continue;
                return nullptr;
            }
        }
        ahead_batch& b = *dobj->ahead;
        b.wait_done(dobj->next);
        const ahead_entry& a = b.e[dobj->next++];
        // an entry removed since it was read is simply no longer listed
        if (a.rc == -ENOENT) continue;
        if (a.rc != 0) return REC(dobj->fm, a.rc), nullptr;
        // one entry per call: only what it shows is written (the record is
        // large, and a listing of many entries would clear it each time)
        vfs_dirent* de = &dobj->de;
        de->st = {};
        to_vfs_stat(a.st, &de->st);
        static_assert(sizeof de->name >= sizeof a.ent.name);
        memcpy(de->name, a.ent.name, strlen(a.ent.name) + 1);
        de->link[0] = '\0';
        if (de->st.type == VFS_TYPE_LINK && os_dir_readlink(dobj->d, a.ent.name, de->link, sizeof de->link) < 0)
            de->link[0] = '\0';
        return de;
    }
}

int vfs_file_seekdir(void* ddir, int64_t pos) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    drop_ahead(dobj);
    int rc = os_dir_seek(dobj->d, pos);
    if (rc != 0) return REC(dobj->fm, rc), -1;
    return 0;
}

int64_t vfs_file_telldir(void* ddir) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    // the stream is ahead of what was handed out: the next entry's place
    if (ahead_left(dobj) > 0) return dobj->ahead->e[dobj->next].pos;
    int64_t r = os_dir_tell(dobj->d);
    if (r < 0) return REC(dobj->fm, r), -1;
    return r;
}

int vfs_file_closedir(void* ddir) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    helper_off(dobj);
    dobj->helper.reset();  // its thread looks at the batch: it ends first
    int rc = os_dir_close(dobj->d);
    if (rc != 0) REC(dobj->fm, rc);
    delete dobj;
    return rc == 0 ? 0 : -1;
}

int vfs_file_ioctl(void* dmnt, uint32_t code, void* arg, size_t size) {
    auto* fm = static_cast<file_mnt*>(dmnt);
    const ioctl_row* r = find_ioctl(code);
    if (!r) return bad_arg(fm);
    return r->on_path ? ioctl_path(fm, r, arg, size) : r->op(fm, code, arg, size);
}

const vfs_drv g_vfs_file_drv = {
    1,
    "file",
    vfs_file_init,
    file_exit,
    file_match,
    vfs_file_mount,
    file_umount,
    vfs_file_statfs,
    file_getattr,
    vfs_file_open,
    vfs_file_wopen,
    vfs_file_open2,
    vfs_file_close,
    vfs_file_read,
    vfs_file_write,
    vfs_file_fsync,
    vfs_file_lseek,
    vfs_file_fstat,
    vfs_file_ftruncate,
    vfs_file_futime,
    vfs_file_flock,
    vfs_file_opendir,
    vfs_file_readdir,
    vfs_file_seekdir,
    vfs_file_telldir,
    vfs_file_closedir,
    vfs_file_ioctl,
};
