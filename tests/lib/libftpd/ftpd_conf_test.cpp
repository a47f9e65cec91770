// The TLS settings of the FTP service: their defaults, what the loader keeps
// of the file, the options handed to the TLS server configuration, the
// refusal of an unknown version, and the dump lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/libpal/pal_log_capture.h"
#include "libconf/ini/conf.h"
#include "libftpd/ftpd_conf.h"
#include "libssl/ssl.h"

namespace {

// These tests feed small INI texts to the configuration loader and check what ends up in the
// global ftpd_conf, in the log and in the dump. A text goes through conf_load_str and then
// app_priv_conf_init, or ftpd_conf_reload for a running service. The TLS tests go one step further
// and turn the stored settings into an ssl_srv_opts. Because all tests share that one global, both
// fixtures reset it before and after each test, and the table tests reset it again for each row.
class FtpdTlsConf : public ::testing::Test {
protected:
    void SetUp() override { ftpd_conf_lib_init(); }
    void TearDown() override { ftpd_conf_lib_init(); }

    // Loads `zeld_keys` ("key=value" lines) as the [zeld] section.
    void load(const std::string& zeld_keys)
    {
        std::string text = "[zeld]\n" + zeld_keys;
        conf_ctx* cf = conf_load_str(text.c_str(), CONF_TYPE_INI);
        // A failed ASSERT leaves only the function it stands in, which must return void. That is
        // why this helper gives nothing back, while the other fixture's load, which returns the
        // result, has to use EXPECT.
        ASSERT_NE(cf, nullptr);
        EXPECT_EQ(app_priv_conf_init(cf, "test.ini"), 0);
        // The tests read ftpd_conf after this close, strings such as tls_ciphers included, so
        // stored settings must not depend on the parsed file staying open.
        conf_close(cf);
    }

    // The dump's lines from "ftps_required=" through "tls_ciphersuites=".
    static std::vector<std::string> dump_tls_lines()
    {
        // The dump is a new[] buffer that belongs to the caller, so it is copied into a string and
        // released at once. A null dump becomes an empty text and gives an empty list, which then
        // fails the comparison in the test.
        char* text = ftpd_conf_dump();
        std::string all = text != nullptr ? text : "";
        delete[] text;
        std::vector<std::string> out;
        bool in = false;
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find('\n', pos);
            // A last line without a newline still counts: end becomes the text's size, and pos
            // then moves past it and ends the loop.
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(pos, end - pos);
            // rfind with position 0 asks whether the line starts with the prefix. The order of
            // these three steps keeps both border lines: the switch goes on before the push, and
            // the break comes after it. Everything in between is kept too, so a new dump line in
            // this block changes the expected lists.
            if (line.rfind("ftps_required=", 0) == 0) in = true;
            if (in) out.push_back(line);
            if (line.rfind("tls_ciphersuites=", 0) == 0) break;
            pos = end + 1;
        }
        return out;
    }
};

TEST_F(FtpdTlsConf, DefaultsFromAnEmptyFileAndWithoutOne)
{
    const std::vector<std::string> want = {
        "ftps_required=0",       "ftps_data_required=0", "tls_session_reuse=prefer",
        "tls_min_version=1.2",   "tls_ciphers=''",       "tls_ciphersuites=''",
    };
    load("");
    EXPECT_EQ(ftpd_conf.ftps_data_required, 0);
    EXPECT_STREQ(ftpd_conf.tls_min_version, "1.2");
    EXPECT_STREQ(ftpd_conf.tls_ciphers, "");
    EXPECT_STREQ(ftpd_conf.tls_ciphersuites, "");
    EXPECT_EQ(dump_tls_lines(), want);

    // without a configuration file the start values are the same
    ftpd_conf_lib_init();
    // No loader runs in this half, so the start values have to be filled in explicitly after the
    // reset.
    ftpd_conf_fill_start_values();
    EXPECT_EQ(dump_tls_lines(), want);
    ssl_srv_opts opts;
    ASSERT_EQ(ftpd_tls_srv_opts(&opts), 0);
    EXPECT_EQ(opts.min_version, SSL_TLS12);
    EXPECT_STREQ(opts.ciphers, "");
    EXPECT_STREQ(opts.ciphersuites, "");
}

