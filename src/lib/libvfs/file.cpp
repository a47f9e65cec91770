// The local file driver ("file"): host files and directories under a root.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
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
#include "libnet/net.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_socket.h"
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

// The lookup of one entry: its lstat result (rc 0, or a negated system
// error number) and, when asked, the access bits (4, 2, 1) the process has
// on it, with which of them were looked up.
struct look_result {
    int rc;
    os_file_stat st;
    uint8_t acc;
    uint8_t acc_known;
};

// One entry read ahead of a listing: the name, its place in the stream,
// and its lookup. `tag` (written and read through std::atomic_ref: the
// entries are plain records, so that the room needs no clearing when it is
// made) is the entry's number in the ring times 8 and its state (ahead_state):
// a lookup that outlasts its entry finds a tag that is no longer its own.
struct ahead_entry {
    os_dir_entry ent;
    int64_t pos;
    look_result res;
    uint64_t tag;
};

// Published, then either claimed (by a helper, which copies the name and
// looks it up from its copy), writing (its results) and done, or taken
// over by the reader, which looks the entry up itself.
enum ahead_state : uint64_t { kPublished, kClaimed, kCopied, kWriting, kDone, kTaken };
constexpr uint64_t ahead_tag(size_t i, ahead_state s) { return static_cast<uint64_t>(i) << 3 | s; }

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

// Entries are read ahead into a ring of up to kAheadMax; once kSplitMin
// names were read, a second thread takes part in the lookups (lstat, and
// the access tests once a listing's entries were asked for them), from
// kSplitMany names on kHelpersMany threads beside the reader. The reader
// goes on reading names while the helpers look up the ones before: the
// host's directory reads are a good part of a large listing's time, and
// the lookups of the rest do not wait for them. Until access tests were
// asked or its first kAheadFirst entries are out, a listing reads no more
// than those, so that a listing that asks for access tests (of its first
// entry but "." and "..") has most of its entries looked up with them.
// The ring's room comes in pieces that are never moved, kAheadFirst
// entries and then as many again as the room holds each time the names
// fill it, so that listing a small directory does not make room for a
// thousand entries (about 700 KiB); it wraps round only at its full size.
constexpr size_t kAheadMax = 1024;
constexpr size_t kAheadFirst = 16;
constexpr size_t kPieces = 7;  // 16, 16, 32, ... 512: kAheadMax in all
static_assert(kAheadFirst << (kPieces - 1) == kAheadMax);
constexpr size_t kSplitMin = 32;
constexpr size_t kSplitMany = 256;
constexpr size_t kHelpersMany = 3;
// The reader makes the names it read known to the helpers this many at a
// time, and reads up to kAheadLow names before it hands the next entry out.
constexpr size_t kPublish = 8;
constexpr size_t kAheadLow = 256;
static_assert(kSplitMin % kPublish == 0 && kSplitMany % kPublish == 0);
// A helper that found nothing to look up for this long leaves the ring
// (the reader calls it back once it has added names).
constexpr auto kHelperIdle = std::chrono::microseconds(200);

// Where entry slot i of the ring is: its piece and its place in it.
constexpr size_t piece_of(size_t i) { return i < kAheadFirst ? 0 : std::bit_width(i / kAheadFirst); }
constexpr size_t piece_start(size_t p) { return p == 0 ? 0 : kAheadFirst << (p - 1); }
constexpr size_t piece_size(size_t p) { return p == 0 ? kAheadFirst : kAheadFirst << (p - 1); }
static_assert(piece_of(15) == 0 && piece_of(16) == 1 && piece_of(31) == 1 && piece_of(32) == 2 &&
              piece_of(kAheadMax - 1) == kPieces - 1 && piece_start(kPieces - 1) + piece_size(kPieces - 1) == kAheadMax);

