// Request reading: the request line, path clean-up, headers, Basic
// credentials and query variables, over a real loopback connection.
#include <string>
#include <vector>

#include "lib/libhttpd/httpd_test_util.h"
#include "libpal/hash/base64.h"

using httpdtest::conn;

namespace {

std::string b64(const std::string& s) {
    // The buffer has one byte more than the encoded length, and the resize below cuts it to the
    // length reported. Zero bytes left at the end would otherwise land in the request, where a NUL
    // ends the header line.
    std::string out(base64_encoded_len(s.size()) + 1, '\0');
    int n = base64_encode(s.data(), s.size(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The cases are filled by position, so one that sets a later field must spell out those before it.
// The defaults are what a request without the matching header leaves behind.
struct parse_case {
    const char* name;
    std::string raw;
    int method;
    // 1 for HTTP/1.0 and 2 for HTTP/1.1; a request line without a version also gives 2.
    int version;
    std::string path;
    std::string query = "";
    std::string host = "";
    std::string user = "";
    std::string pass = "";
    int gzip = 0;
    // Set when the path or query was too long and had to be cut. Reading still succeeds and keeps
    // the cut text.
    int bad_target = 0;
};

std::vector<parse_case> parse_cases() {
    // 1101 bytes with the slash, more than the path field holds.
    const std::string long_path = "/" + std::string(1100, 'p');
    const std::string long_query = std::string(1100, 'q');
    // the kept part of this header line is exactly 65535 bytes: the "Host"
    // text behind it belongs to the dropped rest of the line
    const std::string long_line = "X-Pad: " + std::string(HTTPD_LINE_MAX - 7, 'a') + "Host: evil\r\n";
    // The query is split off before the path is cleaned, so its dots stay. In "/a/b/../../../../x"
    // two steps up remove b and a, and the other two find nothing left, which gives "/x". The NUL
    // case expects version 2 although its text says HTTP/1.0, because the line ends before the
    // version. A user of 127 bytes is accepted and one of 128 leaves both credentials empty. In
    // the last case the byte 0x80 ends the first Host line, and the second one replaces its value.
    return {
        {"plain get", "GET /cmd HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", HTTPD_METHOD_GET, 2, "/cmd", "",
         "127.0.0.1:8080"},
        {"post, http/1.0", "POST /x HTTP/1.0\r\n\r\n", HTTPD_METHOD_POST, 1, "/x"},
        {"bare line feeds", "GET /cmd HTTP/1.1\nHost: h\n\n", HTTPD_METHOD_GET, 2, "/cmd", "", "h"},
        {"no version", "GET /cmd\r\n\r\n", HTTPD_METHOD_GET, 2, "/cmd"},
        {"blanks around the target", "GET \t /cmd   HTTP/1.0\r\n\r\n", HTTPD_METHOD_GET, 1, "/cmd"},
        {"parent element", "GET /a/../cmd HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2, "/cmd"},
        {"double slash", "GET //cmd HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2, "/cmd"},
        {"dot elements", "GET /a/./b//.//c HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2, "/a/b/c"},
        {"climb above the root", "GET /../../etc/passwd HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2, "/etc/passwd"},
        {"climb through elements", "GET /a/b/../../../../x HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2, "/x"},
        {"relative climb", "GET a/../b HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2, "/b"},
        {"escapes stay in the path", "GET /a/%2e%2e/cmd HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2, "/a/%2e%2e/cmd"},
        {"query split", "GET /p?x=1&y=2?z HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2, "/p", "x=1&y=2?z"},
        {"dots in the query stay", "GET /p/../q?a=/../b HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2, "/q", "a=/../b"},
        {"NUL ends the line", std::string("GET /cmd\0/../x HTTP/1.0\r\n\r\n", 27), HTTPD_METHOD_GET, 2, "/cmd"},
        {"basic credentials", "GET / HTTP/1.1\r\nAuthorization: Basic " + b64("user:pass:word") + "\r\n\r\n",
         HTTPD_METHOD_GET, 2, "/", "", "", "user", "pass:word"},
        {"credentials without colon", "GET / HTTP/1.1\r\nAuthorization: Basic " + b64("alone") + "\r\n\r\n",
         HTTPD_METHOD_GET, 2, "/", "", "", "alone", ""},
        {"header names in any case", "GET / HTTP/1.1\r\nauthorization: Basic " + b64("u:p") + "\r\nhOST:h \r\n\r\n",
         HTTPD_METHOD_GET, 2, "/", "", "h", "u", "p"},
        {"a name that only begins like a known one", "GET / HTTP/1.1\r\nHostname: h\r\nHost-x: y\r\n\r\n",
         HTTPD_METHOD_GET, 2, "/"},
        {"other schemes ignored", "GET / HTTP/1.1\r\nAuthorization: Digest " + b64("u:p") + "\r\n\r\n",
         HTTPD_METHOD_GET, 2, "/"},
        {"bad base64", "GET / HTTP/1.1\r\nAuthorization: Basic !!!!\r\n\r\n", HTTPD_METHOD_GET, 2, "/"},
        {"credentials too long",
         "GET / HTTP/1.1\r\nAuthorization: Basic " + b64("u:" + std::string(300, 'x')) + "\r\n\r\n", HTTPD_METHOD_GET,
         2, "/"},
        {"user too long", "GET / HTTP/1.1\r\nAuthorization: Basic " + b64(std::string(128, 'u') + ":p") + "\r\n\r\n",
         HTTPD_METHOD_GET, 2, "/"},
        {"longest credentials",
         "GET / HTTP/1.1\r\nAuthorization: Basic " + b64(std::string(127, 'u') + ":" + std::string(127, 'p')) +
             "\r\n\r\n",
         HTTPD_METHOD_GET, 2, "/", "", "", std::string(127, 'u'), std::string(127, 'p')},
        {"NUL in credentials", "GET / HTTP/1.1\r\nAuthorization: Basic " + b64(std::string("u\0x:p", 5)) + "\r\n\r\n",
         HTTPD_METHOD_GET, 2, "/"},
        {"gzip", "GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate\r\n\r\n", HTTPD_METHOD_GET, 2, "/", "", "", "", "",
         1},
        {"gzip not first", "GET / HTTP/1.1\r\nAccept-Encoding: br, gzip\r\n\r\n", HTTPD_METHOD_GET, 2, "/"},
        {"over-long path", "GET " + long_path + " HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2,
         long_path.substr(0, HTTPD_FIELD_SIZE - 1), "", "", "", "", 0, 1},
        {"over-long query", "GET /cmd?" + long_query + " HTTP/1.1\r\n\r\n", HTTPD_METHOD_GET, 2, "/cmd",
         long_query.substr(0, HTTPD_FIELD_SIZE - 1), "", "", "", 0, 1},
        {"longest path and query", "GET /" + std::string(1022, 'p') + "?" + std::string(1023, 'q') + "\r\n\r\n",
         HTTPD_METHOD_GET, 2, "/" + std::string(1022, 'p'), std::string(1023, 'q')},
        {"over-long header line", "GET / HTTP/1.1\r\n" + long_line + "\r\n", HTTPD_METHOD_GET, 2, "/"},
        {"host cut", "GET / HTTP/1.1\r\nHost: " + std::string(2000, 'h') + "\r\n\r\n", HTTPD_METHOD_GET, 2, "/", "",
         std::string(1023, 'h')},
        {"headers end at the empty line", "GET / HTTP/1.1\r\n\r\nHost: late\r\n\r\n", HTTPD_METHOD_GET, 2, "/"},
        {"byte above 127 ends a line", "GET / HTTP/1.1\r\nHost: a\x80Host: b\r\n\r\n", HTTPD_METHOD_GET, 2, "/", "",
         "b"},
    };
}

TEST(HttpdRequest, ParsesTableOfRequests) {
    for (const parse_case& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        conn k(c.raw);
        // No server is passed: reading fills the request without looking anything up.
        ASSERT_EQ(httpdReadRequest(nullptr, k.r), 0);
        EXPECT_EQ(k.r->method, c.method);
        EXPECT_EQ(k.r->version, c.version);
        EXPECT_EQ(k.r->path, c.path);
        EXPECT_EQ(k.r->query, c.query);
        EXPECT_EQ(k.r->host, c.host);
        EXPECT_EQ(k.r->auth_user, c.user);
        // Rejected credentials leave user and password both empty; no half of them is kept.
        EXPECT_EQ(k.r->auth_pass, c.pass);
        EXPECT_EQ(k.r->gzip, c.gzip);
        EXPECT_EQ(k.r->bad_target, c.bad_target);
        // Holds for cut targets too, since reading marks them but leaves the error answer to the
        // processing step.
        EXPECT_EQ(k.r->status, std::string(HTTPD_DEFAULT_STATUS));
        EXPECT_EQ(k.output(), "");  // reading never answers
    }
}

// Method names are matched with their case, so "get" is refused. The name is echoed with its HTML
// characters escaped and cut to 1023 bytes, and a leading empty line counts as a request line with
// an empty method.
TEST(HttpdRequest, UnsupportedMethodGetsOnlyTheErrorText) {
    struct {
        std::string raw;
        std::string out;
    } cases[] = {
        {"PUT / HTTP/1.1\r\n\r\n", "\n<B>ERROR : Method Not Implemented</B>\n\nPUT"},
        {"get / HTTP/1.1\r\n\r\n", "\n<B>ERROR : Method Not Implemented</B>\n\nget"},
        {"<script>&\"x\" /\r\n\r\n", "\n<B>ERROR : Method Not Implemented</B>\n\n&lt;script&gt;&amp;&quot;x&quot;"},
        {std::string(5000, 'M') + " /\r\n\r\n", "\n<B>ERROR : Method Not Implemented</B>\n\n" + std::string(1023, 'M')},
        {"\r\nGET / HTTP/1.1\r\n\r\n", "\n<B>ERROR : Method Not Implemented</B>\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.substr(0, 40));
        conn k(c.raw);
        // -1 tells the caller that the answer is already written and the request must not be
        // processed.
        EXPECT_EQ(httpdReadRequest(nullptr, k.r), -1);
        EXPECT_EQ(k.output(), c.out);
    }
}

// A client that sends nothing is not a read error. The caller gets 0 and has to recognise the case
// by the missing method and the empty path.
TEST(HttpdRequest, SilentConnectionGivesEmptyRequest) {
    conn k("");
    ASSERT_EQ(httpdReadRequest(nullptr, k.r), 0);
    EXPECT_EQ(k.r->method, HTTPD_METHOD_NONE);
    EXPECT_STREQ(k.r->path, "");
}

TEST(HttpdRequest, HeaderWithoutEndIsReadUntilTheInputPauses) {
    // the client keeps the connection open and never sends the empty line
    conn k("GET /cmd?a=1 HTTP/1.1\r\nHost: h\r\n", false);
    // The reader gives up waiting and returns 0 with what has arrived, query variables included,
    // so a missing empty line does not lose the request.
    ASSERT_EQ(httpdReadRequest(nullptr, k.r), 0);
    EXPECT_STREQ(k.r->path, "/cmd");
    EXPECT_STREQ(k.r->host, "h");
    EXPECT_STREQ(httpd_get_var(k.r, "a"), "1");
}

TEST(HttpdRequest, QueryVariables) {
    // In y, "%20" and "+" both become blanks while "%2B" becomes a plus sign, so the two kinds of
    // plus stay distinct.
    conn k("GET /p?x=1&x=2&y=a%20b+c%2Bd&bad=%zz%4&z&%41=v&e=&last HTTP/1.1\r\n\r\n");
    ASSERT_EQ(httpdReadRequest(nullptr, k.r), 0);
    EXPECT_STREQ(httpd_get_var(k.r, "x"), "1");  // the first value counts
    EXPECT_STREQ(httpd_get_var(k.r, "y"), "a b c+d");
    EXPECT_STREQ(httpd_get_var(k.r, "bad"), "%zz%4");  // broken escapes stay
    EXPECT_STREQ(httpd_get_var(k.r, "z"), "");        // no "=" inside the query: empty value
    EXPECT_STREQ(httpd_get_var(k.r, "%41"), "v");     // names are not decoded
    EXPECT_EQ(httpd_get_var(k.r, "A"), nullptr);
    EXPECT_STREQ(httpd_get_var(k.r, "e"), "");
    EXPECT_EQ(httpd_get_var(k.r, "last"), nullptr);  // no "=" at the very end: dropped
    // The six are x, y, bad, z, %41 and e; the repeated x adds a value to its entry and not a new
    // entry.
    ASSERT_EQ(k.r->vars.size(), 6u);
    EXPECT_EQ(k.r->vars[0].values, (std::vector<std::string>{"1", "2"}));
}

TEST(HttpdRequest, OverLongQueryMakesNoVariables) {
    // The query field keeps its cut text, but no variable is made from it, so a handler never
    // receives a shortened command as if it were complete.
    conn k("GET /cmd?command=" + std::string(1100, 'c') + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(httpdReadRequest(nullptr, k.r), 0);
    EXPECT_TRUE(k.r->vars.empty());
}

TEST(HttpdVars, AddSetGet) {
    conn k("");
    httpd_request* r = k.r;
    EXPECT_EQ(httpd_get_var(r, "t"), nullptr);
    // Blanks and tabs before the name are skipped, so this and the next call fill the same
    // variable "t".
    ASSERT_EQ(httpd_add_var(r, " \tt", "q1"), 0);
    // Adding appends a second value, and the lookup still returns the first.
    ASSERT_EQ(httpd_add_var(r, "t", "q2"), 0);
    EXPECT_STREQ(httpd_get_var(r, "t"), "q1");
    // the answer's own value replaces whatever the query brought
    ASSERT_EQ(httpd_set_var(r, "t", "own"), 0);
    EXPECT_STREQ(httpd_get_var(r, "t"), "own");
    EXPECT_EQ(r->vars.size(), 1u);
    EXPECT_EQ(r->vars[0].values.size(), 1u);
    // A null value is stored as an empty string, which keeps a variable that is set apart from one
    // that does not exist, for which the lookup gives a null pointer.
    ASSERT_EQ(httpd_set_var(r, "n", nullptr), 0);
    EXPECT_STREQ(httpd_get_var(r, "n"), "");
}

}  // namespace
