// The VFS core: driver table, mounts, handles and their caches.
#include "libvfs/vfs.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_util.h"
#include "libvfs/vfs_drv.h"
#include "libvfs/vfs_file.h"
#include "libvfs/vfs_phy.h"

namespace {

// Capacity of g_drv. libvfs_init fills two of the places, and add_drv refuses a driver once the
// table is full.
constexpr int kMaxDrv = 4;
// 2 * 1024 * 1024 bytes, used for either cache when its parameter is missing or empty.
constexpr uint64_t kDefaultCacheSize = 2097152;

const vfs_drv* g_drv[kMaxDrv];
int g_ndrv = 0;
// Kept apart from g_started because the driver table survives libvfs_exit: a later libvfs_init
// runs the init functions again without adding the drivers twice.
bool g_registered = false;
bool g_started = false;
std::mutex g_init_lock;

// Reads the header straight from the handle's address, so vfs_hdr must stay at the very start of
// vfs_mnt, vfs_fh and vfs_dh. The kind keeps a directory handle from passing as a file.
bool hdr_ok(const void* h, uint32_t kind) {
    if (!h) return false;
    const auto* hd = static_cast<const vfs_hdr*>(h);
    return hd->magic == VFILE_MAGIC && hd->kind == kind;
}
bool mnt_ok(const vfs_mnt* m) { return hdr_ok(m, VFILE_KIND_MNT); }
// The mount is checked as well, since nearly every operation goes on to use f->mnt->drv.
bool fh_ok(const vfs_fh* f) { return hdr_ok(f, VFILE_KIND_FILE) && mnt_ok(f->mnt); }
bool dh_ok(const vfs_dh* d) { return hdr_ok(d, VFILE_KIND_DIR) && mnt_ok(d->mnt); }

// Records that the driver lacks an operation.
int not_supported(vfs_mnt* m, const char* what) {
    VFS_ERR(&m->err, VERR_NOT_SUPPORTED, "%s: %s", m->drv->name, what);
    return -1;
}

// A size query parameter of the mount string. The single-letter units are
// powers of 1024 whatever their case ("2m" as "2M", like "k" and "K").
size_t cache_size_param(const char* mstr, const char* key) {
    char val[64];
    if (url_get_query(mstr, key, "", val, sizeof val) != 0 || val[0] == '\0') return kDefaultCacheSize;
    size_t n = strlen(val);
    char& last = val[n - 1];
    // Only the last character is raised, so "2m" becomes "2M" before parsing; a lower-case "k" is
    // passed on as it is.
    if (last == 'm' || last == 'g' || last == 't' || last == 'p') last = static_cast<char>(last - 'a' + 'A');
    // A result of 0 turns the cache off, because vfs_cache_init makes one only for a size other
    // than 0.
    return static_cast<size_t>(str_size_parse(val));
}

// A time of exactly 0 s and 0 ns means "now". Microseconds are scaled to nanoseconds, so 250 us
// gives 250000 ns. If the clock cannot be read, the zero stays.
void now_if_zero(vfs_timespec& t) {
    if (t.sec != 0 || t.nsec != 0) return;
    os_timeval tv{};
    if (os_get_tv(&tv)) t = {tv.sec, tv.usec * 1000};
}

// Frees the core's object and nothing else: the driver handle must be closed before, and the
// mount's list must not be used to reach f afterwards.
void release_fh(vfs_fh* f) {
    f->hdr = {};
    delete f;
}

void release_dh(vfs_dh* d) {
    d->hdr = {};
    delete d;
}

// Writes the write cache out. Returns the bytes written (0 when empty) or
// -1; the buffered bytes stay on failure so that a later flush can retry.
int64_t wcache_flush(vfs_fh* f) {
    vfs_wcache* wc = f->wcache.get();
    if (!wc || wc->fill == 0) return 0;
    if (!f->mnt->drv->write) return not_supported(f->mnt, "write");
    // Drivers may write less than asked, so the loop goes on from the first unwritten byte. With
    // 100 bytes buffered for offset 1000 and a failure after 60, the last 40 move to the front,
    // offset becomes 1060 and fill 40.
    size_t done = 0;
    while (done < wc->fill) {
        int64_t n = f->mnt->drv->write(f->dfile, wc->buf.data() + done, wc->fill - done,
                                       wc->offset + static_cast<int64_t>(done));
        // Zero has to count as an error, or a driver making no progress would keep the loop
        // running for ever.
        if (n <= 0) {
            if (n == 0) VFS_ERR(&f->mnt->err, VERR_DEV_IO_ERROR, "short write of %s", f->name.c_str());
            // keep what was not written, at its own offset
            memmove(wc->buf.data(), wc->buf.data() + done, wc->fill - done);
            wc->offset += static_cast<int64_t>(done);
            wc->fill -= done;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    wc->fill = 0;
    return static_cast<int64_t>(done);
}

// Flushes before an operation other than a cached read or write; bytes that
// reached the file make the read-ahead stale.
int flush_for_op(vfs_fh* f) {
    // Explicit operations call this first so that the driver sees the file with all earlier
    // buffered writes in it. A failed flush stops the operation and keeps the unwritten bytes.
    int64_t n = wcache_flush(f);
    if (n < 0) return -1;
    if (n > 0 && f->rcache) f->rcache->valid = f->rcache->used = 0;
    return 0;
}

// Decides once per handle whether it reads ahead or writes behind.
int vfs_cache_init(vfs_fh* f) {
    if (f->caches_decided) return 0;
    vfs_mnt* m = f->mnt;
    // A handle gets one cache at most. Reading wins: a read-write handle on a mount with a read
    // cache size gets no write cache, even if the read block cannot be allocated, and its writes
    // go straight to the driver.
    if ((f->flags & VFS_O_READ) && m->rcache_size != 0) {
        if (!m->drv->fstat) return not_supported(m, "fstat");
        vfs_stat st{};
        // the decision is retried on the next read when the size is unknown
        if (m->drv->fstat(f->dfile, &st) != 0) return -1;
        auto rc = std::make_unique<vfs_rcache>();
        // rcache_read uses this size to limit its fills and to answer reads at or past the end
        // without asking the driver.
        rc->fsize = st.size;
        // without the block the handle reads uncached
        if (rc->buf.alloc(m->rcache_size)) f->rcache = std::move(rc);
        ZL_LOG(LOG2_DBG, "vfs_loc", "name=%s h_rcache=%p\n", f->name.c_str(), static_cast<void*>(f->rcache.get()));
    } else if ((f->flags & VFS_O_WRITE) && m->wcache_size != 0) {
        auto wc = std::make_unique<vfs_wcache>();
        if (wc->buf.alloc(m->wcache_size)) f->wcache = std::move(wc);
        ZL_LOG(LOG2_DBG, "vfs_loc", "name=%s h_wcache=%p\n", f->name.c_str(), static_cast<void*>(f->wcache.get()));
    }
    // Set even when an allocation failed, so the handle then stays uncached and does not try again
    // on each call.
    f->caches_decided = true;
    return 0;
}

// Serves sequential reads from one block: valid is the bytes held, used the bytes already handed
// out, offset the file position of the block's start. With a 4096-byte block and a 10000-byte
// file, a read of 1000 at 0 loads 4096 and sets used to 1000; a read of 1000 at 1000 is then a
// plain copy.
int64_t rcache_read(vfs_fh* f, char* dst, size_t n, int64_t off) {
    vfs_rcache* rc = f->rcache.get();
    const vfs_drv* drv = f->mnt->drv;
    size_t bsize = rc->buf.size();
    // Such a read gains nothing from the block and goes directly into the caller's buffer. It also
    // ensures that one refill is enough for any smaller read.
    if (n >= bsize) {
        rc->valid = rc->used = 0;
        return drv->read(f->dfile, dst, n, off);
    }
    size_t done = 0;
    // Only a read starting exactly at the next unused byte is a hit; any other offset, even one
    // inside the block, drops it.
    if (rc->valid > 0 && off == rc->offset + static_cast<int64_t>(rc->used)) {
        // A read may straddle two blocks. With 2000 of 4096 bytes used, 3000 bytes at 2000 take
        // the last 2096 here, then 904 from a refill at offset 4096.
        size_t k = std::min(rc->valid - rc->used, n);
        memcpy(dst, rc->buf.data() + rc->used, k);
        rc->used += k;
        if (rc->used == rc->valid) rc->valid = rc->used = 0;
        done = k;
        if (done == n) return static_cast<int64_t>(n);
        off += static_cast<int64_t>(k);
    } else if (rc->valid > 0) {
        rc->valid = rc->used = 0;
    }
    size_t rest = n - done;
    // At the end of the file this gives what the old block supplied, or 0 if it had nothing.
    if (off >= rc->fsize) return static_cast<int64_t>(done);
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bsize), rc->fsize - off));
    int64_t got = drv->read(f->dfile, rc->buf.data(), want, off);
    // A failed refill fails the whole read, even if the old block supplied its first part; the
    // caller can repeat it at the same offset.
    if (got < 0) {
        rc->valid = rc->used = 0;
        return -1;
    }
    size_t g = static_cast<size_t>(got);
    size_t c = std::min(g, rest);
    memcpy(dst + done, rc->buf.data(), c);
    // Nothing is left over, so the block is marked empty. This also covers a driver read that
    // returned 0.
    if (c == g) {
        rc->valid = rc->used = 0;
    } else {
        rc->valid = g;
        rc->used = c;
        rc->offset = off;
    }
    return static_cast<int64_t>(done + c);
}

