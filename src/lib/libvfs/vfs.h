// Virtual file system: mounts, file and directory handles, path operations.
//
// A caller mounts a file tree with vfs_mount2() (the mount string picks the
// driver: an archive path goes to the archive driver, anything else to the
// local driver) and does every file operation on the mount handle and on the
// file and directory handles it hands out. Every handle starts with a header
// (VFILE_MAGIC and a kind) that each operation checks: a handle with a wrong
// header fails with -1 (or null) and vfs_errstr() answers
// "invalid handle error". Failures of driver operations are recorded in the
// mount's error record; vfs_errstr() of the mount or of any of its handles
// gives the text of the last one.
//
// Thread safety: a mount and its handles belong to one thread at a time (the
// FTP session that mounted it); the mount's lock guards only its lists of
// open handles. libvfs_init/libvfs_exit run once, before and after all
// mounts. vfs_umask changes the process-wide file-creation mask.
#ifndef ZELD_LIBVFS_VFS_H
#define ZELD_LIBVFS_VFS_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "libpal/os/os_file.h"

struct net;
struct verr_info;
struct vfs_mnt;
struct vfs_fh;
struct vfs_dh;

constexpr uint32_t VFILE_MAGIC = 0x55AA55AA;
constexpr uint32_t VFILE_KIND_MNT = 1;
constexpr uint32_t VFILE_KIND_FILE = 2;
constexpr uint32_t VFILE_KIND_DIR = 3;

// Open flags of vfs_open. The core looks only at VFS_O_READ and VFS_O_WRITE
// (cache choice); the driver maps the rest onto the host.
constexpr uint32_t VFS_O_READ = 0x01;
constexpr uint32_t VFS_O_WRITE = 0x02;
constexpr uint32_t VFS_O_RDWR = 0x04;
constexpr uint32_t VFS_O_CREATE = 0x08;  // mode 0644, missing parent directories created
constexpr uint32_t VFS_O_APPEND = 0x10;
constexpr uint32_t VFS_O_TRUNC = 0x20;
constexpr uint32_t VFS_O_DIRECT = 0x40;  // no effect on regular files
constexpr uint32_t VFS_O_CARRY = 0x80;   // carried along unchanged
// With VFS_O_CREATE: only a file that is not there yet opens (the host's
// exclusive create), and no missing parent directory is made.
constexpr uint32_t VFS_O_EXCL = 0x100;
constexpr uint32_t VFS_O_NOPARENTS = 0x200;

// whence values of vfs_lseek: the platform's.
constexpr int VFS_SEEK_SET = OS_SEEK_SET;
constexpr int VFS_SEEK_CUR = OS_SEEK_CUR;
constexpr int VFS_SEEK_END = OS_SEEK_END;

// Stat types (vfs_stat::type).
constexpr int32_t VFS_TYPE_DIR = 1;
constexpr int32_t VFS_TYPE_FILE = 2;  // any object that is not a directory
constexpr int32_t VFS_TYPE_LINK_BIT = 0x100;
constexpr int32_t VFS_TYPE_LINK = 0x102;

// Modes the local driver gives to what it creates, less the service's mask
// (the umask setting, which the FTP service makes the process's mask).
constexpr uint32_t VFS_FILE_MODE = 0644;
constexpr uint32_t VFS_DIR_MODE = 0755;

// Time stamps and the stat record are the platform's (os_file.h): mode,
// uid, gid, size, atime, mtime, ctime, nlink, dev, rdev, ino, blksize and
// blocks as the host gives them. The VFS adds the object's type.
using vfs_timespec = os_timespec;

struct vfs_stat : os_file_stat {
    int32_t type;  // VFS_TYPE_*
};

struct vfs_dirent {
    vfs_stat st;
    char name[512];
    char link[4096];  // target of a symbolic link, else empty
};

// File-system totals (ioctl 3) and description (ioctl 7, statfs slot): the
// platform's record (the description gives 255 as the longest name).
using vfs_statfs = os_fs_info;

