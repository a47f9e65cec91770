// The local file driver ("file"): host files and directories under a root.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_url.h"
#include "libvfs/vfs_file.h"

// ioctl_path reads the path as the first member of these records
template <class T>
constexpr bool path_first() {
    return std::is_standard_layout_v<T> && offsetof(T, path) == 0 && std::is_same_v<decltype(T::path), const char*>;
}
static_assert(path_first<vfs_ioc_path>() && path_first<vfs_ioc_mode>() && path_first<vfs_ioc_owner>() &&
              path_first<vfs_ioc_stat>() && path_first<vfs_ioc_truncate>() && path_first<vfs_ioc_times>() &&
              path_first<vfs_ioc_path_out>());
static_assert(VFS_SEEK_SET == OS_SEEK_SET && VFS_SEEK_CUR == OS_SEEK_CUR && VFS_SEEK_END == OS_SEEK_END);

namespace {

// The "not a directory" failure of a directory change.
constexpr int kVerrNotADirectory = -126;

struct dir_obj;

struct file_mnt {
    int kind = 1;
    std::string root;      // normalised, ends in "/"
    bool confine = false;  // root is not "/": every path is resolved beneath root_fd
    // Confined mounts: the root's descriptor (OS_FILE_PATH), opened at mount
    // or, for a root that could not be opened then, at the first operation;
    // and the canonical path of the root, against which absolute link
    // targets are judged.
    mutable os_file_guard root_fd;
    mutable std::string real_root;
    // Directories open for listing: the path operations on their entries
    // start from the listing's own descriptor instead of resolving again.
    std::vector<dir_obj*> listings;
    verr_info* err = nullptr;
    vfs_mnt* mnt = nullptr;
    int64_t read_timeout_ms = 15000;
    int64_t write_timeout_ms = 8000;
};

struct file_obj {
    int kind = 2;
    int fd = -1;
    file_mnt* fm = nullptr;
    // Regular files never block; kept for drivers of slow media.
    int64_t read_timeout_ms = 0;
    int64_t write_timeout_ms = 0;
};

// One entry of a read-ahead batch: the name, its place in the stream, and
// its lstat result (rc 0, or a negated system error number), valid once the
// batch's `done` flag of the entry is set.
struct ahead_entry {
    os_dir_entry ent;
    int64_t pos;
    int rc;
    os_file_stat st;
    // with the batch's want_access: the access bits (4, 2, 1) the process
    // has on the entry, and which of them were looked up
    uint8_t acc;
    uint8_t acc_known;
};

// The access bits (OS_ACCESS_R, _W, _X) the process has on name in dir,
// into *known the bits that were tested. A test of several bits passes only
// when each of them would: the usual answers (all three, or read and write)
// take one or two tests. Execute is tested on directories only: on other
// entries nothing a listing shows depends on it, and a test of it asked
// later is made on its own.
uint8_t access_bits(int dir, const char* name, bool is_dir, uint8_t* known) {
    constexpr int kRW = OS_ACCESS_R | OS_ACCESS_W, kAll = kRW | OS_ACCESS_X;
    auto ok = [&](int bits) { return os_file_faccessat(dir, name, bits, false) == 0; };
    if (!is_dir) {
        *known = kRW;
        if (ok(kRW)) return kRW;
        if (ok(OS_ACCESS_R)) return OS_ACCESS_R;  // with read granted, write is the one refused
        return ok(OS_ACCESS_W) ? OS_ACCESS_W : 0;
    }
    *known = kAll;
    if (ok(kAll)) return kAll;
    if (ok(kRW)) return kRW;
    int r = ok(OS_ACCESS_R) ? OS_ACCESS_R : 0;
    int w = r == 0 && ok(OS_ACCESS_W) ? OS_ACCESS_W : 0;  // with read granted, write is the one refused
    int x = ok(OS_ACCESS_X) ? OS_ACCESS_X : 0;
    return static_cast<uint8_t>(r | w | x);
}

// Entries are read and looked at in batches of this many; from kSplitMin
// entries on, a second thread takes part in the lookups (lstat, and the
// access tests once a listing's entries were asked for them), from
// kSplitMany entries on kHelpersMany threads beside the reader. A batch has
// room for kAheadFirst entries at first and twice as many each time a
// directory fills it, so that listing a small directory does not clear room
// for a thousand entries (about 400 KiB).
constexpr size_t kAheadMax = 1024;
constexpr size_t kAheadFirst = 16;
constexpr size_t kSplitMin = 32;
constexpr size_t kSplitMany = 256;
constexpr size_t kHelpersMany = 3;

// A batch: the entries, and who looks each one up. The reader and the
// helpers claim the next entry not yet claimed; the reader hands entries
// out in order as soon as they are done, so that on a large directory
// (where a listing is mostly these calls) the lookups run on several
// processors and the caller's work on the entries runs beside the helpers'
// lookups.
struct ahead_batch {
    std::vector<ahead_entry> e;                   // the room (up to kAheadMax); the batch is its first n
    std::unique_ptr<std::atomic<uint8_t>[]> done;  // per entry of the room: looked up
    size_t n = 0;
    std::atomic<size_t> claim{0};  // the next entry to look up
    os_dir* d = nullptr;
    // the access tests of each entry are made with its lookup (set while
    // the batch is filled, before anybody looks entries up)
    bool want_access = false;

    explicit ahead_batch(os_dir* dir) : d(dir) { grow(); }

    // Twice the room (kAheadFirst at first), up to kAheadMax; only while
    // the batch is filled, when nobody looks entries up. The entries filled
    // so far keep their names and are all still to be looked up. Throws
    // std::bad_alloc, and then leaves the batch as it was.
    void grow() {
        size_t size = e.empty() ? kAheadFirst : std::min(e.size() * 2, kAheadMax);
        std::unique_ptr<std::atomic<uint8_t>[]> flags(new std::atomic<uint8_t>[size]);
        for (size_t i = 0; i < size; i++) flags[i].store(0, std::memory_order_relaxed);
        e.resize(size);
        done = std::move(flags);
    }

    // Looks up the next unclaimed entry; false when none is left.
    bool work_one() {
        size_t i = claim.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return false;
        ahead_entry& a = e[i];
        a.rc = os_dir_lstat(d, a.ent.name, &a.st);
        a.acc = 0;
        a.acc_known = 0;
        if (want_access && a.rc == 0 && !os_mode_is_link(a.st.mode))
            a.acc = access_bits(os_dir_fd(d), a.ent.name, os_mode_is_dir(a.st.mode), &a.acc_known);
        done[i].store(1, std::memory_order_release);
        return true;
    }
    // Makes sure entry i is looked up: takes part while entries are left,
    // then waits for the helper's lookup of it (a few microseconds).
    void wait_done(size_t i) {
        unsigned spins = 0;
        while (done[i].load(std::memory_order_acquire) == 0) {
            if (work_one()) continue;
            if (++spins > 64) std::this_thread::yield();
        }
    }
    // No more entries are claimed (the batch is dropped).
    void stop() { claim.store(kAheadMax, std::memory_order_relaxed); }
};

// A helper thread of a large directory listing: it works on each batch it
// is given until no entry is left, then waits for the next.
class stat_helper {
public:
    stat_helper() : th_([this] { run(); }) {}
    ~stat_helper() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        th_.join();
    }
    stat_helper(const stat_helper&) = delete;
    stat_helper& operator=(const stat_helper&) = delete;

    void start(ahead_batch* b) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            job_ = b;
            busy_ = true;
        }
        cv_.notify_all();
    }
    // Returns once the helper has left the batch it was given.
    void wait() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return !busy_; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return quit_ || busy_; });
            if (quit_) return;
            ahead_batch* b = job_;
            lk.unlock();
            while (b->work_one()) {
            }
            lk.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    ahead_batch* job_ = nullptr;
    bool busy_ = false;
    bool quit_ = false;
    std::thread th_;  // last: it starts once the fields above are ready
};

