// Sessions of the users file's accounts.
#include "libftpd/ftpd_accounts.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_path.h"
#include "libftpd/ftpd_session.h"
#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_socket.h"
#include "libvfs/vfs.h"

// Usage of one account with a quota.
struct ftp_usage {
    std::mutex mu;
    bool known = false;
    std::string root;        // the root it was counted under
    uint64_t quota_bytes = 0;  // the limits in force (the newest login's snapshot)
    uint64_t quota_files = 0;
    uint64_t bytes = 0;
    uint64_t files = 0;
};

namespace {

// One logged-in session of an account.
struct account_entry {
    std::shared_ptr<ftp_usage> usage;  // null without a quota
    pwd_users_ptr users;   // keeps the session's account alive
    std::string name;
    int64_t sock = 0;      // the control connection, shut down to end the session
    bool own_mount = false;  // the session's mount is the account's root
};

struct registry {
    std::mutex mu;
    std::unordered_map<ftp_session*, account_entry> sessions;
    std::unordered_map<std::string, int> counts;
    std::unordered_map<std::string, std::shared_ptr<ftp_usage>> usage;  // by account name
};
registry& reg() {
    static registry r;
    return r;
}

// The right each command needs; uploads are worked out from the target.
struct cmd_right {
    const char* cmd;
    uint32_t right;
};
constexpr uint32_t kUpload = 1u << 31;
constexpr cmd_right kCmdRights[] = {
    {"LIST", PWD_RIGHT_LIST},     {"NLST", PWD_RIGHT_LIST},    {"MLSD", PWD_RIGHT_LIST},
    {"MLST", PWD_RIGHT_LIST},     {"SIZE", PWD_RIGHT_LIST},    {"MDTM", PWD_RIGHT_LIST},
    {"STAT", PWD_RIGHT_LIST},     {"RETR", PWD_RIGHT_READ},    {"STOR", kUpload},
    {"APPE", kUpload},            {"DELE", PWD_RIGHT_DELETE},  {"RNFR", PWD_RIGHT_RENAME},
    {"RNTO", PWD_RIGHT_RENAME},   {"MKD", PWD_RIGHT_MKDIR},    {"XMKD", PWD_RIGHT_MKDIR},
    {"RMD", PWD_RIGHT_RMDIR},     {"XRMD", PWD_RIGHT_RMDIR},   {"MFMT", PWD_RIGHT_SETTIME},
    {"STOU", PWD_RIGHT_WRITE},    {"HASH", PWD_RIGHT_READ},    {"XCRC", PWD_RIGHT_READ},
    {"XMD5", PWD_RIGHT_READ},     {"XSHA1", PWD_RIGHT_READ},   {"XSHA256", PWD_RIGHT_READ},
    {"XSHA512", PWD_RIGHT_READ},
};

uint32_t right_of(const char* cmd) {
    for (const cmd_right& r : kCmdRights)
        if (std::strcmp(r.cmd, cmd) == 0) return r.right;
    return 0;
}

// The directory part of a VFS path ("/" for a name at the top).
std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Most folders deep and most entries a usage count walks: a tree beyond
// them is counted as far as they go (logged).
constexpr size_t kCountDepth = 256;
constexpr uint64_t kCountEntries = 10000000;

// Bytes and files of the regular files under root (links not followed).
void count_tree(const std::string& root, uint64_t* bytes, uint64_t* files) {
    *bytes = *files = 0;
    uint64_t seen = 0;
    std::vector<std::pair<std::string, size_t>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [dir, depth] = std::move(todo.back());
        todo.pop_back();
        int err = 0;
        os_dir* d = os_dir_open(dir.c_str(), &err);
        if (d == nullptr) continue;
        os_dir_entry ent{};
        while (os_dir_read(d, &ent) == 1) {
            if (std::strcmp(ent.name, ".") == 0 || std::strcmp(ent.name, "..") == 0) continue;
            if (++seen > kCountEntries) break;
            os_file_stat st{};
            if (os_dir_lstat(d, ent.name, &st) != 0) continue;
            if (os_mode_is_reg(st.mode)) {
                *bytes += st.size > 0 ? static_cast<uint64_t>(st.size) : 0;
                ++*files;
            } else if (os_mode_is_dir(st.mode) && depth + 1 < kCountDepth) {
                todo.emplace_back(dir + "/" + ent.name, depth + 1);
            }
        }
        (void)os_dir_close(d);
        if (seen > kCountEntries) {
            ZL_LOG(LOG2_WARN, "tag", "usage of [%s]: more than %llu entries, counted that far\n", root.c_str(),
                   static_cast<unsigned long long>(kCountEntries));
            break;
        }
    }
}

