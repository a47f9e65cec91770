// The transfer engine of an FTP session and its commands REST, RETR, STOR
// and APPE. Blocks move between the session's VFS handles and the data
// connection through the one session buffer (or, where the VFS driver can,
// straight from the file to the socket), with the rate check and the ABOR
// watch after every block; listings write their text through it too.
//
// Each transfer is set-up (path, data connection, file), a block loop and a
// finish (watch off, data connection and file closed, replies). The set-up
// answers its own failures; the loop reports one outcome that the finish
// turns into the replies.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "libftpd/ftpd_xfer.h"
#include "libftpd/ftpd_who.h"

#include "libftpd/ftpd_accounts.h"
#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_data.h"
#include "libftpd/ftpd_path.h"
#include "libftpd/ftpd_reply.h"
#include "libftpd/ftpd_session.h"
#include "libftpd/ftpd_hook.h"
#include "libftpd/ftpd_xferlog.h"
#include "libftpd/ftpd_clog.h"
#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpal/os/os_time.h"
#include "libvfs/vfs.h"

namespace {

using namespace ftp_reply;

// disk_full and too_big: a file write failed for want of space (452) or at
// the largest file the process may write (552).
enum class xfer_outcome { ok, read_fail, write_fail, quota, disk_full, too_big };

constexpr int kSeekSet = 0;
constexpr int kSeekCur = 1;
constexpr int kSeekEnd = 2;

// True once the transfer must stop early: ABOR came or the server stops.
bool xfer_cancelled(ftp_session* ctx) { return ftp_abort_get(ctx) == 1 || net_stop_get(&ctx->hdr.nc) != 0; }

// The path of a transfer command, or null after the command's failure reply
// (the data channel chosen for it is closed too): an empty argument and a
// path that does not fit are refused before any file-system call.
const char* xfer_path(ftp_session* ctx, int code, const char* text) {
    const char* path = ctx->arg != nullptr && *ctx->arg != '\0' ? ftp_get_apath(ctx, ctx->arg) : "";
    if (*path == '\0') {
        ZL_LOG(LOG2_ERR, "tag", "cmd=[%s] path refused", ctx->cmd ? ctx->cmd : "");
        ftp_data_close(ctx);
        ftp_relply(ctx, code, text);
        return nullptr;
    }
    return path;
}

// Arms the ABOR watch for a transfer. A transfer the watch cannot be had
// for (logged) still runs: an ABOR then waits for its end.
void arm_watch(ftp_session* ctx) { (void)cmd_event_add(ctx); }

// Sends a held 150 and only then arms the ABOR watch, which may answer on
// the control connection itself: nothing may overtake the 150. Does nothing
// when no 150 is held (the watch was armed with the 150).
void held_150_out(ftp_session* ctx) {
    if (ctx->ctrl.held_len == 0) return;
    (void)ftp_reply_flush(ctx);
    arm_watch(ctx);
}

// One block of a download: from the file at `off` into the data connection
// (straight from the file where the VFS driver can). While a 150 is held the
// block goes out only as far as the connection takes it at once; the 150
// then goes first (the client may wait for it before it reads the data) and
// the rest of the block follows.
vfs_send_res send_block(ftp_session* ctx, vfs_fh* f, int64_t off, size_t len) {
    const std::span<char> buf{ctx->buf, static_cast<size_t>(ctx->buf_size)};
    vfs_send_res r = vfs_send(f, &ctx->data.nc, off, len, buf, ctx->ctrl.held_len != 0 ? VFS_SEND_NOWAIT : 0);
    if (r.end != VFS_SEND_FULL) return r;
    held_150_out(ctx);
    vfs_send_res rest = vfs_send(f, &ctx->data.nc, off + r.sent, len - static_cast<size_t>(r.sent), buf);
    rest.sent += r.sent;
    return rest;
}

// The finish of every transfer: the watch ends, the data connection closes,
// then the replies; an ABOR seen during the loop adds its own. The passive
// listener, done with since its one connection came, is closed after the
// replies, so that the client does not wait for it. True when the transfer
// was complete (226 without an ABOR).
bool xfer_finish(ftp_session* ctx, xfer_outcome outcome, const char* read_fail, const char* write_fail) {
    cmd_event_del(ctx);
    ftp_data_hangup(ctx);
    bool aborted = ftp_abort_get(ctx) == 1;
    ftp_who_xfer_end(ctx, outcome == xfer_outcome::ok && !aborted);
    if (outcome == xfer_outcome::ok && !aborted)
        ftp_relply(ctx, 226, kXferOk);
    else if (outcome == xfer_outcome::read_fail)
        ftp_relply(ctx, 426, read_fail);
    else if (outcome == xfer_outcome::write_fail)
        ftp_relply(ctx, 451, write_fail);
    else if (outcome == xfer_outcome::quota)
        ftp_relply(ctx, 552, kQuotaFail);
    else if (outcome == xfer_outcome::disk_full)
        ftp_relply(ctx, 452, kDiskFull);
    else if (outcome == xfer_outcome::too_big)
        ftp_relply(ctx, 552, kFileTooBig);
    if (aborted) {
        ftp_abort_set(ctx, 0);
        ftp_relply(ctx, 226, kAborOk);
    }
    ftp_data_close(ctx);
    return outcome == xfer_outcome::ok && !aborted;
}

// A set-up failure after the data connection was opened: the file (if any)
// is closed, then the data connection, then the reply.
void setup_fail(ftp_session* ctx, vfs_fh* f, int code, const char* text) {
    if (f != nullptr) (void)vfs_close(f);
    ftp_data_close(ctx);
    ftp_relply(ctx, code, text);
}

// Empties the file a new STOR (offset 0) replaces: an old tail left behind
// would be a corrupted upload. False after logging.
bool store_truncate(vfs_fh* f, const char* path) {
    // A file that is empty already (a new one) is left alone: emptying it
    // again would make some file systems write the whole upload out at its
    // close, as they do for a file that replaces old contents.
    if (vfs_lseek(f, 0, kSeekEnd) == 0) return true;
    if (vfs_ftruncate(f, 0) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "ftruncate [%s] error: %s", path, vfs_errstr(f));
        return false;
    }
    if (vfs_lseek(f, 0, kSeekSet) < 0) {
        ZL_LOG(LOG2_ERR, "tag", "lseek [%s] error: %s", path, vfs_errstr(f));
        return false;
    }
    return true;
}

