// The users file: hashes, parsing and refusals, address ranges, the current
// snapshot and its reload, atomic rewrites.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/os_ipaddr.h"
#include "libpwd/libpwd.h"
#include "libpwd/pwd_users.h"

namespace {

// Made for the password "Sesame-1" by the tools administrators use:
// mkpasswd -m yescrypt, mkpasswd -m bcrypt, openssl passwd -6.
constexpr char kYescrypt[] = "$y$j9T$c0RMzLQic3RG9Ah3WS/MF/$t74F6/PUPk07wFw00iG0s3Kf95arevz2sE9aQegV4f9";
constexpr char kBcrypt[] = "$2b$05$oQByhBGj/u6RaBuHlL5NCe1YYr2gH4bJNxt5oEisN9vbIuBAoCxAe";
constexpr char kSha512[] =
    "$6$Q9xkT2mbW3$bnhhiA3D3eJEMnUzKo8SeXBgnti1jL50z4DwDyi/aczX6D2/vLxyPaL3Jt028YsnBOCjcjo.aSp4FsQAumLDV/";

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a failed
// comparison or search in the caller and not as an error here.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The stream is flushed and closed when it goes out of scope, so
// the text is on the path before the caller loads it.
void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// Uses EXPECT because an ASSERT cannot return from a function that has a result. Text that does
// not parse is reported as a failure, and the caller goes on with the address as the failed call
// left it.
os_ipaddr ip(const char* text) {
    os_ipaddr a{};
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, text, 0), 1) << text;
    return a;
}

// Each kind of hash goes through the same five checks, and the trace names the hash that failed.
// The last check passes the stored text as the password: whoever has read the file must not be
// able to log in with what stands there.
TEST(PwdHash, ToolHashesCheckAsTheyAre) {
    for (const char* h : {kYescrypt, kBcrypt, kSha512}) {
        SCOPED_TRACE(h);
        EXPECT_TRUE(pwd_hash_valid(h, nullptr));
        EXPECT_TRUE(pwd_hash_matches("Sesame-1", h));
        EXPECT_FALSE(pwd_hash_matches("Sesame-2", h));
        EXPECT_FALSE(pwd_hash_matches("", h));
        // the hash itself is not a password
        EXPECT_FALSE(pwd_hash_matches(h, h));
    }
}

TEST(PwdHash, MadeHashesAreFreshYescrypt) {
    std::string a, b;
    ASSERT_EQ(pwd_hash_make("pw one", &a), 0);
    ASSERT_EQ(pwd_hash_make("pw one", &b), 0);
    // With a start position of 0, rfind can match only at the very beginning: the result is 0 for
    // a hash with this prefix and npos for any other, even if the prefix occurs further on.
    EXPECT_EQ(a.rfind("$y$", 0), 0u) << a;
    EXPECT_NE(a, b);  // a new salt each time
    EXPECT_TRUE(pwd_hash_valid(a, nullptr));
    EXPECT_TRUE(pwd_hash_matches("pw one", a.c_str()));
    EXPECT_FALSE(pwd_hash_matches("pw on", a.c_str()));
}

