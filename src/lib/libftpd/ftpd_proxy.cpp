// The PROXY header on the FTP listeners: settings, trusted senders, the read.
#include "libftpd/ftpd_proxy.h"

#include <strings.h>

#include <string>
#include <string_view>
#include <vector>

#include "libftpd/ftpd_conf.h"
#include "liblog/log2.h"
#include "libpal/string/str_util.h"
#include "libpwd/pwd_users.h"

namespace {

// Both values change only in ftp_proxy_start and ftp_proxy_stop; the trust test and the header
// read use them as they stand. A start parses into locals and stores them only once both texts are
// sound.
int g_versions = 0;
std::vector<pwd_range> g_trusted;

}  // namespace

int ftp_proxy_versions_of(const char* text) {
    if (text == nullptr || *text == '\0' || strcasecmp(text, "off") == 0) return 0;
    if (strcasecmp(text, "v1") == 0) return PROXY_HDR_V1;
    if (strcasecmp(text, "v2") == 0) return PROXY_HDR_V2;
    if (strcasecmp(text, "any") == 0) return PROXY_HDR_ANY;
    // Kept apart from 0 so that a misspelt value such as "v3" is refused by parse instead of
    // quietly meaning "off".
    return -1;
}

namespace {

// The settings' meaning: 0 with versions and ranges, else the key at fault
// (FTP_PROXY_BAD_*) and what is wrong with it.
int parse(const char* protocol, const char* list_text, int* versions, std::vector<pwd_range>* trusted,
          std::string* why) {
    *versions = ftp_proxy_versions_of(protocol);
    if (*versions < 0) {
        *why = "off, v1, v2 or any";
        return FTP_PROXY_BAD_PROTOCOL;
    }
    // The list is checked whatever the versions are, so a bad range is an error even with "off".
    for (const std::string_view item : str_list_items(list_text != nullptr ? list_text : "")) {
        pwd_range r{};
        if (!pwd_range_parse(item, &r)) {
            *why = "[" + str_escape(item) + "] is not an address or an address/prefix range";
            return FTP_PROXY_BAD_TRUSTED;
        }
        trusted->push_back(r);
    }
    // "v1" with an empty list ends here and blames the protocol key; "off" with an empty list
    // passes.
    if (*versions != 0 && trusted->empty()) {
        *why = "the header needs proxy_trusted, the addresses of the balancers that may send it";
        return FTP_PROXY_BAD_PROTOCOL;
    }
    return 0;
}

}  // namespace

int ftp_proxy_conf_check(const char* protocol, const char* trusted, std::string* why) {
    int versions = 0;
    std::vector<pwd_range> ranges;
    std::string text;
    // parse writes *why without a null test, so a local string takes the text when the caller
    // wants none.
    return parse(protocol, trusted, &versions, &ranges, why != nullptr ? why : &text);
}

int ftp_proxy_start() {
    // Clearing first means a failed start leaves the header off with nobody trusted, not the
    // earlier settings in force.
    ftp_proxy_stop();
    int versions = 0;
    std::vector<pwd_range> trusted;
    std::string why;
    const int bad = parse(ftpd_conf.proxy_protocol, ftpd_conf.proxy_trusted, &versions, &trusted, &why);
    if (bad != 0) {
        const char* v = bad == FTP_PROXY_BAD_PROTOCOL ? ftpd_conf.proxy_protocol : ftpd_conf.proxy_trusted;
        ZL_LOG(LOG2_ERR, "tag", "%s=[%s] is invalid: %s\n", bad == FTP_PROXY_BAD_PROTOCOL ? "proxy_protocol" : "proxy_trusted",
               str_escape(v != nullptr ? v : "").c_str(), why.c_str());
        return -1;
    }
    g_trusted = std::move(trusted);
    g_versions = versions;
    return 0;
}

void ftp_proxy_stop() {
    g_versions = 0;
    g_trusted.clear();
}

int ftp_proxy_versions() { return g_versions; }

bool ftp_proxy_trusted(const os_ipaddr* from) {
    // One matching range is enough, so order and overlaps do not matter; an empty list trusts
    // nobody.
    for (const pwd_range& r : g_trusted)
        if (pwd_range_holds(r, from)) return true;
    return false;
}

int ftp_proxy_read(net* nc, proxy_hdr* out) {
    const int r = proxy_hdr_read(nc, g_versions, FTP_PROXY_HDR_MS, out);
    // After a failed read or a local header, *out stays as proxy_hdr_read left it.
    if (r > 0 && out->local == 0) {
        os_ipaddr_unmap(&out->src);
        os_ipaddr_unmap(&out->dst);
    }
    return r;
}
