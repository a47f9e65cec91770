// The web debug service (see dbg_http.h): start and stop, the handlers, the
// access and token checks, the command executor of the "cmd" request and the
// JSON replies.
#include "libdbg/dbg_http.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "libbsv/bsv.h"
#include "libhttpd/httpd.h"
#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "libnet/sock_server.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_random.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_util.h"
#include "libpal/value/dvar.h"
#include "libsh/libsh.h"

namespace {

// Longest raw "command" parameter, and the decoded command line buffer.
constexpr size_t kCmdParamSize = 16384;
// Percent-encoding spells one byte with up to three characters, so a full line of 4095 bytes needs
// at most 12285 of them and still fits the raw parameter buffer above. Keep that ratio when
// changing either size.
constexpr size_t kCmdLineSize = 4096;
// Raw "token", "name" and "value" parameters (at most 63 characters).
constexpr size_t kSmallParamSize = 64;
// Collected command output beyond this is dropped: the reply holds far less.
constexpr size_t kCollectMax = 1 << 20;
// How long the stop waits for running requests.
constexpr int kStopWaitMs = 5000;

// What the service uses while it runs. Written before the listener starts
// and after running requests have ended; only read in between.
struct web_state {
    std::string title = "ZELD Web Debug Tool";
    std::string user;
    std::string pwd;
    std::string prompt = "zeld>";
    std::string page;  // the page template
    bool page_from_file = false;
    char token[DBG_HTTP_TOKEN_LEN + 1] = {};
    bsv_reader* reader = nullptr;
    httpd_server* server = nullptr;
    sock_server* listener = nullptr;
    int port = 0;
    std::string addr;  // the configured listening address text
    // Basic credentials configured (both user and password)
    bool basic() const { return !user.empty() && !pwd.empty(); }
};

web_state g_web;
// Serialises the log requests (the reader is used by one thread at a time).
std::mutex g_log_mutex;
// Request threads started and not yet ended.
std::atomic<int> g_active{0};
// Set while the service runs (between a successful start and the stop).
bool g_running = false;

// The query text for the log lines of the handlers, with the value of
// every "token" item replaced by "***" (log files need not carry it).
std::string query_log(const httpd_request* r) {
    // Walks the query item by item and copies it unchanged apart from the masked values:
    // "name=a&token=12ab&value=1" becomes "name=a&token=***&value=1".
    std::string out;
    std::string_view q(r->query);
    while (true) {
        size_t amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        size_t eq = item.find('=');
        std::string_view key = item.substr(0, eq);
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        // The test for npos has to come first: an item without '=' has no value to mask, and eq +
        // 1 would wrap to 0 for it. Such an item is copied whole.
        if (eq != std::string_view::npos && key == "token") {
            out.append(item.substr(0, eq + 1));
            out += "***";
        } else {
            out.append(item);
        }
        if (amp == std::string_view::npos) break;
        out += '&';
        q.remove_prefix(amp + 1);
    }
    return out;
}

// --- access checks ---

// 0 when the request may go on; 1 when it was answered with the challenge.
int is_need_auth(httpd_request* r) {
    if (!g_web.basic()) return 0;
    // both compared in full, so the time does not tell which one differed
    int user_ok = dbg_http_token_equal(g_web.user.c_str(), r->auth_user);
    int pwd_ok = dbg_http_token_equal(g_web.pwd.c_str(), r->auth_pass);
    if ((user_ok & pwd_ok) != 0) return 0;
    ZL_LOG(LOG2_DBG, "dbg", "Status page requested, forcing authentication\n");
    httpd_request_auth(r, DBG_HTTP_REALM);
    return 1;
}

// 0 when the "token" parameter carries the page token; otherwise the 403
// answer has been sent and 1 is returned.
int is_bad_token(httpd_server* s, httpd_request* r) {
    // The lookup result can be ignored because dbg_http_query_param() empties the buffer first: a
    // missing parameter is compared as "" and refused. The buffer holds 63 characters, so
    // DBG_HTTP_TOKEN_LEN must not grow beyond that or no request could match.
    char token[kSmallParamSize];
    (void)dbg_http_query_param(r->query, "token", token, sizeof token);
    if (dbg_http_token_equal(g_web.token, token)) return 0;
    ZL_LOG(LOG2_DBG, "dbg", "request without the page token refused\n");
    httpd_send_403(s, r);
    return 1;
}

// The check of the page and the metrics: the Basic credentials when they
// are configured, else the page token.
int check_page(httpd_server* s, httpd_request* r) {
    if (g_web.basic()) return is_need_auth(r);
    return is_bad_token(s, r);
}

// The checks of the data handlers: a request sent from a page of another
// origin is refused (a browser names the page's origin), then the Basic
// credentials when configured, then the page token. 0: go on.
int check_access(httpd_server* s, httpd_request* r) {
    if (r->has_origin && !dbg_http_origin_same(r->origin, r->host)) {
        ZL_LOG(LOG2_WARN, "dbg", "web request from the page of another origin [%s] refused\n", r->origin);
        httpd_send_403(s, r);
        return 1;
    }
    if (is_need_auth(r) != 0) return 1;
    return is_bad_token(s, r);
}

// Every request first: the Host it was sent to must name this service (a
// loopback address, "localhost" or the configured address), so that a
// name of another site that resolves to this host (DNS rebinding) does not
// reach it from a browser.
int check_host(httpd_server*, httpd_request* r) {
    if (dbg_http_host_allowed(r->host, g_web.addr.c_str())) return 0;
    ZL_LOG(LOG2_WARN, "dbg", "web request for host [%s] refused\n", r->host);
    httpd_set_status(r, "421 Misdirected Request\r\n");
    (void)httpd_send_text(r,
                          "<HTML><HEAD><TITLE>421 Misdirected Request</TITLE></HEAD>\n"
                          "<BODY><H1>This service answers only for its own address.</H1>\n");
    return -1;
}

// --- the command executor ---

struct collector {
    std::string text;
    void add(const char* p, size_t n) {
        // Without this early return the subtraction below could not be relied on to stay at zero
        // or above. With 1048570 bytes stored, a piece of 20 bytes adds its first 6, and later
        // pieces add nothing.
        if (text.size() >= kCollectMax) return;
        text.append(p, std::min(n, kCollectMax - text.size()));
    }
};

int collect_write(void* out, const char* text, int len) {
    if (text == nullptr || len <= 0) return 0;
    static_cast<collector*>(out)->add(text, static_cast<size_t>(len));
    // Reports the full length even when the collector dropped part of the text, so reaching
    // kCollectMax does not look like a write error to the command.
    return len;
}

int collect_printf(void* out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Formatted output goes through collect_write as well, so printed and written text end up in
    // one collector in the order they were produced.
    int r = libsh_out_vprintf(out, collect_write, fmt, ap);
    va_end(ap);
    return r;
}

int collect_end(void* out) {
    static_cast<collector*>(out)->add("", 1);  // one zero byte
    return 0;
}

// --- handlers ---

void page_proc(httpd_server* s, httpd_request* r) {
    ZL_LOG(LOG2_VERB, "dbg", "[%s]\n", query_log(r).c_str());
    if (check_page(s, r) != 0) return;
    // never inside a frame of another page; the address (with the token)
    // is not handed on
    httpd_add_header(r, "X-Frame-Options: DENY\r\n");
    httpd_add_header(r, "Content-Security-Policy: frame-ancestors 'none'\r\n");
    httpd_add_header(r, "Referrer-Policy: no-referrer\r\n");
    // the answer's own values: the query cannot override them
    (void)httpd_set_var(r, "title", g_web.title.c_str());
    (void)httpd_set_var(r, "sh_psa", g_web.prompt.c_str());
    (void)httpd_set_var(r, "token_value", g_web.token);
    (void)httpd_send_template(r, g_web.page.c_str());
}

void cmd_proc(httpd_server* s, httpd_request* r) {
    ZL_LOG(LOG2_VERB, "dbg", "[%s]\n", query_log(r).c_str());
    if (check_access(s, r) != 0) return;
    // The value is fetched raw and decoded afterwards. Decoding the whole query first would turn
    // an encoded '&' or '=' inside the command into a separator and cut the command short.
    std::string raw(kCmdParamSize, '\0');
    (void)dbg_http_query_param(r->query, "command", raw.data(), raw.size());
    char ucmd[kCmdLineSize];
    (void)url_decode_arg(raw.c_str(), ucmd, sizeof ucmd);
    ZL_LOG(LOG2_VERB, "dbg", "ucmd=[%s]\n", ucmd);
    // http_exec_cmd() writes a zero-terminated text into this buffer, and c_str() below sends just
    // that text, not the unused rest. Its return code is dropped, so the client sees a failed
    // command only through the output it produced.
    std::string reply(DBG_HTTP_CMD_REPLY_SIZE, '\0');
    (void)http_exec_cmd(ucmd, reply.data(), reply.size());
    ZL_LOG(LOG2_VERB, "dbg", "ret=[%s]\n", reply.c_str());
    (void)httpd_send_text(r, reply.c_str());
}

int log_next(void* arg, int* level, char* buf, size_t size) {
    return bsv_read_log(static_cast<bsv_reader*>(arg), level, buf, size);
}

void log_proc(httpd_server* s, httpd_request* r) {
    if (check_access(s, r) != 0) return;
    std::string reply;
    {
        // The lock covers the reading only. The reply is sent after the block, so a slow client
        // does not hold up other log requests or http_log_exit().
        std::lock_guard<std::mutex> lock(g_log_mutex);
        reply = dbg_http_log_reply(log_next, g_web.reader);
    }
    (void)httpd_send_text(r, reply.c_str());
}

void config_proc(httpd_server* s, httpd_request* r) {
    ZL_LOG(LOG2_VERB, "dbg", "[%s]\n", query_log(r).c_str());
    if (check_access(s, r) != 0) return;
    dvar_mgr* m = libsh_dvar_mgr();
    char* json = m != nullptr ? dvar_mgr_json(m) : nullptr;
    // with no variables the registry's text is " ]": send an empty array
    bool empty = json == nullptr || std::strcmp(json, " ]") == 0;
    (void)httpd_send_text(r, empty ? "[]" : json);
    // The text belongs to the caller and is released only after it was sent. With no registry the
    // pointer is null, which delete[] accepts.
    delete[] json;
}

void update_proc(httpd_server* s, httpd_request* r) {
    if (check_access(s, r) != 0) return;
    // One raw buffer serves both parameters in turn, so each has to be decoded into its own buffer
    // before the next is fetched. An absent parameter arrives as an empty string.
    char raw[kSmallParamSize];
    char name[kSmallParamSize];
    char value[kSmallParamSize];
    (void)dbg_http_query_param(r->query, "name", raw, sizeof raw);
    (void)url_decode_arg(raw, name, sizeof name);
    (void)dbg_http_query_param(r->query, "value", raw, sizeof raw);
    (void)url_decode_arg(raw, value, sizeof value);
    std::string msg(DVAR_ERR_SIZE, '\0');
    dvar_mgr* m = libsh_dvar_mgr();
    // A missing registry is treated like a refused setting, so both cases share the failure reply
    // below. The message buffer has DVAR_ERR_SIZE bytes for the reason of the refusal.
    int rc = m != nullptr ? dvar_mgr_set(m, name, value, msg.data()) : -1;
    std::string reply;
    if (rc < 0) {
        if (m == nullptr) str_lcpy(msg.data(), "no settable variables", msg.size());
        // The message is measured up to its zero byte, since msg.size() is the size of the whole
        // buffer. Wrapping it escapes quotes and control characters and cuts an overlong message
        // while keeping the closing part of the JSON.
        size_t len = std::strlen(msg.c_str());
        (void)dbg_http_json_wrap(reply, "{ \"success\" : false, \"msg\" : \"", msg.c_str(), len, "\" }",
                                 DBG_HTTP_UPDATE_REPLY_SIZE - 1);
        ZL_LOG(LOG2_DBG, "dbg", "%s conf_set failed: %s\n", query_log(r).c_str(), msg.c_str());
    } else {
        reply = "{ \"success\" : true, \"msg\" : \"ok\" }";
    }
    (void)httpd_send_text(r, reply.c_str());
}

void metrics_proc(httpd_server* s, httpd_request* r) {
    ZL_LOG(LOG2_VERB, "dbg", "[%s]\n", query_log(r).c_str());
    if (check_page(s, r) != 0) return;
    static const char kMetrics[] = "#HELP xxxx \r\nTYPE xxx\r\ng_type=0";
    (void)httpd_send_data(r, kMetrics, sizeof kMetrics - 1);
}

// The application's figures for a Prometheus scrape, behind the checks of
// the page (a scraper sends the Basic credentials, or the token parameter).
std::string (*g_prometheus)() = nullptr;

void prometheus_proc(httpd_server* s, httpd_request* r) {
    ZL_LOG(LOG2_VERB, "dbg", "[%s]\n", query_log(r).c_str());
    if (check_page(s, r) != 0) return;
    if (g_prometheus == nullptr) {
        httpd_send_404(s, r);
        return;
    }
    const std::string text = g_prometheus();
    httpd_set_content_type(r, "text/plain; version=0.0.4; charset=utf-8\r\n");
    (void)httpd_send_data(r, text.data(), text.size());
}

void icon_proc(httpd_server*, httpd_request* r) {
    ZL_LOG(LOG2_VERB, "dbg", "[%s]\n", query_log(r).c_str());
    // the built-in icon, the same everywhere: asked of no one (a browser
    // fetches it on its own, also for a refused page)
    const std::vector<uint8_t>& png = dbg_http_icon_png();
    (void)httpd_send_data(r, png.data(), png.size());
}

// --- connections ---

int httpd_client_thread(void* arg) {
    auto* r = static_cast<httpd_request*>(arg);
    if (httpdReadRequest(r->server, r) != 0)
        ZL_LOG(LOG2_DBG, "dbg", "No valid request received\n");
    else
        httpdProcessRequest(r->server, r);
    // The request must be closed before the counter drops. Once g_active reaches zero,
    // dbg_http_server_stop() may destroy the server that this request still points to.
    httpd_conn_close(r);
    g_active.fetch_sub(1);
    return 0;
}

int http_accept_proc(int64_t sock, const os_ipaddr* peer, void* user) {
    auto* server = static_cast<httpd_server*>(user);
    // From here on the request owns the socket. Before that, the failure path closes the bare
    // socket; afterwards httpd_conn_close() is the one call that cleans up.
    httpd_request* r = httpd_conn_open(sock, server);
    if (r == nullptr) {
        (void)os_socket_exit(sock);
        ZL_LOG(LOG2_ERR, "dbg", "httpdAccpetConnection sock=%p error\n", reinterpret_cast<void*>(sock));
        return -1;
    }
    char addr[OS_IPADDR_CSTR_MAXN] = {};
    // The address is optional: without a peer, or when it cannot be formatted, client_addr stays
    // as httpd_conn_open() left it and the request goes on.
    if (peer != nullptr && os_ipaddr_cstr(peer, addr, sizeof addr) > 0)
        str_lcpy(r->client_addr, addr, sizeof r->client_addr);
    // Counted before the thread starts. If the thread counted itself, the stop could see zero
    // while a new request was about to run. A failed start takes the count back.
    g_active.fetch_add(1);
    if (os_thread_start_detached("http_cli", httpd_client_thread, r, 0) != 0) {
        g_active.fetch_sub(1);
        ZL_LOG(LOG2_ERR, "dbg", "Failed to create a new thread (httpd)\n");
        httpd_conn_close(r);
        return -1;
    }
    return 0;
}

// The page template: "debug.html" of the working directory, else the
// built-in page.
void load_page() {
    g_web.page_from_file = false;
    // The built-in page is put in place first, so each early return below leaves a usable
    // template.
    g_web.page = dbg_http_builtin_page();
    std::FILE* f = std::fopen("debug.html", "rb");
    if (f == nullptr) return;
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // The read loop ends in the same way on end of file and on an error, so ferror() has to tell
    // them apart, and before fclose() ends the stream. A partly read file is discarded.
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (!ok || text.empty()) return;
    g_web.page = std::move(text);
    g_web.page_from_file = true;
    ZL_LOG(LOG2_DBG, "dbg", "load debug.html ok\n");
}

int make_token() {
    // Each random byte gives two hex digits, hence half the token length: 0xA7 is written as 'a'
    // and then '7'. DBG_HTTP_TOKEN_LEN has to be even for the loop to fill every digit.
    uint8_t raw[DBG_HTTP_TOKEN_LEN / 2];
    if (os_random_bytes(raw, sizeof raw) != 0) {
        ZL_LOG(LOG2_ERR, "dbg", "no random bytes for the page token\n");
        return -1;
    }
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof raw; ++i) {
        g_web.token[2 * i] = kHex[raw[i] >> 4];
        g_web.token[2 * i + 1] = kHex[raw[i] & 15];
    }
    g_web.token[DBG_HTTP_TOKEN_LEN] = '\0';
    return 0;
}

