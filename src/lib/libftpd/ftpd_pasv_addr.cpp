// The address that PASV advertises: the entries of the setting, the match
// on the client's address and the resolver cache of each entry.
#include "libftpd/ftpd_pasv_addr.h"

#include <cstdio>

#include "liblog/log2.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/string/str_util.h"

// Turns a configured host name into IPv4 text through a replaceable resolver and caches the answer
// in a record that sessions share. Setting the name empties the cache, so the first get resolves;
// later gets read the cache until it ages out. The record's lock covers its fields but not the
// lookup.
ftp_pasv_addr g_pasv_addr;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A host name: dot-separated labels of letters, digits, inner hyphens and
// underscores (which host files hold), at most 63 characters each and 253
// in all (one final dot allowed), whose last label is not all digits (that
// would be a broken IPv4 address).
bool is_host_name(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.empty() || s.size() > 253) return false;
    size_t start = 0;
    bool digits_only = true;
    for (;;) {
        size_t end = s.find('.', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view label = s.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        digits_only = true;
        for (char c : label) {
            const bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!alnum && c != '-' && c != '_') return false;
            if (!is_digit(c)) digits_only = false;
        }
        if (end == s.size()) break;
        start = end + 1;
    }
    return !digits_only;
}

// What is wrong with an address text, or null when it is usable.
const char* address_fault(std::string_view a) {
    if (a.empty()) return "no address";
    if (os_ipv4_strict_parse(a, nullptr)) return nullptr;
    if (a.find(':') != std::string_view::npos) return "not an IPv4 address (PASV carries IPv4 only)";
    return is_host_name(a) ? nullptr : "neither an IPv4 address nor a host name";
}

int copy_out(const std::string& addr, char* out, size_t size) {
    // An address that does not fit with its NUL (15 characters need 16 bytes) counts as none,
    // since a cut one would name another host.
    if (addr.empty() || addr.size() >= size) return 0;
    snprintf(out, size, "%s", addr.c_str());
    return 1;
}

// The entry for the client: the first pair whose network holds it, else
// the default; -1 for none.
int pick(const std::vector<ftp_pasv_entry>& entries, const os_ipaddr* client) {
    int any = -1;
    for (size_t i = 0; i < entries.size(); i++) {
        const ftp_pasv_entry& e = entries[i];
        if (e.any) {
            if (any < 0) any = static_cast<int>(i);
        } else if (client != nullptr && pwd_range_holds(e.net, client)) {
            return static_cast<int>(i);
        }
    }
    return any;
}

}  // namespace

bool ftp_pasv_addr_parse(std::string_view text, std::vector<ftp_pasv_entry>* out, std::string* why) {
    out->clear();
    bool have_default = false;
    for (const std::string_view item : str_list_items(text)) {
        ftp_pasv_entry e;
        std::string_view addr = item;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (have_default) {
                if (why) *why = "[" + std::string(item) + "]: a second address without a network (one default only)";
                out->clear();
                return false;
            }
            have_default = true;
            e.any = true;
        } else {
            const std::string_view net = str_trim_blanks(item.substr(0, eq));
            addr = str_trim_blanks(item.substr(eq + 1));
            if (!pwd_range_parse(net, &e.net)) {
                if (why)
                    *why = "[" + std::string(item) + "]: [" + std::string(net) + "] is no network such as 10.0.0.0/8";
                out->clear();
                return false;
            }
        }
        if (const char* fault = address_fault(addr)) {
            if (why) *why = "[" + std::string(item) + "]: [" + std::string(addr) + "] is " + fault;
            out->clear();
            return false;
        }
        e.name = std::string(addr);
        // taken as it always was, and never advertised: the local address
        e.local = addr == "0.0.0.0";
        out->push_back(std::move(e));
    }
    return true;
}

bool ftp_pasv_addr_set(ftp_pasv_addr* pa, const char* setting, ftp_resolve_proc resolve, std::string* why) {
    std::vector<ftp_pasv_entry> entries;
    const bool ok = ftp_pasv_addr_parse(setting ? setting : "", &entries, why);
    std::lock_guard<std::mutex> lk(pa->lock);
    pa->entries = std::move(entries);
    pa->resolve = resolve;
    return ok;
}

int ftp_pasv_addr_get(ftp_pasv_addr* pa, const os_ipaddr* client, int64_t now_ms, char* out, size_t size) {
    std::string name;
    ftp_resolve_proc resolve;
    int i;
    {
        std::lock_guard<std::mutex> lk(pa->lock);
        i = pick(pa->entries, client);
        if (i < 0 || pa->resolve == nullptr) return 0;
        const ftp_pasv_entry& e = pa->entries[static_cast<size_t>(i)];
        if (e.local) return 0;
        if (e.tried && now_ms - e.at_ms < FTP_PASV_ADDR_TTL_MS) return copy_out(e.addr, out, size);
        name = e.name;
        resolve = pa->resolve;
    }
    // the lookup may take a while: other sessions go on with the cache
    char got[64] = "";
    int ok = resolve(name.c_str(), got, sizeof got);
    std::lock_guard<std::mutex> lk(pa->lock);
    ftp_pasv_entry& e = pa->entries[static_cast<size_t>(i)];
    e.tried = true;
    e.at_ms = now_ms;
    if (ok) {
        e.addr = got;
    } else if (!e.addr.empty()) {
        ZL_LOG(LOG2_WARN, "tag", "passive_address [%s] does not resolve, keeping [%s]\n", name.c_str(), e.addr.c_str());
    } else {
        ZL_LOG(LOG2_WARN, "tag", "passive_address [%s] does not resolve, using the local address\n", name.c_str());
    }
    return copy_out(e.addr, out, size);
}

int ftp_resolve_ipv4(const char* name, char* out, size_t size) {
    os_ipaddr a;
    os_ipaddr_clear(&a);
    (void)os_ipaddr_ip_cstr_set(&a, nullptr, 1);  // IPv4 answers only (a null text always sets the family)
    if (os_addrinfo_addr(name, &a) != 1 || os_ipaddr_family(&a) != 1 || os_ipaddr_ip_is_any(&a)) return 0;
    return os_ipaddr_ip_cstr(&a, out, size) > 0 ? 1 : 0;
}
