// The URL parser and the query helpers.
#include "libpal/string/str_url.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/string/str_util.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim_if(std::string_view s, bool (*pred)(char))
{
    while (!s.empty() && pred(s.front())) s.remove_prefix(1);
    while (!s.empty() && pred(s.back())) s.remove_suffix(1);
    return s;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

std::string_view trim_space(std::string_view s) { return trim_if(s, is_space); }

// Appends NUL-terminated parts one after another into the caller's buffer;
// the buffer's last byte stays NUL, so a part that finds no room at all
// points there and reads as empty.
class part_writer {
public:
    part_writer(char* buf, size_t size) : buf_(buf), size_(size) { buf_[size_ - 1] = '\0'; }

    const char* add(std::string_view part)
    {
        size_t room = (size_ - 1) - pos_;
        if (room == 0) return buf_ + size_ - 1;
        size_t n = part.size() < room - 1 ? part.size() : room - 1;
        char* start = buf_ + pos_;
        memcpy(start, part.data(), n);
        start[n] = '\0';
        pos_ += n + 1;
        return start;
    }

private:
    char* buf_;
    size_t size_;
    size_t pos_ = 0;
};

// The authority form: [user[:password]@]host[:port][path][?query[#fragment]].
void parse_authority(str_url* url, part_writer* out, std::string_view rest)
{
    size_t at = rest.find('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = rest.substr(0, at);
        size_t colon = userinfo.find(':');
        if (colon != std::string_view::npos) {
            url->user = out->add(userinfo.substr(0, colon));
            url->password = out->add(userinfo.substr(colon + 1));
        } else {
            url->user = out->add(userinfo);
        }
        rest.remove_prefix(at + 1);
    }

    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']', 1);
        if (close == std::string_view::npos) {
            url->host = out->add(rest.substr(1));
            rest = {};
        } else {
            url->host = out->add(rest.substr(1, close - 1));
            rest.remove_prefix(close + 1);
        }
    } else {
        size_t end = 0;
        while (end < rest.size() && !is_space(rest[end]) && !strchr("&/:?\\", rest[end])) ++end;
        url->host = out->add(rest.substr(0, end));
        rest.remove_prefix(end);
    }

    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        uint64_t port = 0;
        size_t digits = 0;
        while (digits < 12 && digits < rest.size() && is_digit(rest[digits])) {
            port = port * 10 + static_cast<uint64_t>(rest[digits] - '0');
            ++digits;
        }
        url->port = static_cast<uint16_t>(port % 65536);
        rest.remove_prefix(digits);
    }

    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    size_t path_end = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, path_end);
    url->path = out->add(path.empty() ? std::string_view("/") : path);
    if (path_end == std::string_view::npos) return;
    rest.remove_prefix(path_end);

    // A fragment counts only after a query; a "#" part before the "?" is
    // skipped.
    size_t q = rest.find('?');
    if (q == std::string_view::npos) return;
    rest.remove_prefix(q);
    while (!rest.empty() && (rest.front() == '?' || is_space(rest.front()))) rest.remove_prefix(1);
    size_t hash = rest.find('#');
    url->query = out->add(rest.substr(0, hash));
    if (hash != std::string_view::npos) url->fragment = out->add(rest.substr(hash + 1));
}

// Decodes one query value: "%XX" becomes the byte; a "%" before a non-hex
// character is dropped (the character kept); a "%" with one hex digit before
// a non-hex character is dropped with both; a "%" or "%X" at the very end is
// dropped.
std::string percent_decode(std::string_view v)
{
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 1 >= v.size()) break;
        int hi = hex_value(v[i + 1]);
        if (hi < 0) continue;  // the next character is kept by the next round
        if (i + 2 >= v.size()) break;
        int lo = hex_value(v[i + 2]);
        if (lo >= 0) out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Finds `key` in `query`; true with the still-encoded value when found.
bool query_find(std::string_view query, std::string_view key, std::string_view* value)
{
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        if (item.size() >= STR_URL_BUFF_SIZE) return false;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) return false;
        if (trim_space(item.substr(0, eq)) == key) {
            *value = trim_space(item.substr(eq + 1));
            return true;
        }
    }
    return false;
}

std::string_view query_of(std::string_view text)
{
    size_t q = text.find('?');
    return q == std::string_view::npos ? text : text.substr(q + 1);
}

