// Local file driver on a scratch directory: files, directories, links, path
// rules, modes of what it creates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "libnet/net.h"
#include "libpal/os/os_socket.h"

#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libvfs/vfs.h"
#include "vfs_fixture.h"

using namespace vfstest;

namespace {

using LocalDriver = HostMount;

// Writes 11 bytes in two calls, cuts the file to 8, then reads it back through a second handle.
// What is left is "hello wo", and the sizes and texts below all follow from that.
TEST_F(LocalDriver, FileReadWriteSeekStatTruncate) {
    vfs_fh* w = vfs_open(m_, p("f").c_str(), VFS_O_WRITE | VFS_O_CREATE | VFS_O_APPEND);
    ASSERT_NE(w, nullptr) << vfs_errstr(m_);
    EXPECT_EQ(vfs_write(w, "hello ", 6), 6);
    EXPECT_EQ(vfs_write(w, "world", 5), 5);
    EXPECT_EQ(vfs_ftruncate(w, 8), 0);
    vfs_stat st{};
    ASSERT_EQ(vfs_fstat(w, &st), 0);
    EXPECT_EQ(st.type, VFS_TYPE_FILE);
    EXPECT_EQ(st.size, 8);
    EXPECT_EQ(vfs_close(w), 0);

    vfs_fh* r = vfs_open(m_, p("f").c_str(), VFS_O_READ | VFS_O_CARRY);
    ASSERT_NE(r, nullptr);
    char buf[16] = {};
    // Offset -1 in vfs_pread reads from the handle's own position, so the seek to 6 in an 8-byte
    // file leaves 2 bytes, "wo". An explicit offset of 0 then returns the whole file whatever the
    // position was. Asking for 16 bytes and getting fewer is a short read at the end of the file,
    // not an error.
    EXPECT_EQ(vfs_lseek(r, 6, VFS_SEEK_SET), 6);
    EXPECT_EQ(vfs_pread(r, buf, sizeof buf, -1), 2);
    EXPECT_EQ(std::string(buf, 2), "wo");
    EXPECT_EQ(vfs_pread(r, buf, sizeof buf, 0), 8);
    EXPECT_EQ(std::string(buf, 8), "hello wo");
    // a read-only file refuses writes with the host's reason
    EXPECT_EQ(vfs_write(r, "x", 1), -1);
    // The expected code is derived from EBADF through os_verr_get, so the test does not fix a
    // number for it. The error is asked of the file handle here; calls that yield no handle are
    // asked about through the mount.
    EXPECT_EQ(vfs_errno(r, nullptr), os_verr_get(EBADF));
    EXPECT_EQ(vfs_close(r), 0);
}

TEST_F(LocalDriver, OpenFailureNamesTheHostError) {
    EXPECT_EQ(vfs_open(m_, p("missing").c_str(), VFS_O_READ), nullptr);
    int eno = 0;
    // One call answers in two forms: the return value is the library's own code and the out
    // parameter is the host's errno. A caller that does not need the errno passes a null pointer,
    // as other tests here do.
    EXPECT_EQ(vfs_errno(m_, &eno), VERR_FILE_NOT_FOUND);
    EXPECT_EQ(eno, ENOENT);
    EXPECT_STREQ(vfs_errstr(m_), "No such file or directory");
}

TEST_F(LocalDriver, UploadOpenCreatesMissingDirectoriesWithTheServicesMask) {
    // created objects get 0644 files and 0755 directories less the mask
    // (the umask setting, made the process's by the FTP service)
    struct {
        uint32_t mask, file, dir;
        const char* sub;
    } cases[] = {{022, 0644, 0755, "a"}, {077, 0600, 0700, "b"}, {027, 0640, 0750, "c"}};
    // Each case works in a directory of its own that does not exist yet, so the open has to create
    // three levels, such as "a", "a/new" and "a/new/sub". With mask 027 a file gets 0644 less 027,
    // which is 0640, and a directory gets 0755 less 027, which is 0750.
    for (const auto& c : cases) {
        uint32_t old = 0;
        ASSERT_EQ(vfs_umask(m_, c.mask, &old), 0);
        std::string base = std::string(c.sub) + "/";
        vfs_fh* f = vfs_open(m_, p(base + "new/sub/up.bin").c_str(), VFS_O_WRITE | VFS_O_CREATE | VFS_O_APPEND);
        // Has to follow the open, which has by then created the case's own directory, leaving just
        // "made" to be created here.
        int mk = vfs_mkdir(m_, p(base + "made").c_str());
        uint32_t mask = 0;
        // Puts the former mask back before the handle is asserted, because a fatal assertion
        // leaves the test at once and would leave the case's mask set. The value handed back also
        // proves that the case's mask was in force while the objects were created.
        ASSERT_EQ(vfs_umask(m_, old, &mask), 0);
        EXPECT_EQ(mask, c.mask);
        ASSERT_NE(f, nullptr) << vfs_errstr(m_);
        EXPECT_EQ(vfs_write(f, "x", 1), 1);
        EXPECT_EQ(vfs_close(f), 0);
        EXPECT_EQ(mk, 0);
        EXPECT_EQ(perm_of(p(base + "new/sub/up.bin")), c.file) << c.mask;
        EXPECT_EQ(perm_of(p(base + "new/sub")), c.dir) << c.mask;
        EXPECT_EQ(perm_of(p(base + "made")), c.dir) << c.mask;
    }
    vfs_fh* f = nullptr;
    // The second half makes the directories on the host first, so that the open has nothing but
    // the file to create.
    ASSERT_EQ(::mkdir(p("new").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(p("new/sub").c_str(), 0755), 0);
    f = vfs_open(m_, p("new/sub/up.bin").c_str(), VFS_O_WRITE | VFS_O_CREATE | VFS_O_APPEND);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vfs_write(f, "x", 1), 1);
    EXPECT_EQ(vfs_close(f), 0);
    // an existing file keeps its mode and its bytes (append)
    ASSERT_EQ(::chmod(p("new/sub/up.bin").c_str(), 0600), 0);
    f = vfs_open(m_, p("new/sub/up.bin").c_str(), VFS_O_WRITE | VFS_O_CREATE | VFS_O_APPEND);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vfs_write(f, "y", 1), 1);
    EXPECT_EQ(vfs_close(f), 0);
    // Mode 0600 was set by the chmod above and has to survive the second open. The content "xy"
    // shows that this open neither emptied the file nor wrote over its first byte.
    EXPECT_EQ(perm_of(p("new/sub/up.bin")), 0600u);
    EXPECT_EQ(read_file(p("new/sub/up.bin")), "xy");
}

// The rows of the table run in order on one tree and lean on each other. "d1" is made by the first
// row, met again by the second and removed by the fourth; "full" cannot be removed until the row
// for "full/x" has emptied it; "file" blocks a mkdir before vfs_rmdir deletes it. Moving a row
// changes what the later ones find.
TEST_F(LocalDriver, DirectoryCommands) {
    write_file(p("file"), "data");
    ASSERT_EQ(::mkdir(p("full").c_str(), 0755), 0);
    write_file(p("full/x"), "x");
    // One command and its outcome. The operation is a plain function pointer, which works because
    // mkdir, rmdir and remove share one signature.
    struct Case {
        const char* what;
        int (*op)(vfs_mnt*, const char*);
        std::string path;
        int rc;
        bool exists_after;
    };
    const Case cases[] = {
        {"mkdir new", vfs_mkdir, "d1", 0, true},
        {"mkdir existing dir", vfs_mkdir, "d1", 0, true},
        {"mkdir over a file", vfs_mkdir, "file", -1, true},
        {"rmdir empty dir", vfs_rmdir, "d1", 0, false},
        {"rmdir non-empty dir", vfs_rmdir, "full", -1, true},
        {"remove non-empty dir", vfs_remove, "full", -1, true},
        {"remove file", vfs_remove, "full/x", 0, false},
        {"remove empty dir", vfs_remove, "full", 0, false},
        {"rmdir of a file removes it", vfs_rmdir, "file", 0, false},
        {"rmdir missing", vfs_rmdir, "nothing", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.op(m_, p(c.path).c_str()), c.rc) << vfs_errstr(m_);
        // Existence is asked of the host and not of the library, so a command that reports success
        // without doing its work is caught, as is one that reports failure after changing
        // something.
        EXPECT_EQ(::access(p(c.path).c_str(), F_OK) == 0, c.exists_after);
    }
    // the failed mkdir over a file is refused as access denied
    write_file(p("plain"), "");
    EXPECT_EQ(vfs_mkdir(m_, p("plain").c_str()), -1);
    EXPECT_EQ(vfs_errno(m_, nullptr), VERR_ACCESS_DENIED);
}

