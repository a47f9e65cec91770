// The content tree, dispatch, the template output and the answers with
// their exact status line and header block.
#include <cstring>
#include <string>
#include <vector>

#include "lib/libhttpd/httpd_test_util.h"

using httpdtest::block;
using httpdtest::conn;
using httpdtest::mask_date;

namespace {

// Handlers that write their own name, so that a lookup shows which entry
// answered.
#define NAMED_HANDLER(id) \
    void h_##id(httpd_server*, httpd_request* r) { (void)httpd_send_text(r, #id); }
NAMED_HANDLER(root)
NAMED_HANDLER(cmd)
NAMED_HANDLER(old)
NAMED_HANDLER(newer)
NAMED_HANDLER(xindex)
NAMED_HANDLER(wild)
NAMED_HANDLER(deep)

std::string answered_by(const httpd_server* s, const char* path) {
    // The lookup returns the entry without running its handler, so the entry is recognised by
    // comparing function addresses. "-" stands for no entry, and "?" for a handler missing from
    // this list, so that an unlisted handler cannot pass for a miss.
    const httpd_content* e = httpd_find_content(s, path);
    if (e == nullptr) return "-";
    if (e->handler == h_root) return "root";
    if (e->handler == h_cmd) return "cmd";
    if (e->handler == h_old) return "old";
    if (e->handler == h_newer) return "newer";
    if (e->handler == h_xindex) return "xindex";
    if (e->handler == h_wild) return "wild";
    if (e->handler == h_deep) return "deep";
    return "?";
}

// Owns the server for one test. The destructor also runs when an ASSERT leaves the test body
// early, so the tests need no clean-up of their own.
struct server_owner {
    httpd_server* s = httpd_create();
    ~server_owner() { httpd_destroy(s); }
};

TEST(HttpdTree, LookupFindsRegisteredEntriesOnly) {
    server_owner o;
    httpd_server* s = o.s;
    ASSERT_NE(s, nullptr);
    // The fourth argument marks the entry that also answers for the bare directory. Here it makes
    // "/" find root, and below it makes "/x/" find the same entry as "/x/page".
    ASSERT_EQ(httpd_add_callback(s, "/", "", 1, nullptr, h_root), 0);
    ASSERT_EQ(httpd_add_callback(s, "/", "cmd", 0, nullptr, h_cmd), 0);
    ASSERT_EQ(httpd_add_callback(s, "/a/b", "c", 0, nullptr, h_old), 0);
    ASSERT_EQ(httpd_add_callback(s, "a//b/", "c", 0, nullptr, h_newer), 0);  // same directory, newer wins
    ASSERT_EQ(httpd_add_callback(s, "/x", "page", 1, nullptr, h_xindex), 0);
    ASSERT_EQ(httpd_add_callback(s, "/d1/d2/d3", "leaf", 0, nullptr, h_deep), 0);
    // A missing handler or a missing server is refused with -1.
    EXPECT_EQ(httpd_add_callback(s, "/", "nohandler", 0, nullptr, nullptr), -1);
    EXPECT_EQ(httpd_add_callback(nullptr, "/", "x", 0, nullptr, h_cmd), -1);

    // The part after the last slash is the entry name and the part before it the directory. "/a/b"
    // therefore asks for an entry b in /a and misses, although the directory /a/b exists, and
    // "/cmd/" asks for a directory cmd. The index entry of /x answers "/x/" but does not stand in
    // for unknown names such as "/x/other".
    struct {
        const char* path;
        const char* who;
    } cases[] = {
        {"/", "root"},        {"/cmd", "cmd"},          {"/a/b/c", "newer"},       {"//a//b/c", "newer"},
        {"/x/", "xindex"},    {"/x/page", "xindex"},    {"/x/other", "-"},        {"/a/b/", "-"},
        {"/a/b", "-"},        {"/nosuch/c", "-"},       {"/cmd/", "-"},           {"cmd", "-"},
        {"", "-"},            {"/CMD", "-"},            {"/a/b/c/d", "-"},        {"/d1/d2/d3/leaf", "deep"},
        {"/d1/d2/leaf", "-"}, {"/a/b/../b/c", "-"},  // lookups take cleaned paths: ".." is only a name here
    };
    for (const auto& c : cases) EXPECT_EQ(answered_by(s, c.path), c.who) << c.path;
}

TEST(HttpdTree, WildcardEntryAnswersEveryNameOfItsDirectory) {
    server_owner o;
    ASSERT_EQ(httpd_add_callback(o.s, "/w", "named", 0, nullptr, h_cmd), 0);
    // "/w" is the one directory registered on this server, so it is the first child of the root.
    httpd_dir* w = o.s->root->children;
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->name, "w");
    // The wildcard entry is linked into the tree by hand. It goes in front of "named", and the
    // first expectation below shows it answering even for that name.
    auto* e = new httpd_content();
    e->kind = HTTPD_CONTENT_WILDCARD;
    e->handler = h_wild;
    e->next = w->entries;
    w->entries = e;
    EXPECT_EQ(answered_by(o.s, "/w/named"), "wild");
    EXPECT_EQ(answered_by(o.s, "/w/anything"), "wild");
    EXPECT_EQ(answered_by(o.s, "/w/"), "wild");
    // The wildcard covers names directly in /w; a directory below it that does not exist is still
    // a miss.
    EXPECT_EQ(answered_by(o.s, "/w/sub/x"), "-");
}

