// Thin wrappers over the host's file-system calls.
//
// Everything above the platform layer reaches files, directories, links,
// extended attributes and the process file-creation mask through these
// functions; nothing else includes the host's file headers. Each wrapper
// does one host call (a few do a short, documented sequence) and reports the
// host error as a negative system error number (-ENOENT and so on), so
// callers never read errno. os_verr_get() turns that number (negated back)
// into a platform status code and os_errno_str() into its text.
//
// Thread safety: the wrappers keep no state of their own and may be called
// from any thread; an os_dir stream belongs to one thread at a time. The
// file-creation mask and the working directory are process-wide.
#ifndef ZELD_LIBPAL_OS_OS_FILE_H
#define ZELD_LIBPAL_OS_OS_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Open flags of os_file_open; the access bits are tested in this order:
// OS_FILE_READ, OS_FILE_WRITE, OS_FILE_RDWR.
constexpr uint32_t OS_FILE_READ = 0x01;
constexpr uint32_t OS_FILE_WRITE = 0x02;
constexpr uint32_t OS_FILE_RDWR = 0x04;
constexpr uint32_t OS_FILE_CREATE = 0x08;
constexpr uint32_t OS_FILE_APPEND = 0x10;
constexpr uint32_t OS_FILE_TRUNC = 0x20;
// Cache-bypass hint. On this host a direct open demands aligned buffers and
// offsets, which callers never provide, so the hint is not passed on.
constexpr uint32_t OS_FILE_DIRECT = 0x40;
constexpr uint32_t OS_FILE_NONBLOCK = 0x100;
constexpr uint32_t OS_FILE_EXCL = 0x200;  // with OS_FILE_CREATE: fail when present
constexpr uint32_t OS_FILE_NOFOLLOW = 0x400;   // a final symbolic link is not followed (-ELOOP)
constexpr uint32_t OS_FILE_DIRECTORY = 0x800;  // only a directory opens (-ENOTDIR)
// A descriptor that only names the object (no access bits): for the *at
// calls and os_file_fstatat with an empty name.
constexpr uint32_t OS_FILE_PATH = 0x1000;

// whence values of os_file_lseek
constexpr int OS_SEEK_SET = 0;
constexpr int OS_SEEK_CUR = 1;
constexpr int OS_SEEK_END = 2;

// operations of os_file_flock (may be or-ed with OS_LOCK_NB)
constexpr int OS_LOCK_SH = 1;
constexpr int OS_LOCK_EX = 2;
constexpr int OS_LOCK_NB = 4;
constexpr int OS_LOCK_UN = 8;

// modes of os_file_access
constexpr int OS_ACCESS_EXISTS = 0;
constexpr int OS_ACCESS_X = 1;
constexpr int OS_ACCESS_W = 2;
constexpr int OS_ACCESS_R = 4;

struct os_timespec {
    int64_t sec;
    int64_t nsec;
};

// Host stat information; mode holds the host's type and permission bits.
struct os_file_stat {
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    int64_t size;
    os_timespec atime;
    os_timespec mtime;
    os_timespec ctime;
    uint64_t nlink;
    uint64_t dev;
    uint64_t rdev;
    uint64_t ino;
    int64_t blksize;
    int64_t blocks;
};

// File-system totals and description of the file system holding a path.
struct os_fs_info {
    uint64_t bsize;   // fundamental block size
    uint64_t blocks;  // total blocks
    uint64_t bfree;   // free blocks
    uint64_t bavail;  // blocks available to unprivileged users
    uint64_t files;   // total file nodes
    uint64_t ffree;   // free file nodes
    uint64_t fsid;
    uint64_t fstype;     // host magic number of the file system type
    uint32_t namemax;    // longest file name
    char fstypename[32]; // short name of the type ("ext4", "tmpfs", ...) or "unknown"
};

// Tests of os_file_stat::mode.
[[nodiscard]] bool os_mode_is_dir(uint32_t mode);
[[nodiscard]] bool os_mode_is_link(uint32_t mode);
[[nodiscard]] bool os_mode_is_reg(uint32_t mode);

// --- open files (descriptors are plain ints, >= 0) ---

