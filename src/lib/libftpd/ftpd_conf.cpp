// FTP settings record: library values, loading from the configuration file,
// the credential character rule and the settings dump.
#include "libftpd/ftpd_conf.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "libconf/ini/conf.h"
#include "libftpd/ftpd_pasv_addr.h"
#include "libftpd/ftpd_proxy.h"
#include "liblog/log2.h"
#include "libpal/env/os_mem.h"
#include "libpal/string/str_util.h"
#include "libpal/tframe/app_frame.h"
#include "libssl/ssl.h"

ftpd_conf_t ftpd_conf{};

const char FTPD_CRED_BAD_CHARS[] = ";/\\\"'?:@# ";
const char FTPD_PASSWD_MASK[] = "******";

namespace {

// How a setting is stored and read.
enum class conf_kind {
    i32,       // int32_t, a plain number in the file
    seconds,   // int32_t milliseconds, seconds in the file
    size32,    // int32_t bytes, a size with unit in the file (cut to INT32_MAX)
    rate,      // uint32_t bytes per second, a size with unit in the file
    text,      // owned char*
    secret,    // owned char*, masked in the dump and wiped when freed
    app_int,   // int of the application record (dump only)
    app_text,  // char* of the application record (dump only)
};

constexpr long long kNoMin = std::numeric_limits<long long>::min();

// One setting: the INI key the loader reads (null: not in the file), the
// field, the library value (stored units; texts stay none until start), the
// default of the file (file units; texts: also the start value), the lowest
// stored value the loader keeps, and the name in the dump (null: not shown).
struct conf_row {
    const char* key;
    void* field;
    conf_kind kind;
    long long lib;
    long long file_def;
    const char* text_def;
    long long min;
    const char* dump;
};

// The settings in the dump's order; settings outside the dump follow.
const conf_row k_rows[] = {
    {"zeld:ftp_server_port", &ftpd_conf.ftp_server_port, conf_kind::i32, 21, 21, nullptr, kNoMin, "ftp_server_port"},
    {"zeld:ftp_server_addr", &ftpd_conf.ftp_server_addr, conf_kind::text, 0, 0, "", kNoMin, "ftp_server_addr"},
    {"zeld:ftps_server_port", &ftpd_conf.ftps_server_port, conf_kind::i32, 0, 0, nullptr, kNoMin, "ftps_server_port"},
    {"zeld:ftps_server_addr", &ftpd_conf.ftps_server_addr, conf_kind::text, 0, 0, "", kNoMin, "ftps_server_addr"},
    {"zeld:ftps_key_file", &ftpd_conf.ftps_key_file, conf_kind::text, 0, 0, "zeld.key", kNoMin, "ftps_key_file"},
    {"zeld:ftps_crt_file", &ftpd_conf.ftps_crt_file, conf_kind::text, 0, 0, "zeld.crt", kNoMin, "ftps_crt_file"},
    {"zeld:ftps_explicit", &ftpd_conf.ftps_explicit, conf_kind::i32, 0, 0, nullptr, kNoMin, "ftps_explicit"},
    {"zeld:ftps_required", &ftpd_conf.ftps_required, conf_kind::i32, 0, 0, nullptr, kNoMin, "ftps_required"},
    {"zeld:ftps_data_required", &ftpd_conf.ftps_data_required, conf_kind::i32, 0, 0, nullptr, kNoMin,
     "ftps_data_required"},
    {"zeld:tls_session_reuse", &ftpd_conf.tls_session_reuse, conf_kind::text, 0, 0, "prefer", kNoMin,
     "tls_session_reuse"},
    {"zeld:tls_min_version", &ftpd_conf.tls_min_version, conf_kind::text, 0, 0, "1.2", kNoMin, "tls_min_version"},
    {"zeld:tls_ciphers", &ftpd_conf.tls_ciphers, conf_kind::text, 0, 0, "", kNoMin, "tls_ciphers"},
    {"zeld:tls_ciphersuites", &ftpd_conf.tls_ciphersuites, conf_kind::text, 0, 0, "", kNoMin, "tls_ciphersuites"},
    {"zeld:user", &ftpd_conf.user, conf_kind::text, 0, 0, "", kNoMin, "ftpd_login_user"},
    {"zeld:passwd", &ftpd_conf.passwd, conf_kind::secret, 0, 0, "", kNoMin, "ftpd_login_passwd"},
    {"zeld:readonly", &ftpd_conf.readonly, conf_kind::i32, 0, 0, nullptr, kNoMin, "ftpd_file_readonly"},
    {"zeld:bs", &ftpd_conf.download_bs, conf_kind::size32, 2097152, 2097152, nullptr, 4096, "ftpd_read_bs"},
    {"zeld:max_clients", &ftpd_conf.max_clients, conf_kind::i32, 0, 0, nullptr, kNoMin, "ftpd_max_clients"},
    {"zeld:read_timeout", &ftpd_conf.read_timeout, conf_kind::seconds, 5000, 5, nullptr, 3000, "ftpd_read_timeout"},
    {"zeld:idle_session_timeout", &ftpd_conf.idle_session_timeout, conf_kind::seconds, 600000, 600, nullptr, 15000,
     "ftpd_idle_session_timeout"},
    {"zeld:upload_max_rate", &ftpd_conf.upload_max_rate, conf_kind::rate, 0, 0, nullptr, kNoMin,
     "ftpd_upload_max_rate"},
    {"zeld:download_max_rate", &ftpd_conf.download_max_rate, conf_kind::rate, 0, 0, nullptr, kNoMin,
     "ftpd_download_max_rate"},
    {"zeld:passive_begin_port", &ftpd_conf.passive_begin_port, conf_kind::i32, 0, 0, nullptr, kNoMin,
     "ftpd_passive_begin_port"},
    {"zeld:passive_end_port", &ftpd_conf.passive_end_port, conf_kind::i32, 0, 0, nullptr, kNoMin,
     "ftpd_passive_end_port"},
    {nullptr, &g_app.http_server_port, conf_kind::app_int, 0, 0, nullptr, kNoMin, "http_server_port"},
    {nullptr, &g_app.http_server_addr, conf_kind::app_text, 0, 0, nullptr, kNoMin, "http_server_addr"},
    {nullptr, &g_app.shell_server_port, conf_kind::app_int, 0, 0, nullptr, kNoMin, "debug_server_port"},
    {nullptr, &g_app.shell_server_addr, conf_kind::app_text, 0, 0, nullptr, kNoMin, "debug_server_addr"},
    {nullptr, &g_app.panic_dump_dir, conf_kind::app_text, 0, 0, nullptr, kNoMin, "panic_dump_dir"},
    {"login:login_file", &ftpd_conf.login_file, conf_kind::text, 0, 0, "", kNoMin, "ftpd_login_file"},
    {"login:login_file_size", &ftpd_conf.login_file_size, conf_kind::size32, 0, 2097152, nullptr, kNoMin,
     "ftpd_login_file_size"},
    {"login:login_fail_count", &ftpd_conf.login_fail_count, conf_kind::i32, 5, 5, nullptr, 0, "ftpd_login_fail_count"},
    {"login:login_fail_wait_m", &ftpd_conf.login_fail_wait_m, conf_kind::i32, 15, 15, nullptr, 1,
     "ftpd_login_fail_wait_m"},
    // additions to the FTP service, after its original settings
    {"zeld:passive_address", &ftpd_conf.passive_address, conf_kind::text, 0, 0, "", kNoMin, "ftpd_passive_address"},
    {"zeld:root_dir", &ftpd_conf.root_dir, conf_kind::text, 0, 0, "/", kNoMin, "ftpd_root_dir"},
    // anonymous sessions change nothing unless anon_readonly=0 is written
    {"zeld:anon_readonly", &ftpd_conf.anon_readonly, conf_kind::i32, 1, 1, nullptr, kNoMin, "ftpd_anon_readonly"},
    {"zeld:max_per_ip", &ftpd_conf.max_per_ip, conf_kind::i32, 0, 0, nullptr, 0, "ftpd_max_per_ip"},
    {"zeld:local_data_congestion", &ftpd_conf.local_data_congestion, conf_kind::text, 0, 0, "reno", kNoMin,
     "ftpd_local_data_congestion"},
    {"zeld:command_spin_us", &ftpd_conf.command_spin_us, conf_kind::i32, 100, 100, nullptr, 0,
     "ftpd_command_spin_us"},
    {"zeld:login_timeout", &ftpd_conf.login_timeout, conf_kind::seconds, 60000, 60, nullptr, 0, "ftpd_login_timeout"},
    // creation mask of uploads and new directories, octal text (ftpd_umask_value)
    {"zeld:umask", &ftpd_conf.umask, conf_kind::text, 0, 0, "022", kNoMin, "ftpd_umask"},
    // the account the service serves as once it has opened its listeners
    // and files (libapp); "" keeps the account it was started with
    {"zeld:run_as_user", &ftpd_conf.run_as_user, conf_kind::text, 0, 0, "", kNoMin, "run_as_user"},
    {"zeld:run_as_group", &ftpd_conf.run_as_group, conf_kind::text, 0, 0, "", kNoMin, "run_as_group"},
    // the users file (one section per account) beside the one account of
    // "zeld:user"; "" none
    {"zeld:users_file", &ftpd_conf.users_file, conf_kind::text, 0, 0, "", kNoMin, "ftpd_users_file"},
    // a folder under the anonymous root where anonymous sessions may put new
    // files; "" none
    {"zeld:anon_upload_dir", &ftpd_conf.anon_upload_dir, conf_kind::text, 0, 0, "", kNoMin, "ftpd_anon_upload_dir"},
    // the file that holds the serving process's number once the start
    // succeeded (libapp), for init systems; "" none
    {"zeld:pid_file", &ftpd_conf.pid_file, conf_kind::text, 0, 0, "", kNoMin, "pid_file"},
    // the transfer log (xferlog format); "" none
    {"log:xferlog_file", &ftpd_conf.xferlog_file, conf_kind::text, 0, 0, "", kNoMin, "ftpd_xferlog_file"},
    // a program run after every complete upload, and its time-out
    {"zeld:upload_hook", &ftpd_conf.upload_hook, conf_kind::text, 0, 0, "", kNoMin, "ftpd_upload_hook"},
    {"zeld:upload_hook_timeout", &ftpd_conf.upload_hook_timeout, conf_kind::seconds, 60000, 60, nullptr, 1000,
     "ftpd_upload_hook_timeout"},
    // the balancer's health check (ftpd_health.h): its port (0 none) and address
    {"zeld:health_port", &ftpd_conf.health_port, conf_kind::i32, 0, 0, nullptr, kNoMin, "ftpd_health_port"},
    {"zeld:health_addr", &ftpd_conf.health_addr, conf_kind::text, 0, 0, "", kNoMin, "ftpd_health_addr"},
    // how long a stop lets the running transfers finish (0: they are ended at once)
    {"zeld:drain_time", &ftpd_conf.drain_time, conf_kind::seconds, 0, 0, nullptr, kNoMin, "ftpd_drain_time"},
    // the PROXY header of balancers in front of the listeners (ftpd_proxy.h)
    {"zeld:proxy_protocol", &ftpd_conf.proxy_protocol, conf_kind::text, 0, 0, "off", kNoMin, "ftpd_proxy_protocol"},
    {"zeld:proxy_trusted", &ftpd_conf.proxy_trusted, conf_kind::text, 0, 0, "", kNoMin, "ftpd_proxy_trusted"},
    // not in the file: library values only
    {nullptr, &ftpd_conf.upload_bs, conf_kind::size32, 2097152, 0, nullptr, kNoMin, nullptr},
    {nullptr, &ftpd_conf.ctrl_timeout, conf_kind::i32, 2000, 0, nullptr, kNoMin, nullptr},
    {nullptr, &ftpd_conf.connect_timeout, conf_kind::i32, 3000, 0, nullptr, kNoMin, nullptr},
    {nullptr, &ftpd_conf.accept_timeout, conf_kind::i32, 3000, 0, nullptr, kNoMin, nullptr},
    {nullptr, &ftpd_conf.file_mode, conf_kind::i32, 0644, 0, nullptr, kNoMin, nullptr},
    // texts that come from the program, not from the file
    {nullptr, &ftpd_conf.ver, conf_kind::text, 0, 0, nullptr, kNoMin, nullptr},
    {nullptr, &ftpd_conf.name, conf_kind::text, 0, 0, nullptr, kNoMin, nullptr},
    {nullptr, &ftpd_conf.ini_path, conf_kind::text, 0, 0, nullptr, kNoMin, nullptr},
};

bool is_text(conf_kind k) { return k == conf_kind::text || k == conf_kind::secret; }
bool is_app(conf_kind k) { return k == conf_kind::app_int || k == conf_kind::app_text; }
char** text_of(const conf_row& r) { return static_cast<char**>(r.field); }

// Every text is wiped before it goes: some of them are secrets.
void wipe_text(char* p) {
    if (p != nullptr) os_mem_wipe(p, std::strlen(p));
}

void wipe_free(char** p) {
    wipe_text(*p);
    delete[] * p;
    *p = nullptr;
}

int32_t clamp_i32(long long v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Stores a number in the row's field, raised to the row's lowest value.
void store_number(const conf_row& r, long long v) {
    if (v < r.min) v = r.min;
    if (r.kind == conf_kind::rate)
        *static_cast<uint32_t*>(r.field) =
            v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
    else
        *static_cast<int32_t*>(r.field) = clamp_i32(v);
}

long long size_ll(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<long long>::max()) ? std::numeric_limits<long long>::max()
                                                                            : static_cast<long long>(v);
}

// What the file may say for a number, in file units (seconds, bytes). Values
// below a row's lowest stored value are still raised to it after the check
// (read_timeout=1 gives 3000 ms). A numeric row without an entry here takes
// 0 to the largest value its field holds.
struct conf_range {
    const char* key;
    long long lo;
    long long hi;
};

const conf_range k_ranges[] = {
    {"zeld:ftp_server_port", 0, 65535},   // below 2: no plain listener
    {"zeld:ftps_server_port", 0, 65535},  // below 2: no implicit-TLS listener
    {"zeld:ftps_explicit", 0, 1},
    {"zeld:ftps_required", 0, 1},
    {"zeld:ftps_data_required", 0, 1},
    {"zeld:readonly", 0, 1},
    {"zeld:anon_readonly", 0, 1},
    {"zeld:bs", 0, 64LL << 20},  // below 4096 raised to 4096; one buffer per session
    {"zeld:max_clients", 0, 100000},
    {"zeld:max_per_ip", 0, 100000},
    {"zeld:read_timeout", 0, 86400},            // below 3 s raised to 3 s
    {"zeld:idle_session_timeout", 0, 604800},   // below 15 s raised to 15 s
    {"zeld:login_timeout", 0, 86400},
    {"zeld:upload_max_rate", 0, 4294967295LL},  // bytes per second; 0 no limit
    {"zeld:download_max_rate", 0, 4294967295LL},
    {"zeld:passive_begin_port", 0, 65535},
    {"zeld:passive_end_port", 0, 65535},
    {"zeld:command_spin_us", 0, 1000},  // the session watches at most 1000 us
    {"login:login_file_size", 0, 1LL << 30},
    {"login:login_fail_count", 0, 10000},  // 0: no lock-out
    {"login:login_fail_wait_m", 0, 525600},  // minutes, a year; 0 raised to 1
    {"zeld:upload_hook_timeout", 1, 86400},
    {"zeld:health_port", 0, 65535},  // 0: no health check
    {"zeld:drain_time", 0, 3600},
};

bool is_number(conf_kind k) {
    return k == conf_kind::i32 || k == conf_kind::seconds || k == conf_kind::size32 || k == conf_kind::rate;
}

// The accepted range of a numeric row, in file units.
void range_of(const conf_row& r, long long* lo, long long* hi) {
    for (const conf_range& g : k_ranges) {
        if (std::strcmp(g.key, r.key) == 0) {
            *lo = g.lo;
            *hi = g.hi;
            return;
        }
    }
    *lo = 0;
    switch (r.kind) {
    case conf_kind::seconds: *hi = std::numeric_limits<int32_t>::max() / 1000; break;
    case conf_kind::rate: *hi = std::numeric_limits<uint32_t>::max(); break;
    default: *hi = std::numeric_limits<int32_t>::max(); break;
    }
}

const char* unit_of(conf_kind k) {
    switch (k) {
    case conf_kind::seconds: return " seconds";
    case conf_kind::size32: return " bytes";
    case conf_kind::rate: return " bytes per second";
    default: return "";
    }
}

// Reads one row from the file (rows without a key are left alone). A number
// that cannot be read or lies outside its range is logged with the key, the
// value, where it stands and the accepted range; false then (the field keeps
// its value). An empty number means what it always meant: 0, then raised to
// the row's lowest value.
bool load_row(const conf_row& r, conf_ctx* conf, const char* path) {
    if (r.key == nullptr) return true;
    if (is_text(r.kind)) {
        (void)ftpd_conf_str_set(text_of(r), conf_get_str(conf, r.key, r.text_def));
        return true;
    }
    if (!is_number(r.kind)) return true;
    const char* text = conf_get_str(conf, r.key, nullptr);
    long long v = r.file_def;
    if (text != nullptr && std::strcmp(text, "NOT_FOUND") != 0) {
        bool size = r.kind == conf_kind::size32 || r.kind == conf_kind::rate;
        bool ok = true;
        const char* why = "not a number";
        if (text[0] == '\0') {
            v = 0;
        } else if (size) {
            uint64_t u = 0;
            ok = conf_parse_size_strict(text, &u);
            why = "not a size";
            v = size_ll(u);
        } else {
            ok = conf_parse_int_strict(text, &v);
        }
        long long lo, hi;
        range_of(r, &lo, &hi);
        if (ok && text[0] != '\0' && (v < lo || v > hi)) {
            ok = false;
            why = "out of range";
        }
        if (!ok) {
            std::string sec(r.key, std::strchr(r.key, ':') - r.key);
            ZL_LOG(LOG2_ERR, "tag", "%s=[%s] is invalid (%s line %d): %s, accepted %lld to %lld%s%s\n", r.key, text,
                   path != nullptr ? path : "", conf_line(conf, sec.c_str(), std::strchr(r.key, ':') + 1), why, lo, hi,
                   unit_of(r.kind), size ? " (units such as 64K or 2M allowed)" : "");
            return false;
        }
    }
    store_number(r, r.kind == conf_kind::seconds ? v * 1000 : v);
    return true;
}

// Ranges made of two keys. false after logging when one is turned round.
bool check_pairs(const char* path) {
    const int32_t b = ftpd_conf.passive_begin_port, e = ftpd_conf.passive_end_port;
    if ((b == 0 && e == 0) || (b != 0 && e != 0 && b <= e)) return true;
    ZL_LOG(LOG2_ERR, "tag",
           "zeld:passive_begin_port=[%d] and zeld:passive_end_port=[%d] are invalid (%s): the passive range needs "
           "begin <= end, both from 1 to 65535 (or both 0: any port)\n",
           b, e, path != nullptr ? path : "");
    return false;
}

void dump_row(std::string& out, const conf_row& r) {
    switch (r.kind) {
    case conf_kind::text:
    case conf_kind::app_text: app_conf_dump_str(out, r.dump, *text_of(r)); break;
    case conf_kind::secret: {
        const char* v = *text_of(r);
        app_conf_dump_str(out, r.dump, v != nullptr && v[0] != 0 ? FTPD_PASSWD_MASK : "");
        break;
    }
    case conf_kind::rate: app_conf_dump_int(out, r.dump, *static_cast<uint32_t*>(r.field)); break;
    case conf_kind::app_int: app_conf_dump_int(out, r.dump, *static_cast<int*>(r.field)); break;
    default: app_conf_dump_int(out, r.dump, *static_cast<int32_t*>(r.field)); break;
    }
}

}  // namespace