TEST(HttpdTemplate, ReplacesKnownVariables) {
    conn k("");
    httpd_request* r = k.r;
    ASSERT_EQ(httpd_add_var(r, "title", "T"), 0);
    ASSERT_EQ(httpd_add_var(r, "a", "$title"), 0);
    // A name of exactly 80 characters, the longest the expansion reads. In the case with 85
    // letters the first 80 select this variable and the other five are copied as text.
    ASSERT_EQ(httpd_add_var(r, std::string(80, 'n').c_str(), "N"), 0);
    // This value fills the output limit exactly: "$big" alone fits, while in "x$big" one byte is
    // already used, so the variable stays unexpanded.
    const std::string big(HTTPD_TEMPLATE_MAX, 'v');
    ASSERT_EQ(httpd_add_var(r, "big", big.c_str()), 0);
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"$title", "T"},
        {"<title>$title</title>", "<title>T</title>"},
        {"$nosuch stays", "$nosuch stays"},
        {"a lone $ stays", "a lone $ stays"},
        {"$", "$"},
        {"$$title", "$T"},
        {"$title_x", "$title_x"},  // "_" belongs to the name
        {"$title-x", "T-x"},
        {"$a", "$title"},  // values are not scanned again
        {"$" + std::string(85, 'n'), "N" + std::string(5, 'n')},  // names end after 80 characters
        {"$big", big},
        {"x$big", "x$big"},  // the value would not fit: left as written
        {std::string(70000, 'c'), std::string(HTTPD_TEMPLATE_MAX, 'c')},
    };
    // A failure prints the first 40 characters of the input, because one of the inputs is 70000
    // bytes long.
    for (const auto& c : cases) EXPECT_EQ(httpd_expand_template(r, c.in.c_str()), c.out) << c.in.substr(0, 40);
}

// Runs a complete request against `s` and returns what the client got,
// with the Date line masked.
std::string exchange(httpd_server* s, const std::string& raw) {
    // A request is processed only when reading returned 0. After an unsupported method the error
    // text has already been written by the reader, and processing must not add an answer to it.
    conn k(raw);
    if (httpdReadRequest(s, k.r) == 0) httpdProcessRequest(s, k.r);
    return mask_date(k.output());
}