// Ioctl codes. The FTP server uses 8, 32, 40, 41, 42, 44, 58, 59 and 60.
enum : uint32_t {
    VFS_IOCTL_NONE = 2,          // stores 0 in an int64_t, answers -1
    VFS_IOCTL_STATFS_TOTALS = 3, // vfs_ioc_statfs (rooted)
    VFS_IOCTL_REALPATH = 4,      // vfs_ioc_path_out (not rooted; refused on a confined mount)
    VFS_IOCTL_PCHDIR = 5,        // vfs_ioc_path (not rooted, refused on a confined mount): process working directory
    VFS_IOCTL_KIND = 6,          // int32_t out: 2 local, 1 archive
    VFS_IOCTL_STATFS = 7,        // vfs_ioc_statfs (rooted)
    VFS_IOCTL_UMASK = 8,         // vfs_ioc_mode (mode only)
    VFS_IOCTL_ACCESS = 30,       // vfs_ioc_mode
    VFS_IOCTL_TOUCH = 31,        // vfs_ioc_path
    VFS_IOCTL_MKDIR = 32,        // vfs_ioc_path
    VFS_IOCTL_MKDIR_MODE = 33,   // vfs_ioc_mode
    VFS_IOCTL_MKDIR_TREE = 34,   // vfs_ioc_mode: every missing directory of the path
    VFS_IOCTL_MKFIFO = 35,       // vfs_ioc_mode
    VFS_IOCTL_LINK = 36,         // vfs_ioc_path2 (both rooted)
    VFS_IOCTL_SYMLINK = 37,      // vfs_ioc_path2: path2 is the link (rooted), path the target text
    VFS_IOCTL_RMDIR = 40,        // vfs_ioc_path
    VFS_IOCTL_REMOVE = 41,       // vfs_ioc_path
    VFS_IOCTL_RENAME = 42,       // vfs_ioc_rename
    VFS_IOCTL_READLINK = 43,     // vfs_ioc_path_out
    VFS_IOCTL_STAT = 44,         // vfs_ioc_stat
    VFS_IOCTL_LSTAT = 45,        // vfs_ioc_stat
    VFS_IOCTL_NOP = 50,          // vfs_ioc_path
    VFS_IOCTL_TRUNCATE = 51,     // vfs_ioc_truncate
    VFS_IOCTL_CHMOD = 52,        // vfs_ioc_mode
    VFS_IOCTL_LCHMOD = 53,       // vfs_ioc_mode
    VFS_IOCTL_CHOWN = 54,        // vfs_ioc_owner
    VFS_IOCTL_LCHOWN = 55,       // vfs_ioc_owner
    VFS_IOCTL_UTIMES = 56,       // vfs_ioc_times
    VFS_IOCTL_LUTIMES = 57,      // vfs_ioc_times
    VFS_IOCTL_LDIRENT = 58,      // vfs_ioc_dirent (not rooted)
    VFS_IOCTL_CHDIR_MT = 59,     // vfs_ioc_chdir (not rooted)
    VFS_IOCTL_APATH = 60,        // vfs_ioc_apath (not rooted)
    VFS_IOCTL_GETXATTR = 70,     // vfs_ioc_xattr
    VFS_IOCTL_SETXATTR = 71,     // vfs_ioc_xattr
    VFS_IOCTL_DELXATTR = 72,     // vfs_ioc_xattr
    VFS_IOCTL_LISTXATTR = 73,    // vfs_ioc_xattr (name unused)
    VFS_IOCTL_FILE_FD = 100,     // vfs_ioc_file: descriptor of an open file into result
    VFS_IOCTL_FILE_SEQ = 101,    // vfs_ioc_file: sequential read-ahead hint
    VFS_IOCTL_FILE_DATASYNC = 102, // vfs_ioc_file: flush the data
    VFS_IOCTL_FILE_ALLOC = 103,  // vfs_ioc_file: reserve arg bytes from offset 0
};

// Argument records of the ioctl codes. The path operations read the path
// as the first member of each record, so every record with a path keeps it
// first.
struct vfs_ioc_path {
    const char* path;
};
struct vfs_ioc_path2 {
    const char* path;
    const char* path2;
};
struct vfs_ioc_path_out {
    const char* path;
    char* out;
    size_t size;
};
struct vfs_ioc_mode {
    const char* path;
    uint32_t mode;
    uint32_t old_mode;  // VFS_IOCTL_UMASK: the previous mask
};
struct vfs_ioc_owner {
    const char* path;
    uint32_t uid;
    uint32_t gid;
};
struct vfs_ioc_rename {
    const char* from;
    const char* to;
    uint8_t overwrite;
};
struct vfs_ioc_stat {
    const char* path;
    vfs_stat* st;
};
struct vfs_ioc_statfs {
    const char* path;
    vfs_statfs* out;
};
struct vfs_ioc_truncate {
    const char* path;
    int64_t length;
};
struct vfs_ioc_times {
    const char* path;
    vfs_timespec times[2];  // access, modification; {0,0} means now
};
struct vfs_ioc_dirent {
    const char* path;
    vfs_dirent* de;
};
struct vfs_ioc_chdir {
    char* cdir;  // the caller's current directory, replaced on success
    size_t size;
    const char* path;
};
struct vfs_ioc_apath {
    const char* cdir;
    const char* path;
    char* out;
    size_t size;
};
struct vfs_ioc_xattr {
    const char* path;
    const char* name;  // without the namespace prefix
    void* buf;
    size_t size;
    int64_t result;  // get/list: the value's or list's length
};
struct vfs_ioc_file {
    void* drv_file;  // driver file object (filled by the core's wrappers)
    int64_t arg;
    int64_t result;
};

