// The one-shot actions of "-s".
#include "opt/zeld/zeld_action.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libconf/ini/conf.h"
#include "liblog/log2.h"
#include "libnet/net_mcat.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_random.h"
#include "libpal/os/os_stdio.h"
#include "libpwd/pwd_users.h"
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

}  // namespace

int zeld_cred_text(char* out) {
    for (;;) {
        size_t n = 0;
        while (n < ZELD_CRED_LEN) {
            unsigned char bytes[32];
            if (os_random_bytes(bytes, sizeof bytes) != 0) {
                os_mem_wipe(out, ZELD_CRED_LEN + 1);
                return -1;
            }
            for (unsigned char b : bytes) {
                if (b >= CRED_BYTE_LIMIT || n == ZELD_CRED_LEN) continue;
                out[n++] = CRED_CHARS[b % CRED_NCHARS];
            }
            os_mem_wipe(bytes, sizeof bytes);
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

namespace {

constexpr size_t CONF_MAX_BYTES = 16u << 20;

std::string_view trim_view(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

// Sets "user" and "passwd" of the [zeld] section in the text of an INI file
// and leaves every other byte as it was: a line that sets one of them gets
// the new value after its "=", a missing key is added after the section's
// last setting, a missing section at the end. Lines end as the file's do.
std::string set_credentials(const std::string& text, const char* user, const char* pwd) {
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    struct line_info {
        size_t begin, end;  // end excludes the line ending
        size_t next;
    };
    std::vector<line_info> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t lf = text.find('\n', pos);
        size_t next = lf == std::string::npos ? text.size() : lf + 1;
        size_t end = lf == std::string::npos ? text.size() : lf;
        if (end > pos && text[end - 1] == '\r') end--;
        lines.push_back({pos, end, next});
        pos = next;
    }
    std::string out;
    out.reserve(text.size() + 64);
    bool in_zeld = false, seen_zeld = false, have_user = false, have_pwd = false;
    size_t insert_at = std::string::npos;  // offset in out after the section's last setting
    auto add_missing = [&](std::string& o, size_t at) {
        std::string add;
        if (at > 0 && o[at - 1] != '\n') add = eol;  // the last line had no ending
        if (!have_user) add += std::string("user=") + user + eol;
        if (!have_pwd) add += std::string("passwd=") + pwd + eol;
        o.insert(at, add);
        have_user = have_pwd = true;
    };
    for (const line_info& l : lines) {
        std::string_view line(text.data() + l.begin, l.end - l.begin);
        std::string_view t = trim_view(line);
        if (!t.empty() && t.front() == '[' && t.back() == ']') {
            if (in_zeld && insert_at != std::string::npos) add_missing(out, insert_at);
            in_zeld = trim_view(t.substr(1, t.size() - 2)) == "zeld";
            if (in_zeld && !seen_zeld) {
                seen_zeld = true;
                out.append(text, l.begin, l.next - l.begin);
                insert_at = out.size();
                continue;
            }
        } else if (in_zeld && !t.empty() && t.front() != ';' && t.front() != '#') {
            size_t eq = line.find('=');
            if (eq != std::string_view::npos) {
                std::string_view key = trim_view(line.substr(0, eq));
                const char* value = key == "user" ? user : key == "passwd" ? pwd : nullptr;
                if (value != nullptr) {
                    (key == "user" ? have_user : have_pwd) = true;
                    size_t keep = eq + 1;
                    while (keep < line.size() && (line[keep] == ' ' || line[keep] == '\t')) keep++;
                    out.append(line.substr(0, keep));
                    out += value;
                    out.append(text, l.end, l.next - l.end);
                    insert_at = out.size();
                    continue;
                }
            }
            out.append(text, l.begin, l.next - l.begin);
            insert_at = out.size();
            continue;
        }
        out.append(text, l.begin, l.next - l.begin);
    }
    if (in_zeld && insert_at != std::string::npos) add_missing(out, insert_at);
    if (!seen_zeld) {
        if (!out.empty() && out.back() != '\n') out += eol;
        out += "[zeld]" + eol;
        add_missing(out, out.size());
    }
    return out;
}

// Replaces the file at path (a symlink is followed to its target) with
// text: written to a new file beside it with the old file's owner and the
// old mode without any bit for others and without group write (0600, or
// 0640 for a file the service's group reads, as the installed unit runs as
// that account), synced and renamed over it, so that no reader ever sees a
// half-written file and the secret is never readable by others. 0 or -errno.
int replace_private(const char* path, const std::string& text) {
    char real[4096];
    int rc = os_file_realpath(path, real, sizeof real);
    if (rc != 0) return rc;
    os_file_stat st{};
    if ((rc = os_file_stat_path(real, &st)) != 0) return rc;
    if (!os_mode_is_reg(st.mode)) return -EINVAL;
    std::string tmp;
    os_file_guard fd;
    for (int i = 0; i < 16 && fd.get() < 0; i++) {
        unsigned char r[6];
        if (os_random_bytes(r, sizeof r) != 0) return -EIO;
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
        tmp = std::string(real) + suffix + ".tmp";
        rc = os_file_open(tmp.c_str(), OS_FILE_WRITE | OS_FILE_CREATE | OS_FILE_EXCL | OS_FILE_NOFOLLOW, 0600);
        if (rc >= 0) fd.reset(rc);
        else if (rc != -EEXIST) return rc;
    }
    if (fd.get() < 0) return -EEXIST;
    auto fail = [&](int e) {
        fd.reset();
        (void)os_file_unlink(tmp.c_str());
        return e;
    };
    // the owner stays; root may hand the file back, others keep their own
    (void)os_file_fchown(fd.get(), st.uid, st.gid);
    if ((rc = os_file_fchmod(fd.get(), st.mode & 0640)) != 0) return fail(rc);
    for (size_t done = 0; done < text.size();) {
        int64_t n = os_file_write(fd.get(), text.data() + done, text.size() - done);
        if (n <= 0) return fail(n < 0 ? static_cast<int>(n) : -EIO);
        done += static_cast<size_t>(n);
    }
    if ((rc = os_file_fsync(fd.get())) != 0) return fail(rc);
    fd.reset();
    if ((rc = os_file_rename(tmp.c_str(), real)) != 0) return fail(rc);
    return 0;
}

}  // namespace

int zeld_act_create_user_pwd(const char* ini_path) {
    // loaded first so that only a file the program can read is changed
    conf_ptr cf(ini_path ? conf_load(ini_path) : nullptr);
    if (!cf) {
        ZL_LOG(LOG2_ERR, "tag", "load [%s] error\n", ini_path ? ini_path : "");
        return 1;
    }
    std::string text;
    {
        os_file_guard fd(os_file_open(ini_path, OS_FILE_READ, 0));
        if (fd.get() < 0) {
            ZL_LOG(LOG2_ERR, "tag", "load [%s] error\n", ini_path);
            return 1;
        }
        char buf[8192];
        for (;;) {
            int64_t n = os_file_read(fd.get(), buf, sizeof buf);
            if (n < 0 || text.size() + static_cast<size_t>(n) > CONF_MAX_BYTES) {
                ZL_LOG(LOG2_ERR, "tag", "load [%s] error\n", ini_path);
                return 1;
            }
            if (n == 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    char user[ZELD_CRED_LEN + 1], pwd[ZELD_CRED_LEN + 1];
    int rc = 1;
    if (zeld_cred_text(user) != 0 || zeld_cred_text(pwd) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "random source failed\n");
    } else {
        std::string out = set_credentials(text, user, pwd);
        int e = replace_private(ini_path, out);
        if (e != 0) {
            char why[128];
            ZL_LOG(LOG2_ERR, "tag", "save [%s] error: %s\n", ini_path, os_file_own_error_str(e, why, sizeof why));
        } else {
            rc = 0;
        }
        os_mem_wipe(out.data(), out.size());
    }
    os_mem_wipe(text.data(), text.size());
    os_mem_wipe(user, sizeof user);
    os_mem_wipe(pwd, sizeof pwd);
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

// ---- accounts of the users file -------------------------------------------

namespace {

// Length of a generated account password (about 119 bits).
constexpr size_t USER_PW_LEN = 20;
// Longest password read from standard input (libxcrypt's limit is 512).
constexpr size_t USER_PW_MAX = 512;

// A text owner that wipes its bytes when it goes.
struct secret_text {
    std::string s;
    secret_text() = default;
    secret_text(const secret_text&) = delete;
    secret_text& operator=(const secret_text&) = delete;
    ~secret_text() { os_mem_wipe(s.data(), s.size()); }
};

// USER_PW_LEN characters drawn uniformly from digits and letters.
int make_password(std::string* out) {
    out->clear();
    while (out->size() < USER_PW_LEN) {
        unsigned char bytes[32];
        if (os_random_bytes(bytes, sizeof bytes) != 0) return -1;
        for (unsigned char b : bytes)
            if (b < CRED_BYTE_LIMIT && out->size() < USER_PW_LEN) out->push_back(CRED_CHARS[b % CRED_NCHARS]);
        os_mem_wipe(bytes, sizeof bytes);
    }
    return 0;
}

// The password of a new or changed account: the first line of standard
// input, or, when standard input is a terminal or gives an empty line, a
// generated one (*made set). 0, or 1 after logging why.
int password_in(secret_text* pw, bool* made) {
    *made = false;
    if (!os_stdin_is_tty()) {
        char buf[USER_PW_MAX + 2];
        size_t n = 0;
        int c = 0;
        while (n < sizeof buf && (c = std::fgetc(stdin)) != EOF && c != '\n') buf[n++] = static_cast<char>(c);
        if (n == sizeof buf) {
            os_mem_wipe(buf, sizeof buf);
            ZL_LOG(LOG2_ERR, "tag", "password on standard input longer than %u bytes\n",
                   static_cast<unsigned>(USER_PW_MAX));
            return 1;
        }
        if (n > 0 && buf[n - 1] == '\r') n--;
        pw->s.assign(buf, n);
        os_mem_wipe(buf, sizeof buf);
        if (pw->s.find('\0') != std::string::npos) {
            ZL_LOG(LOG2_ERR, "tag", "password on standard input holds a NUL byte\n");
            return 1;
        }
    }
    if (pw->s.empty()) {
        if (make_password(&pw->s) != 0) {
            ZL_LOG(LOG2_ERR, "tag", "random source failed\n");
            return 1;
        }
        *made = true;
    }
    return 0;
}

bool have_users_file(const char* users_file) {
    if (users_file != nullptr && *users_file != '\0') return true;
    ZL_LOG(LOG2_ERR, "tag", "no users file: set zeld:users_file in the configuration\n");
    return false;
}

// Adds (add) or re-keys an account with the password from password_in;
// a generated password is printed once, on standard output.
int user_set_password(const char* users_file, const char* name, bool add) {
    if (!have_users_file(users_file)) return 1;
    secret_text pw;
    bool made = false;
    if (password_in(&pw, &made) != 0) return 1;
    std::string why;
    const int rc = add ? pwd_users_file_add(users_file, name != nullptr ? name : "", pw.s.c_str(), &why)
                       : pwd_users_file_passwd(users_file, name != nullptr ? name : "", pw.s.c_str(), &why);
    if (rc != 0) {
        ZL_LOG(LOG2_ERR, "tag", "%s [%s]: %s\n", add ? "user_add" : "user_passwd", users_file, why.c_str());
        return 1;
    }
    if (made) {
        std::printf("%s\n", pw.s.c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int zeld_act_user_add(const char* users_file, const char* name) { return user_set_password(users_file, name, true); }

int zeld_act_user_passwd(const char* users_file, const char* name) {
    return user_set_password(users_file, name, false);
}

int zeld_act_user_del(const char* users_file, const char* name) {
    if (!have_users_file(users_file)) return 1;
    std::string why;
    if (pwd_users_file_del(users_file, name != nullptr ? name : "", &why) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "user_del [%s]: %s\n", users_file, why.c_str());
        return 1;
    }
    return 0;
}

int zeld_act_user_list(const char* users_file) {
    if (!have_users_file(users_file)) return 1;
    std::string why;
    pwd_users_ptr u = pwd_users_load(users_file, &why);
    if (u == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "user_list: %s\n", why.c_str());
        return 1;
    }
    for (const pwd_account& a : u->accounts) std::printf("%s\n", pwd_account_line(&a).c_str());
    std::fflush(stdout);
    return 0;
}
