// The fault-injecting VFS driver (see vfs_fault.h).
#include "testutil/vfs_fault.h"

#include <cstring>
#include <functional>
#include <mutex>

#include "libpal/comm/verr.h"
#include "libvfs/vfs.h"
#include "libvfs/vfs_drv.h"
#include "libvfs/vfs_file.h"

namespace {

// Forwards VFS driver calls to the local driver and makes chosen ones fail on demand, for tests.
// Calls with an operation code first pass through inject(), which counts them, runs a pending hook
// and consults the plan for that operation; the others go straight on. Mounts, files and
// directories are wrapped in small objects that hold the local driver's own handle, so each slot
// unwraps its argument before forwarding. Plans, counters and logs live in one process-wide state
// behind a mutex, which the vfs_fault_* functions set and read. Registration has to come before a
// mount through the driver table.
struct fault_plan {
    int pass = 0;  // calls still let through before failing
    int fail = 0;  // calls still to fail (-1: all)
    int err = 0;   // the VERR_* code a failure records (0: the operation's usual one)
    int calls = 0;
    int failures = 0;
    int hook_call = 0;           // the call the hook runs at (1: the next one)
    std::function<void()> hook;  // run once, before that call goes on
};

struct fault_state {
    std::mutex lock;
    fault_plan plans[VFS_FAULT_OP_COUNT];
    std::vector<vfs_fault_call> reads, writes;
    bool registered = false;
};

fault_state& state() {
    static fault_state s;
    return s;
}

// Indexed by vfs_fault_op, so the order must follow the enum.
const char* const kOpNames[VFS_FAULT_OP_COUNT] = {"open",      "read",  "write",   "lseek",  "fstat",
                                                  "ftruncate", "close", "opendir", "readdir",
                                                  "closedir"};

// Wrappers of the local driver's objects: each keeps the mount's error
// record so that an injected failure is recorded where a real one would be.
struct fault_mnt {
    void* inner;
    // Borrowed from the caller of mount, which also gave it to the local driver; it is not freed
    // here.
    verr_info* err;
};
struct fault_file {
    void* inner;
    // Not owned. Every file has to be closed before fault_umount() deletes the mount wrapper,
    // since closing still reads its error pointer.
    fault_mnt* fm;
};
struct fault_dir {
    void* inner;
    fault_mnt* fm;
};

// Counts the call and answers whether this one fails; a failure is recorded
// in err.
bool inject(vfs_fault_op op, verr_info* err) {
    fault_state& s = state();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        fault_plan& p = s.plans[op];
        // Counted before the hook and the plan are looked at, so failed calls are included and
        // hook_call can be compared with this call's own number.
        p.calls++;
        if (p.hook && p.calls == p.hook_call) {
            // Taken out of the plan while locked, so it runs once even if calls race. Running it
            // later from the local copy lets it call the vfs_fault_* functions, which lock the
            // same non-recursive mutex.
            hook = std::move(p.hook);
            p.hook = nullptr;
        }
    }
    // the hook may take its time and use the host's file system; the lock is
    // not held meanwhile
    if (hook) hook();
    // The plan is read only after the hook has returned, so a plan the hook sets already applies
    // to this call.
    std::lock_guard<std::mutex> lk(s.lock);
    fault_plan& p = s.plans[op];
    if (p.fail == 0) return false;
    // With pass 2 and fail 1, two calls go through (pass 2, 1, 0), the third fails (fail 1, 0) and
    // the fourth goes through again.
    if (p.pass > 0) {
        p.pass--;
        return false;
    }
    // A negative count is never decremented, so failures go on until the plan is replaced or
    // reset.
    if (p.fail > 0) p.fail--;
    p.failures++;
    const int code = p.err != 0 ? p.err : op == VFS_FAULT_WRITE ? VERR_DISK_FULL : VERR_DEV_IO_ERROR;
    VFS_ERR(err, code, "injected: %s", kOpNames[op]);
    return true;
}

// The member pointer selects the reads or the writes log. Callers log after inject() and before
// forwarding, so an entry holds the requested length, even if the local driver then transfers less
// or fails.
void log_call(std::vector<vfs_fault_call> fault_state::*which, size_t len, int64_t off) {
    fault_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    (s.*which).emplace_back(len, off);
}

const vfs_drv& local() { return g_vfs_file_drv; }

int fault_match(const char* mstr) { return strncmp(mstr, "fault:", 6) == 0 ? 0 : -1; }

void* fault_mount(const char* mstr, uint32_t flags, verr_info* err, vfs_mnt* m) {
    // The string is passed on whole, "fault:" prefix included.
    void* inner = local().mount(mstr, flags, err, m);
    if (!inner) return nullptr;
    return new fault_mnt{inner, err};
}

