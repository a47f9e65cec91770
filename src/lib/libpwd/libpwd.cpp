// The credential store of the one account and the login check.
#include "libpwd/libpwd.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/env/os_mem.h"
#include "libpal/hash/base64.h"
#include "libpal/hash/sha1.h"
#include "libpal/string/str_util.h"
#include "libpwd/ipcheck.h"
#include "libpwd/pwd_text.h"
#include "liblog/log2.h"

namespace {

constexpr char k_wrong[] = "Wrong user or password";

// The texts are held as NUL-terminated copies in fixed arrays, so one wipe over the whole struct
// clears them all. An all-zero store means empty user, empty password and empty "{SHA}" form.
struct pwd_store {
    char user[LIBPWD_TEXT_MAX + 1];
    char passwd[LIBPWD_TEXT_MAX + 1];
    char passwd_sha[LIBPWD_TEXT_MAX + 1];
};

// Written at service start and stop only; sessions read it without a lock.
pwd_store g_store{};

using pwd_text::const_time_equal;

void put_msg(char* msg, const char* text) {
    if (msg != nullptr) std::snprintf(msg, LIBPWD_MSG_SIZE, "%s", text);
}

}  // namespace

// Hashes the text up to its NUL and writes the prefix and the Base64 digest. A 20-byte digest
// gives 28 Base64 characters, so the full result is 5 + 28 = 33 characters and needs an out of at
// least 34 bytes; snprintf cuts it in a smaller one. out is emptied first, so a null or empty
// passwd leaves "".
char* libpwd_sha_pwd(const char* passwd, char* out, size_t size) {
    if (out == nullptr || size == 0) return out;
    out[0] = 0;
    if (passwd == nullptr || passwd[0] == 0) return out;
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1(passwd, std::strlen(passwd), digest);
    char b64[base64_encoded_len(SHA1_DIGEST_SIZE) + 1];
    if (base64_encode(digest, sizeof digest, b64, sizeof b64) < 0) b64[0] = 0;
    std::snprintf(out, size, "{SHA}%s", b64);
    os_mem_wipe(digest, sizeof digest);
    return out;
}

int libpwd_init(const libpwd_conf* conf) {
    // The wipe comes before the null test: a call without a record still leaves an empty store,
    // and a shorter new text leaves no tail of an older one behind it.
    os_mem_wipe(&g_store, sizeof g_store);
    if (conf == nullptr) return 0;
    if (conf->user != nullptr) str_lcpy(g_store.user, conf->user, sizeof g_store.user);
    if (conf->passwd != nullptr) {
        // The "{SHA}" form is built from the stored copy, not from conf->passwd. A password longer
        // than LIBPWD_TEXT_MAX is cut first, so both forms describe the same text.
        str_lcpy(g_store.passwd, conf->passwd, sizeof g_store.passwd);
        (void)libpwd_sha_pwd(g_store.passwd, g_store.passwd_sha, sizeof g_store.passwd_sha);
    }
    int rc = ipcheck_init(conf);
    // The users file is loaded even when ipcheck_init failed, and either failure gives -1. A
    // caller that goes on after -1 therefore still has a filled store and a running throttle.
    if (pwd_users_start(conf->users_file) != 0) rc = -1;
    return rc;
}

int libpwd_exit() {
    os_mem_wipe(&g_store, sizeof g_store);
    ipcheck_exit();
    pwd_users_stop();
    return 0;
}

void libpwd_wrong_user(const char* ip, const char* user) {
    if (ip == nullptr) ip = "";
    if (user == nullptr || std::strcmp(user, ":") == 0) return;
    ZL_LOG(LOG2_WARN, "pwd", "ip=[%s] wrong user [%s]\n", ip, user);
    (void)ipcheck_login_fail(ip, user);
}

namespace {

// An attempt with a user name nobody has ends: ":" (a client's probe) is not
// counted, any other name counts as a failure of its address.
void refuse_unknown_user(const char* ip, const char* user) {
    // libpwd_wrong_user returns early for ":" and reports nothing, so the probe's pending slot in
    // the throttle has to be given back here.
    if (std::strcmp(user, ":") == 0)
        ipcheck_attempt_end(ip);
    else
        libpwd_wrong_user(ip, user);
}

// The per-address lock-out, asked before any password: its refusal (logged,
// with the reason in msg), or 0.
int throttle_gate(const char* ip, char* msg) {
    int rc = ipcheck_check(ip, msg);
    if (rc != 0) ZL_LOG(LOG2_WARN, "pwd", "ip=[%s] error: %s\n", ip, msg != nullptr ? msg : "");
    return rc;
}

}  // namespace