struct dir_obj {
    int kind = 3;
    os_dir* d = nullptr;
    file_mnt* fm = nullptr;
    std::string key;  // the listed directory as the path operations name it
    vfs_dirent de{};
    bool de_set = false;  // de is the entry handed out last
    // de's access bits of those in de_acc_known: looked up with de, or at
    // the first access test of it
    mutable uint8_t de_acc = 0;
    mutable uint8_t de_acc_known = 0;
    // Access tests were asked of this listing's entries: the next batches
    // make them with each entry's lookup, on the helpers' processors too.
    mutable bool want_access = false;
    // a batch was read: until then a listing that did not ask for access
    // tests yet reads a small first batch, so that most of its entries are
    // looked up with them once the first entry was asked
    bool read_once = false;
    std::unique_ptr<ahead_batch> ahead;  // the current batch (made with the first read)
    size_t next = 0;                     // its next entry to hand out
    int read_rc = 0;                     // a read failure after the batch (negated errno)
    std::vector<std::unique_ptr<stat_helper>> helpers;
};

// Records a host failure (rc is a negated system error number).
void rec_sys(verr_info* err, int line, const char* func, int64_t rc) {
    int eno = static_cast<int>(rc < 0 ? -rc : rc);
    char text[256];
    os_errno_str(eno, text, sizeof text);
    verr_set(err, __FILE__, static_cast<uint32_t>(line), func, os_verr_get(eno), "%s", text);
}
#define REC(fm, rc) rec_sys((fm)->err, __LINE__, __func__, (rc))

// The platform's path normalisation, in one pass: the paths of a listing's
// entries come through here several times each.
std::string norm(std::string_view p) { return os_path_norm_str(p); }

dir_obj* listing_of(const file_mnt* fm, std::string_view key) {
    for (dir_obj* l : fm->listings)
        if (l->key == key) return l;
    return nullptr;
}

// Whether name is the entry the listing handed out last and was no link
// then: an operation on it needs no look at it first.
bool listing_plain(const dir_obj* l, std::string_view name) {
    return l->de_set && l->de.st.type != VFS_TYPE_LINK && name == l->de.name;
}

std::string parent_of(const std::string& path);

// --- where a path leads ----------------------------------------------------
//
// Under a confined root no name is ever resolved by the host from outside
// the root: a path is resolved beneath the root's descriptor (by openat2
// with RESOLVE_BENEATH, or by a walk of our own where the host lacks it or
// refuses an absolute link), and the operation then acts on the directory's
// descriptor and the last component, without following a link there. A
// final link is followed by reading it and resolving its target the same
// way (an absolute target counts when it names a place inside the root).
// A link that would lead outside, or that dangles or loops, is refused
// with -EACCES; so is a path whose ".." parts climb above the root.

constexpr uint32_t kBeneath = OS_RESOLVE_BENEATH | OS_RESOLVE_NO_MAGICLINKS;
constexpr int kMaxLinks = 40;
// set once the host answered that it has no openat2
std::atomic<bool> g_no_openat2{false};

// The place an operation acts on: a directory descriptor and a name in it
// ("." for the directory itself). Unconfined mounts use the host path as
// the name, from the working directory.
struct at_ref {
    os_file_guard own;  // the directory's descriptor when this resolution opened it
    int dir = OS_AT_CWD;
    std::string name;
    // whether the operation may let the host follow a final link (only
    // where nothing is confined)
    bool follow = false;
    // the listing whose entry handed out last this is (no link then)
    const dir_obj* entry_of = nullptr;
    const char* n() const { return name.c_str(); }
};

// Root-relative text of a mount path (normalised as norm() does, without
// the leading "/"), or -EACCES when its ".." parts climb above the root.
// One pass: every command of a listing's entries comes through here.
int rel_of(const char* path, std::string* out) {
    if (!path) return -EINVAL;
    std::string_view in(path);
    if (in.substr(0, 7) == "file://") in.remove_prefix(7);
    std::string& r = *out;
    r.clear();
    r.reserve(in.size());
    int depth = 0;
    size_t seg = 0;  // where the current component begins in r
    auto end_seg = [&]() {
        std::string_view c(r.data() + seg, r.size() - seg);
        if (c == "..") {
            if (--depth < 0) return false;
        } else if (!c.empty() && c != ".") {
            depth++;
        }
        return true;
    };
    for (char ch : in) {
        if (ch == '\\') ch = '/';
        if (ch == '/') {
            if (r.size() == seg) continue;  // a leading or repeated slash
            if (!end_seg()) return -EACCES;
            r.push_back('/');
            seg = r.size();
            continue;
        }
        r.push_back(ch);
    }
    if (!end_seg()) return -EACCES;
    if (!r.empty() && r.back() == '/') r.pop_back();
    return 0;
}

// The root's descriptor, opened now when the mount could not.
int root_of(const file_mnt* fm) {
    if (fm->root_fd.get() >= 0) return fm->root_fd.get();
    int fd = os_file_open(fm->root.c_str(), OS_FILE_PATH | OS_FILE_DIRECTORY, 0);
    if (fd < 0) return fd;
    char real[4096];
    int rc = os_file_realpath(fm->root.c_str(), real, sizeof real);
    if (rc != 0) {
        (void)os_file_close(fd);
        return rc;
    }
    fm->real_root = real;
    fm->root_fd.reset(fd);
    return fd;
}

// An absolute link target as a root-relative text; false when it names a
// place outside the root.
bool target_inside(const file_mnt* fm, const std::string& target, std::string* rel) {
    std::string t = norm(target);
    if (!vfs_path_within(fm->real_root.c_str(), t.c_str())) return false;
    t.erase(0, fm->real_root.size());
    size_t i = 0;
    while (i < t.size() && t[i] == '/') i++;
    *rel = t.substr(i);
    return true;
}

void push_parts(std::vector<std::string>* todo, std::string_view text) {
    // todo is a stack: the first part of text goes last
    std::vector<std::string> parts;
    while (!text.empty()) {
        size_t s = text.find('/');
        std::string_view seg = text.substr(0, s);
        if (!seg.empty() && seg != ".") parts.emplace_back(seg);
        if (s == std::string_view::npos) break;
        text.remove_prefix(s + 1);
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo->push_back(std::move(*it));
}

// Opens the directory `rel` beneath the root one component at a time,
// never letting the host follow a link: each link met is read and its
// target walked in its place. The descriptor (OS_FILE_PATH) into *out.
int walk_beneath(const file_mnt* fm, const std::string& rel, os_file_guard* out) {
    int root = root_of(fm);
    if (root < 0) return root;
    std::vector<os_file_guard> chain;  // the directories below the root, deepest last
    std::vector<std::string> todo;
    push_parts(&todo, rel);
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == "..") {
            if (chain.empty()) return -EACCES;
            chain.pop_back();
            continue;
        }
        int cur = chain.empty() ? root : chain.back().get();
        int fd = os_file_openat(cur, c.c_str(), OS_FILE_PATH | OS_FILE_NOFOLLOW, 0);
        if (fd < 0) return fd;
        os_file_guard g(fd);
        os_file_stat st{};
        int rc = os_file_fstatat(fd, "", &st, false);
        if (rc != 0) return rc;
        if (os_mode_is_dir(st.mode)) {
            chain.push_back(std::move(g));
            continue;
        }
        if (!os_mode_is_link(st.mode)) return -ENOTDIR;
        if (++links > kMaxLinks) return -EACCES;
        char buf[4096];
        int64_t n = os_file_readlinkat(fd, "", buf, sizeof buf);
        if (n < 0) return static_cast<int>(n);
        std::string target(buf, static_cast<size_t>(n));
        if (!target.empty() && target[0] == '/') {
            std::string inside;
            if (!target_inside(fm, target, &inside)) return -EACCES;
            chain.clear();
            push_parts(&todo, inside);
        } else {
            push_parts(&todo, target);
        }
    }
    if (!chain.empty()) {
        *out = std::move(chain.back());
        return 0;
    }
    int fd = os_file_openat(root, ".", OS_FILE_PATH | OS_FILE_DIRECTORY, 0);
    if (fd < 0) return fd;
    out->reset(fd);
    return 0;
}

// Opens the directory `rel` beneath the root (OS_FILE_PATH) into *out.
int open_dir_beneath(const file_mnt* fm, const std::string& rel, os_file_guard* out) {
    int root = root_of(fm);
    if (root < 0) return root;
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
        int fd = os_file_openat2(root, rel.empty() ? "." : rel.c_str(), OS_FILE_PATH | OS_FILE_DIRECTORY, 0, kBeneath);
        if (fd >= 0) {
            out->reset(fd);
            return 0;
        }
        if (fd == -ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
        // an absolute link inside the root, a link through /proc, or a
        // sandbox that refuses the call: the walk decides
        if (fd != -ENOSYS && fd != -EXDEV && fd != -ELOOP && fd != -EPERM) return fd;
    }
    return walk_beneath(fm, rel, out);
}

