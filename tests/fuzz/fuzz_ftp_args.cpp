// The argument parsers of PORT, EPRT and REST, each held to a plain
// reading of its grammar written here: the parser accepts exactly what the
// grammar accepts and hands out the same host, port or offset.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libftpd/ftpd_data.h"
#include "libftpd/ftpd_xfer.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_ftp_args: %s\n", what);
    abort();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// A whole decimal number in [lo, hi] (digits only, leading zeros allowed).
bool number(std::string_view s, long lo, long hi, long* out) {
    if (s.empty()) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > hi) return false;
    }
    if (v < lo) return false;
    *out = v;
    return true;
}

bool port_model(std::string_view s, std::string* host, long* port) {
    if (s.size() >= 256) return false;
    auto f = split(s, ',');
    if (f.size() != 6) return false;
    long v[6];
    for (int i = 0; i < 6; i++)
        if (!number(f[i], 0, 255, &v[i])) return false;
    if (v[4] * 256 + v[5] == 0) return false;
    host->assign(f[0]);
    for (int i = 1; i < 4; i++) {
        host->push_back('.');
        host->append(f[i]);
    }
    *port = v[4] * 256 + v[5];
    return true;
}

bool eprt_model(std::string_view s, std::string* host, long* port) {
    if (s.size() >= 256) return false;
    std::vector<std::string_view> f;
    for (std::string_view x : split(s, '|'))
        if (!x.empty()) f.push_back(x);
    if (f.size() != 3 || !number(f[2], 1, 65535, port)) return false;
    host->assign(f[1]);
    return true;
}

bool rest_model(std::string_view s, int64_t* offset) {
    size_t i = 0;
    unsigned __int128 v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
        if (v > INT64_MAX) return false;
    }
    if (i == 0) return false;
    if (i < s.size() && s[i] == '.')
        for (i++; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {}
    if (i != s.size()) return false;
    *offset = static_cast<int64_t>(v);
    return true;
}

// Both hands agree on the host and port, or both refuse.
void check_addr(const char* name, bool got, const char* host, long port, bool want, const std::string& whost,
                long wport) {
    if (got != want) fail(name);
    if (got && (whost != host || wport != port)) fail(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // the command line reaches the parsers as a C string
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(strlen(text.c_str()));

    char host[256];
    long port = -1;
    std::string whost;
    long wport = -1;
    bool want = port_model(text, &whost, &wport);
    check_addr("PORT", ftp_port_parse(text.c_str(), host, sizeof host, &port), host, port, want, whost, wport);

    // a host that does not fit the caller's room is refused, not cut
    char small[8];
    if (ftp_port_parse(text.c_str(), small, sizeof small, &port) != (want && whost.size() < sizeof small))
        fail("PORT into a small buffer");

    want = eprt_model(text, &whost, &wport);
    check_addr("EPRT", ftp_eprt_parse(text.c_str(), host, sizeof host, &port), host, port, want, whost, wport);

    int64_t off = -1;
    int64_t woff = -1;
    const bool rest_want = rest_model(text, &woff);
    const int rest_got = ftp_rest_parse(text.c_str(), &off);
    if ((rest_got == 1) != rest_want || (rest_got != 0 && rest_got != 1)) fail("REST");
    if (rest_want && off != woff) fail("REST offset");
    return 0;
}