// Once throttle_gate returns 0, the throttle holds this attempt as pending for the address, so
// each way out below reports one result: a failure, a success or a plain end. A return without one
// would leave the slot taken: with a limit of 3, three such attempts make the fourth wait for
// results that do not come.
int libpwd_check_user_pwd(const char* ip, const char* user, const char* passwd, char* msg) {
    if (ip == nullptr) ip = "";
    if (user == nullptr) user = "";
    if (passwd == nullptr) passwd = "";

    if (int rc = throttle_gate(ip, msg); rc != 0) return rc;
    if (std::strcmp(user, g_store.user) != 0) {
        put_msg(msg, k_wrong);
        refuse_unknown_user(ip, user);
        return LIBPWD_WRONG;
    }
    // both forms are compared every time so that timing does not show which
    // one matched
    bool plain = const_time_equal(g_store.passwd, passwd);
    // The client may send the "{SHA}" text itself in place of the password. The form is empty only
    // when the stored password is empty, and then the plain comparison alone decides.
    bool sha = g_store.passwd_sha[0] != 0 && const_time_equal(g_store.passwd_sha, passwd);
    if (!plain && !sha) {
        ZL_LOG(LOG2_WARN, "pwd", "ip=[%s] user [%s] wrong password\n", ip, user);
        put_msg(msg, k_wrong);
        (void)ipcheck_login_fail(ip, user);
        return LIBPWD_WRONG;
    }
    (void)ipcheck_login_ok(ip, user);
    ZL_LOG(LOG2_DBG, "pwd", "ip=[%s] [%s] login_ok\n", ip, user);
    return LIBPWD_OK;
}

int libpwd_check_login(const char* ip, const os_ipaddr* peer, const char* user, const char* passwd, char* msg,
                       libpwd_who* who) {
    // This copy keeps the snapshot alive for the whole check, so account and named stay valid even
    // if a reload installs another one meanwhile.
    pwd_users_ptr users = pwd_users_now();
    // Without a snapshot the one account decides alone, and who is left as the caller passed it.
    if (users == nullptr) return libpwd_check_user_pwd(ip, user, passwd, msg);
    if (ip == nullptr) ip = "";
    if (user == nullptr) user = "";
    if (passwd == nullptr) passwd = "";

    if (int rc = throttle_gate(ip, msg); rc != 0) return rc;
    // one hash check whatever the name: the account's, or a stand-in
    const pwd_account* account = nullptr;
    // account is set only when match is true, and the branches below that read it are reached only
    // in that case.
    const bool match = pwd_users_check(users.get(), user, passwd, &account);
    // A false match can mean an unknown name or a wrong password. The separate lookup tells them
    // apart: only a name missing from the file may be the one account of the store.
    const pwd_account* named = pwd_users_find(users.get(), user);
    const char* refusal = nullptr;
    if (named == nullptr) {
        // An empty configured user matches nobody here, not even a client that sends an empty
        // name.
        const bool spec = g_store.user[0] != 0 && std::strcmp(user, g_store.user) == 0;
        const bool plain = const_time_equal(g_store.passwd, passwd);
        const bool sha = g_store.passwd_sha[0] != 0 && const_time_equal(g_store.passwd_sha, passwd);
        if (!spec) {
            put_msg(msg, k_wrong);
            refuse_unknown_user(ip, user);
            return LIBPWD_WRONG;
        }
        if (!plain && !sha) refusal = "wrong password";
    } else if (!match) {
        refusal = "wrong password";
    } else if (account->disabled) {
        refusal = "refused: the account is disabled";
    } else if (!pwd_account_addr_ok(account, peer)) {
        refusal = "refused: the address is not allowed for this account (allow_from, deny_from)";
    }
    if (refusal != nullptr) {
        ZL_LOG(LOG2_WARN, "pwd", "ip=[%s] user [%s] %s\n", ip, user, refusal);
        put_msg(msg, k_wrong);
        (void)ipcheck_login_fail(ip, user);
        // A match together with a refusal can only come from the disabled or address branch. A
        // name outside the users file has no match, so it gives LIBPWD_WRONG.
        return named != nullptr && match ? LIBPWD_REFUSED : LIBPWD_WRONG;
    }
    (void)ipcheck_login_ok(ip, user);
    ZL_LOG(LOG2_DBG, "pwd", "ip=[%s] [%s] login_ok\n", ip, user);
    if (who != nullptr) {
        // account points into the snapshot, so the two are handed over together; the caller must
        // keep who->users as long as it uses who->account. For the one account both become null,
        // which also drops whatever a reused record held before.
        who->account = named;
        who->users = named != nullptr ? std::move(users) : nullptr;
    }
    return LIBPWD_OK;
}
