// The pure parts of the web debug service: JSON escaping and the cut at a
// character boundary, the query-parameter reader, the log reply, the token
// comparison, the command executor, the built-in page and icon.
#include "libdbg/dbg_http.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libpal/hash/crc.h"
#include "libsh/libsh.h"

namespace {

// Checks the parts of the web debug service that work without a server, by calling them with plain
// buffers and strings. The small helpers turn the C-style calls into string results, and fake_log
// stands in for the log source that dbg_http_log_reply() pulls its records from. Much of the
// checking is about limits: a reply must stay within its buffer, end at a whole character and
// still be closed JSON. The remaining tests cover the token comparison, command execution through
// libsh, and the contents of the built-in page and icon.
std::string esc(const std::string& s) {
    std::string out;
    dbg_http_json_escape(out, s.data(), s.size());
    return out;
}

// The buffer starts out full of 'x', so the returned string is right only if the call writes its
// own terminator, also when nothing is found. The size includes that terminator, and rc receives
// the call's result if the caller wants it.
std::string param(const char* query, const char* name, size_t size = 64, int* rc = nullptr) {
    std::vector<char> out(size, 'x');
    int r = dbg_http_query_param(query, name, out.data(), out.size());
    if (rc != nullptr) *rc = r;
    return out.data();
}

TEST(DbgHttpJson, EscapesQuotesBackslashAndControls) {
    EXPECT_EQ(esc("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(esc("\b\t\n\f\r"), "\\b\\t\\n\\f\\r");
    // The explicit length keeps the zero byte in the string, since construction from the literal
    // alone would stop at "x".
    EXPECT_EQ(esc(std::string("x\0y", 3)), "x\\u0000y");
    EXPECT_EQ(esc("\x01\x1f\x1b"), "\\u0001\\u001f\\u001b");
    // DEL, "/" and UTF-8 bytes are copied
    EXPECT_EQ(esc("\x7f/\xc3\xa9\xe2\x82\xac"), "\x7f/\xc3\xa9\xe2\x82\xac");
}

TEST(DbgHttpJson, CmdReplyWrapsOrStaysEmpty) {
    // No output gives an empty reply and not an array with an empty text.
    EXPECT_EQ(dbg_http_cmd_reply("", 0), "");
    // The six bytes include one zero byte after the line feed, and it is escaped like any other
    // control character.
    std::string text("help\n\0", 6);
    EXPECT_EQ(dbg_http_cmd_reply(text.data(), text.size()), "[{\"resp\":\"help\\n\\u0000\"}]");
}

TEST(DbgHttpJson, LongReplyIsCutAtACharacterBoundary) {
    const std::string open = "[{\"resp\":\"", close = "\"}]";
    // room for 10 escaped bytes: "abcdefgh" + "é" (2 bytes) fits exactly,
    // one byte less and the whole "é" goes
    const size_t size = open.size() + close.size() + 10 + 1;
    // The prefix takes 10 bytes and the suffix 3, so size is 10 + 3 + 10 + 1 = 24, with the last
    // byte for the terminator. The "zz" never fits and makes sure that a cut is needed.
    std::string text =
        "abcdefgh\xc3\xa9"
        "zz";
    EXPECT_EQ(dbg_http_cmd_reply(text.data(), text.size(), size), open + "abcdefgh\xc3\xa9" + close);
    EXPECT_EQ(dbg_http_cmd_reply(text.data(), text.size(), size - 1), open + "abcdefgh" + close);
    // a three-byte character and an escape are kept or dropped whole
    text = "abcdefghi\xe2\x82\xac";
    // Nine letters leave one byte, too little for the three-byte character or, in the next case,
    // for the two bytes of an escaped line feed.
    EXPECT_EQ(dbg_http_cmd_reply(text.data(), text.size(), size), open + "abcdefghi" + close);
    text = "abcdefghi\n";
    EXPECT_EQ(dbg_http_cmd_reply(text.data(), text.size(), size), open + "abcdefghi" + close);
    text = "abcdefgh\n";
    EXPECT_EQ(dbg_http_cmd_reply(text.data(), text.size(), size), open + "abcdefgh\\n" + close);
    text = std::string("abcdefg\0", 8);  // "\u0000" needs 6
    // Seven letters and the six-byte escape make 13, so the escape is dropped whole even though
    // three bytes are still free.
    EXPECT_EQ(dbg_http_cmd_reply(text.data(), text.size(), size), open + "abcdefg" + close);
    // a stray lead byte or continuation byte counts as one character
    text = "abcdefghi\xc3";
    EXPECT_EQ(dbg_http_cmd_reply(text.data(), text.size(), size), open + "abcdefghi\xc3" + close);
}

TEST(DbgHttpJson, BigOutputFitsTheReplyBuffer) {
    std::string text;
    while (text.size() < 40000) text += "line\twith \"quotes\" and \xc3\xa9\xe2\x82\xac\n";
    std::string r = dbg_http_cmd_reply(text.data(), text.size());
    EXPECT_LE(r.size(), DBG_HTTP_CMD_REPLY_SIZE - 1);
    // The lower bound catches a cut that gives up far more than the one character that did not
    // fit.
    EXPECT_GT(r.size(), DBG_HTTP_CMD_REPLY_SIZE - 16);
    EXPECT_EQ(r.substr(r.size() - 3), "\"}]");
    // what stays is the escaped prefix of the text
    std::string body = r.substr(10, r.size() - 13);
    std::string all = esc(text);
    EXPECT_EQ(all.compare(0, body.size(), body), 0);
    // and ends at a character: the next byte of the full escape starts one
    unsigned char next = static_cast<unsigned char>(all[body.size()]);
    // A UTF-8 continuation byte has 10 as its top two bits. Finding one here would mean that the
    // cut had split a character.
    EXPECT_NE(next & 0xC0, 0x80);
}

TEST(DbgHttpJson, WrapKeepsTheWholeUnderTheLimit) {
    std::string out = "x";
    // The result counts the input bytes taken and not the escaped ones: "msg" and a line feed are
    // 4, although they are written as 5. Text already in out is kept, and the new text goes behind
    // it.
    size_t used = dbg_http_json_wrap(out, "{\"m\":\"", "msg\n", 4, "\"}", 100);
    EXPECT_EQ(out, "x{\"m\":\"msg\\n\"}");
    EXPECT_EQ(used, 4u);
    out.clear();
    // A limit with no room for the brackets themselves gives 0 and leaves out untouched, so no
    // half-open JSON is added.
    EXPECT_EQ(dbg_http_json_wrap(out, "[", "abc", 3, "]", 1), 0u);
    EXPECT_EQ(out, "");
}

// The result is the length to keep. A lead byte announces how many bytes its character has, so
// after "ab" the bytes e2 82 lack their third and the cut falls back to 2.
TEST(DbgHttpJson, Utf8TrimDropsAnIncompleteSequenceAtTheEnd) {
    auto trim = [](const std::string& s) { return dbg_http_utf8_trim(s.data(), s.size()); };
    EXPECT_EQ(trim("abc"), 3u);
    EXPECT_EQ(trim("ab\xc3\xa9"), 4u);
    EXPECT_EQ(trim("ab\xc3"), 2u);
    EXPECT_EQ(trim("ab\xe2\x82"), 2u);
    EXPECT_EQ(trim("ab\xe2\x82\xac"), 5u);
    EXPECT_EQ(trim("ab\xf0\x9f\x98"), 2u);
    EXPECT_EQ(trim("ab\xf0\x9f\x98\x80"), 6u);
    EXPECT_EQ(trim(""), 0u);
    EXPECT_EQ(trim("a\x80"), 2u);  // a stray continuation byte is left alone
}

TEST(DbgHttpQuery, ItemsAtAmpersandFirstEqualsTrimmed) {
    EXPECT_EQ(param("a=1&b=2", "b"), "2");
    EXPECT_EQ(param("a=1&b=x=y", "b"), "x=y");
    EXPECT_EQ(param(" b = two words \t&b=3", "b"), "two words");
    EXPECT_EQ(param("a=1&&b=2", "b"), "2");     // empty items are skipped
    EXPECT_EQ(param("b=1&b=2", "b"), "1");      // the first one counts
    EXPECT_EQ(param("b=%41+x", "b"), "%41+x");  // not decoded
    EXPECT_EQ(param("B=1&b=2", "b"), "2");      // keys are case-sensitive
    EXPECT_EQ(param("b=", "b"), "");
    // Starts at a value that the checks below do not expect, so the call has to set it.
    int rc = 1;
    EXPECT_EQ(param("a=1", "b", 64, &rc), "");
    EXPECT_EQ(rc, -1);
    // an item without "=" ends the search
    EXPECT_EQ(param("a=1&flag&b=2", "b", 64, &rc), "");
    EXPECT_EQ(rc, -1);
    // The item without "=" does no harm here, because the wanted key comes before it.
    EXPECT_EQ(param("b=2&flag", "b", 64, &rc), "2");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(param("", "b", 64, &rc), "");
    EXPECT_EQ(rc, -1);
    // cut at the buffer size
    EXPECT_EQ(param("token=0123456789", "token", 5, &rc), "0123");
    EXPECT_EQ(rc, 0);
}

// The position in next outlives a single reply, so a second reply continues where the first one
// stopped.
struct fake_log {
    std::vector<std::pair<int, std::string>> recs;
    size_t next = 0;
};

// Follows the reader contract that the reply builder expects: 0 when no record is left, otherwise
// the text length with level and buffer filled in. Text longer than size - 1 is cut at a byte,
// possibly inside a character, which one of the tests below relies on.
int fake_next(void* arg, int* level, char* buf, size_t size) {
    auto* f = static_cast<fake_log*>(arg);
    if (f->next >= f->recs.size()) return 0;
    const auto& r = f->recs[f->next++];
    *level = r.first;
    size_t n = std::min(r.second.size(), size - 1);
    std::memcpy(buf, r.second.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

TEST(DbgHttpLog, EmptyAndRecords) {
    fake_log none;
    EXPECT_EQ(dbg_http_log_reply(fake_next, &none), "[]");
    fake_log f;
    // The levels 2 to 8 each appear once and out of order, so every name is checked against its
    // number: 2 is crit, 3 err, 4 warn, 5 noti, 6 info, 7 dbg and 8 verb.
    f.recs = {{6, "one \"a\"\n"}, {4, "two\n"}, {8, "three"}, {3, "e"}, {7, "d"}, {5, "n"}, {2, "c"}};
    EXPECT_EQ(dbg_http_log_reply(fake_next, &f),
              "[{\"log\":\"one \\\"a\\\"\\n\",\"level\":\"info\"},{\"log\":\"two\\n\",\"level\":\"warn\"},"
              "{\"log\":\"three\",\"level\":\"verb\"},{\"log\":\"e\",\"level\":\"err\"},"
              "{\"log\":\"d\",\"level\":\"dbg\"},{\"log\":\"n\",\"level\":\"noti\"},"
              "{\"log\":\"c\",\"level\":\"crit\"}]");
    // The reader is used up by now, so the same source gives an empty array.
    EXPECT_EQ(dbg_http_log_reply(fake_next, &f), "[]");
}

TEST(DbgHttpLog, StopsWhileRoomIsLeftAndKeepsTheRest) {
    fake_log f;
    // The 40 records hold 40000 characters, more than one reply takes. Neighbouring records use
    // different letters, which identifies the record that opens the next reply.
    for (int i = 0; i < 40; ++i) f.recs.push_back({6, std::string(1000, 'a' + i % 26)});
    std::string r = dbg_http_log_reply(fake_next, &f);
    EXPECT_LE(r.size(), DBG_HTTP_LOG_REPLY_SIZE - 1);
    // The number of records read so far is also the index of the first one not yet sent. If the
    // builder read a record and then found no room for it, that record would be missing from the
    // second reply.
    size_t first = f.next;
    EXPECT_GT(first, 5u);
    EXPECT_LT(first, 40u);
    EXPECT_EQ(r.front(), '[');
    EXPECT_EQ(r.back(), ']');
    // the next reply goes on with the next record
    std::string r2 = dbg_http_log_reply(fake_next, &f);
    EXPECT_NE(r2.find(std::string(1000, 'a' + first % 26)), std::string::npos);
}

TEST(DbgHttpLog, OversizeEscapedTextIsSentEmptyAndCutUtf8Dropped) {
    fake_log f;
    // The second text is 1470 + 2 = 1472 bytes, one more than the reader's buffer can pass on.
    f.recs = {{6, std::string(800, '\n')}, {6, std::string(1470, 'x') + "\xc3\xa9"}};
    std::string r = dbg_http_log_reply(fake_next, &f);
    // 800 line feeds escape to 1600 bytes: empty text; the second record
    // was cut at 1471 bytes inside "é", which is dropped
    EXPECT_EQ(r, "[{\"log\":\"\",\"level\":\"info\"},{\"log\":\"" + std::string(1470, 'x') + "\",\"level\":\"info\"}]");
}

TEST(DbgHttpToken, ComparesWholeTokens) {
    const char* t = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(dbg_http_token_equal(t, "0123456789abcdef0123456789abcdef"), 1);
    // The near misses differ in the last character only, or are one character shorter or longer,
    // so a comparison of just a prefix would fail here.
    EXPECT_EQ(dbg_http_token_equal(t, "0123456789abcdef0123456789abcdee"), 0);
    EXPECT_EQ(dbg_http_token_equal(t, "0123456789abcdef0123456789abcde"), 0);
    EXPECT_EQ(dbg_http_token_equal(t, "0123456789abcdef0123456789abcdef0"), 0);
    EXPECT_EQ(dbg_http_token_equal(t, ""), 0);
    EXPECT_EQ(dbg_http_token_equal(t, nullptr), 0);
    EXPECT_EQ(dbg_http_token_equal("", ""), 0);  // no token: nothing passes
}

TEST(DbgHttpAccess, HostNamesThisServiceOnly) {
    struct {
        const char* host;
        const char* addrs;
        int ok;
    } cases[] = {
        {"127.0.0.1:12680", "", 1},
        {"127.0.0.1", "127.0.0.1", 1},
        {"127.9.9.9:80", "", 1},
        {"[::1]:12680", "", 1},
        {"::1", "", 1},
        {"localhost:12680", "", 1},
        {"LOCALHOST", "", 1},
        {"  localhost  ", "", 1},
        {"192.0.2.7:12680", "192.0.2.7", 1},
        {"192.0.2.7:12680", "127.0.0.1;192.0.2.7", 1},
        {"Web.Example:8080", "web.example", 1},
        {"[2001:db8::5]:1", "2001:db8::5", 1},
        {"[2001:db8::5]:1", "[2001:db8::5]", 1},
        // DNS rebinding: another site's name that resolves here
        {"evil.example", "", 0},
        {"evil.example:12680", "127.0.0.1", 0},
        {"localhost.evil.example", "", 0},
        {"127.0.0.1.evil.example", "", 0},
        {"192.0.2.7", "0.0.0.0", 0},
        {"192.0.2.7", "", 0},
        {"", "", 0},
        {"[::1", "", 0},
        {"[::1]x", "", 0},
        {"0.0.0.0", "0.0.0.0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dbg_http_host_allowed(c.host, c.addrs), c.ok) << c.host << " / " << c.addrs;
    EXPECT_EQ(dbg_http_host_allowed(nullptr, ""), 0);
}

TEST(DbgHttpAccess, OriginMustBeThePagesOwn) {
    struct {
        const char* origin;
        const char* host;
        int ok;
    } cases[] = {
        {"http://127.0.0.1:12680", "127.0.0.1:12680", 1},
        {"HTTP://LocalHost:12680", "localhost:12680", 1},
        {"http://127.0.0.1:12681", "127.0.0.1:12680", 0},  // another port is another origin
        {"http://evil.example", "127.0.0.1:12680", 0},
        {"https://127.0.0.1:12680", "127.0.0.1:12680", 0},
        {"null", "127.0.0.1:12680", 0},
        {"", "127.0.0.1:12680", 0},
        {"http://127.0.0.1:12680", "", 0},
        {"http://127.0.0.1:1268", "127.0.0.1:12680", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dbg_http_origin_same(c.origin, c.host), c.ok) << c.origin << " / " << c.host;
}

TEST(DbgHttpCmd, HelpAndAssignment) {
    (void)libsh_init();
    std::vector<char> reply(DBG_HTTP_CMD_REPLY_SIZE, 'x');
    EXPECT_EQ(http_exec_cmd("help", reply.data(), reply.size()), 0);
    std::string r = reply.data();
    EXPECT_EQ(r.rfind("[{\"resp\":\"", 0), 0u);
    EXPECT_NE(r.find("show"), std::string::npos);
    // The 11 characters are the escaped line feed (2), the escaped zero byte (6) and the closing
    // part (3).
    EXPECT_EQ(r.substr(r.size() - 11), "\\n\\u0000\"}]");
    // A raw line feed is not allowed inside a JSON string, so it may appear only in escaped form.
    EXPECT_EQ(r.find('\n'), std::string::npos);
    (void)http_exec_cmd("DBGHTTP_T=1", reply.data(), reply.size());
    // A command that prints nothing must still overwrite the buffer, which holds the help text
    // from the call before.
    EXPECT_STREQ(reply.data(), "");
    (void)http_exec_cmd("# nothing", reply.data(), reply.size());
    EXPECT_STREQ(reply.data(), "");
    // a small reply buffer cuts the output and keeps the JSON closed
    std::vector<char> small(64, 'x');
    (void)http_exec_cmd("help", small.data(), small.size());
    std::string s = small.data();
    EXPECT_LE(s.size(), 63u);
    EXPECT_EQ(s.substr(s.size() - 3), "\"}]");
}

TEST(DbgHttpPage, OnlyItsOwnTemplateVariables) {
    std::string page = dbg_http_builtin_page();
    std::set<std::string> names;
    // every "$" and the name characters after it, as the template output reads them
    for (size_t at = page.find('$'); at != std::string::npos; at = page.find('$', at + 1)) {
        size_t end = at + 1;
        while (end < page.size() && (std::isalnum(static_cast<unsigned char>(page[end])) || page[end] == '_')) ++end;
        // A lone "$" in the page's script would be collected as a name as well and break the
        // comparison, so the page cannot use "$" for anything but its variables.
        names.insert(page.substr(at, end - at));
    }
    EXPECT_EQ(names, (std::set<std::string>{"$title", "$sh_psa", "$token_value"}));
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(page.find("<title>$title</title>"), std::string::npos);
    EXPECT_NE(page.find("href=\"/favicon.ico\""), std::string::npos);
    EXPECT_NE(page.find("type=\"hidden\" id=\"token\" value=\"$token_value\""), std::string::npos);
    for (const char* s : {">Console<", ">Log View<", ">Settings<", ">Attributes<", ">Value(Double-click to edit)<",
                          ">toggle<", ">Scroll<", ">Pause<", ">Clear<", "cmd network error:", "log network error: ",
                          "Configuration update failed\\uff1a", "Configuration update failed, please try again later"})
        EXPECT_NE(page.find(s), std::string::npos) << s;
    // self-contained: nothing from another host
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
}

// PNG stores its integers with the high byte first, whatever the host uses.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(DbgHttpIcon, Png256WithValidChunks) {
    const std::vector<uint8_t>& png = dbg_http_icon_png();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    size_t pos = 8;
    std::vector<std::string> kinds;
    // A chunk is a 4-byte length, a 4-byte type, n data bytes and a 4-byte checksum, so it takes
    // 12 + n bytes and the smallest takes 12.
    while (pos + 12 <= png.size()) {
        uint32_t n = be32(&png[pos]);
        ASSERT_LE(pos + 12 + n, png.size());
        std::string kind(reinterpret_cast<const char*>(&png[pos + 4]), 4);
        kinds.push_back(kind);
        // The checksum covers the type and the data but not the length, hence the start at pos + 4
        // and the n + 4 bytes.
        EXPECT_EQ(be32(&png[pos + 8 + n]), crc32(&png[pos + 4], n + 4)) << kind;
        if (kind == "IHDR") {
            // The data of IHDR begins with the width, followed by the height.
            EXPECT_EQ(be32(&png[pos + 8]), 256u);
            EXPECT_EQ(be32(&png[pos + 12]), 256u);
        }
        pos += 12 + n;
    }
    // Ending exactly at the size rules out stray bytes after the last chunk.
    EXPECT_EQ(pos, png.size());
    // The order matters to PNG readers: the palette comes before its transparency table, and both
    // come before the image data.
    EXPECT_EQ(kinds, (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
    EXPECT_EQ(&dbg_http_icon_png(), &png);  // made once
}

}  // namespace
