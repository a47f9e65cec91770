// Host file-system calls behind os_file.h (Linux).
#include "libpal/os/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "libpal/comm/verr.h"

// Wraps the Linux file calls for the rest of the library. Failures mostly come back as a negative
// errno value made by neg_errno or ret0, while success gives 0, a count or a descriptor. OS_FILE_*
// flags go through host_oflags, and stat results through fill_stat. An os_dir stream owns its
// descriptor from os_dir_open_fd until os_dir_close. The helpers near the end build on these
// wrappers: os_file_open_own and os_file_write_bin first make the parent directories with
// os_mkdirs. Two atomics are shared by the whole process, the umask last set and the extra owner
// accepted by os_file_open_own.
static_assert(OS_SEEK_SET == SEEK_SET && OS_SEEK_CUR == SEEK_CUR && OS_SEEK_END == SEEK_END);
// os_file_flock, os_file_lseek and os_file_access hand their arguments to the host untranslated,
// so a constant that differed would silently ask for another operation. These checks turn that
// into a build error.
static_assert(OS_LOCK_SH == LOCK_SH && OS_LOCK_EX == LOCK_EX && OS_LOCK_NB == LOCK_NB && OS_LOCK_UN == LOCK_UN);
static_assert(OS_ACCESS_X == X_OK && OS_ACCESS_W == W_OK && OS_ACCESS_R == R_OK && OS_ACCESS_EXISTS == F_OK);

namespace {

// The one place that turns errno into the wrappers' result.
inline int neg_errno() { return errno ? -errno : -EIO; }

// For calls that answer 0 or -1. The host call has to be the argument itself, so that nothing runs
// between it and the reading of errno.
inline int ret0(int rc) { return rc == 0 ? 0 : neg_errno(); }

// Callers reach this after the host call has succeeded, so on failure the caller's os_file_stat
// keeps what it held.
void fill_stat(const struct stat& s, os_file_stat* st) {
    st->mode = s.st_mode;
    st->uid = s.st_uid;
    st->gid = s.st_gid;
    st->size = s.st_size;
    st->atime = {s.st_atim.tv_sec, s.st_atim.tv_nsec};
    st->mtime = {s.st_mtim.tv_sec, s.st_mtim.tv_nsec};
    st->ctime = {s.st_ctim.tv_sec, s.st_ctim.tv_nsec};
    st->nlink = s.st_nlink;
    st->dev = s.st_dev;
    st->rdev = s.st_rdev;
    st->ino = s.st_ino;
    st->blksize = s.st_blksize;
    st->blocks = s.st_blocks;
}

// Element 0 is the access time and element 1 the modification time, the order futimens and
// utimensat expect. Both elements are read, so a null array is not accepted, and the nanoseconds
// are left for the host to judge.
void to_timespec(const os_timespec in[2], struct timespec out[2]) {
    for (int i = 0; i < 2; i++) {
        out[i].tv_sec = static_cast<time_t>(in[i].sec);
        out[i].tv_nsec = static_cast<long>(in[i].nsec);
    }
}

// Linux keeps user attributes under the "user." prefix.
std::string user_attr(const char* name) { return std::string("user.") + (name ? name : ""); }

}  // namespace

// These three look at the file type bits, so they need the full mode as fill_stat stores it; bare
// permission bits such as 0755 match none of them.
bool os_mode_is_dir(uint32_t mode) { return S_ISDIR(mode); }
bool os_mode_is_link(uint32_t mode) { return S_ISLNK(mode); }
bool os_mode_is_reg(uint32_t mode) { return S_ISREG(mode); }

// The host open(2) flag word of OS_FILE_* flags (close-on-exec included).
static int host_oflags(uint32_t flags) {
    int of = O_CLOEXEC;
    // The first match wins, in the order READ, WRITE, RDWR. With none of them the access mode
    // stays 0, which Linux takes as O_RDONLY; that is why os_file_open_own adds OS_FILE_WRITE when
    // it is given OS_FILE_APPEND alone.
    if (flags & OS_FILE_READ)
        of |= O_RDONLY;
    else if (flags & OS_FILE_WRITE)
        of |= O_WRONLY;
    else if (flags & OS_FILE_RDWR)
        of |= O_RDWR;
    if (flags & OS_FILE_CREATE) of |= O_CREAT;
    if (flags & OS_FILE_EXCL) of |= O_EXCL;
    if (flags & OS_FILE_APPEND) of |= O_APPEND;
    if (flags & OS_FILE_TRUNC) of |= O_TRUNC;
    if (flags & OS_FILE_NONBLOCK) of |= O_NONBLOCK;
    if (flags & OS_FILE_NOFOLLOW) of |= O_NOFOLLOW;
    if (flags & OS_FILE_DIRECTORY) of |= O_DIRECTORY;
    // a descriptor that only names the object takes no other open flags
    if (flags & OS_FILE_PATH) of = O_PATH | O_CLOEXEC | (of & (O_NOFOLLOW | O_DIRECTORY));
    return of;
}