// Lets the error functions take a mount, file or directory handle: the header's kind tells which
// cast is right. Null or an unknown header gives null.
vfs_mnt* mnt_of(const void* h) {
    if (hdr_ok(h, VFILE_KIND_MNT)) return const_cast<vfs_mnt*>(static_cast<const vfs_mnt*>(h));
    if (hdr_ok(h, VFILE_KIND_FILE)) {
        vfs_mnt* m = static_cast<const vfs_fh*>(h)->mnt;
        return mnt_ok(m) ? m : nullptr;
    }
    if (hdr_ok(h, VFILE_KIND_DIR)) {
        vfs_mnt* m = static_cast<const vfs_dh*>(h)->mnt;
        return mnt_ok(m) ? m : nullptr;
    }
    return nullptr;
}

// Driver close of a handle that is already out of (or being dropped from)
// its mount's list.
int close_driver_file(vfs_fh* f) {
    // A driver without a close function counts as closed with success. The driver handle is gone
    // whatever the result, so the pointer is cleared.
    int rc = f->mnt->drv->close ? f->mnt->drv->close(f->dfile) : 0;
    f->dfile = nullptr;
    return rc;
}

}  // namespace

// Takes no lock itself; libvfs_init calls it with g_init_lock held. Order matters, because
// vfs_mount2 asks the last driver added first.
int add_drv(const vfs_drv* drv) {
    if (!drv || g_ndrv >= kMaxDrv) {
        ZL_LOG(LOG2_CRIT, "vfs_loc", "failed\n");
        return -1;
    }
    g_drv[g_ndrv++] = drv;
    return 0;
}

