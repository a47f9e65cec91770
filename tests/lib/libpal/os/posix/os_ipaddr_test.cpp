// Address values: text forms, parsers, family changes, system records.
#include "libpal/os/os_ipaddr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace {

// Builds an address for the tests. The port goes in first, so its later appearance in the output
// also shows that setting the address keeps it. A refused text is recorded as a failure, but the
// value is still returned.
os_ipaddr parsed(const char* text, int family, uint16_t port = 0)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_port_set(&a, port);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, text, family), 1) << text;
    return a;
}

std::string cstr(const os_ipaddr& a)
{
    char buf[OS_IPADDR_CSTR_MAXN];
    int n = os_ipaddr_cstr(&a, buf, sizeof(buf));
    // The count excludes the NUL. A refusal returns -1 and so fails here too.
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    return buf;
}

std::string hex16(const uint8_t* b)
{
    std::string s;
    char part[3];
    for (int i = 0; i < 16; ++i) {
        snprintf(part, sizeof(part), "%02x", b[i]);
        s += part;
    }
    return s;
}

TEST(OsIpaddr, FormatsAddressAndPort)
{
    struct {
        const char* text;
        uint16_t port;
        const char* expect;
    } cases[] = {
        {"::1", 21, "[0000:0000:0000:0000:0000:0000:0000:0001]:21"},
        {"10.0.0.1", 2121, "10.0.0.1:2121"},
        {"2001:DB8::ff00:42:8329", 80, "[2001:0db8:0000:0000:0000:ff00:0042:8329]:80"},
        {"fe80::1%3", 9, "[fe80:0000:0000:0000:0000:0000:0000:0001%3]:9"},
        {"ff02::1%7", 9, "[ff02:0000:0000:0000:0000:0000:0000:0001%7]:9"},
        // a scope on a global address is kept but not shown
        {"2001::1%5", 1, "[2001:0000:0000:0000:0000:0000:0000:0001]:1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cstr(parsed(c.text, OS_IPADDR_FAMILY_NONE, c.port)), c.expect) << c.text;
    }

    os_ipaddr cleared;
    os_ipaddr_clear(&cleared);
    EXPECT_EQ(cstr(cleared), "0.0.0.0:0");
    // without an address part the port is not shown, whatever the family
    os_ipaddr wild = cleared;
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&wild, nullptr, OS_IPADDR_FAMILY_IPV6), 1);
    os_ipaddr_port_set(&wild, 21);
    EXPECT_EQ(cstr(wild), "0.0.0.0:0");
    char ip[OS_IPV6_CSTR_MAXN];
    EXPECT_EQ(os_ipaddr_ip_cstr(&wild, ip, sizeof(ip)), 2);
    EXPECT_STREQ(ip, "::");

    char host[OS_IPADDR_CSTR_MAXN];
    os_ipaddr v6 = parsed("::1", OS_IPADDR_FAMILY_IPV6, 21);
    EXPECT_GT(os_ipaddr_ip_host_cstr(&v6, host, sizeof(host)), 0);
    EXPECT_STREQ(host, "[0000:0000:0000:0000:0000:0000:0000:0001]");
    os_ipaddr v4 = parsed("192.168.1.20", OS_IPADDR_FAMILY_IPV4, 990);
    EXPECT_GT(os_ipaddr_ip_host_cstr(&v4, host, sizeof(host)), 0);
    EXPECT_STREQ(host, "192.168.1.20");

    os_ipaddr local;
    os_ipaddr_clear(&local);
    ASSERT_EQ(os_ipaddr_unix_set(&local, "/run/a:b.sock", false), 1);
    EXPECT_EQ(cstr(local), "/run/a:b.sock");
    EXPECT_GT(os_ipaddr_ip_host_cstr(&local, host, sizeof(host)), 0);
    EXPECT_STREQ(host, "/run/a:b.sock");
}

