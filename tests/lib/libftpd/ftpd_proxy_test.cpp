// The PROXY header settings ("zeld:proxy_protocol", "zeld:proxy_trusted"):
// which texts are taken, and who is trusted once they are.
#include "libftpd/ftpd_proxy.h"

#include <string>

#include <gtest/gtest.h>

#include "libftpd/ftpd_conf.h"
#include "libpal/os/os_ipaddr.h"

namespace {

// The settings and the started state are global to the process, so each test begins with an init
// and ends with a stop and another init. Without that, trusted ranges could carry over into the
// next test.
class ProxySettings : public ::testing::Test {
protected:
    void SetUp() override { ftpd_conf_lib_init(); }
    void TearDown() override {
        ftp_proxy_stop();
        ftpd_conf_lib_init();
    }
    // ftp_proxy_start takes no arguments and works from these settings, so they must be set before
    // it. A failing ASSERT leaves only this helper, not the test that called it.
    static void set(const char* protocol, const char* trusted) {
        ASSERT_EQ(ftpd_conf_str_set(&ftpd_conf.proxy_protocol, protocol), 0);
        ASSERT_EQ(ftpd_conf_str_set(&ftpd_conf.proxy_trusted, trusted), 0);
    }
};

os_ipaddr ip(const char* text) {
    os_ipaddr a{};
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, text, 0), 1) << text;
    return a;
}

TEST_F(ProxySettings, TextsTakenAndRefused) {
    struct row {
        const char* protocol;
        const char* trusted;
        int bad;           // 0 or FTP_PROXY_BAD_*
        const char* why;   // part of the reason
    };
    const row rows[] = {
        {"off", "", 0, ""},
        {"", "", 0, ""},
        {"OFF", "10.0.0.1", 0, ""},
        {"v1", "10.0.0.1", 0, ""},
        {"V2", "10.0.0.0/8; fd00::/8 ,192.0.2.7", 0, ""},
        {"any", "[2001:db8::1]", 0, ""},
        {"v3", "10.0.0.1", FTP_PROXY_BAD_PROTOCOL, "off, v1, v2 or any"},
        {"on", "10.0.0.1", FTP_PROXY_BAD_PROTOCOL, "off, v1, v2 or any"},
        {"v1", "", FTP_PROXY_BAD_PROTOCOL, "needs proxy_trusted"},
        {"any", " ; , ", FTP_PROXY_BAD_PROTOCOL, "needs proxy_trusted"},
        {"v2", "10.0.0.0/33", FTP_PROXY_BAD_TRUSTED, "[10.0.0.0/33] is not an address"},
        {"v2", "10.0.0.1;balancer.example", FTP_PROXY_BAD_TRUSTED, "[balancer.example]"},
        {"off", "fd00::/129", FTP_PROXY_BAD_TRUSTED, "[fd00::/129]"},
        {"v1", "10.0.0.1 10.0.0.2", FTP_PROXY_BAD_TRUSTED, "[10.0.0.1 10.0.0.2]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.protocol) + " / " + r.trusted);
        std::string why;
        // The same texts go through the check and then through a real start, and the two must
        // agree.
        EXPECT_EQ(ftp_proxy_conf_check(r.protocol, r.trusted, &why), r.bad);
        EXPECT_NE(why.find(r.why), std::string::npos) << why;
        set(r.protocol, r.trusted);
        EXPECT_EQ(ftp_proxy_start(), r.bad == 0 ? 0 : -1);
        if (r.bad != 0) {
            EXPECT_EQ(ftp_proxy_versions(), 0);  // a refused start leaves the header off
        }
    }
}

TEST_F(ProxySettings, VersionsAndTrustedRanges) {
    set("v2", "10.0.0.0/8;192.0.2.7,fd00::/8");
    ASSERT_EQ(ftp_proxy_start(), 0);
    EXPECT_EQ(ftp_proxy_versions(), PROXY_HDR_V2);
    for (const char* yes : {"10.0.0.1", "10.255.255.255", "192.0.2.7", "fd12::5", "::ffff:10.1.2.3"}) {
        const os_ipaddr a = ip(yes);
        EXPECT_TRUE(ftp_proxy_trusted(&a)) << yes;
    }
    // These lie just outside the ranges, such as fe00::1 next to fd00::/8; loopback has no trust
    // of its own either.
    for (const char* no : {"11.0.0.1", "192.0.2.8", "fe00::1", "::1", "127.0.0.1"}) {
        const os_ipaddr a = ip(no);
        EXPECT_FALSE(ftp_proxy_trusted(&a)) << no;
    }
    EXPECT_FALSE(ftp_proxy_trusted(nullptr));

    ftp_proxy_stop();
    EXPECT_EQ(ftp_proxy_versions(), 0);
    // This address was trusted before the stop, so the refusal shows that the ranges are gone.
    const os_ipaddr a = ip("10.0.0.1");
    EXPECT_FALSE(ftp_proxy_trusted(&a));
}

}  // namespace
