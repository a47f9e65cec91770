// Bounded text helpers, the dump quoting rule, byte sizes and durations.
#include "libpal/string/str_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

size_t str_lcpy(char* dst, const char* src, size_t size) {
    if (!src) src = "";
    size_t len = std::strlen(src);
    if (dst && size) {
        size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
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
    double factor;
};

// Tried in this order, each as a prefix of the unit text left; the last
// entry matches anything and makes the value 0.
constexpr size_unit kUnits[] = {
    {"c", 1.0},
    {"w", 2.0},
    {"b", 512.0},
    {"kB", 1000.0},
    {"kD", 1000.0},
    {"k", 1024.0},
    {"KB", 1000.0},
    {"KD", 1000.0},
    {"K", 1024.0},
    {"MB", 1e6},
    {"MD", 1e6},
    {"M", 1048576.0},
    {"GB", 1e9},
    {"GD", 1e9},
    {"G", 1073741824.0},
    {"TB", 1e12},
    {"T", 1099511627776.0},
    {"PB", 1e15},
    {"P", 1125899906842624.0},
    {"", 0.0},
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

uint64_t str_size_parse(const char* text) {
    if (!text || !*text) return 0;
    char c = text[0];
    if (c == '+' || c == '-' || is_space(c) || c == '\v' || c == '\f') return 0;
    size_t len = std::strlen(text);
    size_t letters = 0;
    while (letters < len && is_alpha(text[len - 1 - letters])) ++letters;
    char num[64];
    const char* unit = "";
    if (letters >= 1 && letters <= 3) {
        unit = text + len - letters;
        str_lcpy(num, text, (len - letters + 1) < sizeof num ? len - letters + 1 : sizeof num);
    } else {
        str_lcpy(num, text, sizeof num);
    }
    double value = std::strtod(num, nullptr);
    while (*unit) {
        const size_unit* u = kUnits;
        for (; u->name[0]; ++u)
            if (std::strncmp(unit, u->name, std::strlen(u->name)) == 0) break;
        if (!u->name[0]) return 0;
        value *= u->factor;
        unit += std::strlen(u->name);
    }
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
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
