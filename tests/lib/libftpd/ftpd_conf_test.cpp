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

class FtpdTlsConf : public ::testing::Test {
protected:
    void SetUp() override { ftpd_conf_lib_init(); }
    void TearDown() override { ftpd_conf_lib_init(); }

    // Loads `zeld_keys` ("key=value" lines) as the [zeld] section.
    void load(const std::string& zeld_keys)
    {
        std::string text = "[zeld]\n" + zeld_keys;
        conf_ctx* cf = conf_load_str(text.c_str(), CONF_TYPE_INI);
        ASSERT_NE(cf, nullptr);
        EXPECT_EQ(app_priv_conf_init(cf, "test.ini"), 0);
        conf_close(cf);
    }

    // The dump's lines from "ftps_required=" through "tls_ciphersuites=".
    static std::vector<std::string> dump_tls_lines()
    {
        char* text = ftpd_conf_dump();
        std::string all = text != nullptr ? text : "";
        delete[] text;
        std::vector<std::string> out;
        bool in = false;
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find('\n', pos);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(pos, end - pos);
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
    load("tls_min_version=1.1\ntls_ciphers=HIGH\n");
    // the dump shows what the file says
    EXPECT_EQ(dump_tls_lines().at(3), "tls_min_version=1.1");
    pal_log_capture logs;
    ssl_srv_opts opts;
    opts.ciphers = "untouched";
    EXPECT_EQ(ftpd_tls_srv_opts(&opts), -1);
    EXPECT_STREQ(opts.ciphers, "untouched");
    EXPECT_EQ(opts.min_version, SSL_TLS12);
    EXPECT_EQ(logs.count("tls_min_version=[1.1] is invalid: 1.2 or 1.3"), 1);
    EXPECT_EQ(logs.level_of("tls_min_version=[1.1] is invalid"), LOG2_ERR);
}

}  // namespace
