// A fault-injecting VFS driver for tests: a forwarding wrapper over the local
// driver that can be told to fail chosen operations.
//
// vfs_fault_register() adds the driver "fault" to the VFS driver table; a
// mount string "fault://<root>[?query]" then mounts the local driver's tree
// at <root> (query parameters as for the local driver) with every operation
// passing through the wrapper. Each operation of vfs_fault_op has its own
// plan: let a number of calls through, then fail a number of calls. A failed
// call does not reach the local driver (except close, which still releases
// the host file, the way a write-back error at close does), records
// "injected: <operation>" in the mount's error record (with the plan's
// error code) and answers -1 or null. The wrapper hands out no host descriptor (VFS_IOCTL_FILE_FD fails),
// so every byte read or written passes its read and write slots.
//
// Thread safety: the plans, counters and call logs are process-wide and
// guarded by one lock; tests that use them run one at a time.
#ifndef ZELD_TESTS_TESTUTIL_VFS_FAULT_H
#define ZELD_TESTS_TESTUTIL_VFS_FAULT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

struct vfs_drv;

enum vfs_fault_op : int {
    VFS_FAULT_OPEN,       // open slot (vfs_open)
    VFS_FAULT_READ,       // read slot (vfs_pread and the read cache)
    VFS_FAULT_WRITE,      // write slot (vfs_write, vfs_pwrite and cache flushes)
    VFS_FAULT_LSEEK,
    VFS_FAULT_FSTAT,
    VFS_FAULT_FTRUNCATE,
    VFS_FAULT_CLOSE,      // the host file is still closed
    VFS_FAULT_OPENDIR,
    VFS_FAULT_READDIR,
    VFS_FAULT_CLOSEDIR,   // the host directory is still closed
    VFS_FAULT_OP_COUNT,
};

// Starts the VFS when needed and registers the driver once; 0 or -1.
int vfs_fault_register();
// The driver record (for tests of the driver table itself).
const vfs_drv* vfs_fault_drv();

// Forgets every plan, counter and call log.
void vfs_fault_reset();
// The next `count` calls of op fail (-1: every call from now on). A failure
// records the VERR_* code `err`; 0 keeps the operation's usual one (a full
// disk for writes, a device I/O error for the rest).
void vfs_fault_fail_next(vfs_fault_op op, int count = 1, int err = 0);
// `successes` calls of op go through, then `count` calls fail (-1: all later ones).
void vfs_fault_fail_after(vfs_fault_op op, int successes, int count = -1, int err = 0);
// Runs fn once at the `call`-th call of op from now (1: the next one),
// before that call is let through or failed: what another process does to
// the files in the middle of an operation.
void vfs_fault_hook(vfs_fault_op op, int call, std::function<void()> fn);

// Calls that reached op since the last reset, failed ones included.
int vfs_fault_calls(vfs_fault_op op);
// Calls of op that were failed on purpose since the last reset.
int vfs_fault_failures(vfs_fault_op op);

// (length, offset) of every read and write forwarded to the local driver.
using vfs_fault_call = std::pair<size_t, int64_t>;
std::vector<vfs_fault_call> vfs_fault_reads();
std::vector<vfs_fault_call> vfs_fault_writes();

#endif  // ZELD_TESTS_TESTUTIL_VFS_FAULT_H