verr_info* vfs_mnt_err(vfs_mnt* m) { return mnt_ok(m) ? &m->err : nullptr; }

// Every mount calls this, so no separate start is needed; once started it returns at once. If a
// driver fails, g_started stays false and the next call runs the init functions from the first
// again, so they must bear repetition, as vfs_phy_init does by testing PHYSFS_isInit.
int libvfs_init() {
    std::lock_guard<std::mutex> lk(g_init_lock);
    if (g_started) return 0;
    ZL_LOG(LOG2_VERB, "vfs_loc", "==>\n");
    if (!g_registered) {
        if (add_drv(&g_vfs_file_drv) != 0 || add_drv(&g_vfs_phy_drv) != 0) return -1;
        g_registered = true;
    }
    for (int i = 0; i < g_ndrv; i++) {
        if (g_drv[i]->init && g_drv[i]->init() != 0) {
            ZL_LOG(LOG2_CRIT, "vfs_loc", "drv [%s] init failed\n", g_drv[i]->name);
            return -1;
        }
    }
    g_started = true;
    return 0;
}

// Mounts are not looked at here, so unmount them first: phy_exit shuts PhysicsFS down whether or
// not archives are in use.
int libvfs_exit() {
    std::lock_guard<std::mutex> lk(g_init_lock);
    if (!g_started) return 0;
    for (int i = 0; i < g_ndrv; i++)
        if (g_drv[i]->exit) g_drv[i]->exit();
    g_started = false;
    return 0;
}

