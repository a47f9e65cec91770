// The passive address: the entries of the setting, the pick by the client's
// network, and the resolver cache of each entry (resolved once a minute,
// the last good answer kept, the local address when there never was one).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "libftpd/ftpd_pasv_addr.h"
#include "libpal/os/os_ipaddr.h"

namespace {

// A resolver whose answers the test sets per name (missing or "" fails);
// counts its calls.
std::map<std::string, std::string> g_answers;
int g_calls = 0;

int fake_resolve(const char* name, char* out, size_t size) {
    g_calls++;
    auto it = g_answers.find(name);
    if (it == g_answers.end() || it->second.empty()) return 0;
    snprintf(out, size, "%s", it->second.c_str());
    return 1;
}

// IPv4 literals answer themselves, as the system resolver does (0.0.0.0
// too, so that an entry the resolver should never see shows).
int literal_resolve(const char* name, char* out, size_t size) {
    g_calls++;
    snprintf(out, size, "%s", name);
    return 1;
}

os_ipaddr ip(const char* text) {
    os_ipaddr a;
    os_ipaddr_clear(&a);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(&a, text, std::string(text).find(':') != std::string::npos ? 2 : 1), 1) << text;
    return a;
}

std::string get(ftp_pasv_addr* pa, const os_ipaddr* client, int64_t now) {
    char out[64] = "unset";
    return ftp_pasv_addr_get(pa, client, now, out, sizeof out) ? out : "<local>";
}

TEST(PasvAddr, ResolvedAgainAfterAMinuteLastGoodAnswerKept) {
    ftp_pasv_addr pa;
    g_calls = 0;
    std::string why;
    ASSERT_TRUE(ftp_pasv_addr_set(&pa, "ftp.example.net", fake_resolve, &why)) << why;

    struct Step {
        int64_t now;
        const char* answer;  // what the resolver would say now
        const char* want;
        int calls;  // resolver calls so far
    };
    const Step steps[] = {
        {1000, "", "<local>", 1},              // never resolved: the local address
        {30000, "203.0.113.5", "<local>", 1},  // the failure is not retried within the minute
        {61000, "203.0.113.5", "203.0.113.5", 2},
        {120999, "203.0.113.9", "203.0.113.5", 2},  // still fresh
        {121000, "203.0.113.9", "203.0.113.9", 3},  // a minute old: resolved again
        {181000, "", "203.0.113.9", 4},             // the resolver fails: the last answer stays
        {200000, "203.0.113.7", "203.0.113.9", 4},  // and the next try comes a minute later
        {241000, "203.0.113.7", "203.0.113.7", 5},
    };
    const os_ipaddr client = ip("198.51.100.20");
    for (const Step& s : steps) {
        g_answers["ftp.example.net"] = s.answer;
        EXPECT_EQ(get(&pa, &client, s.now), s.want) << "at " << s.now;
        EXPECT_EQ(g_calls, s.calls) << "at " << s.now;
    }
}

TEST(PasvAddr, EmptySettingMeansTheLocalAddress) {
    ftp_pasv_addr pa;
    g_calls = 0;
    g_answers["x"] = "203.0.113.5";
    std::string why;
    ASSERT_TRUE(ftp_pasv_addr_set(&pa, " ; ", fake_resolve, &why)) << why;
    EXPECT_EQ(get(&pa, nullptr, 5000), "<local>");
    EXPECT_EQ(g_calls, 0);
}

TEST(PasvAddr, ClientNetworkPicksItsPairElseTheDefault) {
    ftp_pasv_addr pa;
    std::string why;
    ASSERT_TRUE(ftp_pasv_addr_set(&pa,
                                  "10.0.0.0/8=10.0.0.5; 10.1.0.0/16=10.1.0.9 , 192.168.7.3=192.168.7.1;"
                                  "2001:db8::/32=198.51.100.6;203.0.113.7;172.16.0.0/12=0.0.0.0",
                                  literal_resolve, &why))
        << why;
    const struct {
        const char* client;
        const char* want;
    } cases[] = {
        {"10.1.2.3", "10.0.0.5"},  // the first pair that holds the client wins
        {"10.255.255.255", "10.0.0.5"},
        {"11.0.0.1", "203.0.113.7"},     // in no network: the default
        {"192.168.7.3", "192.168.7.1"},  // a single address is a network of one
        {"192.168.7.4", "203.0.113.7"},
        {"2001:db8:1::5", "198.51.100.6"},  // an IPv6 client (behind a balancer speaking IPv4)
        {"::ffff:10.9.9.9", "10.0.0.5"},    // an IPv4-mapped client is its IPv4 address
        {"2001:db9::1", "203.0.113.7"},
        {"172.20.1.1", "<local>"},  // 0.0.0.0: the local address, over the default
    };
    for (const auto& c : cases) {
        const os_ipaddr a = ip(c.client);
        EXPECT_EQ(get(&pa, &a, 1000), c.want) << c.client;
    }
    EXPECT_EQ(get(&pa, nullptr, 1000), "203.0.113.7");
    // the local address is never looked up (the system resolver refuses
    // 0.0.0.0 and would warn once a minute)
    g_calls = 0;
    const os_ipaddr local_net = ip("172.16.0.9");
    EXPECT_EQ(get(&pa, &local_net, 1000), "<local>");
    EXPECT_EQ(get(&pa, &local_net, 100000), "<local>");
    EXPECT_EQ(g_calls, 0);

    // without a default a client outside every pair gets the local address
    ASSERT_TRUE(ftp_pasv_addr_set(&pa, "127.0.0.2/32=192.0.2.1", literal_resolve, &why)) << why;
    const os_ipaddr in = ip("127.0.0.2"), out = ip("127.0.0.1");
    EXPECT_EQ(get(&pa, &in, 1000), "192.0.2.1");
    EXPECT_EQ(get(&pa, &out, 1000), "<local>");
}