TEST_F(FtpdTlsConf, GivenValuesReachTheOptionsAndTheDump)
{
    load("tls_min_version=1.3\n"
         "tls_ciphers=ECDHE+AESGCM:ECDHE+CHACHA20\n"
         "tls_ciphersuites=TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256\n"
         "ftps_data_required=1\n");
    EXPECT_EQ(ftpd_conf.ftps_data_required, 1);
    ssl_srv_opts opts;
    ASSERT_EQ(ftpd_tls_srv_opts(&opts), 0);
    EXPECT_EQ(opts.min_version, SSL_TLS13);
    EXPECT_STREQ(opts.ciphers, "ECDHE+AESGCM:ECDHE+CHACHA20");
    EXPECT_STREQ(opts.ciphersuites, "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    const std::vector<std::string> want = {
        "ftps_required=0",
        "ftps_data_required=1",
        "tls_session_reuse=prefer",
        "tls_min_version=1.3",
        "tls_ciphers=ECDHE+AESGCM:ECDHE+CHACHA20",
        "tls_ciphersuites=TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
    };
    EXPECT_EQ(dump_tls_lines(), want);
}

TEST_F(FtpdTlsConf, VersionTexts)
{
    struct row {
        const char* text;
        int want;
    };
    // The match is exact: a trailing blank, a missing dot or a protocol prefix gives -1. An empty
    // or null text is no mistake but selects 1.2, the default.
    const row rows[] = {
        {"1.2", SSL_TLS12}, {"1.3", SSL_TLS13}, {"", SSL_TLS12},   {nullptr, SSL_TLS12},
        {"1.1", -1},        {"1.0", -1},        {"1.4", -1},       {"TLSv1.3", -1},
        {"1.3 ", -1},       {"13", -1},         {"1.2.0", -1},     {"tls1.2", -1},
    };
    for (const row& r : rows)
        EXPECT_EQ(ftpd_tls_min_version(r.text), r.want) << (r.text ? r.text : "(null)");
}

TEST_F(FtpdTlsConf, AnUnknownVersionIsRefusedAndLogged)
{
    // load expects a result of 0, so the loader itself accepts the text 1.1; the refusal comes
    // only when the options are built. In the dump block, index 3 is the version line, after the
    // two ftps lines and tls_session_reuse.
    load("tls_min_version=1.1\ntls_ciphers=HIGH\n");
    // the dump shows what the file says
    EXPECT_EQ(dump_tls_lines().at(3), "tls_min_version=1.1");
    pal_log_capture logs;
    ssl_srv_opts opts;
    // The marker shows that a refusal leaves the caller's ciphers alone, although the file did
    // give tls_ciphers=HIGH.
    opts.ciphers = "untouched";
    EXPECT_EQ(ftpd_tls_srv_opts(&opts), -1);
    EXPECT_STREQ(opts.ciphers, "untouched");
    EXPECT_EQ(opts.min_version, SSL_TLS12);
    EXPECT_EQ(logs.count("tls_min_version=[1.1] is invalid: 1.2 or 1.3"), 1);
    EXPECT_EQ(logs.level_of("tls_min_version=[1.1] is invalid"), LOG2_ERR);
}

}  // namespace

namespace {

// The numbers of the [zeld] and [login] sections: what is read, what is
// refused, and what the refusal says.
class FtpdConfNumbers : public ::testing::Test {
protected:
    void SetUp() override { ftpd_conf_lib_init(); }
    void TearDown() override { ftpd_conf_lib_init(); }