vfs_mnt* vfs_mount2(const char* mstr, uint32_t flags, verr_info* err) {
    PL_ASSERT(mstr != nullptr, nullptr);
    if (libvfs_init() != 0) {
        VFS_ERR(err, VERR_INVALID_STATE, "libvfs_init failed\n");
        return nullptr;
    }
    // Saved client connections belong to a client component this server
    // does not have.
    if (strncmp(mstr, "///", 3) == 0) {
        VFS_ERR(err, VERR_INVALID_PARAMETER, "url_conf_2_real [%s] failed\n", mstr);
        return nullptr;
    }
    std::string turl(STR_URL_BUFF_SIZE, '\0');
    snprintf(turl.data(), turl.size(), "%s", mstr);
    // Timeouts are added to the copy only where the mount string has none, so values given by the
    // caller win.
    if (url_set_query_int(turl.data(), "connect_timeout", 6, 0, URL_QUERY_SET_NOT_EXIST) != 0 ||
        url_set_query_int(turl.data(), "read_timeout", 15, 0, URL_QUERY_SET_NOT_EXIST) != 0 ||
        url_set_query_int(turl.data(), "write_timeout", 8, 0, URL_QUERY_SET_NOT_EXIST) != 0) {
        VFS_ERR(err, VERR_INVALID_PARAMETER, "url_conf_2_real [%s] failed\n", mstr);
        return nullptr;
    }
    // Cuts the padding off, so that the string's length matches its text again.
    turl.resize(strlen(turl.c_str()));
    size_t rcache = cache_size_param(mstr, "rcache_size");
    size_t wcache = cache_size_param(mstr, "wcache_size");
    {
        // Only copies with the password hidden may reach the log.
        char shown[STR_URL_BUFF_SIZE], tshown[STR_URL_BUFF_SIZE];
        ZL_LOG(LOG2_VERB, "vfs_loc", "url=[%s] turl=[%s]\n", str_url_hide_password(mstr, shown, sizeof shown),
               str_url_hide_password(turl.c_str(), tshown, sizeof tshown));
    }
    const vfs_drv* drv = nullptr;
    // Searched from the last driver to the first, so the archive driver can claim a path by its
    // extension before the file driver is asked.
    for (int i = g_ndrv - 1; i >= 0; i--) {
        if (g_drv[i]->match && g_drv[i]->match(turl.c_str()) == 0) {
            drv = g_drv[i];
            break;
        }
    }
    if (!drv) {
        ZL_LOG(LOG2_ERR, "vfs_loc", "find_drv failed\n");
        VFS_ERR(err, VERR_NOT_SUPPORTED, "find_drv failed");
        return nullptr;
    }
    auto* m = new vfs_mnt();
    m->hdr = {VFILE_MAGIC, VFILE_KIND_MNT};
    m->drv = drv;
    m->rcache_size = rcache;
    m->wcache_size = wcache;
    verr_clear(&m->err);
    // The driver is given the address of m->err and may keep it, as phy_mount does. So m must not
    // move, and must be deleted only after the driver's umount.
    m->dmnt = drv->mount ? drv->mount(turl.c_str(), flags, &m->err, m) : nullptr;
    if (!m->dmnt) {
        if (!drv->mount) VFS_ERR(&m->err, VERR_NOT_SUPPORTED, "%s: mount", drv->name);
        // Copied out before the delete, since the caller gets no mount from which to ask for the
        // error.
        verr_info_copy(err, &m->err);
        m->hdr = {};
        delete m;
        return nullptr;
    }
    ZL_LOG(LOG2_VERB, "vfs_loc", "rcache_bsize=%d wcache_bsize=%d\n", static_cast<int>(rcache),
           static_cast<int>(wcache));
    return m;
}

vfs_mnt* vfs_mount(const char* mstr, verr_info* err) { return vfs_mount2(mstr, 0, err); }

// Closes whatever is still open, then the driver mount, then frees m. Every file and directory
// handle of the mount is freed too and must not be used or closed afterwards.
int vfs_umount(vfs_mnt* m) {
    if (!mnt_ok(m)) return -1;
    {
        std::lock_guard<std::mutex> lk(m->lock);
        for (vfs_fh* f : m->files) {
            // a flush that failed at close gets one more chance here
            (void)wcache_flush(f);
            (void)close_driver_file(f);
            release_fh(f);
        }
        m->files.clear();
        for (vfs_dh* d : m->dirs) {
            if (m->drv->closedir) (void)m->drv->closedir(d->ddir);
            release_dh(d);
        }
        m->dirs.clear();
    }
    // Must come after the handles are closed: PhysicsFS will not unmount an archive with open
    // members.
    int rc = m->drv->umount ? m->drv->umount(m->dmnt) : 0;
    m->hdr = {};
    delete m;
    return rc;
}

namespace {

// Shared end of the three open functions. A null dfile means the driver failed, and no handle is
// made. The flags are kept for vfs_cache_init, which picks the cache at the first read or write
// that needs the decision.
vfs_fh* add_file(vfs_mnt* m, void* dfile, const char* path, uint32_t flags) {
    if (!dfile) return nullptr;
    auto* f = new vfs_fh();
    f->hdr = {VFILE_MAGIC, VFILE_KIND_FILE};
    f->flags = flags;
    f->dfile = dfile;
    f->mnt = m;
    f->name = path;
    f->caches_decided = false;
    std::lock_guard<std::mutex> lk(m->lock);
    m->files.push_back(f);
    return f;
}

}  // namespace

