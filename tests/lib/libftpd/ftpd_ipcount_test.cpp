// The per-address session count behind "zeld:max_per_ip".
#include <gtest/gtest.h>

#include "libftpd/ftpd_ipcount.h"

namespace {

class IpCount : public ::testing::Test {
protected:
    void SetUp() override { ftp_ip_clear(); }
    void TearDown() override { ftp_ip_clear(); }
};

TEST_F(IpCount, LimitPerAddressAndSlotsGivenBack) {
    EXPECT_EQ(ftp_ip_take(10, "192.0.2.1", 2), 1);
    EXPECT_EQ(ftp_ip_take(11, "192.0.2.1", 2), 1);
    EXPECT_EQ(ftp_ip_take(12, "192.0.2.1", 2), 0);  // the third is refused
    EXPECT_EQ(ftp_ip_take(13, "192.0.2.2", 2), 1);  // another address has its own count
    EXPECT_EQ(ftp_ip_count("192.0.2.1"), 2);

    // a refused connection holds no slot: giving its key back changes nothing
    ftp_ip_release(12);
    EXPECT_EQ(ftp_ip_count("192.0.2.1"), 2);
    ftp_ip_release(10);
    EXPECT_EQ(ftp_ip_count("192.0.2.1"), 1);
    ftp_ip_release(10);  // twice is once
    EXPECT_EQ(ftp_ip_count("192.0.2.1"), 1);
    EXPECT_EQ(ftp_ip_take(14, "192.0.2.1", 2), 1);
    EXPECT_EQ(ftp_ip_take(15, "192.0.2.1", 2), 0);

    ftp_ip_release(11);
    ftp_ip_release(14);
    ftp_ip_release(13);
    EXPECT_EQ(ftp_ip_count("192.0.2.1"), 0);
    EXPECT_EQ(ftp_ip_count("192.0.2.2"), 0);
}

TEST_F(IpCount, NoLimitCountsNothing) {
    for (int i = 0; i < 5; i++) EXPECT_EQ(ftp_ip_take(20 + i, "192.0.2.9", 0), 1);
    EXPECT_EQ(ftp_ip_count("192.0.2.9"), 0);
    ftp_ip_release(20);
    EXPECT_EQ(ftp_ip_count("192.0.2.9"), 0);
}

}  // namespace