// Spins a little on a flag another processor is about to set; a helper
// (yield) gives its processor away after a while.
inline void spin_pause(unsigned* spins, bool yield = true) {
    if (++*spins > 64 && yield) {
        std::this_thread::yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
// The reader looks up an entry itself when a helper's lookup of it has
// not ended after this long: the helper's thread is waiting for a
// processor, on a busy host for milliseconds.
constexpr auto kTakeOver = std::chrono::microseconds(10);

// The entries read ahead of a listing, and who looks each one up. Entries
// are numbered in the order they were read; the reader adds names at
// `tail` and hands entries out at `head`, in order, as soon as they are
// looked up; the reader and the helpers claim the next published entry
// not yet claimed. So on a large directory (where a listing is mostly
// these calls) the lookups run on several processors, beside the reader's
// own reading of names and its caller's work on the entries.
struct ahead_ring {
    std::unique_ptr<ahead_entry[]> pieces[kPieces];
    size_t room = 0;  // entries in the pieces made so far
    // The descriptor the lookups start from: the stream's own until the
    // helpers begin, then the ring's own descriptor of the directory
    // (OS_FILE_PATH, in own_fd), as a helper may still be inside a lookup
    // when the listing is closed (its thread waiting for a processor): the
    // ring, with that descriptor, lasts until the last helper has left it.
    // Without one (it could not be opened) no helper takes part.
    int look_fd = -1;
    os_file_guard own_fd;
    bool own_tried = false;
    // the reader's own: the next entry to hand out, the next to read
    size_t head = 0;
    size_t tail = 0;
    // the access tests are made with each lookup (as the reader last said)
    std::atomic<bool> want_access{false};
    // entries the helpers may look up, and whether more may come; apart
    // from the claims, which every lookup changes
    alignas(64) std::atomic<size_t> avail{0};
    std::atomic<bool> open{true};
    alignas(64) std::atomic<size_t> claim{0};  // the next entry to look up

    ahead_ring() { grow(); }

    ahead_entry& at(size_t i) {
        const size_t slot = i % kAheadMax;
        const size_t p = piece_of(slot);
        return pieces[p][slot - piece_start(p)];
    }
    static std::atomic_ref<uint64_t> tag_of(ahead_entry& a) { return std::atomic_ref<uint64_t>(a.tag); }

    // One more piece of room (none past kAheadMax); the pieces made keep
    // their places, so the helpers go on meanwhile. Throws std::bad_alloc,
    // and then leaves the ring as it was.
    void grow() {
        if (room >= kAheadMax) return;
        const size_t p = piece_of(room);
        pieces[p].reset(new ahead_entry[piece_size(p)]);  // left unwritten: filled as names come
        room += piece_size(p);
    }

    // Looks up the next unclaimed entry: 1 when it did, 0 when none is
    // ready while more may come, -1 when none is left.
    int work_one() {
        size_t i = claim.load(std::memory_order_relaxed);
        for (;;) {
            if (i >= avail.load(std::memory_order_acquire)) {
                if (open.load(std::memory_order_acquire)) return 0;
                // the last names may have come just before the end
                if (i >= avail.load(std::memory_order_acquire)) return -1;
                i = claim.load(std::memory_order_relaxed);
                continue;
            }
            if (claim.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) break;
        }
        // the entry's slot is read and written only while its tag says it
        // is this one's: once the reader took it over, it may hold a later
        // entry at any moment
        ahead_entry& a = at(i);
        uint64_t t = ahead_tag(i, kPublished);
        if (!tag_of(a).compare_exchange_strong(t, ahead_tag(i, kClaimed), std::memory_order_acquire)) return 1;
        char name[sizeof a.ent.name];
        memcpy(name, a.ent.name, strlen(a.ent.name) + 1);
        tag_of(a).store(ahead_tag(i, kCopied), std::memory_order_release);
        look_result res;
        look_up(look_fd, name, want_access.load(std::memory_order_relaxed), &res);
        t = ahead_tag(i, kCopied);
        if (tag_of(a).compare_exchange_strong(t, ahead_tag(i, kWriting), std::memory_order_acquire)) {
            a.res = res;
            tag_of(a).store(ahead_tag(i, kDone), std::memory_order_release);
        }
        return 1;
    }
    // The lookup of one name in the directory dir into *out.
    static void look_up(int dir, const char* name, bool with_access, look_result* out) {
        out->rc = os_file_fstatat(dir, name, &out->st, false);
        out->acc = 0;
        out->acc_known = 0;
        if (with_access && out->rc == 0 && !os_mode_is_link(out->st.mode))
            out->acc = access_bits(dir, name, os_mode_is_dir(out->st.mode), &out->acc_known);
    }
    // No more entries are claimed, none will come (the ring is dropped or
    // begins anew).
    void stop() {
        open.store(false, std::memory_order_release);
        claim.store(SIZE_MAX / 2, std::memory_order_relaxed);
    }
    // Empty and open again, numbered from 0; only while no helper is in it.
    void restart() {
        head = tail = 0;
        avail.store(0, std::memory_order_relaxed);
        claim.store(0, std::memory_order_relaxed);
        open.store(true, std::memory_order_relaxed);
    }
};

// A helper thread of a large directory listing: it works on the ring it is
// given while there is something to look up, then waits to be given one.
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

    // Only while the helper is idle.
    void start(std::shared_ptr<ahead_ring> r) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            job_ = std::move(r);
            busy_.store(true, std::memory_order_relaxed);
        }
        cv_.notify_all();
    }
    // The helper holds no ring.
    bool idle() const { return !busy_.load(std::memory_order_acquire); }
    // Returns once the helper has left the ring it was given (a stopped
    // one it leaves within microseconds, unless its thread waits for a
    // processor).
    void wait() {
        for (unsigned spins = 0; spins < 256 && !idle();) spin_pause(&spins);
        if (idle()) return;
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return idle(); });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return quit_ || job_; });
            if (quit_) return;
            std::shared_ptr<ahead_ring> r = std::move(job_);
            lk.unlock();
            work(r.get());
            r.reset();  // the last one out frees a ring its listing left
            lk.lock();
            busy_.store(false, std::memory_order_release);
            cv_.notify_all();
        }
    }
    static void work(ahead_ring* r) {
        unsigned spins = 0;
        std::chrono::steady_clock::time_point since{};
        for (int got; (got = r->work_one()) >= 0;) {
            if (got > 0) {
                spins = 0;
                continue;
            }
            // the reader has not added names yet
            if (spins == 0) since = std::chrono::steady_clock::now();
            spin_pause(&spins);
            if (spins % 64 == 0 && std::chrono::steady_clock::now() - since > kHelperIdle) return;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<ahead_ring> job_;
    std::atomic<bool> busy_{false};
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
    // Access tests were asked of this listing's entries: the lookups to
    // come make them too, on the helpers' processors as well.
    mutable bool want_access = false;
    std::shared_ptr<ahead_ring> ahead;  // made with the first read (helpers share it)
    bool at_end = false;                // the stream gave its last name, or failed (read_rc)
    int read_rc = 0;                    // a read failure after the entries read ahead (negated errno)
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
        // an absolute link inside the root, a link through /proc, a sandbox
        // that refuses the call, or a ".." step that renames elsewhere on
        // the host kept failing (-EAGAIN after the retries): the walk
        // decides, and it takes ".." itself
        if (fd != -ENOSYS && fd != -EXDEV && fd != -ELOOP && fd != -EPERM && fd != -EAGAIN) return fd;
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

// The host record as it is, and the type its mode bits give.
void to_vfs_stat(const os_file_stat& s, vfs_stat* st) {
    static_cast<os_file_stat&>(*st) = s;
    if (os_mode_is_link(s.mode))
        st->type = VFS_TYPE_LINK;
    else if (os_mode_is_dir(s.mode))
        st->type = VFS_TYPE_DIR;
    else
        st->type = VFS_TYPE_FILE;
}

os_timespec now_or(const vfs_timespec& t) {
    if (t.sec != 0 || t.nsec != 0) return t;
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
    // an exclusive create asked for by the caller stops here
    if (fd != -EEXIST || (of & OS_FILE_EXCL) != 0) return fd;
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
    *out = fi;
    if (description) out->namemax = 255;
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
        // lookup, and asked of the listing's next lookups when not yet
        const uint32_t want = a->mode & 7u;
        if (l->de_acc_known == 0) {
            // not tested with its lookup: once for every right asked of it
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
        of |= OS_FILE_CREATE | ((flags & VFS_O_EXCL) != 0 ? OS_FILE_EXCL : 0);
        fd = rc == 0 ? open_create(at, of) : rc;
        if (fd < 0 && fd != -EPERM && fd != -EACCES && fd != -EEXIST && (flags & VFS_O_NOPARENTS) == 0) {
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
    int rc = os_file_futimens(fo->fd, times);  // access and modification
    if (rc != 0) return REC(fo->fm, rc), -1;
    return 0;
}

int vfs_file_flock(void* dfile, int op) {
    auto* fo = static_cast<file_obj*>(dfile);
    int rc = os_file_flock(fo->fd, op);
    if (rc != 0) return REC(fo->fm, rc), -1;
    return 0;
}

int64_t vfs_file_send(void* dfile, net* out, int64_t off, size_t len, uint32_t flags, int32_t* end) {
    auto* fo = static_cast<file_obj*>(dfile);
    // only a plain socket takes the file's pages as they are
    const int64_t sock = net_sock(out);
    if (sock == 0 || net_transport_of(out) != &net_transport_plain) return 0;
    const int to = os_socket_fd(sock);
    int64_t pos = off;
    size_t done = 0;
    int64_t since = os_get_mono_ms();
    *end = VFS_SEND_DONE;
    while (done < len) {
        int64_t n = os_file_sendfile(to, fo->fd, &pos, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            since = os_get_mono_ms();
            continue;
        }
        if (n == 0) {
            *end = VFS_SEND_EOF;
            break;
        }
        if (n != -EAGAIN && n != -EINTR) {
            char text[128];
            ZL_LOG(LOG2_DBG, "vfs_loc", "sendfile error [%d] [%s]", static_cast<int>(-n),
                   os_errno_str(static_cast<int>(-n), text, sizeof text));
            REC(fo->fm, n);
            *end = VFS_SEND_WRITE_ERR;
            break;
        }
        if (flags & VFS_SEND_NOWAIT) {
            *end = VFS_SEND_FULL;
            break;
        }
        if (net_wait_write(out, since) != 1) {
            *end = VFS_SEND_WRITE_ERR;
            break;
        }
    }
    return static_cast<int64_t>(done);
}

int vfs_file_reserve(void* dfile, int64_t off, int64_t len) {
    auto* fo = static_cast<file_obj*>(dfile);
    int rc = os_file_reserve(fo->fd, off, len);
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

// Before the ring begins anew: takes the entries not yet claimed away from
// the helpers and waits until they have left it.
void helper_off(dir_obj* dobj) {
    if (dobj->ahead) dobj->ahead->stop();
    for (auto& h : dobj->helpers) h->wait();
}

// The room of a ring that grew to its largest, kept by the thread that
// closed its listing for the next one it makes: clearing that much memory
// anew for every listing of a large directory took a good part of its time.
thread_local std::shared_ptr<ahead_ring> t_spare_ring;
// Likewise the helpers of the last large listing the thread closed, idle
// until its next one: starting them anew took longer than their lookups
// of a few hundred entries.
thread_local std::vector<std::unique_ptr<stat_helper>> t_spare_helpers;

// Makes sure the helpers of a ring with `names` names are at work: one
// from kSplitMin names on, kHelpersMany from kSplitMany on, each (again)
// once it is idle while names wait. Without them (none could be started)
// the reader does it all.
void helpers_on(dir_obj* dobj, size_t names) {
    const size_t want = names >= kSplitMany ? kHelpersMany : names >= kSplitMin ? 1 : 0;
    if (want == 0) return;
    ahead_ring& r = *dobj->ahead;
    if (!r.own_tried) {
        // "." of the open directory is the directory itself
        r.own_tried = true;
        int fd = os_file_openat(os_dir_fd(dobj->d), ".", OS_FILE_PATH | OS_FILE_DIRECTORY, 0);
        if (fd >= 0) {
            r.own_fd.reset(fd);
            r.look_fd = fd;
        }
    }
    if (r.own_fd.get() < 0) return;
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
    for (size_t i = 0; i < want && i < dobj->helpers.size(); i++)
        if (dobj->helpers[i]->idle()) dobj->helpers[i]->start(dobj->ahead);
}

// Whether the ring has a slot for the next name: it grows before it would
// wrap round short of its full size; a ring that cannot grow takes names
// again once it is empty, numbered anew.
bool ring_room(dir_obj* dobj) {
    ahead_ring& r = *dobj->ahead;
    if (r.room < kAheadMax && r.tail >= r.room) {
        try {
            r.grow();
        } catch (const std::bad_alloc&) {
            if (r.head != r.tail) return false;
            helper_off(dobj);
            r.restart();
        }
    }
    return r.tail - r.head < r.room;
}

// Reads up to `most` names into the ring (fewer at its end, when it is
// full, or before access tests were asked: see kAheadFirst) and makes them
// known to the helpers. False when none could be read.
bool ring_read(dir_obj* dobj, size_t most) {
    ahead_ring& r = *dobj->ahead;
    if (dobj->at_end) return false;
    const size_t from = r.tail;
    if (r.want_access.load(std::memory_order_relaxed) != dobj->want_access)
        r.want_access.store(dobj->want_access, std::memory_order_relaxed);
    while (r.tail - from < most && !dobj->at_end) {
        if (!dobj->want_access && r.tail >= kAheadFirst && r.head < kAheadFirst) break;
        if (!ring_room(dobj)) break;
        ahead_entry& a = r.at(r.tail);
        a.pos = os_dir_tell(dobj->d);
        int rc = os_dir_read(dobj->d, &a.ent);
        if (rc <= 0) {
            dobj->read_rc = rc;
            dobj->at_end = true;
            break;
        }
        ahead_ring::tag_of(a).store(ahead_tag(r.tail, kPublished), std::memory_order_relaxed);
        if (++r.tail % kPublish == 0) {
            r.avail.store(r.tail, std::memory_order_release);
            helpers_on(dobj, r.tail);
        }
    }
    if (r.tail == from && !dobj->at_end) return false;
    r.avail.store(r.tail, std::memory_order_release);
    if (dobj->at_end) r.open.store(false, std::memory_order_release);
    return r.tail != from;
}

// The ring, made (or taken from the thread's spare) with the first read.
bool ring_ready(dir_obj* dobj) {
    if (dobj->ahead) return true;
    if (t_spare_ring) {
        dobj->ahead = std::move(t_spare_ring);
    } else {
        try {
            dobj->ahead = std::make_shared<ahead_ring>();
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    dobj->ahead->look_fd = os_dir_fd(dobj->d);
    return true;
}

// Entries read ahead and not handed out yet.
size_t ahead_left(const dir_obj* dobj) { return dobj->ahead ? dobj->ahead->tail - dobj->ahead->head : 0; }

// Waits for the lookup of the next entry to hand out: meanwhile reads more
// names, or looks up entries itself; takes the entry over when a helper's
// lookup of it does not end (kTakeOver). The entry's results, or those of
// the reader's own lookup in *mine.
const look_result* next_done(dir_obj* dobj, look_result* mine) {
    ahead_ring& r = *dobj->ahead;
    const size_t i = r.head;
    ahead_entry& a = r.at(i);
    std::atomic_ref<uint64_t> tag = ahead_ring::tag_of(a);
    unsigned spins = 0;
    std::chrono::steady_clock::time_point since{};
    for (;;) {
        uint64_t t = tag.load(std::memory_order_acquire);
        if (t == ahead_tag(i, kDone)) return &a.res;
        if (ring_read(dobj, kPublish) || r.work_one() > 0) {
            spins = 0;
            continue;
        }
        if (spins == 0) since = std::chrono::steady_clock::now();
        // a helper within its few steps that cannot be taken over (it
        // copies the name or its results) is let run after a while
        spin_pause(&spins, spins > 4096);
        if (spins % 64 != 0 || std::chrono::steady_clock::now() - since <= kTakeOver) continue;
        // a helper that has not begun with the entry, or looks it up from
        // its own copy of the name, leaves it to the reader
        if ((t == ahead_tag(i, kPublished) || t == ahead_tag(i, kCopied)) &&
            tag.compare_exchange_strong(t, ahead_tag(i, kTaken), std::memory_order_acquire)) {
            ahead_ring::look_up(r.look_fd, a.ent.name, dobj->want_access, mine);
            return mine;
        }
    }
}

}  // namespace

vfs_dirent* vfs_file_readdir(void* ddir) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    dobj->de_set = false;
    if (!ring_ready(dobj)) return REC(dobj->fm, -ENOMEM), nullptr;
    ahead_ring& r = *dobj->ahead;
    for (;;) {
        // names ahead as far as the ring goes: the helpers never run short
        (void)ring_read(dobj, kAheadLow);
        while (r.head == r.tail) {
            if (dobj->at_end) {
                // a failure after the last name read is reported once the
                // entries before it are out
                if (dobj->read_rc < 0) {
                    int rc = dobj->read_rc;
                    dobj->read_rc = 0;
                    return REC(dobj->fm, rc), nullptr;
                }
                return nullptr;
            }
            // an empty ring always has room: nothing read means a failure
            if (!ring_read(dobj, kAheadLow) && !dobj->at_end) {
                dobj->at_end = true;
                dobj->read_rc = -ENOMEM;
            }
        }
        look_result mine;
        const look_result& a = *next_done(dobj, &mine);
        const char* name = r.at(r.head).ent.name;
        r.head++;
        // an entry removed since it was read is simply no longer listed
        if (a.rc == -ENOENT) continue;
        if (a.rc != 0) return REC(dobj->fm, a.rc), nullptr;
        // one entry per call: only what it shows is written (the record is
        // large, and a listing of many entries would clear it each time)
        vfs_dirent* de = &dobj->de;
        de->st = {};
        to_vfs_stat(a.st, &de->st);
        static_assert(sizeof de->name >= sizeof(os_dir_entry::name));
        memcpy(de->name, name, strlen(name) + 1);
        de->link[0] = '\0';
        if (de->st.type == VFS_TYPE_LINK && os_dir_readlink(dobj->d, de->name, de->link, sizeof de->link) < 0)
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
    helper_off(dobj);
    if (dobj->ahead) dobj->ahead->restart();
    dobj->at_end = false;
    dobj->read_rc = 0;
    int rc = os_dir_seek(dobj->d, pos);
    if (rc != 0) return REC(dobj->fm, rc), -1;
    return 0;
}

int64_t vfs_file_telldir(void* ddir) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    // the stream is ahead of what was handed out: the next entry's place
    if (ahead_left(dobj) > 0) return dobj->ahead->at(dobj->ahead->head).pos;
    int64_t r = os_dir_tell(dobj->d);
    if (r < 0) return REC(dobj->fm, r), -1;
    return r;
}

int vfs_file_closedir(void* ddir) {
    auto* dobj = static_cast<dir_obj*>(ddir);
    if (dobj->ahead) {
        // helpers leave a stopped ring at once; one whose thread waits for
        // a processor is not waited for: the ring lasts until it has left
        dobj->ahead->stop();
        bool left = true;
        for (auto& h : dobj->helpers) {
            for (unsigned spins = 0; spins < 256 && !h->idle();) spin_pause(&spins, false);
            left = left && h->idle();
        }
        if (left && dobj->ahead->room == kAheadMax && !t_spare_ring) {
            dobj->ahead->restart();
            dobj->ahead->own_fd.reset();
            dobj->ahead->own_tried = false;
            dobj->ahead->look_fd = -1;
            dobj->ahead->want_access.store(false, std::memory_order_relaxed);
            t_spare_ring = std::move(dobj->ahead);
        }
        dobj->ahead.reset();
    }
    // the helpers are kept for the thread's next listing (one still in a
    // ring takes part again once it has left it), or end first as their
    // threads looked at the ring
    if (t_spare_helpers.empty()) t_spare_helpers.swap(dobj->helpers);
    dobj->helpers.clear();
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
    vfs_file_send,
    vfs_file_reserve,
};