TEST(PwdUsers, DefaultsRightsAndLimits) {
    // The three accounts differ in what they take from the defaults. alice sets her own rights but
    // inherits max_sessions=2, bob sets rights and readonly together, and carol inherits the
    // rights but sets max_sessions to 0.
    const std::string text = std::string("# accounts\n[defaults]\nrights=list,read\nmax_sessions=2\n") +
                             "[alice]\npasswd=" + kYescrypt +
                             "\nroot_dir=/srv/alice\nrights=all\nupload_max_rate=1M\nquota_bytes=10K\nquota_files=3\n" +
                             "[bob]\npasswd=" + kSha512 + "\nreadonly=1\nrights = all\n" +
                             "[carol]\npasswd=" + kBcrypt + "\ndisabled=1\nmax_sessions=0\n";
    std::string why;
    pwd_users_ptr u = pwd_users_parse(text, "u.ini", &why);
    ASSERT_NE(u, nullptr) << why;
    // Four sections give three accounts: [defaults] only supplies values and is never an account
    // itself, which the lookup at the end of this test confirms.
    ASSERT_EQ(u->accounts.size(), 3u);

    const pwd_account* a = pwd_users_find(u.get(), "alice");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->root_dir, "/srv/alice");
    EXPECT_EQ(pwd_account_rights(a), PWD_RIGHTS_ALL);
    // The suffixes are powers of 1024: 1M is 1024 * 1024 = 1048576, and 10K below is 10 * 1024 =
    // 10240. A rate that neither the account nor the defaults set, like the download rate here,
    // reads as 0.
    EXPECT_EQ(a->upload_max_rate, 1048576u);
    EXPECT_EQ(a->download_max_rate, 0u);
    EXPECT_EQ(a->max_sessions, 2);
    EXPECT_EQ(a->quota_bytes, 10240u);
    EXPECT_EQ(a->quota_files, 3u);

    // bob's section asks for all rights after readonly=1 and with blanks around the equals sign.
    // The blanks are accepted, and the later line does not undo the restriction.
    const pwd_account* b = pwd_users_find(u.get(), "bob");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pwd_account_rights(b), PWD_RIGHT_LIST | PWD_RIGHT_READ);  // readonly takes the rest
    EXPECT_EQ(b->root_dir, "");

    const pwd_account* c = pwd_users_find(u.get(), "carol");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->disabled);
    EXPECT_EQ(pwd_account_rights(c), PWD_RIGHT_LIST | PWD_RIGHT_READ);  // from the defaults
    // An explicit 0 is a value of its own and beats the 2 from the defaults. A parser that took 0
    // for "not set" would give 2 here.
    EXPECT_EQ(c->max_sessions, 0);

    EXPECT_EQ(pwd_users_find(u.get(), "Alice"), nullptr);  // names are case-sensitive
    EXPECT_EQ(pwd_users_find(u.get(), "defaults"), nullptr);
}