TEST(PasvAddr, EachEntryKeepsItsOwnAnswer) {
    ftp_pasv_addr pa;
    std::string why;
    ASSERT_TRUE(ftp_pasv_addr_set(&pa, "10.0.0.0/8=inside.example;outside.example", fake_resolve, &why)) << why;
    g_calls = 0;
    g_answers["inside.example"] = "10.0.0.5";
    g_answers["outside.example"] = "";
    const os_ipaddr in = ip("10.2.3.4"), out = ip("8.8.8.8");
    EXPECT_EQ(get(&pa, &in, 1000), "10.0.0.5");
    EXPECT_EQ(get(&pa, &out, 1000), "<local>");  // the default never resolved
    g_answers["outside.example"] = "203.0.113.7";
    EXPECT_EQ(get(&pa, &in, 30000), "10.0.0.5");
    EXPECT_EQ(get(&pa, &out, 30000), "<local>");  // its failure waits out its minute
    EXPECT_EQ(get(&pa, &out, 61000), "203.0.113.7");
    EXPECT_EQ(g_calls, 3);
}

TEST(PasvAddr, WrongSettingsAreRefusedWithTheEntry) {
    const struct {
        const char* setting;
        const char* why;  // a part of the reason
    } cases[] = {
        {"203.0.113.7;198.51.100.1", "one default only"},
        {"10.0.0.0/33=10.0.0.5", "no network"},
        {"10.0.0=10.0.0.5", "no network"},
        {"=10.0.0.5", "no network"},
        {"10.0.0.0/8=", "no address"},
        {"10.0.0.0/8=::1", "IPv4 only"},
        {"2001:db8::5", "IPv4 only"},
        {"1.2.3.256", "neither an IPv4 address nor a host name"},
        {"10.0.0.05", "neither"},  // leading zeros read as octal by some resolvers
        {"bad name.example", "neither"},
        {"ftp@example.net", "neither"},
        {"-x.example", "neither"},
        {"a..example", "neither"},
        {"10.0.0.0/8=10.0.0.5=x", "neither"},
    };
    for (const auto& c : cases) {
        ftp_pasv_addr pa;
        std::string why;
        EXPECT_FALSE(ftp_pasv_addr_set(&pa, c.setting, literal_resolve, &why)) << c.setting;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.setting << ": " << why;
        EXPECT_EQ(get(&pa, nullptr, 1000), "<local>") << c.setting;  // nothing of it stays
    }
    // as before: 0.0.0.0 is taken (as the local address), and a name from a
    // host file may hold an underscore
    for (const char* ok : {"ftp.example.net", "ftp.example.net.", "203.0.113.7", "0.0.0.0", "fd00::/8=10.0.0.1",
                           "xn--d1a.example", "my_host"}) {
        std::vector<ftp_pasv_entry> e;
        std::string why;
        EXPECT_TRUE(ftp_pasv_addr_parse(ok, &e, &why)) << ok << ": " << why;
        EXPECT_EQ(e.size(), 1u) << ok;
    }
}

TEST(PasvAddr, SystemResolverTakesIpv4AndNeverTheWildcard) {
    char out[64];
    ASSERT_EQ(ftp_resolve_ipv4("127.0.0.2", out, sizeof out), 1);
    EXPECT_STREQ(out, "127.0.0.2");
    EXPECT_EQ(ftp_resolve_ipv4("0.0.0.0", out, sizeof out), 0);
    EXPECT_EQ(ftp_resolve_ipv4("::1", out, sizeof out), 0);
    EXPECT_EQ(ftp_resolve_ipv4("no-such-host.invalid", out, sizeof out), 0);
    ASSERT_EQ(ftp_resolve_ipv4("localhost", out, sizeof out), 1);
    EXPECT_EQ(std::string(out).rfind("127.", 0), 0u) << out;
}

}  // namespace
