// The URL grammar: parsing, query lookup and query editing.
#include "libpal/string/str_url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/libpal/pal_log_capture.h"

namespace {

struct parse_case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    uint16_t port;
    const char* path;
    const char* query;
    const char* fragment;
};

TEST(StrUrl, ParsesParts)
{
    const parse_case cases[] = {
        {"tcp://[::1]:2121/x", "tcp", "", "", "::1", 2121, "/x", "", ""},
        {"ftp://bob:s3:cret@example.org", "ftp", "bob", "s3:cret", "example.org", 0, "/", "", ""},
        {"tcp://host/a?b=1&k=%41#f", "tcp", "", "", "host", 0, "/a", "b=1&k=%41", "f"},
        {"tcp://host/a#f", "tcp", "", "", "host", 0, "/a", "", ""},
        {"tcp://host/a#f?q=1", "tcp", "", "", "host", 0, "/a", "q=1", ""},
        {"  \"'tcp://h:1/p'\" \t", "tcp", "", "", "h", 1, "/p", "", ""},
        {"C:\\dir\\f.txt?x=1", "file", "", "", "", 0, "C:/dir/f.txt", "x=1", ""},
        {"/var/log/x#y", "file", "", "", "", 0, "/var/log/x#y", "", ""},
        {"", "file", "", "", "", 0, "", "", ""},
        {"///saved/dir", "name", "", "", "saved", 0, "/dir", "", ""},
        {"net://mem", "net", "", "", "mem", 0, "/", "", ""},
        {"pipe://./zeld", "pipe", "", "", ".", 0, "/zeld", "", ""},
        {"tcp://u@h:21", "tcp", "u", "", "h", 21, "/", "", ""},
        {"tcp://h:?a=1", "tcp", "", "", "h", 0, "/", "a=1", ""},
        {"tcp://h:70000", "tcp", "", "", "h", 4464, "/", "", ""},  // kept modulo 65536
        {"tcp://h:123456789012345/x", "tcp", "", "", "h", 6676, "345/x", "", ""},
        {"tcp://h/p?? \tk=v", "tcp", "", "", "h", 0, "/p", "k=v", ""},
        {"tcp://[fe80::1", "tcp", "", "", "fe80::1", 0, "/", "", ""},
        // an "@" anywhere after the scheme ends a user part
        {"tcp://h/a@b", "tcp", "h/a", "", "b", 0, "/", "", ""},
        {"http://h&x", "http", "", "", "h", 0, "&x", "", ""},
    };
    for (const auto& c : cases) {
        str_url u;
        char buf[STR_URL_BUFF_SIZE];
        ASSERT_EQ(str_url_parse(&u, buf, c.text), 0) << c.text;
        EXPECT_STREQ(u.scheme, c.scheme) << c.text;
        EXPECT_STREQ(u.user, c.user) << c.text;
        EXPECT_STREQ(u.password, c.password) << c.text;
        EXPECT_STREQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_STREQ(u.path, c.path) << c.text;
        EXPECT_STREQ(u.query, c.query) << c.text;
        EXPECT_STREQ(u.fragment, c.fragment) << c.text;
        EXPECT_EQ(u.buffer, buf);
    }
}

TEST(StrUrl, OverlongTextStaysInsideTheBuffer)
{
    // every part long, so that the parts together exceed the buffer
    std::string text = "tcp://" + std::string(2000, 'u') + ":" + std::string(2000, 'p') + "@" +
                       std::string(2000, 'h') + ":1/" + std::string(2000, 'a') + "?" + std::string(3000, 'q');
    std::vector<char> heap(STR_URL_BUFF_SIZE);  // exact size, so that ASan sees any overrun
    str_url u;
    ASSERT_EQ(str_url_parse(&u, heap.data(), text.c_str()), 0);
    const char* begin = heap.data();
    const char* end = begin + STR_URL_BUFF_SIZE;
    for (const char* part : {u.scheme, u.user, u.password, u.host, u.path, u.query, u.fragment}) {
        ASSERT_GE(part, begin);
        ASSERT_LT(part + strlen(part), end);
    }
    EXPECT_EQ(strlen(u.user), 2000u);
    EXPECT_EQ(strlen(u.host), 2000u);
    EXPECT_STREQ(u.scheme, "tcp");
}