int http_log_init() {
    g_web.reader = bsv_open_log();
    if (g_web.reader == nullptr) {
        ZL_LOG(LOG2_DBG, "bsv", "bsv_open_log failed\n");
        return -1;
    }
    return 0;
}

void http_log_exit() {
    // Waits for a log request that is still reading, so the reader is not closed in the middle of
    // a read.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    bsv_close_log(g_web.reader);
    g_web.reader = nullptr;
}

int dbg_http_server_start(const char* addr, int port) {
    g_web.server = httpd_create();
    if (g_web.server == nullptr) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "dbg", "Could not create web server: ");
        return -1;
    }
    g_web.server->check = check_host;
    struct {
        const char* name;
        httpd_handler_proc proc;
    } const table[] = {
        {"", page_proc},         {"cmd", cmd_proc},         {"log", log_proc},          {"config", config_proc},
        {"update", update_proc}, {"metrics", metrics_proc}, {"favicon.ico", icon_proc},
        {"prometheus", prometheus_proc},
    };
    for (const auto& t : table) {
        if (httpd_add_callback(g_web.server, "/", t.name, t.name[0] == '\0' ? 1 : 0, nullptr, t.proc) != 0) {
            ZL_LOG(LOG2_ERR, "dbg", "httpd_add_callback [%s] failed\n", t.name);
            httpd_destroy(g_web.server);
            g_web.server = nullptr;
            return -1;
        }
    }
    sock_server_conf sc{};
    sc.name = "dbg_http";
    sc.reuse = 1;
    sc.recv_buff_size = 0;
    sc.send_buff_size = 0;
    sc.backlog = 100;
    sc.accept = http_accept_proc;
    sc.user = g_web.server;
    g_web.listener = sock_server_init(addr != nullptr && addr[0] != '\0' ? addr : nullptr, port, &sc);
    if (g_web.listener == nullptr) {
        httpd_destroy(g_web.server);
        g_web.server = nullptr;
        return -1;
    }
    g_web.port = static_cast<int>(sc.port);
    return 0;
}