vfs_fh* vfs_open(vfs_mnt* m, const char* path, uint32_t flags) {
    if (!mnt_ok(m) || !path) return nullptr;
    if (!m->drv->open) {
        not_supported(m, "open");
        return nullptr;
    }
    return add_file(m, m->drv->open(m->dmnt, path, flags), path, flags);
}

vfs_fh* vfs_open2(vfs_mnt* m, const char* path, int oflags, uint32_t mode) {
    if (!mnt_ok(m) || !path) return nullptr;
    if (!m->drv->open2) {
        not_supported(m, "open2");
        return nullptr;
    }
    // host flags carry no VFS_O_* access bits, so such handles get no caches
    return add_file(m, m->drv->open2(m->dmnt, path, oflags, mode), path, 0);
}

vfs_fh* vfs_wopen(vfs_mnt* m, const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint32_t attributes) {
    if (!mnt_ok(m) || !path) return nullptr;
    if (!m->drv->wopen) {
        not_supported(m, "wopen");
        return nullptr;
    }
    return add_file(m, m->drv->wopen(m->dmnt, path, access, share, disposition, attributes), path, 0);
}

// Returns -1 with the handle still open and listed when buffered bytes cannot be written; the
// caller may close again, or vfs_umount will finish it. Once the flush succeeds the handle is
// freed, even if the driver's close reports an error.
int vfs_close(vfs_fh* f) {
    if (!fh_ok(f)) return -1;
    int64_t flushed = wcache_flush(f);
    if (flushed < 0) return -1;
    vfs_mnt* m = f->mnt;
    int rc = close_driver_file(f);
    {
        std::lock_guard<std::mutex> lk(m->lock);
        m->files.remove(f);
    }
    release_fh(f);
    return rc;
}

// A negative offset means the current position and an offset of 0 or more an absolute one, which
// alone can use the read cache.
int64_t vfs_pread(vfs_fh* f, void* buf, size_t len, int64_t off) {
    if (!fh_ok(f) || (!buf && len)) return -1;
    vfs_mnt* m = f->mnt;
    if (!m->drv->read) return not_supported(m, "read");
    // Reads at the current position pass the read cache by: a handle read
    // only so (a whole file in large blocks) never makes one.
    if (off < 0 && !f->caches_decided) return m->drv->read(f->dfile, buf, len, off);
    if (vfs_cache_init(f) != 0) return -1;
    if (flush_for_op(f) != 0) return -1;
    if (f->rcache && off >= 0) return rcache_read(f, static_cast<char*>(buf), len, off);
    // Reads at the current position bypass the block, so it is dropped and the driver is asked.
    if (f->rcache) f->rcache->valid = f->rcache->used = 0;
    return m->drv->read(f->dfile, buf, len, off);
}

// Gathers adjacent small writes. 1000 bytes at 0 and 500 at 1000 make one block of 1500; 500 at
// 5000 then flushes it and starts a new one there. A buffered write reports full success, so a
// driver error can first show at a later flush or at close.
int64_t vfs_pwrite(vfs_fh* f, const void* buf, size_t len, int64_t off) {
    if (!fh_ok(f) || (!buf && len)) return -1;
    vfs_mnt* m = f->mnt;
    if (!m->drv->write) return not_supported(m, "write");
    if (vfs_cache_init(f) != 0) return -1;
    vfs_wcache* wc = f->wcache.get();
    if (f->rcache) f->rcache->valid = f->rcache->used = 0;
    if (!wc || off < 0 || len >= wc->buf.size()) {
        // Older bytes go out first, or a later flush would put them over this newer write.
        if (wcache_flush(f) < 0) return -1;
        return m->drv->write(f->dfile, buf, len, off);
    }
    bool follows = wc->fill > 0 && off == wc->offset + static_cast<int64_t>(wc->fill);
    // Flushes on a gap, a step back or a lack of room. Afterwards fill is 0, and as len is below
    // the block size the copy fits.
    if ((wc->fill > 0 && !follows) || wc->fill + len > wc->buf.size()) {
        if (wcache_flush(f) < 0) return -1;
    }
    if (wc->fill == 0) wc->offset = off;
    memcpy(wc->buf.data() + wc->fill, buf, len);
    wc->fill += len;
    return static_cast<int64_t>(len);
}