TEST(PwdUsers, CheckFindsOnlyTheRightPair) {
    const std::string text = std::string("[alice]\npasswd=") + kYescrypt + "\n[bob]\npasswd=" + kSha512 + "\n";
    pwd_users_ptr u = pwd_users_parse(text, "u.ini", nullptr);
    ASSERT_NE(u, nullptr);
    // unknown names are checked against a hash of the same kind as an account's
    EXPECT_EQ(u->dummy_hash.substr(0, 3), "$y$");
    // Starts as a pointer that is neither null nor an account, so that the result can only come
    // from the call. It must be overwritten before out->name is read, as the address 1 cannot be
    // dereferenced.
    const pwd_account* out = reinterpret_cast<const pwd_account*>(1);
    EXPECT_TRUE(pwd_users_check(u.get(), "alice", "Sesame-1", &out));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->name, "alice");
    EXPECT_TRUE(pwd_users_check(u.get(), "bob", "Sesame-1", &out));
    // out still points to bob from the call before. A failed check has to set it to null, or a
    // caller that looks only at the pointer would go on with the account of an earlier login.
    EXPECT_FALSE(pwd_users_check(u.get(), "alice", "Sesame-2", &out));
    EXPECT_EQ(out, nullptr);
    // the name whose hash stands in for unknown names does not let them in
    EXPECT_FALSE(pwd_users_check(u.get(), "mallory", "Sesame-1", &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(pwd_users_check(u.get(), "", "", &out));

    // a file without accounts still has a stand-in hash
    pwd_users_ptr empty = pwd_users_parse("# nobody yet\n", "u.ini", nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(pwd_hash_valid(empty->dummy_hash, nullptr)) << empty->dummy_hash;
    // The out pointer may be null when the caller wants only the yes or no.
    EXPECT_FALSE(pwd_users_check(empty.get(), "alice", "Sesame-1", nullptr));
}

TEST(PwdUsers, RefusedFilesNameFileLineAndAccount) {
    const std::string ok = std::string("passwd=") + kYescrypt + "\n";
    struct row {
        std::string text;
        // Searched for anywhere in the message, so a row may leave out the file and line when only
        // the wording matters to it.
        std::string expect;  // part of the message
    };
    const row rows[] = {
        {"[a]\npasswd=Sesame-1\n", "u.ini:2: account [a]: passwd is not a crypt(3) hash"},
        {"[a]\npasswd=$1$abc$0123456789abcdefghijkl\n", "u.ini:2: account [a]: passwd is not a crypt(3) hash"},
        {"[a]\npasswd=$6$\n", "u.ini:2: account [a]: passwd is not a well-formed $6$ hash"},
        {"[a]\npasswd=$2b$05$short\n", "well-formed $2b$"},
        // cut before the checksum (or the salt): it could never match
        {"[a]\npasswd=$y$j9T$F5Jx5fExrKuPp53xLKQ..1\n", "well-formed $y$"},
        {"[a]\npasswd=$y$j9T\n", "well-formed $y$"},
        {"[a]\npasswd=$6$saltsalt\n", "well-formed $6$"},
        {"[a]\n\n" + ok + "root_dir=srv/a\n", "u.ini:4: account [a]: root_dir=[srv/a] is not an absolute path"},
        {"[a]\n" + ok + "rights=list,wirte\n", "account [a]: rights: unknown right [wirte]"},
        {"[a]\n" + ok + "readonly=yes\n", "readonly=[yes] is invalid"},
        {"[a]\n" + ok + "max_sessions=-1\n", "max_sessions=[-1] is invalid"},
        {"[a]\n" + ok + "quota_bytes=lots\n", "quota_bytes=[lots] is invalid"},
        {"[a]\n" + ok + "upload_max_rate=5G\n", "upload_max_rate=[5G] is invalid"},
        {"[a]\n" + ok + "allow_from=10.0.0.0/33\n", "allow_from: [10.0.0.0/33] is not an address"},
        {"[a]\n" + ok + "rigths=all\n", "u.ini:3: account [a]: unknown key [rigths]"},
        {"[a]\nroot_dir=/x\n", "account [a]: no passwd"},
        {"[defaults]\n" + ok, "account [defaults]: passwd belongs to an account"},
        {"rights=all\n[a]\n" + ok, "u.ini:1: [rights] stands outside an account section"},
        {"[a b]\n" + ok, "account [a b]: not a valid account name"},
        {"[a]\n" + ok + "quota_files=3\n", "u.ini:1: account [a]: quota_bytes and quota_files need the account's own root_dir"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        std::string why;
        EXPECT_EQ(pwd_users_parse(r.text, "u.ini", &why), nullptr);
        EXPECT_NE(why.find(r.expect), std::string::npos) << why;
        // The first row has this clear-text password as its passwd value. The message may name the
        // key, the line and the account but must not repeat the value, since such messages can end
        // up in a log.
        EXPECT_EQ(why.find("Sesame-1"), std::string::npos) << "a clear-text password reached the message";
    }
}

TEST(PwdUsers, AddressRanges) {
    // The lists mix a comma with a blank, a blank alone and a comma alone as separators, and the
    // IPv6 range has its address in brackets with the prefix length outside. Account a has both
    // lists, b only a deny list and c neither.
    const std::string text = std::string("[a]\npasswd=") + kYescrypt +
                             "\nallow_from=127.0.0.0/8, 10.1.0.0/16 ::1\ndeny_from=127.0.0.2\n[b]\npasswd=" +
                             kYescrypt + "\ndeny_from=192.168.0.0/24,[fe80::]/10\n[c]\npasswd=" + kYescrypt + "\n";
    pwd_users_ptr u = pwd_users_parse(text, "u.ini", nullptr);
    ASSERT_NE(u, nullptr);
    const pwd_account* a = pwd_users_find(u.get(), "a");
    const pwd_account* b = pwd_users_find(u.get(), "b");
    const pwd_account* c = pwd_users_find(u.get(), "c");
    struct row {
        const pwd_account* acct;
        const char* addr;
        bool ok;
    };
    const row rows[] = {
        {a, "127.0.0.1", true},   {a, "127.9.9.9", true},         {a, "127.0.0.2", false},
        {a, "10.1.200.3", true},  {a, "10.2.0.1", false},         {a, "::1", true},
        {a, "::ffff:127.0.0.1", true}, {a, "::2", false},         {b, "192.168.0.77", false},
        {b, "192.168.1.77", true}, {b, "fe80::1", false},         {b, "2001:db8::1", true},
        {c, "203.0.113.9", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.acct->name) + " " + r.addr);
        os_ipaddr addr = ip(r.addr);
        EXPECT_EQ(pwd_account_addr_ok(r.acct, &addr), r.ok);
    }
    // an account with ranges lets no address through that it cannot read
    EXPECT_FALSE(pwd_account_addr_ok(a, nullptr));
    // Without ranges there is nothing to compare, so an unknown address does not keep c out.
    EXPECT_TRUE(pwd_account_addr_ok(c, nullptr));
}

// Refused names include those with characters that have a meaning in the users file, such as the
// brackets, = and #, and the reserved section name "defaults". Bytes outside ASCII are refused
// too: the two escapes are one accented letter in UTF-8.
TEST(PwdUsers, NameRule) {
    for (const char* good : {"alice", "a.b-c_d", "X9"}) EXPECT_TRUE(pwd_name_valid(good)) << good;
    for (const char* bad : {"", "a b", "a:b", "a/b", "a=b", "[a]", "a#", "defaults", "caf\xc3\xa9", "a\tb"})
        EXPECT_FALSE(pwd_name_valid(bad)) << bad;
    // One character over the maximum length, made only of a letter that is otherwise allowed, so
    // that length alone can be the reason.
    EXPECT_FALSE(pwd_name_valid(std::string(PWD_NAME_MAX + 1, 'a')));
}

// Gives each test a directory of its own, so that the users file, its lock file and any links can
// be listed and removed without touching another test. The path is only named here: a test that
// needs a users file writes it itself.
class PwdUsersFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be a writable array, because mkdtemp replaces the X characters in place with the
        // name it has chosen.
        char tmpl[] = "/tmp/zeld-users-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/users.ini";
    }
    // The reload hook and the current accounts belong to the process and not to the fixture, so
    // both are cleared or the next test would begin with them. rmdir takes only an empty
    // directory, hence every entry goes first; for a symbolic link, remove deletes the link and
    // not its target.
    void TearDown() override {
        pwd_users_set_reload_hook(nullptr);
        pwd_users_stop();
        for (const std::string& n : names()) std::remove((dir_ + "/" + n).c_str());
        rmdir(dir_.c_str());
    }
    // Collects the names before anything is deleted, so TearDown does not change the directory
    // while it is being read. Each name is copied into a string, as the entry may be overwritten
    // by the next readdir.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        DIR* d = opendir(dir_.c_str());
        if (d == nullptr) return out;
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
        return out;
    }
    std::string dir_, path_;
};

