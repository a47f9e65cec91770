// Login-failure throttle per client address and the login file.
#include "libpwd/ipcheck.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/basic/dict.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_util.h"
#include "libpwd/libpwd.h"
#include "liblog/log2.h"
#include "liblog/log_file.h"

namespace {

struct ip_entry {
    uint64_t first_seen_ms;
    uint64_t last_fail_ms;
    uint64_t locked_until_ms;
    int32_t fail_count;
    int32_t pending;  // attempts let through whose result has not come yet
};

struct ipcheck_state {
    flog* login_file = nullptr;
    int32_t fail_limit = 0;  // 0: the throttle is off
    int64_t lock_ms = 0;     // lock time; 64-bit so that large minute values cannot wrap
    uint32_t max_ip = 0;
    dict* table = nullptr;
};

// Guards every field of g_ip: ipcheck_init and ipcheck_exit replace the
// state under it, so a session that checks or writes at that moment sees
// either the old state or the new one, never a closed file or a freed table.
std::mutex g_ip_lock;
ipcheck_state g_ip;
// Attempts of one address that were let through and whose results have not
// come yet count with its failures: parallel connections must not get more
// tries between them than the limit gives one after another. An attempt
// beyond that waits for the results before it (woken through g_ip_done),
// for at most kPendingWaitMs, should a result never come.
std::condition_variable g_ip_done;
constexpr int kPendingWaitMs = 5000;
// The operator's locks: address (ban_key) to the end of its lock, ms since
// the epoch. Under g_ip_lock; kept across ipcheck_init and ipcheck_exit.
std::map<std::string, uint64_t> g_bans;
constexpr size_t kMaxBans = 10000;

std::string ban_key(const char* ip) { return ipcheck_addr_key(ip != nullptr ? ip : ""); }

// Drops the manual locks that have run out. Caller holds the lock.
void drop_ended_bans(uint64_t now) {
    std::erase_if(g_bans, [now](const auto& b) { return b.second <= now; });
}

// The end of a manual lock on ip that holds now, or 0. Caller holds the lock.
uint64_t banned_until(const char* ip, uint64_t now) {
    if (g_bans.empty()) return 0;
    auto it = g_bans.find(ban_key(ip));
    if (it == g_bans.end()) return 0;
    if (it->second > now) return it->second;
    g_bans.erase(it);
    return 0;
}

uint64_t system_now_ms() {
    int64_t ms = os_get_ms();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t (*g_now_ms)() = system_now_ms;

// A user name comes from the client: control characters would let it forge
// extra lines or fields (tabs) in the login file. They are written escaped,
// as in every log (str_escape), and cut before a whole escape at max bytes:
// however long the name, the address and the end of the line still fit in
// the line, so that a failed login is never kept from the ban filter.
std::string clean_field(const char* s, size_t max) {
    std::string out(max + 1, '\0');
    size_t len = 0;
    (void)str_escape_append(out.data(), out.size(), &len, s != nullptr ? s : "");
    out.resize(len);
    return out;
}

void write_line(const char* fmt, const char* user, const char* ip) {
    std::lock_guard<std::mutex> lk(g_ip_lock);
    if (g_ip.login_file == nullptr) return;
    (void)flog_printf(g_ip.login_file, fmt, clean_field(user, 256).c_str(), clean_field(ip, 64).c_str());
}

// Makes room for a new address. Addresses that are locked out right now,
// and those with attempts in flight (whose results would find no entry and
// be lost), stay while any other can go: among the others, every entry with
// the oldest last failure goes (entries that never failed carry 0 and so go
// first: they hold no failure worth keeping). Then the same among those with
// attempts in flight; only a table of nothing but locked addresses gives up
// the locks that end first. Caller holds the lock.
void evict_oldest(uint64_t now) {
    // 0: free to go, 1: attempts in flight, 2: locked
    auto rank = [now](const ip_entry* e) {
        if (e->fail_count >= g_ip.fail_limit && e->locked_until_ms > now) return 2;
        return e->pending > 0 ? 1 : 0;
    };
    auto age = [](const ip_entry* e, int r) { return r == 2 ? e->locked_until_ms : e->last_fail_ms; };
    int low = 3;                  // the lowest rank in the table
    uint64_t first = UINT64_MAX;  // the oldest failure (or first lock end) in it
    const char* key = nullptr;
    void* val = nullptr;
    for (int64_t i = dict_next(g_ip.table, 0, &key, &val); i >= 0; i = dict_next(g_ip.table, i + 1, &key, &val)) {
        const ip_entry* e = static_cast<const ip_entry*>(val);
        if (e == nullptr) continue;
        const int r = rank(e);
        if (r > low) continue;
        if (r < low) {
            low = r;
            first = UINT64_MAX;
        }
        first = std::min(first, age(e, r));
    }
    std::vector<std::string> victims;
    for (int64_t i = dict_next(g_ip.table, 0, &key, &val); i >= 0; i = dict_next(g_ip.table, i + 1, &key, &val)) {
        const ip_entry* e = static_cast<const ip_entry*>(val);
        if (e == nullptr) continue;
        const int r = rank(e);
        if (r == low && age(e, r) == first) victims.emplace_back(key);
    }
    for (const std::string& k : victims) (void)dict_del(g_ip.table, k.c_str());
}

}  // namespace

void ipcheck_set_clock(uint64_t (*now_ms)()) { g_now_ms = now_ms != nullptr ? now_ms : system_now_ms; }

int ipcheck_init(const libpwd_conf* conf) {
    ipcheck_exit();
    if (conf == nullptr) return 0;
    ipcheck_state st;
    bool login_file_failed = false;
    if (conf->login_file != nullptr && conf->login_file[0] != 0) {
        uint64_t max_size = conf->login_file_size > 0 ? static_cast<uint64_t>(conf->login_file_size) : 0;
        // the login file names who tried: for the administrator's eyes only
        st.login_file = flog_open(conf->login_file, max_size, FLOG_FLAG_TIME | FLOG_FLAG_PRIVATE);
        if (st.login_file == nullptr) login_file_failed = true;
    }
    st.fail_limit = conf->login_fail_count < 0 ? 0 : conf->login_fail_count;
    if (st.fail_limit == 0) {
        ZL_LOG(LOG2_WARN, "pwd", "mosd_login_fail_count==0 stop ipcheck\n");
    } else if ((st.table = dict_create(DICT_COPY_KEY | DICT_FREE_VAL)) == nullptr) {
        // without its table the throttle cannot count; logins still work
        ZL_LOG(LOG2_ERR, "pwd", "ipcheck table creation failed\n");
        st.fail_limit = 0;
    } else {
        int32_t wait_m = conf->login_fail_wait_m == 0 ? 60 : conf->login_fail_wait_m;
        st.lock_ms = static_cast<int64_t>(wait_m) * 60000;
        st.max_ip = conf->max_ip <= 0 ? 10000 : static_cast<uint32_t>(conf->max_ip);
    }
    std::lock_guard<std::mutex> lk(g_ip_lock);
    g_ip = st;
    return login_file_failed ? -1 : 0;
}

void ipcheck_exit() {
    ipcheck_state old;
    {
        std::lock_guard<std::mutex> lk(g_ip_lock);
        old = g_ip;
        g_ip = ipcheck_state{};
    }
    if (old.table != nullptr) dict_exit(old.table);
    flog_close(old.login_file);
}

int ipcheck_check(const char* ip, char* msg) {
    if (ip == nullptr) return 0;
    std::unique_lock<std::mutex> lk(g_ip_lock);
    uint64_t now = g_now_ms();
    if (const uint64_t until = banned_until(ip, now); until != 0) {
        if (msg != nullptr)
            std::snprintf(msg, LIBPWD_MSG_SIZE, "Address locked by the administrator, Please try again in %0.2f minutes",
                          static_cast<double>(until - now) / 60000.0);
        return IPCHECK_LOCKED;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPendingWaitMs);
    for (;;) {
        if (g_ip.fail_limit == 0 || g_ip.table == nullptr) return 0;
        now = g_now_ms();
        ip_entry* e = static_cast<ip_entry*>(dict_get(g_ip.table, ip));
        if (e == nullptr) {
            if (dict_count(g_ip.table) >= g_ip.max_ip) evict_oldest(now);
            ip_entry* fresh = static_cast<ip_entry*>(os_calloc(1, sizeof(ip_entry)));
            if (fresh == nullptr) return 0;
            fresh->first_seen_ms = now;
            fresh->pending = 1;
            if (dict_set(g_ip.table, ip, fresh) != 0) os_free(fresh);
            return 0;
        }
        if (e->fail_count >= g_ip.fail_limit) {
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
        }
        if (e->fail_count + e->pending < g_ip.fail_limit ||
            g_ip_done.wait_until(lk, give_up) == std::cv_status::timeout) {
            e = static_cast<ip_entry*>(g_ip.table != nullptr ? dict_get(g_ip.table, ip) : nullptr);
            if (e != nullptr && e->fail_count < g_ip.fail_limit) {
                e->pending++;
                return 0;
            }
            if (e == nullptr) continue;  // gone meanwhile: tracked anew
        }
    }
}

int ipcheck_login_fail(const char* ip, const char* user) {
    write_line("\twarn\t%s\tlogin\tlogin failed form %s\n", user, ip);
    if (ip == nullptr) return 0;
    std::lock_guard<std::mutex> lk(g_ip_lock);
    if (g_ip.fail_limit == 0) return 0;
    ip_entry* e = static_cast<ip_entry*>(dict_get(g_ip.table, ip));
    if (e == nullptr) return 0;
    uint64_t now = g_now_ms();
    e->last_fail_ms = now;
    e->fail_count += 1;
    if (e->fail_count == g_ip.fail_limit) e->locked_until_ms = now + static_cast<uint64_t>(g_ip.lock_ms);
    if (e->pending > 0) e->pending--;
    g_ip_done.notify_all();
    return 0;
}

void ipcheck_attempt_end(const char* ip) {
    if (ip == nullptr) return;
    std::lock_guard<std::mutex> lk(g_ip_lock);
    if (g_ip.fail_limit == 0 || g_ip.table == nullptr) return;
    ip_entry* e = static_cast<ip_entry*>(dict_get(g_ip.table, ip));
    if (e != nullptr && e->pending > 0) e->pending--;
    g_ip_done.notify_all();
}

int ipcheck_login_ok(const char* ip, const char* user) {
    write_line("\tinfo\t%s\tlogin\tlogin from %s\n", user, ip);
    if (ip == nullptr) return 0;
    std::lock_guard<std::mutex> lk(g_ip_lock);
    if (g_ip.fail_limit == 0) return 0;
    (void)dict_del(g_ip.table, ip);
    g_ip_done.notify_all();
    return 0;
}

int ipcheck_reopen(char* why, size_t size) {
    std::lock_guard<std::mutex> lk(g_ip_lock);
    if (g_ip.login_file == nullptr) return 0;
    return flog_reopen(g_ip.login_file, why, size);
}

int ipcheck_count() {
    std::lock_guard<std::mutex> lk(g_ip_lock);
    if (g_ip.fail_limit == 0) return 0;
    return static_cast<int>(dict_count(g_ip.table));
}

int ipcheck_ban(const char* ip, int64_t minutes) {
    const std::string key = ban_key(ip);
    if (key.empty()) return -1;
    std::lock_guard<std::mutex> lk(g_ip_lock);
    const uint64_t now = g_now_ms();
    int64_t ms = g_ip.lock_ms > 0 ? g_ip.lock_ms : 60 * 60000;
    // more than a hundred years is for ever
    constexpr int64_t kMaxMinutes = 100LL * 366 * 24 * 60;
    if (minutes > 0) ms = std::min(minutes, kMaxMinutes) * 60000;
    // the bound counts locks that still hold
    if (g_bans.count(key) == 0 && g_bans.size() >= kMaxBans) drop_ended_bans(now);
    if (g_bans.count(key) == 0 && g_bans.size() >= kMaxBans) return -1;
    g_bans[key] = now + static_cast<uint64_t>(ms);
    return 0;
}

int ipcheck_unban(const char* ip) {
    const std::string key = ban_key(ip);
    std::lock_guard<std::mutex> lk(g_ip_lock);
    const uint64_t now = g_now_ms();
    int lifted = banned_until(key.c_str(), now) != 0 ? 1 : 0;
    g_bans.erase(key);
    if (g_ip.fail_limit == 0) return lifted;
    // the throttle's entry may be under the address as the session gave it
    std::vector<std::string> gone;
    const char* k = nullptr;
    void* val = nullptr;
    for (int64_t i = dict_next(g_ip.table, 0, &k, &val); i >= 0; i = dict_next(g_ip.table, i + 1, &k, &val)) {
        const ip_entry* e = static_cast<const ip_entry*>(val);
        if (e == nullptr || ban_key(k) != key) continue;
        if (e->fail_count >= g_ip.fail_limit && e->locked_until_ms > now) lifted = 1;
        gone.emplace_back(k);
    }
    for (const std::string& g : gone) (void)dict_del(g_ip.table, g.c_str());
    return lifted;
}

void ipcheck_locks(std::vector<ipcheck_lock>* out) {
    out->clear();
    std::lock_guard<std::mutex> lk(g_ip_lock);
    const uint64_t now = g_now_ms();
    drop_ended_bans(now);
    for (const auto& [addr, until] : g_bans) out->push_back(ipcheck_lock{addr, 0, until - now, true});
    if (g_ip.fail_limit == 0) return;
    const size_t manual = out->size();
    const char* k = nullptr;
    void* val = nullptr;
    for (int64_t i = dict_next(g_ip.table, 0, &k, &val); i >= 0; i = dict_next(g_ip.table, i + 1, &k, &val)) {
        const ip_entry* e = static_cast<const ip_entry*>(val);
        if (e == nullptr || e->fail_count < g_ip.fail_limit || e->locked_until_ms <= now) continue;
        out->push_back(ipcheck_lock{k, e->fail_count, e->locked_until_ms - now, false});
    }
    std::sort(out->begin() + static_cast<std::ptrdiff_t>(manual), out->end(),
              [](const ipcheck_lock& a, const ipcheck_lock& b) { return a.ip < b.ip; });
}

std::string ipcheck_addr_key(std::string_view addr) {
    std::string s;
    for (char c : addr)
        if (c != '[' && c != ']') s.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    constexpr std::string_view kMapped = "::ffff:";
    if (s.size() > kMapped.size() && s.compare(0, kMapped.size(), kMapped) == 0 &&
        s.find(':', kMapped.size()) == std::string::npos)
        s.erase(0, kMapped.size());
    return s;
}