// The page's address for the start-up log line: the first configured
// address, a loopback one for a wildcard.
std::string page_host(const std::string& addrs) {
    std::string a = addrs.substr(0, addrs.find_first_of(";,"));
    while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.pop_back();
    while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.erase(0, 1);
    if (a.empty() || a == "0.0.0.0") return "127.0.0.1";
    if (a == "::" || a == "[::]") return "[::1]";
    if (a.find(':') != std::string::npos && a.front() != '[') return "[" + a + "]";
    return a;
}

// Works on a plain char of either sign. std::isspace() must not be given a negative value, which
// bytes from 0x80 up can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Length of the UTF-8 sequence that starts with byte c (1 for a byte that
// cannot start one: it is taken alone).
size_t utf8_seq_len(unsigned char c) {
    // Lead bytes that cannot occur in valid UTF-8 fall through to 1: continuation bytes 0x80 to
    // 0xBF, the overlong leads 0xC0 and 0xC1, and everything from 0xF5 up.
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2) return 2;
    return 1;
}

// The length of the whole character at text[i] (at most what is left; a
// sequence with a missing continuation byte counts as one byte).
size_t utf8_char_at(const char* text, size_t i, size_t len) {
    // Needs i < len. The result is at least 1, which keeps the loop of dbg_http_json_wrap() moving
    // through broken text. For E2 82 at the end of the text, three bytes are announced but two are
    // left, so E2 counts alone.
    size_t n = utf8_seq_len(static_cast<unsigned char>(text[i]));
    if (i + n > len) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

}  // namespace

