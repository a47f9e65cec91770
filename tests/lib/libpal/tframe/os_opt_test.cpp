// Runtime settings given with -s: parsing into pending values and applying.
#include <gtest/gtest.h>

#include <string>

#include "libpal/tframe/app_frame.h"

namespace {

struct OptTable {
    int port = 7;
    char* text = nullptr;
    os_opt_kv rows[3] = {
        {"debug_server_port", &port, OS_OPT_KV_INT, nullptr},
        {"conf_file", &text, OS_OPT_KV_STR, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    ~OptTable() {
        os_opt_kv_free(rows);
        (void)app_str_set(&text, nullptr);
    }
};

TEST(OsOpt, ParseAndApply) {
    struct row {
        const char* kv;
        int rc;
        int port;             // after apply
        const char* text;     // after apply (null: unset)
    };
    const std::string long_key(256, 'k');
    const std::string max_value(255, 'v');
    const std::string cfg_max = "conf_file=" + max_value;
    const std::string long_kv = long_key + "=1";
    const row rows[] = {
        {"debug_server_port=9000", 0, 9000, nullptr},
        {"DEBUG_Server_Port=9001", 0, 9001, nullptr},   // letter case ignored
        {"debug_server_port=12abc", 0, 12, nullptr},    // leading digits
        {"debug_server_port=", 0, 0, nullptr},          // no digits gives 0
        {"conf_file=a.ini=b", 0, 7, "a.ini"},           // a second "=" ends the value
        {"conf_file=", 0, 7, ""},
        {cfg_max.c_str(), 0, 7, max_value.c_str()},
        {"nokey=1", -1, 7, nullptr},
        {"debug_server_port", -1, 7, nullptr},          // no "="
        {long_kv.c_str(), -1, 7, nullptr},              // key over 255 characters
    };
    for (const row& r : rows) {
        OptTable t;
        EXPECT_EQ(os_opt_kv_get(t.rows, r.kv), r.rc) << r.kv;
        EXPECT_EQ(os_opt_kv_apply(t.rows), r.rc == 0 ? 1 : 0) << r.kv;
        EXPECT_EQ(t.port, r.port) << r.kv;
        if (r.text == nullptr) {
            EXPECT_EQ(t.text, nullptr) << r.kv;
        } else {
            ASSERT_NE(t.text, nullptr) << r.kv;
            EXPECT_STREQ(t.text, r.text);
        }
        EXPECT_EQ(t.rows[0].pending, nullptr) << "applied values are dropped";
    }
}

TEST(OsOpt, LastValueWins) {
    OptTable t;
    EXPECT_EQ(os_opt_kv_get(t.rows, "conf_file=one.ini"), 0);
    EXPECT_EQ(os_opt_kv_get(t.rows, "conf_file=two.ini"), 0);
    EXPECT_EQ(os_opt_kv_get(t.rows, "conf_file"), -1);  // a bad text keeps the pending value
    EXPECT_EQ(os_opt_kv_apply(t.rows), 1);
    ASSERT_NE(t.text, nullptr);
    EXPECT_STREQ(t.text, "two.ini");
}

}  // namespace