int ftpd_conf_str_set(char** dst, const char* src) {
    wipe_text(*dst);
    return app_str_set(dst, src);
}

void ftpd_conf_exit() {
    for (const conf_row& r : k_rows)
        if (is_text(r.kind)) wipe_free(text_of(r));
}

void ftpd_conf_lib_init() {
    ftpd_conf_exit();
    for (const conf_row& r : k_rows)
        if (!is_text(r.kind) && !is_app(r.kind)) store_number(r, r.lib);
}

void ftpd_conf_fill_start_values() {
    for (const conf_row& r : k_rows)
        if (is_text(r.kind) && *text_of(r) == nullptr && r.text_def != nullptr)
            (void)ftpd_conf_str_set(text_of(r), r.text_def);
    // without a configuration file the greeting still names the program
    if (ftpd_conf.ver == nullptr) (void)ftpd_conf_str_set(&ftpd_conf.ver, g_app.app_ver ? g_app.app_ver : "1.0.0.0");
    if (ftpd_conf.name == nullptr) (void)ftpd_conf_str_set(&ftpd_conf.name, g_app.app_name ? g_app.app_name : "zeld");
}

int ftpd_tls_reuse_mode(const char* text) {
    if (text == nullptr || *text == '\0' || strcasecmp(text, "prefer") == 0) return FTPD_TLS_REUSE_PREFER;
    if (strcasecmp(text, "off") == 0) return FTPD_TLS_REUSE_OFF;
    if (strcasecmp(text, "require") == 0) return FTPD_TLS_REUSE_REQUIRE;
    return -1;
}