int fault_umount(void* dmnt) {
    auto* fm = static_cast<fault_mnt*>(dmnt);
    int rc = local().umount(fm->inner);
    // The wrapper goes even when the local unmount fails, so the handle must not be used again.
    delete fm;
    return rc;
}

int fault_statfs(void* dmnt, vfs_statfs* out) { return local().statfs(static_cast<fault_mnt*>(dmnt)->inner, out); }
int fault_getattr(void* dmnt, int* out) { return local().getattr(static_cast<fault_mnt*>(dmnt)->inner, out); }

void* wrap_file(fault_mnt* fm, void* inner) { return inner ? new fault_file{inner, fm} : nullptr; }

void* fault_open(void* dmnt, const char* path, uint32_t flags) {
    auto* fm = static_cast<fault_mnt*>(dmnt);
    // Checked before the local driver is called, so an injected failure neither creates nor
    // truncates a file.
    if (inject(VFS_FAULT_OPEN, fm->err)) return nullptr;
    return wrap_file(fm, local().open(fm->inner, path, flags));
}

void* fault_wopen(void* dmnt, const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint32_t attributes) {
    auto* fm = static_cast<fault_mnt*>(dmnt);
    // All three open slots draw on the same plan and counter.
    if (inject(VFS_FAULT_OPEN, fm->err)) return nullptr;
    return wrap_file(fm, local().wopen(fm->inner, path, access, share, disposition, attributes));
}

void* fault_open2(void* dmnt, const char* path, int oflags, uint32_t mode) {
    auto* fm = static_cast<fault_mnt*>(dmnt);
    if (inject(VFS_FAULT_OPEN, fm->err)) return nullptr;
    return wrap_file(fm, local().open2(fm->inner, path, oflags, mode));
}

int fault_close(void* dfile) {
    auto* ff = static_cast<fault_file*>(dfile);
    // Saved because ff is deleted before inject() needs the error record.
    fault_mnt* fm = ff->fm;
    int rc = local().close(ff->inner);
    delete ff;
    // Comes last so that the host file and the wrapper are released either way; a hook on close
    // therefore sees the file already closed.
    if (inject(VFS_FAULT_CLOSE, fm->err)) return -1;
    return rc;
}

int64_t fault_read(void* dfile, void* buf, size_t len, int64_t off) {
    auto* ff = static_cast<fault_file*>(dfile);
    if (inject(VFS_FAULT_READ, ff->fm->err)) return -1;
    log_call(&fault_state::reads, len, off);
    return local().read(ff->inner, buf, len, off);
}

int64_t fault_write(void* dfile, const void* buf, size_t len, int64_t off) {
    auto* ff = static_cast<fault_file*>(dfile);
    if (inject(VFS_FAULT_WRITE, ff->fm->err)) return -1;
    log_call(&fault_state::writes, len, off);
    return local().write(ff->inner, buf, len, off);
}

int fault_fsync(void* dfile) { return local().fsync(static_cast<fault_file*>(dfile)->inner); }

int64_t fault_lseek(void* dfile, int64_t off, int whence) {
    auto* ff = static_cast<fault_file*>(dfile);
    if (inject(VFS_FAULT_LSEEK, ff->fm->err)) return -1;
    return local().lseek(ff->inner, off, whence);
}

int fault_fstat(void* dfile, vfs_stat* st) {
    auto* ff = static_cast<fault_file*>(dfile);
    if (inject(VFS_FAULT_FSTAT, ff->fm->err)) return -1;
    return local().fstat(ff->inner, st);
}

int fault_ftruncate(void* dfile, int64_t len) {
    auto* ff = static_cast<fault_file*>(dfile);
    if (inject(VFS_FAULT_FTRUNCATE, ff->fm->err)) return -1;
    return local().ftruncate(ff->inner, len);
}

int fault_futime(void* dfile, const vfs_timespec times[3]) {
    return local().futime(static_cast<fault_file*>(dfile)->inner, times);
}
int fault_flock(void* dfile, int op) { return local().flock(static_cast<fault_file*>(dfile)->inner, op); }

void* fault_opendir(void* dmnt, const char* path) {
    auto* fm = static_cast<fault_mnt*>(dmnt);
    if (inject(VFS_FAULT_OPENDIR, fm->err)) return nullptr;
    void* inner = local().opendir(fm->inner, path);
    return inner ? new fault_dir{inner, fm} : nullptr;
}

vfs_dirent* fault_readdir(void* ddir) {
    auto* fd = static_cast<fault_dir*>(ddir);
    if (inject(VFS_FAULT_READDIR, fd->fm->err)) return nullptr;
    return local().readdir(fd->inner);
}

int fault_seekdir(void* ddir, int64_t pos) { return local().seekdir(static_cast<fault_dir*>(ddir)->inner, pos); }
int64_t fault_telldir(void* ddir) { return local().telldir(static_cast<fault_dir*>(ddir)->inner); }