// Starts the layer once per process: registers the local and the archive
// driver and runs their init. 0, or -1 when a driver's init fails (which
// also writes a critical record). Called by the first mount when needed.
[[nodiscard]] int libvfs_init();
// Runs every registered driver's exit; 0.
[[nodiscard]] int libvfs_exit();

// Mounts a file tree. Returns the mount handle, or null with the reason in
// *err (when err is not null).
[[nodiscard]] vfs_mnt* vfs_mount2(const char* mstr, uint32_t flags, verr_info* err);
[[nodiscard]] vfs_mnt* vfs_mount(const char* mstr, verr_info* err);
// Closes every file and directory still open on the mount, unmounts and
// releases the handle. Returns the driver's umount result (-1 for a bad handle).
[[nodiscard]] int vfs_umount(vfs_mnt* m);

// Opens a file with VFS_O_* flags. Null on failure (see vfs_errstr(m)).
[[nodiscard]] vfs_fh* vfs_open(vfs_mnt* m, const char* path, uint32_t flags);
// Opens with the host's own open(2) flag word and a creation mode.
[[nodiscard]] vfs_fh* vfs_open2(vfs_mnt* m, const char* path, int oflags, uint32_t mode);
// Windows-style opener (VFS_W_* values). Drivers may not provide it.
constexpr uint32_t VFS_W_GENERIC_READ = 0x80000000u;
constexpr uint32_t VFS_W_GENERIC_WRITE = 0x40000000u;
constexpr uint32_t VFS_W_CREATE_NEW = 1;
constexpr uint32_t VFS_W_CREATE_ALWAYS = 2;
constexpr uint32_t VFS_W_OPEN_EXISTING = 3;
constexpr uint32_t VFS_W_OPEN_ALWAYS = 4;
constexpr uint32_t VFS_W_TRUNCATE_EXISTING = 5;
[[nodiscard]] vfs_fh* vfs_wopen(vfs_mnt* m, const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint32_t attributes);
// Flushes the write cache and closes. A failed flush answers -1 and leaves
// the file open (unmount closes it); otherwise the handle is released
// whatever the driver's close answers.
[[nodiscard]] int vfs_close(vfs_fh* f);
// Reads up to len bytes at off (-1: current position), through the read
// cache for files opened with VFS_O_READ (reads at the current position
// pass it by, and a handle only read that way makes none). Bytes read (0 at
// the end) or -1.
[[nodiscard]] int64_t vfs_pread(vfs_fh* f, void* buf, size_t len, int64_t off);
// Writes through the write cache (created for files opened with
// VFS_O_WRITE); off -1 is the current position. Bytes taken or -1.
[[nodiscard]] int64_t vfs_pwrite(vfs_fh* f, const void* buf, size_t len, int64_t off);
// Writes at the current position, bypassing the caches. Bytes written or -1.
[[nodiscard]] int64_t vfs_write(vfs_fh* f, const void* buf, size_t len);
// Each of these flushes the write cache first; a failed flush fails the call.
[[nodiscard]] int64_t vfs_lseek(vfs_fh* f, int64_t off, int whence);  // new position or -1
[[nodiscard]] int vfs_fsync(vfs_fh* f);
[[nodiscard]] int vfs_fstat(vfs_fh* f, vfs_stat* st);
[[nodiscard]] int vfs_ftruncate(vfs_fh* f, int64_t len);
[[nodiscard]] int vfs_flock(vfs_fh* f, int op);
// times: access, modification, change; a {0,0} pair becomes now.
[[nodiscard]] int vfs_futime(vfs_fh* f, const vfs_timespec times[3]);

