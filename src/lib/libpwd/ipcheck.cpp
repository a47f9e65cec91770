// Login-failure throttle per client address and the login file.
#include "libpwd/ipcheck.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libpal/basic/dict.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"
#include "libpwd/libpwd.h"
#include "liblog/log2.h"
#include "liblog/log_file.h"

namespace {

struct ip_entry {
    uint64_t first_seen_ms;
    uint64_t last_fail_ms;
    uint64_t locked_until_ms;
    int32_t fail_count;
};

struct ipcheck_state {
    flog* login_file = nullptr;
    int32_t fail_limit = 0;
    int64_t lock_ms = 0;   // lock time; 64-bit so that large minute values cannot wrap
    uint32_t max_ip = 0;
    dict* table = nullptr;  // guarded by lock
    os_mutex* lock = nullptr;
};

// Written by ipcheck_init/ipcheck_exit while no session runs.
ipcheck_state g_ip;

uint64_t system_now_ms() {
    int64_t ms = os_get_ms();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t (*g_now_ms)() = system_now_ms;

// A user name comes from the client: control characters would let it forge
// extra lines or fields in the login file.
std::string clean_field(const char* s) {
    std::string out(s != nullptr ? s : "");
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

void write_line(const char* fmt, const char* user, const char* ip) {
    if (g_ip.login_file == nullptr) return;
    (void)flog_printf(g_ip.login_file, fmt, clean_field(user).c_str(), clean_field(ip).c_str());
}

// Makes room for a new address: every entry with the oldest last failure
// goes. Entries that never failed carry 0 and so go first: they hold no
// failure worth keeping. Caller holds the lock.
void evict_oldest() {
    uint64_t oldest = UINT64_MAX;
    const char* key = nullptr;
    void* val = nullptr;
    for (int64_t i = dict_next(g_ip.table, 0, &key, &val); i >= 0; i = dict_next(g_ip.table, i + 1, &key, &val)) {
        const ip_entry* e = static_cast<const ip_entry*>(val);
        if (e != nullptr && e->last_fail_ms < oldest) oldest = e->last_fail_ms;
    }
    std::vector<std::string> victims;
    for (int64_t i = dict_next(g_ip.table, 0, &key, &val); i >= 0; i = dict_next(g_ip.table, i + 1, &key, &val)) {
        const ip_entry* e = static_cast<const ip_entry*>(val);
        if (e != nullptr && e->last_fail_ms == oldest) victims.emplace_back(key);
    }
    for (const std::string& k : victims) (void)dict_del(g_ip.table, k.c_str());
}

}  // namespace

void ipcheck_set_clock(uint64_t (*now_ms)()) { g_now_ms = now_ms != nullptr ? now_ms : system_now_ms; }

int ipcheck_init(const libpwd_conf* conf) {
    ipcheck_exit();
    if (conf == nullptr) return 0;
    if (conf->login_file != nullptr && conf->login_file[0] != 0) {
        uint64_t max_size = conf->login_file_size > 0 ? static_cast<uint64_t>(conf->login_file_size) : 0;
        g_ip.login_file = flog_open(conf->login_file, max_size, FLOG_FLAG_TIME);
    }
    g_ip.fail_limit = conf->login_fail_count < 0 ? 0 : conf->login_fail_count;
    if (g_ip.fail_limit == 0) {
        ZL_LOG(LOG2_WARN, "pwd", "mosd_login_fail_count==0 stop ipcheck\n");
        return 0;
    }
    g_ip.lock = os_mutex_malloc();
    g_ip.table = dict_create(DICT_COPY_KEY | DICT_FREE_VAL);
    if (g_ip.lock == nullptr || g_ip.table == nullptr) {
        // without its table the throttle cannot count; logins still work
        ZL_LOG(LOG2_ERR, "pwd", "ipcheck table creation failed\n");
        if (g_ip.table != nullptr) dict_exit(g_ip.table);
        os_mutex_free(g_ip.lock);
        g_ip.table = nullptr;
        g_ip.lock = nullptr;
        g_ip.fail_limit = 0;
        return 0;
    }
    int32_t wait_m = conf->login_fail_wait_m == 0 ? 60 : conf->login_fail_wait_m;
    g_ip.lock_ms = static_cast<int64_t>(wait_m) * 60000;
    g_ip.max_ip = conf->max_ip <= 0 ? 10000 : static_cast<uint32_t>(conf->max_ip);
    return 0;
}

void ipcheck_exit() {
    if (g_ip.table != nullptr) dict_exit(g_ip.table);
    os_mutex_free(g_ip.lock);
    flog_close(g_ip.login_file);
    g_ip = ipcheck_state{};
}

int ipcheck_check(const char* ip, char* msg) {
    if (g_ip.fail_limit == 0 || ip == nullptr) return 0;
    os_mutex_guard guard(g_ip.lock);
    uint64_t now = g_now_ms();
    ip_entry* e = static_cast<ip_entry*>(dict_get(g_ip.table, ip));
    if (e == nullptr) {
        if (dict_count(g_ip.table) >= g_ip.max_ip) evict_oldest();
        ip_entry* fresh = static_cast<ip_entry*>(os_calloc(1, sizeof(ip_entry)));
        if (fresh == nullptr) return 0;
        fresh->first_seen_ms = now;
        if (dict_set(g_ip.table, ip, fresh) != 0) os_free(fresh);
        return 0;
    }
    if (e->fail_count < g_ip.fail_limit) return 0;
    if (e->locked_until_ms > now) {
        if (msg != nullptr) {
            double minutes = static_cast<double>(e->locked_until_ms - now) / 60000.0;
            std::snprintf(msg, LIBPWD_MSG_SIZE, "Login failed %d times, Please try again in %0.2f minutes",
                          e->fail_count, minutes);
        }
        return IPCHECK_LOCKED;
    }
    // the lock has passed: a new cycle starts
    e->fail_count = 0;
    return 0;
}

int ipcheck_login_fail(const char* ip, const char* user) {
    write_line("\twarn\t%s\tlogin\tlogin failed form %s\n", user, ip);
    if (g_ip.fail_limit == 0 || ip == nullptr) return 0;
    os_mutex_guard guard(g_ip.lock);
    ip_entry* e = static_cast<ip_entry*>(dict_get(g_ip.table, ip));
    if (e == nullptr) return 0;
    uint64_t now = g_now_ms();
    e->last_fail_ms = now;
    e->fail_count += 1;
    if (e->fail_count == g_ip.fail_limit) e->locked_until_ms = now + static_cast<uint64_t>(g_ip.lock_ms);
    return 0;
}

int ipcheck_login_ok(const char* ip, const char* user) {
    write_line("\tinfo\t%s\tlogin\tlogin from %s\n", user, ip);
    if (g_ip.fail_limit == 0 || ip == nullptr) return 0;
    os_mutex_guard guard(g_ip.lock);
    (void)dict_del(g_ip.table, ip);
    return 0;
}

int ipcheck_count() {
    if (g_ip.fail_limit == 0) return 0;
    os_mutex_guard guard(g_ip.lock);
    return static_cast<int>(dict_count(g_ip.table));
}