dir_obj* listing_of(const file_mnt* fm, std::string_view key);
bool listing_plain(const dir_obj* l, std::string_view name);

// Splits a normalised text into its directory part and last component; a
// last component "." or ".." (or none) makes the whole text the directory
// and "." the name.
void split_last(std::string_view text, std::string_view* dir, std::string_view* last) {
    size_t s = text.rfind('/');
    *last = s == std::string_view::npos ? text : text.substr(s + 1);
    if (last->empty() || *last == "." || *last == "..") {
        *dir = text;
        *last = ".";
        return;
    }
    *dir = s == std::string_view::npos ? std::string_view() : text.substr(0, s == 0 ? 1 : s);
}

// Confined resolution of a mount path. With follow a final link is
// followed (beneath the root), so that the name in *out is not a link.
int resolve_beneath(const file_mnt* fm, const char* path, bool follow, at_ref* out) {
    // the text's room is kept by the thread from one resolution to the next
    thread_local std::string rel;
    int rc = rel_of(path, &rel);
    if (rc != 0) return rc;
    out->follow = false;
    bool via_link = false;
    for (int links = 0;;) {
        std::string_view dv, lv;
        split_last(rel, &dv, &lv);
        out->own.reset();
        bool plain = false;
        out->entry_of = nullptr;
        if (dir_obj* l = listing_of(fm, dv)) {
            out->dir = os_dir_fd(l->d);
            plain = listing_plain(l, lv);
            if (plain) out->entry_of = l;
        } else {
            rc = open_dir_beneath(fm, std::string(dv), &out->own);
            if (rc != 0) return via_link && rc == -ENOENT ? -EACCES : rc;
            out->dir = out->own.get();
        }
        std::string dir(dv);
        out->name.assign(lv);
        if (!follow || plain || out->name == ".") return 0;
        os_file_stat st{};
        rc = os_file_fstatat(out->dir, out->n(), &st, false);
        if (rc == -ENOENT) return via_link ? -EACCES : 0;  // a name still to be made, unless a link leads there
        if (rc != 0 || !os_mode_is_link(st.mode)) return rc;
        if (++links > kMaxLinks) return -EACCES;
        char buf[4096];
        int64_t n = os_file_readlinkat(out->dir, out->n(), buf, sizeof buf);
        if (n < 0) return static_cast<int>(n);
        std::string target(buf, static_cast<size_t>(n));
        if (target.empty()) return -ENOENT;
        if (target[0] == '/') {
            if (!target_inside(fm, target, &rel)) return -EACCES;
        } else {
            rel = dir.empty() ? norm(target) : norm(dir + "/" + target);
        }
        via_link = true;
    }
}

// The host path of a rooted operation on an unconfined mount: root and path
// joined as they are, then normalised; a path whose ".." parts climb above
// a root other than "/" is refused (-EACCES).
int rooted(const file_mnt* fm, const char* path, std::string* out) {
    if (!path) return -EINVAL;
    std::string host = norm(fm->root + path);
    if (fm->root != "/") {
        std::string root = norm(fm->root);
        if (host.compare(0, root.size(), root) != 0) return -EACCES;
        std::string rel;
        int rc = rel_of(host.c_str() + root.size(), &rel);
        if (rc != 0) return rc;
    }
    *out = std::move(host);
    return 0;
}

// Where a rooted operation acts. follow: the operation follows a final link.
int target_of(const file_mnt* fm, const char* path, bool follow, at_ref* out) {
    if (fm->confine) return resolve_beneath(fm, path, follow, out);
    std::string hp;
    int rc = rooted(fm, path, &hp);
    if (rc != 0) return rc;
    out->own.reset();
    out->dir = OS_AT_CWD;
    out->follow = follow;
    std::string_view dir, last;
    split_last(hp, &dir, &last);
    out->entry_of = nullptr;
    if (last != ".") {
        if (dir_obj* l = listing_of(fm, dir)) {
            out->dir = os_dir_fd(l->d);
            out->name.assign(last);
            if (listing_plain(l, last)) out->entry_of = l;
            return 0;
        }
    }
    out->name = std::move(hp);
    return 0;
}

// A host result under confinement: a link met where none may be followed
// is a refusal like any other way out.
int conf_rc(const file_mnt* fm, int rc) { return fm->confine && (rc == -ELOOP || rc == -EXDEV) ? -EACCES : rc; }

void to_vfs_stat(const os_file_stat& s, vfs_stat* st) {
    if (os_mode_is_link(s.mode))
        st->type = VFS_TYPE_LINK;
    else if (os_mode_is_dir(s.mode))
        st->type = VFS_TYPE_DIR;
    else
        st->type = VFS_TYPE_FILE;
    st->mode = s.mode;
    st->uid = s.uid;
    st->gid = s.gid;
    st->size = s.size;
    st->atime = {s.atime.sec, s.atime.nsec};
    st->mtime = {s.mtime.sec, s.mtime.nsec};
    st->ctime = {s.ctime.sec, s.ctime.nsec};
    st->nlink = s.nlink;
    st->dev = s.dev;
    st->rdev = s.rdev;
    st->ino = s.ino;
    st->blksize = s.blksize;
    st->blocks = s.blocks;
}

os_timespec now_or(const vfs_timespec& t) {
    if (t.sec != 0 || t.nsec != 0) return {t.sec, t.nsec};
    os_timeval tv{};
    if (!os_get_tv(&tv)) return {0, 0};
    return {tv.sec, tv.usec * 1000};
}

// Whether the mount path `path` names a directory (following links, beneath
// the root when confined).
bool is_dir_at(const file_mnt* fm, const std::string& path) {
    at_ref at;
    if (target_of(fm, path.c_str(), true, &at) != 0) return false;
    os_file_stat st{};
    return os_file_fstatat(at.dir, at.n(), &st, at.follow) == 0 && os_mode_is_dir(st.mode);
}

// Gives the directory just made exactly `mode`, without following a link
// swapped in meanwhile (the host does that through /proc; without it, the
// directory is opened and changed through its descriptor).
int exact_dir_mode(const at_ref& at, uint32_t mode) {
    int rc = os_file_fchmodat(at.dir, at.n(), mode, false);
    if (rc != -EOPNOTSUPP && rc != -ENOENT) return rc;
    int fd = os_file_openat(at.dir, at.n(), OS_FILE_READ | OS_FILE_DIRECTORY | OS_FILE_NOFOLLOW, 0);
    if (fd < 0) return fd;
    rc = os_file_fchmod(fd, mode);
    (void)os_file_close(fd);
    return rc;
}

// Creates one directory with exactly `mode` less the service's mask when
// `exact` (a stricter process mask is undone by a chmod). 0 when created or already a directory;
// -EEXIST when a non-directory is in the way; -errno otherwise.
int make_dir_at(const file_mnt* fm, const at_ref& at, const std::string& path, uint32_t mode, bool exact) {
    mode &= ~os_file_umask_get();
    int rc = os_file_mkdirat(at.dir, at.n(), mode);
    if (rc == 0) return exact ? exact_dir_mode(at, mode) : 0;
    if (rc != -EEXIST) return rc;
    return is_dir_at(fm, path) ? 0 : -EEXIST;
}

int make_dir(const file_mnt* fm, const std::string& path, uint32_t mode, bool exact) {
    at_ref at;
    int rc = target_of(fm, path.c_str(), false, &at);
    return rc == 0 ? make_dir_at(fm, at, path, mode, exact) : rc;
}

// Creates every missing directory of the mount path (path itself included).
int make_tree(const file_mnt* fm, const std::string& path, uint32_t mode, bool exact) {
    for (size_t p = 1; p <= path.size(); p++) {
        if (p != path.size() && path[p] != '/') continue;
        std::string part = path.substr(0, p);
        if (part == "/" || part.empty()) continue;
        int rc = make_dir(fm, part, mode, exact);
        if (rc != 0) return rc;
    }
    return 0;
}

std::string parent_of(const std::string& path) {
    size_t s = path.rfind('/');
    if (s == std::string::npos) return {};
    return s == 0 ? std::string("/") : path.substr(0, s);
}