// Positions a new upload: APPE at the end, STOR at the restart offset, or
// (offset 0) at the start of the emptied file, unless `later` asks to empty
// it only once the data connection is ready. False after logging.
bool store_position(vfs_fh* f, const char* path, bool append, int64_t offset, bool later) {
    if (!append && offset <= 0) return later || store_truncate(f, path);
    int64_t pos = append ? vfs_lseek(f, 0, kSeekEnd) : vfs_lseek(f, offset, kSeekSet);
    if (pos < 0) {
        ZL_LOG(LOG2_ERR, "tag", "lseek [%s] error: %s", path, vfs_errstr(f));
        return false;
    }
    return true;
}

// An upload reads at most this much at a time (upload_bs when smaller), into
// the start of the session buffer, where it stays in the processor's cache
// until it is written to the file. A plain connection takes whatever has
// come, so that the client's data keeps flowing while the file is written;
// a TLS connection reads whole blocks, decrypted in place. Measured side by
// side on loopback: plain blocks of 512 KiB moved more than 256 KiB, 1 MiB
// and the whole 2 MiB buffer, and more than moving the data inside the
// kernel (splice), which fell to a third of it in many runs; TLS blocks of
// 256 KiB moved about a third more than 2 MiB.
constexpr int kUploadBlock = 512 * 1024;
constexpr int kTlsUploadBlock = 256 * 1024;

// Disk space for a large upload is reserved ahead of the data (vfs_reserve,
// where the VFS driver and the file system can), a stretch at a time,
// beyond the end of the file (its size does not change): the file system
// then places each block of the upload in space it has already found,
// rather than finding it block by block as the data comes, which took about
// two fifths of the time of writing. Small uploads reserve nothing; what an
// upload did not fill is given back at its end.
constexpr int64_t kReserveAfter = 1 << 20;
constexpr int64_t kReserveStretch = 64 << 20;