// Opens path with OS_FILE_* flags; mode applies when the file is created
// (the process file-creation mask applies too). The descriptor is
// close-on-exec. Returns the descriptor or -errno.
[[nodiscard]] int os_file_open(const char* path, uint32_t flags, uint32_t mode);
// Opens path with the host's own open(2) flag word. Returns the descriptor or -errno.
[[nodiscard]] int os_file_open2(const char* path, int oflags, uint32_t mode);
// Returns 0 or -errno; the descriptor is gone in either case.
[[nodiscard]] int os_file_close(int fd);
// Byte counts or -errno (-EINTR is retried internally).
[[nodiscard]] int64_t os_file_read(int fd, void* buf, size_t len);
[[nodiscard]] int64_t os_file_write(int fd, const void* buf, size_t len);
[[nodiscard]] int64_t os_file_pread(int fd, void* buf, size_t len, int64_t off);
[[nodiscard]] int64_t os_file_pwrite(int fd, const void* buf, size_t len, int64_t off);
// New position or -errno.
[[nodiscard]] int64_t os_file_lseek(int fd, int64_t off, int whence);
[[nodiscard]] int os_file_fstat(int fd, os_file_stat* st);
[[nodiscard]] int os_file_ftruncate(int fd, int64_t len);
[[nodiscard]] int os_file_fsync(int fd);
[[nodiscard]] int os_file_fdatasync(int fd);
[[nodiscard]] int os_file_fchmod(int fd, uint32_t mode);
[[nodiscard]] int os_file_fchown(int fd, uint32_t uid, uint32_t gid);
// times[0] access, times[1] modification.
[[nodiscard]] int os_file_futimens(int fd, const os_timespec times[2]);
[[nodiscard]] int os_file_flock(int fd, int op);
// Tells the host the file will be read sequentially (read-ahead hint).
[[nodiscard]] int os_file_advise_sequential(int fd);
// Reserves len bytes from off.
[[nodiscard]] int os_file_preallocate(int fd, int64_t off, int64_t len);
// Reserves disk space for len bytes from off without changing the file's
// size (space beyond the end stays reserved until a truncation gives it
// back). 0 or -errno (-EOPNOTSUPP where the file system cannot).
[[nodiscard]] int os_file_reserve(int fd, int64_t off, int64_t len);
// Copies up to count bytes of in_fd from *off (advanced) to out_fd (a socket
// or file) without passing them through user memory. Returns the bytes
// sent (may be short) or -errno.
[[nodiscard]] int64_t os_file_sendfile(int out_fd, int in_fd, int64_t* off, size_t count);

// --- paths ---
[[nodiscard]] int os_file_stat_path(const char* path, os_file_stat* st);  // follows links
[[nodiscard]] int os_file_lstat(const char* path, os_file_stat* st);
[[nodiscard]] int os_file_mkdir(const char* path, uint32_t mode);
[[nodiscard]] int os_file_rmdir(const char* path);
[[nodiscard]] int os_file_unlink(const char* path);
[[nodiscard]] int os_file_rename(const char* from, const char* to);
[[nodiscard]] int os_file_link(const char* from, const char* to);
[[nodiscard]] int os_file_symlink(const char* target, const char* linkpath);
// Link target into buf (always NUL-terminated, cut to size). Returns the
// length stored or -errno.
[[nodiscard]] int64_t os_file_readlink(const char* path, char* buf, size_t size);
[[nodiscard]] int os_file_truncate(const char* path, int64_t len);
[[nodiscard]] int os_file_chmod(const char* path, uint32_t mode);
// Mode of a link itself; hosts that cannot do this answer -EOPNOTSUPP.
[[nodiscard]] int os_file_lchmod(const char* path, uint32_t mode);
[[nodiscard]] int os_file_chown(const char* path, uint32_t uid, uint32_t gid);
[[nodiscard]] int os_file_lchown(const char* path, uint32_t uid, uint32_t gid);
// times[0] access, times[1] modification; follow=false sets the times of a
// final link itself.
[[nodiscard]] int os_file_utimens(const char* path, const os_timespec times[2], bool follow);
[[nodiscard]] int os_file_statfs(const char* path, os_fs_info* out);
[[nodiscard]] int os_file_mkfifo(const char* path, uint32_t mode);
// Canonical absolute path into out (cut to size). Returns 0 or -errno.
[[nodiscard]] int os_file_realpath(const char* path, char* out, size_t size);
[[nodiscard]] int os_file_access(const char* path, int mode);
[[nodiscard]] int os_chdir(const char* path);
// The working directory into out. Returns 0, or -errno (-ERANGE when it does
// not fit; out is then empty).
[[nodiscard]] int os_getcwd(char* out, size_t size);
// Sets the process file-creation mask; returns the previous one.
uint32_t os_file_umask(uint32_t mask);
// The process file-creation mask, unchanged (for code that sets exact modes
// and must still honour the mask: mode & ~os_file_umask_get()): the one last
// set through os_file_umask, else the host's.
uint32_t os_file_umask_get();
// Ignores the file-size-limit signal process-wide: a write past the
// process's file-size limit then fails (EFBIG) instead of ending the
// process. Returns 0, or -1 when the system refused.
[[nodiscard]] int os_file_init_env();

