// The address that PASV advertises, with its resolver cache.
#include "libftpd/ftpd_pasv_addr.h"

#include <cstdio>

#include "liblog/log2.h"
#include "libpal/os/os_ipaddr.h"

ftp_pasv_addr g_pasv_addr;

void ftp_pasv_addr_set(ftp_pasv_addr* pa, const char* name, ftp_resolve_proc resolve) {
    std::lock_guard<std::mutex> lk(pa->lock);
    pa->name = name ? name : "";
    pa->addr.clear();
    pa->at_ms = 0;
    pa->tried = false;
    pa->resolve = resolve;
}

namespace {

int copy_out(const std::string& addr, char* out, size_t size) {
    if (addr.empty() || addr.size() >= size) return 0;
    snprintf(out, size, "%s", addr.c_str());
    return 1;
}

}  // namespace

int ftp_pasv_addr_get(ftp_pasv_addr* pa, int64_t now_ms, char* out, size_t size) {
    std::string name;
    ftp_resolve_proc resolve;
    {
        std::lock_guard<std::mutex> lk(pa->lock);
        if (pa->name.empty() || pa->resolve == nullptr) return 0;
        if (pa->tried && now_ms - pa->at_ms < FTP_PASV_ADDR_TTL_MS) return copy_out(pa->addr, out, size);
        name = pa->name;
        resolve = pa->resolve;
    }
    // the lookup may take a while: other sessions go on with the cache
    char got[64] = "";
    int ok = resolve(name.c_str(), got, sizeof got);
    std::lock_guard<std::mutex> lk(pa->lock);
    pa->tried = true;
    pa->at_ms = now_ms;
    if (ok) {
        pa->addr = got;
    } else if (!pa->addr.empty()) {
        ZL_LOG(LOG2_WARN, "tag", "passive_address [%s] does not resolve, keeping [%s]\n", name.c_str(),
               pa->addr.c_str());
    } else {
        ZL_LOG(LOG2_WARN, "tag", "passive_address [%s] does not resolve, using the local address\n", name.c_str());
    }
    return copy_out(pa->addr, out, size);
}

int ftp_resolve_ipv4(const char* name, char* out, size_t size) {
    os_ipaddr a;
    os_ipaddr_clear(&a);
    (void)os_ipaddr_ip_cstr_set(&a, nullptr, 1);  // IPv4 answers only (a null text always sets the family)
    if (os_addrinfo_addr(name, &a) != 1 || os_ipaddr_family(&a) != 1 || os_ipaddr_ip_is_any(&a)) return 0;
    return os_ipaddr_ip_cstr(&a, out, size) > 0 ? 1 : 0;
}