// Opens with create: a file this call creates gets exactly VFS_FILE_MODE
// less the service's mask (the umask setting); an existing one keeps its mode.
int open_create(const at_ref& at, uint32_t of) {
    uint32_t nf = at.follow ? 0 : OS_FILE_NOFOLLOW;
    const uint32_t mode = VFS_FILE_MODE & ~os_file_umask_get();
    int fd = os_file_openat(at.dir, at.n(), of | OS_FILE_EXCL | nf, mode);
    if (fd >= 0) {
        (void)os_file_fchmod(fd, mode);
        return fd;
    }
    if (fd != -EEXIST) return fd;
    fd = os_file_openat(at.dir, at.n(), (of & ~(OS_FILE_CREATE | OS_FILE_EXCL)) | nf, 0);
    // removed between the two opens: create it after all
    if (fd == -ENOENT) fd = os_file_openat(at.dir, at.n(), of | nf, VFS_FILE_MODE);
    return fd;
}

template <class T>
T* arg_as(void* arg, size_t size) {
    return (arg && size >= sizeof(T)) ? static_cast<T*>(arg) : nullptr;
}

// Whether norm() would leave a text as it is.
bool is_norm(std::string_view t) {
    if (t.find('\\') != std::string_view::npos || t.find("//") != std::string_view::npos) return false;
    return t.size() <= 1 || t.back() != '/';
}

int apath_imp(const char* cdir, const char* path, std::string* out) {
    std::string_view dv(cdir ? cdir : ""), pv(path ? path : "");
    // a plain name in a normal directory (every entry of a listing): joined
    // as it is
    if (!pv.empty() && pv != "." && pv != ".." && pv.find_first_of("/\\") == std::string_view::npos &&
        (dv.empty() || dv[0] == '/') && is_norm(dv)) {
        out->assign(dv);
        if (out->size() != 1) out->push_back('/');
        out->append(pv);
        return 0;
    }
    std::string d = norm(dv);
    std::string p = norm(pv);
    std::string r;
    if (p == ".") {
        r = d;
    } else if (p == "..") {
        if (d == "/") {
            r = "/";
        } else {
            size_t s = d.rfind('/');
            r = s == std::string::npos ? std::string() : d.substr(0, s + 1);
        }
    } else if (!p.empty() && p[0] == '/') {
        r = p;
    } else {
        r = d + "/" + p;
    }
    *out = norm(r);
    return out->empty() ? -1 : 0;
}

int ioctl_file(file_mnt* fm, uint32_t code, vfs_ioc_file* a) {
    auto* fo = static_cast<file_obj*>(a->drv_file);
    if (!fo || fo->kind != 2) {
        VFS_ERR(fm->err, VERR_INVALID_HANDLE, "%s", "");
        return -1;
    }
    int rc = 0;
    switch (code) {
    case VFS_IOCTL_FILE_FD:
        a->result = fo->fd;
        return 0;
    case VFS_IOCTL_FILE_SEQ: rc = os_file_advise_sequential(fo->fd); break;
    case VFS_IOCTL_FILE_DATASYNC: rc = os_file_fdatasync(fo->fd); break;
    case VFS_IOCTL_FILE_ALLOC: rc = os_file_preallocate(fo->fd, 0, a->arg); break;
    default: rc = -EINVAL; break;
    }
    if (rc != 0) {
        REC(fm, rc);
        return -1;
    }
    return 0;
}

int ioctl_statfs(file_mnt* fm, const char* path, vfs_statfs* out, bool description) {
    at_ref at;
    int rc = target_of(fm, path, true, &at);
    os_fs_info fi{};
    if (rc == 0) {
        int fd = os_file_openat(at.dir, at.n(), OS_FILE_PATH | (at.follow ? 0 : OS_FILE_NOFOLLOW), 0);
        if (fd >= 0) {
            rc = os_file_fstatfs(fd, &fi);
            (void)os_file_close(fd);
        } else {
            rc = conf_rc(fm, fd);
        }
    }
    if (rc != 0) {
        REC(fm, rc);
        return -1;
    }
    *out = {};
    out->bsize = fi.bsize;
    out->blocks = fi.blocks;
    out->bfree = fi.bfree;
    out->bavail = fi.bavail;
    out->files = fi.files;
    out->ffree = fi.ffree;
    out->fstype = fi.fstype;
    out->namemax = description ? 255 : fi.namemax;
    snprintf(out->fstypename, sizeof out->fstypename, "%s", fi.fstypename);
    return 0;
}

int ioctl_ldirent(file_mnt* fm, vfs_ioc_dirent* a) {
    if (!a->path || !a->de) {
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
        return -1;
    }
    // Under a confined root the path is one of the mount's, like those of
    // the rooted operations; otherwise it is the host's own.
    at_ref at;
    int rc = 0;
    if (fm->confine)
        rc = target_of(fm, a->path, false, &at);
    else
        at.name = a->path;
    os_file_stat s{};
    if (rc == 0) rc = os_file_fstatat(at.dir, at.n(), &s, false);
    if (rc != 0) {
        REC(fm, rc);
        return -1;
    }
    vfs_dirent* de = a->de;
    *de = {};
    to_vfs_stat(s, &de->st);
    const char* name = a->path;
    for (const char* c = a->path; *c; c++)
        if (*c == '/' || *c == '\\') name = c + 1;
    snprintf(de->name, sizeof de->name, "%s", name);
    if (de->st.type == VFS_TYPE_LINK) {
        int64_t n = os_file_readlinkat(at.dir, at.n(), de->link, sizeof de->link);
        if (n < 0) de->link[0] = '\0';
    }
    return 0;
}

int ioctl_chdir_mt(file_mnt* fm, vfs_ioc_chdir* a) {
    if (!a->cdir || a->size == 0 || !a->path) {
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
        return -1;
    }
    std::string r;
    if (apath_imp(a->cdir, a->path, &r) != 0) {
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
        return -1;
    }
    if (r != "/") {
        at_ref at;
        int rc = 0;
        if (fm->confine) {
            rc = target_of(fm, r.c_str(), true, &at);
        } else {
            at.name = r;
            at.follow = true;
        }
        os_file_stat s{};
        if (rc == 0) rc = os_file_fstatat(at.dir, at.n(), &s, at.follow);
        if (rc != 0) {
            REC(fm, rc);
            return -1;
        }
        if (!os_mode_is_dir(s.mode)) {
            VFS_ERR(fm->err, kVerrNotADirectory, "%s", "");
            return -1;
        }
    }
    // a cut path would name another directory
    if (r.size() >= a->size) {
        REC(fm, -ENAMETOOLONG);
        return -1;
    }
    memcpy(a->cdir, r.c_str(), r.size() + 1);
    return 0;
}

int ioctl_apath(file_mnt* fm, vfs_ioc_apath* a) {
    if (!a->out || a->size == 0) {
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
        return -1;
    }
    // the text's room is kept by the thread: a listing asks for every entry
    thread_local std::string r;
    if (apath_imp(a->cdir, a->path, &r) != 0) {
        a->out[0] = '\0';
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
        return -1;
    }
    // a cut path would name another file
    if (r.size() >= a->size) {
        a->out[0] = '\0';
        REC(fm, -ENAMETOOLONG);
        return -1;
    }
    memcpy(a->out, r.c_str(), r.size() + 1);
    return 0;
}

int ioctl_xattr(file_mnt* fm, uint32_t code, vfs_ioc_xattr* a) {
    at_ref at;
    int64_t rc = target_of(fm, a->path, true, &at);
    std::string hp;
    os_file_guard obj;
    if (rc == 0 && fm->confine) {
        // the attribute calls take a path: the object's descriptor as the
        // process sees it, so that nothing is resolved again
        int fd = os_file_openat(at.dir, at.n(), OS_FILE_PATH | OS_FILE_NOFOLLOW, 0);
        os_file_stat st{};
        if (fd < 0) {
            rc = fd;
        } else {
            obj.reset(fd);
            rc = os_file_fstatat(fd, "", &st, false);
            if (rc == 0 && os_mode_is_link(st.mode)) rc = -EACCES;
        }
        hp = "/proc/self/fd/" + std::to_string(fd);
    } else if (rc == 0) {
        hp = at.name;
    }
    if (rc == 0) {
        switch (code) {
        case VFS_IOCTL_GETXATTR: rc = os_file_getxattr(hp.c_str(), a->name, a->buf, a->buf ? a->size : 0); break;
        case VFS_IOCTL_SETXATTR: rc = os_file_setxattr(hp.c_str(), a->name, a->buf, a->size); break;
        case VFS_IOCTL_DELXATTR: rc = os_file_removexattr(hp.c_str(), a->name); break;
        default: rc = os_file_listxattr(hp.c_str(), static_cast<char*>(a->buf), a->buf ? a->size : 0); break;
        }
    }
    if (rc < 0) {
        REC(fm, rc);
        return -1;
    }
    a->result = rc;
    return 0;
}