// --- public ---

int http_exec_cmd(const char* line, char* reply, size_t size) {
    ZL_LOG(LOG2_VERB, "dbg", "==>\n");
    ZL_LOG(LOG2_VERB, "dbg", "cmd=%s\n", line != nullptr ? line : "");
    PL_ASSERT(reply != nullptr && size > 0, -1);
    reply[0] = '\0';
    // The collector lives on this stack frame and ctx points to it, so the output callbacks are
    // valid only until exec_commands() returns. Each call has its own, which lets requests run
    // commands without mixing their output.
    collector out;
    dbgsh_srv_ctx ctx{};
    ctx.mode = DBGSH_MODE_WEB;
    ctx.out = &out;
    ctx.out_printf = collect_printf;
    ctx.out_write = collect_write;
    ctx.out_end = collect_end;
    int rc = exec_commands(&ctx, line != nullptr ? line : "");
    if (rc < 0) ZL_LOG(LOG2_DBG, "dbg", "exec [%s] failed\n", line != nullptr ? line : "");
    // The reply is built from whatever was collected, even when the command failed. The JSON is
    // limited to size - 1 characters, so the copy below fits together with its zero byte.
    std::string r = dbg_http_cmd_reply(out.text.data(), out.text.size(), size);
    std::memcpy(reply, r.c_str(), r.size() + 1);
    ZL_LOG(LOG2_VERB, "dbg", "<==\n");
    return rc;
}

