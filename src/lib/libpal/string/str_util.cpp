// Bounded text helpers, the dump quoting rule, byte sizes and durations.
#include "libpal/string/str_util.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

size_t str_lcpy(char* dst, const char* src, size_t size) {
    return str_lcpy(dst, std::string_view(src != nullptr ? src : ""), size);
}

size_t str_lcpy(char* dst, std::string_view src, size_t size) {
    if (dst && size) {
        size_t n = src.size() < size - 1 ? src.size() : size - 1;
        if (n > 0) std::memcpy(dst, src.data(), n);
        dst[n] = '\0';
    }
    return src.size();
}

size_t str_lcat(char* dst, const char* src, size_t size) {
    if (!src) src = "";
    size_t cur = dst && size ? strnlen(dst, size) : 0;
    if (cur == size) return size + std::strlen(src);  // dst was not terminated within size
    return cur + str_lcpy(dst + cur, src, size - cur);
}

namespace {

int vformat_cut(char* out, size_t size, const char* fmt, va_list ap) {
    if (!out || size == 0) return 0;
    int n = std::vsnprintf(out, size, fmt, ap);
    if (n < 0) {
        out[0] = '\0';
        return n;
    }
    return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

}  // namespace

int str_snprintf(char* out, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vformat_cut(out, size, fmt, ap);
    va_end(ap);
    return n;
}

int str_appendf(char* buf, size_t size, size_t* pos, const char* fmt, ...) {
    if (!buf || !pos || size == 0 || *pos >= size) return -1;
    size_t room = size - *pos;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + *pos, room, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[*pos] = '\0';
        return -1;
    }
    if (static_cast<size_t>(n) >= room) {
        *pos = size - 1;
        return -1;
    }
    *pos += static_cast<size_t>(n);
    return 0;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

char* str_rtrim(char* s) {
    if (!s) return s;
    size_t n = std::strlen(s);
    while (n > 0 && is_space(s[n - 1])) s[--n] = '\0';
    return s;
}

char* str_trim(char* s) {
    if (!s) return s;
    size_t lead = 0;
    while (is_space(s[lead])) ++lead;
    if (lead) std::memmove(s, s + lead, std::strlen(s + lead) + 1);
    return str_rtrim(s);
}

std::string_view str_trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> str_list_items(std::string_view list) {
    std::vector<std::string_view> items;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of(";,", start);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view item = str_trim_blanks(list.substr(start, end - start));
        if (!item.empty()) items.push_back(item);
        start = end + 1;
    }
    return items;
}

namespace {
bool needs_quotes(const char* s) { return s[0] != '\'' && std::strpbrk(s, " \t;") != nullptr; }
}  // namespace

std::string str_dump_quote(const char* s) {
    if (!s || !*s) return "''";
    if (needs_quotes(s)) return std::string("'") + s + "'";
    return s;
}

const char* str_dump_quote(const char* s, char* out, size_t size) {
    if (!out || size == 0) return out;
    if (!s || !*s)
        str_lcpy(out, "''", size);
    else if (needs_quotes(s))
        std::snprintf(out, size, "'%s'", s);
    else
        str_lcpy(out, s, size);
    return out;
}

namespace {

struct size_unit {
    const char* name;
    uint64_t factor;
};

constexpr uint64_t KI = 1024, KD = 1000;
// Tried once each, in this order, as a prefix of what is left of the unit
// text: "2kM" is k then M, while "1Kb" (b after K) is an unknown unit.
constexpr size_unit kSizeUnits[] = {
    {"c", 1},
    {"w", 2},
    {"b", 512},
    {"kB", KD},
    {"kD", KD},
    {"k", KI},
    {"KB", KD},
    {"KD", KD},
    {"K", KI},
    {"MB", KD * KD},
    {"MD", KD * KD},
    {"M", KI * KI},
    {"GB", KD * KD * KD},
    {"GD", KD * KD * KD},
    {"G", KI * KI * KI},
    {"TB", KD * KD * KD * KD},
    {"T", KI * KI * KI * KI},
    {"PB", KD * KD * KD * KD * KD},
    {"P", KI * KI * KI * KI * KI},
};

}  // namespace