// The last argument decides about an existing target: 0 refuses it and leaves both files as they
// were, 1 replaces it. "A" travels from a to c, which is free, and then over b, so b ends up
// reading "A". A missing source fails even with overwriting allowed.
TEST_F(LocalDriver, RenameWithAndWithoutOverwrite) {
    write_file(p("a"), "A");
    write_file(p("b"), "B");
    EXPECT_EQ(vfs_rename(m_, p("a").c_str(), p("b").c_str(), 0), -1);
    EXPECT_EQ(vfs_errno(m_, nullptr), VERR_FILE_EXISTS);
    EXPECT_EQ(read_file(p("a")), "A");
    EXPECT_EQ(read_file(p("b")), "B");
    EXPECT_EQ(vfs_rename(m_, p("a").c_str(), p("c").c_str(), 0), 0);
    EXPECT_EQ(vfs_rename(m_, p("c").c_str(), p("b").c_str(), 1), 0);
    EXPECT_EQ(read_file(p("b")), "A");
    EXPECT_NE(::access(p("c").c_str(), F_OK), 0);
    EXPECT_EQ(vfs_rename(m_, p("gone").c_str(), p("x").c_str(), 1), -1);
}

// Compares the two ways of looking at a name: vfs_stat_path follows a link to its target, while
// vfs_ldirent and the directory listing describe the link itself and give its target text.
TEST_F(LocalDriver, StatLinksAndDirectoryListing) {
    write_file(p("f"), "12345");
    ASSERT_EQ(::mkdir(p("d").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("f", p("ln").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", p("dangling").c_str()), 0);

    vfs_stat st{};
    ASSERT_EQ(vfs_stat_path(m_, p("ln").c_str(), &st), 0);
    EXPECT_EQ(st.type, VFS_TYPE_FILE);
    // Five is the length of "12345" in the target; the link's own text "f" would have given 1.
    EXPECT_EQ(st.size, 5);
    ASSERT_EQ(vfs_stat_path(m_, p("d").c_str(), &st), 0);
    EXPECT_EQ(st.type, VFS_TYPE_DIR);
    // a dangling link answers with the link's own record
    ASSERT_EQ(vfs_stat_path(m_, p("dangling").c_str(), &st), 0);
    EXPECT_EQ(st.type, VFS_TYPE_LINK);
    EXPECT_EQ(vfs_stat_path(m_, p("none").c_str(), &st), -1);

    vfs_dirent de{};
    ASSERT_EQ(vfs_ldirent(m_, p("ln").c_str(), &de), 0);
    EXPECT_EQ(de.st.type, VFS_TYPE_LINK);
    EXPECT_STREQ(de.name, "ln");
    EXPECT_STREQ(de.link, "f");

    vfs_dh* d = vfs_opendir(m_, dir_.path().c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> seen;
    while (vfs_dirent* e = vfs_readdir(d)) {
        std::string n = e->name;
        seen.insert(n);
        if (n == "f") {
            EXPECT_EQ(e->st.type, VFS_TYPE_FILE);
            EXPECT_EQ(e->st.size, 5);
        } else if (n == "d") {
            EXPECT_EQ(e->st.type, VFS_TYPE_DIR);
        } else if (n == "ln") {
            EXPECT_EQ(e->st.type, VFS_TYPE_LINK);
            EXPECT_STREQ(e->link, "f");
        }
        // Entries that are not links must come with an empty target, so that the text of a link
        // listed before them does not show up in their record.
        if (n == "f" || n == "d") {
            EXPECT_STREQ(e->link, "");
        }
    }
    // The set is compared whole, so a missing name and an unexpected one both fail. The driver
    // hands out "." and ".." like other entries, and callers have to skip them themselves where
    // they are not wanted.
    EXPECT_EQ(seen, (std::set<std::string>{".", "..", "f", "d", "ln", "dangling"}));
    EXPECT_EQ(vfs_closedir(d), 0);
    EXPECT_EQ(vfs_opendir(m_, p("f").c_str()), nullptr);
    EXPECT_EQ(vfs_errno(m_, nullptr), VERR_PATH_NOT_FOUND);
}

TEST_F(LocalDriver, LargeDirectoryListsEveryEntryOnceWithItsOwnRecord) {
    // more entries than one read-ahead batch, so that the listing crosses
    // batches and their lookups are shared between two threads
    constexpr int kFiles = 2500;
    ASSERT_EQ(::mkdir(p("big").c_str(), 0755), 0);
    // The size is derived from the number in the name, so a record can be checked against its own
    // entry: f100 has to be 3 bytes long, f99 has 2. Neighbouring numbers differ in size, which
    // exposes records swapped between entries.
    for (int i = 0; i < kFiles; i++) write_file(p("big/f" + std::to_string(i)), std::string(i % 97, 'x'));
    const std::string dir = p("big");
    auto check = [](const vfs_dirent* e) {
        std::string n = e->name;
        // The dot entries carry no number, and std::stoi would throw on them.
        if (n[0] != 'f') return;
        EXPECT_EQ(e->st.type, VFS_TYPE_FILE) << n;
        EXPECT_EQ(e->st.size, std::stoi(n.substr(1)) % 97) << n;
    };

    vfs_dh* d = vfs_opendir(m_, dir.c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> seen;
    int64_t mark = -1;
    std::string after_mark;
    while (vfs_dirent* e = vfs_readdir(d)) {
        // The insertion fails for a name already in the set, which is how an entry handed out
        // twice across a batch boundary is noticed.
        EXPECT_TRUE(seen.insert(e->name).second) << e->name << " listed twice";
        check(e);
        if (seen.size() == 1500) {
            // the place of the next entry, taken in the middle of a batch
            mark = vfs_telldir(d);
            ASSERT_GE(mark, 0);
        } else if (seen.size() == 1501) {
            // This is the 1501st entry, the one the mark taken after the 1500th has to lead back
            // to. Its name is stored because the order in which the host lists a directory is not
            // known beforehand.
            after_mark = e->name;
        }
    }
    // The loop ends on a null entry, which by itself does not tell the end of the directory from a
    // failure, so the error is checked as well.
    EXPECT_EQ(vfs_errno(m_, nullptr), 0);
    // The two extra entries are "." and "..".
    EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles + 2));
    // back to the mark: the listing goes on from the entry that followed it
    ASSERT_EQ(vfs_seekdir(d, mark), 0);
    vfs_dirent* e = vfs_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, after_mark);
    // a seek and a close while the helper is still inside a fresh batch
    e = vfs_readdir(d);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(vfs_seekdir(d, mark), 0);
    e = vfs_readdir(d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, after_mark);
    EXPECT_EQ(vfs_closedir(d), 0);

    // Entries removed while the listing runs are left out, not failed; the
    // ones looked up before the removal keep their records.
    d = vfs_opendir(m_, dir.c_str());
    ASSERT_NE(d, nullptr);
    size_t listed = 0;
    while (vfs_dirent* f = vfs_readdir(d)) {
        check(f);
        if (++listed == 10) {
            // All the files go at once after ten entries have been handed out. How many more still
            // appear depends on how far the listing had read ahead, which is why the total is
            // checked as a range, at least 10 and below 2500, and not as an exact number.
            for (int i = 0; i < kFiles; i++) ::unlink((dir + "/f" + std::to_string(i)).c_str());
        }
    }
    EXPECT_EQ(vfs_errno(m_, nullptr), 0);
    EXPECT_GE(listed, 10u);
    EXPECT_LT(listed, static_cast<size_t>(kFiles));
    EXPECT_EQ(vfs_closedir(d), 0);
}

// The same request is made on two mounts: the fixture's, which has no mnt_dir setting and refuses
// it, and a second one that names the directory and grants it.
TEST_F(LocalDriver, SymbolicLinkNeedsALinkDirectory) {
    const std::string link = p("ln");
    vfs_ioc_path2 a{"target", link.c_str()};
    EXPECT_EQ(vfs_ioctl(m_, VFS_IOCTL_SYMLINK, &a, sizeof a), -1);
    EXPECT_STREQ(vfs_errstr(m_), "error:mnt_dir not set\n");
    EXPECT_NE(::access(link.c_str(), F_OK), 0);

    verr_info err{};
    // As text this is a single backslash, then ?mnt_dir= and the scratch directory, so the setting
    // travels inside the mount string.
    const std::string mstr = "\\?mnt_dir=" + dir_.path();
    vfs_mnt* m = vfs_mount(mstr.c_str(), &err);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(vfs_ioctl(m, VFS_IOCTL_SYMLINK, &a, sizeof a), 0) << vfs_errstr(m);
    char out[64] = {};
    vfs_ioc_path_out rl{link.c_str(), out, sizeof out};
    ASSERT_EQ(vfs_ioctl(m, VFS_IOCTL_READLINK, &rl, sizeof rl), 0);
    // The link text comes back exactly as it was given. Nothing called "target" exists, so reading
    // the link cannot depend on its target.
    EXPECT_STREQ(out, "target");
    EXPECT_EQ(vfs_umount(m), 0);
}

// Joins a current directory and a path into one absolute path. An absolute path replaces the
// directory, backslashes and repeated separators become a single "/", and a trailing separator is
// dropped. The parent of "/" is "/" again.
TEST_F(LocalDriver, AbsolutePathJoinRules) {
    struct Case {
        const char* cdir;
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"/a", "x", "/a/x"},          {"/a", "/y", "/y"},         {"/a/b", "..", "/a"},
        {"/a", "..", "/"},            {"/", "..", "/"},           {"/a", ".", "/a"},
        {"/", "x", "/x"},             {"/a/", "x/", "/a/x"},      {"\\a\\\\b\\", "c", "/a/b/c"},
        // only a whole ".." means the parent; the rest is left to the host
        {"/a", "../x", "/a/../x"},
    };
    for (const Case& c : cases) {
        char out[4096];
        ASSERT_EQ(vfs_get_apath(m_, c.cdir, c.path, out, sizeof out), 0) << c.cdir << " " << c.path;
        EXPECT_STREQ(out, c.want) << c.cdir << " + " << c.path;
    }
    // a result that does not fit is refused, never cut into another name
    char small[6];
    // The joined name "/abc/def" takes 8 characters and a closing zero, 9 bytes against the 6 on
    // offer.
    EXPECT_EQ(vfs_get_apath(m_, "/abc", "def", small, sizeof small), -1);
    EXPECT_EQ(vfs_errno(m_, nullptr), VERR_FILENAME_TOO_LONG);
}

// The caller owns the current directory as text in its own buffer. vfs_chdir_mt rewrites that
// buffer on success and leaves it alone on failure, so a caller can go on using it after an error.
TEST_F(LocalDriver, ChangeOfCurrentDirectory) {
    ASSERT_EQ(::mkdir(p("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(p("a/b").c_str(), 0755), 0);
    write_file(p("a/f"), "");
    char cdir[4096];
    snprintf(cdir, sizeof cdir, "%s", p("a/b").c_str());
    ASSERT_EQ(vfs_chdir_mt(m_, cdir, sizeof cdir, ".."), 0);
    EXPECT_EQ(std::string(cdir), p("a"));
    ASSERT_EQ(vfs_chdir_mt(m_, cdir, sizeof cdir, "b"), 0);
    EXPECT_EQ(std::string(cdir), p("a/b"));

    struct Fail {
        const char* path;
        int code;
    };
    // The two failures must stay distinguishable: "../f" names an existing file that is not a
    // directory, "../missing" names nothing at all. Both are resolved from a/b, and the buffer
    // must still say a/b afterwards.
    const Fail fails[] = {{"../f", -126}, {"../missing", VERR_FILE_NOT_FOUND}};
    for (const Fail& f : fails) {
        EXPECT_EQ(vfs_chdir_mt(m_, cdir, sizeof cdir, f.path), -1) << f.path;
        EXPECT_EQ(vfs_errno(m_, nullptr), f.code) << f.path;
        EXPECT_EQ(std::string(cdir), p("a/b"));
    }
    snprintf(cdir, sizeof cdir, "/");
    ASSERT_EQ(vfs_chdir_mt(m_, cdir, sizeof cdir, ".."), 0);
    EXPECT_STREQ(cdir, "/");
}

// Sends ranges of one file into a socket and checks the count, the reason for stopping and the
// bytes that arrive. Asking for 100 bytes from 10 before the end gives 10 and EOF; starting at the
// end gives 0 and EOF; asking for no bytes counts as done, not as the end of the file.
TEST_F(LocalDriver, SendGoesFromTheFileIntoAPlainSocket) {
    const std::string data = pattern((1 << 20) + 777);
    write_file(p("src"), data);
    vfs_fh* f = vfs_open(m_, p("src").c_str(), VFS_O_READ | VFS_O_CARRY);
    ASSERT_NE(f, nullptr);
    const int64_t size = static_cast<int64_t>(data.size());
    struct Case {
        int64_t off;
        size_t len;
        int64_t sent;
        int32_t end;
    };
    // no buffer is given: only the zero-copy path can move these bytes
    const Case cases[] = {
        {1000, static_cast<size_t>(size - 1000), size - 1000, VFS_SEND_DONE},
        {size - 10, 100, 10, VFS_SEND_EOF},
        {size, 5, 0, VFS_SEND_EOF},
        {0, 0, 0, VFS_SEND_DONE},
    };
    for (const Case& c : cases) {
        SendPair sp(5000);
        std::string got;
        // The reader needs its own thread: more than a megabyte may not fit into the socket, and
        // the send would then wait for room that nobody makes. It is joined before its result is
        // looked at.
        std::thread reader([&] { got = sp.take(static_cast<size_t>(c.sent), 500); });
        vfs_send_res r = vfs_send(f, &sp.out, c.off, c.len, {});
        reader.join();
        EXPECT_EQ(r.sent, c.sent) << c.off;
        EXPECT_EQ(r.end, c.end) << c.off;
        // Comparing inside EXPECT_TRUE makes a mismatch print the offset instead of a megabyte of
        // data.
        EXPECT_TRUE(got == data.substr(static_cast<size_t>(c.off), static_cast<size_t>(c.sent))) << c.off;
    }
    EXPECT_EQ(vfs_close(f), 0);
}

// The steps share one socket and build on its state. The first send fills it, the second finds it
// still full and times out, the third is ended by the abort, and the last meets a closed peer.
// Draining the socket in between would take the ground from the steps that follow.
TEST_F(LocalDriver, SendStopsAtAFullSocketATimeOutAnAbortAndAPeerGone) {
    ASSERT_EQ(os_socket_init_env(), 0);  // a send to a closed peer fails rather than ending the test
    const std::string data = pattern(8 << 20);
    write_file(p("src"), data);
    vfs_fh* f = vfs_open(m_, p("src").c_str(), VFS_O_READ | VFS_O_CARRY);
    ASSERT_NE(f, nullptr);
    SendPair sp(100);
    // nobody reads: the socket fills and a send without waiting stops there
    vfs_send_res r = vfs_send(f, &sp.out, 0, data.size(), {}, VFS_SEND_NOWAIT);
    EXPECT_EQ(r.end, VFS_SEND_FULL);
    EXPECT_GT(r.sent, 0);
    // Together the two bounds show that the socket really filled up partway: something was sent,
    // but less than the 8 MiB asked for.
    EXPECT_LT(r.sent, static_cast<int64_t>(data.size()));
    // a send that waits gives up after the stream's time-out without progress
    r = vfs_send(f, &sp.out, r.sent, data.size(), {});
    EXPECT_EQ(r.end, VFS_SEND_WRITE_ERR);
    EXPECT_EQ(r.sent, 0);
    // a stream whose abort check fired does not wait at all
    net_abort stop{1, nullptr, nullptr};
    sp.out.abort = &stop;
    sp.out.timeout = -1;
    r = vfs_send(f, &sp.out, 0, data.size(), {});
    EXPECT_EQ(r.end, VFS_SEND_WRITE_ERR);
    // The abort has to be taken off the stream first, or the next send could stop on it and not
    // reach the closed peer whose EPIPE is checked below.
    sp.out.abort = nullptr;
    sp.hang_up();
    r = vfs_send(f, &sp.out, 0, data.size(), {});
    EXPECT_EQ(r.end, VFS_SEND_WRITE_ERR);
    int eno = 0;
    (void)vfs_errno(f, &eno);
    EXPECT_EQ(eno, EPIPE);
    EXPECT_EQ(vfs_close(f), 0);
}

// Once the stream has another transport, its bytes must pass through that transport's writes, so
// the file has to be read into the caller's buffer and the zero-copy path is out. KeepTransport
// collects what it is given so that the content can be compared.
TEST_F(LocalDriver, SendCopiesThroughTheBufferIntoAStreamOfAnotherTransport) {
    const std::string data = pattern(70000);
    write_file(p("src"), data);
    vfs_fh* f = vfs_open(m_, p("src").c_str(), VFS_O_READ | VFS_O_CARRY);
    ASSERT_NE(f, nullptr);
    SendPair sp(1000);
    net_transport_set(&sp.out, &KeepTransport::table, nullptr);
    // The collected bytes are static and not tied to this stream, so leftovers of an earlier use
    // are dropped before counting on them.
    KeepTransport::kept.clear();
    char buf[4096];
    // the copy could wait at any write: without waiting it sends nothing
    vfs_send_res r = vfs_send(f, &sp.out, 0, data.size(), buf, VFS_SEND_NOWAIT);
    EXPECT_EQ(r.end, VFS_SEND_FULL);
    EXPECT_EQ(r.sent, 0);
    // Without a buffer there is no way left to move the bytes: the send ends as a read error and
    // the transport receives nothing.
    r = vfs_send(f, &sp.out, 0, data.size(), {});
    EXPECT_EQ(r.end, VFS_SEND_READ_ERR);
    EXPECT_TRUE(KeepTransport::kept.empty());
    // From offset 5 the request reaches 5 bytes past the end, so 69995 bytes are sent and the
    // result is EOF, not done. With a 4096-byte buffer that takes at least 18 rounds, so the copy
    // loop and its shorter last piece are both covered.
    r = vfs_send(f, &sp.out, 5, data.size(), buf);
    EXPECT_EQ(r.end, VFS_SEND_EOF);
    EXPECT_EQ(r.sent, static_cast<int64_t>(data.size()) - 5);
    EXPECT_TRUE(KeepTransport::kept == data.substr(5));
    // nothing of the plain socket saw the bytes
    EXPECT_EQ(sp.take(1, 50), "");
    EXPECT_EQ(vfs_close(f), 0);
    // A mount passed in place of a file handle has to be recognised and refused, not used as a
    // file.
    r = vfs_send(reinterpret_cast<vfs_fh*>(m_), &sp.out, 0, 1, buf);
    EXPECT_EQ(r.end, VFS_SEND_READ_ERR);
}

TEST_F(LocalDriver, ReserveKeepsTheSizeAndTruncatingToItGivesTheSpaceBack) {
    write_file(p("up"), "0123456789");
    vfs_fh* f = vfs_open(m_, p("up").c_str(), VFS_O_WRITE);
    ASSERT_NE(f, nullptr);
    constexpr int64_t kLen = 4 << 20;
    // A file system without support for reserving skips the test, and any other error fails it.
    // The errno is fetched before the close because it is asked of the handle, which must not be
    // used afterwards.
    if (vfs_reserve(f, 10, kLen) != 0) {
        int eno = 0;
        (void)vfs_errno(f, &eno);
        EXPECT_EQ(vfs_close(f), 0);
        if (eno == EOPNOTSUPP) GTEST_SKIP() << "the file system cannot reserve";
        FAIL() << vfs_errstr(m_);
    }
    vfs_stat st{};
    ASSERT_EQ(vfs_fstat(f, &st), 0);
    EXPECT_EQ(st.size, 10);
    // Block counts are in units of 512 bytes, so 4 MiB shows up as at least 8192 blocks while the
    // size still reads 10.
    EXPECT_GE(st.blocks * 512, kLen);
    // The length does not change here; the call matters for its side effect of dropping the blocks
    // reserved beyond the end. A caller that reserved more than it wrote can hand back the rest
    // this way.
    ASSERT_EQ(vfs_ftruncate(f, st.size), 0);
    ASSERT_EQ(vfs_fstat(f, &st), 0);
    EXPECT_LT(st.blocks * 512, kLen);
    EXPECT_EQ(read_file(p("up")), "0123456789");
    // nothing to reserve, or no handle
    EXPECT_EQ(vfs_reserve(f, -1, kLen), -1);
    EXPECT_EQ(vfs_reserve(f, 0, 0), -1);
    EXPECT_EQ(vfs_reserve(reinterpret_cast<vfs_fh*>(m_), 0, kLen), -1);
    EXPECT_EQ(vfs_close(f), 0);
}

// Takes one attribute through its life: set, read, read into too small a buffer, listed, deleted,
// and found missing. File systems that do not allow user attributes skip the test.
TEST_F(LocalDriver, UserExtendedAttributes) {
    write_file(p("x"), "");
    const std::string path = p("x");
    // The cast is needed because the same record serves for setting and getting, so its buffer
    // field is not const.
    vfs_ioc_xattr a{path.c_str(), "zl.test", const_cast<char*>("value"), 5, 0};
    if (vfs_ioctl(m_, VFS_IOCTL_SETXATTR, &a, sizeof a) != 0) {
        int eno = 0;
        vfs_errno(m_, &eno);
        if (eno == EOPNOTSUPP || eno == EPERM) GTEST_SKIP() << "no user attributes here: " << vfs_errstr(m_);
        FAIL() << vfs_errstr(m_);
    }
    char buf[16] = {};
    vfs_ioc_xattr g{path.c_str(), "zl.test", buf, sizeof buf, 0};
    ASSERT_EQ(vfs_ioctl(m_, VFS_IOCTL_GETXATTR, &g, sizeof g), 0);
    EXPECT_EQ(g.result, 5);
    EXPECT_EQ(std::string(buf, 5), "value");
    // Two bytes are offered for a five-byte value: the call fails with the host's ERANGE and does
    // not return a shortened value.
    vfs_ioc_xattr small{path.c_str(), "zl.test", buf, 2, 0};
    EXPECT_EQ(vfs_ioctl(m_, VFS_IOCTL_GETXATTR, &small, sizeof small), -1);
    EXPECT_EQ(vfs_errno(m_, nullptr), os_verr_get(ERANGE));
    vfs_ioc_xattr l{path.c_str(), nullptr, buf, sizeof buf, 0};
    ASSERT_EQ(vfs_ioctl(m_, VFS_IOCTL_LISTXATTR, &l, sizeof l), 0);
    // The list is a run of names, each closed by a zero byte, so "zl.test" takes 8 bytes. The
    // expected string is built with an explicit length because the zero belongs to it.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(l.result)), std::string("zl.test\0", 8));
    vfs_ioc_xattr del{path.c_str(), "zl.test", nullptr, 0, 0};
    ASSERT_EQ(vfs_ioctl(m_, VFS_IOCTL_DELXATTR, &del, sizeof del), 0);
    EXPECT_EQ(vfs_ioctl(m_, VFS_IOCTL_GETXATTR, &g, sizeof g), -1);
}

// Mounts the subdirectory "root" of a scratch directory and places a real file, "outside", right
// beside it. Since that file exists, a refusal of "../outside" cannot be confused with a name that
// is merely missing.
class RootedMount : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(::mkdir((dir_ / "root").c_str(), 0755), 0);
        write_file(dir_ / "root/in", "inside");
        ASSERT_EQ(::mkdir((dir_ / "root/sub").c_str(), 0755), 0);
        write_file(dir_ / "outside", "secret");
        verr_info err{};
        m_ = vfs_mount((dir_ / "root").c_str(), &err);
        ASSERT_NE(m_, nullptr) << verr_info_str(&err);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp stopped at a fatal assertion, in which case
        // there may be no mount to release.
        if (m_) {
            EXPECT_EQ(vfs_umount(m_), 0);
        }
    }
    ScratchDir dir_;
    vfs_mnt* m_ = nullptr;
};

TEST_F(RootedMount, PathsStayInsideTheRoot) {
    const char* inside[] = {"in", "/in", "sub/../in", "./in"};
    for (const char* path : inside) {
        vfs_fh* f = vfs_open(m_, path, VFS_O_READ);
        ASSERT_NE(f, nullptr) << path << ": " << vfs_errstr(m_);
        char buf[8];
        EXPECT_EQ(vfs_pread(f, buf, sizeof buf, 0), 6);
        EXPECT_EQ(vfs_close(f), 0);
    }
    // A backslash separates components just like a slash, so the last spelling climbs out too. A
    // ".." at the very top is refused with an access error and not quietly treated as the root,
    // although the first list shows that ".." is fine as long as it stays below the root.
    const char* outside[] = {"../outside", "/../outside", "sub/../../outside", "..\\outside"};
    for (const char* path : outside) {
        EXPECT_EQ(vfs_open(m_, path, VFS_O_READ), nullptr) << path;
        EXPECT_EQ(vfs_errno(m_, nullptr), VERR_ACCESS_DENIED) << path;
        vfs_stat st{};
        EXPECT_EQ(vfs_stat_path(m_, path, &st), -1) << path;
    }
    // The target of a rename is held to the root as well, even with overwriting allowed, and the
    // source has to stay where it was.
    EXPECT_EQ(vfs_rename(m_, "in", "../stolen", 1), -1);
    EXPECT_EQ(read_file(dir_ / "root/in"), "inside");
}

// Symbolic links are resolved before the root is checked: a link that leads
// outside (absolute, relative, to a sibling sharing the root's name as a
// prefix, dangling) is refused for every operation that would follow it,
// while the link itself may still be listed, removed or renamed.
TEST_F(RootedMount, SymbolicLinksCannotLeadOutside) {
    ASSERT_EQ(::mkdir((dir_ / "rootx").c_str(), 0755), 0);
    write_file(dir_ / "rootx/s", "sibling");
    ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / "root/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (dir_ / "root/rel").c_str()), 0);
    ASSERT_EQ(::symlink("../rootx", (dir_ / "root/sib").c_str()), 0);
    ASSERT_EQ(::symlink("/", (dir_ / "root/host").c_str()), 0);
    ASSERT_EQ(::symlink("nothere", (dir_ / "root/dangling").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "root/in").c_str(), (dir_ / "root/inabs").c_str()), 0);
    ASSERT_EQ(::symlink("../in", (dir_ / "root/sub/up").c_str()), 0);

    struct Case {
        const char* path;
        bool reachable;
    };
    // In "sib/../rootx/s" the link leads to the directory rootx beside the root, and the parent of
    // that is the scratch directory, where rootx/s exists. Shortening the text first would give
    // "rootx/s" below the root, a different name altogether, so links have to be resolved before
    // "..".
    const Case cases[] = {
        {"inabs", true},  // a host-absolute target inside the root
        {"sub/up", true},
        {"abs", false},
        {"rel", false},
        {"sib/s", false},  // /…/rootx is not below /…/root
        {"host/etc/passwd", false},
        {"sub/../abs", false},
        {"sib/../rootx/s", false},  // ".." after a link is the host's, not the text's
        {"dangling", false},
    };
    for (const Case& c : cases) {
        vfs_fh* f = vfs_open(m_, c.path, VFS_O_READ);
        EXPECT_EQ(f != nullptr, c.reachable) << c.path;
        if (f) {
            EXPECT_EQ(vfs_close(f), 0);
        } else {
            // The refusal carries the same code for each unreachable row, the dangling link
            // included.
            EXPECT_EQ(vfs_errno(m_, nullptr), VERR_ACCESS_DENIED) << c.path << ": " << vfs_errstr(m_);
        }
        vfs_stat st{};
        EXPECT_EQ(vfs_stat_path(m_, c.path, &st) == 0, c.reachable) << c.path;
    }
    // creating through a link that leads outside writes nothing there
    EXPECT_EQ(vfs_open(m_, "sib/new", VFS_O_WRITE | VFS_O_CREATE), nullptr);
    EXPECT_EQ(vfs_open(m_, "dangling", VFS_O_WRITE | VFS_O_CREATE), nullptr);
    EXPECT_EQ(vfs_mkdir(m_, "host/tmp/zlvfs-escape"), -1);
    // The host is searched at the places the links point to, since a creation that reports failure
    // could still have left something behind.
    EXPECT_FALSE(fs::exists(dir_ / "rootx/new"));
    EXPECT_FALSE(fs::exists(dir_ / "nothere"));
    EXPECT_FALSE(fs::exists("/tmp/zlvfs-escape"));
    EXPECT_EQ(vfs_opendir(m_, "host"), nullptr);
    char cdir[4096] = "/";
    EXPECT_EQ(vfs_chdir_mt(m_, cdir, sizeof cdir, "sib"), -1);
    EXPECT_EQ(vfs_chdir_mt(m_, cdir, sizeof cdir, "sub"), 0);
    // On a rooted mount the current directory is written from the mount's root, so it reads "/sub"
    // and not the host's path. It also shows that the refused change to "sib" left the buffer at
    // "/".
    EXPECT_STREQ(cdir, "/sub");
    const vfs_timespec epoch[2] = {{1, 0}, {1, 0}};
    EXPECT_EQ(vfs_utimes(m_, "abs", epoch), -1);
    struct stat hs {};
    ASSERT_EQ(::stat((dir_ / "outside").c_str(), &hs), 0);
    // The refused call asked for a modification time of 1 second, so finding that value on the
    // outside file would mean the link had been followed.
    EXPECT_NE(hs.st_mtime, 1);

    // the links themselves are the mount's own names
    vfs_dirent de{};
    ASSERT_EQ(vfs_ldirent(m_, "/abs", &de), 0) << vfs_errstr(m_);
    EXPECT_EQ(de.st.type, VFS_TYPE_LINK);
    EXPECT_STREQ(de.name, "abs");
    EXPECT_EQ(vfs_rename(m_, "rel", "rel2", 0), 0) << vfs_errstr(m_);
    EXPECT_EQ(vfs_remove(m_, "rel2"), 0) << vfs_errstr(m_);
    EXPECT_EQ(read_file(dir_ / "outside"), "secret");
}

// Links that stay inside work for every kind of operation, however they
// name their target (relative, host-absolute inside the root, through
// ".."), and the operations act where the link leads.
TEST_F(RootedMount, LinksThatStayInsideWorkForEveryOperation) {
    // The first three links all end at root/sub; "loopy" lies in sub itself, and "../sub/../sub"
    // goes up and down twice to arrive back there. That is why the host checks in the loop look at
    // the same root/sub paths for all of them.
    ASSERT_EQ(::symlink("sub", (dir_ / "root/rel").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "root/sub").c_str(), (dir_ / "root/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../sub/../sub", (dir_ / "root/sub/loopy").c_str()), 0);
    ASSERT_EQ(::symlink("../in", (dir_ / "root/sub/file").c_str()), 0);
    for (const char* via : {"rel", "abs", "sub/loopy"}) {
        SCOPED_TRACE(via);
        const std::string v = via;
        vfs_fh* f = vfs_open(m_, (v + "/new").c_str(), VFS_O_WRITE | VFS_O_CREATE | VFS_O_TRUNC);
        ASSERT_NE(f, nullptr) << vfs_errstr(m_);
        EXPECT_EQ(vfs_write(f, "data", 4), 4);
        EXPECT_EQ(vfs_close(f), 0);
        EXPECT_EQ(read_file(dir_ / "root/sub/new"), "data");
        EXPECT_EQ(perm_of(dir_ / "root/sub/new"), VFS_FILE_MODE);
        EXPECT_EQ(vfs_mkdir(m_, (v + "/d").c_str()), 0) << vfs_errstr(m_);
        EXPECT_TRUE(fs::is_directory(dir_ / "root/sub/d"));
        // The first entry is the access time and the second the modification time, so the host has
        // to report 2000.
        const vfs_timespec t[2] = {{1000, 0}, {2000, 0}};
        EXPECT_EQ(vfs_utimes(m_, (v + "/new").c_str(), t), 0) << vfs_errstr(m_);
        struct stat hs {};
        ASSERT_EQ(::stat((dir_ / "root/sub/new").c_str(), &hs), 0);
        EXPECT_EQ(hs.st_mtime, 2000);
        EXPECT_EQ(vfs_access(m_, (v + "/new").c_str(), 4), 0);
        // Renames without overwriting, so the round must remove "moved" again further down or the
        // next link's round would be refused here. The directory "d" is cleared away for a fresh
        // start too.
        EXPECT_EQ(vfs_rename(m_, (v + "/new").c_str(), (v + "/moved").c_str(), 0), 0) << vfs_errstr(m_);
        EXPECT_TRUE(fs::exists(dir_ / "root/sub/moved"));
        vfs_dh* d = vfs_opendir(m_, via);
        ASSERT_NE(d, nullptr) << vfs_errstr(m_);
        std::set<std::string> names;
        while (vfs_dirent* e = vfs_readdir(d)) names.insert(e->name);
        EXPECT_EQ(vfs_closedir(d), 0);
        EXPECT_TRUE(names.count("moved") && names.count("d")) << names.size();
        EXPECT_EQ(vfs_remove(m_, (v + "/moved").c_str()), 0) << vfs_errstr(m_);
        EXPECT_EQ(vfs_rmdir(m_, (v + "/d").c_str()), 0) << vfs_errstr(m_);
        EXPECT_FALSE(fs::exists(dir_ / "root/sub/moved"));
        char cdir[4096] = "/";
        EXPECT_EQ(vfs_chdir_mt(m_, cdir, sizeof cdir, via), 0) << vfs_errstr(m_);
    }
    // a final link is followed to its target; the link-only operations act
    // on the link itself
    vfs_stat st{};
    ASSERT_EQ(vfs_stat_path(m_, "sub/file", &st), 0) << vfs_errstr(m_);
    EXPECT_EQ(st.type, VFS_TYPE_FILE);
    // Six is the length of "inside" in the target; the link text "../in" has 5 characters.
    EXPECT_EQ(st.size, 6);
    ASSERT_EQ(vfs_lstat_path(m_, "sub/file", &st), 0);
    EXPECT_EQ(st.type, VFS_TYPE_LINK);
    EXPECT_EQ(vfs_remove(m_, "sub/file"), 0);
    EXPECT_EQ(read_file(dir_ / "root/in"), "inside");
}

// Ways out of the root by name, each tried by every kind of operation: the
// reads are refused and the changes leave the host outside untouched.
TEST_F(RootedMount, NoOperationReachesOutside) {
    ASSERT_EQ(::mkdir((dir_ / "out").c_str(), 0755), 0);
    write_file(dir_ / "out/f", "secret");
    ASSERT_EQ(::symlink((dir_ / "out").c_str(), (dir_ / "root/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../out", (dir_ / "root/rel").c_str()), 0);
    ASSERT_EQ(::symlink("../../out", (dir_ / "root/sub/deep").c_str()), 0);
    // /proc/self/root is a kernel link to the root directory of the process, so "magic/" followed
    // by a host path without its leading slash names that path on the host.
    ASSERT_EQ(::symlink("/proc/self/root", (dir_ / "root/magic").c_str()), 0);
    // These two links point at each other and lead nowhere; every operation through them has to
    // fail and not go round without end.
    ASSERT_EQ(::symlink("loop2", (dir_ / "root/loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (dir_ / "root/loop2").c_str()), 0);
    ASSERT_EQ(::symlink("rel/f", (dir_ / "root/chain").c_str()), 0);  // inside link to an outside link
    const std::string out_dir = (dir_ / "out").substr(1);             // the outside directory from "/"
    const std::string magic_out = "magic/" + out_dir;
    const char* ways[] = {"abs", "rel", "sub/deep", "../out", "sub/../../out", "loop1", magic_out.c_str()};
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        const std::string w = way;
        const std::string f = w + "/f";
        EXPECT_EQ(vfs_open(m_, f.c_str(), VFS_O_READ), nullptr);
        vfs_stat st{};
        EXPECT_EQ(vfs_stat_path(m_, f.c_str(), &st), -1);
        EXPECT_EQ(vfs_opendir(m_, way), nullptr);
        EXPECT_EQ(vfs_access(m_, f.c_str(), 0), -1);
        vfs_fh* c = vfs_open(m_, (w + "/new").c_str(), VFS_O_WRITE | VFS_O_CREATE);
        EXPECT_EQ(c, nullptr);
        // Should the expectation above fail, the handle is closed so that it does not stay open
        // until the unmount.
        if (c) {
            EXPECT_EQ(vfs_close(c), 0);
        }
        EXPECT_EQ(vfs_open(m_, f.c_str(), VFS_O_WRITE | VFS_O_TRUNC), nullptr);
        EXPECT_EQ(vfs_mkdir(m_, (w + "/d").c_str()), -1);
        EXPECT_EQ(vfs_remove(m_, f.c_str()), -1);
        EXPECT_EQ(vfs_rename(m_, f.c_str(), "stolen", 1), -1);
        // The source lies inside and just the target leads out. The refusal has to leave "in" in
        // place, because the next round uses it again.
        EXPECT_EQ(vfs_rename(m_, "in", (w + "/planted").c_str(), 1), -1);
        const vfs_timespec t[2] = {{1, 0}, {1, 0}};
        EXPECT_EQ(vfs_utimes(m_, f.c_str(), t), -1);
        // A hard link would give the outside file a second name inside the root, through which
        // later calls could reach it without leaving the root.
        vfs_ioc_path2 hard{f.c_str(), "hard"};
        EXPECT_EQ(vfs_ioctl(m_, VFS_IOCTL_LINK, &hard, sizeof hard), -1);
        vfs_ioc_mode chmod{f.c_str(), 0666, 0};
        EXPECT_EQ(vfs_ioctl(m_, VFS_IOCTL_CHMOD, &chmod, sizeof chmod), -1);
        vfs_ioc_truncate trunc{f.c_str(), 0};
        EXPECT_EQ(vfs_ioctl(m_, VFS_IOCTL_TRUNCATE, &trunc, sizeof trunc), -1);
    }
    // a link inside that leads to a link out is followed no further
    EXPECT_EQ(vfs_open(m_, "chain", VFS_O_READ), nullptr);
    EXPECT_EQ(vfs_errno(m_, nullptr), VERR_ACCESS_DENIED) << vfs_errstr(m_);
    EXPECT_EQ(read_file(dir_ / "out/f"), "secret");
    // The mode must not have become the 0666 that the chmod requests asked for. With the content,
    // the list of names and the absence of "stolen" and "hard" this covers the changes tried
    // above, whatever the calls returned.
    EXPECT_EQ(perm_of(dir_ / "out/f"), 0644u);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"f"});
    EXPECT_FALSE(fs::exists(dir_ / "root/stolen"));
    EXPECT_FALSE(fs::exists(dir_ / "root/hard"));
}

// The access tests of a listing's entries, answered from the lookups the
// listing makes once asked, are the host's own answers entry by entry; so
// in a second listing, which reuses what the first one left.
TEST_F(RootedMount, AccessTestsOfListedEntriesMatchTheHost) {
    const int kFiles = 300, kDirs = 8;
    ASSERT_EQ(::mkdir((dir_ / "root/many").c_str(), 0755), 0);
    for (int i = 0; i < kFiles; i++) {
        const std::string f = dir_ / ("root/many/f" + std::to_string(i));
        write_file(f, "x");
        // The four modes take turns by number, so entries with different answers stand side by
        // side and a result taken from a neighbouring entry would show.
        const mode_t modes[] = {0644, 0755, 0000, 0311};
        ASSERT_EQ(::chmod(f.c_str(), modes[i % 4]), 0);
    }
    for (int i = 0; i < kDirs; i++) {
        const std::string sub = dir_ / ("root/many/d" + std::to_string(i));
        const mode_t modes[] = {0755, 0700, 0311, 0000};
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        // The mode is set by a separate chmod because the one given to mkdir is reduced by the
        // process's umask.
        ASSERT_EQ(::chmod(sub.c_str(), modes[i % 4]), 0);
    }
    ASSERT_EQ(::symlink("f1", (dir_ / "root/many/ln").c_str()), 0);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        vfs_dh* d = vfs_opendir(m_, "/many");
        ASSERT_NE(d, nullptr) << vfs_errstr(m_);
        int checked = 0;
        while (vfs_dirent* e = vfs_readdir(d)) {
            if (e->name[0] == '.') continue;
            const std::string host = dir_ / ("root/many/" + std::string(e->name));
            const std::string path = "/many/" + std::string(e->name);
            for (int bit : {R_OK, W_OK, X_OK, R_OK | W_OK, R_OK | X_OK, F_OK}) {
                // The host is asked with AT_EACCESS, that is for the effective user, and the
                // answers are compared instead of being written into a table. So the test also
                // holds for root, who may read a file of mode 0000. Both sides follow "ln" to f1.
                EXPECT_EQ(vfs_access(m_, path.c_str(), static_cast<uint32_t>(bit)) == 0,
                          ::faccessat(AT_FDCWD, host.c_str(), bit, AT_EACCESS) == 0)
                    << e->name << " " << bit;
            }
            checked++;
        }
        EXPECT_EQ(vfs_errno(d, nullptr), 0);
        EXPECT_EQ(vfs_closedir(d), 0);
        // Counts 300 files, 8 directories and the link, 309 in all, so the comparison cannot pass
        // by having seen too few entries.
        EXPECT_EQ(checked, kFiles + kDirs + 1);
    }
}

// Listings of a large directory on several threads at once, each with its
// own mount as sessions have: more threads than processors, so that the
// helpers' threads wait for one now and then and their readers take their
// entries over. Every listing still hands out each entry once with its own
// record and the host's access answers, and one closed halfway (its helpers
// perhaps still inside) leaves the next listing of its thread whole.
TEST_F(RootedMount, ListingsOnManyThreadsAtOnceAreWholeAndRight) {
    constexpr int kFiles = 1500, kThreads = 8, kRounds = 6;
    ASSERT_EQ(::mkdir((dir_ / "root/big").c_str(), 0755), 0);
    for (int i = 0; i < kFiles; i++) {
        const std::string f = dir_ / ("root/big/f" + std::to_string(i));
        write_file(f, std::string(i % 97, 'x'));
        // Every third file is read-only, so for an ordinary user the read-and-write question below
        // gets mixed answers, while the size still ties each record to its name.
        if (i % 3 == 0) {
            ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
        }
    }
    const std::string host = dir_ / "root/big/";
    std::atomic<int> whole{0};
    // Runs on a thread of its own, where a fatal assertion leaves just this lambda and not the
    // test. The count of whole listings checked at the end therefore also reveals a thread that
    // gave up early.
    auto lister = [&](int t) {
        verr_info err{};
        vfs_mnt* m = vfs_mount((dir_ / "root").c_str(), &err);
        ASSERT_NE(m, nullptr) << verr_info_str(&err);
        for (int round = 0; round < kRounds; round++) {
            // every other listing of a thread ends early
            const size_t stop_at = (t + round) % 2 ? 600 : SIZE_MAX;
            vfs_dh* d = vfs_opendir(m, "/big");
            ASSERT_NE(d, nullptr) << vfs_errstr(m);
            std::set<std::string> seen;
            while (vfs_dirent* e = vfs_readdir(d)) {
                const std::string n = e->name;
                EXPECT_TRUE(seen.insert(n).second) << n << " listed twice";
                if (n[0] != 'f') continue;
                const int i = std::stoi(n.substr(1));
                EXPECT_EQ(e->st.type, VFS_TYPE_FILE) << n;
                EXPECT_EQ(e->st.size, i % 97) << n;
                const std::string path = "/big/" + n;
                EXPECT_EQ(vfs_access(m, path.c_str(), R_OK | W_OK) == 0,
                          ::faccessat(AT_FDCWD, (host + n).c_str(), R_OK | W_OK, AT_EACCESS) == 0)
                    << n;
                // Leaves with the directory partly read, so the close below has to cope with
                // helpers that may still be working ahead.
                if (seen.size() == stop_at) break;
            }
            EXPECT_EQ(vfs_errno(d, nullptr), 0) << vfs_errstr(d);
            EXPECT_EQ(vfs_closedir(d), 0);
            if (stop_at == SIZE_MAX) {
                EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles + 2));
                whole++;
            }
        }
        EXPECT_EQ(vfs_umount(m), 0);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(lister, t);
    // Each thread works on locals of this test by reference, so all of them must have ended before
    // the test returns.
    for (auto& th : threads) th.join();
    // Thread and round numbers with an even sum give a full listing. That is 3 of the 6 rounds for
    // each of the 8 threads, 24 in all.
    EXPECT_EQ(whole.load(), kThreads * kRounds / 2);
}