// Writes at the driver's current position and is never buffered, as the cache needs a known
// offset. Buffered vfs_pwrite data goes out first to keep the order of the calls.
int64_t vfs_write(vfs_fh* f, const void* buf, size_t len) {
    if (!fh_ok(f) || (!buf && len)) return -1;
    if (!f->mnt->drv->write) return not_supported(f->mnt, "write");
    if (flush_for_op(f) != 0) return -1;
    if (f->rcache) f->rcache->valid = f->rcache->used = 0;
    return f->mnt->drv->write(f->dfile, buf, len, -1);
}

// The read-ahead block can stay, because rcache_read finds it by absolute file offset and not by
// the driver's position.
int64_t vfs_lseek(vfs_fh* f, int64_t off, int whence) {
    if (!fh_ok(f)) return -1;
    if (flush_for_op(f) != 0) return -1;
    if (!f->mnt->drv->lseek) return not_supported(f->mnt, "lseek");
    return f->mnt->drv->lseek(f->dfile, off, whence);
}

// The flush hands buffered bytes to the driver first; without it the sync would miss them.
int vfs_fsync(vfs_fh* f) {
    if (!fh_ok(f)) return -1;
    if (flush_for_op(f) != 0) return -1;
    if (!f->mnt->drv->fsync) return not_supported(f->mnt, "fsync");
    return f->mnt->drv->fsync(f->dfile);
}

// Flushes first so that the size and times reported take the buffered writes into account.
int vfs_fstat(vfs_fh* f, vfs_stat* st) {
    if (!fh_ok(f) || !st) return -1;
    if (flush_for_op(f) != 0) return -1;
    if (!f->mnt->drv->fstat) return not_supported(f->mnt, "fstat");
    return f->mnt->drv->fstat(f->dfile, st);
}

// Bytes still buffered would otherwise be written after the cut and could make the file longer
// again. The read-ahead is dropped, as it may hold data beyond the new end.
int vfs_ftruncate(vfs_fh* f, int64_t len) {
    if (!fh_ok(f)) return -1;
    if (flush_for_op(f) != 0) return -1;
    if (!f->mnt->drv->ftruncate) return not_supported(f->mnt, "ftruncate");
    if (f->rcache) f->rcache->valid = f->rcache->used = 0;
    return f->mnt->drv->ftruncate(f->dfile, len);
}

// Buffered bytes go out before the lock changes, so that giving a lock up does not leave them to
// be written without it.
int vfs_flock(vfs_fh* f, int op) {
    if (!fh_ok(f)) return -1;
    if (flush_for_op(f) != 0) return -1;
    if (!f->mnt->drv->flock) return not_supported(f->mnt, "flock");
    return f->mnt->drv->flock(f->dfile, op);
}

// Flushes first, since a later write would change the times again. Zero entries are replaced in a
// local copy, which leaves the caller's array alone.
int vfs_futime(vfs_fh* f, const vfs_timespec times[3]) {
    if (!fh_ok(f) || !times) return -1;
    if (flush_for_op(f) != 0) return -1;
    if (!f->mnt->drv->futime) return not_supported(f->mnt, "futime");
    vfs_timespec t[3] = {times[0], times[1], times[2]};
    for (auto& x : t) now_if_zero(x);
    return f->mnt->drv->futime(f->dfile, t);
}