const char* mode_name(int mode)
{
    switch (mode) {
    case URL_QUERY_SET_ALWAYS: return "set_always";
    case URL_QUERY_SET_NOT_EXIST: return "set_not_exist";
    case URL_QUERY_SET_EXIST: return "set_exist";
    case URL_QUERY_DEL_EXIST: return "del_exist";
    default: return "unknown";
    }
}

constexpr const char* KEY_FORBIDDEN = ";/\\\"'?:@# &=";

bool needs_escape(unsigned char c)
{
    return c < 0x20 || c >= 0x7f || strchr(" #%&+;=?", static_cast<char>(c)) != nullptr;
}

std::string percent_encode(std::string_view v)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (c != 0 && needs_escape(c)) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Builds the edited URL text; returns the failure reason or null.
const char* set_query_imp(std::string* result, std::string_view url, const char* key, const char* val,
                          int escape, int mode)
{
    if (!key || !val) return "key or val cannot be null";
    if (!*key) return "key cannot be empty";
    if (strpbrk(key, KEY_FORBIDDEN)) return "key cannot contain [;/\\\"'?:@# &=]";
    if (mode < URL_QUERY_SET_ALWAYS || mode > URL_QUERY_DEL_EXIST) return "mode invalid";
    std::string value;
    if (escape) {
        value = percent_encode(val);
    } else {
        if (strchr(val, '&')) return "escape_val cannot contain [&]";
        value = val;
    }
    if (value.empty() && mode != URL_QUERY_DEL_EXIST) return "val cannot be empty";

    std::string pair = std::string(key) + "=" + value;
    std::string prefix_key = std::string(key) + "=";
    size_t q = url.find('?');
    if (q == std::string_view::npos || q + 1 == url.size()) {
        // no query (a lone trailing "?" goes away)
        *result = std::string(url.substr(0, q));
        if (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST) *result += "?" + pair;
        return nullptr;
    }
    *result = std::string(url.substr(0, q));
    std::string_view query = url.substr(q + 1);
    bool matched = false;
    bool first = true;
    auto emit = [&](std::string_view item) {
        *result += first ? "?" : "&";
        *result += item;
        first = false;
    };
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        if (item.starts_with(prefix_key)) {
            matched = true;
            if (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_EXIST) emit(pair);
            else if (mode == URL_QUERY_SET_NOT_EXIST) emit(item);
            continue;  // del_exist drops it
        }
        emit(item);
    }
    if (!matched && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST)) emit(pair);
    return nullptr;
}

}  // namespace

int url_parser_imp(str_url* url, char* buffer, const char* text)
{
    PL_ASSERT(url && buffer, -1);
    std::string_view src = text ? std::string_view(text, strnlen(text, STR_URL_BUFF_SIZE - 1)) : std::string_view();
    src = trim_space(src);
    src = trim_if(src, is_quote);
    src = trim_space(src);
    std::string work(src);
    for (char& c : work) {
        if (c == '\\') c = '/';
    }
    std::string_view s(work);

    part_writer out(buffer, STR_URL_BUFF_SIZE);
    const char* empty = out.add("");
    url->scheme = url->user = url->password = url->host = empty;
    url->path = url->query = url->fragment = empty;
    url->port = 0;
    url->buffer = buffer;

    if (s.starts_with("///")) {
        url->scheme = out.add("name");
        parse_authority(url, &out, s.substr(3));
        return 0;
    }
    size_t sep = s.find("://");
    if (sep != std::string_view::npos) {
        url->scheme = out.add(s.substr(0, sep));
        parse_authority(url, &out, s.substr(sep + 3));
        return 0;
    }
    url->scheme = out.add("file");
    size_t q = s.find('?');
    url->path = out.add(s.substr(0, q));
    if (q != std::string_view::npos) url->query = out.add(s.substr(q + 1));
    return 0;
}

int str_url_parse(str_url* url, char* buffer, const char* text)
{
    PL_ASSERT(url && buffer, -1);
    memset(url, 0, sizeof(*url));
    memset(buffer, 0, STR_URL_BUFF_SIZE);
    return url_parser_imp(url, buffer, text);
}