// The race of a local user who can write inside the root: a directory and
// a link out of the root swap places all the time (RENAME_EXCHANGE) while
// files are read, created, removed and renamed through the directory's
// name. Whatever the moment, only the inside is reached.
TEST_F(RootedMount, SwappingALinkInDuringOperationsReachesNothingOutside) {
    ASSERT_EQ(::mkdir((dir_ / "out").c_str(), 0755), 0);
    write_file(dir_ / "out/f", "secret");
    for (int i = 0; i < 20; i++) write_file(dir_ / ("out/v" + std::to_string(i)), "victim");
    ASSERT_EQ(::mkdir((dir_ / "root/d").c_str(), 0755), 0);
    write_file(dir_ / "root/d/f", "inside");
    ASSERT_EQ(::symlink((dir_ / "out").c_str(), (dir_ / "root/x").c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    const std::string a = dir_ / "root/d", b = dir_ / "root/x";
    std::thread swapper([&] {
        while (!stop.load()) {
            // The exchange swaps both names in one step, so "d" exists at any moment, either as
            // the inside directory or as the link leading out. Two ordinary renames would leave
            // gaps in which the name is missing and the operations fail for that reason alone.
            if (os_file_renameat(OS_AT_CWD, a.c_str(), OS_AT_CWD, b.c_str(), OS_RENAME_EXCHANGE) != 0) break;
            swaps++;
        }
    });
    // the swapper ends however the loop below ends
    struct Joiner {
        // A fatal assertion in the loop returns from the test, and destroying a std::thread that
        // can still be joined ends the whole program. Being declared after the flag and the
        // thread, this object is destroyed before them and can still use both.
        std::atomic<bool>& stop;
        std::thread& t;
        ~Joiner() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } joiner{stop, swapper};
    int reads = 0, made = 0;
    for (int i = 0; i < 2000; i++) {
        vfs_fh* f = vfs_open(m_, "d/f", VFS_O_READ);
        if (f) {
            char buf[16] = {};
            int64_t n = vfs_pread(f, buf, sizeof buf, 0);
            // An open may fail while the link stands in the directory's place, and that is
            // accepted. One that succeeds must have reached the inside file, so any other content
            // is an error at once.
            ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "inside");
            EXPECT_EQ(vfs_close(f), 0);
            reads++;
        }
        const std::string nm = "d/n" + std::to_string(i);
        vfs_fh* w = vfs_open(m_, nm.c_str(), VFS_O_WRITE | VFS_O_CREATE);
        if (w) {
            EXPECT_EQ(vfs_close(w), 0);
            made++;
        }
        (void)vfs_remove(m_, ("d/v" + std::to_string(i % 20)).c_str());
        (void)vfs_rename(m_, ("d/v" + std::to_string(i % 20)).c_str(), "got", 1);
        (void)vfs_mkdir(m_, ("d/m" + std::to_string(i)).c_str());
        const vfs_timespec t[2] = {{1, 0}, {1, 0}};
        (void)vfs_utimes(m_, "d/f", t);
    }
    stop = true;
    swapper.join();
    // These three checks keep the test from passing idly: the names must really have been swapped
    // during the loop, and some reads and creations must have got through.
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(reads, 0);
    EXPECT_GT(made, 0);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) left.insert(e.path().filename().string());
    // The file f and the 20 victims make 21. The number would drop if a removal or rename had
    // reached them and rise if a new file or directory had landed outside.
    EXPECT_EQ(left.size(), 21u);
    EXPECT_EQ(left.count("f"), 1u);
    EXPECT_EQ(read_file(dir_ / "out/f"), "secret");
    struct stat hs {};
    ASSERT_EQ(::stat((dir_ / "out/f").c_str(), &hs), 0);
    EXPECT_NE(hs.st_mtime, 1);
    // The inside directory holds no file named v with a number, so "got" could only have come from
    // outside.
    EXPECT_FALSE(fs::exists(dir_ / "root/got"));
}