// How a vfs_send ended (vfs_send_res::end).
enum : int32_t {
    VFS_SEND_DONE = 0,       // all `len` bytes went out
    VFS_SEND_EOF = 1,        // the file ended first
    VFS_SEND_FULL = 2,       // VFS_SEND_NOWAIT: the stream takes no more now
    VFS_SEND_READ_ERR = 3,   // the file could not be read (see vfs_errstr)
    VFS_SEND_WRITE_ERR = 4,  // the stream did not take the bytes: peer gone, time-out, stop or abort
};
// vfs_send flag: send only what the stream takes without waiting.
constexpr uint32_t VFS_SEND_NOWAIT = 1;
struct vfs_send_res {
    int64_t sent;  // bytes that went out
    int32_t end;   // VFS_SEND_*
};
// Sends up to `len` bytes of the file from `off` into the stream `out`.
// Where the driver can (a local file and a plain socket stream) the bytes
// go from the file to the socket without passing through user memory, each
// wait for the socket bounded by the stream's time-out, stop field and
// abort check, as net_write's are; otherwise they are read into `buf` and
// written with net_write (through the stream's transport), a piece of at
// most buf.size() bytes at a time. With VFS_SEND_NOWAIT a send that would
// wait stops with VFS_SEND_FULL (the copying path then sends nothing).
[[nodiscard]] vfs_send_res vfs_send(vfs_fh* f, net* out, int64_t off, size_t len, std::span<char> buf,
                                    uint32_t flags = 0);
// Reserves disk space for `len` bytes from `off` without changing the
// file's size (vfs_ftruncate to the size gives back what lies beyond the
// end). 0, or -1 where the driver or the file system cannot, or the disk is
// full.
[[nodiscard]] int vfs_reserve(vfs_fh* f, int64_t off, int64_t len);

[[nodiscard]] vfs_dh* vfs_opendir(vfs_mnt* m, const char* path);
// Next entry (owned by the handle, valid until the next call), or null at
// the end (vfs_errno of the handle then answers 0) or on failure (non-zero).
[[nodiscard]] vfs_dirent* vfs_readdir(vfs_dh* d);
[[nodiscard]] int vfs_seekdir(vfs_dh* d, int64_t pos);
[[nodiscard]] int64_t vfs_telldir(vfs_dh* d);
[[nodiscard]] int vfs_closedir(vfs_dh* d);

// Text of the last failure on the mount of any handle kind, or
// "invalid handle error". Valid until the next failure on that mount.
const char* vfs_errstr(const void* h);
// Platform status code of the last failure (0 when none) and, when posix is
// not null, the matching system error number. A bad handle answers -4.
int vfs_errno(const void* h, int* posix);

// Passes a numbered operation (VFS_IOCTL_*) to the mount's driver.
[[nodiscard]] int vfs_ioctl(vfs_mnt* m, uint32_t code, void* arg, size_t size);

// Named path operations (wrappers over vfs_ioctl); 0 or -1.
// Sets the process file-creation mask (the previous one into *old when given).
[[nodiscard]] int vfs_umask(vfs_mnt* m, uint32_t mode, uint32_t* old = nullptr);
[[nodiscard]] int vfs_mkdir(vfs_mnt* m, const char* path);
[[nodiscard]] int vfs_rmdir(vfs_mnt* m, const char* path);
[[nodiscard]] int vfs_remove(vfs_mnt* m, const char* path);
[[nodiscard]] int vfs_rename(vfs_mnt* m, const char* from, const char* to, int overwrite);
[[nodiscard]] int vfs_stat_path(vfs_mnt* m, const char* path, vfs_stat* st);
[[nodiscard]] int vfs_lstat_path(vfs_mnt* m, const char* path, vfs_stat* st);
[[nodiscard]] int vfs_ldirent(vfs_mnt* m, const char* path, vfs_dirent* de);
// Replaces cdir (a buffer of size bytes) with the directory that path names
// from it; on failure cdir is unchanged.
[[nodiscard]] int vfs_chdir_mt(vfs_mnt* m, char* cdir, size_t size, const char* path);
// Absolute form of path against cdir into out; -1 when it would be empty.
[[nodiscard]] int vfs_get_apath(vfs_mnt* m, const char* cdir, const char* path, char* out, size_t size);
// Sets the access and modification times of path (following a final
// link); a {0,0} time becomes now. Drivers without times refuse it.
[[nodiscard]] int vfs_utimes(vfs_mnt* m, const char* path, const vfs_timespec times[2]);
// Access test of path with OS access bits (4 read, 2 write, 1 execute or
// search, 0 existence): 0 when allowed, -1 otherwise.
[[nodiscard]] int vfs_access(vfs_mnt* m, const char* path, uint32_t mode);

// 1 when the canonical absolute path `path` is `root` itself or lies below
// it (the prefix ends at a path-component boundary: /srv/ftpx is not below
// /srv/ftp); root "/" holds every absolute path. Pure text test.
[[nodiscard]] int vfs_path_within(const char* root, const char* path);

#endif  // ZELD_LIBVFS_VFS_H