void debug_http_server_set_conf(const char* title, const char* user, const char* pwd, const char* prompt) {
    // A null argument sets an empty string and does not bring back the default. The strings are
    // replaced without a lock while handlers read them, so call this before the service starts or
    // after its requests have ended.
    g_web.title = title != nullptr ? title : "";
    g_web.user = user != nullptr ? user : "";
    g_web.pwd = pwd != nullptr ? pwd : "";
    g_web.prompt = prompt != nullptr ? prompt : "";
}

void debug_http_set_prometheus(std::string (*text)()) { g_prometheus = text; }

int debug_http_server_init(const char* addr, int port) {
    if (port == 0) return 0;
    if (g_running) return 0;
    load_page();
    (void)dbg_http_icon_png();  // drawn once, before requests come
    if (make_token() != 0 || http_log_init() != 0) return -1;
    g_web.addr = addr != nullptr ? addr : "";
    if (dbg_http_server_start(addr, port) != 0) {
        http_log_exit();
        return -1;
    }
    g_running = true;
    // the one place the token is shown: the operator opens this address
    if (g_web.basic())
        ZL_LOG(LOG2_NOTI, "dbg", "web page: http://%s:%d/ (Basic login)\n", page_host(g_web.addr).c_str(), g_web.port);
    else
        ZL_LOG(LOG2_NOTI, "dbg", "web page: http://%s:%d/?token=%s\n", page_host(g_web.addr).c_str(), g_web.port,
               g_web.token);
    return 0;
}