// Handlers of the path operations: each gets the mount, the place the
// record's first member leads to, and the caller's record, and answers 0
// or a negated system error number.
using path_op = int (*)(const file_mnt* fm, const at_ref& at, const char* path, void* arg, size_t size);

int path_access(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    if (!a) return -EINVAL;
    if (const dir_obj* l = at.entry_of) {
        // an entry of a listing: answered from the tests made with its
        // lookup, and asked of the listing's next batches when not yet
        const uint32_t want = a->mode & 7u;
        if (l->de_acc_known == 0) {
            // not looked up with its batch: once for every right asked of it
            l->de_acc = access_bits(at.dir, at.n(), l->de.st.type == VFS_TYPE_DIR, &l->de_acc_known);
            l->want_access = true;
        }
        if ((want & ~static_cast<uint32_t>(l->de_acc_known)) == 0)
            return (want & ~static_cast<uint32_t>(l->de_acc)) == 0 ? 0 : -EACCES;
    }
    return os_file_faccessat(at.dir, at.n(), static_cast<int>(a->mode), at.follow);
}

// Resolves the path itself: missing parent directories are made first.
int path_touch(const file_mnt* fm, const at_ref&, const char* path, void*, size_t) {
    at_ref at;
    int rc = target_of(fm, path, true, &at);
    os_file_stat s{};
    if (rc == 0 && os_file_fstatat(at.dir, at.n(), &s, at.follow) == 0) return 0;
    if (rc != 0 && rc != -ENOENT) return rc;
    std::string parent = parent_of(norm(std::string("/") + path));
    if (!parent.empty()) rc = make_tree(fm, parent, VFS_DIR_MODE, false);
    if (rc == 0) rc = target_of(fm, path, true, &at);
    if (rc != 0) return rc;
    int fd = os_file_openat(at.dir, at.n(), OS_FILE_WRITE | OS_FILE_CREATE | (at.follow ? 0 : OS_FILE_NOFOLLOW), 0755);
    return fd >= 0 ? os_file_close(fd) : fd;
}

// An existing non-directory in the way answers "access denied".
int dir_result(int rc) { return rc == -EEXIST ? -EACCES : rc; }

int path_mkdir(const file_mnt* fm, const at_ref& at, const char* path, void*, size_t) {
    return dir_result(make_dir_at(fm, at, path, VFS_DIR_MODE, true));
}

int path_mkdir_mode(const file_mnt* fm, const at_ref& at, const char* path, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? dir_result(make_dir_at(fm, at, path, a->mode, false)) : -EINVAL;
}

// Resolves the path itself, one directory at a time.
int path_mkdir_tree(const file_mnt* fm, const at_ref&, const char* path, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? make_tree(fm, norm(std::string("/") + path), a->mode, false) : -EINVAL;
}

int path_mkfifo(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? os_file_mkfifoat(at.dir, at.n(), a->mode) : -EINVAL;
}

int path_rmdir(const file_mnt*, const at_ref& at, const char*, void*, size_t) {
    int rc = os_file_unlinkat(at.dir, at.n(), true);
    return rc == -ENOTDIR ? os_file_unlinkat(at.dir, at.n(), false) : rc;
}

int path_remove(const file_mnt*, const at_ref& at, const char*, void*, size_t) {
    os_file_stat s{};
    int rc = os_file_fstatat(at.dir, at.n(), &s, false);
    if (rc != 0) return rc;
    return os_file_unlinkat(at.dir, at.n(), os_mode_is_dir(s.mode));
}

int path_readlink(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_path_out>(arg, size);
    int64_t n = a ? os_file_readlinkat(at.dir, at.n(), a->out, a->size) : -EINVAL;
    return n < 0 ? static_cast<int>(n) : 0;
}

int path_stat(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_stat>(arg, size);
    if (!a || !a->st) return -EINVAL;
    os_file_stat s{};
    int rc = os_file_fstatat(at.dir, at.n(), &s, at.follow);
    // a dangling link still answers with its own record
    if (rc != 0 && at.follow && os_file_fstatat(at.dir, at.n(), &s, false) == 0) rc = 0;
    if (rc == 0) to_vfs_stat(s, a->st);
    return rc;
}

int path_lstat(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_stat>(arg, size);
    if (!a || !a->st) return -EINVAL;
    os_file_stat s{};
    int rc = os_file_fstatat(at.dir, at.n(), &s, false);
    if (rc == 0) to_vfs_stat(s, a->st);
    return rc;
}

int path_nop(const file_mnt*, const at_ref&, const char*, void*, size_t) { return 0; }

int path_truncate(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_truncate>(arg, size);
    if (!a) return -EINVAL;
    int fd = os_file_openat(at.dir, at.n(), OS_FILE_WRITE | OS_FILE_NONBLOCK | (at.follow ? 0 : OS_FILE_NOFOLLOW), 0);
    if (fd < 0) return fd;
    int rc = os_file_ftruncate(fd, a->length);
    (void)os_file_close(fd);
    return rc;
}

int path_chmod(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? os_file_fchmodat(at.dir, at.n(), a->mode, at.follow) : -EINVAL;
}

int path_lchmod(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    return a ? os_file_fchmodat(at.dir, at.n(), a->mode, false) : -EINVAL;
}

int path_chown(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_owner>(arg, size);
    return a ? os_file_fchownat(at.dir, at.n(), a->uid, a->gid, at.follow) : -EINVAL;
}

int path_lchown(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_owner>(arg, size);
    return a ? os_file_fchownat(at.dir, at.n(), a->uid, a->gid, false) : -EINVAL;
}

int set_times(const at_ref& at, void* arg, size_t size, bool follow) {
    auto* a = arg_as<vfs_ioc_times>(arg, size);
    if (!a) return -EINVAL;
    os_timespec t[2] = {now_or(a->times[0]), now_or(a->times[1])};
    return os_file_utimensat(at.dir, at.n(), t, follow);
}

int path_utimes(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    return set_times(at, arg, size, at.follow);
}
int path_lutimes(const file_mnt*, const at_ref& at, const char*, void* arg, size_t size) {
    return set_times(at, arg, size, false);
}

// Handlers of the other codes take the caller's record as it is.
using ioctl_op = int (*)(file_mnt* fm, uint32_t code, void* arg, size_t size);

// A missing or short argument record, or an unknown code.
int bad_arg(file_mnt* fm) {
    VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", "");
    return -1;
}

// 0, or the host failure recorded and -1.
int sys_result(file_mnt* fm, int64_t rc) {
    if (rc == 0) return 0;
    REC(fm, rc);
    return -1;
}

int ioc_none(file_mnt*, uint32_t, void* arg, size_t size) {
    if (auto* v = arg_as<int64_t>(arg, size)) *v = 0;
    return -1;
}

int ioc_statfs(file_mnt* fm, uint32_t code, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_statfs>(arg, size);
    if (!a || !a->out) return bad_arg(fm);
    return ioctl_statfs(fm, a->path, a->out, code == VFS_IOCTL_STATFS);
}

// The two host-path codes name no place beneath a confined root and are
// refused there.
int ioc_realpath(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_path_out>(arg, size);
    if (!a || !a->path) return bad_arg(fm);
    if (fm->confine) return sys_result(fm, -EACCES);
    return sys_result(fm, os_file_realpath(a->path, a->out, a->size));
}

int ioc_pchdir(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_path>(arg, size);
    if (!a || !a->path) return bad_arg(fm);
    if (fm->confine) return sys_result(fm, -EACCES);
    return sys_result(fm, os_chdir(a->path));
}

int ioc_kind(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* v = arg_as<int32_t>(arg, size);
    if (!v) return bad_arg(fm);
    *v = 2;
    return 0;
}