// The usage of the session's account, or null when it counts none.
std::shared_ptr<ftp_usage> usage_of(ftp_session* ctx) {
    if (ctx->account == nullptr) return nullptr;
    registry& r = reg();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.sessions.find(ctx);
    return it != r.sessions.end() ? it->second.usage : nullptr;
}

// The server-wide root, as the session start mounts it.
vfs_mnt* mount_server_root(verr_info* err) {
    return vfs_mount(ftpd_root_confined() ? ftpd_conf.root_dir : "\\", err);
}

void account_leave(ftp_session* ctx, bool restore);

}  // namespace

int ftp_account_enter(ftp_session* ctx, libpwd_who&& who) {
    const pwd_account* a = who.account;
    if (a == nullptr) return 0;
    registry& r = reg();
    {
        std::lock_guard<std::mutex> l(r.mu);
        int& n = r.counts[a->name];
        if (a->max_sessions > 0 && n >= a->max_sessions) {
            if (n == 0) r.counts.erase(a->name);
            ZL_LOG(LOG2_WARN, "tag", "ip=[%s] user [%s] refused: max_sessions=%d reached\n", ctx->peer_addr,
                   a->name.c_str(), a->max_sessions);
            char text[128];
            std::snprintf(text, sizeof text, "Too many sessions for this account (max_sessions=%d).", a->max_sessions);
            ftp_relply(ctx, 421, text);
            ctx->ctrl.quit = 1;
            return -1;
        }
        n++;
        account_entry e;
        e.users = std::move(who.users);
        e.name = a->name;
        e.sock = net_sock(&ctx->hdr.nc);
        r.sessions[ctx] = std::move(e);
    }
    ctx->account = a;
    if (a->quota_bytes != 0 || a->quota_files != 0) {
        std::shared_ptr<ftp_usage> u;
        {
            std::lock_guard<std::mutex> l(r.mu);
            std::shared_ptr<ftp_usage>& slot = r.usage[a->name];
            if (slot == nullptr) slot = std::make_shared<ftp_usage>();
            u = slot;
            r.sessions[ctx].usage = u;
        }
        // counted once, by the first login; the others wait for it
        std::lock_guard<std::mutex> l(u->mu);
        u->quota_bytes = a->quota_bytes;
        u->quota_files = a->quota_files;
        if (!u->known || u->root != a->root_dir) {
            count_tree(a->root_dir, &u->bytes, &u->files);
            u->known = true;
            u->root = a->root_dir;
            ZL_LOG(LOG2_INFO, "tag", "user [%s] usage: %llu bytes, %llu files\n", a->name.c_str(),
                   static_cast<unsigned long long>(u->bytes), static_cast<unsigned long long>(u->files));
        }
    }
    if (!a->root_dir.empty()) {
        verr_info err{};
        vfs_mnt* m = vfs_mount(a->root_dir.c_str(), &err);
        if (m == nullptr) {
            ZL_LOG(LOG2_ERR, "tag", "user [%s] root_dir [%s] cannot be mounted: %s\n", a->name.c_str(),
                   a->root_dir.c_str(), verr_info_str(&err));
            ftp_account_leave(ctx);
            ftp_relply(ctx, 530, "Login failed: the account's root is not available.");
            return -1;
        }
        if (ctx->mount != nullptr) (void)vfs_umount(ctx->mount);
        ctx->mount = m;
        std::lock_guard<std::mutex> l(r.mu);
        r.sessions[ctx].own_mount = true;
    }
    return 0;
}

