// The local file driver: serves a mount from the host file system.
//
// The mount string's path part is the root directory. With the mount string
// "\\" the root is "/" and callers work with host-absolute paths (joined
// to the root and normalised, as the host resolves them).
//
// A root other than "/" confines the mount. Its directory is opened once,
// at mount (as a descriptor that only names it), and every path is resolved
// beneath that descriptor: by the host's openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, or, where the host lacks it or refuses a step (an
// absolute link), by a walk of the driver's own, one component at a time,
// each opened without following a link, each link met read and its target
// walked in its place. An absolute link target counts when it names a
// place inside the root. The operation then acts on the descriptor of the
// directory and the last component (create, remove, rename, link, times,
// modes, owners, access tests, stat), never letting the host resolve the
// name again or follow a link there; a final link is followed by the
// driver the same way, beneath the root. So a link swapped in at any moment
// leads nowhere outside: a path whose ".." parts climb above the root, or
// whose links lead outside the root, dangle or loop, is refused ("access
// denied"). The host-path codes VFS_IOCTL_REALPATH and VFS_IOCTL_PCHDIR are
// refused on a confined mount. While a directory is open for listing, the
// path operations on its entries start from the listing's own descriptor
// (one resolution per listing, a single descriptor-relative call per
// entry).
//
// Files the driver creates get mode 0644 and directories 0755 whatever the
// process file-creation mask is. Mount-string query parameters:
// "read_timeout" and "write_timeout" (seconds), "flags" (accepted, no
// effect) and "mnt_dir", the link directory without which symbolic links
// (VFS_IOCTL_SYMLINK) are refused.
//
// Thread safety: as vfs.h; the driver keeps no shared state beyond a
// process-wide note that the host has no openat2.
#ifndef ZELD_LIBVFS_VFS_FILE_H
#define ZELD_LIBVFS_VFS_FILE_H

#include <cstddef>
#include <cstdint>

#include "libvfs/vfs_drv.h"

// The "file" driver record (kind number 1).
extern const vfs_drv g_vfs_file_drv;

[[nodiscard]] int vfs_file_init();
[[nodiscard]] void* vfs_file_mount(const char* mstr, uint32_t flags, verr_info* err, vfs_mnt* m);
[[nodiscard]] int vfs_file_statfs(void* dmnt, vfs_statfs* out);
[[nodiscard]] void* vfs_file_open(void* dmnt, const char* path, uint32_t flags);
[[nodiscard]] void* vfs_file_wopen(void* dmnt, const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                     uint32_t attributes);
[[nodiscard]] void* vfs_file_open2(void* dmnt, const char* path, int oflags, uint32_t mode);
[[nodiscard]] int vfs_file_close(void* dfile);
[[nodiscard]] int64_t vfs_file_read(void* dfile, void* buf, size_t len, int64_t off);
[[nodiscard]] int64_t vfs_file_write(void* dfile, const void* buf, size_t len, int64_t off);
[[nodiscard]] int vfs_file_fsync(void* dfile);
[[nodiscard]] int64_t vfs_file_lseek(void* dfile, int64_t off, int whence);
[[nodiscard]] int vfs_file_fstat(void* dfile, vfs_stat* st);
[[nodiscard]] int vfs_file_ftruncate(void* dfile, int64_t len);
[[nodiscard]] int vfs_file_futime(void* dfile, const vfs_timespec times[3]);
[[nodiscard]] int vfs_file_flock(void* dfile, int op);
[[nodiscard]] void* vfs_file_opendir(void* dmnt, const char* path);
[[nodiscard]] vfs_dirent* vfs_file_readdir(void* ddir);
[[nodiscard]] int vfs_file_seekdir(void* ddir, int64_t pos);
[[nodiscard]] int64_t vfs_file_telldir(void* ddir);
[[nodiscard]] int vfs_file_closedir(void* ddir);
[[nodiscard]] int vfs_file_ioctl(void* dmnt, uint32_t code, void* arg, size_t size);
// sendfile from the file into a plain socket stream; any other stream is
// left to the core's copy
[[nodiscard]] int64_t vfs_file_send(void* dfile, net* out, int64_t off, size_t len, uint32_t flags, int32_t* end);
// the host's reservation that keeps the size (fallocate's keep-size mode)
[[nodiscard]] int vfs_file_reserve(void* dfile, int64_t off, int64_t len);

#endif  // ZELD_LIBVFS_VFS_FILE_H