    // Loads the text; the loader's result.
    static int load(const std::string& text)
    {
        conf_ctx* cf = conf_load_str(text.c_str(), CONF_TYPE_INI);
        EXPECT_NE(cf, nullptr);
        int rc = app_priv_conf_init(cf, "t.ini");
        conf_close(cf);
        return rc;
    }
};

TEST_F(FtpdConfNumbers, ValuesInTheirRangesAndRefusals)
{
    struct row {
        const char* section;
        const char* key;
        const char* value;
        bool ok;
        // Points into the global ftpd_conf, so it is read after the load and shows the new value.
        // Refused rows carry null here and never reach the dereference.
        const int32_t* field;
        long long want;  // stored value when ok
    };
    // Stored values can differ from the text. Timeouts are given in seconds and kept in
    // milliseconds with a floor: 30 becomes 30000, but 1 becomes 3000 and an idle time of 5
    // becomes 15000. Sizes take units, so 64K is 65536, while a bs of 100 is raised to 4096. A
    // login_file_size of 2G is 2147483648, one more than the int32_t field can hold.
    const row rows[] = {
        {"zeld", "max_clients", "8", true, &ftpd_conf.max_clients, 8},
        {"zeld", "max_clients", "", true, &ftpd_conf.max_clients, 0},  // empty: 0, as always
        {"zeld", "max_clients", "abc", false, nullptr, 0},
        {"zeld", "max_clients", "-3", false, nullptr, 0},
        {"zeld", "max_clients", "100001", false, nullptr, 0},
        {"zeld", "ftp_server_port", "2161", true, &ftpd_conf.ftp_server_port, 2161},
        {"zeld", "ftp_server_port", "0", true, &ftpd_conf.ftp_server_port, 0},
        {"zeld", "ftp_server_port", "65535", true, &ftpd_conf.ftp_server_port, 65535},
        {"zeld", "ftp_server_port", "2161x", false, nullptr, 0},
        {"zeld", "ftp_server_port", "99999", false, nullptr, 0},
        {"zeld", "ftp_server_port", "-1", false, nullptr, 0},
        {"zeld", "ftps_server_port", "65536", false, nullptr, 0},
        {"zeld", "readonly", "1", true, &ftpd_conf.readonly, 1},
        {"zeld", "readonly", "2", false, nullptr, 0},
        {"zeld", "read_timeout", "1", true, &ftpd_conf.read_timeout, 3000},  // raised, as before
        {"zeld", "read_timeout", "30", true, &ftpd_conf.read_timeout, 30000},
        {"zeld", "read_timeout", "86401", false, nullptr, 0},
        {"zeld", "idle_session_timeout", "5", true, &ftpd_conf.idle_session_timeout, 15000},
        {"zeld", "idle_session_timeout", "5s", false, nullptr, 0},
        {"zeld", "bs", "64K", true, &ftpd_conf.download_bs, 65536},
        {"zeld", "bs", "100", true, &ftpd_conf.download_bs, 4096},
        {"zeld", "bs", "1G", false, nullptr, 0},
        {"zeld", "bs", "3X", false, nullptr, 0},
        {"zeld", "command_spin_us", "1001", false, nullptr, 0},
        {"login", "login_fail_count", "-1", false, nullptr, 0},
        {"login", "login_fail_count", "0", true, &ftpd_conf.login_fail_count, 0},
        {"login", "login_fail_wait_m", "0", true, &ftpd_conf.login_fail_wait_m, 1},
        {"login", "login_file_size", "512K", true, &ftpd_conf.login_file_size, 524288},
        {"login", "login_file_size", "2G", false, nullptr, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.section) + ":" + r.key + "=" + r.value);
        ftpd_conf_lib_init();
        pal_log_capture logs;
        int rc = load(std::string("[") + r.section + "]\n\n" + r.key + "=" + r.value + "\n");
        if (r.ok) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(logs.count("is invalid"), 0);
            EXPECT_EQ(*r.field, r.want);
        } else {
            EXPECT_EQ(rc, -1);
            // the key, the value, where it stands and what is accepted
            const std::string head = std::string(r.section) + ":" + r.key + "=[" + r.value + "] is invalid (t.ini line 3): ";
            EXPECT_EQ(logs.count(head), 1);
            // Counted without the key, so a second refusal for any other setting would show up
            // here.
            EXPECT_EQ(logs.count("accepted "), 1);
            EXPECT_EQ(logs.level_of(head), LOG2_ERR);
        }
    }
}

