// FTP settings record: library values, loading from the configuration file,
// the credential character rule and the settings dump.
#include "libftpd/ftpd_conf.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "libconf/ini/conf.h"
#include "liblog/log2.h"
#include "libpal/tframe/app_frame.h"

ftpd_conf_t ftpd_conf{};

const char FTPD_CRED_BAD_CHARS[] = ";/\\\"'?:@# ";
const char FTPD_PASSWD_MASK[] = "******";

namespace {

// Every owned text of the record, so that release and start values walk one
// list instead of naming each field again.
char** const k_texts[] = {
    &ftpd_conf.ver,           &ftpd_conf.name,          &ftpd_conf.ini_path,
    &ftpd_conf.ftp_server_addr, &ftpd_conf.ftps_server_addr, &ftpd_conf.ftps_key_file,
    &ftpd_conf.ftps_crt_file, &ftpd_conf.user,          &ftpd_conf.passwd,
    &ftpd_conf.root_dir,      &ftpd_conf.login_file,
};

void wipe_free(char** p) {
    if (*p == nullptr) return;
    // volatile stores so that the wipe is not dropped as a dead store
    volatile char* v = *p;
    for (size_t i = 0, n = std::strlen(*p); i < n; ++i) v[i] = 0;
    delete[] *p;
    *p = nullptr;
}

int32_t clamp_i32(long long v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int32_t size_i32(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                          : static_cast<int32_t>(v);
}

uint32_t size_u32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

// Seconds from the file to milliseconds, with a lower bound.
int32_t seconds_ms(int seconds, int32_t min_ms) {
    int32_t ms = clamp_i32(static_cast<long long>(seconds) * 1000);
    return ms < min_ms ? min_ms : ms;
}

}  // namespace

int ftpd_conf_str_set(char** dst, const char* src) {
    char* copy = nullptr;
    if (src != nullptr) {
        size_t n = std::strlen(src);
        copy = new (std::nothrow) char[n + 1];
        if (copy == nullptr) {
            ZL_LOG(LOG2_ERR, "tag", "size=%u malloc failed\n", static_cast<unsigned>(n + 1));
            wipe_free(dst);
            return -1;
        }
        std::memcpy(copy, src, n + 1);
    }
    wipe_free(dst);
    *dst = copy;
    return 0;
}

void ftpd_conf_exit() {
    for (char** p : k_texts) wipe_free(p);
}

void ftpd_conf_lib_init() {
    ftpd_conf_exit();
    ftpd_conf.ftp_server_port = 21;
    ftpd_conf.ftps_server_port = 0;
    ftpd_conf.readonly = 0;
    ftpd_conf.max_clients = 0;
    ftpd_conf.login_fail_count = 5;
    ftpd_conf.login_fail_wait_m = 15;
    ftpd_conf.read_timeout = 5000;
    ftpd_conf.idle_session_timeout = 600000;
    ftpd_conf.upload_max_rate = 0;
    ftpd_conf.download_max_rate = 0;
    ftpd_conf.passive_begin_port = 0;
    ftpd_conf.passive_end_port = 0;
    ftpd_conf.login_file_size = 0;
    ftpd_conf.ctrl_timeout = 2000;
    ftpd_conf.connect_timeout = 3000;
    ftpd_conf.accept_timeout = 3000;
    ftpd_conf.upload_bs = 2097152;
    ftpd_conf.download_bs = 2097152;
    ftpd_conf.file_mode = 0644;
}

void ftpd_conf_fill_start_values() {
    struct start_value {
        char** field;
        const char* value;
    };
    const start_value values[] = {
        {&ftpd_conf.ftp_server_addr, ""}, {&ftpd_conf.ftps_server_addr, ""},
        {&ftpd_conf.user, ""},            {&ftpd_conf.passwd, ""},
        {&ftpd_conf.login_file, ""},      {&ftpd_conf.ftps_key_file, "zeld.key"},
        {&ftpd_conf.ftps_crt_file, "zeld.crt"}, {&ftpd_conf.root_dir, "/"},
        // without a configuration file the greeting still names the program
        {&ftpd_conf.ver, g_app.app_ver != nullptr ? g_app.app_ver : "1.0.0.0"},
        {&ftpd_conf.name, g_app.app_name != nullptr ? g_app.app_name : "zeld"},
    };
    for (const start_value& v : values) {
        if (*v.field == nullptr) (void)ftpd_conf_str_set(v.field, v.value);
    }
}

int ftpd_cred_chars_ok(const char* text) {
    if (text == nullptr) return 1;
    return std::strpbrk(text, FTPD_CRED_BAD_CHARS) == nullptr ? 1 : 0;
}

int app_priv_conf_init(conf_ctx* conf, const char* path) {
    ftpd_conf.ftp_server_port = conf_get_int(conf, "zeld:ftp_server_port", 21);
    (void)ftpd_conf_str_set(&ftpd_conf.ftp_server_addr, conf_get_str(conf, "zeld:ftp_server_addr", ""));
    ftpd_conf.ftps_server_port = conf_get_int(conf, "zeld:ftps_server_port", 0);
    (void)ftpd_conf_str_set(&ftpd_conf.ftps_server_addr, conf_get_str(conf, "zeld:ftps_server_addr", ""));
    (void)ftpd_conf_str_set(&ftpd_conf.ftps_crt_file, conf_get_str(conf, "zeld:ftps_crt_file", "zeld.crt"));
    (void)ftpd_conf_str_set(&ftpd_conf.ftps_key_file, conf_get_str(conf, "zeld:ftps_key_file", "zeld.key"));

    (void)ftpd_conf_str_set(&ftpd_conf.user, conf_get_str(conf, "zeld:user", ""));
    if (!ftpd_cred_chars_ok(ftpd_conf.user)) {
        ZL_LOG(LOG2_CRIT, "tag", "User=[%s] is invalid, Cannot use [%s]\n", ftpd_conf.user, FTPD_CRED_BAD_CHARS);
    }
    (void)ftpd_conf_str_set(&ftpd_conf.passwd, conf_get_str(conf, "zeld:passwd", ""));
    if (!ftpd_cred_chars_ok(ftpd_conf.passwd)) {
        // the password itself never reaches a record: the mask stands in
        ZL_LOG(LOG2_CRIT, "tag", "passwd=[%s] is invalid, Cannot use [%s]\n", FTPD_PASSWD_MASK, FTPD_CRED_BAD_CHARS);
    }

    ftpd_conf.readonly = conf_get_int(conf, "zeld:readonly", 0);
    ftpd_conf.max_clients = conf_get_int(conf, "zeld:max_clients", 0);
    ftpd_conf.read_timeout = seconds_ms(conf_get_int(conf, "zeld:read_timeout", 5), 3000);
    ftpd_conf.idle_session_timeout = seconds_ms(conf_get_int(conf, "zeld:idle_session_timeout", 600), 15000);
    ftpd_conf.download_bs = size_i32(conf_get_size(conf, "zeld:bs", 2097152));
    if (ftpd_conf.download_bs < 4096) ftpd_conf.download_bs = 4096;
    ftpd_conf.upload_bs = ftpd_conf.download_bs;
    ftpd_conf.upload_max_rate = size_u32(conf_get_size(conf, "zeld:upload_max_rate", 0));
    ftpd_conf.download_max_rate = size_u32(conf_get_size(conf, "zeld:download_max_rate", 0));
    ftpd_conf.passive_begin_port = conf_get_int(conf, "zeld:passive_begin_port", 0);
    ftpd_conf.passive_end_port = conf_get_int(conf, "zeld:passive_end_port", 0);

    ftpd_conf.login_fail_count = conf_get_int(conf, "login:login_fail_count", 5);
    if (ftpd_conf.login_fail_count < 0) ftpd_conf.login_fail_count = 0;
    ftpd_conf.login_fail_wait_m = conf_get_int(conf, "login:login_fail_wait_m", 15);
    if (ftpd_conf.login_fail_wait_m < 1) ftpd_conf.login_fail_wait_m = 1;
    (void)ftpd_conf_str_set(&ftpd_conf.login_file, conf_get_str(conf, "login:login_file", ""));
    ftpd_conf.login_file_size = size_i32(conf_get_size(conf, "login:login_file_size", 2097152));

    (void)ftpd_conf_str_set(&ftpd_conf.ini_path, path);
    (void)ftpd_conf_str_set(&ftpd_conf.ver, g_app.app_ver != nullptr ? g_app.app_ver : "1.0.0.0");
    (void)ftpd_conf_str_set(&ftpd_conf.name, g_app.app_name != nullptr ? g_app.app_name : "zeld");
    return 0;
}

char* ftpd_conf_dump() {
    std::string out;
    const ftpd_conf_t& c = ftpd_conf;
    app_conf_dump_int(out, "ftp_server_port", c.ftp_server_port);
    app_conf_dump_str(out, "ftp_server_addr", c.ftp_server_addr);
    app_conf_dump_int(out, "ftps_server_port", c.ftps_server_port);
    app_conf_dump_str(out, "ftps_server_addr", c.ftps_server_addr);
    app_conf_dump_str(out, "ftps_key_file", c.ftps_key_file);
    app_conf_dump_str(out, "ftps_crt_file", c.ftps_crt_file);
    app_conf_dump_str(out, "ftpd_login_user", c.user);
    app_conf_dump_str(out, "ftpd_login_passwd", (c.passwd != nullptr && c.passwd[0] != 0) ? FTPD_PASSWD_MASK : "");
    app_conf_dump_int(out, "ftpd_file_readonly", c.readonly);
    app_conf_dump_int(out, "ftpd_read_bs", c.download_bs);
    app_conf_dump_int(out, "ftpd_max_clients", c.max_clients);
    app_conf_dump_int(out, "ftpd_read_timeout", c.read_timeout);
    app_conf_dump_int(out, "ftpd_idle_session_timeout", c.idle_session_timeout);
    app_conf_dump_int(out, "ftpd_upload_max_rate", c.upload_max_rate);
    app_conf_dump_int(out, "ftpd_download_max_rate", c.download_max_rate);
    app_conf_dump_int(out, "ftpd_passive_begin_port", c.passive_begin_port);
    app_conf_dump_int(out, "ftpd_passive_end_port", c.passive_end_port);
    app_conf_dump_int(out, "http_server_port", g_app.http_server_port);
    app_conf_dump_str(out, "http_server_addr", g_app.http_server_addr);
    app_conf_dump_int(out, "debug_server_port", g_app.shell_server_port);
    app_conf_dump_str(out, "debug_server_addr", g_app.shell_server_addr);
    app_conf_dump_str(out, "panic_dump_dir", g_app.panic_dump_dir);
    app_conf_dump_str(out, "ftpd_login_file", c.login_file);
    app_conf_dump_int(out, "ftpd_login_file_size", c.login_file_size);
    app_conf_dump_int(out, "ftpd_login_fail_count", c.login_fail_count);
    app_conf_dump_int(out, "ftpd_login_fail_wait_m", c.login_fail_wait_m);
    return app_text_dup(out);
}
