#include "libpal/value/dvar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "lib/libpal/pal_log_capture.h"
#include "libpal/string/str_util.h"

namespace {

struct text_deleter {
    void operator()(char* p) const { delete[] p; }
};
using text = std::unique_ptr<char[], text_deleter>;

std::string g_level = "info";
std::string g_path;

int level_set(const char* v, char* err) {
    if (std::strcmp(v, "bad") == 0) {
        str_snprintf(err, DVAR_ERR_SIZE, "invalid param [%s]\n", v);
        return -1;
    }
    g_level = v;
    return 0;
}
int level_get(char* buf, int size) {
    str_lcpy(buf, g_level.c_str(), static_cast<size_t>(size));
    return 0;
}
int path_set(const char* v, char*) {
    g_path = v;
    return 0;
}
int path_get(char* buf, int size) {
    str_lcpy(buf, g_path.c_str(), static_cast<size_t>(size));
    return 0;
}

dvar g_lv{"log.level", VALUE_TYPE_ENUM, "verb|dbg|info|noti|warn|err|crit", "Set log output level", level_set, level_get};
dvar g_pv{"x.path", VALUE_TYPE_STRING, nullptr, "A path", path_set, path_get};
dvar g_noget{"x.noget", VALUE_TYPE_STRING, nullptr, "No getter", path_set, nullptr};

TEST(Dvar, RegistrationSetListDump) {
    std::unique_ptr<dvar_mgr, void (*)(dvar_mgr*)> m(dvar_mgr_create(), dvar_mgr_destroy);
    pal_log_capture logs;
    EXPECT_EQ(dvar_mgr_add(m.get(), &g_lv), 0);
    EXPECT_EQ(dvar_mgr_add(m.get(), &g_pv), 0);
    EXPECT_EQ(dvar_mgr_add(m.get(), &g_lv), -1);
    EXPECT_EQ(logs.count("error: var=log.level already exists\n"), 1);
    dvar nosetter{"x.ro", 0, nullptr, "", nullptr, path_get};
    EXPECT_EQ(dvar_mgr_add(m.get(), &nosetter), -1);
    EXPECT_EQ(logs.count("var=x.ro set error\n"), 1);

    char err[DVAR_ERR_SIZE];
    EXPECT_EQ(dvar_mgr_set(m.get(), "nosuch", "1", err), DVAR_NOT_FOUND);
    EXPECT_STREQ(err, "The set variable 'nosuch' does not exist");
    EXPECT_EQ(dvar_mgr_set(m.get(), "log.level", "bad", err), -1);
    EXPECT_STREQ(err, "invalid param [bad]\n");
    EXPECT_EQ(dvar_mgr_set(m.get(), "log.level", "warn", err), 0);

    text list(dvar_mgr_list(m.get()));
    EXPECT_STREQ(list.get(), "set log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n"
                             "set x.path [] -- A path\n");

    // the dump quoting rule: empty, with a blank or ";", plain
    struct {
        const char* value;
        const char* shown;
    } cases[] = {{"", "''"}, {"a b", "'a b'"}, {"a;b", "'a;b'"}, {"'q r'", "'q r'"}, {"/tmp/x", "/tmp/x"}};
    for (const auto& c : cases) {
        g_path = c.value;
        text dump(dvar_mgr_dump(m.get()));
        EXPECT_EQ(std::string(dump.get()), std::string("log.level=warn\nx.path=") + c.shown + "\n") << c.value;
    }

    char buf[DVAR_VAL_SIZE];
    EXPECT_EQ(dvar_mgr_get(&g_noget, buf), -1);
    EXPECT_STREQ(buf, "error: not support");
    EXPECT_EQ(logs.count("error: var.name x.noget get=NULL error\n"), 1);
}

TEST(Dvar, JsonForTheWebPage) {
    std::unique_ptr<dvar_mgr, void (*)(dvar_mgr*)> m(dvar_mgr_create(), dvar_mgr_destroy);
    text empty(dvar_mgr_json(m.get()));
    EXPECT_STREQ(empty.get(), " ]");
    g_level = "info";
    ASSERT_EQ(dvar_mgr_add(m.get(), &g_lv), 0);
    text one(dvar_mgr_json(m.get()));
    EXPECT_STREQ(one.get(), "[{\"desc\":\"log.level\",\"name\":\"log.level\",\"value\":\"info\",\"type\":\"enum\","
                            "\"range\":\"verb/dbg/info/noti/warn/err/crit\"} ]");
    // values that would break the array are escaped
    g_path = "a\"b\\c\nd";
    ASSERT_EQ(dvar_mgr_add(m.get(), &g_pv), 0);
    text two(dvar_mgr_json(m.get()));
    EXPECT_NE(std::string(two.get()).find(
                  "{\"desc\":\"x.path\",\"name\":\"x.path\",\"value\":\"a\\\"b\\\\c\\nd\",\"type\":\"string\"} ]"),
              std::string::npos)
        << two.get();
}

char* info_get() {
    char* t = new char[4];
    std::memcpy(t, "v=1", 4);
    return t;
}
int fn_calls = 0;
int fn(dbgsh_srv_ctx*, int argc, char** argv) {
    fn_calls++;
    return argc == 2 && std::strcmp(argv[0], "f1") == 0 && std::strcmp(argv[1], "x") == 0 ? 7 : -1;
}

TEST(Rvar, ShowAndCallRegistries) {
    std::unique_ptr<rvar_mgr, void (*)(rvar_mgr*)> r(rvar_mgr_create(), rvar_mgr_destroy);
    rvar info{"info", "Info text", info_get};
    rvar noget{"bad", "No getter", nullptr};
    pal_log_capture logs;
    EXPECT_EQ(rvar_mgr_add(r.get(), &info), 0);
    EXPECT_EQ(rvar_mgr_add(r.get(), &info), -1);
    EXPECT_EQ(rvar_mgr_add(r.get(), &noget), -1);
    EXPECT_EQ(logs.count("var=bad init error\n"), 1);
    EXPECT_EQ(rvar_mgr_exists(r.get(), "info"), 1);
    EXPECT_EQ(rvar_mgr_exists(r.get(), "Info"), 0);
    text v(rvar_mgr_get(r.get(), "info"));
    EXPECT_STREQ(v.get(), "v=1");
    EXPECT_EQ(rvar_mgr_get(r.get(), "nosuch"), nullptr);
    text rl(rvar_mgr_list(r.get()));
    EXPECT_STREQ(rl.get(), "show info -- Info text\n");

    std::unique_ptr<fvar_mgr, void (*)(fvar_mgr*)> f(fvar_mgr_create(), fvar_mgr_destroy);
    fvar f1{"f1", "First", fn};
    fvar f2{"f2", "Second", fn};
    EXPECT_EQ(fvar_mgr_add(f.get(), &f1), 0);
    EXPECT_EQ(fvar_mgr_add(f.get(), &f2), 0);
    std::string a0 = "f1", a1 = "x";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    EXPECT_EQ(fvar_mgr_call(f.get(), "f1", nullptr, 2, argv), 7);
    EXPECT_EQ(fvar_mgr_call(f.get(), "f3", nullptr, 2, argv), DVAR_NOT_FOUND);
    EXPECT_EQ(fn_calls, 1);
    text fl(fvar_mgr_list(f.get(), "call"));
    EXPECT_STREQ(fl.get(), "call f1 -- First\ncall f2 -- Second\n");
}

}  // namespace
