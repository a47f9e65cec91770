// The users file parser on any text, and the address ranges of its
// allow_from / deny_from settings on their own.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_quiet.h"
#include "libpal/os/os_ipaddr.h"
#include "libpwd/pwd_users.h"

// A file without accounts gets a fresh yescrypt hash for its unknown names,
// which costs milliseconds: this run makes none, and the parser takes its
// fixed stand-in hash instead. Making hashes is not what is tested here.
extern "C" char* crypt_gensalt_rn(const char*, unsigned long, const char*, int, char*, int) { return nullptr; }

namespace {

void check_range_holds_itself(const pwd_range& r) {
    FUZZ_CHECK(r.prefix <= 128);
    os_ipaddr ip{};
    FUZZ_CHECK(os_ipaddr_ipv6_set(&ip, r.addr, 0) == 1);
    FUZZ_CHECK(pwd_range_holds(r, &ip));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    pwd_range r{};
    if (size <= 64 && pwd_range_parse(text, &r)) check_range_holds_itself(r);

    std::string why;
    pwd_users_ptr u = pwd_users_parse(text, "users.ini", &why);
    if (u == nullptr) {
        FUZZ_CHECK(why.starts_with("users.ini:"));
        return 0;
    }
    FUZZ_CHECK(!u->dummy_hash.empty());
    for (size_t i = 0; i < u->accounts.size(); ++i) {
        const pwd_account& a = u->accounts[i];
        if (i > 0) FUZZ_CHECK(u->accounts[i - 1].name < a.name);
        FUZZ_CHECK(pwd_name_valid(a.name));
        FUZZ_CHECK(pwd_users_find(u.get(), a.name) == &a);
        FUZZ_CHECK(pwd_hash_valid(a.hash, nullptr));
        FUZZ_CHECK((a.rights & ~PWD_RIGHTS_ALL) == 0);
        FUZZ_CHECK(a.root_dir.empty() || a.root_dir[0] == '/');
        FUZZ_CHECK((a.quota_bytes == 0 && a.quota_files == 0) || !a.root_dir.empty());
        for (const pwd_range& x : a.allow_from) check_range_holds_itself(x);
        for (const pwd_range& x : a.deny_from) check_range_holds_itself(x);
        // the listing line shows no hash (unless the name or root holds it)
        if (a.root_dir.find(a.hash) == std::string::npos && a.name.find(a.hash) == std::string::npos)
            FUZZ_CHECK(pwd_account_line(&a).find(a.hash) == std::string::npos);
    }
    return 0;
}