struct upload_reserve {
    vfs_fh* file = nullptr;  // the upload's file
    int64_t start = 0;       // where the upload began
    int64_t pos = 0;         // where its next bytes go
    int64_t end = 0;         // end of the space reserved so far
    bool off = false;        // nothing (more) to reserve: plain writes from here

    // For an upload to `f` from its current position.
    void begin(vfs_fh* f) {
        file = f;
        start = pos = end = vfs_lseek(f, 0, kSeekCur);
        off = start < 0;
    }
    // Before `n` bytes are written at pos.
    void ahead(int64_t n) {
        if (off || pos + n <= end || pos + n - start <= kReserveAfter) return;
        int64_t from = std::max(pos, end);
        if (vfs_reserve(file, from, kReserveStretch) != 0) {
            off = true;  // the driver or the file system cannot, or the disk is full
            return;
        }
        end = from + kReserveStretch;
    }
    // Gives back what lies reserved beyond the end of the file.
    void give_back(const char* path) const {
        if (end <= start) return;
        vfs_stat st{};
        if (vfs_fstat(file, &st) != 0 || vfs_ftruncate(file, st.size) != 0)
            ZL_LOG(LOG2_WARN, "tag", "space reserved beyond the end of [%s] not given back", path);
    }
};

// A block read from the client goes into the file in pieces of at most
// this size. A larger write has the file system take the page cache in
// larger blocks, and on a host that takes unused memory back (a virtual
// machine handing free pages to its host) those are the ones that must be
// brought back and cleared first: measured, 256 KiB writes spent two thirds
// of an upload's time there in that state, 64 KiB writes 3 to 4 %, and the
// two moved the same in the usual state.
constexpr int kStoreWrite = 64 * 1024;

// A short write (the file system had room for part of the piece) is not yet
// a failure: the write of the rest tells why it cannot go on.
bool store_write(vfs_fh* f, const char* p, int n) {
    for (int off = 0; off < n;) {
        const int64_t w = vfs_write(f, p + off, static_cast<size_t>(std::min(kStoreWrite, n - off)));
        if (w <= 0) return false;
        off += static_cast<int>(w);
    }
    return true;
}

// The outcome of a failed file write: a full disk and the file-size limit
// have replies of their own.
xfer_outcome store_write_fail(vfs_fh* f) {
    int posix = 0;
    (void)vfs_errno(f, &posix);
    if (posix == ENOSPC || posix == EDQUOT) return xfer_outcome::disk_full;
    if (posix == EFBIG) return xfer_outcome::too_big;
    return xfer_outcome::write_fail;
}

// The upload loop: from the data connection into the file until the client
// closes its side.
xfer_outcome store_loop(ftp_session* ctx, vfs_fh* f, const char* path, upload_reserve* rs, ftp_quota_upload* q) {
    const bool some = ctx->data.nc.tls == nullptr;
    const int bs = std::min(static_cast<int>(ctx->upload_bs), some ? kUploadBlock : kTlsUploadBlock);
    while (true) {
        int n = some ? net_sock_read_some(&ctx->data.nc, ctx->buf, bs) : net_read(&ctx->data.nc, ctx->buf, bs);
        if (n < 0) {
            ZL_LOG(LOG2_DBG, "tag", "net_read [%s] failed", path);
            return xfer_outcome::read_fail;
        }
        if (xfer_cancelled(ctx)) return xfer_outcome::read_fail;
        if (n > 0) {
            if (!ftp_quota_take(q, n)) {
                ZL_LOG(LOG2_WARN, "tag", "upload [%s] stopped: quota of the account reached\n", path);
                return xfer_outcome::quota;
            }
            rs->ahead(n);
            if (!store_write(f, ctx->buf, n)) {
                ZL_LOG(LOG2_ERR, "tag", "write [%s] error: %s", path, vfs_errstr(f));
                return store_write_fail(f);
            }
            rs->pos += n;
            ftp_rate_check(ctx, static_cast<uint64_t>(n), true);
        }
        if (n == bs || (some && n > 0)) continue;
        // A short block: the client closed its data connection (the upload is
        // complete), or the data time-out passed. Data still flowing, only
        // slower than one block per time-out, keeps the upload going; a whole
        // time-out without a byte while the connection stays open fails it.
        if (net_is_disconnected(&ctx->data.nc)) return xfer_outcome::ok;
        if (n == 0) {
            ZL_LOG(LOG2_DBG, "tag", "net_read [%s] timeout=%d", path, ctx->data.nc.timeout);
            return xfer_outcome::read_fail;
        }
    }
}