int ioc_umask(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_mode>(arg, size);
    if (!a) return bad_arg(fm);
    a->old_mode = os_file_umask(a->mode & 0xffff);
    return 0;
}

int ioc_link(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_path2>(arg, size);
    if (!a) return sys_result(fm, -EINVAL);
    at_ref from, to;
    int rc = target_of(fm, a->path, false, &from);
    if (rc == 0) rc = target_of(fm, a->path2, false, &to);
    if (rc == 0) rc = os_file_linkat(from.dir, from.n(), to.dir, to.n());
    return sys_result(fm, rc);
}

int ioc_symlink(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_path2>(arg, size);
    if (!a) return sys_result(fm, -EINVAL);
    if (fm->mnt->link_dir.empty()) {
        VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "error:mnt_dir not set\n");
        return -1;
    }
    at_ref link;
    int rc = a->path ? target_of(fm, a->path2, false, &link) : -EINVAL;
    if (rc == 0) rc = os_file_symlinkat(a->path, link.dir, link.n());
    return sys_result(fm, rc);
}

int ioc_rename(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_rename>(arg, size);
    if (!a) return sys_result(fm, -EINVAL);
    at_ref from, to;
    int rc = target_of(fm, a->from, false, &from);
    if (rc == 0) rc = target_of(fm, a->to, false, &to);
    if (rc == 0) {
        rc = os_file_renameat(from.dir, from.n(), to.dir, to.n(), a->overwrite ? 0 : OS_RENAME_NOREPLACE);
        if (rc == -EINVAL && !a->overwrite) {
            // a file system without the no-replace rename: look first
            os_file_stat s{};
            rc = os_file_fstatat(to.dir, to.n(), &s, false) == 0
                     ? -EEXIST
                     : os_file_renameat(from.dir, from.n(), to.dir, to.n(), 0);
        }
    }
    return sys_result(fm, rc);
}

int ioc_ldirent(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_dirent>(arg, size);
    return a ? ioctl_ldirent(fm, a) : bad_arg(fm);
}

int ioc_chdir_mt(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_chdir>(arg, size);
    return a ? ioctl_chdir_mt(fm, a) : bad_arg(fm);
}

int ioc_apath(file_mnt* fm, uint32_t, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_apath>(arg, size);
    return a ? ioctl_apath(fm, a) : bad_arg(fm);
}

int ioc_xattr(file_mnt* fm, uint32_t code, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_xattr>(arg, size);
    return a ? ioctl_xattr(fm, code, a) : bad_arg(fm);
}

int ioc_file(file_mnt* fm, uint32_t code, void* arg, size_t size) {
    auto* a = arg_as<vfs_ioc_file>(arg, size);
    return a ? ioctl_file(fm, code, a) : bad_arg(fm);
}

// One row per ioctl code: either a handler of the caller's record, or a
// handler of one rooted path (the record begins with the path). `nofollow`
// marks the path operations that act on a final symbolic link itself;
// `self` those that resolve the path themselves (they make what is missing).
struct ioctl_row {
    uint32_t code;
    ioctl_op op;
    path_op on_path;
    bool nofollow = false;
    bool self = false;
};

constexpr ioctl_row kIoctls[] = {
    {VFS_IOCTL_NONE, ioc_none, nullptr},
    {VFS_IOCTL_STATFS_TOTALS, ioc_statfs, nullptr},
    {VFS_IOCTL_REALPATH, ioc_realpath, nullptr},
    {VFS_IOCTL_PCHDIR, ioc_pchdir, nullptr},
    {VFS_IOCTL_KIND, ioc_kind, nullptr},
    {VFS_IOCTL_STATFS, ioc_statfs, nullptr},
    {VFS_IOCTL_UMASK, ioc_umask, nullptr},
    {VFS_IOCTL_ACCESS, nullptr, path_access},
    {VFS_IOCTL_TOUCH, nullptr, path_touch, false, true},
    {VFS_IOCTL_MKDIR, nullptr, path_mkdir, true},
    {VFS_IOCTL_MKDIR_MODE, nullptr, path_mkdir_mode, true},
    {VFS_IOCTL_MKDIR_TREE, nullptr, path_mkdir_tree, true, true},
    {VFS_IOCTL_MKFIFO, nullptr, path_mkfifo, true},
    {VFS_IOCTL_LINK, ioc_link, nullptr},
    {VFS_IOCTL_SYMLINK, ioc_symlink, nullptr},
    {VFS_IOCTL_RMDIR, nullptr, path_rmdir, true},
    {VFS_IOCTL_REMOVE, nullptr, path_remove, true},
    {VFS_IOCTL_RENAME, ioc_rename, nullptr},
    {VFS_IOCTL_READLINK, nullptr, path_readlink, true},
    {VFS_IOCTL_STAT, nullptr, path_stat},
    {VFS_IOCTL_LSTAT, nullptr, path_lstat, true},
    {VFS_IOCTL_NOP, nullptr, path_nop},
    {VFS_IOCTL_TRUNCATE, nullptr, path_truncate},
    {VFS_IOCTL_CHMOD, nullptr, path_chmod},
    {VFS_IOCTL_LCHMOD, nullptr, path_lchmod, true},
    {VFS_IOCTL_CHOWN, nullptr, path_chown},
    {VFS_IOCTL_LCHOWN, nullptr, path_lchown, true},
    {VFS_IOCTL_UTIMES, nullptr, path_utimes},
    {VFS_IOCTL_LUTIMES, nullptr, path_lutimes, true},
    {VFS_IOCTL_LDIRENT, ioc_ldirent, nullptr},
    {VFS_IOCTL_CHDIR_MT, ioc_chdir_mt, nullptr},
    {VFS_IOCTL_APATH, ioc_apath, nullptr},
    {VFS_IOCTL_GETXATTR, ioc_xattr, nullptr},
    {VFS_IOCTL_SETXATTR, ioc_xattr, nullptr},
    {VFS_IOCTL_DELXATTR, ioc_xattr, nullptr},
    {VFS_IOCTL_LISTXATTR, ioc_xattr, nullptr},
    {VFS_IOCTL_FILE_FD, ioc_file, nullptr},
    {VFS_IOCTL_FILE_SEQ, ioc_file, nullptr},
    {VFS_IOCTL_FILE_DATASYNC, ioc_file, nullptr},
    {VFS_IOCTL_FILE_ALLOC, ioc_file, nullptr},
};

const ioctl_row* find_ioctl(uint32_t code) {
    for (const ioctl_row& r : kIoctls)
        if (r.code == code) return &r;
    return nullptr;
}

// A path operation: resolves the record's first member, then runs the handler.
int ioctl_path(file_mnt* fm, const ioctl_row* r, void* arg, size_t size) {
    // every record of these codes begins with the path (a standard-layout
    // record shares its address with its first member)
    if (!arg || size < sizeof(const char*)) return bad_arg(fm);
    const char* path = *static_cast<const char* const*>(arg);
    if (!path) return sys_result(fm, -EINVAL);
    at_ref at;
    int rc = r->self ? 0 : target_of(fm, path, !r->nofollow, &at);
    if (rc == 0) rc = r->on_path(fm, at, path, arg, size);
    return sys_result(fm, conf_rc(fm, rc));
}

int file_exit() { return 0; }
int file_match(const char*) { return 0; }

int file_umount(void* dmnt) {
    delete static_cast<file_mnt*>(dmnt);
    return 0;
}

int file_getattr(void*, int* out) {
    if (out) *out = 0;
    return 0;
}

void* open_imp(file_mnt* fm, const char* path, int fd_or_err) {
    (void)path;
    if (fd_or_err < 0) {
        REC(fm, conf_rc(fm, fd_or_err));
        return nullptr;
    }
    auto* fo = new file_obj();
    fo->fd = fd_or_err;
    fo->fm = fm;
    return fo;
}

}  // namespace

int vfs_file_init() {
    ZL_LOG(LOG2_VERB, "vfs_loc", "==>\n");
    return 0;
}