TEST(OsIpaddr, FormatterRefusesSmallBuffers)
{
    os_ipaddr v4 = parsed("1.2.3.4", OS_IPADDR_FAMILY_IPV4, 1);
    os_ipaddr v6 = parsed("fe80::1%4294967295", OS_IPADDR_FAMILY_IPV6, 65535);
    char buf[OS_IPADDR_CSTR_MAXN];
    EXPECT_EQ(os_ipaddr_cstr(&v4, buf, OS_IPADDR_CSTR_MAXN - 1), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(os_ipaddr_ip_cstr(&v4, buf, OS_IPV4_CSTR_MAXN - 1), -1);
    EXPECT_EQ(os_ipaddr_ip_cstr(&v6, buf, OS_IPV6_CSTR_MAXN - 1), -1);
    // the longest texts fit the named sizes
    EXPECT_EQ(os_ipaddr_cstr(&v6, buf, sizeof(buf)), 58);
    os_ipaddr v4max = parsed("255.255.255.255", OS_IPADDR_FAMILY_IPV4);
    EXPECT_EQ(os_ipaddr_ip_cstr(&v4max, buf, OS_IPV4_CSTR_MAXN), 15);

    os_ipaddr local;
    os_ipaddr_clear(&local);
    // The longest path accepted; one character more is refused at the end of this test.
    std::string path(OS_UNIXADDR_PATH_MAXN, 'p');
    ASSERT_EQ(os_ipaddr_unix_set(&local, path.c_str(), false), 1);
    EXPECT_EQ(os_ipaddr_cstr(&local, buf, sizeof(buf)), -1);  // 107 characters do not fit in 80
    char big[OS_UNIXADDR_CSTR_MAXN];
    EXPECT_EQ(os_ipaddr_ip_cstr(&local, big, sizeof(big)), static_cast<int>(OS_UNIXADDR_PATH_MAXN));
    EXPECT_EQ(os_ipaddr_unix_set(&local, (path + "p").c_str(), false), 0);
}

TEST(OsIpaddr, ParsesAddressTexts)
{
    struct {
        const char* text;
        int family;  // family asked for
        int got;     // family expected, 0 = refused
        const char* bytes;
        uint32_t scope;
    } cases[] = {
        {"1.2.3.4", 0, 1, "01020304", 0},
        {"255.255.255.255", 1, 1, "ffffffff", 0},
        {"1..2.3", 1, 1, "01000203", 0},  // an empty part reads as 0
        {"256.1.1.1", 0, 0, "", 0},
        {"1.2.3", 0, 0, "", 0},
        {"1.2.3.4.5", 0, 0, "", 0},
        {"1.2.3.4 ", 1, 0, "", 0},
        {"1.2.3.4", 2, 0, "", 0},
        {"", 0, 0, "", 0},
        {"::1", 0, 2, "00000000000000000000000000000001", 0},
        {"::", 2, 2, "00000000000000000000000000000000", 0},
        {"1:2:3:4:5:6:7:8", 2, 2, "00010002000300040005000600070008", 0},
        {"2001:DB8::Ff00:42:8329", 2, 2, "20010db8000000000000ff0000428329", 0},
        {"1::", 2, 2, "00010000000000000000000000000000", 0},
        {"1:2:3:4:5:6:7::", 2, 2, "00010002000300040005000600070000", 0},
        {"::ffff:10.0.0.1", 0, 2, "00000000000000000000ffff0a000001", 0},
        {"::1.2.3.4", 2, 2, "00000000000000000000000001020304", 0},
        {"fe80::1%3", 0, 2, "fe800000000000000000000000000001", 3},
        {"fe80::1%eth0", 2, 2, "fe800000000000000000000000000001", 0},
        {"1::2::3", 2, 0, "", 0},
        {":::", 2, 0, "", 0},
        {"1:::2", 2, 0, "", 0},
        {":1::2", 2, 0, "", 0},
        {"1:2:3:4:5:6:7", 2, 0, "", 0},
        {"1:2:3:4:5:6:7:8:9", 2, 0, "", 0},
        {"1:2:3:4:5:6:7:8::", 2, 0, "", 0},
        {"1:2:3:4:5:6:7::8", 2, 0, "", 0},
        {"12345::1", 2, 0, "", 0},
        {"1:", 2, 0, "", 0},
        {"g::1", 2, 0, "", 0},
        {"::ffff:1.2.3", 2, 0, "", 0},
        {"::ffff:256.0.0.1", 2, 0, "", 0},
        {"fe80::%3:1", 2, 0, "", 0},
        {"fe80::1%3%4", 2, 0, "", 0},
        {"::1", 1, 0, "", 0},
    };
    for (const auto& c : cases) {
        os_ipaddr a;
        os_ipaddr_clear(&a);
        uint8_t before[] = {192, 0, 2, 7};
        EXPECT_EQ(os_ipaddr_ipv4_set(&a, before), 1);
        os_ipaddr_port_set(&a, 4321);
        os_ipaddr old = a;
        int rc = os_ipaddr_ip_cstr_set(&a, c.text, c.family);
        EXPECT_EQ(rc, c.got ? 1 : 0) << c.text;
        EXPECT_EQ(os_ipaddr_port(&a), 4321) << c.text;
        if (!c.got) {
            EXPECT_EQ(memcmp(&a, &old, sizeof(a)), 0) << "changed by a refused text: " << c.text;
            continue;
        }
        EXPECT_EQ(os_ipaddr_family(&a), c.got) << c.text;
        EXPECT_FALSE(os_ipaddr_is_empty(&a));
        if (c.got == OS_IPADDR_FAMILY_IPV4) {
            uint8_t full[16] = {};
            memcpy(full, a.u.ipv4, 4);
            EXPECT_EQ(hex16(full).substr(0, 8), c.bytes) << c.text;
        } else {
            EXPECT_EQ(hex16(a.u.ipv6.addr), c.bytes) << c.text;
            EXPECT_EQ(a.u.ipv6.scope_id, c.scope) << c.text;
        }
    }
}

TEST(OsIpaddr, StrictIpv4Text)
{
    struct {
        const char* text;
        const char* bytes;  // null: refused
    } cases[] = {
        {"0.0.0.0", "00000000"},
        {"10.0.0.5", "0a000005"},
        {"255.255.255.255", "ffffffff"},
        {"1.2.3.04", nullptr},  // a leading zero (octal to some parsers)
        {"00.1.2.3", nullptr},
        {"1..2.3", nullptr},  // the loose parser reads the empty part as 0
        {".1.2.3", nullptr},
        {"1.2.3.", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.1.1.1", nullptr},
        {"1.2.3.1000", nullptr},
        {"1.2.3.4 ", nullptr},
        {"+1.2.3.4", nullptr},
        {"1.2.3.0x1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        uint8_t out[16] = {0xee, 0xee, 0xee, 0xee};
        EXPECT_EQ(os_ipv4_strict_parse(c.text, out), c.bytes != nullptr) << c.text;
        EXPECT_EQ(hex16(out).substr(0, 8), c.bytes != nullptr ? c.bytes : "eeeeeeee") << c.text;
        EXPECT_EQ(os_ipv4_strict_parse(c.text, nullptr), c.bytes != nullptr) << c.text;
    }
}

TEST(OsIpaddr, FamilyChanges)
{
    os_ipaddr a = parsed("10.1.2.3", OS_IPADDR_FAMILY_IPV4, 21);
    ASSERT_EQ(os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_IPV6), 1);
    EXPECT_EQ(cstr(a), "[0000:0000:0000:0000:0000:ffff:0a01:0203]:21");
    ASSERT_EQ(os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_IPV4), 1);
    EXPECT_EQ(cstr(a), "10.1.2.3:21");

    // local and IP families do not convert into each other
    os_ipaddr before = a;
    EXPECT_EQ(os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_UNIX), 0);
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
    os_ipaddr local;
    os_ipaddr_clear(&local);
    EXPECT_EQ(os_ipaddr_unix_set(&local, "/tmp/x", false), 1);
    EXPECT_EQ(os_ipaddr_family_set(&local, OS_IPADDR_FAMILY_IPV4), 0);
    EXPECT_EQ(os_ipaddr_family(&local), OS_IPADDR_FAMILY_UNIX);

    // family 0 drops the presence bit as well
    ASSERT_EQ(os_ipaddr_family_set(&a, OS_IPADDR_FAMILY_NONE), 1);
    EXPECT_EQ(a.family, 0);
    EXPECT_TRUE(os_ipaddr_is_empty(&a));
}

