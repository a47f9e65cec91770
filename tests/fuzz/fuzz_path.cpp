// Path resolution of an FTP session against a confined root: client paths
// joined with a current directory, as the commands do, then looked up
// through the session's mount.
//
// The served tree is made once per process: a root with directories, a
// file and links (inside, up and out of it, absolute, looping), beside a
// directory outside it and a sibling whose name the root's is a prefix of.
// Every object the mount may reach is known by its device and inode; a
// lookup that reaches anything else left the root.
//
// Input: pieces separated by NUL bytes. The first byte chooses the mode:
// even, the pieces before the last are CWD arguments applied one after the
// other from "/", as a client's commands would; odd, the first piece is
// taken as the current directory itself (behind a "/", like every current
// directory). The last piece is the path resolved.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_quiet.h"
#include "libftpd/ftpd_path.h"
#include "libftpd/ftpd_session.h"
#include "libpal/comm/verr.h"
#include "libvfs/vfs.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b = {}) {
    fprintf(stderr, "fuzz_path: %s [%.*s] [%.*s]\n", what, static_cast<int>(a.size()), a.data(),
            static_cast<int>(b.size()), b.data());
    abort();
}

struct tree {
    std::string base;
    std::string root;
    std::set<std::pair<uint64_t, uint64_t>> inside;  // (device, inode) of everything in the root
};

void must(bool ok, const char* what) {
    if (!ok) {
        perror(what);
        exit(1);
    }
}

void note_inside(tree* t, const std::string& host) {
    struct stat st {};
    if (lstat(host.c_str(), &st) == 0) t->inside.emplace(st.st_dev, st.st_ino);
}

tree* make_tree() {
    auto* t = new tree;
    char tmpl[] = "/tmp/zlfuzzpath.XXXXXX";
    must(mkdtemp(tmpl) != nullptr, "mkdtemp");
    char canon[4096];
    must(realpath(tmpl, canon) != nullptr, "realpath");
    t->base = canon;
    t->root = t->base + "/root";
    const std::string r = t->root;
    for (const std::string& d : {r, r + "/a", r + "/a/b", r + "/pub", r + "/sp ace", t->base + "/outside",
                                 t->base + "/rootx"})
        must(mkdir(d.c_str(), 0755) == 0, "mkdir");
    for (const std::string& f : {r + "/a/file", r + "/pub/readme", t->base + "/outside/secret",
                                 t->base + "/rootx/x", t->base + "/top"}) {
        FILE* fp = fopen(f.c_str(), "w");
        must(fp != nullptr, "fopen");
        fclose(fp);
    }
    const std::pair<std::string, std::string> links[] = {
        {"a", r + "/in"},                          // a sibling inside
        {"../outside", r + "/up"},                 // out through ".."
        {"../../outside/secret", r + "/a/deep"},   // out from below
        {t->base + "/outside", r + "/abs_out"},
        {r + "/pub", r + "/abs_in"},               // absolute, but inside
        {"/", r + "/slash"},
        {"../rootx", r + "/prefix"},
        {"loop", r + "/loop"},
        {"b/..", r + "/a/back"},
        {"missing", r + "/dangling"},
    };
    for (const auto& [target, name] : links) must(symlink(target.c_str(), name.c_str()) == 0, "symlink");
    for (const std::string& p : {r, r + "/a", r + "/a/b", r + "/pub", r + "/sp ace", r + "/a/file",
                                 r + "/pub/readme", r + "/in", r + "/up", r + "/a/deep", r + "/abs_out",
                                 r + "/abs_in", r + "/slash", r + "/prefix", r + "/loop", r + "/a/back",
                                 r + "/dangling"})
        note_inside(t, p);
    return t;
}

struct state {
    tree* t = nullptr;
    std::unique_ptr<ftp_session> ctx;
};

state& the_state() {
    static state* s = [] {
        auto* st = new state;
        fuzz_quiet_log();
        st->t = make_tree();
        st->ctx = std::make_unique<ftp_session>();
        verr_info err{};
        st->ctx->mount = vfs_mount(st->t->root.c_str(), &err);
        must(st->ctx->mount != nullptr, "vfs_mount");
        static std::string base = st->t->base;
        atexit([] { std::filesystem::remove_all(base); });
        return st;
    }();
    return *s;
}

