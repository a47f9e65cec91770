// The archive driver: read-only access to the members of an archive file
// (zip, 7z, iso and the other kinds PhysicsFS reads).
//
// Each mount adds the archive to the PhysicsFS search path at "/<n>", n
// being a process-wide mount number that is never reused; member paths are
// opened as "/<n>/<path>". Files can be read and seeked from the start only;
// there is no fstat, no directory listing and no writing.
//
// Thread safety: PhysicsFS keeps process-wide state; mounts and unmounts
// happen on the threads that own the mounts, and PhysicsFS serialises its
// search-path changes itself.
#ifndef ZELD_LIBVFS_VFS_PHY_H
#define ZELD_LIBVFS_VFS_PHY_H

#include <cstdint>

#include "libvfs/vfs_drv.h"

// The "physfs" driver record (kind number 4).
extern const vfs_drv g_vfs_phy_drv;

int vfs_phy_init();
void* phy_mount(const char* mstr, uint32_t flags, verr_info* err, vfs_mnt* m);
int phy_umount(void* dmnt);
void* phy_open(void* dmnt, const char* path, uint32_t flags);
int64_t phy_read(void* dfile, void* buf, size_t len, int64_t off);
int64_t phy_write(void* dfile, const void* buf, size_t len, int64_t off);
int64_t phy_lseek(void* dfile, int64_t off, int whence);
int phy_fstat(void* dfile, vfs_stat* st);
void* phy_opendir(void* dmnt, const char* path);

#endif  // ZELD_LIBVFS_VFS_PHY_H
