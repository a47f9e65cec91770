// The VFS driver contract and the handle records shared by the core and its
// drivers.
//
// A driver is one static vfs_drv record of operations. The core calls them
// with the driver's own objects (driver mount, file and directory objects)
// and never looks inside those. Every operation returns 0 (or a count, or an
// object) on success; on failure it records the reason in the mount's error
// record (vfs_mnt::err) and returns -1 or null. An empty slot means the
// driver lacks the operation; the core then records "Not supported." (-37).
//
// Thread safety: driver records are constant after registration; the handle
// records follow the rules of vfs.h (one thread per mount, the mount's lock
// guards only its handle lists).
#ifndef ZELD_LIBVFS_VFS_DRV_H
#define ZELD_LIBVFS_VFS_DRV_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libvfs/vfs.h"

struct vfs_drv {
    uint32_t id;
    const char* name;
    int (*init)();
    int (*exit)();
    // 0 when the driver takes the mount string
    int (*match)(const char* mstr);
    // driver mount object or null (reason in *err)
    void* (*mount)(const char* mstr, uint32_t flags, verr_info* err, vfs_mnt* m);
    int (*umount)(void* dmnt);
    int (*statfs)(void* dmnt, vfs_statfs* out);
    int (*getattr)(void* dmnt, int* out);
    void* (*open)(void* dmnt, const char* path, uint32_t flags);
    void* (*wopen)(void* dmnt, const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t attributes);
    void* (*open2)(void* dmnt, const char* path, int oflags, uint32_t mode);
    // the driver file object is released in either case
    int (*close)(void* dfile);
    // offset -1: the current position
    int64_t (*read)(void* dfile, void* buf, size_t len, int64_t off);
    int64_t (*write)(void* dfile, const void* buf, size_t len, int64_t off);
    int (*fsync)(void* dfile);
    int64_t (*lseek)(void* dfile, int64_t off, int whence);
    int (*fstat)(void* dfile, vfs_stat* st);
    int (*ftruncate)(void* dfile, int64_t len);
    int (*futime)(void* dfile, const vfs_timespec times[3]);
    int (*flock)(void* dfile, int op);
    void* (*opendir)(void* dmnt, const char* path);
    // next entry (owned by the directory object) or null at the end / on failure
    vfs_dirent* (*readdir)(void* ddir);
    int (*seekdir)(void* ddir, int64_t pos);
    int64_t (*telldir)(void* ddir);
    // the driver directory object is released in either case
    int (*closedir)(void* ddir);
    int (*ioctl)(void* dmnt, uint32_t code, void* arg, size_t size);
    // Zero-copy send (see vfs_send): bytes sent with *end set to a
    // VFS_SEND_* value, or 0 with *end left at VFS_SEND_COPY when the driver
    // cannot send into this stream (the core then reads and writes). Empty:
    // always read and write.
    int64_t (*send)(void* dfile, net* out, int64_t off, size_t len, uint32_t flags, int32_t* end);
    // space reservation (see vfs_reserve); empty: not supported
    int (*reserve)(void* dfile, int64_t off, int64_t len);
};

// The *end of a driver's send that leaves the bytes to the core's copy.
constexpr int32_t VFS_SEND_COPY = -1;

// Handle header, first in every handle; cleared when the handle is released.
struct vfs_hdr {
    uint32_t magic;  // VFILE_MAGIC
    uint32_t kind;   // VFILE_KIND_*
};

// The block of a handle's cache: pages of its own, given back to the system
// when the handle closes and backed by memory only where written. (A block
// of the allocator's heap, some MiB, stayed with the heap of whichever
// thread freed it: after a busy hour every such heap kept a few MiB that no
// session used.)
class vfs_cache_block {
public:
    vfs_cache_block() = default;
    vfs_cache_block(const vfs_cache_block&) = delete;
    vfs_cache_block& operator=(const vfs_cache_block&) = delete;
    ~vfs_cache_block() { os_pages_free(p_, n_); }
    // False when the pages cannot be had (logged).
    [[nodiscard]] bool alloc(size_t n) {
        p_ = static_cast<char*>(os_pages_alloc(n));
        n_ = p_ != nullptr ? n : 0;
        return p_ != nullptr;
    }
    char* data() { return p_; }
    size_t size() const { return n_; }

private:
    char* p_ = nullptr;
    size_t n_ = 0;
};

// Read-ahead cache of one file handle.
struct vfs_rcache {
    vfs_cache_block buf;    // block (rcache_size bytes)
    size_t valid = 0;       // valid bytes in buf; 0 means empty
    size_t used = 0;        // bytes of buf already delivered
    int64_t offset = 0;     // file offset of buf[0]
    int64_t fsize = 0;      // file size when the cache was made
};

// Write-behind cache of one file handle.
struct vfs_wcache {
    vfs_cache_block buf;    // block (wcache_size bytes)
    size_t fill = 0;        // buffered bytes
    int64_t offset = 0;     // file offset of buf[0]
};

struct vfs_fh {
    vfs_hdr hdr;
    uint32_t flags;
    void* dfile;
    vfs_mnt* mnt;
    std::string name;
    std::unique_ptr<vfs_wcache> wcache;
    std::unique_ptr<vfs_rcache> rcache;
    bool caches_decided;
};

struct vfs_dh {
    vfs_hdr hdr;
    void* ddir;
    vfs_mnt* mnt;
    std::string name;
};

struct vfs_mnt {
    vfs_hdr hdr;
    void* dmnt;
    const vfs_drv* drv;
    verr_info err;
    std::list<vfs_fh*> files;
    std::list<vfs_dh*> dirs;
    std::mutex lock;
    size_t wcache_size;
    size_t rcache_size;
    std::string link_dir;  // needed by the symbolic-link operation; empty: refused
};

// Registers a driver in the next free slot of the four; a full table writes
// a critical record (ending the process) and answers -1.
[[nodiscard]] int add_drv(const vfs_drv* drv);
// The error record of a mount.
[[nodiscard]] verr_info* vfs_mnt_err(vfs_mnt* m);

// Fill the mount's error record at the calling place.
#define VFS_ERR(m_err, code, ...) ::verr_set((m_err), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
#define VFS_ERR_SYS(m_err, code, sys, ...) \
    ::verr_set_sys((m_err), __FILE__, __LINE__, __func__, (code), (sys), __VA_ARGS__)

#endif  // ZELD_LIBVFS_VFS_DRV_H