// The host answers a ".." step beneath the root with EAGAIN whenever a
// rename anywhere on it may have raced the step; renames elsewhere go on
// all the time on a busy host, and a lookup must not fail for them.
TEST_F(RootedMount, DotDotStepsHoldWhileTheHostRenamesElsewhere) {
    ASSERT_EQ(::mkdir((dir_ / "root/sub/deeper").c_str(), 0755), 0);
    // "deeper/.." leads from sub back to sub, so the link can be repeated in a path as often as
    // wanted, and each use adds one ".." step.
    ASSERT_EQ(::symlink("deeper/..", (dir_ / "root/sub/back").c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ / "churn").c_str(), 0755), 0);
    write_file(dir_ / "churn/a", "");
    std::atomic<bool> stop{false};
    const std::string a = dir_ / "churn/a", b = dir_ / "churn/b";
    std::thread renamer([&] {
        // Renames a file back and forth in a directory outside the mounted root but on the same
        // host. It stops at the first rename that fails.
        while (!stop.load())
            if (::rename(a.c_str(), b.c_str()) != 0 || ::rename(b.c_str(), a.c_str()) != 0) break;
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Joiner() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } joiner{stop, renamer};
    // a long walk of ".." steps (through links, each back to "sub") is the
    // widest window for a rename to fall into
    std::string longer = "sub";
    // Thirty-five links stay below the 40 that Linux follows in one lookup, so a failure cannot be
    // blamed on that limit.
    for (int i = 0; i < 35; i++) longer += "/back";
    // The end of the path goes from sub into deeper, back to sub, up to the root and to "in",
    // which is why a size of 6 is expected.
    const std::string file = longer + "/deeper/../../in";
    int failed = 0;
    std::string why;
    for (int i = 0; i < 5000; i++) {
        vfs_stat st{};
        char cdir[512] = "/";
        const bool ok = vfs_stat_path(m_, file.c_str(), &st) == 0 && st.size == 6 &&
                        vfs_chdir_mt(m_, cdir, sizeof cdir, longer.c_str()) == 0;
        // Keeps the text of the first failure and merely counts the others, since a later call may
        // replace the mount's error text.
        if (!ok && failed++ == 0) why = vfs_errstr(m_);
    }
    EXPECT_EQ(failed, 0) << why;
}