TEST_F(PwdUsersFile, ChangesKeepCommentsAndAreAtomic) {
    spit(path_, std::string("# site accounts\n[defaults]\n; everyone reads\nrights=list,read\n\n") +
                    "# the first one\n[alice]\npasswd=" + kYescrypt + "\nroot_dir=/srv/alice\n");
    std::string why;
    // The password is handed over in clear text and hashed on the way: further down, the text must
    // not be found in the file, yet the same password has to pass the check after a load.
    ASSERT_EQ(pwd_users_file_add(path_.c_str(), "bob", "bob pw", &why), 0) << why;
    EXPECT_EQ(pwd_users_file_add(path_.c_str(), "bob", "again", &why), -1);
    EXPECT_NE(why.find("already exists"), std::string::npos) << why;
    EXPECT_EQ(pwd_users_file_add(path_.c_str(), "b:ob", "x", &why), -1);

    std::string text = slurp(path_);
    for (const char* kept : {"# site accounts", "; everyone reads", "# the first one", "root_dir=/srv/alice"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_EQ(text.find("bob pw"), std::string::npos);

    pwd_users_ptr u = pwd_users_load(path_.c_str(), &why);
    ASSERT_NE(u, nullptr) << why;
    EXPECT_TRUE(pwd_users_check(u.get(), "bob", "bob pw", nullptr));
    // The new section carries no rights of its own, so bob gets list and read from [defaults].
    EXPECT_EQ(pwd_account_rights(pwd_users_find(u.get(), "bob")), PWD_RIGHT_LIST | PWD_RIGHT_READ);

    ASSERT_EQ(pwd_users_file_passwd(path_.c_str(), "alice", "new alice", &why), 0) << why;
    EXPECT_EQ(pwd_users_file_passwd(path_.c_str(), "nobody", "x", &why), -1);
    EXPECT_EQ(pwd_users_file_passwd(path_.c_str(), "defaults", "x", &why), -1);
    u = pwd_users_load(path_.c_str(), &why);
    ASSERT_NE(u, nullptr) << why;
    // The old password must stop working, not merely be joined by the new one, and the root_dir
    // line of the same section has to survive the rewrite.
    EXPECT_FALSE(pwd_users_check(u.get(), "alice", "Sesame-1", nullptr));
    EXPECT_TRUE(pwd_users_check(u.get(), "alice", "new alice", nullptr));
    EXPECT_EQ(pwd_users_find(u.get(), "alice")->root_dir, "/srv/alice");

    ASSERT_EQ(pwd_users_file_del(path_.c_str(), "alice", &why), 0) << why;
    // Deleting a name that is no longer there is an error and not a silent success.
    EXPECT_EQ(pwd_users_file_del(path_.c_str(), "alice", &why), -1);
    u = pwd_users_load(path_.c_str(), &why);
    ASSERT_NE(u, nullptr) << why;
    EXPECT_EQ(pwd_users_find(u.get(), "alice"), nullptr);
    ASSERT_NE(pwd_users_find(u.get(), "bob"), nullptr);
    EXPECT_NE(slurp(path_).find("# site accounts"), std::string::npos);

    struct stat st{};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The file was first written by spit with whatever mode the process's umask left, so 0600 must
    // come from the rewrite. The mask keeps just the permission bits and drops the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // no temporary file is left beside it
    for (const std::string& n : names()) EXPECT_TRUE(n == "users.ini" || n == "users.ini.lock") << n;
}

TEST_F(PwdUsersFile, RefusedChangesLeaveTheFile) {
    // a file that would not load is not made worse: the change is refused
    const std::string bad = "[alice]\npasswd=plain\n";
    spit(path_, bad);
    std::string why;
    EXPECT_EQ(pwd_users_file_add(path_.c_str(), "bob", "pw", &why), -1);
    EXPECT_NE(why.find("passwd is not a crypt(3) hash"), std::string::npos) << why;
    // Compared byte for byte: a refused change must not even reformat the file.
    EXPECT_EQ(slurp(path_), bad);

    // a link is not replaced by a file
    const std::string real = dir_ + "/real.ini";
    spit(real, std::string("[alice]\npasswd=") + kYescrypt + "\n");
    std::remove(path_.c_str());
    ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
    EXPECT_EQ(pwd_users_file_add(path_.c_str(), "bob", "pw", &why), -1);
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
    struct stat st{};
    // lstat looks at the link itself. stat would follow it and report the regular file behind it,
    // and the check below could not succeed.
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(PwdUsersFile, AddCreatesTheFile) {
    std::string why;
    ASSERT_EQ(pwd_users_file_add(path_.c_str(), "first", "pw 1", &why), 0) << why;
    pwd_users_ptr u = pwd_users_load(path_.c_str(), &why);
    ASSERT_NE(u, nullptr) << why;
    EXPECT_TRUE(pwd_users_check(u.get(), "first", "pw 1", nullptr));
}

// Writers at once lose nothing: every account added is in the file.
TEST_F(PwdUsersFile, ParallelAddsAllLand) {
    constexpr int kN = 6;
    std::vector<std::thread> ts;
    // Sized in advance and filled with -2, which is neither success (0) nor refusal (-1), so an
    // entry that a thread never wrote stands out. Each thread writes only its own element and the
    // results are read after the joins, so no lock is needed here.
    std::vector<int> rc(kN, -2);
    for (int i = 0; i < kN; i++)
        ts.emplace_back([&, i] { rc[i] = pwd_users_file_add(path_.c_str(), "user" + std::to_string(i), "pw", nullptr); });
    for (auto& t : ts) t.join();
    for (int i = 0; i < kN; i++) EXPECT_EQ(rc[i], 0) << i;
    std::string why;
    pwd_users_ptr u = pwd_users_load(path_.c_str(), &why);
    ASSERT_NE(u, nullptr) << why;
    EXPECT_EQ(u->accounts.size(), static_cast<size_t>(kN));
}

// Holds the snapshot last passed to the hook. The tests reset it before a reload, so that a
// non-null value proves that this very reload called the hook.
pwd_users_ptr g_hooked;
void hook(const pwd_users_ptr& now) { g_hooked = now; }

TEST_F(PwdUsersFile, ReloadSwapsAndKeepsOnRefusal) {
    spit(path_, std::string("[alice]\npasswd=") + kYescrypt + "\n");
    ASSERT_EQ(pwd_users_start(path_.c_str()), 0);
    pwd_users_set_reload_hook(hook);
    // Takes the part of a session that began before the reload. Holding the pointer keeps the old
    // accounts alive after newer ones have taken their place.
    pwd_users_ptr held = pwd_users_now();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(pwd_users_path(), path_);

    std::string why;
    ASSERT_EQ(pwd_users_file_add(path_.c_str(), "bob", "bob pw", &why), 0) << why;
    EXPECT_EQ(pwd_users_find(pwd_users_now().get(), "bob"), nullptr);  // not before the reload
    g_hooked.reset();
    ASSERT_EQ(pwd_users_reload(), 0);
    pwd_users_ptr now = pwd_users_now();
    ASSERT_NE(now, nullptr);
    EXPECT_NE(pwd_users_find(now.get(), "bob"), nullptr);
    // Compares pointers: the hook receives the very snapshot that is now current, not another one
    // with equal contents.
    EXPECT_EQ(g_hooked, now);
    EXPECT_GT(now->generation, held->generation);
    // a session's snapshot stays as it was
    EXPECT_EQ(pwd_users_find(held.get(), "bob"), nullptr);

    // a broken file is refused and the accounts stay
    spit(path_, "[alice]\npasswd=clear\n");
    g_hooked.reset();
    EXPECT_EQ(pwd_users_reload(), -1);
    // Again the same object, so a refused reload neither swaps nor rebuilds the accounts, and the
    // hook, checked next, is not called.
    EXPECT_EQ(pwd_users_now(), now);
    EXPECT_EQ(g_hooked, nullptr);

    pwd_users_stop();
    EXPECT_EQ(pwd_users_now(), nullptr);
    EXPECT_EQ(pwd_users_reload(), 0);  // no users file: nothing to do
    g_hooked.reset();
}

// The login beside the one account of "zeld:user": every refusal is a
// counted failure with the same message, the throttle still locks out.
TEST_F(PwdUsersFile, LoginWithUsersFileAndTheOneAccount) {
    // All three accounts accept the same password, so "dis" can fail only for being disabled and
    // "net" only for its address. That makes both refusals of a correct password.
    spit(path_, std::string("[alice]\npasswd=") + kYescrypt + "\n[dis]\npasswd=" + kSha512 +
                    "\ndisabled=1\n[net]\npasswd=" + kBcrypt + "\nallow_from=10.0.0.0/8\n");
    const std::string login_file = dir_ + "/login.log";
    libpwd_conf c{};
    c.user = "spec";
    c.passwd = "SpecPw1";
    c.login_file = login_file.c_str();
    c.login_fail_count = 3;
    c.login_fail_wait_m = 15;
    c.users_file = path_.c_str();
    ASSERT_EQ(libpwd_init(&c), 0);
    struct row {
        const char* ip;
        const char* user;
        const char* pwd;
        int want;
        const char* account;  // who logged in: an account's name, "" the one account
    };
    // Each row comes from an address of its own, so that failures do not add up: with a limit of
    // 3, a shared address would be locked before the last row. The two crossed rows show that the
    // password of the one account does not open a file account, nor the other way round.
    const row rows[] = {
        {"127.0.0.1", "alice", "Sesame-1", LIBPWD_OK, "alice"},
        {"127.0.0.2", "spec", "SpecPw1", LIBPWD_OK, ""},
        {"127.0.0.3", "alice", "SpecPw1", LIBPWD_WRONG, nullptr},
        {"127.0.0.4", "spec", "Sesame-1", LIBPWD_WRONG, nullptr},
        {"127.0.0.5", "nobody", "Sesame-1", LIBPWD_WRONG, nullptr},
        {"127.0.0.6", "dis", "Sesame-1", LIBPWD_REFUSED, nullptr},
        {"127.0.0.7", "net", "Sesame-1", LIBPWD_REFUSED, nullptr},
        {"10.1.2.3", "net", "Sesame-1", LIBPWD_OK, "net"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.ip) + " " + r.user);
        char msg[LIBPWD_MSG_SIZE] = "";
        // Declared anew for each row, so that a result left by an earlier login cannot pass for
        // this one's.
        libpwd_who who;
        os_ipaddr peer = ip(r.ip);
        EXPECT_EQ(libpwd_check_login(r.ip, &peer, r.user, r.pwd, msg, &who), r.want);
        if (r.want == LIBPWD_OK) {
            EXPECT_EQ(who.account != nullptr ? who.account->name : "", r.account);
            // The two fields go together: a login from the users file sets both, and the one
            // account sets neither.
            EXPECT_EQ(who.users != nullptr, who.account != nullptr);
        } else {
            EXPECT_STREQ(msg, "Wrong user or password");  // the same whatever was wrong
        }
    }
    // refused with the right password is a failure too: three lock the address
    os_ipaddr peer = ip("127.0.0.9");
    char msg[LIBPWD_MSG_SIZE];
    for (int i = 0; i < 3; i++) EXPECT_EQ(libpwd_check_login("127.0.0.9", &peer, "dis", "Sesame-1", msg, nullptr), LIBPWD_REFUSED);
    // The lock belongs to the address and not to the user name: alice is enabled and her password
    // is right, but three failures of "dis" from here have used up the limit.
    EXPECT_EQ(libpwd_check_login("127.0.0.9", &peer, "alice", "Sesame-1", msg, nullptr), LIBPWD_LOCKED);
    const std::string log = slurp(login_file);
    // The login file records the refusal as a failed login with its address, although the client
    // is told only the general message.
    EXPECT_NE(log.find("login failed form 127.0.0.6"), std::string::npos) << log;
    EXPECT_NE(log.find("login from 10.1.2.3"), std::string::npos) << log;
    (void)libpwd_exit();
    // libpwd_init started the users file along with the login, and libpwd_exit has to stop it as
    // well.
    EXPECT_EQ(pwd_users_now(), nullptr);
    std::remove(login_file.c_str());
}

TEST_F(PwdUsersFile, StartRefusesABrokenFile) {
    spit(path_, "[alice]\npasswd=clear\n");
    // With nothing loaded before, there are no accounts to fall back on, so a refused start leaves
    // no current snapshot. A path to a file that does not exist is refused in the same way.
    EXPECT_EQ(pwd_users_start(path_.c_str()), -1);
    EXPECT_EQ(pwd_users_now(), nullptr);
    EXPECT_EQ(pwd_users_start((dir_ + "/missing.ini").c_str()), -1);
    EXPECT_EQ(pwd_users_start(""), 0);
    EXPECT_EQ(pwd_users_now(), nullptr);
}

}  // namespace