// STOU tries this many names before it gives up.
constexpr int kUniqueTries = 100;

// STOU: a new file in the current folder (or beside the name given, which
// is tried first) under a name no other file has; the exclusive create
// makes sure of it even when another session makes files meanwhile. The
// name goes to `path` (absolute) and `name` (as the client sees it).
vfs_fh* unique_open(ftp_session* ctx, char* path, char* name, ftp_quota_upload* quota) {
    const char* base = ctx->arg != nullptr && *ctx->arg != '\0' ? ctx->arg : "upload";
    const uint64_t seed = static_cast<uint64_t>(os_get_mono_us());
    for (int i = 0; i < kUniqueTries; i++) {
        if (i == 0 && base == ctx->arg)
            snprintf(name, FTP_PATH_SIZE, "%s", base);
        else if (snprintf(name, FTP_PATH_SIZE, "%s.%" PRIu64, base, seed + static_cast<uint64_t>(i)) >= FTP_PATH_SIZE)
            return nullptr;
        snprintf(path, FTP_PATH_SIZE, "%s", ftp_get_apath(ctx, name));
        vfs_stat st{};
        if (*path == '\0') return nullptr;
        if (vfs_lstat_path(ctx->mount, path, &st) == 0) continue;
        if (!ftp_quota_begin(ctx, path, false, 0, quota)) return nullptr;
        vfs_fh* f = vfs_open(ctx->mount, path, VFS_O_WRITE | VFS_O_CREATE | VFS_O_EXCL | VFS_O_NOPARENTS);
        if (f != nullptr) return f;
        (void)ftp_quota_undo(quota);
        int posix = 0;
        (void)vfs_errno(ctx->mount, &posix);
        ZL_LOG(LOG2_DBG, "tag", "open [%s] error: %s", path, vfs_errstr(ctx->mount));
        // only a name taken meanwhile is worth another try
        if (posix != EEXIST) return nullptr;
    }
    return nullptr;
}

// Removes the upload's file while it is still open, and only while its name
// still leads to it: a file another session put there (or renamed there)
// meanwhile stays.
void remove_open(ftp_session* ctx, vfs_fh* f, const char* path) {
    vfs_stat mine{};
    vfs_stat named{};
    if (vfs_fstat(f, &mine) != 0 || vfs_lstat_path(ctx->mount, path, &named) != 0 || mine.dev != named.dev ||
        mine.ino != named.ino) {
        ZL_LOG(LOG2_WARN, "tag", "rm [%s] skipped: the name no longer leads to the upload's file", path);
        return;
    }
    if (vfs_remove(ctx->mount, path) != 0)
        ZL_LOG(LOG2_ERR, "tag", "rm [%s] error: %s", path, vfs_errstr(ctx->mount));
}