// The caller owns the descriptor returned. The mode matters when the call creates a file, and the
// host still takes the process umask off it. An open broken off by a signal is started again.
int os_file_open(const char* path, uint32_t flags, uint32_t mode) {
    int of = host_oflags(flags);
    int fd;
    do {
        fd = ::open(path, of, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : neg_errno();
}

// Takes the host's own open(2) flags instead of OS_FILE_* ones, so host_oflags is not involved and
// close-on-exec is added here.
int os_file_open2(const char* path, int oflags, uint32_t mode) {
    int fd;
    do {
        fd = ::open(path, oflags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : neg_errno();
}

int os_file_close(int fd) {
    // The descriptor is released even when close reports an error, so it is
    // never retried.
    return ret0(::close(fd));
}

// A result of 0 means end of file, and a count below len is a normal answer that is passed on.
// EINTR is reported when nothing has been transferred yet, so starting again loses no bytes.
int64_t os_file_read(int fd, void* buf, size_t len) {
    ssize_t n;
    do {
        n = ::read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? n : neg_errno();
}

// May write fewer bytes than asked; a caller that needs the whole buffer written has to loop, as
// os_file_write_bin does.
int64_t os_file_write(int fd, const void* buf, size_t len) {
    ssize_t n;
    do {
        n = ::write(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? n : neg_errno();
}

// Reads at the given offset and leaves the descriptor's own position alone, so threads sharing a
// descriptor do not disturb each other's place.
int64_t os_file_pread(int fd, void* buf, size_t len, int64_t off) {
    ssize_t n;
    do {
        n = ::pread(fd, buf, len, static_cast<off_t>(off));
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? n : neg_errno();
}

// On Linux a descriptor opened for appending writes at the end of the file whatever offset is
// given here.
int64_t os_file_pwrite(int fd, const void* buf, size_t len, int64_t off) {
    ssize_t n;
    do {
        n = ::pwrite(fd, buf, len, static_cast<off_t>(off));
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? n : neg_errno();
}

int64_t os_file_lseek(int fd, int64_t off, int whence) {
    off_t r = ::lseek(fd, static_cast<off_t>(off), whence);
    return r >= 0 ? r : neg_errno();
}

int os_file_fstat(int fd, os_file_stat* st) {
    struct stat s;
    if (::fstat(fd, &s) != 0) return neg_errno();
    fill_stat(s, st);
    return 0;
}

int os_file_ftruncate(int fd, int64_t len) { return ret0(::ftruncate(fd, static_cast<off_t>(len))); }
int os_file_fsync(int fd) { return ret0(::fsync(fd)); }
int os_file_fdatasync(int fd) { return ret0(::fdatasync(fd)); }
int os_file_fchmod(int fd, uint32_t mode) { return ret0(::fchmod(fd, static_cast<mode_t>(mode))); }

// An id of 0xffffffff, which is -1 as a uid_t or gid_t, leaves that owner or group as it is.
int os_file_fchown(int fd, uint32_t uid, uint32_t gid) {
    return ret0(::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)));
}

int os_file_futimens(int fd, const os_timespec times[2]) {
    struct timespec ts[2];
    to_timespec(times, ts);
    return ret0(::futimens(fd, ts));
}

// A signal does not end the wait for a lock, since EINTR starts it again. With OS_LOCK_NB a lock
// held elsewhere comes back at once as -EWOULDBLOCK, which is not retried.
int os_file_flock(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return ret0(rc);
}

int os_file_advise_sequential(int fd) {
    // posix_fadvise reports its error as the result, not through errno
    int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return rc == 0 ? 0 : -rc;
}

// Grows the file size when off + len lies past the end, unlike os_file_reserve. As with
// posix_fadvise, the error is the return value, so errno must not be used here.
int os_file_preallocate(int fd, int64_t off, int64_t len) {
    int rc = ::posix_fallocate(fd, static_cast<off_t>(off), static_cast<off_t>(len));
    return rc == 0 ? 0 : -rc;
}

// Sets blocks aside without changing the file size, so a later stat still shows the old size even
// when the range runs past the end. A file system that cannot do this answers with an error, and
// nothing is emulated.
int os_file_reserve(int fd, int64_t off, int64_t len) {
    int rc;
    do {
        rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off), static_cast<off_t>(len));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : neg_errno();
}

// With off, the copy starts at *off, in_fd keeps its own position, and *off moves past the last
// byte sent: from 100, a result of 4096 leaves 4196. Without off, the position of in_fd is used
// and moved. On failure *off is unchanged.
int64_t os_file_sendfile(int out_fd, int in_fd, int64_t* off, size_t count) {
    off_t o = off ? static_cast<off_t>(*off) : 0;
    ssize_t n;
    do {
        n = ::sendfile(out_fd, in_fd, off ? &o : nullptr, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return neg_errno();
    if (off) *off = o;
    return n;
}

int os_file_stat_path(const char* path, os_file_stat* st) {
    struct stat s;
    if (::stat(path, &s) != 0) return neg_errno();
    fill_stat(s, st);
    return 0;
}

// Describes a symbolic link itself, where os_file_stat_path describes what the link leads to.
int os_file_lstat(const char* path, os_file_stat* st) {
    struct stat s;
    if (::lstat(path, &s) != 0) return neg_errno();
    fill_stat(s, st);
    return 0;
}

int os_file_mkdir(const char* path, uint32_t mode) { return ret0(::mkdir(path, static_cast<mode_t>(mode))); }
int os_file_rmdir(const char* path) { return ret0(::rmdir(path)); }
int os_file_unlink(const char* path) { return ret0(::unlink(path)); }
// Replaces an existing target; os_file_renameat with OS_RENAME_NOREPLACE is the way to refuse
// that.
int os_file_rename(const char* from, const char* to) { return ret0(::rename(from, to)); }
int os_file_link(const char* from, const char* to) { return ret0(::link(from, to)); }
int os_file_symlink(const char* target, const char* linkpath) { return ret0(::symlink(target, linkpath)); }

int64_t os_file_readlink(const char* path, char* buf, size_t size) {
    if (!buf || size == 0) return -EINVAL;
    // readlink writes no terminator, so one byte is held back for it. A longer target is cut
    // without an error: with size 5, "abcdef" gives "abcd" and 4, so a result of size - 1 may mean
    // that the text was cut.
    ssize_t n = ::readlink(path, buf, size - 1);
    if (n < 0) return neg_errno();
    buf[n] = '\0';
    return n;
}

int os_file_truncate(const char* path, int64_t len) { return ret0(::truncate(path, static_cast<off_t>(len))); }
int os_file_chmod(const char* path, uint32_t mode) { return ret0(::chmod(path, static_cast<mode_t>(mode))); }

// Acts on the name itself and does not follow a link; the host may refuse to change a link's mode
// with -EOPNOTSUPP.
int os_file_lchmod(const char* path, uint32_t mode) {
    return ret0(::fchmodat(AT_FDCWD, path, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW));
}

int os_file_chown(const char* path, uint32_t uid, uint32_t gid) { return ret0(::chown(path, uid, gid)); }
int os_file_lchown(const char* path, uint32_t uid, uint32_t gid) { return ret0(::lchown(path, uid, gid)); }

int os_file_utimens(const char* path, const os_timespec times[2], bool follow) {
    struct timespec ts[2];
    to_timespec(times, ts);
    return ret0(::utimensat(AT_FDCWD, path, ts, follow ? 0 : AT_SYMLINK_NOFOLLOW));
}

static void fill_fs_info(const struct statfs& s, os_fs_info* out);

int os_file_statfs(const char* path, os_fs_info* out) {
    struct statfs s;
    if (::statfs(path, &s) != 0) return neg_errno();
    fill_fs_info(s, out);
    return 0;
}

int os_file_fstatfs(int fd, os_fs_info* out) {
    struct statfs s;
    if (::fstatfs(fd, &s) != 0) return neg_errno();
    fill_fs_info(s, out);
    return 0;
}

static void fill_fs_info(const struct statfs& s, os_fs_info* out) {
    *out = {};
    out->bsize = static_cast<uint64_t>(s.f_bsize);
    out->blocks = s.f_blocks;
    out->bfree = s.f_bfree;
    out->bavail = s.f_bavail;
    out->files = s.f_files;
    out->ffree = s.f_ffree;
    uint64_t id = 0;
    // f_fsid is an opaque structure, so its bytes are copied as they lie. The smaller of the two
    // sizes is used, so neither side is overrun.
    memcpy(&id, &s.f_fsid, sizeof id < sizeof s.f_fsid ? sizeof id : sizeof s.f_fsid);
    out->fsid = id;
    out->fstype = static_cast<uint64_t>(s.f_type);
    out->namemax = static_cast<uint32_t>(s.f_namelen);
    const char* tn = "unknown";
    // f_type is signed on some targets, where a value such as 0x9123683E would be negative; the
    // cast lets it match its case. A type not listed here is named "unknown", but its number is
    // still in fstype.
    switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: tn = "ext4"; break;
    case 0x01021994: tn = "tmpfs"; break;
    case 0x58465342: tn = "xfs"; break;
    case 0x9123683E: tn = "btrfs"; break;
    case 0x794C7630: tn = "overlay"; break;
    case 0x6969: tn = "nfs"; break;
    case 0x2FC12FC1: tn = "zfs"; break;
    default: break;
    }
    snprintf(out->fstypename, sizeof out->fstypename, "%s", tn);
}

int os_file_mkfifo(const char* path, uint32_t mode) { return ret0(::mkfifo(path, static_cast<mode_t>(mode))); }

int os_getcwd(char* out, size_t size) {
    if (!out || size == 0) return -EINVAL;
    if (::getcwd(out, size) == nullptr) {
        // The error is taken before out is touched, and out is left as an empty string, so a
        // caller that ignores the result does not read stale bytes.
        int rc = neg_errno();
        out[0] = '\0';
        return rc;
    }
    return 0;
}

int os_file_realpath(const char* path, char* out, size_t size) {
    if (!out || size == 0) return -EINVAL;
    // Given null, realpath allocates the result itself, so the caller's size plays no part in
    // resolving the path. The text belongs to this function until it is freed.
    char* r = ::realpath(path, nullptr);
    if (!r) return neg_errno();
    snprintf(out, size, "%s", r);
    ::free(r);
    return 0;
}

int os_file_access(const char* path, int mode) { return ret0(::access(path, mode)); }

// Uses the raw system call. The flags are the same OS_FILE_* set as elsewhere, and resolve limits
// how the path may be walked; a kernel without the call gives -ENOSYS.
int os_file_openat2(int dirfd, const char* path, uint32_t flags, uint32_t mode, uint32_t resolve) {
    struct open_how how {};
    // The structure has to start as zeros, because the host refuses bits it does not know.
    how.flags = static_cast<uint64_t>(host_oflags(flags));
    // the host refuses a mode without a creating flag
    how.mode = (how.flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    if (resolve & OS_RESOLVE_NO_MAGICLINKS) how.resolve |= RESOLVE_NO_MAGICLINKS;
    if (resolve & OS_RESOLVE_BENEATH) how.resolve |= RESOLVE_BENEATH;
    // -EAGAIN: a rename elsewhere during a ".." step; the host asks to retry
    for (int tries = 0;; tries++) {
        long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EINTR is retried without limit. EAGAIN is retried while tries is 0 to 7, so if nothing
        // else fails the ninth attempt's -EAGAIN goes to the caller, which keeps steady renaming
        // elsewhere from holding the call forever.
        if (errno == EINTR || (errno == EAGAIN && tries < 8)) continue;
        return neg_errno();
    }
}

// A relative name is looked up from dirfd; an absolute name ignores dirfd.
int os_file_openat(int dirfd, const char* name, uint32_t flags, uint32_t mode) {
    int of = host_oflags(flags);
    int fd;
    do {
        fd = ::openat(dirfd, name, of, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : neg_errno();
}

// Like os_file_openat, but with the host's own flags. nofollow concerns the last part of the name;
// links in earlier parts are still followed.
int os_file_openat_host(int dirfd, const char* name, int oflags, uint32_t mode, bool nofollow) {
    int of = oflags | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = ::openat(dirfd, name, of, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : neg_errno();
}

int os_file_fstatat(int dirfd, const char* name, os_file_stat* st, bool follow) {
    struct stat s;
    // A null or empty name means the object dirfd itself refers to, which the host allows with
    // AT_EMPTY_PATH.
    int fl = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (name && *name ? 0 : AT_EMPTY_PATH);
    if (::fstatat(dirfd, name ? name : "", &s, fl) != 0) return neg_errno();
    fill_stat(s, st);
    return 0;
}

int os_file_mkdirat(int dirfd, const char* name, uint32_t mode) {
    return ret0(::mkdirat(dirfd, name, static_cast<mode_t>(mode)));
}

int os_file_mkfifoat(int dirfd, const char* name, uint32_t mode) {
    return ret0(::mkfifoat(dirfd, name, static_cast<mode_t>(mode)));
}

int os_file_unlinkat(int dirfd, const char* name, bool dir) {
    return ret0(::unlinkat(dirfd, name, dir ? AT_REMOVEDIR : 0));
}

// With no flags an existing target is replaced. NOREPLACE and EXCHANGE exclude each other, and the
// host answers -EINVAL to both together.
int os_file_renameat(int fromfd, const char* from, int tofd, const char* to, uint32_t flags) {
    unsigned fl = 0;
    if (flags & OS_RENAME_NOREPLACE) fl |= RENAME_NOREPLACE;
    if (flags & OS_RENAME_EXCHANGE) fl |= RENAME_EXCHANGE;
    return ret0(::renameat2(fromfd, from, tofd, to, fl));
}

// With flags 0, a "from" that is a symbolic link gets a second name itself; the link is not
// followed.
int os_file_linkat(int fromfd, const char* from, int tofd, const char* to) {
    return ret0(::linkat(fromfd, from, tofd, to, 0));
}

int os_file_symlinkat(const char* target, int dirfd, const char* name) {
    return ret0(::symlinkat(target, dirfd, name));
}

// An empty or null name reads the link that dirfd itself refers to, which works for a descriptor
// opened with OS_FILE_PATH and OS_FILE_NOFOLLOW. The text is terminated and cut as in
// os_file_readlink.
int64_t os_file_readlinkat(int dirfd, const char* name, char* buf, size_t size) {
    if (!buf || size == 0) return -EINVAL;
    ssize_t n = ::readlinkat(dirfd, name ? name : "", buf, size - 1);
    if (n < 0) return neg_errno();
    buf[n] = '\0';
    return n;
}

int os_file_utimensat(int dirfd, const char* name, const os_timespec times[2], bool follow) {
    struct timespec ts[2];
    to_timespec(times, ts);
    return ret0(::utimensat(dirfd, name, ts, follow ? 0 : AT_SYMLINK_NOFOLLOW));
}

int os_file_fchmodat(int dirfd, const char* name, uint32_t mode, bool follow) {
    return ret0(::fchmodat(dirfd, name, static_cast<mode_t>(mode), follow ? 0 : AT_SYMLINK_NOFOLLOW));
}

int os_file_fchownat(int dirfd, const char* name, uint32_t uid, uint32_t gid, bool follow) {
    return ret0(::fchownat(dirfd, name, uid, gid, follow ? 0 : AT_SYMLINK_NOFOLLOW));
}

int os_file_faccessat(int dirfd, const char* name, int mode, bool follow) {
    // checked as the process's own calls are (its effective user and
    // groups), which also spares the host a credential copy per call
    return ret0(::faccessat(dirfd, name, mode, AT_EACCESS | (follow ? 0 : AT_SYMLINK_NOFOLLOW)));
}
// The working directory belongs to the whole process, so this changes what relative paths mean in
// its other threads too.
int os_chdir(const char* path) { return ret0(::chdir(path)); }
namespace {
// The mask last set through os_file_umask (-1: none yet), so that reading it
// costs nothing on the paths that create files.
std::atomic<int> g_umask{-1};
}  // namespace

// Sets the process umask and returns the previous one. The value is kept in g_umask for
// os_file_umask_get, so a change made by calling umask directly would go unnoticed there once this
// has run.
uint32_t os_file_umask(uint32_t mask) {
    g_umask.store(static_cast<int>(mask & 0777));
    return static_cast<uint32_t>(::umask(static_cast<mode_t>(mask & 0777)));
}

// With SIGXFSZ ignored, a write past the file size limit fails with EFBIG instead of ending the
// process. The setting is process-wide, and failure here is a plain -1, not an errno value.
int os_file_init_env() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGXFSZ, &sa, nullptr) == 0 ? 0 : -1;
}

// Answers from g_umask when os_file_umask has been called, then from /proc, and as a last resort
// from the umask call itself. What is found in the last two ways is not stored, so each such call
// looks again.
uint32_t os_file_umask_get() {
    const int known = g_umask.load();
    if (known >= 0) return static_cast<uint32_t>(known);
    // the kernel reports it (since 4.7) without the set-and-restore race
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        // The line holds the mask in octal, so "0022" is read as 18, which is 022. The space in
        // the format also matches the tab after the colon.
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return mask & 0777;
    }
    // umask cannot be read without being set, so 0 is set for a moment and the old value put back.
    mode_t old = ::umask(0);
    ::umask(old);
    return static_cast<uint32_t>(old);
}

int64_t os_file_getxattr(const char* path, const char* name, void* buf, size_t size) {
    std::string n = user_attr(name);
    // A null buf or a size of 0 turns into a question for the length alone, and the host is then
    // given both as empty.
    ssize_t r = ::getxattr(path, n.c_str(), size ? buf : nullptr, buf ? size : 0);
    return r >= 0 ? r : neg_errno();
}

// With flags 0 the attribute is made if it is missing and replaced if it exists.
int os_file_setxattr(const char* path, const char* name, const void* val, size_t len) {
    std::string n = user_attr(name);
    return ret0(::setxattr(path, n.c_str(), val, len, 0));
}

int os_file_removexattr(const char* path, const char* name) {
    std::string n = user_attr(name);
    return ret0(::removexattr(path, n.c_str()));
}

// Returns the names as NUL-terminated strings one after another, without "user.". With a null buf
// or size 0 the result is the room needed; a buffer that is too small gives -ERANGE and is not
// written to.
int64_t os_file_listxattr(const char* path, char* buf, size_t size) {
    ssize_t all = ::listxattr(path, nullptr, 0);
    if (all < 0) return neg_errno();
    std::string raw(static_cast<size_t>(all), '\0');
    if (all > 0) {
        all = ::listxattr(path, raw.data(), raw.size());
        if (all < 0) return neg_errno();
        // The list may have shrunk between the two calls, and without the cut the leftover zero
        // bytes would be scanned as names. If it grew, the second call fails and its error is
        // returned.
        raw.resize(static_cast<size_t>(all));
    }
    // keep the user namespace only, without its prefix
    std::string names;
    for (size_t p = 0; p < raw.size();) {
        size_t e = raw.find('\0', p);
        if (e == std::string::npos) e = raw.size();
        std::string_view item(raw.data() + p, e - p);
        // A bare "user." has no name after the prefix and is skipped. For example "user.a",
        // "security.b" and "user.c" give "a" and "c", each with its NUL, and a result of 4.
        if (item.size() > 5 && item.substr(0, 5) == "user.") {
            names.append(item.substr(5));
            names.push_back('\0');
        }
        p = e + 1;
    }
    if (!buf || size == 0) return static_cast<int64_t>(names.size());
    if (names.size() > size) return -ERANGE;
    memcpy(buf, names.data(), names.size());
    return static_cast<int64_t>(names.size());
}

// A directory stream read straight from the host's entry records. The
// first read asks for a small piece, so that a large directory's first
// names come out (and whatever is done with them begins) before the host
// has gone through most of it; later reads take larger pieces. The place
// of the stream is the host's offset after the entry read last, as the C
// library's telldir gives it.
struct os_dir {
    // Owned by the stream, but os_dir has no destructor that closes it; os_dir_close does.
    int fd = -1;
    std::unique_ptr<char[]> buf;  // made with the first read
    size_t len = 0;               // bytes of records in buf
    size_t at = 0;                // the next record
    bool small = true;            // the next read asks for kDirFirst bytes
    // Set by each record taken and by os_dir_seek; os_dir_tell returns it.
    int64_t pos = 0;
};

constexpr size_t kDirFirst = 4096;
// Size of the buffer, so also the upper limit for kDirFirst.
constexpr size_t kDirBuf = 16384;

os_dir* os_dir_open(const char* path, int* err) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (err) *err = neg_errno();
        return nullptr;
    }
    return os_dir_open_fd(fd, err);
}

// Takes over fd in each case: on failure it is closed here, so the caller must not close it again.
// A descriptor that is not a directory gives -ENOTDIR, and one open for writing only gives
// -EINVAL.
os_dir* os_dir_open_fd(int fd, int* err) {
    struct stat s;
    int rc = 0;
    if (::fstat(fd, &s) != 0)
        rc = neg_errno();
    else if (!S_ISDIR(s.st_mode))
        rc = -ENOTDIR;
    else if (int fl = ::fcntl(fd, F_GETFL); fl < 0 || (fl & O_ACCMODE) == O_WRONLY)
        rc = fl < 0 ? neg_errno() : -EINVAL;
    os_dir* d = rc == 0 ? new (std::nothrow) os_dir : nullptr;
    if (rc == 0 && d == nullptr) rc = -ENOMEM;
    if (rc != 0) {
        (void)::close(fd);
        if (err) *err = rc;
        return nullptr;
    }
    d->fd = fd;
    if (err) *err = 0;
    return d;
}

// The descriptor stays the stream's own and must not be closed by the caller.
int os_dir_fd(os_dir* d) { return d ? d->fd : -EINVAL; }

// Returns 1 with an entry in ent, 0 at the end, or a negative error. "." and ".." are handed out
// like other entries, so callers that walk a tree have to skip them.
int os_dir_read(os_dir* d, os_dir_entry* ent) {
    if (!d || !ent) return -EINVAL;
    for (;;) {
        if (d->at >= d->len) {
            if (!d->buf) {
                d->buf.reset(new (std::nothrow) char[kDirBuf]);
                if (!d->buf) return -ENOMEM;
            }
            const size_t want = d->small ? kDirFirst : kDirBuf;
            // Cleared before the read, so the small size is asked for once in a stream's life,
            // even if that read fails; os_dir_seek does not bring it back.
            d->small = false;
            ssize_t n = ::getdents64(d->fd, d->buf.get(), want);
            // a directory removed while it is read ends like any other
            if (n < 0 && errno == ENOENT) n = 0;
            if (n < 0) return neg_errno();
            if (n == 0) return 0;
            d->len = static_cast<size_t>(n);
            d->at = 0;
        }
        const auto* e = reinterpret_cast<const struct dirent64*>(d->buf.get() + d->at);
        constexpr size_t kHead = offsetof(struct dirent64, d_name);
        // The first test has to come first, as it makes sure that d_reclen lies within the bytes
        // read. The others see that the record has room for a name and ends inside the buffer:
        // with 24 bytes left, a record length of 32 is refused.
        if (d->len - d->at < kHead || e->d_reclen <= kHead || e->d_reclen > d->len - d->at) {
            d->at = d->len = 0;  // a record that does not fit what was read
            return -EIO;
        }
        // The place moves on before the check for inode 0; otherwise a skipped record would be met
        // again without end.
        d->at += e->d_reclen;
        d->pos = static_cast<int64_t>(e->d_off);
        if (e->d_ino == 0) continue;  // a record of a removed entry
        // The search for the terminator stops at the record's end and at the room in ent->name, so
        // a longer name is cut.
        size_t n = strnlen(e->d_name, std::min<size_t>(e->d_reclen - kHead, sizeof ent->name - 1));
        memcpy(ent->name, e->d_name, n);
        ent->name[n] = '\0';
        ent->ino = e->d_ino;
        return 1;
    }
}

// The name is looked up from the open directory, so this still works after the directory has been
// renamed. Unlike the read and seek calls, d is used without a null check.
int os_dir_lstat(os_dir* d, const char* name, os_file_stat* st) {
    struct stat s;
    if (::fstatat(d->fd, name, &s, AT_SYMLINK_NOFOLLOW) != 0) return neg_errno();
    fill_stat(s, st);
    return 0;
}

int64_t os_dir_readlink(os_dir* d, const char* name, char* buf, size_t size) {
    if (!buf || size == 0) return -EINVAL;
    ssize_t n = ::readlinkat(d->fd, name, buf, size - 1);
    if (n < 0) return neg_errno();
    buf[n] = '\0';
    return n;
}

int64_t os_dir_tell(os_dir* d) { return d ? d->pos : -EINVAL; }

// Expects a position that os_dir_tell gave. The buffered records belong to the old place, so they
// are dropped and the next read asks the host again.
int os_dir_seek(os_dir* d, int64_t pos) {
    if (!d) return -EINVAL;
    if (::lseek(d->fd, static_cast<off_t>(pos), SEEK_SET) < 0) return neg_errno();
    d->len = d->at = 0;
    d->pos = pos;
    return 0;
}

// The stream is freed even when close reports an error, so d must not be used afterwards.
int os_dir_close(os_dir* d) {
    if (!d) return -EINVAL;
    int r = ret0(::close(d->fd));
    delete d;
    return r;
}

std::string os_path_norm_str(std::string_view p) {
    if (p.substr(0, 7) == "file://") p.remove_prefix(7);
    std::string r;
    r.reserve(p.size());
    for (char c : p) {
        if (c == '\\') c = '/';
        if (c == '/' && !r.empty() && r.back() == '/') continue;
        r.push_back(c);
    }
    // The length check keeps the root "/" from becoming an empty path.
    if (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

size_t os_path_norm(const char* in, char* out, size_t size) {
    if (!out || size == 0) return 0;
    std::string r = os_path_norm_str(in ? in : "");
    snprintf(out, size, "%s", r.c_str());
    // Returns the length actually stored: "/a/b/" with size 4 is cut to "/a/" and gives 3.
    return r.size() < size ? r.size() : size - 1;
}

// Makes each missing directory of the path from the left. The mode goes to those made here, less
// the umask; existing ones keep theirs. On failure the directories already made stay.
int os_mkdirs(const char* dir, uint32_t mode) {
    if (!dir || !*dir) return -EINVAL;
    std::string d = dir;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Starting at pos + 1 passes over a leading slash and the slash found last. For "/a/b" the
        // parts are "/a" and then, with pos at npos, the whole path, after which the loop ends.
        pos = d.find('/', pos + 1);
        std::string part = d.substr(0, pos);
        if (part.empty() || part == "/") continue;
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
            continue;
        }
        if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0) {
            // Saved because the stat that follows may overwrite errno, and the caller should get
            // the reason mkdir failed.
            int e = errno;
            // another thread or process may have made it meanwhile
            if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -e;
        }
    }
    return 0;
}

namespace {
std::atomic<int64_t> g_own_uid{-1};
}  // namespace

// Names one more user whose files os_file_open_own accepts; any negative value takes that away.
void os_file_own_uid_set(int64_t uid) { g_own_uid.store(uid < 0 ? -1 : uid); }

// Opens or creates a file for writing, making its directories first, and accepts it if it is a
// regular file with one link and an expected owner. The checks use the open descriptor, so they
// concern the very file that is returned, even if the path is changed meanwhile. Of the caller's
// flags, OS_FILE_WRITE, RDWR, APPEND and TRUNC count; the rest are dropped.
int os_file_open_own(const char* path, uint32_t flags, uint32_t mode, uint32_t dir_mode) {
    if (!path || !*path) return -EINVAL;
    std::string p = path;
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        int r = os_mkdirs(p.substr(0, slash).c_str(), dir_mode);
        if (r != 0) return r;
    }
    // non-blocking so that a FIFO planted at the path cannot hold the open
    uint32_t of = (flags & (OS_FILE_WRITE | OS_FILE_RDWR | OS_FILE_APPEND)) | OS_FILE_CREATE | OS_FILE_NOFOLLOW |
                  OS_FILE_NONBLOCK;
    if (!(of & (OS_FILE_WRITE | OS_FILE_RDWR))) of |= OS_FILE_WRITE;
    int fd = os_file_open(path, of, mode);
    if (fd < 0) return fd;
    // Closes the descriptor on the early returns below; release() at the end hands it to the
    // caller.
    os_file_guard g(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return neg_errno();
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    const int64_t own = g_own_uid.load();
    // Accepted owners are root, the effective user and the uid given to os_file_own_uid_set, if
    // there is one.
    if (st.st_uid != 0 && st.st_uid != ::geteuid() && (own < 0 || static_cast<int64_t>(st.st_uid) != own))
        return -EPERM;
    if (st.st_nlink != 1) return -EMLINK;
    // O_NONBLOCK was wanted for the open alone, so it is taken off again before the caller gets
    // the descriptor.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return neg_errno();
    // Truncation waits until the checks have passed and is left out of the open flags, so a file
    // that is refused keeps its contents.
    if ((flags & OS_FILE_TRUNC) && ::ftruncate(fd, 0) != 0) return neg_errno();
    return g.release();
}

// Gives the words for the results of os_file_open_own. The first four are fixed strings and leave
// buf untouched; other codes, of either sign, go to os_errno_str.
const char* os_file_own_error_str(int rc, char* buf, size_t size) {
    switch (rc) {
    case -ELOOP: return "is a symbolic link";
    case -EPERM: return "is owned by another user";
    case -EMLINK: return "has more than one link";
    case -EINVAL: return "is not a regular file";
    default: return os_errno_str(rc < 0 ? -rc : rc, buf, size);
    }
}

// Replaces the file's contents in place, so a failure midway leaves a part of the new data and
// none of the old. Null data with len 0 makes an empty file. The fchmod also sets the mode
// exactly, without the umask.
int os_file_write_bin(const char* path, const void* data, size_t len, uint32_t mode) {
    if (!path || !*path || (!data && len > 0)) return -EINVAL;
    std::string p = path;
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        int r = os_mkdirs(p.substr(0, slash).c_str(), 0755);
        if (r != 0) return r;
    }
    int fd = os_file_open(path, OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_TRUNC, mode);
    if (fd < 0) return fd;
    os_file_guard g(fd);
    // an existing file keeps its old mode through the open
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return neg_errno();
    const auto* b = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        int64_t n = os_file_write(fd, b + done, len - done);
        if (n < 0) return static_cast<int>(n);
        // A write that takes nothing would otherwise keep this loop going forever.
        if (n == 0) return -EIO;
        done += static_cast<size_t>(n);
    }
    // Closed by hand, because an error that shows up at close has to reach the caller. release()
    // comes first so that the guard does not close the descriptor a second time.
    int64_t r = os_file_close(g.release());
    return r < 0 ? static_cast<int>(r) : 0;
}