TEST(StrUrl, QueryLookup)
{
    struct {
        const char* query;
        const char* key;
        int rc;
        const char* value;
    } cases[] = {
        {"a&k=1", "k", -1, ""},  // an item without "=" ends the search
        {"&&k=1", "k", 0, "1"},
        {"k=%4", "k", 0, ""},
        {"k=%zz", "k", 0, "zz"},
        {"k=%41%42", "k", 0, "AB"},
        {"k=%4z!", "k", 0, "!"},
        {"k=a+b?c", "k", 0, "a+b?c"},
        {" k = v ", "k", 0, "v"},
        {"K=1", "k", -1, ""},
        {"k=1&k=2", "k", 0, "1"},
        {"x=1&k=", "k", 0, ""},
        {"kk=1", "k", -1, ""},
    };
    for (const auto& c : cases) {
        char out[64] = "junk";
        EXPECT_EQ(url_query_get(c.query, c.key, out, sizeof(out)), c.rc) << c.query;
        EXPECT_STREQ(out, c.value) << c.query;
    }

    char out[64];
    EXPECT_EQ(url_get_query("tcp://h/p?b=1&k=%41", "k", "d", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "A");
    EXPECT_EQ(url_get_query("tcp://h/p?b=1", "k", "d", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "d");
    EXPECT_EQ(url_get_query("k=abcdef", "k", "", out, 4), 0);  // no "?": the whole text; cut to fit
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(url_get_query_int("tcp://h/?read_timeout=15", "read_timeout", 6), 15);
    EXPECT_EQ(url_get_query_int("tcp://h/?read_timeout=", "read_timeout", 6), 6);
    EXPECT_EQ(url_get_query_int("tcp://h/", "read_timeout", 6), 6);

    // a value that does not fit the caller's buffer counts as found but empty
    pal_log_capture logs;
    char small[4] = "xyz";
    EXPECT_EQ(url_query_get("k=abcdef", "k", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(logs.count("len<=bsize"), 1);
}

TEST(StrUrl, PathOfText)
{
    char out[STR_URL_PATH_SIZE];
    EXPECT_EQ(url_get_path("tcp://h/x/y?z=1", out), 0);
    EXPECT_STREQ(out, "/x/y");
    EXPECT_EQ(url_get_path("tcp://h", out), 0);
    EXPECT_STREQ(out, "/");
    EXPECT_EQ(url_get_path("?x=1", out), -1);
    char tiny[4];
    EXPECT_EQ(url_get_path("/abcdef", tiny, sizeof(tiny)), 0);
    EXPECT_STREQ(tiny, "/ab");
}

TEST(StrUrl, SetQuery)
{
    struct {
        const char* url;
        const char* key;
        const char* val;
        int escape;
        int mode;
        int rc;
        const char* result;
    } cases[] = {
        {"tcp://h/p", "k", "v", 0, URL_QUERY_SET_ALWAYS, 0, "tcp://h/p?k=v"},
        {"tcp://h/p?", "k", "v", 0, URL_QUERY_SET_ALWAYS, 0, "tcp://h/p?k=v"},
        {"tcp://h/p?a=1&k=2&b=3", "k", "9", 0, URL_QUERY_SET_ALWAYS, 0, "tcp://h/p?a=1&k=9&b=3"},
        {"tcp://h/p?a=1", "k", "9", 0, URL_QUERY_SET_ALWAYS, 0, "tcp://h/p?a=1&k=9"},
        {"tcp://h/p?kk=2", "k", "9", 0, URL_QUERY_SET_ALWAYS, 0, "tcp://h/p?kk=2&k=9"},
        {"tcp://h/p?a=1&k=2", "k", "9", 0, URL_QUERY_SET_NOT_EXIST, 0, "tcp://h/p?a=1&k=2"},
        {"tcp://h/p?a=1", "k", "9", 0, URL_QUERY_SET_NOT_EXIST, 0, "tcp://h/p?a=1&k=9"},
        {"tcp://h/p", "k", "9", 0, URL_QUERY_SET_EXIST, 0, "tcp://h/p"},
        {"tcp://h/p?a=1", "k", "9", 0, URL_QUERY_SET_EXIST, 0, "tcp://h/p?a=1"},
        {"tcp://h/p?a=1&k=2", "k", "9", 0, URL_QUERY_SET_EXIST, 0, "tcp://h/p?a=1&k=9"},
        {"tcp://h/p?k=2&a=1", "k", "", 0, URL_QUERY_DEL_EXIST, 0, "tcp://h/p?a=1"},
        {"tcp://h/p?k=2", "k", "", 0, URL_QUERY_DEL_EXIST, 0, "tcp://h/p"},
        {"tcp://h/p", "k", "a b&c%\x01", 1, URL_QUERY_SET_ALWAYS, 0, "tcp://h/p?k=a%20b%26c%25%01"},
        {"tcp://h/p", "k", "x&y", 0, URL_QUERY_SET_ALWAYS, -1, "tcp://h/p"},
        {"tcp://h/p", "k=", "v", 0, URL_QUERY_SET_ALWAYS, -1, "tcp://h/p"},
        {"tcp://h/p", "", "v", 0, URL_QUERY_SET_ALWAYS, -1, "tcp://h/p"},
        {"tcp://h/p", "k", nullptr, 0, URL_QUERY_SET_ALWAYS, -1, "tcp://h/p"},
        {"tcp://h/p", "k", "", 0, URL_QUERY_SET_ALWAYS, -1, "tcp://h/p"},
        {"tcp://h/p", "k", "v", 0, 9, -1, "tcp://h/p"},
    };
    for (const auto& c : cases) {
        char url[STR_URL_BUFF_SIZE];
        snprintf(url, sizeof(url), "%s", c.url);
        EXPECT_EQ(url_set_query(url, c.key, c.val, c.escape, c.mode), c.rc) << c.url << " " << c.key;
        EXPECT_STREQ(url, c.result) << c.url << " " << c.key;
    }

    char url[STR_URL_BUFF_SIZE] = "tcp://h/";
    ASSERT_EQ(url_set_query_int(url, "connect_timeout", 6, 0, URL_QUERY_SET_NOT_EXIST), 0);
    EXPECT_STREQ(url, "tcp://h/?connect_timeout=6");

    // a result longer than the buffer is refused, the text left whole
    std::string long_url = "tcp://h/?" + std::string(STR_URL_BUFF_SIZE - 20, 'a') + "=1";
    snprintf(url, sizeof(url), "%s", long_url.c_str());
    EXPECT_EQ(url_set_query(url, "key", "0123456789", 0, URL_QUERY_SET_ALWAYS), -1);
    EXPECT_EQ(std::string(url), long_url);
}

TEST(StrUrl, PasswordsStayOutOfLogs)
{
    char out[256];
    EXPECT_STREQ(str_url_hide_password("socks5://u:secret@p:1080/x?y", out, sizeof(out)),
                 "socks5://u:***@p:1080/x?y");
    EXPECT_STREQ(str_url_hide_password("tcp://u@h:1", out, sizeof(out)), "tcp://u@h:1");
    EXPECT_STREQ(str_url_hide_password("/plain/path:x@y", out, sizeof(out)), "/plain/path:x@y");
    // backslashes read as slashes: the parser finds a password here too
    EXPECT_STREQ(str_url_hide_password("tcp:\\\\u:secret@h:1", out, sizeof(out)), "tcp:\\\\u:***@h:1");
    EXPECT_STREQ(str_url_hide_password("tcp:/\\u:secret@h:1", out, sizeof(out)), "tcp:/\\u:***@h:1");
    // a leading "///" is the authority's start, whatever "://" follows
    EXPECT_STREQ(str_url_hide_password(" ///u:secret@h/x?tcp://y", out, sizeof(out)), " ///u:***@h/x?tcp://y");

    pal_log_capture logs;
    char url[STR_URL_BUFF_SIZE] = "http://admin:topsecret@proxy:3128/";
    EXPECT_EQ(url_set_query(url, "bad key", "v", 0, URL_QUERY_SET_ALWAYS), -1);
    EXPECT_EQ(logs.count("key cannot contain [;/\\\"'?:@# &=]"), 1);
    EXPECT_EQ(logs.count("url=[http://admin:***@proxy:3128/] key=[bad key]"), 1);
    EXPECT_EQ(logs.count("mode=[set_always]"), 1);
    EXPECT_EQ(logs.count("topsecret"), 0);
    EXPECT_EQ(url_set_query(url, "proxy_url", "socks5://u:hidden@p:1&x", 0, URL_QUERY_SET_ALWAYS), -1);
    EXPECT_EQ(logs.count("escape_val cannot contain [&]"), 1);
    EXPECT_EQ(logs.count("hidden"), 0);
}

}  // namespace