int ftpd_tls_min_version(const char* text) {
    if (text == nullptr || *text == '\0') return SSL_TLS12;
    return ssl_version_parse(text);
}

int ftpd_tls_srv_opts(ssl_srv_opts* out) {
    int version = ftpd_tls_min_version(ftpd_conf.tls_min_version);
    if (version < 0) {
        ZL_LOG(LOG2_ERR, "tag", "tls_min_version=[%s] is invalid: 1.2 or 1.3", ftpd_conf.tls_min_version);
        return -1;
    }
    out->min_version = version;
    out->ciphers = ftpd_conf.tls_ciphers;
    out->ciphersuites = ftpd_conf.tls_ciphersuites;
    return 0;
}

int ftpd_umask_value(const char* text) {
    if (text == nullptr || *text == '\0') return 022;
    long v = 0;
    size_t n = 0;
    for (; text[n] != '\0'; n++) {
        if (text[n] < '0' || text[n] > '7' || n >= 4) return -1;
        v = v * 8 + (text[n] - '0');
    }
    return v <= 0777 ? static_cast<int>(v) : -1;
}

int ftpd_root_confined() {
    const char* r = ftpd_conf.root_dir;
    if (r == nullptr) return 0;
    for (; *r; r++)
        if (*r != '/') return 1;
    return 0;
}