void ftp_account_leave(ftp_session* ctx) { account_leave(ctx, true); }

void ftp_account_end(ftp_session* ctx) { account_leave(ctx, false); }

namespace {

void account_leave(ftp_session* ctx, bool restore) {
    if (ctx->account == nullptr) return;
    registry& r = reg();
    account_entry gone;
    {
        std::lock_guard<std::mutex> l(r.mu);
        auto it = r.sessions.find(ctx);
        if (it != r.sessions.end()) {
            gone = std::move(it->second);
            r.sessions.erase(it);
            if (--r.counts[gone.name] <= 0) r.counts.erase(gone.name);
        }
    }
    ctx->account = nullptr;
    if (gone.own_mount && restore) {
        // the next login of this session starts from the server's root again
        verr_info err{};
        vfs_mnt* m = mount_server_root(&err);
        if (ctx->mount != nullptr) (void)vfs_umount(ctx->mount);
        ctx->mount = m;
        if (m == nullptr) {
            ZL_LOG(LOG2_ERR, "tag", "vfs_mount [%s] error: %s\n", ftpd_conf.root_dir, verr_info_str(&err));
            ctx->ctrl.quit = 1;
        }
    }
    // the snapshot goes here, outside the lock
}

}  // namespace

void ftp_accounts_reloaded(const pwd_users_ptr& now) {
    registry& r = reg();
    std::lock_guard<std::mutex> l(r.mu);
    for (auto& [ctx, e] : r.sessions) {
        const pwd_account* a = pwd_users_find(now.get(), e.name);
        if (a != nullptr && !a->disabled) continue;
        ZL_LOG(LOG2_WARN, "tag", "user [%s] %s: its session ends\n", e.name.c_str(),
               a == nullptr ? "was deleted" : "was disabled");
        // the session thread finds its connection shut and ends; a transfer
        // stops at its next block. The record stays valid: the session
        // leaves the registry (under this lock) before it goes.
        ftp_abort_set(ctx, 1);
        if (e.sock != 0) (void)os_socket_kill(static_cast<os_socket_t>(e.sock), 2);
    }
}

int ftpd_users_reload() { return pwd_users_reload(); }

int ftp_account_sessions(const char* name) {
    registry& r = reg();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.counts.find(name != nullptr ? name : "");
    return it == r.counts.end() ? 0 : it->second;
}

uint32_t ftp_session_rights(const ftp_session* ctx) {
    return ctx->account != nullptr ? pwd_account_rights(ctx->account) : PWD_RIGHTS_ALL;
}