int fault_closedir(void* ddir) {
    auto* fd = static_cast<fault_dir*>(ddir);
    fault_mnt* fm = fd->fm;
    int rc = local().closedir(fd->inner);
    delete fd;
    // As in fault_close(), injection follows the release, and its -1 replaces the local result.
    if (inject(VFS_FAULT_CLOSEDIR, fm->err)) return -1;
    return rc;
}

int fault_ioctl(void* dmnt, uint32_t code, void* arg, size_t size) {
    auto* fm = static_cast<fault_mnt*>(dmnt);
    // These codes carry a driver file object inside their argument, which needs unwrapping; the
    // range test relies on their values being contiguous.
    if (code >= VFS_IOCTL_FILE_FD && code <= VFS_IOCTL_FILE_ALLOC) {
        if (code == VFS_IOCTL_FILE_FD || !arg || size < sizeof(vfs_ioc_file)) {
            VFS_ERR(fm->err, VERR_NOT_SUPPORTED, "fault: no host descriptor");
            return -1;
        }
        // the local driver expects its own file object
        vfs_ioc_file a = *static_cast<vfs_ioc_file*>(arg);
        // Swapped in a copy, so the caller's structure keeps pointing at the wrapper. Only the
        // result is copied back, also when the call fails.
        a.drv_file = static_cast<fault_file*>(a.drv_file)->inner;
        int rc = local().ioctl(fm->inner, code, &a, sizeof a);
        static_cast<vfs_ioc_file*>(arg)->result = a.result;
        return rc;
    }
    return local().ioctl(fm->inner, code, arg, size);
}

vfs_drv make_drv() {
    // Value-initialised, so a slot not assigned below stays null.
    vfs_drv d{};
    d.id = 9;
    d.name = "fault";
    d.match = fault_match;
    d.mount = fault_mount;
    d.umount = fault_umount;
    d.statfs = fault_statfs;
    d.getattr = fault_getattr;
    d.open = fault_open;
    d.wopen = fault_wopen;
    d.open2 = fault_open2;
    d.close = fault_close;
    d.read = fault_read;
    d.write = fault_write;
    d.fsync = fault_fsync;
    d.lseek = fault_lseek;
    d.fstat = fault_fstat;
    d.ftruncate = fault_ftruncate;
    d.futime = fault_futime;
    d.flock = fault_flock;
    d.opendir = fault_opendir;
    d.readdir = fault_readdir;
    d.seekdir = fault_seekdir;
    d.telldir = fault_telldir;
    d.closedir = fault_closedir;
    d.ioctl = fault_ioctl;
    return d;
}

const vfs_drv g_fault_drv = make_drv();

void set_plan(vfs_fault_op op, int pass, int fail, int err) {
    fault_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    // Replaces what was left of an earlier plan, but keeps the counters and any pending hook.
    s.plans[op].pass = pass;
    s.plans[op].fail = fail;
    s.plans[op].err = err;
}

}  // namespace

int vfs_fault_register() {
    if (libvfs_init() != 0) return -1;
    fault_state& s = state();
    // Held across add_drv() so that concurrent callers cannot add the driver twice. The flag is
    // set only on success, which lets a failed attempt be repeated.
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.registered) return 0;
    if (add_drv(&g_fault_drv) != 0) return -1;
    s.registered = true;
    return 0;
}

const vfs_drv* vfs_fault_drv() { return &g_fault_drv; }

void vfs_fault_reset() {
    fault_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    // Also drops hooks that have not run. The registered flag is left alone, as the driver stays
    // in the table.
    for (fault_plan& p : s.plans) p = {};
    s.reads.clear();
    s.writes.clear();
}

void vfs_fault_fail_next(vfs_fault_op op, int count, int err) { set_plan(op, 0, count, err); }

void vfs_fault_fail_after(vfs_fault_op op, int successes, int count, int err) {
    set_plan(op, successes, count, err);
}

void vfs_fault_hook(vfs_fault_op op, int call, std::function<void()> fn) {
    fault_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    // Turns the relative position into an absolute call number: after 4 calls, call 2 gives 6. It
    // must be at least 1, because 0 names a call already counted and the hook would never run. A
    // later hook for the same operation replaces a pending one.
    s.plans[op].hook_call = s.plans[op].calls + call;
    s.plans[op].hook = std::move(fn);
}

int vfs_fault_calls(vfs_fault_op op) {
    fault_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.plans[op].calls;
}

int vfs_fault_failures(vfs_fault_op op) {
    fault_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.plans[op].failures;
}

std::vector<vfs_fault_call> vfs_fault_reads() {
    fault_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    // Returns a copy made under the lock, so later calls do not change it.
    return s.reads;
}

std::vector<vfs_fault_call> vfs_fault_writes() {
    fault_state& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.writes;
}