// --- descriptor-relative calls ---
// Each resolves `name` from the directory descriptor dirfd (OS_AT_CWD: the
// working directory) the way the host's *at call does; none follows a final
// symbolic link unless `follow` says so. Results as above (0 or -errno).
constexpr int OS_AT_CWD = -100;
// Resolution rules of os_file_openat2.
constexpr uint32_t OS_RESOLVE_NO_MAGICLINKS = 0x01;  // no /proc-style links to descriptors
constexpr uint32_t OS_RESOLVE_BENEATH = 0x02;       // no step out of dirfd: "..", absolute paths and links that leave fail (-EXDEV)
// Opens path beneath dirfd under the resolution rules (the open flags are
// those of os_file_open plus OS_FILE_NOFOLLOW, OS_FILE_DIRECTORY and
// OS_FILE_PATH). -ENOSYS where the host lacks the call; -EAGAIN (after a few
// tries) when a concurrent rename kept the host from proving the rule.
[[nodiscard]] int os_file_openat2(int dirfd, const char* path, uint32_t flags, uint32_t mode, uint32_t resolve);
// Opens name relative to dirfd with OS_FILE_* flags.
[[nodiscard]] int os_file_openat(int dirfd, const char* name, uint32_t flags, uint32_t mode);
// Opens name relative to dirfd with the host's own open(2) flag word; with
// nofollow a final link is not followed.
[[nodiscard]] int os_file_openat_host(int dirfd, const char* name, int oflags, uint32_t mode, bool nofollow);
// An empty name stands for dirfd itself (also an OS_FILE_PATH descriptor).
[[nodiscard]] int os_file_fstatat(int dirfd, const char* name, os_file_stat* st, bool follow);
[[nodiscard]] int os_file_mkdirat(int dirfd, const char* name, uint32_t mode);
[[nodiscard]] int os_file_mkfifoat(int dirfd, const char* name, uint32_t mode);
// dir: removes a directory (rmdir), else a non-directory (unlink).
[[nodiscard]] int os_file_unlinkat(int dirfd, const char* name, bool dir);
// Rename flags: fail when the target exists / swap the two atomically.
constexpr uint32_t OS_RENAME_NOREPLACE = 0x01;
constexpr uint32_t OS_RENAME_EXCHANGE = 0x02;
[[nodiscard]] int os_file_renameat(int fromfd, const char* from, int tofd, const char* to, uint32_t flags);
// A new name for `from` itself (a final link is linked, not followed).
[[nodiscard]] int os_file_linkat(int fromfd, const char* from, int tofd, const char* to);
[[nodiscard]] int os_file_symlinkat(const char* target, int dirfd, const char* name);
// Link target into buf (terminated, cut to size); an empty name reads the
// link an OS_FILE_PATH descriptor names. Returns the length or -errno.
[[nodiscard]] int64_t os_file_readlinkat(int dirfd, const char* name, char* buf, size_t size);
[[nodiscard]] int os_file_utimensat(int dirfd, const char* name, const os_timespec times[2], bool follow);
// Without follow the mode of a link itself, which this host refuses (-EOPNOTSUPP).
[[nodiscard]] int os_file_fchmodat(int dirfd, const char* name, uint32_t mode, bool follow);
[[nodiscard]] int os_file_fchownat(int dirfd, const char* name, uint32_t uid, uint32_t gid, bool follow);
// Access test of name for the process's effective user and groups (what
// its own calls are checked against; os_file_access uses the real ones).
[[nodiscard]] int os_file_faccessat(int dirfd, const char* name, int mode, bool follow);
// File-system information of the one holding an open descriptor.
[[nodiscard]] int os_file_fstatfs(int fd, os_fs_info* out);