void store(ftp_session* ctx, bool append, bool unique = false) {
    char unique_path[FTP_PATH_SIZE];
    char unique_name[FTP_PATH_SIZE];
    const char* path = unique_path;
    if (!unique) {
        path = xfer_path(ctx, 553, kUpOpenFail);
        if (path == nullptr) return;
    }
    // the anonymous upload folder takes new files from read-only sessions
    if ((unique || !ftp_anon_upload_ok(ctx, path)) && ftp_readonly_refuse(ctx)) {
        ftp_data_close(ctx);
        return;
    }
    if (get_fd(ctx) != 0) return;
    int64_t offset = unique ? 0 : ctx->rest;
    ctx->rest = 0;
    ftp_quota_upload quota;
    vfs_fh* f = nullptr;
    if (unique) {
        f = unique_open(ctx, unique_path, unique_name, &quota);
        if (f == nullptr) {
            setup_fail(ctx, nullptr, 553, kUpOpenFail);
            return;
        }
    } else {
        // APPE writes at the end whatever REST said; STOR writes at the
        // restart offset (0: into the emptied file), so it opens without the
        // append flag.
        if (!ftp_quota_begin(ctx, path, append, offset, &quota)) {
            ftp_data_close(ctx);
            ftp_relply(ctx, 552, kQuotaFail);
            return;
        }
        uint32_t flags = VFS_O_WRITE | VFS_O_CREATE | (append ? VFS_O_APPEND : 0);
        // what the session's rights do not allow stays out also when the tree
        // changed since the check
        flags |= ftp_upload_open_flags(ctx, path, append, offset);
        f = vfs_open(ctx->mount, path, flags);
        if (f == nullptr) {
            (void)ftp_quota_undo(&quota);
            ftp_clog_fail(ctx, ctx->cmd, path, ctx->mount);
            setup_fail(ctx, nullptr, 553, kUpOpenFail);
            return;
        }
    }
    // A protected data connection can still be refused after the 150 (its
    // TLS handshake fails or does not resume): the file it would replace is
    // emptied only once that connection stands.
    const bool truncate_later = !append && offset <= 0 && ctx->tls.prot_p;
    if (!store_position(f, path, append, offset, truncate_later)) {
        setup_fail(ctx, f, 550, kUpSeekFail);
        return;
    }
    vfs_stat st{};
    if (vfs_fstat(f, &st) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "fstat [%s] error: %s", path, vfs_errstr(f));
        setup_fail(ctx, f, 550, kUpStatFail);
        return;
    }
    // What an upload that cannot be kept leaves behind is measured on the
    // open file: the size it had before this upload's bytes (0 for one it
    // empties, also when that happens only later).
    const int64_t base_size = !append && offset <= 0 ? 0 : st.size;
    if (unique) {
        char text[FTP_TEXT_SIZE];
        snprintf(text, sizeof text, "FILE: %s", unique_name);
        ftp_relply(ctx, 150, text);
    } else {
        ftp_relply(ctx, 150, "OK to send data.");
    }
    if (ftp_data_tls_start(ctx) != 0) {
        (void)vfs_close(f);
        return;
    }
    if (truncate_later && !store_truncate(f, path)) {
        setup_fail(ctx, f, 550, kUpSeekFail);
        return;
    }
    ctx->rate_us = os_get_mono_us();
    const int64_t xfer_start = ctx->rate_us;
    ftp_who_xfer_begin(ctx, FTP_WHO_UPLOAD, path, 0);
    arm_watch(ctx);
    upload_reserve rs;
    rs.begin(f);
    xfer_outcome outcome = store_loop(ctx, f, path, &rs, &quota);
    // an upload the quota, a full disk or the file-size limit stopped leaves
    // nothing behind: a new (or emptied) file goes, one it added to is cut
    // back to what it was. A file the upload took for new but found with
    // bytes in it (another session made it meanwhile) is only cut back.
    bool remove = false;
    if (outcome == xfer_outcome::quota || outcome == xfer_outcome::disk_full || outcome == xfer_outcome::too_big) {
        remove = ftp_quota_undo(&quota) && base_size == 0;
        if (!remove && vfs_ftruncate(f, base_size) != 0)
            ZL_LOG(LOG2_ERR, "tag", "ftruncate [%s] error: %s", path, vfs_errstr(f));
    }
    rs.give_back(path);
    // the file's size for the hook, asked only when one is set (the
    // position written to, should the hook be set in the meantime)
    vfs_stat end_st{};
    end_st.size = rs.pos;
    if (ftp_upload_hook_on() && vfs_fstat(f, &end_st) != 0) end_st.size = rs.pos;
    if (remove) remove_open(ctx, f, path);
    // a write-back error reported at close is a lost upload
    if (vfs_close(f) != 0 && outcome == xfer_outcome::ok) {
        ZL_LOG(LOG2_ERR, "tag", "close [%s] error", path);
        outcome = xfer_outcome::write_fail;
    }
    const bool complete = xfer_finish(ctx, outcome, kUpReadFail, kUpWriteFail);
    ftp_xferlog(ctx, path, true, rs.pos - rs.start, xfer_start, complete);
    if (complete) ftp_upload_hook(ctx, path, end_st.size);
}

