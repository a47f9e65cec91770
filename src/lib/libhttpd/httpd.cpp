// The embedded HTTP engine: content tree, request reading, dispatch and the
// output functions.
#include "libhttpd/httpd.h"

#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/hash/base64.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_util.h"

namespace {

constexpr const char* kTag = "httpd";

// Largest decoded Basic credentials that still fit both fields: user, ":"
// and password of 127 bytes each.
constexpr size_t kAuthDecodedMax = 2 * (HTTPD_AUTH_SIZE - 1) + 1;
// The method text echoed in the method error is cut here.
constexpr size_t kMethodEchoMax = 1023;
// Largest piece handed to one net_write call.
constexpr size_t kWriteChunk = 1 << 20;

// ---- content tree -------------------------------------------------------

void free_dir(httpd_dir* d) {
    while (d != nullptr) {
        free_dir(d->children);
        for (httpd_content* e = d->entries; e != nullptr;) {
            httpd_content* next = e->next;
            delete e;
            e = next;
        }
        httpd_dir* next = d->next;
        delete d;
        d = next;
    }
}

httpd_dir* find_child(const httpd_dir* d, std::string_view name) {
    for (httpd_dir* c = d->children; c != nullptr; c = c->next) {
        if (c->name == name) return c;
    }
    return nullptr;
}

// Walks `path` from the root, component by component (empty components
// skipped). A missing node is created when `create` is set (throws
// std::bad_alloc when memory runs out), else the walk ends with null.
httpd_dir* walk(httpd_dir* root, std::string_view path, bool create) {
    httpd_dir* d = root;
    size_t pos = 0;
    while (d != nullptr && pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view comp = path.substr(pos, end - pos);
        pos = end + 1;
        if (comp.empty()) continue;
        httpd_dir* c = find_child(d, comp);
        if (c == nullptr && create) {
            c = new httpd_dir();
            c->name.assign(comp);
            c->next = d->children;
            d->children = c;
        }
        d = c;
    }
    return d;
}

// ---- request input ------------------------------------------------------

// Refills the read buffer with what the connection has: waits for it to
// become readable (2000 ms before the first part of a request, 200 ms before
// each further one), then takes what is there. Returns the bytes read, 0
// when nothing came (time-out or peer closed), -1 on an error.
int fill(httpd_request* r) {
    r->rpos = r->rlen = 0;
    if (net_stop_get(&r->stream) != 0) return -1;
    int64_t sock = net_sock(&r->stream);
    if (sock == 0) return -1;
    int timeout = r->rcount == 0 ? HTTPD_READ_TIMEOUT : HTTPD_READ_NEXT_TIMEOUT;
    if (r->rcount > 0) {
        const int64_t left = HTTPD_HEAD_TIMEOUT - (os_get_mono_ms() - r->head_start_ms);
        if (left <= 0) {
            ZL_LOG(LOG2_DBG, kTag, "request head not whole after %d ms: read no further\n", HTTPD_HEAD_TIMEOUT);
            return 0;
        }
        if (left < timeout) timeout = static_cast<int>(left);
    }
    int w = os_socket_wait(sock, OS_SOCKET_WAIT_READ, timeout);
    if (w < 0) return -1;
    if ((w & OS_SOCKET_WAIT_READ) == 0) return 0;
    // readable: 0 bytes now means the peer has closed
    int n = os_socket_recv(sock, r->rbuf, sizeof r->rbuf);
    if (n <= 0) return n;
    if (r->rcount++ == 0) r->head_start_ms = os_get_mono_ms();
    r->rlen = static_cast<size_t>(n);
    return n;
}

// Reads one line into `line`: it ends at a line feed, at a byte of 128 or
// more, or where the input ends; carriage returns are dropped; bytes beyond
// HTTPD_LINE_MAX are read and dropped. Returns false when the input ended
// before any byte of the line.
bool read_line(httpd_request* r, std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        if (r->rpos >= r->rlen) {
            if (r->in_end || fill(r) <= 0) {
                r->in_end = 1;
                return any;
            }
        }
        auto c = static_cast<unsigned char>(r->rbuf[r->rpos++]);
        any = true;
        if (c == '\n' || c >= 128) return true;
        if (c == '\r') continue;
        if (line.size() < HTTPD_LINE_MAX) line.push_back(static_cast<char>(c));
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    return s.substr(i);
}

// The path clean-up: every double slash becomes one slash, every "/./" one
// slash, and every "/../" goes together with the path element before it,
// leaving one slash. Each step repeats until its pattern is gone, so no
// "/../" is left that could climb out of the tree.
void clean_path(std::string& p) {
    size_t i;
    while ((i = p.find("//")) != std::string::npos) p.erase(i, 1);
    while ((i = p.find("/./")) != std::string::npos) p.erase(i, 2);
    while ((i = p.find("/../")) != std::string::npos) {
        size_t start = i == 0 ? std::string::npos : p.rfind('/', i - 1);
        if (i == 0) {
            p.erase(0, 3);  // nothing before it: the root stays the root
        } else if (start == std::string::npos) {
            p.erase(0, i + 3);  // "a/../b": the first element goes
        } else {
            p.erase(start, i + 3 - start);
        }
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query value: "+" becomes a blank, "%" and two hexadecimal digits the
// byte they name; anything else is copied.
std::string decode_value(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits the query into variables: pairs separated by "&", the name ending
// at "=", the value decoded. A pair without "=" counts with an empty value,
// except at the very end of the query, where it is dropped.
void parse_query(httpd_request* r, std::string_view q) {
    size_t pos = 0;
    for (;;) {
        size_t amp = q.find('&', pos);
        bool last = amp == std::string_view::npos;
        std::string_view item = q.substr(pos, last ? std::string_view::npos : amp - pos);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            std::string name(item.substr(0, eq));
            // out of memory drops the variable; the request is still answered
            (void)httpd_add_var(r, name.c_str(), decode_value(item.substr(eq + 1)).c_str());
        } else if (!last && !item.empty()) {
            std::string name(item);
            (void)httpd_add_var(r, name.c_str(), "");
        }
        if (last) return;
        pos = amp + 1;
    }
}

// The Basic credentials of an Authorization value (after "Basic "). They
// are kept only when they decode cleanly and fit both fields whole: a cut
// password must never be compared as if it were the one sent.
void parse_basic(httpd_request* r, std::string_view b64) {
    r->auth_user[0] = r->auth_pass[0] = '\0';
    std::string text(b64);
    uint8_t buf[kAuthDecodedMax + 1];
    int n = base64_decode(text.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) > kAuthDecodedMax) {
        ZL_LOG(LOG2_DBG, kTag, "Basic credentials dropped (bad or too long)\n");
        return;
    }
    std::string_view cred(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    if (cred.find('\0') != std::string_view::npos) {
        ZL_LOG(LOG2_DBG, kTag, "Basic credentials dropped (NUL byte)\n");
        return;
    }
    size_t colon = cred.find(':');
    std::string_view user = cred.substr(0, colon);
    std::string_view pass = colon == std::string_view::npos ? std::string_view() : cred.substr(colon + 1);
    if (user.size() >= HTTPD_AUTH_SIZE || pass.size() >= HTTPD_AUTH_SIZE) {
        ZL_LOG(LOG2_DBG, kTag, "Basic credentials dropped (too long)\n");
        return;
    }
    str_lcpy(r->auth_user, user, sizeof r->auth_user);
    str_lcpy(r->auth_pass, pass, sizeof r->auth_pass);
}

// True when the header line h names the header `name` (compared without
// regard to case, as header names are); *value is what follows the colon,
// blanks skipped.
bool header_is(std::string_view h, std::string_view name, std::string_view* value) {
    if (h.size() <= name.size() || h[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char a = h[i];
        char b = name[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    *value = skip_blanks(h.substr(name.size() + 1));
    while (!value->empty() && is_blank(value->back())) value->remove_suffix(1);
    return true;
}

void parse_header(httpd_request* r, std::string_view h) {
    std::string_view v;
    if (header_is(h, "Authorization", &v)) {
        if (v.starts_with("Basic ")) parse_basic(r, skip_blanks(v.substr(6)));
    } else if (header_is(h, "Host", &v)) {
        str_lcpy(r->host, v, sizeof r->host);
    } else if (header_is(h, "Origin", &v)) {
        str_lcpy(r->origin, v, sizeof r->origin);
        r->has_origin = 1;
    } else if (header_is(h, "Accept-Encoding", &v)) {
        if (v.starts_with("gzip")) r->gzip = 1;
    }
}

// Writes the method error: no status line, the method with HTML special
// characters escaped (it comes from the network and goes back to a client
// that may show it as a page).
void send_method_error(httpd_request* r, std::string_view method) {
    std::string out = "\n<B>ERROR : Method Not Implemented</B>\n\n";
    if (method.size() > kMethodEchoMax) method = method.substr(0, kMethodEchoMax);
    for (char c : method) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    // a client that has gone away ends with the request: nothing is left to answer
    (void)net_write(&r->stream, out.data(), static_cast<int>(out.size()));
}

int read_request_imp(httpd_request* r) {
    std::string line;
    line.reserve(256);
    if (!read_line(r, line)) return 0;  // nothing came: an empty request
    // a NUL byte ends every line's text
    std::string_view sv(line.c_str());

    size_t mend = 0;
    while (mend < sv.size() && !is_blank(sv[mend])) ++mend;
    std::string_view method = sv.substr(0, mend);
    if (method == "GET") {
        r->method = HTTPD_METHOD_GET;
    } else if (method == "POST") {
        r->method = HTTPD_METHOD_POST;
    } else {
        std::string m(method.substr(0, kMethodEchoMax));
        ZL_LOG(LOG2_VERB, kTag, "r->request.method [%s] invalid\n", m.c_str());
        send_method_error(r, method);
        return -1;
    }

    std::string_view rest = skip_blanks(sv.substr(mend));
    size_t tend = 0;
    while (tend < rest.size() && !is_blank(rest[tend])) ++tend;
    std::string_view target = rest.substr(0, tend);
    r->version = skip_blanks(rest.substr(tend)).starts_with("HTTP/1.0") ? 1 : 2;

    size_t qm = target.find('?');
    std::string_view query = qm == std::string_view::npos ? std::string_view() : target.substr(qm + 1);
    std::string path(target.substr(0, qm));
    // A path or query that does not fit is not served in part: a cut path
    // could name another entry and a cut query another command.
    if (path.size() >= HTTPD_FIELD_SIZE || query.size() >= HTTPD_FIELD_SIZE) {
        ZL_LOG(LOG2_DBG, kTag, "request target too long (path %zu, query %zu bytes)\n", path.size(), query.size());
        r->bad_target = 1;
    } else {
        clean_path(path);  // bounded work: the path fits its field
    }
    str_lcpy(r->path, path, sizeof r->path);
    str_lcpy(r->query, query, sizeof r->query);

    // header lines up to the empty line or the end of the input
    while (read_line(r, line) && !line.empty()) parse_header(r, std::string_view(line.c_str()));

    if (!r->bad_target && qm != std::string_view::npos) parse_query(r, r->query);
    return 0;
}

// ---- output -------------------------------------------------------------

int write_all(httpd_request* r, const char* p, size_t len) {
    size_t done = 0;
    while (done < len) {
        size_t part = len - done < kWriteChunk ? len - done : kWriteChunk;
        int n = net_write(&r->stream, p + done, static_cast<int>(part));
        if (n < 0) return done > 0 ? static_cast<int>(done) : -1;
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < part) break;  // time-out or peer closed
    }
    return static_cast<int>(done);
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

httpd_var* find_var(const httpd_request* r, std::string_view name) {
    for (const httpd_var& v : r->vars) {
        if (v.name == name) return const_cast<httpd_var*>(&v);
    }
    return nullptr;
}

// Adds `value` to the variable `name` (leading blanks and tabs skipped),
// making the variable when it is new; `replace` drops its earlier values.
int store_var(httpd_request* r, const char* name, const char* value, bool replace) {
    while (*name == ' ' || *name == '\t') ++name;
    try {
        httpd_var* v = find_var(r, name);
        if (v == nullptr) {
            r->vars.push_back(httpd_var{name, {}});
            v = &r->vars.back();
        }
        if (replace) v->values.clear();
        v->values.emplace_back(value != nullptr ? value : "");
        return 0;
    } catch (const std::bad_alloc&) {
        ZL_LOG(LOG2_ERR, kTag, "request variable [%s]: out of memory\n", name);
        return -1;
    }
}

}  // namespace

// ---- server record and tree ---------------------------------------------

httpd_server* httpd_create() {
    auto* s = new (std::nothrow) httpd_server();
    if (s == nullptr) return nullptr;
    s->root = new (std::nothrow) httpd_dir();
    if (s->root == nullptr) {
        delete s;
        return nullptr;
    }
    return s;
}

void httpd_destroy(httpd_server* server) {
    if (server == nullptr) return;
    free_dir(server->root);
    delete server;
}

int httpd_add_callback(httpd_server* server, const char* dir, const char* name, int index,
                       httpd_preload_proc preload, httpd_handler_proc handler) {
    PL_ASSERT(server != nullptr && server->root != nullptr && handler != nullptr, -1);
    try {
        auto* e = new httpd_content();
        e->name = name != nullptr ? name : "";
        e->kind = HTTPD_CONTENT_FUNC;
        e->index = index;
        e->preload = preload;
        e->handler = handler;
        httpd_dir* d;
        try {
            d = walk(server->root, dir != nullptr ? dir : "", true);
        } catch (const std::bad_alloc&) {
            delete e;
            throw;
        }
        e->next = d->entries;
        d->entries = e;
        return 0;
    } catch (const std::bad_alloc&) {
        ZL_LOG(LOG2_ERR, kTag, "add callback [%s] failed: out of memory\n", name != nullptr ? name : "");
        return -1;
    }
}

const httpd_content* httpd_find_content(const httpd_server* server, const char* path) {
    if (server == nullptr || server->root == nullptr || path == nullptr) return nullptr;
    std::string_view p(path);
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return nullptr;
    std::string_view dir = slash == 0 ? std::string_view("/") : p.substr(0, slash);
    std::string_view name = p.substr(slash + 1);
    const httpd_dir* d = walk(server->root, dir, false);
    if (d == nullptr) return nullptr;
    for (const httpd_content* e = d->entries; e != nullptr; e = e->next) {
        if (e->kind == HTTPD_CONTENT_WILDCARD) return e;
        if (name.empty() && e->index) return e;
        if (e->name == name) return e;
    }
    return nullptr;
}

// ---- connections --------------------------------------------------------

httpd_request* httpd_conn_open(int64_t sock, httpd_server* server) {
    auto* r = new (std::nothrow) httpd_request{};
    if (r == nullptr) return nullptr;
    r->server = server;
    net_sock_attach(&r->stream, sock, HTTPD_READ_TIMEOUT);
    return r;
}

void httpd_conn_close(httpd_request* request) {
    if (request == nullptr) return;
    net_close(&request->stream);
    delete request;
}

int httpdReadRequest([[maybe_unused]] httpd_server* server, httpd_request* request) {
    PL_ASSERT(request != nullptr, -1);
    httpd_request* r = request;
    str_lcpy(r->status, HTTPD_DEFAULT_STATUS, sizeof r->status);
    str_lcpy(r->header_lines, HTTPD_DEFAULT_HEADERS, sizeof r->header_lines);
    str_lcpy(r->content_type, HTTPD_DEFAULT_CONTENT_TYPE, sizeof r->content_type);
    r->headers_sent = 0;
    r->method = HTTPD_METHOD_NONE;
    r->version = 2;
    r->gzip = r->bad_target = r->has_origin = 0;
    r->path[0] = r->query[0] = r->host[0] = r->origin[0] = r->auth_user[0] = r->auth_pass[0] = '\0';
    r->rcount = 0;
    try {
        return read_request_imp(r);
    } catch (const std::bad_alloc&) {
        ZL_LOG(LOG2_ERR, kTag, "read request: out of memory\n");
        r->path[0] = '\0';  // not answered
        return -1;
    }
}

void httpdProcessRequest(httpd_server* server, httpd_request* request) {
    PL_ASSERT_V(server != nullptr && request != nullptr);
    httpd_request* r = request;
    r->bytes_out = 0;
    if (std::strchr(r->path, '/') == nullptr) {
        ZL_LOG(LOG2_DBG, kTag, "Invalid request path '%s'\n", r->path);
        return;
    }
    if (server->check != nullptr && server->check(server, r) < 0) return;
    const httpd_content* e = r->bad_target ? nullptr : httpd_find_content(server, r->path);
    if (e == nullptr) {
        httpd_send_404(server, r);
        return;
    }
    if (e->preload != nullptr && e->preload(server, r) < 0) return;
    switch (e->kind) {
        case HTTPD_CONTENT_FUNC:
        case HTTPD_CONTENT_WILDCARD:
            if (e->handler != nullptr) e->handler(server, r);
            break;
        case HTTPD_CONTENT_STATIC:
            (void)httpd_send_template(r, e->text.c_str());  // the connection closes after the answer either way
            break;
        default:
            ZL_LOG(LOG2_ERR, kTag, "content kind %d of [%s] not served\n", e->kind, r->path);
            httpd_send_404(server, r);
            break;
    }
}

// ---- output -------------------------------------------------------------

void httpd_set_status(httpd_request* request, const char* text) {
    PL_ASSERT_V(request != nullptr);
    str_lcpy(request->status, text, sizeof request->status);
}

void httpd_set_content_type(httpd_request* request, const char* text) {
    PL_ASSERT_V(request != nullptr);
    str_lcpy(request->content_type, text, sizeof request->content_type);
}

void httpd_add_header(httpd_request* request, const char* text) {
    PL_ASSERT_V(request != nullptr && text != nullptr);
    size_t have = std::strlen(request->header_lines);
    size_t add = std::strlen(text);
    bool nl = add == 0 || text[add - 1] != '\n';
    // a cut header line would run into the next one: drop it whole
    if (have + add + (nl ? 1 : 0) >= sizeof request->header_lines) {
        ZL_LOG(LOG2_WARN, kTag, "header line dropped: no room (%zu bytes)\n", add);
        return;
    }
    std::memcpy(request->header_lines + have, text, add);
    if (nl) request->header_lines[have + add++] = '\n';
    request->header_lines[have + add] = '\0';
}

int httpd_send_headers(httpd_request* request) {
    PL_ASSERT(request != nullptr, -1);
    httpd_request* r = request;
    if (r->headers_sent) return 0;
    r->headers_sent = 1;
    char date[64] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (gmtime_r(&now, &tm) != nullptr) std::strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm);
    char block[HTTPD_HEADER_BLOCK_MAX + 1];
    size_t pos = 0;
    str_appendf(block, sizeof block, &pos, "HTTP/1.1 %s%sDate: %s\r\nConnection: close\r\nContent-Type: %s", r->status,
                r->header_lines, date, r->content_type);
    str_appendf(block, sizeof block, &pos, "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n");
    str_appendf(block, sizeof block, &pos, "\r\n");
    return write_all(r, block, pos);
}

int httpd_send_data(httpd_request* request, const void* data, size_t len) {
    PL_ASSERT(request != nullptr && (data != nullptr || len == 0), -1);
    request->bytes_out += len;
    if (!request->headers_sent && httpd_send_headers(request) < 0) return -1;
    if (len == 0) return 0;
    return write_all(request, static_cast<const char*>(data), len);
}

int httpd_send_text(httpd_request* request, const char* text) {
    PL_ASSERT(request != nullptr && text != nullptr, -1);
    return httpd_send_data(request, text, std::strlen(text));
}

std::string httpd_expand_template(const httpd_request* request, const char* text) {
    std::string out;
    if (text == nullptr) return out;
    out.reserve(std::strlen(text) < HTTPD_TEMPLATE_MAX ? std::strlen(text) : HTTPD_TEMPLATE_MAX);
    const char* p = text;
    while (*p != '\0' && out.size() < HTTPD_TEMPLATE_MAX) {
        if (*p == '$') {
            size_t n = 0;
            while (n < HTTPD_TEMPLATE_NAME_MAX && is_name_char(p[1 + n])) ++n;
            if (n > 0 && request != nullptr) {
                const char* v = httpd_get_var(request, std::string(p + 1, n).c_str());
                if (v != nullptr && out.size() + std::strlen(v) <= HTTPD_TEMPLATE_MAX) {
                    out += v;
                    p += 1 + n;
                    continue;
                }
            }
            // no such variable, or no room for its value: "$" and the name
            // follow as ordinary text
        }
        out.push_back(*p++);
    }
    return out;
}

int httpd_send_template(httpd_request* request, const char* text) {
    PL_ASSERT(request != nullptr && text != nullptr, -1);
    try {
        std::string out = httpd_expand_template(request, text);
        return httpd_send_data(request, out.data(), out.size());
    } catch (const std::bad_alloc&) {
        ZL_LOG(LOG2_ERR, kTag, "template output: out of memory\n");
        return -1;
    }
}

// ---- variables ----------------------------------------------------------

int httpd_add_var(httpd_request* request, const char* name, const char* value) {
    PL_ASSERT(request != nullptr && name != nullptr, -1);
    return store_var(request, name, value, false);
}

int httpd_set_var(httpd_request* request, const char* name, const char* value) {
    PL_ASSERT(request != nullptr && name != nullptr, -1);
    return store_var(request, name, value, true);
}

const char* httpd_get_var(const httpd_request* request, const char* name) {
    if (request == nullptr || name == nullptr) return nullptr;
    const httpd_var* v = find_var(request, name);
    if (v == nullptr || v->values.empty()) return nullptr;
    return v->values.front().c_str();
}

// ---- fixed answers ------------------------------------------------------

void httpd_request_auth(httpd_request* request, const char* realm) {
    PL_ASSERT_V(request != nullptr);
    httpd_set_status(request, "401 Please Authenticate\r\n");
    char line[HTTPD_FIELD_SIZE];
    str_snprintf(line, sizeof line, "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm != nullptr ? realm : "");
    httpd_add_header(request, line);
    (void)httpd_send_template(request, "\n");  // the connection closes after the answer either way
}

namespace {

// A fixed answer: the server's replacement handler when one is set, else
// the status, the header block and the body.
void send_fixed(httpd_server* server, httpd_request* request, httpd_handler_proc replacement, const char* status,
                const char* body) {
    PL_ASSERT_V(request != nullptr);
    if (replacement != nullptr) {
        replacement(server, request);
        return;
    }
    httpd_set_status(request, status);
    // the connection closes after the answer either way
    (void)httpd_send_headers(request);
    if (*body != '\0') (void)httpd_send_text(request, body);
}

}  // namespace

void httpd_send_304(httpd_server* server, httpd_request* request) {
    send_fixed(server, request, server != nullptr ? server->on_304 : nullptr, "304 Not Modified\n", "");
}

void httpd_send_403(httpd_server* server, httpd_request* request) {
    send_fixed(server, request, server != nullptr ? server->on_403 : nullptr, "403 Permission Denied\n",
               "<HTML><HEAD><TITLE>403 Permission Denied</TITLE></HEAD>\n"
               "<BODY><H1>Access to the request URL was denied!</H1>\n");
}

void httpd_send_404(httpd_server* server, httpd_request* request) {
    send_fixed(server, request, server != nullptr ? server->on_404 : nullptr, "404 Not Found\n",
               "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
               "<BODY><H1>The request URL was not found!</H1>\n"
               "</BODY></HTML>\n");
}