int debug_http_server_port() { return g_running ? g_web.port : 0; }

void dbg_http_server_stop() {
    ZL_LOG(LOG2_DBG, "dbg", "==>\n");
    if (!g_running) return;
    g_running = false;
    // no accept callback runs after this
    sock_server_exit(g_web.listener);
    g_web.listener = nullptr;
    int waited = 0;
    while (g_active.load() > 0 && waited < kStopWaitMs) {
        os_msleep(10);
        waited += 10;
    }
    if (g_active.load() > 0) {
        // never free what a running request uses
        ZL_LOG(LOG2_WARN, "dbg", "%d web requests still running, left to the process end\n", g_active.load());
        return;
    }
    httpd_destroy(g_web.server);
    g_web.server = nullptr;
    http_log_exit();
    g_web.page.clear();
    g_web.page.shrink_to_fit();
    g_web.page_from_file = false;
    os_mem_wipe(g_web.token, sizeof g_web.token);
    g_web.port = 0;
}

int dbg_http_query_param(const char* query, const char* name, char* out, size_t size) {
    PL_ASSERT(out != nullptr && size > 0, -1);
    // Emptied before anything can fail, so callers may ignore the return value and treat a missing
    // parameter as an empty one.
    out[0] = '\0';
    if (query == nullptr || name == nullptr) return -1;
    std::string_view q(query);
    std::string_view want(name);
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        // Items after one without '=' are not looked at: in "a=1&b&name=x" the search for "name"
        // fails. An empty item, as in "a=1&&name=x", is merely skipped.
        if (eq == std::string_view::npos) return -1;  // ends the search
        std::string_view key = item.substr(0, eq);
        std::string_view val = item.substr(eq + 1);
        while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
        while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
        if (key != want) continue;
        while (!val.empty() && is_space(val.front())) val.remove_prefix(1);
        while (!val.empty() && is_space(val.back())) val.remove_suffix(1);
        // A longer value is cut without an error, and 0 is still returned. The first item with a
        // matching name wins; later duplicates are not looked at.
        size_t n = std::min(val.size(), size - 1);
        std::memcpy(out, val.data(), n);
        out[n] = '\0';
        return 0;
    }
    return -1;
}