// --- user extended attributes (names without the namespace prefix) ---
// With buf null or size 0: the value's size. Otherwise the value's length,
// or -ERANGE when buf is too small. -errno on failure.
[[nodiscard]] int64_t os_file_getxattr(const char* path, const char* name, void* buf, size_t size);
[[nodiscard]] int os_file_setxattr(const char* path, const char* name, const void* val, size_t len);
[[nodiscard]] int os_file_removexattr(const char* path, const char* name);
// Names of the user attributes, each NUL-terminated, one after another.
// With buf null or size 0: the size needed. -ERANGE when buf is too small.
[[nodiscard]] int64_t os_file_listxattr(const char* path, char* buf, size_t size);

// --- directory streams ---
struct os_dir;
struct os_dir_entry {
    char name[512];
    uint64_t ino;
};
// Opens a directory stream; on failure returns null and stores -errno in *err.
[[nodiscard]] os_dir* os_dir_open(const char* path, int* err);
// A stream over an open directory descriptor, which the stream then owns
// (also on failure, when it is closed).
[[nodiscard]] os_dir* os_dir_open_fd(int fd, int* err);
// The descriptor the stream reads, for descriptor-relative calls on its
// entries (still the stream's own).
[[nodiscard]] int os_dir_fd(os_dir* d);
// 1 with *ent filled, 0 at the end, -errno on failure.
[[nodiscard]] int os_dir_read(os_dir* d, os_dir_entry* ent);
// lstat and readlink of an entry relative to the open directory.
[[nodiscard]] int os_dir_lstat(os_dir* d, const char* name, os_file_stat* st);
[[nodiscard]] int64_t os_dir_readlink(os_dir* d, const char* name, char* buf, size_t size);
[[nodiscard]] int64_t os_dir_tell(os_dir* d);
[[nodiscard]] int os_dir_seek(os_dir* d, int64_t pos);
// Returns 0 or -errno; the stream is released in either case.
int os_dir_close(os_dir* d);

// --- path text (no host calls) ---
// Normalises a path by the platform rules into out (cut to size, always
// terminated): a leading "file://" is removed, backslashes become slashes,
// runs of slashes reduce to one, and a trailing slash is removed except for
// "/" itself. Returns the length of the result.
size_t os_path_norm(const char* in, char* out, size_t size);
// The same, whole, as a string.
std::string os_path_norm_str(std::string_view in);

// Creates the directory `dir` and every missing parent with `mode`. Returns
// 0 (also when it exists), or -errno of the step that failed (-ENOTDIR when
// a part exists and is not a directory).
[[nodiscard]] int os_mkdirs(const char* dir, uint32_t mode);

// Writes `len` bytes as the whole content of `path`: missing parent
// directories are created, the file is created or emptied, and its mode is
// set to `mode` also when it existed before. Returns 0 or -errno.
[[nodiscard]] int os_file_write_bin(const char* path, const void* data, size_t len, uint32_t mode);

// Opens a file the process keeps for itself (log, login and capture files)
// so that nobody else can point it elsewhere: a missing parent directory is
// created with dir_mode, the last component is never followed when it is a
// symlink, and the file must be a regular file with a single link, owned by
// root, by the effective user or by the user set with os_file_own_uid_set.
// A new file gets mode (the file-creation mask applies); OS_FILE_TRUNC takes
// effect only after these checks passed. flags are OS_FILE_* (the access
// bits and OS_FILE_APPEND / OS_FILE_TRUNC; create and no-follow are
// implied). Returns the descriptor or -errno: -ELOOP a symlink, -EPERM
// another owner, -EMLINK more than one link, -EINVAL not a regular file.
[[nodiscard]] int os_file_open_own(const char* path, uint32_t flags, uint32_t mode, uint32_t dir_mode);
// Text for a result of os_file_open_own ("is a symbolic link", "is owned by
// another user" ... or the system's text of the error, which may be kept in
// buf).
const char* os_file_own_error_str(int rc, char* buf, size_t size);
// A further user whose files os_file_open_own accepts (the user the process
// runs as once it gave up root); -1 (the start value) means none.
void os_file_own_uid_set(int64_t uid);

// Owns a descriptor and closes it once; move-only.
class os_file_guard {
public:
    os_file_guard() = default;
    explicit os_file_guard(int fd) : fd_(fd) {}
    os_file_guard(const os_file_guard&) = delete;
    os_file_guard& operator=(const os_file_guard&) = delete;
    os_file_guard(os_file_guard&& o) noexcept : fd_(o.release()) {}
    os_file_guard& operator=(os_file_guard&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~os_file_guard() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) (void)os_file_close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

#endif  // ZELD_LIBPAL_OS_OS_FILE_H