void* vfs_file_mount(const char* mstr, uint32_t flags, verr_info* err, vfs_mnt* m) {
    (void)flags;
    std::string buf(STR_URL_BUFF_SIZE, '\0');
    str_url u{};
    if (!mstr || str_url_parse(&u, buf.data(), mstr) != 0 || !u.path || !u.path[0]) {
        VFS_ERR(err, VERR_INVALID_PARAMETER, "%s", "");
        return nullptr;
    }
    auto* fm = new file_mnt();
    fm->err = err;
    fm->mnt = m;
    // the "flags" parameter is accepted and has no effect on local files
    (void)url_get_query_int(mstr, "flags", 0);
    fm->read_timeout_ms = url_get_query_int(mstr, "read_timeout", 15) * 1000;
    fm->write_timeout_ms = url_get_query_int(mstr, "write_timeout", 8) * 1000;
    fm->root = norm(u.path);
    if (fm->root.empty() || fm->root.back() != '/') fm->root.push_back('/');
    if (fm->root != "/") {
        // A root other than "/" confines the mount: every path is resolved
        // beneath its descriptor (a root that is "/" after all confines
        // nothing). One that cannot be opened now is tried again by each
        // operation.
        fm->confine = true;
        if (root_of(fm) >= 0 && fm->real_root == "/") {
            fm->confine = false;
            fm->root_fd.reset();
        }
    }
    char link_dir[4096];
    if (url_get_query(mstr, "mnt_dir", "", link_dir, sizeof link_dir) == 0 && link_dir[0]) m->link_dir = link_dir;
    ZL_LOG(LOG2_DBG, "vfs_loc", "root_dir=[%s]\n", fm->root.c_str());
    return fm;
}

int vfs_file_statfs(void* dmnt, vfs_statfs* out) {
    auto* fm = static_cast<file_mnt*>(dmnt);
    if (!out) return VFS_ERR(fm->err, VERR_INVALID_PARAMETER, "%s", ""), -1;
    return ioctl_statfs(fm, "", out, true);
}

void* vfs_file_open(void* dmnt, const char* path, uint32_t flags) {
    auto* fm = static_cast<file_mnt*>(dmnt);
    at_ref at;
    int rc = target_of(fm, path, true, &at);
    uint32_t of = OS_FILE_NONBLOCK;
    if (flags & VFS_O_READ)
        of |= OS_FILE_READ;
    else if (flags & VFS_O_WRITE)
        of |= OS_FILE_WRITE;
    else if (flags & VFS_O_RDWR)
        of |= OS_FILE_RDWR;
    if (flags & VFS_O_APPEND) of |= OS_FILE_APPEND;
    if (flags & VFS_O_TRUNC) of |= OS_FILE_TRUNC;
    int fd;
    if (flags & VFS_O_CREATE) {
        of |= OS_FILE_CREATE;
        fd = rc == 0 ? open_create(at, of) : rc;
        if (fd < 0 && fd != -EPERM && fd != -EACCES) {
            std::string parent = parent_of(norm(std::string("/") + (path ? path : "")));
            if (!parent.empty() && make_tree(fm, parent, VFS_DIR_MODE, true) == 0 &&
                target_of(fm, path, true, &at) == 0)
                fd = open_create(at, of);
        }
    } else {
        fd = rc == 0 ? os_file_openat(at.dir, at.n(), of | (at.follow ? 0 : OS_FILE_NOFOLLOW), 0) : rc;
    }
    auto* fo = static_cast<file_obj*>(open_imp(fm, path, fd));
    if (fo) {
        fo->read_timeout_ms = fm->read_timeout_ms;
        fo->write_timeout_ms = fm->write_timeout_ms;
    }
    return fo;
}

void* vfs_file_wopen(void* dmnt, const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                     uint32_t attributes) {
    (void)share;
    (void)attributes;
    auto* fm = static_cast<file_mnt*>(dmnt);
    at_ref at;
    int rc = target_of(fm, path, true, &at);
    if (rc != 0) return open_imp(fm, path, rc);
    bool rd = access & VFS_W_GENERIC_READ, wr = access & VFS_W_GENERIC_WRITE;
    uint32_t of = OS_FILE_NONBLOCK | (rd && wr ? OS_FILE_RDWR : wr ? OS_FILE_WRITE : OS_FILE_READ);
    switch (disposition) {
    case VFS_W_CREATE_NEW: of |= OS_FILE_CREATE | OS_FILE_EXCL; break;
    case VFS_W_CREATE_ALWAYS: of |= OS_FILE_CREATE | OS_FILE_TRUNC; break;
    case VFS_W_OPEN_EXISTING: break;
    case VFS_W_OPEN_ALWAYS: of |= OS_FILE_CREATE; break;
    case VFS_W_TRUNCATE_EXISTING: of |= OS_FILE_TRUNC; break;
    default: return open_imp(fm, path, -EINVAL);
    }
    if (!at.follow) of |= OS_FILE_NOFOLLOW;
    int fd = os_file_openat(at.dir, at.n(), of, VFS_FILE_MODE);
    auto* fo = static_cast<file_obj*>(open_imp(fm, path, fd));
    if (fo) fo->read_timeout_ms = fm->read_timeout_ms;
    return fo;
}

void* vfs_file_open2(void* dmnt, const char* path, int oflags, uint32_t mode) {
    auto* fm = static_cast<file_mnt*>(dmnt);
    at_ref at;
    int rc = target_of(fm, path, true, &at);
    if (rc != 0) return open_imp(fm, path, rc);
    return open_imp(fm, path, os_file_openat_host(at.dir, at.n(), oflags, mode, !at.follow));
}

int vfs_file_close(void* dfile) {
    auto* fo = static_cast<file_obj*>(dfile);
    int rc = os_file_close(fo->fd);
    if (rc != 0) REC(fo->fm, rc);
    delete fo;
    return rc == 0 ? 0 : -1;
}

int64_t vfs_file_read(void* dfile, void* buf, size_t len, int64_t off) {
    auto* fo = static_cast<file_obj*>(dfile);
    int64_t n = off == -1 ? os_file_read(fo->fd, buf, len) : os_file_pread(fo->fd, buf, len, off);
    if (n < 0) return REC(fo->fm, n), -1;
    return n;
}

int64_t vfs_file_write(void* dfile, const void* buf, size_t len, int64_t off) {
    auto* fo = static_cast<file_obj*>(dfile);
    int64_t n = off == -1 ? os_file_write(fo->fd, buf, len) : os_file_pwrite(fo->fd, buf, len, off);
    if (n < 0) return REC(fo->fm, n), -1;
    return n;
}

int vfs_file_fsync(void* dfile) {
    auto* fo = static_cast<file_obj*>(dfile);
    int rc = os_file_fsync(fo->fd);
    if (rc != 0) return REC(fo->fm, rc), -1;
    return 0;
}

int64_t vfs_file_lseek(void* dfile, int64_t off, int whence) {
    auto* fo = static_cast<file_obj*>(dfile);
    int64_t r = os_file_lseek(fo->fd, off, whence);
    if (r < 0) return REC(fo->fm, r), -1;
    return r;
}

int vfs_file_fstat(void* dfile, vfs_stat* st) {
    auto* fo = static_cast<file_obj*>(dfile);
    os_file_stat s{};
    int rc = os_file_fstat(fo->fd, &s);
    if (rc != 0) return REC(fo->fm, rc), -1;
    to_vfs_stat(s, st);
    return 0;
}

int vfs_file_ftruncate(void* dfile, int64_t len) {
    auto* fo = static_cast<file_obj*>(dfile);
    int rc = os_file_ftruncate(fo->fd, len);
    if (rc != 0) return REC(fo->fm, rc), -1;
    return 0;
}

int vfs_file_futime(void* dfile, const vfs_timespec times[3]) {
    auto* fo = static_cast<file_obj*>(dfile);
    os_timespec t[2] = {{times[0].sec, times[0].nsec}, {times[1].sec, times[1].nsec}};
    int rc = os_file_futimens(fo->fd, t);
    if (rc != 0) return REC(fo->fm, rc), -1;
    return 0;
}

int vfs_file_flock(void* dfile, int op) {
    auto* fo = static_cast<file_obj*>(dfile);
    int rc = os_file_flock(fo->fd, op);
    if (rc != 0) return REC(fo->fm, rc), -1;
    return 0;
}