// A path is within a root if it is the root or continues it after a separator. "/srv/ftpx" shares
// the letters of "/srv/ftp" but not its last component and is refused; a slash at the end of the
// root makes no difference; a relative or empty path is not within.
TEST(VfsPath, WithinRootAtComponentBoundary) {
    struct Case {
        const char* root;
        const char* path;
        int want;
    };
    const Case cases[] = {
        {"/srv/ftp", "/srv/ftp", 1},      {"/srv/ftp", "/srv/ftp/a", 1},
        {"/srv/ftp/", "/srv/ftp/a/b", 1}, {"/srv/ftp", "/srv/ftpx", 0},
        {"/srv/ftp", "/srv/ftpx/a", 0},   {"/srv/ftp", "/srv", 0},
        {"/srv/ftp", "/etc/passwd", 0},   {"/", "/etc/passwd", 1},
        {"/srv/ftp", "srv/ftp/a", 0},     {"/srv/ftp", "", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(vfs_path_within(c.root, c.path), c.want) << c.root << " " << c.path;
}

}  // namespace

// Each code of the ioctl table reaches its own host operation: one case per
// code, checked on the host afterwards.
TEST_F(LocalDriver, EachIoctlCodeDoesItsOwnHostOperation) {
    write_file(p("f"), "0123456789");
    ASSERT_EQ(::symlink("f", p("ln").c_str()), 0);
    struct stat hs {};
    // Clears the shared record before filling it, so an effect cannot read what an earlier case
    // left there. The effects call this first and look at the fields after it in the same
    // expression.
    auto host_stat = [&](const std::string& rel, bool follow = true) {
        hs = {};
        return (follow ? ::stat(p(rel).c_str(), &hs) : ::lstat(p(rel).c_str(), &hs)) == 0;
    };
    // The argument records below hold pointers into these strings, which therefore have to stay
    // alive and unchanged until the last case has run.
    const std::string f = p("f"), ln = p("ln"), sub = p("sub"), tree = p("t1/t2/t3"), fifo = p("fifo"),
                      touched = p("new/touched"), hard = p("hard");
    vfs_ioc_mode access{f.c_str(), R_OK, 0}, mkmode{sub.c_str(), 0700, 0}, mktree{tree.c_str(), 0750, 0},
        mkfifo{fifo.c_str(), 0600, 0}, chmod{f.c_str(), 0600, 0};
    vfs_ioc_path touch{touched.c_str()}, nop{f.c_str()};
    vfs_ioc_truncate trunc{f.c_str(), 4};
    vfs_ioc_owner chown{f.c_str(), ::getuid(), ::getgid()};
    vfs_ioc_times times{ln.c_str(), {{0, 0}, {1000000000, 0}}};
    vfs_ioc_path2 link{f.c_str(), hard.c_str()};
    vfs_stat st{};
    vfs_ioc_stat lstat{ln.c_str(), &st};
    char real[4096] = "";
    // The link has to resolve to f. The expected text comes from fs::canonical, because the path
    // of the scratch directory may itself contain links.
    vfs_ioc_path_out realpath{ln.c_str(), real, sizeof real};
    vfs_statfs sfs{};
    vfs_ioc_statfs statfs{dir_.path().c_str(), &sfs};
    struct Case {
        const char* what;
        uint32_t code;
        void* arg;
        size_t size;
        std::function<bool()> host_effect;
    };
    // Some rows depend on their place: "nop" expects all ten bytes and must come before
    // "truncate", which leaves "0123". The touch and the directory tree name parents that nothing
    // has created beforehand, so those operations have to make them.
    const Case cases[] = {
        {"access", VFS_IOCTL_ACCESS, &access, sizeof access, [] { return true; }},
        {"touch", VFS_IOCTL_TOUCH, &touch, sizeof touch, [&] { return host_stat("new/touched"); }},
        {"mkdir with mode", VFS_IOCTL_MKDIR_MODE, &mkmode, sizeof mkmode,
         [&] { return host_stat("sub") && S_ISDIR(hs.st_mode); }},
        {"mkdir tree", VFS_IOCTL_MKDIR_TREE, &mktree, sizeof mktree,
         [&] { return host_stat("t1/t2/t3") && S_ISDIR(hs.st_mode); }},
        {"mkfifo", VFS_IOCTL_MKFIFO, &mkfifo, sizeof mkfifo, [&] { return host_stat("fifo") && S_ISFIFO(hs.st_mode); }},
        {"nop", VFS_IOCTL_NOP, &nop, sizeof nop, [&] { return read_file(f) == "0123456789"; }},
        {"truncate", VFS_IOCTL_TRUNCATE, &trunc, sizeof trunc, [&] { return read_file(f) == "0123"; }},
        {"chmod", VFS_IOCTL_CHMOD, &chmod, sizeof chmod, [&] { return perm_of(f) == 0600; }},
        {"chown", VFS_IOCTL_CHOWN, &chown, sizeof chown, [&] { return host_stat("f") && hs.st_uid == ::getuid(); }},
        {"lutimes sets the link's own time", VFS_IOCTL_LUTIMES, &times, sizeof times,
         [&] { return host_stat("ln", false) && hs.st_mtime == 1000000000 && host_stat("f") && hs.st_mtime != 1000000000; }},
        {"hard link", VFS_IOCTL_LINK, &link, sizeof link, [&] { return host_stat("f") && hs.st_nlink == 2; }},
        {"lstat", VFS_IOCTL_LSTAT, &lstat, sizeof lstat, [&] { return st.type == VFS_TYPE_LINK; }},
        {"realpath", VFS_IOCTL_REALPATH, &realpath, sizeof realpath,
         [&] { return std::string(real) == fs::canonical(f).string(); }},
        {"statfs totals", VFS_IOCTL_STATFS_TOTALS, &statfs, sizeof statfs, [&] { return sfs.bsize > 0 && sfs.blocks > 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(vfs_ioctl(m_, c.code, c.arg, c.size), 0) << vfs_errstr(m_);
        // The effects read the records and buffers by reference, so they see what the call has
        // just written, and they run before the short call below touches the same arguments.
        EXPECT_TRUE(c.host_effect());
        // a record too short for its code is refused
        EXPECT_EQ(vfs_ioctl(m_, c.code, c.arg, 1), -1);
    }
}