const char* str_url_hide_password(const char* text, char* out, size_t size)
{
    if (!out || size == 0) return "";
    std::string_view s = text ? std::string_view(text) : std::string_view();
    // the authority where the parser finds it: after the leading blanks and
    // quotes it drops, with a backslash read as a slash ("tcp:\\\\u:p@h" is
    // "tcp://u:p@h"), at a leading "///" or else at the first "://"; the
    // password is then cut from the text itself
    std::string slashed(s);
    for (char& c : slashed)
        if (c == '\\') c = '/';
    size_t lead = 0;
    while (lead < slashed.size() && is_space(slashed[lead])) ++lead;
    while (lead < slashed.size() && is_quote(slashed[lead])) ++lead;
    while (lead < slashed.size() && is_space(slashed[lead])) ++lead;
    const std::string_view body = std::string_view(slashed).substr(lead);
    size_t start = std::string_view::npos;
    if (body.starts_with("///")) {
        start = lead + 3;
    } else if (size_t sep = body.find("://"); sep != std::string_view::npos) {
        start = lead + sep + 3;
    }
    if (start != std::string_view::npos) {
        // the parser takes the first "@" after the scheme as the end of the
        // user part, so that is what hides the password here as well
        size_t at = s.find('@', start);
        size_t colon = at == std::string_view::npos ? at : s.substr(start, at - start).find(':');
        if (colon != std::string_view::npos && start + colon + 1 < at) {
            std::string masked(s.substr(0, start + colon + 1));
            masked += "***";
            masked += s.substr(at);
            str_lcpy(out, masked, size);
            return out;
        }
    }
    str_lcpy(out, s, size);
    return out;
}

int url_decode_arg(const char* text, char* out, size_t size)
{
    PL_ASSERT(text && out && size > 0, -1);
    std::string decoded = percent_decode(text);
    str_lcpy(out, decoded, size);
    return static_cast<int>(decoded.size());
}

int url_query_get(const char* query, const char* key, char* out, size_t size)
{
    PL_ASSERT(query && key && out && size > 0, -1);
    std::string_view value;
    if (!query_find(query, key, &value)) {
        out[0] = '\0';
        return -1;
    }
    if (value.size() + 1 > size) {
        ZL_LOG(LOG2_ERR, "pal", "expr[%s]: assert failed\n", "len<=bsize");
        assert_dump_stack();
        out[0] = '\0';
        return 0;
    }
    str_lcpy(out, percent_decode(value), size);
    return 0;
}

int url_get_query(const char* text, const char* key, const char* def, char* out, size_t size)
{
    PL_ASSERT(text && key && out && size > 0, -1);
    std::string_view value;
    if (!query_find(query_of(text), key, &value)) {
        str_lcpy(out, def ? def : "", size);
        return -1;
    }
    // decoded through a work buffer of the URL size, then cut to the caller's
    std::string decoded = percent_decode(value);
    if (decoded.size() > STR_URL_BUFF_SIZE - 1) decoded.resize(STR_URL_BUFF_SIZE - 1);
    str_lcpy(out, decoded, size);
    return 0;
}

int64_t url_get_query_int(const char* text, const char* key, int64_t def)
{
    char value[STR_URL_BUFF_SIZE];
    if (url_get_query(text, key, nullptr, value, sizeof(value)) != 0 || value[0] == '\0') return def;
    return strtoll(value, nullptr, 10);
}

int url_get_path(const char* text, char* out, size_t size)
{
    PL_ASSERT(out && size > 0, -1);
    std::vector<char> buffer(STR_URL_BUFF_SIZE);
    str_url url;
    (void)str_url_parse(&url, buffer.data(), text);  // fails only for null buffers
    str_lcpy(out, url.path, size);
    return url.path[0] ? 0 : -1;
}

int url_set_query(char* url, const char* key, const char* val, int escape, int mode)
{
    PL_ASSERT(url, -1);
    std::string_view current(url, strnlen(url, STR_URL_BUFF_SIZE - 1));
    std::string result;
    const char* reason = set_query_imp(&result, current, key, val, escape, mode);
    if (!reason && result.size() > STR_URL_BUFF_SIZE - 1) reason = "url too long";
    if (reason) {
        char url_shown[STR_URL_BUFF_SIZE];
        char val_shown[STR_URL_BUFF_SIZE];
        ZL_LOG(LOG2_ERR, "pal", "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n",
               str_url_hide_password(url, url_shown, sizeof(url_shown)), key ? key : "(null)",
               str_url_hide_password(val ? val : "(null)", val_shown, sizeof(val_shown)), escape,
               mode_name(mode), reason);
        return -1;
    }
    memcpy(url, result.data(), result.size());
    url[result.size()] = '\0';
    return 0;
}

int url_set_query_int(char* url, const char* key, int64_t val, int escape, int mode)
{
    char text[32];
    snprintf(text, sizeof(text), "%" PRId64, val);
    return url_set_query(url, key, text, escape, mode);
}