void h_text(httpd_server*, httpd_request* r) {
    (void)httpd_send_text(r, "one ");
    (void)httpd_send_data(r, "two", 3);
    (void)httpd_send_data(r, nullptr, 0);
    // bytes_out counts body bytes and not the header block: "one " gives 4 and "two" gives 3,
    // while the null send of length 0 adds nothing. The body therefore ends in " 7".
    std::string n = " " + std::to_string(r->bytes_out);
    (void)httpd_send_text(r, n.c_str());
}
// Status, type and headers must be set before the first send, which puts out the header block. The
// expected answer keeps "202 Taken" and has the body "{}!", so the later status and the repeated
// header call leave no trace.
void h_typed(httpd_server*, httpd_request* r) {
    httpd_set_status(r, "202 Taken\r\n");
    httpd_set_content_type(r, "application/json\r\n");
    httpd_add_header(r, "X-One: 1\r\n");
    // This line comes without a line end on purpose; the expected block shows it closed with a
    // single line feed, not with "\r\n".
    httpd_add_header(r, "X-Two: 2");
    (void)httpd_send_text(r, "{}");
    // too late: the header block has gone out
    httpd_set_status(r, "500 Late\r\n");
    (void)httpd_send_headers(r);
    (void)httpd_send_text(r, "!");
}
void h_auth(httpd_server*, httpd_request* r) { httpd_request_auth(r, "dorve"); }
void h_403(httpd_server* s, httpd_request* r) { httpd_send_403(s, r); }
void h_304(httpd_server* s, httpd_request* r) { httpd_send_304(s, r); }
void h_tpl(httpd_server*, httpd_request* r) {
    (void)httpd_set_var(r, "title", "Own");
    (void)httpd_send_template(r, "[$title|$q]");
}
// The first call reports the bytes it wrote, and the second returns 0 because the block goes out
// once per request.
void h_headers_only(httpd_server*, httpd_request* r) {
    EXPECT_GT(httpd_send_headers(r), 0);
    EXPECT_EQ(httpd_send_headers(r), 0);
}
// Shared by both preload functions and by two tests. The first of these relies on the initial
// zero, the second resets it.
int g_preload_calls = 0;
// Returning -1 keeps the entry's handler from running, so the text sent here is the whole body and
// nothing of h_text follows it.
int preload_refuse(httpd_server*, httpd_request* r) {
    ++g_preload_calls;
    (void)httpd_send_text(r, "refused");
    return -1;
}
// Returning 0 lets the handler run. It writes nothing itself, so h_text still reports 7 bytes.
int preload_pass(httpd_server*, httpd_request*) {
    ++g_preload_calls;
    return 0;
}
// A replacement has to set the status itself; otherwise the answer would go out with the default
// one.
void my_404(httpd_server*, httpd_request* r) {
    httpd_set_status(r, "404 Gone\r\n");
    (void)httpd_send_text(r, "custom");
}

// The base class creates the server before this constructor body runs, so `s` can be used at once,
// and it destroys the server afterwards.
struct answer_server : server_owner {
    // EXPECT is used here because the ASSERT macros return from the function, which a constructor
    // does not allow.
    answer_server() {
        EXPECT_EQ(httpd_add_callback(s, "/", "text", 0, nullptr, h_text), 0);
        EXPECT_EQ(httpd_add_callback(s, "/", "typed", 0, nullptr, h_typed), 0);
        EXPECT_EQ(httpd_add_callback(s, "/", "auth", 0, nullptr, h_auth), 0);
        EXPECT_EQ(httpd_add_callback(s, "/", "forbidden", 0, nullptr, h_403), 0);
        EXPECT_EQ(httpd_add_callback(s, "/", "same", 0, nullptr, h_304), 0);
        EXPECT_EQ(httpd_add_callback(s, "/", "tpl", 0, nullptr, h_tpl), 0);
        EXPECT_EQ(httpd_add_callback(s, "/", "bare", 0, nullptr, h_headers_only), 0);
        EXPECT_EQ(httpd_add_callback(s, "/", "refuse", 0, preload_refuse, h_text), 0);
        EXPECT_EQ(httpd_add_callback(s, "/", "pass", 0, preload_pass, h_text), 0);
    }
};