// Tries the driver's own send, then falls back to reading into buf and writing to the stream. The
// result pairs the bytes sent with the reason for stopping, so a failure can still come with a
// count above 0.
vfs_send_res vfs_send(vfs_fh* f, net* out, int64_t off, size_t len, std::span<char> buf, uint32_t flags) {
    vfs_send_res res{0, VFS_SEND_DONE};
    if (!fh_ok(f) || out == nullptr || off < 0) {
        res.end = VFS_SEND_READ_ERR;
        return res;
    }
    vfs_mnt* m = f->mnt;
    if (len == 0) return res;
    if (flush_for_op(f) != 0) {
        res.end = VFS_SEND_READ_ERR;
        return res;
    }
    if (m->drv->send) {
        int32_t end = VFS_SEND_COPY;
        // On VFS_SEND_COPY the returned count is ignored and the copy starts at off, so a driver
        // must choose it before sending anything.
        int64_t n = m->drv->send(f->dfile, out, off, len, flags, &end);
        if (end != VFS_SEND_COPY) {
            res.sent = n > 0 ? n : 0;
            res.end = end;
            return res;
        }
    }
    // The copy through `buf` may wait on the stream at any write.
    if (flags & VFS_SEND_NOWAIT) {
        res.end = VFS_SEND_FULL;
        return res;
    }
    if (buf.empty()) {
        VFS_ERR(&m->err, VERR_INVALID_PARAMETER, "send of %s without a buffer", f->name.c_str());
        res.end = VFS_SEND_READ_ERR;
        return res;
    }
    // net_write takes an int count
    const size_t piece_max = std::min<size_t>(buf.size(), 1u << 30);
    while (static_cast<size_t>(res.sent) < len) {
        // With len 100000 and a buffer of 65536, the pieces are 65536 and 34464. A short read just
        // makes the next piece start earlier.
        size_t piece = std::min(piece_max, len - static_cast<size_t>(res.sent));
        int64_t n = vfs_pread(f, buf.data(), piece, off + res.sent);
        if (n <= 0) {
            res.end = n < 0 ? VFS_SEND_READ_ERR : VFS_SEND_EOF;
            return res;
        }
        int w = net_write(out, buf.data(), static_cast<int>(n));
        if (w > 0) res.sent += w;
        // A partial write ends the send as an error, but its bytes are already counted in sent.
        if (w != n) {
            res.end = VFS_SEND_WRITE_ERR;
            return res;
        }
    }
    return res;
}

int vfs_reserve(vfs_fh* f, int64_t off, int64_t len) {
    if (!fh_ok(f) || off < 0 || len <= 0) return -1;
    if (flush_for_op(f) != 0) return -1;
    if (!f->mnt->drv->reserve) return not_supported(f->mnt, "reserve");
    return f->mnt->drv->reserve(f->dfile, off, len);
}

vfs_dh* vfs_opendir(vfs_mnt* m, const char* path) {
    if (!mnt_ok(m) || !path) return nullptr;
    if (!m->drv->opendir) {
        not_supported(m, "opendir");
        return nullptr;
    }
    void* dd = m->drv->opendir(m->dmnt, path);
    if (!dd) return nullptr;
    auto* d = new vfs_dh();
    d->hdr = {VFILE_MAGIC, VFILE_KIND_DIR};
    d->ddir = dd;
    d->mnt = m;
    d->name = path;
    std::lock_guard<std::mutex> lk(m->lock);
    m->dirs.push_back(d);
    return d;
}

// The error record belongs to the mount, so this also wipes errors left by its other handles.
// After a null result, ask vfs_errno whether it was the end or a failure.
vfs_dirent* vfs_readdir(vfs_dh* d) {
    if (!dh_ok(d)) return nullptr;
    if (!d->mnt->drv->readdir) {
        not_supported(d->mnt, "readdir");
        return nullptr;
    }
    // a null entry is the end unless the driver records a failure now
    verr_clear(&d->mnt->err);
    return d->mnt->drv->readdir(d->ddir);
}

int vfs_seekdir(vfs_dh* d, int64_t pos) {
    if (!dh_ok(d)) return -1;
    if (!d->mnt->drv->seekdir) return not_supported(d->mnt, "seekdir");
    return d->mnt->drv->seekdir(d->ddir, pos);
}

int64_t vfs_telldir(vfs_dh* d) {
    if (!dh_ok(d)) return -1;
    if (!d->mnt->drv->telldir) return not_supported(d->mnt, "telldir");
    return d->mnt->drv->telldir(d->ddir);
}

// The driver's result is returned, but the handle is unlisted and freed whatever it was.
int vfs_closedir(vfs_dh* d) {
    if (!dh_ok(d)) return -1;
    vfs_mnt* m = d->mnt;
    int rc = m->drv->closedir ? m->drv->closedir(d->ddir) : 0;
    {
        std::lock_guard<std::mutex> lk(m->lock);
        m->dirs.remove(d);
    }
    release_dh(d);
    return rc;
}

// Errors are kept per mount: asking through one handle may show a later failure of another handle
// on the same mount.
const char* vfs_errstr(const void* h) {
    vfs_mnt* m = mnt_of(h);
    if (!m) return "invalid handle error";
    return verr_info_str(&m->err);
}

int vfs_errno(const void* h, int* posix) {
    vfs_mnt* m = mnt_of(h);
    int code = m ? m->err.code : VERR_INVALID_HANDLE;
    if (posix) *posix = verr_2_posix(code);
    return code;
}