// The download loop from `offset` for `remaining` bytes.
xfer_outcome retr_loop(ftp_session* ctx, vfs_fh* f, const char* path, int64_t offset, int64_t remaining,
                       int64_t* moved) {
    const uint64_t bs = ctx->download_bs;
    while (remaining > 0) {
        size_t want = static_cast<size_t>(static_cast<uint64_t>(remaining) < bs ? remaining : bs);
        vfs_send_res r = send_block(ctx, f, offset, want);
        *moved += r.sent;
        if (r.end == VFS_SEND_READ_ERR) {
            ZL_LOG(LOG2_ERR, "tag", "pread [%s] error: %s", path, vfs_errstr(f));
            return xfer_outcome::read_fail;
        }
        // the file is shorter than it was when the download began
        if (r.end == VFS_SEND_EOF && r.sent == 0) return xfer_outcome::read_fail;
        if (r.end == VFS_SEND_WRITE_ERR) {
            if (xfer_cancelled(ctx)) return xfer_outcome::read_fail;
            ZL_LOG(LOG2_ERR, "tag", "net_write [%s] wlen=%d ret=%d timeout=%d failed", path, static_cast<int>(want),
                   static_cast<int>(r.sent), ctx->data.nc.timeout);
            return xfer_outcome::write_fail;
        }
        const int64_t sent = r.sent;
        // a held 150 covers one block at most
        if (sent < remaining) held_150_out(ctx);
        ftp_rate_check(ctx, static_cast<uint64_t>(sent), false);
        if (xfer_cancelled(ctx)) {
            ZL_LOG(LOG2_DBG, "tag", "user abor_received");
            return xfer_outcome::read_fail;
        }
        remaining -= sent;
        offset += sent;
    }
    return xfer_outcome::ok;
}

}  // namespace

int64_t ftp_xfer_write(ftp_session* ctx, const char* p, size_t len) {
    size_t done = 0;
    while (done < len) {
        // net_write takes an int count
        const int piece = static_cast<int>(std::min<size_t>(len - done, 1u << 30));
        const int n = net_write(&ctx->data.nc, p + done, piece);
        if (n > 0) done += static_cast<size_t>(n);
        if (n != piece) break;
    }
    return static_cast<int64_t>(done);
}

void ftp_rate_check(ftp_session* ctx, uint64_t bytes, bool upload) {
    // The monotonic clock: a change of the date must not stall or speed up
    // a limited transfer.
    ftp_who_xfer_bytes(ctx, bytes);
    int64_t now = os_get_mono_us();
    uint32_t limit = ftp_session_max_rate(ctx, upload);
    if (limit != 0) {
        double elapsed = static_cast<double>(now - ctx->rate_us) / 1000000.0;
        // A block measured as taking no time at all counts as one microsecond.
        if (elapsed <= 0) elapsed = 0.000001;
        double r = static_cast<double>(bytes) / elapsed;
        uint32_t rate = r >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(r);
        if (rate >= limit) {
            double pause = static_cast<double>(rate / limit - 1) * elapsed;
            // Slept in short slices so that an ABOR or a stopping server does
            // not wait for the whole pause of a large block.
            auto left_us = static_cast<uint64_t>(pause * 1000000.0);
            while (left_us > 0 && !xfer_cancelled(ctx)) {
                uint64_t slice = left_us < 100000 ? left_us : 100000;
                os_usleep(slice);
                left_us -= slice;
            }
            now = os_get_mono_us();
        }
    }
    ctx->rate_us = now;
}