void dbg_http_json_escape(std::string& out, const char* text, size_t len) {
    if (text == nullptr) return;
    // Appends to out without clearing it. Bytes from 0x20 up, including those of multi-byte UTF-8,
    // are copied unchanged; validity is not checked here. Zero bytes are escaped too, because the
    // length decides where the text ends.
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", c);
                out += u;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

size_t dbg_http_json_wrap(std::string& out, const char* open, const char* text, size_t len, const char* close,
                          size_t limit) {
    const std::string_view o(open != nullptr ? open : ""), c(close != nullptr ? close : "");
    size_t start = out.size();
    // Without room for both fixed parts nothing is appended, so the output is never left with an
    // opening and no closing. The test also keeps the subtraction for room from wrapping.
    if (o.size() + c.size() > limit) return 0;
    out += o;
    size_t room = limit - o.size() - c.size();
    size_t used = 0;
    std::string piece;
    while (text != nullptr && used < len) {
        size_t n = utf8_char_at(text, used, len);
        piece.clear();
        dbg_http_json_escape(piece, text + used, n);
        // A character is added whole with its escape or not at all, so the cut cannot split
        // either. With limit 10 and two characters each for open and close, room is 6: from ab"""
        // the letters and two escaped quotes fit, the third quote does not, and 4 is returned.
        if (out.size() - start - o.size() + piece.size() > room) break;
        out += piece;
        used += n;
    }
    out += c;
    return used;
}

size_t dbg_http_utf8_trim(const char* text, size_t len) {
    if (text == nullptr) return 0;
    // look at most three bytes back for the start of the last sequence
    size_t i = len;
    // Counts the bytes examined from the end, including the lead byte. For 61 E2 82 the lead E2 is
    // found with back = 2 but needs 3, so the length becomes 1. For E2 82 AC back is 3 and all
    // stays. Four continuation bytes in a row are no cut sequence, and the length is kept.
    size_t back = 0;
    while (i > 0 && back < 4) {
        auto c = static_cast<unsigned char>(text[i - 1]);
        ++back;
        if ((c & 0xC0) != 0x80) {
            // text[i-1] starts a sequence (or is a single byte)
            size_t need = utf8_seq_len(c);
            if (need > 1 && back < need) return i - 1;  // incomplete: drop it
            return len;
        }
        --i;
    }
    return len;
}

std::string dbg_http_cmd_reply(const char* text, size_t len, size_t size) {
    std::string out;
    // No output gives an empty reply, not a JSON array with an empty text. The fixed parts take 13
    // characters, so a size below 14 gives an empty reply as well.
    if (text == nullptr || len == 0 || size == 0) return out;
    (void)dbg_http_json_wrap(out, "[{\"resp\":\"", text, len, "\"}]", size - 1);
    return out;
}

std::string dbg_http_log_reply(dbg_http_log_next_fn next, void* arg, size_t size) {
    std::string out = "[";
    if (next == nullptr) return "[]";
    std::string text(DBG_HTTP_LOG_TEXT_MAX + 1, '\0');
    std::string esc;
    bool any = false;
    // Room for a largest element is checked before next() is called, so a record is not taken from
    // the reader and then dropped for lack of space. The first test keeps the unsigned subtraction
    // from wrapping.
    while (size > out.size() + 1 && size - 1 - out.size() >= DBG_HTTP_LOG_ELEM_MAX) {
        int level = 0;
        int n = next(arg, &level, text.data(), text.size());
        if (n <= 0) break;
        // The count is limited to the text buffer before use, and a character cut at the end is
        // removed so that the JSON stays valid UTF-8 there.
        size_t len = dbg_http_utf8_trim(text.data(), std::min(static_cast<size_t>(n), DBG_HTTP_LOG_TEXT_MAX));
        esc.clear();
        dbg_http_json_escape(esc, text.data(), len);
        // Escaping can make a text longer than an element allows, for example when it is full of
        // line feeds, which double. Such a record is sent with an empty text but keeps its level.
        if (esc.size() > DBG_HTTP_LOG_TEXT_MAX) esc.clear();
        out += "{\"log\":\"";
        out += esc;
        out += "\",\"level\":\"";
        std::string lv = log_level_2_str(level);
        esc.clear();
        dbg_http_json_escape(esc, lv.data(), lv.size());
        out += esc;
        out += "\"},";
        any = true;
    }
    // Each element ends with a comma, so the last one is turned into the closing bracket. Without
    // elements the only character is '[', which must stay.
    if (any)
        out.back() = ']';
    else
        out += "]";
    return out;
}

namespace {

// The host part of a Host header or an address text: the port cut off,
// IPv6 brackets removed, lower case.
std::string host_part(std::string_view h) {
    while (!h.empty() && is_space(h.front())) h.remove_prefix(1);
    while (!h.empty() && is_space(h.back())) h.remove_suffix(1);
    std::string_view name;
    if (!h.empty() && h.front() == '[') {
        size_t close = h.find(']');
        if (close == std::string_view::npos) return "";
        std::string_view rest = h.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return "";
        name = h.substr(1, close - 1);
    } else {
        size_t colon = h.find(':');
        // more than one colon: a bare IPv6 address (no port can follow)
        if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos)
            name = h.substr(0, colon);
        else
            name = h;
    }
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_loopback_name(const std::string& h) {
    if (h == "localhost") return true;
    os_ipaddr ip;
    os_ipaddr_clear(&ip);
    if (os_ipaddr_ip_cstr_set(&ip, h.c_str(), OS_IPADDR_FAMILY_IPV4) == 1) return ip.u.ipv4[0] == 127;
    os_ipaddr_clear(&ip);
    if (os_ipaddr_ip_cstr_set(&ip, h.c_str(), OS_IPADDR_FAMILY_IPV6) != 1) return false;
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip.u.ipv6.addr, kLoop6, sizeof kLoop6) == 0;
}

}  // namespace

