// The one-shot actions of "-s".
#include "opt/zeld/zeld_action.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libconf/ini/conf.h"
#include "liblog/log2.h"
#include "libnet/net_mcat.h"
#include "libpal/os/os_random.h"
#include "libupdate/update.h"

namespace {

// Each action does its job through library calls and turns the outcome into a process exit status.
// The actions share no state: a configuration context lives inside one call, held by a smart
// pointer that closes it on return. The random text generator feeds just the credential action,
// and its secrets stay in stack buffers that are overwritten before the action returns.
constexpr char CRED_CHARS[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr unsigned CRED_NCHARS = sizeof CRED_CHARS - 1;  // 62
// Bytes at or above this are drawn again, so that every character is equally
// likely (248 = 4 * 62).
constexpr unsigned CRED_BYTE_LIMIT = 256 - 256 % CRED_NCHARS;
constexpr int DOWNLOAD_TIMEOUT_MS = 3000;
constexpr int UPDATE_TIMEOUT_MS = 2000;
constexpr size_t UPDATE_VER_SIZE = 32;

// The smart pointer does not call this for null, so a failed load closes nothing.
struct conf_closer {
    void operator()(conf_ctx* cf) const { conf_close(cf); }
};
using conf_ptr = std::unique_ptr<conf_ctx, conf_closer>;

// Overwrites a secret before its memory is given back.
void wipe(char* p, size_t n) {
    // Writes through a volatile pointer cannot be dropped as dead stores, although the buffer is
    // not read again.
    volatile char* v = p;
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

int zeld_cred_text(char* out) {
    // A text lacking a class is thrown away whole, as with "abc12345", which has no upper-case
    // letter. Patching one character instead would make some texts likelier than others.
    for (;;) {
        size_t n = 0;
        while (n < ZELD_CRED_LEN) {
            unsigned char bytes[32];
            if (os_random_bytes(bytes, sizeof bytes) != 0) {
                // Covers the final zero byte too, so a failure leaves an empty string and no
                // partial text.
                wipe(out, ZELD_CRED_LEN + 1);
                return -1;
            }
            for (unsigned char b : bytes) {
                // Byte 247 still maps to index 61, 'Z'; 248 is skipped, as are surplus bytes once
                // the text is full.
                if (b >= CRED_BYTE_LIMIT || n == ZELD_CRED_LEN) continue;
                out[n++] = CRED_CHARS[b % CRED_NCHARS];
            }
            wipe(reinterpret_cast<char*>(bytes), sizeof bytes);
        }
        out[ZELD_CRED_LEN] = '\0';
        bool digit = false, lower = false, upper = false;
        for (size_t i = 0; i < ZELD_CRED_LEN; ++i) {
            const char c = out[i];
            digit |= c >= '0' && c <= '9';
            lower |= c >= 'a' && c <= 'z';
            upper |= c >= 'A' && c <= 'Z';
        }
        if (digit && lower && upper) return 0;
    }
}

int zeld_act_create_user_pwd(const char* ini_path) {
    conf_ptr cf(ini_path ? conf_load(ini_path) : nullptr);
    if (!cf) {
        ZL_LOG(LOG2_ERR, "tag", "load [%s] error\n", ini_path ? ini_path : "");
        return 1;
    }
    char user[ZELD_CRED_LEN + 1], pwd[ZELD_CRED_LEN + 1];
    int rc = 1;
    // The file is saved only after both values are set. A failure falls through to the wipes
    // below.
    if (zeld_cred_text(user) != 0 || zeld_cred_text(pwd) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "random source failed\n");
    } else if (conf_set_str(cf.get(), "zeld:user", user) != 0 || conf_set_str(cf.get(), "zeld:passwd", pwd) != 0 ||
               conf_save(cf.get()) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "save [%s] error\n", ini_path);
    } else {
        rc = 0;
    }
    wipe(user, sizeof user);
    wipe(pwd, sizeof pwd);
    return rc;
}

int zeld_act_download(const char* url, const char* path) {
    http_meter meter{};
    return http_get_file(url, path, DOWNLOAD_TIMEOUT_MS, &meter) == 0 ? 0 : 1;
}

int zeld_act_conf_carry(const char* new_wconf, const char* old_rconf) {
    return conf_copy_values(new_wconf, old_rconf) == 0 ? 0 : 1;
}

int zeld_act_update_check(const char* url, int stability_minute, const char* own_ver) {
    char ver[UPDATE_VER_SIZE];
    // The upper bound keeps the conversion to seconds within int: INT_MAX / 60 is 35791394, and
    // times 60 gives 2147483640.
    const int minutes = stability_minute < 0 ? 0 : (stability_minute > INT_MAX / 60 ? INT_MAX / 60 : stability_minute);
    if (update_get_new_ver(url, UPDATE_TIMEOUT_MS, minutes * 60, ver, sizeof ver) != 0) return 1;
    // Status 1 already means failure, so a newer version needs its own value.
    return str_ver_cmp(ver, own_ver) > 0 ? 2 : 0;
}

int zeld_act_conf_get_key(const char* conf_file, const char* key) {
    conf_ptr cf(conf_file ? conf_load(conf_file) : nullptr);
    if (!cf) {
        ZL_LOG(LOG2_ERR, "tag", "load [%s] error\n", conf_file ? conf_file : "");
        return 1;
    }
    const char* v = conf_get_str(cf.get(), key, "");
    std::printf("%s\n", v ? v : "");
    std::fflush(stdout);
    return 0;
}

int zeld_act_ver_cmp(const char* a, const char* b) { return str_ver_cmp(a, b) > 0 ? 1 : 0; }