uint64_t str_size_parse(const char* text) {
    if (!text || std::isspace(static_cast<unsigned char>(*text)) || *text == '+' || *text == '-') return 0;
    size_t len = std::strlen(text);
    size_t letters = 0;
    while (letters < len && std::isalpha(static_cast<unsigned char>(text[len - 1 - letters]))) ++letters;
    if (letters > 3) letters = 0;  // read as a number alone
    std::string_view unit(text + len - letters, letters);

    // decimal number with optional fraction; the integer part stays exact
    const char* p = text;
    uint64_t whole = 0;
    bool overflow = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        if (whole > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            whole = whole * 10 + d;
    }
    double frac = 0.0;
    if (*p == '.') {
        double scale = 0.1;
        for (++p; std::isdigit(static_cast<unsigned char>(*p)); ++p, scale /= 10) frac += (*p - '0') * scale;
    }
    if (overflow) return UINT64_MAX;

    uint64_t factor = 1;
    for (const size_unit& u : kSizeUnits) {
        size_t ul = std::strlen(u.name);
        if (unit.substr(0, ul) != u.name) continue;
        unit.remove_prefix(ul);
        if (factor > UINT64_MAX / u.factor) return UINT64_MAX;
        factor *= u.factor;
    }
    if (!unit.empty()) return 0;  // unknown unit

    if (whole != 0 && factor > UINT64_MAX / whole) return UINT64_MAX;
    uint64_t result = whole * factor;
    double extra = std::floor(frac * static_cast<double>(factor));
    if (extra >= static_cast<double>(UINT64_MAX - result)) return UINT64_MAX;
    return result + static_cast<uint64_t>(extra);
}

char* str_duration(double seconds, char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    size_t pos = 0;
    if (seconds < 0) seconds = 0;
    if (seconds >= 86400) {
        int d = static_cast<int>(seconds / 86400);
        str_appendf(out, size, &pos, "%d day%s ", d, d >= 2 ? "s" : "");
        seconds -= d * 86400.0;
    }
    if (seconds >= 3600) {
        int h = static_cast<int>(seconds / 3600);
        str_appendf(out, size, &pos, "%d hour%s ", h, h >= 2 ? "s" : "");
        seconds -= h * 3600.0;
    }
    if (seconds >= 60) {
        int m = static_cast<int>(seconds / 60);
        str_appendf(out, size, &pos, "%d minute%s", m, m >= 2 ? "s" : "");
        return out;
    }
    str_appendf(out, size, &pos, "%0.3f second%s", seconds, seconds > 1 ? "s" : "");
    return out;
}

namespace {

// The length of the character that starts at in[i] when the safe form keeps
// it (printable ASCII, or a well-formed UTF-8 character that is not a C1
// control), else 0.
size_t kept_char_len(std::string_view in, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    const unsigned char c = b(i);
    if (c >= 0x20 && c < 0x7f) return 1;
    if (c < 0xc2 || c > 0xf4) return 0;
    const size_t need = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (in.size() - i < need) return 0;
    // the second byte's range excludes overlong forms, surrogates and code
    // points above U+10FFFF
    unsigned char lo = 0x80, hi = 0xbf;
    if (c == 0xc2) lo = 0xa0;  // U+0080..U+009F are the C1 controls
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < need; k++)
        if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
    return need;
}

}  // namespace

size_t str_escape_clean_len(std::string_view in) {
    size_t i = 0;
    while (i < in.size()) {
        const size_t n = kept_char_len(in, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

bool str_escape_append(char* out, size_t size, size_t* pos, std::string_view in) {
    if (out == nullptr || size == 0 || pos == nullptr) return in.empty();
    if (*pos >= size) *pos = size - 1;
    size_t w = *pos;
    size_t i = 0;
    bool all = true;
    while (i < in.size()) {
        const size_t n = kept_char_len(in, i);
        const size_t need = n == 0 ? 4 : n;
        if (size - 1 - w < need) {
            all = false;
            break;
        }
        if (n == 0) {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(in[i]);
            out[w++] = '\\';
            out[w++] = 'x';
            out[w++] = kHex[c >> 4];
            out[w++] = kHex[c & 0xf];
            i++;
        } else {
            std::memcpy(out + w, in.data() + i, n);
            w += n;
            i += n;
        }
    }
    out[w] = '\0';
    *pos = w;
    return all;
}

std::string str_escape(std::string_view in) {
    const size_t clean = str_escape_clean_len(in);
    if (clean == in.size()) return std::string(in);
    std::string buf(in.size() * 4 + 1, '\0');
    size_t pos = 0;
    (void)str_escape_append(buf.data(), buf.size(), &pos, in);
    buf.resize(pos);
    return buf;
}