int dbg_http_host_allowed(const char* host, const char* addrs) {
    if (host == nullptr) return 0;
    std::string h = host_part(host);
    if (h.empty()) return 0;
    if (is_loopback_name(h)) return 1;
    std::string_view all(addrs != nullptr ? addrs : "");
    while (!all.empty()) {
        size_t sep = all.find_first_of(";,");
        std::string a = host_part(all.substr(0, sep));
        all = sep == std::string_view::npos ? std::string_view() : all.substr(sep + 1);
        // a wildcard address names no host
        if (a.empty() || a == "0.0.0.0" || a == "::") continue;
        if (a == h) return 1;
    }
    return 0;
}

int dbg_http_origin_same(const char* origin, const char* host) {
    if (origin == nullptr || host == nullptr || host[0] == '\0') return 0;
    std::string_view o(origin);
    constexpr std::string_view kScheme = "http://";
    if (o.size() <= kScheme.size()) return 0;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char c = o[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return 0;
    }
    std::string_view rest = o.substr(kScheme.size());
    std::string_view h(host);
    while (!h.empty() && is_space(h.front())) h.remove_prefix(1);
    while (!h.empty() && is_space(h.back())) h.remove_suffix(1);
    if (rest.size() != h.size()) return 0;
    for (size_t i = 0; i < h.size(); ++i) {
        char a = rest[i];
        char b = h[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return 0;
    }
    return 1;
}

int dbg_http_token_equal(const char* expected, const char* got) {
    if (expected == nullptr || got == nullptr) return 0;
    size_t n = std::strlen(expected);
    // An empty expected value matches nothing, not even an empty input.
    if (n == 0) return 0;
    // Looking one character past the expected length is enough to notice a longer input, and it
    // bounds the work however long the input is.
    size_t m = strnlen(got, n + 1);
    unsigned diff = m != n ? 1u : 0u;
    // Runs over the full expected length with no early exit, so the time does not show where the
    // first difference is. For "abc" against "ab" the missing character is compared as 0, and the
    // length test has already set diff.
    for (size_t i = 0; i < n; ++i) {
        unsigned char g = i < m ? static_cast<unsigned char>(got[i]) : 0;
        diff |= static_cast<unsigned>(static_cast<unsigned char>(expected[i]) ^ g);
    }
    return diff == 0 ? 1 : 0;
}