namespace {

// An anonymous session: no account of the users file, no "zeld:user".
bool anonymous(const ftp_session* ctx) {
    return ctx->account == nullptr && (ftpd_conf.user == nullptr || *ftpd_conf.user == '\0');
}

// The anonymous upload folder as sessions see it ("/incoming"); "" none.
std::string anon_dir() {
    const char* d = ftpd_conf.anon_upload_dir;
    if (d == nullptr || *d == '\0') return {};
    std::string n = os_path_norm_str(std::string("/") + d);
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
}

bool inside(const std::string& path, const std::string& dir) {
    if (dir == "/") return true;
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// What anonymous sessions may do in the upload folder: put new files into
// folders that are there, nothing else; what lies in it is not listed,
// read, replaced or appended to. Outside it the read-only rules stand.
bool anon_refuse(ftp_session* ctx) {
    const uint32_t need = right_of(ctx->cmd);
    if (need == 0 || (std::strcmp(ctx->cmd, "STAT") == 0 && ctx->arg == nullptr)) return false;
    const std::string dir = anon_dir();
    if (dir.empty()) return false;
    // a listing without a path lists the current folder
    const char* arg = ctx->arg != nullptr && *ctx->arg != '-' ? ctx->arg : ".";
    const std::string path = ftp_get_apath(ctx, arg);
    if (path.empty() || !inside(path, dir)) return false;
    if (need == kUpload) {
        vfs_stat st{}, parent{};
        if (std::strcmp(ctx->cmd, "STOR") == 0 && ctx->rest <= 0 && path != dir &&
            vfs_stat_path(ctx->mount, path.c_str(), &st) != 0) {
            if (vfs_stat_path(ctx->mount, parent_of(path).c_str(), &parent) == 0) return false;
            ftp_relply(ctx, 553, "Could not create file.");
            return true;
        }
    }
    ZL_LOG(LOG2_DBG, "tag", "anonymous %s [%s] in the upload folder refused\n", ctx->cmd, path.c_str());
    ftp_relply(ctx, 550, "Permission denied.");
    return true;
}

}  // namespace

bool ftp_anon_upload_ok(ftp_session* ctx, const char* path) {
    if (!anonymous(ctx) || path == nullptr || ctx->cmd == nullptr || std::strcmp(ctx->cmd, "STOR") != 0) return false;
    const std::string dir = anon_dir();
    return !dir.empty() && inside(path, dir);
}

bool ftp_rights_refuse(ftp_session* ctx) {
    if (ctx->cmd == nullptr) return false;
    if (anonymous(ctx)) return anon_refuse(ctx);
    if (ctx->account == nullptr) return false;
    uint32_t need = right_of(ctx->cmd);
    // STAT without a path is the session's status, not a listing
    if (need == 0 || (std::strcmp(ctx->cmd, "STAT") == 0 && ctx->arg == nullptr)) return false;
    const uint32_t have = pwd_account_rights(ctx->account);
    if (need == kUpload) {
        const std::string path = ftp_get_apath(ctx, ctx->arg != nullptr ? ctx->arg : "");
        // a path that does not resolve is the handler's to refuse
        if (path.empty()) return false;
        vfs_stat st{};
        if (vfs_stat_path(ctx->mount, path.c_str(), &st) == 0) {
            const bool append = std::strcmp(ctx->cmd, "APPE") == 0 || ctx->rest > 0;
            need = append ? PWD_RIGHT_APPEND : PWD_RIGHT_OVERWRITE;
        } else {
            need = PWD_RIGHT_WRITE;
            // the upload would make the missing folders on its way
            vfs_stat dir{};
            if ((have & PWD_RIGHT_WRITE) != 0 && (have & PWD_RIGHT_MKDIR) == 0 &&
                vfs_stat_path(ctx->mount, parent_of(path).c_str(), &dir) != 0) {
                ZL_LOG(LOG2_DBG, "tag", "user [%s] %s [%s]: no folder and no mkdir right\n",
                       ctx->account->name.c_str(), ctx->cmd, path.c_str());
                ftp_relply(ctx, 553, "Could not create file.");
                return true;
            }
        }
    }
    if ((have & need) == need) return false;
    ZL_LOG(LOG2_DBG, "tag", "user [%s] %s refused: rights=%s\n", ctx->account->name.c_str(), ctx->cmd,
           pwd_rights_text(have).c_str());
    ftp_relply(ctx, 550, "Permission denied.");
    return true;
}

uint32_t ftp_upload_open_flags(ftp_session* ctx, const char* path, bool append, int64_t offset) {
    if (ftp_anon_upload_ok(ctx, path)) return VFS_O_EXCL | VFS_O_NOPARENTS;
    if (ctx->account == nullptr) return 0;
    const uint32_t have = pwd_account_rights(ctx->account);
    const uint32_t existing = append || offset > 0 ? PWD_RIGHT_APPEND : PWD_RIGHT_OVERWRITE;
    uint32_t flags = 0;
    if ((have & existing) == 0) flags |= VFS_O_EXCL;
    if ((have & PWD_RIGHT_MKDIR) == 0) flags |= VFS_O_NOPARENTS;
    return flags;
}

bool ftp_quota_begin(ftp_session* ctx, const char* path, bool append, int64_t offset, ftp_quota_upload* q) {
    *q = ftp_quota_upload{};
    vfs_stat st{};
    const bool exists = vfs_stat_path(ctx->mount, path, &st) == 0 && st.type == VFS_TYPE_FILE;
    // what the upload does to the file, also when no usage is counted: the
    // caller's undo rests on it
    q->new_file = !exists;
    if (exists) {
        q->old_size = st.size;
        // a STOR from 0 empties the file first
        q->replaces = !append && offset <= 0;
        if (!append && offset > 0) q->overlap = std::max<int64_t>(0, st.size - offset);
    }
    std::shared_ptr<ftp_usage> u = usage_of(ctx);
    if (u == nullptr) return true;
    std::lock_guard<std::mutex> l(u->mu);
    if (q->new_file) {
        if (u->quota_files != 0 && u->files + 1 > u->quota_files) return false;
        u->files++;
    } else if (q->replaces) {
        u->bytes -= std::min<uint64_t>(u->bytes, static_cast<uint64_t>(st.size));
    }
    q->usage = std::move(u);
    return true;
}

bool ftp_quota_take(ftp_quota_upload* q, int64_t n) {
    if (q->usage == nullptr || n <= 0) return true;
    const int64_t over = std::min(q->overlap, n);
    const auto grow = static_cast<uint64_t>(n - over);
    ftp_usage& u = *q->usage;
    std::lock_guard<std::mutex> l(u.mu);
    if (u.quota_bytes != 0 && u.bytes + grow > u.quota_bytes) return false;
    u.bytes += grow;
    q->overlap -= over;
    q->taken += static_cast<int64_t>(grow);
    return true;
}

bool ftp_quota_undo(ftp_quota_upload* q) {
    const bool remove = q->new_file || q->replaces;
    if (q->usage == nullptr) return remove;
    ftp_usage& u = *q->usage;
    std::lock_guard<std::mutex> l(u.mu);
    u.bytes -= std::min<uint64_t>(u.bytes, static_cast<uint64_t>(q->taken));
    q->taken = 0;
    // the file goes; one that was there before (emptied) goes from the count too
    if (remove && u.files > 0) u.files--;
    return remove;
}

int64_t ftp_quota_size(ftp_session* ctx, const char* path) {
    if (ctx->account == nullptr || (ctx->account->quota_bytes == 0 && ctx->account->quota_files == 0)) return -1;
    vfs_stat st{};
    if (path == nullptr || vfs_lstat_path(ctx->mount, path, &st) != 0 || st.type != VFS_TYPE_FILE) return -1;
    return st.size;
}

void ftp_quota_freed(ftp_session* ctx, int64_t size) {
    std::shared_ptr<ftp_usage> u = usage_of(ctx);
    if (u == nullptr || size < 0) return;
    std::lock_guard<std::mutex> l(u->mu);
    u->bytes -= std::min<uint64_t>(u->bytes, static_cast<uint64_t>(size));
    if (u->files > 0) u->files--;
}

bool ftp_quota_usage(ftp_session* ctx, uint64_t* bytes, uint64_t* files) {
    std::shared_ptr<ftp_usage> u = usage_of(ctx);
    if (u == nullptr) return false;
    std::lock_guard<std::mutex> l(u->mu);
    *bytes = u->bytes;
    *files = u->files;
    return true;
}

uint32_t ftp_session_max_rate(const ftp_session* ctx, bool upload) {
    if (ctx->account != nullptr) {
        const uint32_t own = upload ? ctx->account->upload_max_rate : ctx->account->download_max_rate;
        if (own != 0) return own;
    }
    // a reload may store new limits meanwhile (ftpd_conf_reload)
    return std::atomic_ref<uint32_t>(upload ? ftpd_conf.upload_max_rate : ftpd_conf.download_max_rate)
        .load(std::memory_order_relaxed);
}