void* vfs_file_opendir(void* dmnt, const char* path) {
    auto* fm = static_cast<file_mnt*>(dmnt);
    at_ref at;
    std::string key;
    int rc = target_of(fm, path, true, &at);
    // the listing's key: the text its entries' paths begin with
    if (rc == 0) rc = fm->confine ? rel_of(path, &key) : rooted(fm, path, &key);
    os_dir* d = nullptr;
    if (rc == 0) {
        int fd =
            os_file_openat(at.dir, at.n(), OS_FILE_READ | OS_FILE_DIRECTORY | (at.follow ? 0 : OS_FILE_NOFOLLOW), 0);
        if (fd >= 0)
            d = os_dir_open_fd(fd, &rc);
        else
            rc = fd;
    }
    if (!d) return REC(fm, conf_rc(fm, rc)), nullptr;
    auto* dobj = new dir_obj();
    dobj->d = d;
    dobj->fm = fm;
    dobj->key = std::move(key);
    fm->listings.push_back(dobj);
    return dobj;
}

namespace {

// Before the current batch is dropped or refilled: takes the entries not yet
// claimed away from the helpers and waits until they have left the batch
// (at once for one that was never given this one).
void helper_off(dir_obj* dobj) {
    if (dobj->helpers.empty()) return;
    if (dobj->ahead) dobj->ahead->stop();
    for (auto& h : dobj->helpers) h->wait();
}

// The room of a batch that grew to its largest, kept by the thread that
// closed its listing for the next one it makes: clearing that much memory
// anew for every listing of a large directory took a good part of its time.
thread_local std::unique_ptr<ahead_batch> t_spare_batch;
// Likewise the helpers of the last large listing the thread closed, idle
// until its next one: starting them anew took longer than their lookups
// of a few hundred entries.
thread_local std::vector<std::unique_ptr<stat_helper>> t_spare_helpers;

// Reads the next batch of names; their lookups begin (with the helpers on a
// large batch) and end as readdir hands them out. False when nothing more
// came (the end, or a read failure left in read_rc).
bool read_ahead(dir_obj* dobj) {
    helper_off(dobj);
    if (!dobj->ahead && t_spare_batch) {
        dobj->ahead = std::move(t_spare_batch);
        dobj->ahead->d = dobj->d;
    }
    if (!dobj->ahead) {
        try {
            dobj->ahead = std::make_unique<ahead_batch>(dobj->d);
        } catch (const std::bad_alloc&) {
            dobj->read_rc = -ENOMEM;
            return false;
        }
    }
    ahead_batch& b = *dobj->ahead;
    size_t n = 0;
    const size_t most = dobj->read_once || dobj->want_access ? kAheadMax : kAheadFirst;
    dobj->read_once = true;
    while (n < most) {
        if (n == b.e.size()) {
            try {
                b.grow();
            } catch (const std::bad_alloc&) {
                break;  // the batch is what has room; the next one goes on from there
            }
        }
        ahead_entry& a = b.e[n];
        a.pos = os_dir_tell(dobj->d);
        int rc = os_dir_read(dobj->d, &a.ent);
        if (rc <= 0) {
            dobj->read_rc = rc;
            break;
        }
        b.done[n].store(0, std::memory_order_relaxed);
        n++;
    }
    b.n = n;
    b.want_access = dobj->want_access;
    b.claim.store(0, std::memory_order_relaxed);
    dobj->next = 0;
    if (n == 0) return false;
    // helpers as the batch is large; without them (none could be started)
    // the reader does it all
    size_t want = n >= kSplitMany ? kHelpersMany : n >= kSplitMin ? 1 : 0;
    while (dobj->helpers.size() < want && !t_spare_helpers.empty()) {
        dobj->helpers.push_back(std::move(t_spare_helpers.back()));
        t_spare_helpers.pop_back();
    }
    while (dobj->helpers.size() < want) {
        try {
            dobj->helpers.push_back(std::make_unique<stat_helper>());
        } catch (const std::exception&) {
            break;
        }
    }
    for (size_t i = 0; i < want && i < dobj->helpers.size(); i++) dobj->helpers[i]->start(&b);
    return true;
}

void drop_ahead(dir_obj* dobj) {
    helper_off(dobj);
    if (dobj->ahead) dobj->ahead->n = 0;
    dobj->next = 0;
    dobj->read_rc = 0;
}

// Entries in the current batch not handed out yet.
size_t ahead_left(const dir_obj* dobj) { return dobj->ahead ? dobj->ahead->n - dobj->next : 0; }

}  // namespace

vfs_dirent* vfs_file_readdir(void* ddir) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    dobj->de_set = false;
    for (;;) {
        if (ahead_left(dobj) == 0) {
            // a failure after the last batch is reported once its entries
            // are out
            if (dobj->read_rc < 0) {
                int rc = dobj->read_rc;
                drop_ahead(dobj);
                return REC(dobj->fm, rc), nullptr;
            }
            if (!read_ahead(dobj)) {
                if (dobj->read_rc < 0) continue;
                return nullptr;
            }
        }
        ahead_batch& b = *dobj->ahead;
        b.wait_done(dobj->next);
        const ahead_entry& a = b.e[dobj->next++];
        // an entry removed since it was read is simply no longer listed
        if (a.rc == -ENOENT) continue;
        if (a.rc != 0) return REC(dobj->fm, a.rc), nullptr;
        // one entry per call: only what it shows is written (the record is
        // large, and a listing of many entries would clear it each time)
        vfs_dirent* de = &dobj->de;
        de->st = {};
        to_vfs_stat(a.st, &de->st);
        static_assert(sizeof de->name >= sizeof a.ent.name);
        memcpy(de->name, a.ent.name, strlen(a.ent.name) + 1);
        de->link[0] = '\0';
        if (de->st.type == VFS_TYPE_LINK && os_dir_readlink(dobj->d, a.ent.name, de->link, sizeof de->link) < 0)
            de->link[0] = '\0';
        dobj->de_set = true;
        dobj->de_acc = a.acc;
        dobj->de_acc_known = a.acc_known;
        return de;
    }
}

int vfs_file_seekdir(void* ddir, int64_t pos) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    dobj->de_set = false;
    drop_ahead(dobj);
    int rc = os_dir_seek(dobj->d, pos);
    if (rc != 0) return REC(dobj->fm, rc), -1;
    return 0;
}

int64_t vfs_file_telldir(void* ddir) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    // the stream is ahead of what was handed out: the next entry's place
    if (ahead_left(dobj) > 0) return dobj->ahead->e[dobj->next].pos;
    int64_t r = os_dir_tell(dobj->d);
    if (r < 0) return REC(dobj->fm, r), -1;
    return r;
}

int vfs_file_closedir(void* ddir) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    helper_off(dobj);
    // the helpers have left the batch; they are kept (idle) for the thread's
    // next listing, or end first as their threads looked at the batch
    if (t_spare_helpers.empty()) t_spare_helpers.swap(dobj->helpers);
    dobj->helpers.clear();
    if (dobj->ahead && dobj->ahead->e.size() == kAheadMax) {
        dobj->ahead->n = 0;
        dobj->ahead->d = nullptr;
        dobj->ahead->want_access = false;
        t_spare_batch = std::move(dobj->ahead);
    }
    auto& ls = dobj->fm->listings;
    ls.erase(std::remove(ls.begin(), ls.end(), dobj), ls.end());
    int rc = os_dir_close(dobj->d);
    if (rc != 0) REC(dobj->fm, rc);
    delete dobj;
    return rc == 0 ? 0 : -1;
}

int vfs_file_ioctl(void* dmnt, uint32_t code, void* arg, size_t size) {
    auto* fm = static_cast<file_mnt*>(dmnt);
    const ioctl_row* r = find_ioctl(code);
    if (!r) return bad_arg(fm);
    return r->on_path ? ioctl_path(fm, r, arg, size) : r->op(fm, code, arg, size);
}

const vfs_drv g_vfs_file_drv = {
    1,
    "file",
    vfs_file_init,
    file_exit,
    file_match,
    vfs_file_mount,
    file_umount,
    vfs_file_statfs,
    file_getattr,
    vfs_file_open,
    vfs_file_wopen,
    vfs_file_open2,
    vfs_file_close,
    vfs_file_read,
    vfs_file_write,
    vfs_file_fsync,
    vfs_file_lseek,
    vfs_file_fstat,
    vfs_file_ftruncate,
    vfs_file_futime,
    vfs_file_flock,
    vfs_file_opendir,
    vfs_file_readdir,
    vfs_file_seekdir,
    vfs_file_telldir,
    vfs_file_closedir,
    vfs_file_ioctl,
};