TEST(OsIpaddr, UnmapsOnlyIpv4Mapped)
{
    struct {
        const char* text;
        int family;
        const char* want;
    } cases[] = {
        {"::ffff:127.0.0.5", 2, "127.0.0.5:21"},
        {"::ffff:7f00:1", 2, "127.0.0.1:21"},
        {"::127.0.0.5", 2, "[0000:0000:0000:0000:0000:0000:7f00:0005]:21"},  // compatible, not mapped
        {"::1:ffff:7f00:1", 2, "[0000:0000:0000:0000:0001:ffff:7f00:0001]:21"},
        {"2001:db8::1", 2, "[2001:0db8:0000:0000:0000:0000:0000:0001]:21"},
        {"127.0.0.5", 1, "127.0.0.5:21"},
    };
    for (const auto& c : cases) {
        os_ipaddr a = parsed(c.text, c.family, 21);
        os_ipaddr_unmap(&a);
        EXPECT_EQ(cstr(a), c.want) << c.text;
    }
    // an IPv6 family without an address stays as it is; null is ignored
    os_ipaddr bare;
    os_ipaddr_clear(&bare);
    ASSERT_EQ(os_ipaddr_ip_cstr_set(&bare, nullptr, OS_IPADDR_FAMILY_IPV6), 1);
    os_ipaddr_unmap(&bare);
    EXPECT_EQ(os_ipaddr_family(&bare), OS_IPADDR_FAMILY_IPV6);
    EXPECT_TRUE(os_ipaddr_is_empty(&bare));
    os_ipaddr_unmap(nullptr);
}

