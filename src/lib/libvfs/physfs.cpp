// The archive driver ("physfs"): archive members through PhysicsFS.
#include <physfs.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/string/str_url.h"
#include "libvfs/vfs_phy.h"

namespace {

// Made by phy_mount and freed by phy_umount. The err pointer is borrowed from the caller of
// phy_mount, so that record must outlive this object.
struct phy_mnt {
    int n = 0;             // mount number: the archive sits at "/<n>"
    std::string archive;   // as given to PHYSFS_mount, for the unmount
    verr_info* err = nullptr;
};

// One open member. It carries its own copy of the mount's err pointer, so read, write and seek
// failures land in the same record as open failures.
struct phy_file {
    phy_mnt* pm = nullptr;
    PHYSFS_File* fp = nullptr;
    verr_info* err = nullptr;
};

// Mount numbers are never reused in a process; the lock keeps number and
// search-path entry together.
std::mutex g_mount_lock;
int g_next_mount = 0;

// PhysicsFS resets the error code when it is read, so call this once per failure and before any
// other PhysicsFS call on the thread.
const char* phy_errtext() {
    const char* t = PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
    return t ? t : "unknown error";
}

void rec_phy(verr_info* err, int line, const char* func) {
    verr_set(err, __FILE__, static_cast<uint32_t>(line), func, VERR_GENERAL_FAILURE, "%s", phy_errtext());
}
// A macro, so that __LINE__ and __func__ name the driver function that failed and not the helper.
#define REC_PHY(err) rec_phy((err), __LINE__, __func__)

int rec_unsupported(verr_info* err, int line, const char* func) {
    verr_set(err, __FILE__, static_cast<uint32_t>(line), func, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}
#define REC_UNSUP(err) rec_unsupported((err), __LINE__, __func__)

// An empty string stands for a failed parse: phy_match and phy_mount refuse it, while phy_open
// takes it as the archive's root.
std::string path_of(const char* mstr) {
    char path[STR_URL_PATH_SIZE];
    if (url_get_path(mstr, path, sizeof path) != 0) return {};
    return path;
}

int phy_exit() {
    if (PHYSFS_isInit()) PHYSFS_deinit();
    return 0;
}

// Returns 0 when the path ends in an extension PhysicsFS can open, ignoring case: "/data/pack.ZIP"
// gives "ZIP", which matches a supported "zip".
int phy_match(const char* mstr) {
    std::string path = path_of(mstr);
    size_t dot = path.rfind('.');
    // A slash after the last dot means the dot belongs to a directory: "/a.d/file" has no
    // extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return -1;
    const char* ext = path.c_str() + dot + 1;
    if (!*ext || !PHYSFS_isInit()) return -1;
    for (const PHYSFS_ArchiveInfo** ai = PHYSFS_supportedArchiveTypes(); ai && *ai; ai++) {
        if ((*ai)->extension && strcasecmp((*ai)->extension, ext) == 0) return 0;
    }
    return -1;
}

int phy_getattr(void*, int* out) {
    if (out) *out = 0;
    return 0;
}

int phy_close(void* dfile) {
    auto* pf = static_cast<phy_file*>(dfile);
    PHYSFS_close(pf->fp);
    delete pf;
    return 0;
}

vfs_dirent* phy_readdir(void*) { return nullptr; }
int phy_closedir(void*) { return -1; }

int phy_ioctl(void*, uint32_t code, void* arg, size_t size) {
    if (code == VFS_IOCTL_KIND && arg && size >= sizeof(int32_t)) {
        *static_cast<int32_t*>(arg) = 1;
        return 0;
    }
    return -1;
}

}  // namespace

int vfs_phy_init() {
    if (PHYSFS_isInit()) return 0;
    if (!PHYSFS_init(nullptr)) {
        ZL_LOG(LOG2_ERR, "vfs_loc", "error: %s\n", phy_errtext());
        return -1;
    }
    return 0;
}

// Each archive gets its own mount point, so members of the same name in two archives stay apart as
// "/0/x" and "/1/x". The lock is held from reading the number until it is advanced, or two mounts
// could share one point.
void* phy_mount(const char* mstr, uint32_t flags, verr_info* err, vfs_mnt* m) {
    (void)flags;
    (void)m;
    std::string archive = path_of(mstr);
    std::lock_guard<std::mutex> lk(g_mount_lock);
    char point[32];
    snprintf(point, sizeof point, "/%d", g_next_mount);
    if (archive.empty() || !PHYSFS_mount(archive.c_str(), point, 1)) {
        REC_PHY(err);
        return nullptr;
    }
    auto* pm = new phy_mnt();
    // Advanced only after success: a failed mount left no entry behind, so the next one can take
    // the number.
    pm->n = g_next_mount++;
    pm->archive = archive;
    pm->err = err;
    return pm;
}

// PhysicsFS finds the entry by archive name, not by mount point, and refuses while members are
// still open, so files must be closed first. A refusal is just logged; the mount object goes
// either way.
int phy_umount(void* dmnt) {
    auto* pm = static_cast<phy_mnt*>(dmnt);
    {
        std::lock_guard<std::mutex> lk(g_mount_lock);
        if (!PHYSFS_unmount(pm->archive.c_str()))
            ZL_LOG(LOG2_ERR, "vfs_loc", "unmount2 [%s] error: %s\n", pm->archive.c_str(), phy_errtext());
    }
    delete pm;
    return 0;
}

// Leading slashes are dropped before the mount point is put in front: on mount 2, "//dir/a.txt"
// becomes "/2/dir/a.txt". The 32 extra bytes hold the number and its slashes.
void* phy_open(void* dmnt, const char* path, uint32_t flags) {
    (void)flags;
    auto* pm = static_cast<phy_mnt*>(dmnt);
    std::string p = path_of(path ? path : "");
    size_t skip = p.find_first_not_of('/');
    char name[STR_URL_PATH_SIZE + 32];
    snprintf(name, sizeof name, "/%d/%s", pm->n, skip == std::string::npos ? "" : p.c_str() + skip);
    PHYSFS_File* fp = PHYSFS_openRead(name);
    if (!fp) {
        REC_PHY(pm->err);
        return nullptr;
    }
    auto* pf = new phy_file();
    pf->pm = pm;
    pf->fp = fp;
    pf->err = pm->err;
    return pf;
}

// An offset of -1 reads on from the current position; any other value seeks first and leaves the
// position after the bytes read. A short count or 0 at the end is no error.
int64_t phy_read(void* dfile, void* buf, size_t len, int64_t off) {
    auto* pf = static_cast<phy_file*>(dfile);
    if (off != -1 && !PHYSFS_seek(pf->fp, static_cast<PHYSFS_uint64>(off))) {
        REC_PHY(pf->err);
        return -1;
    }
    PHYSFS_sint64 n = PHYSFS_readBytes(pf->fp, buf, len);
    if (n < 0) {
        REC_PHY(pf->err);
        return -1;
    }
    return n;
}

int64_t phy_write(void* dfile, const void* buf, size_t len, int64_t off) {
    auto* pf = static_cast<phy_file*>(dfile);
    if (off != -1 && !PHYSFS_seek(pf->fp, static_cast<PHYSFS_uint64>(off))) {
        REC_PHY(pf->err);
        return -1;
    }
    PHYSFS_sint64 n = PHYSFS_writeBytes(pf->fp, buf, len);
    // A partial write counts as a failure here, unlike a partial read.
    if (n < 0 || static_cast<size_t>(n) != len) {
        REC_PHY(pf->err);
        return -1;
    }
    return n;
}

int64_t phy_lseek(void* dfile, int64_t off, int whence) {
    auto* pf = static_cast<phy_file*>(dfile);
    if (whence != VFS_SEEK_SET) {
        verr_set(pf->err, __FILE__, __LINE__, __func__, VERR_NOT_SUPPORTED, "ony support whence==0");
        return -1;
    }
    // A negative offset must be stopped before the cast, which would make it a huge unsigned
    // position.
    if (off < 0 || !PHYSFS_seek(pf->fp, static_cast<PHYSFS_uint64>(off))) {
        REC_PHY(pf->err);
        return -1;
    }
    return off;
}

int phy_fstat(void* dfile, vfs_stat* st) {
    (void)st;
    return REC_UNSUP(static_cast<phy_file*>(dfile)->err);
}

void* phy_opendir(void* dmnt, const char* path) {
    (void)path;
    REC_UNSUP(static_cast<phy_mnt*>(dmnt)->err);
    return nullptr;
}

// Entries are matched to the fields of vfs_drv by position, so their order must follow that
// struct. For most null entries the core reports "not supported"; a null send makes vfs_send copy
// through its buffer.
const vfs_drv g_vfs_phy_drv = {
    4,
    "physfs",
    vfs_phy_init,
    phy_exit,
    phy_match,
    phy_mount,
    phy_umount,
    nullptr,  // statfs
    phy_getattr,
    phy_open,
    nullptr,  // wopen
    nullptr,  // open2
    phy_close,
    phy_read,
    phy_write,
    nullptr,  // fsync
    phy_lseek,
    phy_fstat,
    nullptr,  // ftruncate
    nullptr,  // futime
    nullptr,  // flock
    phy_opendir,
    phy_readdir,
    nullptr,  // seekdir
    nullptr,  // telldir
    phy_closedir,
    phy_ioctl,
    nullptr,  // send: members are read and written by the core
    nullptr,  // reserve
};
