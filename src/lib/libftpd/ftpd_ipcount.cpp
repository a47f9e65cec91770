// Sessions per client address.
#include "libftpd/ftpd_ipcount.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Caps concurrent connections per address: taking a slot raises the address's count and records
// which address the connection used, so release needs only the connection number. One mutex keeps
// both maps in step.
struct ip_table {
    std::mutex lock;
    std::unordered_map<std::string, int> count;        // address -> slots
    std::unordered_map<int64_t, std::string> by_sock;  // connection -> its address
};

ip_table& table() {
    static ip_table t;
    return t;
}

}  // namespace

int ftp_ip_take(int64_t sock, const char* ip, int limit) {
    if (limit <= 0) return 1;
    ip_table& t = table();
    std::lock_guard<std::mutex> lk(t.lock);
    std::string key = ip ? ip : "";
    // A new address starts at 0 and passes the check, since limit is at least 1 here; with limit
    // 2, the third take is refused.
    int& n = t.count[key];
    if (n >= limit) return 0;
    n++;
    t.by_sock[sock] = std::move(key);
    return 1;
}

void ftp_ip_release(int64_t sock) {
    ip_table& t = table();
    std::lock_guard<std::mutex> lk(t.lock);
    auto it = t.by_sock.find(sock);
    if (it == t.by_sock.end()) return;
    auto c = t.count.find(it->second);
    // Dropping the entry at zero keeps the map from growing with every address seen.
    if (c != t.count.end() && --c->second <= 0) t.count.erase(c);
    t.by_sock.erase(it);
}

int ftp_ip_count(const char* ip) {
    ip_table& t = table();
    std::lock_guard<std::mutex> lk(t.lock);
    auto c = t.count.find(ip ? ip : "");
    return c == t.count.end() ? 0 : c->second;
}

void ftp_ip_clear() {
    ip_table& t = table();
    std::lock_guard<std::mutex> lk(t.lock);
    // Both maps empty together, so a later release finds no connection and changes nothing.
    t.count.clear();
    t.by_sock.clear();
}