TEST_F(FtpdConfNumbers, TheMessageNamesTheRangeAndEveryMistakeIsReported)
{
    pal_log_capture logs;
    // The loader goes on after a bad value: one call returns -1 and still logs all three, each
    // with its own line number and reason. 5G is 5368709120, above the limit of 4294967295.
    EXPECT_EQ(load("[zeld]\nmax_clients=abc\nftp_server_port=99999\nupload_max_rate=5G\n"), -1);
    EXPECT_EQ(logs.count("zeld:max_clients=[abc] is invalid (t.ini line 2): not a number, accepted 0 to 100000\n"), 1);
    EXPECT_EQ(logs.count("zeld:ftp_server_port=[99999] is invalid (t.ini line 3): out of range, accepted 0 to 65535\n"),
              1);
    EXPECT_EQ(logs.count("zeld:upload_max_rate=[5G] is invalid (t.ini line 4): out of range, accepted 0 to 4294967295 "
                         "bytes per second (units such as 64K or 2M allowed)\n"),
              1);
}

TEST_F(FtpdConfNumbers, PassiveRanges)
{
    struct row {
        const char* begin;  // null: not given
        const char* end;
        bool ok;
    };
    // Equal ports make a valid range of one. Zero counts like a missing key: both absent or both 0
    // is fine, but 0 with 50000 is refused even though begin is not above end.
    const row rows[] = {
        {"50000", "50010", true}, {"50000", "50000", true}, {nullptr, nullptr, true}, {"0", "0", true},
        {"50010", "50000", false}, {"50000", nullptr, false}, {nullptr, "50000", false}, {"0", "50000", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.begin ? r.begin : "-") + " " + (r.end ? r.end : "-"));
        ftpd_conf_lib_init();
        std::string text = "[zeld]\n";
        if (r.begin) text += std::string("passive_begin_port=") + r.begin + "\n";
        if (r.end) text += std::string("passive_end_port=") + r.end + "\n";
        pal_log_capture logs;
        EXPECT_EQ(load(text), r.ok ? 0 : -1);
        EXPECT_EQ(logs.count("the passive range needs begin <= end"), r.ok ? 0 : 1);
    }
}

}  // namespace

namespace {

// The reload takes the rate limits again and nothing else; a bad value
// leaves the limits in force.
TEST_F(FtpdConfNumbers, ReloadTakesTheRateLimits)
{
    ASSERT_EQ(load("[zeld]\nupload_max_rate=1M\ndownload_max_rate=2M\nmax_clients=7\n"), 0);
    // Same steps as load, but through ftpd_conf_reload and without a reset, so the values of the
    // first load are still there to be kept or replaced.
    auto reload = [](const std::string& text) {
        conf_ctx* cf = conf_load_str(text.c_str(), CONF_TYPE_INI);
        EXPECT_NE(cf, nullptr);
        int rc = ftpd_conf_reload(cf, "t.ini");
        conf_close(cf);
        return rc;
    };
    EXPECT_EQ(reload("[zeld]\nupload_max_rate=64K\nmax_clients=9\n"), 0);
    EXPECT_EQ(ftpd_conf.upload_max_rate, 65536u);
    EXPECT_EQ(ftpd_conf.download_max_rate, 0u) << "a key no longer there: no limit, as at a start";
    EXPECT_EQ(ftpd_conf.max_clients, 7) << "only the limits change";
    pal_log_capture logs;
    // A failing reload is not all or nothing. The bad upload rate keeps its 65536 and makes the
    // result -1, yet the valid download rate from the same text is applied, 3M giving 3145728.
    EXPECT_EQ(reload("[zeld]\nupload_max_rate=fast\ndownload_max_rate=3M\n"), -1);
    EXPECT_EQ(logs.count("zeld:upload_max_rate=[fast] is invalid (t.ini line 2): not a size, accepted 0 to 4294967295 "
                         "bytes per second (units such as 64K or 2M allowed)\n"),
              1);
    EXPECT_EQ(ftpd_conf.upload_max_rate, 65536u);
    EXPECT_EQ(ftpd_conf.download_max_rate, 3u * 1024 * 1024);
}

}  // namespace