TEST(OsIpaddr, EmptyAndAny)
{
    os_ipaddr none;
    os_ipaddr_clear(&none);
    os_ipaddr zero4 = parsed("0.0.0.0", 1);
    os_ipaddr zero6 = parsed("::", 2);
    os_ipaddr one = parsed("127.0.0.1", 1);
    os_ipaddr local;
    os_ipaddr_clear(&local);
    EXPECT_EQ(os_ipaddr_unix_set(&local, "", true), 1);
    struct {
        const os_ipaddr* a;
        bool empty;
        bool any;
    } cases[] = {
        {nullptr, true, true}, {&none, true, true},  {&zero4, false, true},
        {&zero6, false, true}, {&one, false, false}, {&local, false, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(os_ipaddr_is_empty(cases[i].a), cases[i].empty) << i;
        EXPECT_EQ(os_ipaddr_ip_is_any(cases[i].a), cases[i].any) << i;
    }
}

TEST(OsIpaddr, SystemRecordsRoundTrip)
{
    sockaddr_storage ss;
    os_ipaddr back;

    // the scope travels only with link-local addresses
    os_ipaddr ll = parsed("fe80::5%7", 2, 2121);
    ASSERT_EQ(os_sockaddr_load(&ss, &ll), sizeof(sockaddr_in6));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    EXPECT_EQ(in6->sin6_scope_id, 7u);
    EXPECT_EQ(ntohs(in6->sin6_port), 2121);
    ASSERT_EQ(os_sockaddr_save(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6), &back), 1);
    EXPECT_EQ(cstr(back), cstr(ll));
    os_ipaddr global = parsed("2001::5%7", 2, 1);
    ASSERT_EQ(os_sockaddr_load(&ss, &global), sizeof(sockaddr_in6));
    EXPECT_EQ(in6->sin6_scope_id, 0u);

    // no address part: the wildcard of the family, port kept
    os_ipaddr wild;
    os_ipaddr_clear(&wild);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&wild, nullptr, OS_IPADDR_FAMILY_IPV4), 1);
    os_ipaddr_port_set(&wild, 8021);
    ASSERT_EQ(os_sockaddr_load(&ss, &wild), sizeof(sockaddr_in));
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(in->sin_port), 8021);

    // an abstract name starts with NUL and reads back as abstract
    os_ipaddr abs;
    os_ipaddr_clear(&abs);
    EXPECT_EQ(os_ipaddr_unix_set(&abs, "zeld-test", true), 1);
    unsigned len = os_sockaddr_load(&ss, &abs);
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    EXPECT_EQ(un->sun_path[0], '\0');
    EXPECT_EQ(memcmp(un->sun_path + 1, "zeld-test", 9), 0);
    ASSERT_EQ(os_sockaddr_save(reinterpret_cast<sockaddr*>(&ss), len, &back), 1);
    EXPECT_EQ(back.u.local.abstract, 1);
    EXPECT_STREQ(back.u.local.path, "zeld-test");

    os_ipaddr none;
    os_ipaddr_clear(&none);
    EXPECT_EQ(os_sockaddr_load(&ss, &none), 0u);
}

TEST(OsIpaddr, ResolvesWithinFamilyAndKeepsPort)
{
    os_ipaddr a;
    os_ipaddr_clear(&a);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, nullptr, OS_IPADDR_FAMILY_IPV4), 1);
    os_ipaddr_port_set(&a, 21);
    ASSERT_EQ(os_addrinfo_addr("127.0.0.1", &a), 1);
    EXPECT_EQ(cstr(a), "127.0.0.1:21");

    os_ipaddr v6;
    os_ipaddr_clear(&v6);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&v6, nullptr, OS_IPADDR_FAMILY_IPV6), 1);
    EXPECT_EQ(os_addrinfo_addr("127.0.0.1", &v6), 0);  // an IPv4 text is no IPv6 answer
    EXPECT_EQ(os_ipaddr_family(&v6), OS_IPADDR_FAMILY_IPV6);
    EXPECT_TRUE(os_ipaddr_is_empty(&v6));
}

}  // namespace