// Path operations below pack their arguments into a struct on the stack and come through here. Its
// size goes along so that a driver can check it, as phy_ioctl does before writing to arg.
int vfs_ioctl(vfs_mnt* m, uint32_t code, void* arg, size_t size) {
    if (!mnt_ok(m)) return -1;
    if (!m->drv->ioctl) return not_supported(m, "ioctl");
    return m->drv->ioctl(m->dmnt, code, arg, size);
}

int vfs_umask(vfs_mnt* m, uint32_t mode, uint32_t* old) {
    vfs_ioc_mode a{nullptr, mode, 0};
    int rc = vfs_ioctl(m, VFS_IOCTL_UMASK, &a, sizeof a);
    // The driver reports the former mask through the struct; it is passed on only after success,
    // so *old is otherwise unchanged.
    if (rc == 0 && old) *old = a.old_mode;
    return rc;
}

int vfs_mkdir(vfs_mnt* m, const char* path) {
    vfs_ioc_path a{path};
    return vfs_ioctl(m, VFS_IOCTL_MKDIR, &a, sizeof a);
}

int vfs_rmdir(vfs_mnt* m, const char* path) {
    vfs_ioc_path a{path};
    return vfs_ioctl(m, VFS_IOCTL_RMDIR, &a, sizeof a);
}

int vfs_remove(vfs_mnt* m, const char* path) {
    vfs_ioc_path a{path};
    return vfs_ioctl(m, VFS_IOCTL_REMOVE, &a, sizeof a);
}

int vfs_rename(vfs_mnt* m, const char* from, const char* to, int overwrite) {
    // Reduced to 0 or 1 before the cast, because a plain cast to uint8_t would turn 256 into 0.
    vfs_ioc_rename a{from, to, static_cast<uint8_t>(overwrite ? 1 : 0)};
    return vfs_ioctl(m, VFS_IOCTL_RENAME, &a, sizeof a);
}

int vfs_stat_path(vfs_mnt* m, const char* path, vfs_stat* st) {
    vfs_ioc_stat a{path, st};
    return vfs_ioctl(m, VFS_IOCTL_STAT, &a, sizeof a);
}

int vfs_lstat_path(vfs_mnt* m, const char* path, vfs_stat* st) {
    vfs_ioc_stat a{path, st};
    return vfs_ioctl(m, VFS_IOCTL_LSTAT, &a, sizeof a);
}

int vfs_ldirent(vfs_mnt* m, const char* path, vfs_dirent* de) {
    vfs_ioc_dirent a{path, de};
    return vfs_ioctl(m, VFS_IOCTL_LDIRENT, &a, sizeof a);
}

int vfs_chdir_mt(vfs_mnt* m, char* cdir, size_t size, const char* path) {
    vfs_ioc_chdir a{cdir, size, path};
    return vfs_ioctl(m, VFS_IOCTL_CHDIR_MT, &a, sizeof a);
}

int vfs_get_apath(vfs_mnt* m, const char* cdir, const char* path, char* out, size_t size) {
    vfs_ioc_apath a{cdir, path, out, size};
    return vfs_ioctl(m, VFS_IOCTL_APATH, &a, sizeof a);
}

// Takes two times where vfs_futime takes three, and hands zeros to the driver unchanged. The array
// is read before m is checked, so times must not be null.
int vfs_utimes(vfs_mnt* m, const char* path, const vfs_timespec times[2]) {
    vfs_ioc_times a{path, {times[0], times[1]}};
    return vfs_ioctl(m, VFS_IOCTL_UTIMES, &a, sizeof a);
}

int vfs_access(vfs_mnt* m, const char* path, uint32_t mode) {
    vfs_ioc_mode a{path, mode, 0};
    return vfs_ioctl(m, VFS_IOCTL_ACCESS, &a, sizeof a);
}

// Compares text and nothing else, so both paths must already be absolute and resolved, without
// ".." parts.
int vfs_path_within(const char* root, const char* path) {
    if (root == nullptr || path == nullptr || path[0] != '/') return 0;
    size_t n = std::strlen(root);
    while (n > 1 && root[n - 1] == '/') n--;  // "/srv/ftp/" is /srv/ftp
    // The root directory needs its own case: for "/a" the test below would look at 'a' and not
    // find a slash.
    if (n == 1 && root[0] == '/') return 1;
    if (std::strncmp(root, path, n) != 0) return 0;
    // The match must end at a whole path component: under "/srv/ftp", "/srv/ftp/a" is inside but
    // "/srv/ftp2" is not.
    return path[n] == '\0' || path[n] == '/' ? 1 : 0;
}