TEST(HttpdAnswer, StatusLineHeaderBlockAndBodyAreExact) {
    answer_server o;
    // Shared by the unknown path, the escaped dots and both over-long targets. The 403, 404 and
    // 304 status texts end in a bare line feed, while the default and the 401 end in "\r\n"; the
    // comparison is exact, so the difference matters.
    const std::string not_found = block("404 Not Found\n") +
                                  "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
                                  "<BODY><H1>The request URL was not found!</H1>\n"
                                  "</BODY></HTML>\n";
    // Path clean-up works on the text alone: "/x/y/../../text" becomes "/text" although no /x is
    // registered. The over-long query is refused even though its path "/text" has an entry, since
    // its handler would otherwise see a shortened query. In the template case the handler's own
    // title replaces the one from the query.
    struct {
        const char* name;
        std::string raw;
        std::string out;
    } cases[] = {
        {"handler text", "GET /text HTTP/1.1\r\n\r\n", block("200 Output Follows\r\n") + "one two 7"},
        {"post is served too", "POST /text HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         block("200 Output Follows\r\n") + "one two 7"},
        {"status, type and headers", "GET /typed HTTP/1.1\r\n\r\n",
         block("202 Taken\r\n", "Server: DORVE Http Server\r\nX-One: 1\r\nX-Two: 2\n", "application/json\r\n") + "{}!"},
        {"challenge", "GET /auth HTTP/1.1\r\n\r\n",
         block("401 Please Authenticate\r\n", "Server: DORVE Http Server\r\nWWW-Authenticate: Basic realm=\"dorve\"\r\n") +
             "\n"},
        {"403", "GET /forbidden HTTP/1.1\r\n\r\n",
         block("403 Permission Denied\n") +
             "<HTML><HEAD><TITLE>403 Permission Denied</TITLE></HEAD>\n"
             "<BODY><H1>Access to the request URL was denied!</H1>\n"},
        {"304", "GET /same HTTP/1.1\r\n\r\n", block("304 Not Modified\n")},
        {"headers only", "GET /bare HTTP/1.1\r\n\r\n", block("200 Output Follows\r\n")},
        {"unknown path", "GET /nosuch HTTP/1.1\r\n\r\n", not_found},
        {"traversal to a known entry", "GET /x/y/../../text HTTP/1.1\r\n\r\n", block("200 Output Follows\r\n") + "one two 7"},
        {"escaped dots are no traversal", "GET /x/%2e%2e/text HTTP/1.1\r\n\r\n", not_found},
        {"over-long path is not served cut", "GET /text/" + std::string(1100, 'p') + " HTTP/1.1\r\n\r\n", not_found},
        {"over-long query is not served cut", "GET /text?" + std::string(1100, 'q') + " HTTP/1.1\r\n\r\n", not_found},
        {"template with own and query variables", "GET /tpl?title=evil&q=%3Cb%3E HTTP/1.1\r\n\r\n",
         block("200 Output Follows\r\n") + "[Own|<b>]"},
        {"path without slash", "GET text HTTP/1.1\r\n\r\n", ""},
        {"empty request", "", ""},
        {"method error", "DELETE /text HTTP/1.1\r\n\r\n", "\n<B>ERROR : Method Not Implemented</B>\n\nDELETE"},
        {"preload refuses", "GET /refuse HTTP/1.1\r\n\r\n", block("200 Output Follows\r\n") + "refused"},
        {"preload passes", "GET /pass HTTP/1.1\r\n\r\n", block("200 Output Follows\r\n") + "one two 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(o.s, c.raw), c.out);
    }
    // One call from "/refuse" and one from "/pass"; a new case using either path changes this
    // number.
    EXPECT_EQ(g_preload_calls, 2);
}

TEST(HttpdAnswer, ReplacementHandlerTakesTheFixedAnswer) {
    answer_server o;
    // The hook belongs to the server and takes over the whole answer, status included, so the
    // fixed 404 page does not appear.
    o.s->on_404 = my_404;
    EXPECT_EQ(exchange(o.s, "GET /nosuch HTTP/1.1\r\n\r\n"), block("404 Gone\r\n") + "custom");
}

// The server's check runs before every lookup, unknown paths included; a
// refusal answers alone. It sees the Host and Origin headers.
int g_checks = 0;
int check_host_is_mine(httpd_server*, httpd_request* r) {
    ++g_checks;
    // has_origin separates a missing Origin, which is accepted, from an empty one, which is
    // compared and refused. The body written below shows the same difference: "mine|" for an empty
    // header, "-" after the bar for none.
    if (std::strcmp(r->host, "mine") == 0 && (!r->has_origin || std::strcmp(r->origin, "http://mine") == 0)) return 0;
    httpd_set_status(r, "421 Misdirected Request\r\n");
    (void)httpd_send_text(r, std::string(r->host).append("|").append(r->has_origin ? r->origin : "-").c_str());
    return -1;
}

TEST(HttpdAnswer, ServerCheckComesFirst) {
    answer_server o;
    o.s->check = check_host_is_mine;
    // The counter may still hold the calls of an earlier test.
    g_preload_calls = 0;
    struct {
        const char* raw;
        std::string out;
    } cases[] = {
        {"GET /text HTTP/1.1\r\nHost: mine\r\n\r\n", block("200 Output Follows\r\n") + "one two 7"},
        {"GET /text HTTP/1.1\r\nhost:mine\r\norigin: http://mine\r\n\r\n",
         block("200 Output Follows\r\n") + "one two 7"},
        {"GET /text HTTP/1.1\r\nHost: evil.example\r\n\r\n", block("421 Misdirected Request\r\n") + "evil.example|-"},
        {"GET /text HTTP/1.1\r\n\r\n", block("421 Misdirected Request\r\n") + "|-"},
        {"GET /text HTTP/1.1\r\nHost: mine\r\nOrigin: http://evil.example\r\n\r\n",
         block("421 Misdirected Request\r\n") + "mine|http://evil.example"},
        {"GET /text HTTP/1.1\r\nHost: mine\r\nOrigin:\r\n\r\n", block("421 Misdirected Request\r\n") + "mine|"},
        {"GET /nosuch HTTP/1.1\r\nHost: evil\r\n\r\n", block("421 Misdirected Request\r\n") + "evil|-"},
        {"GET /refuse HTTP/1.1\r\nHost: evil\r\n\r\n", block("421 Misdirected Request\r\n") + "evil|-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(exchange(o.s, c.raw), c.out);
    }
    // One check for each of the eight cases. This is the one test that installs the check, so the
    // counter needs no reset.
    EXPECT_EQ(g_checks, 8);
    EXPECT_EQ(g_preload_calls, 0);  // nothing behind a refused check ran
}

TEST(HttpdAnswer, FieldsNeverOverflow) {
    conn k("");
    httpd_request* r = k.r;
    // Reading an empty request needs no server and succeeds, which leaves a request whose fields
    // can be set.
    ASSERT_EQ(httpdReadRequest(nullptr, r), 0);
    const std::string huge(5000, 'x');
    httpd_set_status(r, huge.c_str());
    // An over-long status is cut, not refused, and one byte of the field is kept for the
    // terminating NUL.
    EXPECT_EQ(std::string(r->status), huge.substr(0, HTTPD_FIELD_SIZE - 1));
    httpd_set_content_type(r, huge.c_str());
    EXPECT_EQ(std::string(r->content_type).size(), HTTPD_FIELD_SIZE - 1);
    // a header line that does not fit whole is dropped, the earlier ones stay
    httpd_add_header(r, "X-A: 1\r\n");
    std::string before = r->header_lines;
    httpd_add_header(r, huge.c_str());
    EXPECT_EQ(r->header_lines, before);
    // the longest line that still fits, with the added line feed
    std::string fill(HTTPD_FIELD_SIZE - 2 - before.size(), 'f');
    // The sum is exact: the earlier lines, HTTPD_FIELD_SIZE - 2 minus their length in fill, and
    // one added line feed make HTTPD_FIELD_SIZE - 1 bytes, which leaves room for the NUL.
    httpd_add_header(r, fill.c_str());
    EXPECT_EQ(r->header_lines, before + fill + "\n");
    EXPECT_EQ(k.output(), "");  // setting fields writes nothing
}

TEST(HttpdAnswer, HeaderBlockWithFullFields) {
    conn k("");
    httpd_request* r = k.r;
    ASSERT_EQ(httpdReadRequest(nullptr, r), 0);
    // The two bytes of the line end bring the text to HTTPD_FIELD_SIZE - 1, the longest that is
    // stored uncut. A longer text would lose its line end and run into the next header.
    const std::string status = std::string(HTTPD_FIELD_SIZE - 3, 's') + "\r\n";
    const std::string type = std::string(HTTPD_FIELD_SIZE - 3, 't') + "\r\n";
    httpd_set_status(r, status.c_str());
    httpd_set_content_type(r, type.c_str());
    std::string lines = HTTPD_DEFAULT_HEADERS + std::string(HTTPD_FIELD_SIZE - 2 - std::strlen(HTTPD_DEFAULT_HEADERS), 'h') + "\n";
    // The request already holds the default headers, so only the part behind them is added; adding
    // all of `lines` would not fit and would be dropped whole.
    httpd_add_header(r, lines.substr(std::strlen(HTTPD_DEFAULT_HEADERS)).c_str());
    ASSERT_EQ(std::string(r->header_lines), lines);
    ASSERT_GT(httpd_send_text(r, "body"), 0);
    // With status, type and header lines all full at once, the block must still come out complete,
    // followed by the body.
    EXPECT_EQ(mask_date(k.output()), block(status, lines, type) + "body");
}

}  // namespace