// The depth a mount path's ".." parts reach, read as the mount does: a
// leading "file://" dropped, '\\' as '/', "." and empty parts ignored.
// Negative: the text climbs above the root.
int lowest_depth(std::string_view p) {
    if (p.substr(0, 7) == "file://") p.remove_prefix(7);
    int depth = 0, low = 0;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = i;
        while (j < p.size() && p[j] != '/' && p[j] != '\\') j++;
        std::string_view c = p.substr(i, j - i);
        if (c == "..")
            low = std::min(low, --depth);
        else if (!c.empty() && c != ".")
            depth++;
        i = j + 1;
    }
    return low;
}

// What the mount finds at `path`, followed and not: found only inside.
void check_lookup(state& s, const char* path, std::string_view why) {
    if (*path == '\0') return;
    vfs_stat st{};
    for (bool follow : {true, false}) {
        const int rc = follow ? vfs_stat_path(s.ctx->mount, path, &st) : vfs_lstat_path(s.ctx->mount, path, &st);
        if (rc != 0) continue;
        if (s.t->inside.count({st.dev, st.ino}) == 0) fail("reached outside the root", path, why);
        if (lowest_depth(path) < 0) fail("a path above the root was looked up", path, why);
    }
}

std::string apath(state& s, const char* cdir, const char* path) {
    char out[FTP_PATH_SIZE];
    if (vfs_get_apath(s.ctx->mount, cdir, path, out, sizeof out) != 0) return {};
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    state& s = the_state();
    ftp_session* ctx = s.ctx.get();
    const bool raw_cdir = (data[0] & 1) != 0;
    std::vector<std::string> pieces;
    pieces.emplace_back();
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }
    const std::string path = pieces.back();
    pieces.pop_back();

    strcpy(ctx->cdir, "/");
    if (raw_cdir) {
        const std::string c = "/" + (pieces.empty() ? std::string() : pieces[0]);
        if (c.size() >= sizeof ctx->cdir) return 0;
        memcpy(ctx->cdir, c.c_str(), c.size() + 1);
    } else {
        for (const std::string& arg : pieces) {
            std::string before = ctx->cdir;
            if (vfs_chdir_mt(ctx->mount, ctx->cdir, sizeof ctx->cdir, arg.c_str()) != 0) {
                if (before != ctx->cdir) fail("a failed CWD changed the directory", before, arg);
                continue;
            }
            // where CWD went is a directory inside the root, found again
            if (ctx->cdir[0] != '/') fail("CWD left a relative directory", ctx->cdir, arg);
            if (lowest_depth(ctx->cdir) < 0) fail("CWD went above the root", ctx->cdir, arg);
            vfs_stat st{};
            if (vfs_stat_path(ctx->mount, ctx->cdir, &st) != 0) fail(vfs_errstr(ctx->mount), ctx->cdir, arg);
            if (st.type != VFS_TYPE_DIR) fail("CWD went to what is no directory", ctx->cdir, arg);
            if (s.t->inside.count({st.dev, st.ino}) == 0) fail("CWD went outside the root", ctx->cdir, arg);
        }
    }
    if (raw_cdir) check_lookup(s, ctx->cdir, "current directory");

    const std::string cdir = ctx->cdir;
    const char* got = ftp_get_apath(ctx, path.c_str());
    const std::string res = got;
    if (ftp_path_is_abs(path.c_str())) {
        // taken as it is, or refused whole when too long
        if (got != path.c_str() && !(res.empty() && path.size() >= sizeof ctx->apath))
            fail("an absolute path was changed", path, res);
    } else if (!res.empty()) {
        if (res[0] != '/') fail("a joined path is not absolute", cdir, path);
        if (res.size() >= sizeof ctx->apath) fail("a joined path outgrew its buffer", cdir, path);
        // a joined result is final: joined again from anywhere it stays
        if (apath(s, "/pub", res.c_str()) != res) fail("a joined path changed when resolved again", cdir, path);
    }
    if (!res.empty()) {
        // the mount's own reading of the path settles at once
        const std::string once = apath(s, "/", res.c_str());
        if (!once.empty() && apath(s, "/a", once.c_str()) != once) fail("resolution is not stable", res, once);
        check_lookup(s, res.c_str(), path);
    }
    return 0;
}