int ftpd_cred_chars_ok(const char* text) {
    if (text == nullptr) return 1;
    return std::strpbrk(text, FTPD_CRED_BAD_CHARS) == nullptr ? 1 : 0;
}

int app_priv_conf_init(conf_ctx* conf, const char* path) {
    // every row is read, so that one start names every mistake
    bool ok = true;
    for (const conf_row& r : k_rows) ok &= load_row(r, conf, path);
    if (ok) ok = check_pairs(path);
    if (ftpd_umask_value(ftpd_conf.umask) < 0) {
        ZL_LOG(LOG2_ERR, "tag", "umask=[%s] is invalid (%s line %d): an octal mask from 000 to 777\n", ftpd_conf.umask,
               path != nullptr ? path : "", conf_line(conf, "zeld", "umask"));
        ok = false;
    }
    std::vector<ftp_pasv_entry> pasv;
    std::string pasv_why;
    if (!ftp_pasv_addr_parse(ftpd_conf.passive_address != nullptr ? ftpd_conf.passive_address : "", &pasv,
                             &pasv_why)) {
        ZL_LOG(LOG2_ERR, "tag", "zeld:passive_address=[%s] is invalid (%s line %d): %s\n", ftpd_conf.passive_address,
               path != nullptr ? path : "", conf_line(conf, "zeld", "passive_address"), pasv_why.c_str());
        ok = false;
    }
    std::string proxy_why;
    if (int bad = ftp_proxy_conf_check(ftpd_conf.proxy_protocol, ftpd_conf.proxy_trusted, &proxy_why); bad != 0) {
        const char* key = bad == FTP_PROXY_BAD_PROTOCOL ? "proxy_protocol" : "proxy_trusted";
        const char* v = bad == FTP_PROXY_BAD_PROTOCOL ? ftpd_conf.proxy_protocol : ftpd_conf.proxy_trusted;
        ZL_LOG(LOG2_ERR, "tag", "%s=[%s] is invalid (%s line %d): %s\n", key, str_escape(v != nullptr ? v : "").c_str(),
               path != nullptr ? path : "", conf_line(conf, "zeld", key), proxy_why.c_str());
        ok = false;
    }
    if (!ftpd_cred_chars_ok(ftpd_conf.user)) {
        ZL_LOG(LOG2_CRIT, "tag", "User=[%s] is invalid, Cannot use [%s]\n", ftpd_conf.user, FTPD_CRED_BAD_CHARS);
    }
    if (!ftpd_cred_chars_ok(ftpd_conf.passwd)) {
        // the password itself never reaches a record: the mask stands in
        ZL_LOG(LOG2_CRIT, "tag", "passwd=[%s] is invalid, Cannot use [%s]\n", FTPD_PASSWD_MASK, FTPD_CRED_BAD_CHARS);
    }
    // one block size for both directions
    ftpd_conf.upload_bs = ftpd_conf.download_bs;
    (void)ftpd_conf_str_set(&ftpd_conf.ini_path, path);
    (void)ftpd_conf_str_set(&ftpd_conf.ver, g_app.app_ver != nullptr ? g_app.app_ver : "1.0.0.0");
    (void)ftpd_conf_str_set(&ftpd_conf.name, g_app.app_name != nullptr ? g_app.app_name : "zeld");
    return ok ? 0 : -1;
}

int ftpd_conf_reload(conf_ctx* conf, const char* path) {
    bool ok = true;
    for (uint32_t* field : {&ftpd_conf.upload_max_rate, &ftpd_conf.download_max_rate}) {
        for (const conf_row& r : k_rows) {
            if (r.field != field) continue;
            // read into a copy of the row, then stored at once
            uint32_t v = 0;
            conf_row local = r;
            local.field = &v;
            if (!load_row(local, conf, path)) {
                ok = false;
                break;
            }
            std::atomic_ref<uint32_t>(*field).store(v, std::memory_order_relaxed);
        }
    }
    return ok ? 0 : -1;
}

char* ftpd_conf_dump() {
    std::string out;
    for (const conf_row& r : k_rows)
        if (r.dump != nullptr) dump_row(out, r);
    return app_text_dup(out);
}
