// Version check over HTTP and the comparison of version texts.
#include "libupdate/update.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "libconf/ini/conf.h"
#include "liblog/log2.h"
#include "libnet/net_mcat.h"
#include "libpal/hash/crc.h"
#include "libpal/string/str_url.h"

namespace {

// Fetches a version description over HTTP, verifies it and extracts its version, and separately
// compares version texts. update_get_new_ver downloads the body and hands it to update_parse_ver,
// which fills out only after the CRC matches; before that out is an empty string. str_ver_cmp
// compares the numbers str_ver_num makes of both texts.
constexpr const char* TAG = "update";

struct conf_closer {
    void operator()(conf_ctx* cf) const { conf_close(cf); }
};

}  // namespace

int update_parse_ver(const char* body, size_t len, char* out, size_t size) {
    if (body == nullptr || out == nullptr || size == 0) return 1;
    out[0] = '\0';
    // the INI reader takes a zero-terminated text: a zero byte inside the
    // body would hide the rest of it from the reader but not from the CRC
    if (std::memchr(body, '\0', len) != nullptr) {
        ZL_LOG(LOG2_ERR, TAG, "Version conf file integrity error");
        return 1;
    }
    // The copy adds the terminating zero that the body, known only by its length, need not have.
    const std::string text(body, len);
    std::unique_ptr<conf_ctx, conf_closer> cf(conf_load_str(text.c_str(), CONF_TYPE_INI));
    if (!cf) {
        ZL_LOG(LOG2_ERR, TAG, "conf_load failed");
        return 1;
    }
    const char* crc = conf_get_str(cf.get(), "update:crc", "");
    if (crc == nullptr || crc[0] == '\0') return 1;
    const size_t last_eq = text.rfind('=');
    char mine[16] = "";
    if (last_eq != std::string::npos)
        std::snprintf(mine, sizeof mine, "%x", crc32(text.data(), last_eq + 1));
    if (last_eq == std::string::npos || std::strcmp(mine, crc) != 0) {
        ZL_LOG(LOG2_ERR, TAG, "Version conf file integrity error");
        return 1;
    }
    const char* ver = conf_get_str(cf.get(), "update:ver", "");
    if (ver == nullptr || ver[0] == '\0') return 1;
    std::snprintf(out, size, "%s", ver);
    return 0;
}

int update_get_new_ver(const char* url, int timeout, int stability_sec, char* out, size_t size) {
    (void)stability_sec;
    if (out != nullptr && size > 0) out[0] = '\0';
    size_t len = 0;
    std::unique_ptr<char[]> body(http_get(url, &len, timeout, nullptr));
    if (!body) {
        char shown[STR_URL_BUFF_SIZE];
        ZL_LOG(LOG2_ERR, TAG, "get [%s] failed", str_url_hide_password(url ? url : "", shown, sizeof shown));
        return 1;
    }
    return update_parse_ver(body.get(), len, out, size);
}

uint64_t str_ver_num(const char* ver) {
    if (ver == nullptr || ver[0] == '\0') return 0;
    uint64_t parts[4] = {};
    int count = 0;
    const char* p = ver;
    for (;;) {
        if (count == 4) return 0;  // a fifth part
        uint64_t v = 0;
        // Digits are still consumed once v reaches 65535, but no longer added, so v cannot
        // overflow: it peaks at 655349. 70000 is cut to 65535 below.
        for (; *p >= '0' && *p <= '9'; ++p)
            if (v < 65535) v = v * 10 + static_cast<uint64_t>(*p - '0');
        parts[count++] = v > 65535 ? 65535 : v;
        // Text between the digits and the next dot is skipped, so "1.2-beta.3" reads as 1, 2, 3.
        p = std::strchr(p, '.');
        if (p == nullptr) break;
        ++p;
    }
    if (parts[0] == 0) return 0;
    // Missing parts stay 0: "1.2.3" gives 0x0001000200030000.
    return parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
}

int str_ver_cmp(const char* a, const char* b) {
    // Texts without a valid number both become 0 and so compare as equal.
    const uint64_t x = str_ver_num(a), y = str_ver_num(b);
    return x > y ? 1 : (x == y ? 0 : -1);
}
