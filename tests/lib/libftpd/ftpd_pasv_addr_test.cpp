// The passive address cache: resolved once a minute, the last good answer
// kept when the resolver fails, the local address when there never was one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "libftpd/ftpd_pasv_addr.h"

namespace {

// A resolver whose answer the test sets ("" fails); counts its calls.
std::string g_answer;
int g_calls = 0;

int fake_resolve(const char* /*name*/, char* out, size_t size) {
    g_calls++;
    if (g_answer.empty()) return 0;
    snprintf(out, size, "%s", g_answer.c_str());
    return 1;
}

std::string get(ftp_pasv_addr* pa, int64_t now) {
    char out[64] = "unset";
    return ftp_pasv_addr_get(pa, now, out, sizeof out) ? out : "<local>";
}

TEST(PasvAddr, ResolvedAgainAfterAMinuteLastGoodAnswerKept) {
    ftp_pasv_addr pa;
    g_calls = 0;
    ftp_pasv_addr_set(&pa, "ftp.example.net", fake_resolve);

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
    for (const Step& s : steps) {
        g_answer = s.answer;
        EXPECT_EQ(get(&pa, s.now), s.want) << "at " << s.now;
        EXPECT_EQ(g_calls, s.calls) << "at " << s.now;
    }
}

TEST(PasvAddr, EmptySettingMeansTheLocalAddress) {
    ftp_pasv_addr pa;
    g_calls = 0;
    g_answer = "203.0.113.5";
    ftp_pasv_addr_set(&pa, "", fake_resolve);
    EXPECT_EQ(get(&pa, 5000), "<local>");
    EXPECT_EQ(g_calls, 0);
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
