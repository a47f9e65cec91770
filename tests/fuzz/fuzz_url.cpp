// The URL parser and the query helpers on any text. The first line of the
// input is a query key, the rest the URL text.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_quiet.h"
#include "libpal/string/str_url.h"

namespace {

// A part of a parse points into the buffer and ends there.
void check_part(const str_url& u, const char* part) {
    FUZZ_CHECK(part != nullptr);
    FUZZ_CHECK(part >= u.buffer && part < u.buffer + STR_URL_BUFF_SIZE);
    FUZZ_CHECK(std::memchr(part, '\0', static_cast<size_t>(u.buffer + STR_URL_BUFF_SIZE - part)) != nullptr);
}

bool plain_key(std::string_view k) {
    if (k.empty() || k.size() > 32) return false;
    for (char c : k)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    const std::string key = nl == std::string::npos ? std::string() : in.substr(0, nl);
    const std::string text = nl == std::string::npos ? in : in.substr(nl + 1);
    const size_t tlen = std::strlen(text.c_str());

    std::vector<char> buf(STR_URL_BUFF_SIZE);
    str_url u;
    FUZZ_CHECK(str_url_parse(&u, buf.data(), text.c_str()) == 0);
    FUZZ_CHECK(u.buffer == buf.data());
    for (const char* p : {u.scheme, u.user, u.password, u.host, u.path, u.query, u.fragment}) check_part(u, p);

    // the text fit for a log never holds the password
    std::vector<char> shown(STR_URL_BUFF_SIZE);
    str_url_hide_password(text.c_str(), shown.data(), shown.size());
    FUZZ_CHECK(std::strlen(shown.data()) < shown.size());
    if (u.password[0] != '\0') {
        str_url again;
        std::vector<char> buf2(STR_URL_BUFF_SIZE);
        FUZZ_CHECK(str_url_parse(&again, buf2.data(), shown.data()) == 0);
        FUZZ_CHECK(std::strcmp(again.password, u.password) != 0 || std::strcmp(u.password, "***") == 0);
    }

    // decoding never makes a text longer
    std::vector<char> out(STR_URL_BUFF_SIZE);
    const int n = url_decode_arg(text.c_str(), out.data(), out.size());
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= tlen);
    if (!key.empty()) {
        if (url_query_get(u.query, key.c_str(), out.data(), out.size()) == 0)
            FUZZ_CHECK(std::strlen(out.data()) <= std::strlen(u.query));
        else
            FUZZ_CHECK(out[0] == '\0');
        (void)url_get_query(text.c_str(), key.c_str(), "def", out.data(), out.size());
        FUZZ_CHECK(std::strlen(out.data()) < out.size());
        (void)url_get_query_int(text.c_str(), key.c_str(), 0);

        // a value set with escaping reads back as it was
        std::vector<char> edit(STR_URL_BUFF_SIZE);
        std::string head = text.substr(0, text.find_first_of("?#"));
        head.resize(std::strlen(head.c_str()));
        if (plain_key(key) && head.size() < 1024) {
            std::memcpy(edit.data(), head.data(), head.size());
            const std::string val = text.substr(0, 64);
            if (!val.empty() && val.find('\0') == std::string::npos &&
                url_set_query(edit.data(), key.c_str(), val.c_str(), 1, URL_QUERY_SET_ALWAYS) == 0) {
                FUZZ_CHECK(url_get_query(edit.data(), key.c_str(), nullptr, out.data(), out.size()) == 0);
                FUZZ_CHECK(val == out.data());
            }
        }
    }
    return 0;
}