int ftp_rest_parse(const char* text, int64_t* offset) {
    // A negative offset would make the next transfer read before the start
    // of the file: only decimal digits are taken, with a fraction cut off.
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    int64_t v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        int d = *p - '0';
        if (v > (INT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    if (*p == '.') {
        for (p++; *p >= '0' && *p <= '9'; p++) {}
    }
    if (*p != '\0') return 0;
    *offset = v;
    return 1;
}

void ftp_cmd_rest(ftp_session* ctx) {
    int64_t v = 0;
    if (!ftp_rest_parse(ctx->arg, &v)) {
        ftp_relply(ctx, 501, "Invalid restart position.");
        return;
    }
    ctx->rest = v;
    char text[96];
    snprintf(text, sizeof(text), "Restart position accepted (%" PRId64 ").", ctx->rest);
    ftp_relply(ctx, 350, text);
}

void ftp_cmd_retr(ftp_session* ctx) {
    const char* path = xfer_path(ctx, 550, kFileOpenFail);
    if (path == nullptr) return;
    if (get_fd(ctx) != 0) return;
    int64_t offset = ctx->rest;
    ctx->rest = 0;
    vfs_fh* f = vfs_open(ctx->mount, path, VFS_O_READ | VFS_O_CARRY);
    if (f == nullptr) {
        ftp_clog_fail(ctx, "RETR", path, ctx->mount);
        setup_fail(ctx, nullptr, 550, kFileOpenFail);
        return;
    }
    vfs_stat st{};
    if (vfs_fstat(f, &st) != 0 || st.type != VFS_TYPE_FILE) {
        if (st.type != VFS_TYPE_FILE && st.type != 0)
            ZL_LOG(LOG2_DBG, "tag", "[%s] not file type=%d", path, st.type);
        else
            ZL_LOG(LOG2_ERR, "tag", "fstat [%s] error: %s", path, vfs_errstr(f));
        setup_fail(ctx, f, 550, kFileOpenFail);
        return;
    }
    int64_t remaining = offset <= st.size ? st.size - offset : 0;
    if (static_cast<uint64_t>(remaining) > ctx->download_bs) ftp_data_local_congestion(ctx);
    // Over a plain data connection a local file goes from the file to the
    // socket without a copy in user memory (vfs_send), block by block so
    // that the ABOR watch is still looked at between blocks.
    const bool hold = ftp_session_max_rate(ctx, false) == 0 && !ctx->tls.prot_p;
    char text[FTP_TEXT_SIZE];
    snprintf(text, sizeof(text), "Opening %s mode data connection for %s (%" PRId64 " bytes).",
             ctx->ascii ? "ASCII" : "BINARY", ctx->arg, st.size);
    // An unlimited plain download holds the 150 back until the socket takes
    // no more at once or the file needs a second block: a file sent whole in
    // one call goes out with its 150 and 226 in one write, and the client
    // wakes once instead of twice. The ABOR watch is armed once the 150 is
    // out; an ABOR that comes before then finds the transfer done.
    if (hold)
        ftp_relply_hold(ctx, 150, text);
    else
        ftp_relply(ctx, 150, text);
    if (ftp_data_tls_start(ctx) != 0) {
        (void)vfs_close(f);
        return;
    }
    ctx->rate_us = os_get_mono_us();
    const int64_t xfer_start = ctx->rate_us;
    ftp_who_xfer_begin(ctx, FTP_WHO_DOWNLOAD, path, static_cast<uint64_t>(remaining));
    if (ctx->ctrl.held_len == 0) arm_watch(ctx);
    int64_t moved = 0;
    xfer_outcome outcome = retr_loop(ctx, f, path, offset, remaining, &moved);
    const bool complete = xfer_finish(ctx, outcome, kDownReadFail, kDownWriteFail);
    ftp_xferlog(ctx, path, false, moved, xfer_start, complete);
    // a read handle, closed once the client has its replies: nothing can be
    // lost at close
    (void)vfs_close(f);
}

void ftp_cmd_stor(ftp_session* ctx) { store(ctx, false); }

void ftp_cmd_appe(ftp_session* ctx) { store(ctx, true); }

void ftp_cmd_stou(ftp_session* ctx) { store(ctx, false, true); }
