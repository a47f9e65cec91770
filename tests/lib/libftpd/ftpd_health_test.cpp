// The health check's sources: which client addresses share the slots of one
// source.
#include <gtest/gtest.h>

#include <string>

#include "libftpd/ftpd_health.h"
#include "libpal/os/os_ipaddr.h"

namespace {

os_ipaddr ip(const char* text, uint16_t port) {
    os_ipaddr a;
    os_ipaddr_clear(&a);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, text, 0), 1) << text;
    os_ipaddr_port_set(&a, port);
    return a;
}

TEST(Health, OneSourceIsAnIpv4HostOrAnIpv6Slash64) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", true},  // ports differ in every row
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},  // a mapped address is no /64
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"fe80::1%2", "fe80::2%3", true},
        {"::1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        const os_ipaddr a = ip(c.a, 2000), b = ip(c.b, 3000);
        EXPECT_EQ(ftpd_health_same_source(&a, &b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(ftpd_health_same_source(&b, &a), c.same) << c.b << " " << c.a;
    }
    os_ipaddr none;
    os_ipaddr_clear(&none);
    EXPECT_FALSE(ftpd_health_same_source(&none, &none));  // no address: no source
}

}  // namespace
